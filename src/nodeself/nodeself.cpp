#include "nodeself/nodeself.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace nv::nodeself {
namespace {

using u128 = unsigned __int128;

u128 ToU128(const IPAddr& ip) {
  u128 v = 0;
  for (std::uint8_t b : ip.bytes) v = (v << 8) | b;
  return v;
}

IPAddr FromU128(u128 v) {
  IPAddr ip;
  for (int i = 15; i >= 0; --i) {
    ip.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return ip;
}

u128 Mask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 128) return ~u128{0};
  return ~u128{0} << (128 - bits);
}

Prefix Make(const IPAddr& ip, int bits) { return Prefix{FromU128(ToU128(ip) & Mask(bits)), bits}; }

constexpr std::chrono::seconds kReadLimit{5};
constexpr const char* kResolvConf = "/etc/resolv.conf";
// systemd-resolved's own list of the servers its stub asks.
constexpr const char* kResolvedUpstreams = "/run/systemd/resolve/resolv.conf";
// The login manager's record of each session (REMOTE, REMOTE_HOST).
constexpr const char* kLoginSessionsDir = "/run/systemd/sessions";

exec::Output RunRead(const Context& ctx, exec::Runner& runner, const std::string& bin,
                     std::vector<std::string> args) {
  exec::Spec spec;
  spec.argv.push_back(bin);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture = exec::Capture::kSeparate;
  spec.max_output = std::size_t{16} << 20;
  Context limited = ctx.WithTimeout(kReadLimit);
  exec::Output out = runner.Run(limited, spec);
  limited.Cancel();
  return out;
}

}  // namespace

bool Prefix::Contains(const IPAddr& ip) const { return (ToU128(ip) & Mask(bits)) == ToU128(addr); }

bool Prefix::Overlaps(const Prefix& other) const {
  const int shorter = std::min(bits, other.bits);
  return (ToU128(addr) & Mask(shorter)) == (ToU128(other.addr) & Mask(shorter));
}

std::string Prefix::Text() const {
  const bool v4 = IsV4();
  const int len = v4 ? bits - 96 : bits;
  std::string out = FormatIP(addr);
  if (len != (v4 ? 32 : 128)) out += "/" + std::to_string(len);
  return out;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto p = nv::ParsePrefix(TrimSpace(text));
  if (!p) return std::nullopt;
  return FromIPPrefix(*p);
}

Prefix FromIPPrefix(const IPPrefix& p) { return Prefix{p.addr, p.Bits128()}; }

IPPrefix ToIPPrefix(const Prefix& p) {
  return IPPrefix{p.addr, p.addr.IsV4() && p.bits >= 96 ? p.bits - 96 : p.bits};
}

Prefix NetworkOf(const IPAddr& ip, int family_bits) {
  return Make(ip, ip.IsV4() ? family_bits + 96 : family_bits);
}

IPAddr FirstAddress(const Prefix& p) { return p.addr; }

IPAddr LastAddress(const Prefix& p) { return FromU128(ToU128(p.addr) | ~Mask(p.bits)); }

std::optional<IPAddr> FirstUncovered(const Prefix& space, std::vector<Prefix> covered) {
  std::sort(covered.begin(), covered.end(),
            [](const Prefix& a, const Prefix& b) { return ToU128(a.addr) < ToU128(b.addr); });
  const u128 last = ToU128(LastAddress(space));
  u128 next = ToU128(space.addr);
  for (const Prefix& c : covered) {
    const u128 lo = ToU128(c.addr);
    const u128 hi = lo | ~Mask(c.bits);
    if (hi < next) continue;
    if (lo > next) break;
    if (hi >= last) return std::nullopt;
    next = hi + 1;
  }
  return FromU128(next);
}

std::optional<IPAddr> FirstUncovered(const Prefix& space, const std::vector<Prefix>& covered,
                                     const std::vector<const PrefixIndex*>& indexed) {
  const PrefixIndex own(covered, false);
  std::vector<const PrefixIndex*> all = indexed;
  all.push_back(&own);
  const u128 last = ToU128(LastAddress(space));
  u128 next = ToU128(space.addr);
  // Each step leaves a piece behind, so this ends within as many steps as
  // there are pieces, and in a few where they are not interleaved.
  for (bool moved = true; moved;) {
    moved = false;
    for (const PrefixIndex* index : all) {
      auto end = index->PieceEnd(next);
      if (!end) continue;
      if (*end >= last) return std::nullopt;
      next = *end + 1;
      moved = true;
    }
  }
  return FromU128(next);
}

std::optional<PrefixIndex::U128> PrefixIndex::PieceEnd(U128 v) const {
  auto range = Pieces(v, v);
  if (!range) return std::nullopt;
  return hi_[range->first];
}

PrefixIndex::PrefixIndex(const std::vector<Prefix>& prefixes, bool ranked) {
  struct Span {
    u128 lo, hi;
    std::uint32_t rank;
  };
  std::vector<Span> spans;
  spans.reserve(prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const u128 lo = ToU128(prefixes[i].addr);
    spans.push_back({lo, lo | ~Mask(prefixes[i].bits), static_cast<std::uint32_t>(i)});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  std::vector<std::uint32_t> ranks;
  // A piece that starts where the last one ends (or inside it) and has the
  // same rank is the same piece.
  auto append = [&](u128 lo, u128 hi, std::uint32_t rank) {
    if (!lo_.empty() && (!ranked || ranks.back() == rank) &&
        (lo <= hi_.back() || lo - 1 == hi_.back())) {
      hi_.back() = std::max(hi_.back(), hi);
      return;
    }
    lo_.push_back(lo);
    hi_.push_back(hi);
    if (ranked) ranks.push_back(rank);
  };
  if (!ranked) {
    for (const Span& s : spans) append(s.lo, s.hi, 0);
    return;
  }
  // Every piece starts where a prefix starts or just past where one ends;
  // between two such points the lowest rank among the prefixes covering it
  // holds throughout.
  std::vector<u128> starts;
  starts.reserve(spans.size() * 2);
  for (const Span& s : spans) {
    starts.push_back(s.lo);
    if (s.hi != ~u128{0}) starts.push_back(s.hi + 1);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Covering prefixes by rank, lowest on top; one that ended is dropped
  // when it comes to the top.
  auto later = [](const Span& a, const Span& b) { return a.rank > b.rank; };
  std::vector<Span> open;
  std::size_t next = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const u128 at = starts[k];
    for (; next < spans.size() && spans[next].lo == at; ++next) {
      open.push_back(spans[next]);
      std::push_heap(open.begin(), open.end(), later);
    }
    while (!open.empty() && open.front().hi < at) {
      std::pop_heap(open.begin(), open.end(), later);
      open.pop_back();
    }
    if (open.empty()) continue;
    append(at, k + 1 < starts.size() ? starts[k + 1] - 1 : ~u128{0}, open.front().rank);
  }
  min_.push_back(std::move(ranks));
  for (std::size_t width = 2; width <= lo_.size(); width *= 2) {
    const std::vector<std::uint32_t>& below = min_.back();
    std::vector<std::uint32_t> level(lo_.size() - width + 1);
    for (std::size_t i = 0; i < level.size(); ++i) {
      level[i] = std::min(below[i], below[i + width / 2]);
    }
    min_.push_back(std::move(level));
  }
}

std::optional<std::pair<std::size_t, std::size_t>> PrefixIndex::Pieces(u128 lo, u128 hi) const {
  const std::size_t first =
      static_cast<std::size_t>(std::lower_bound(hi_.begin(), hi_.end(), lo) - hi_.begin());
  if (first == hi_.size() || lo_[first] > hi) return std::nullopt;
  const std::size_t last =
      static_cast<std::size_t>(std::upper_bound(lo_.begin(), lo_.end(), hi) - lo_.begin() - 1);
  return std::pair{first, last};
}

std::optional<std::size_t> PrefixIndex::First(const Prefix& p) const {
  const u128 lo = ToU128(p.addr);
  auto range = Pieces(lo, lo | ~Mask(p.bits));
  if (!range) return std::nullopt;
  if (min_.empty()) return 0;
  const auto [a, b] = *range;
  std::size_t k = 0;
  while ((std::size_t{2} << k) <= b - a + 1) ++k;
  return std::min(min_[k][a], min_[k][b + 1 - (std::size_t{1} << k)]);
}

bool PrefixIndex::Meets(const Prefix& p) const {
  const u128 lo = ToU128(p.addr);
  return Pieces(lo, lo | ~Mask(p.bits)).has_value();
}

bool PrefixIndex::Contains(const IPAddr& ip) const {
  const u128 v = ToU128(ip);
  return Pieces(v, v).has_value();
}

bool Interface::HasFamily(bool v4) const {
  return std::any_of(addrs.begin(), addrs.end(),
                     [v4](const InterfaceAddress& a) { return a.ip.IsV4() == v4; });
}

Result<std::vector<Interface>> ParseIPAddressJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), "parse ip address listing"));
  if (!doc->is_array()) return Fail(Error("parse ip address listing: not a list"));
  std::vector<Interface> out;
  for (const json::Json& link : *doc) {
    if (!link.is_object()) continue;
    auto name = link.find("ifname");
    if (name == link.end() || !name->is_string()) continue;
    Interface itf;
    itf.name = name->get<std::string>();
    if (auto flags = link.find("flags"); flags != link.end() && flags->is_array()) {
      for (const json::Json& f : *flags) {
        if (!f.is_string()) continue;
        itf.loopback = itf.loopback || f.get<std::string>() == "LOOPBACK";
        itf.up = itf.up || f.get<std::string>() == "UP";
      }
    }
    if (auto infos = link.find("addr_info"); infos != link.end() && infos->is_array()) {
      for (const json::Json& a : *infos) {
        if (!a.is_object()) continue;
        auto local = a.find("local");
        auto len = a.find("prefixlen");
        if (local == a.end() || !local->is_string() || len == a.end() ||
            !len->is_number_unsigned()) {
          continue;
        }
        auto ip = ParseIP(local->get<std::string>());
        if (!ip) continue;
        const int max = ip->written_v4 ? 32 : 128;
        const int bits = static_cast<int>(std::min<std::uint64_t>(len->get<std::uint64_t>(), 128));
        if (bits > max) continue;
        InterfaceAddress ia{*ip, NetworkOf(*ip, bits)};
        // A point-to-point address names its peer's prefix as the network.
        if (auto peer = a.find("address"); peer != a.end() && peer->is_string()) {
          if (auto pip = ParseIP(peer->get<std::string>()); pip && pip->IsV4() == ip->IsV4()) {
            ia.network = NetworkOf(*pip, bits);
          }
        }
        itf.addrs.push_back(ia);
      }
    }
    out.push_back(std::move(itf));
  }
  return out;
}

namespace {

// users:(("sshd",pid=123,fd=4),("sshd",pid=124,fd=4)): the pids.
std::vector<int> HolderPids(std::string_view line) {
  std::vector<int> pids;
  for (std::size_t at = line.find("pid="); at != std::string_view::npos;
       at = line.find("pid=", at + 4)) {
    std::size_t end = at + 4;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (auto pid = ParseDigits<int>(line.substr(at + 4, end - at - 4))) pids.push_back(*pid);
  }
  return pids;
}

// Whether the process runs as root (its real user), read from
// /proc/PID/status: the owner of /proc/PID is root for any process that
// made itself undumpable, so it says nothing.
bool RootProcess(int pid) {
  auto status = ReadFile(fmt::format("/proc/{}/status", pid), 1 << 14);
  if (!status) return false;
  for (std::string_view line : SplitLines(*status)) {
    if (!line.starts_with("Uid:")) continue;
    const auto f = Fields(line.substr(4));
    return !f.empty() && f[0] == "0";
  }
  return false;
}

// "address:port", "[v6]:port" or "[v6%zone]:port" (ss): the address alone;
// nullopt for "*:port" and anything not an address.
std::optional<IPAddr> EndAddress(std::string_view end) {
  const auto colon = end.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  end = end.substr(0, colon);
  if (end.size() >= 2 && end.front() == '[' && end.back() == ']') {
    end = end.substr(1, end.size() - 2);
  }
  // A zone ("fe80::1%eth0") is the interface, not the address.
  return ParseIP(end.substr(0, end.find('%')));
}

bool IsLoopback(const IPAddr& ip) {
  static const IPAddr v6_loopback = *ParseIP("::1");
  return (ip.IsV4() && ip.V4()[0] == 127) || ip.bytes == v6_loopback.bytes;
}

}  // namespace

std::vector<SSHSession> ParseSSHSessions(std::string_view text) {
  std::vector<SSHSession> out;
  for (std::string_view line : SplitLines(text)) {
    const auto fields = Fields(line);
    // Recv-Q Send-Q Local:Port Peer:Port (and, with some options, more).
    if (fields.size() < 4) continue;
    auto local = EndAddress(fields[2]);
    auto peer = EndAddress(fields[3]);
    if (!local || !peer) continue;
    SSHSession session{*local, *peer};
    session.pids = HolderPids(line);
    out.push_back(std::move(session));
  }
  return out;
}

bool LoggedInTitle(std::string_view title) {
  title = TrimSpace(title);
  if (!title.starts_with("sshd: ")) return false;
  const std::string_view rest = TrimSpace(title.substr(6));
  // One word, USER@TTYS: anything with a blank or a bracket is a title of
  // the listener or of a connection before authentication.
  if (rest.find_first_of(" \t[]") != std::string_view::npos) return false;
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0 || rest.substr(0, at) == "unknown") return false;
  const std::string_view ttys = rest.substr(at + 1);
  if (ttys == "notty") return true;
  for (std::size_t from = 0; from <= ttys.size();) {
    const std::size_t end = std::min(ttys.find(',', from), ttys.size());
    const std::string_view tty = ttys.substr(from, end - from);
    if (!tty.starts_with("pts/") && !tty.starts_with("tty")) return false;
    from = end + 1;
  }
  return true;
}

std::optional<IPAddr> ParseLoginSession(std::string_view text) {
  bool remote = false, closing = false;
  std::optional<IPAddr> host;
  for (std::string_view line : SplitLines(text)) {
    line = TrimSpace(line);
    if (line == "REMOTE=1") remote = true;
    // Logged out, lingering for a process its user left behind.
    if (line == "STATE=closing") closing = true;
    if (line.starts_with("REMOTE_HOST=")) host = ParseIP(TrimSpace(line.substr(12)));
  }
  return remote && !closing ? host : std::nullopt;
}

namespace {

// "22", "0.0.0.0:22", "[::]:22", "*:22", "10.0.0.1%eth0:22": the port after
// the last colon; nullopt for a path or anything not a port.
std::optional<int> PortOf(std::string_view end) {
  const auto colon = end.rfind(':');
  if (colon != std::string_view::npos) end = end.substr(colon + 1);
  auto port = ParseDigits<int>(TrimSpace(end));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

// "22", "20-30", "{ 22, 2022 }" (as tokens) or "22,2022" and "20:30"
// (iptables) covering port.
bool Covers(const std::vector<std::string_view>& items, int port) {
  for (std::string_view item : items) {
    for (std::size_t at = 0; at <= item.size();) {
      std::size_t comma = item.find(',', at);
      if (comma == std::string_view::npos) comma = item.size();
      const std::string_view one = TrimSpace(item.substr(at, comma - at));
      at = comma + 1;
      const auto dash = one.find_first_of("-:");
      auto lo = ParseDigits<int>(one.substr(0, dash));
      auto hi = dash == std::string_view::npos ? lo : ParseDigits<int>(one.substr(dash + 1));
      if (lo && hi && *lo <= port && port <= *hi) return true;
    }
  }
  return false;
}

// One NAT rule that sends connections on to a local port.
struct Redirect {
  std::vector<std::string_view> from;  // its destination-port match; empty: every port
  int to = 0;
};

// The redirects and local DNATs of nft's and iptables' listings.
std::vector<Redirect> ParseRedirects(std::string_view text, const std::vector<IPAddr>& own) {
  std::vector<Redirect> out;
  // The output hook (nft's chain of that hook, iptables' OUTPUT) turns the
  // node's own connections, an outgoing SSH proxy say: no client comes in
  // that way.
  bool output_hook = false;
  for (std::string_view line : SplitLines(text)) {
    const std::vector<std::string_view> t = Fields(line);
    if (!t.empty() && t[0] == "chain") output_hook = false;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i] == "hook") output_hook = t[i + 1] == "output";
    }
    if (output_hook || (t.size() >= 2 && t[0] == "-A" && t[1] == "OUTPUT")) continue;
    Redirect r;
    std::optional<int> to;
    bool tcp = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == "tcp" || t[i] == "6") tcp = true;
      if ((t[i] == "dport" || t[i] == "--dport" || t[i] == "--dports" ||
           t[i] == "--destination-port") &&
          i + 1 < t.size()) {
        if (t[i + 1] == "{") {
          for (std::size_t k = i + 2; k < t.size() && t[k] != "}"; ++k) r.from.push_back(t[k]);
        } else {
          r.from.push_back(t[i + 1]);
        }
      }
      // nft: "redirect to :2222"; iptables: "-j REDIRECT --to-ports 2222".
      if ((t[i] == "redirect" && i + 2 < t.size() && t[i + 1] == "to") || t[i] == "--to-ports") {
        to = PortOf(t[t[i] == "redirect" ? i + 2 : i + 1].substr(
            0, t[t[i] == "redirect" ? i + 2 : i + 1].find('-')));
      }
      // nft: "dnat [ip|ip6] to ADDR:PORT"; iptables: "--to-destination ADDR:PORT".
      if (t[i] == "dnat" || t[i] == "--to-destination") {
        std::size_t k = i + 1;
        while (k < t.size() && (t[k] == "ip" || t[k] == "ip6" || t[k] == "to")) ++k;
        if (k >= t.size()) continue;
        std::string_view target = t[k];
        const std::size_t close = target.find(']');
        std::string_view addr = target, port;
        if (target.starts_with("[") && close != std::string_view::npos) {
          addr = target.substr(1, close - 1);
          port = target.substr(close + 1);
        } else if (std::count(target.begin(), target.end(), ':') == 1) {
          addr = target.substr(0, target.find(':'));
          port = target.substr(target.find(':'));
        }
        auto ip = ParseIP(addr.substr(0, addr.find('-')));
        const bool loopback = ip && IsLoopback(*ip);
        const bool local =
            ip && (loopback || std::any_of(own.begin(), own.end(),
                                           [&](const IPAddr& o) { return o.bytes == ip->bytes; }));
        if (local && port.starts_with(":")) to = PortOf(port.substr(0, port.find('-')));
      }
    }
    if (tcp && to) {
      r.to = *to;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

std::vector<int> ServedSSHPorts(const SSHServing& serving) {
  std::vector<int> ports;
  auto add = [&ports](int p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  for (std::string_view line : SplitLines(serving.listeners)) {
    const auto f = Fields(line);
    // State Recv-Q Send-Q Local:Port Peer:Port users:(("sshd",pid=1,fd=3))
    if (f.size() < 6 || f[0] != "LISTEN") continue;
    auto port = PortOf(f[3]);
    if (!port) continue;
    // A listener bound to loopback is reached from the node alone: no
    // outside client, the operator included, comes in that way.
    if (auto bound = EndAddress(f[3]); bound && IsLoopback(*bound)) continue;
    if (serving.privileged) {
      const std::vector<int> pids = HolderPids(line);
      if (std::none_of(pids.begin(), pids.end(), serving.privileged)) continue;
    }
    const bool sshd = line.find("((\"sshd\"") != std::string_view::npos ||
                      line.find("),(\"sshd\"") != std::string_view::npos;
    const bool unit = line.find("(\"systemd\"") != std::string_view::npos &&
                      std::find(serving.socket_unit_ports.begin(), serving.socket_unit_ports.end(),
                                *port) != serving.socket_unit_ports.end();
    if (sshd || unit) add(*port);
  }
  // A redirect of the port clients use (22) or of a port found above: what
  // it reaches is where SSH arrives.
  const std::vector<Redirect> redirects = ParseRedirects(serving.nat, serving.own);
  for (std::size_t before = 0; before != ports.size() || before == 0;) {
    before = ports.size();
    for (const Redirect& r : redirects) {
      bool of_ssh = r.from.empty() || Covers(r.from, 22);
      for (std::size_t i = 0; i < ports.size(); ++i) of_ssh = of_ssh || Covers(r.from, ports[i]);
      if (of_ssh) add(r.to);
    }
    // Each round may find a port a later redirect starts from.
    if (before == ports.size()) break;
  }
  if (ports.empty()) ports.push_back(22);
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<int> ApplyListenStreams(std::string_view unit_text, std::vector<int> ports) {
  bool in_socket = false;
  for (std::string_view line : SplitLines(unit_text)) {
    line = TrimSpace(line);
    if (line.starts_with("[")) in_socket = line == "[Socket]";
    if (!in_socket || !line.starts_with("ListenStream=")) continue;
    const std::string_view value = TrimSpace(line.substr(13));
    if (value.empty()) {
      ports.clear();
      continue;
    }
    if (value.starts_with("/") || value.starts_with("@")) continue;
    if (auto port = PortOf(value)) ports.push_back(*port);
  }
  return ports;
}

std::vector<int> ReadSocketUnitPorts(const std::string& root) {
  // The first directory holding the unit wins; drop-ins of every directory
  // apply in the order of their names.
  static constexpr const char* kUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                              "/usr/lib/systemd/system", "/lib/systemd/system"};
  std::vector<int> all;
  for (const char* unit : {"ssh.socket", "sshd.socket"}) {
    std::vector<int> ports;
    for (const char* dir : kUnitDirs) {
      if (auto text = ReadFile(root + dir + "/" + unit, 1 << 16)) {
        ports = ApplyListenStreams(*text, {});
        break;
      }
    }
    std::vector<std::filesystem::path> dropins;
    for (const char* dir : kUnitDirs) {
      std::error_code ec;
      for (const auto& e :
           std::filesystem::directory_iterator(root + dir + "/" + unit + ".d", ec)) {
        if (e.path().extension() == ".conf") dropins.push_back(e.path());
      }
    }
    std::sort(dropins.begin(), dropins.end(),
              [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    for (const auto& d : dropins) {
      if (auto text = ReadFile(d.string(), 1 << 16)) ports = ApplyListenStreams(*text, ports);
    }
    all.insert(all.end(), ports.begin(), ports.end());
  }
  return all;
}

std::string SportFilter(const std::vector<int>& ports) {
  std::string out = "(";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    out += fmt::format("{} sport = :{}", i == 0 ? "" : " or", ports[i]);
  }
  return out + " )";
}

std::vector<IPAddr> ParseGateways(std::string_view text) {
  std::vector<IPAddr> out;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_array()) return out;
  for (const json::Json& route : *doc) {
    if (!route.is_object()) continue;
    auto gw = route.find("gateway");
    if (gw == route.end() || !gw->is_string()) continue;
    if (auto ip = ParseIP(gw->get<std::string>())) out.push_back(*ip);
  }
  return out;
}

std::vector<IPAddr> ParseResolvers(std::string_view text) {
  std::vector<IPAddr> out;
  for (std::string_view line : SplitLines(text)) {
    const auto f = Fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    // A zone ("fe80::1%eth0") names the interface, not the address.
    if (auto ip = ParseIP(f[1].substr(0, f[1].find('%')))) out.push_back(*ip);
  }
  return out;
}

std::vector<IPAddr> ReadResolvers(const std::string& conf, const std::string& upstream) {
  auto text = ReadFile(conf, 1 << 20);
  if (!text) return {};
  std::vector<IPAddr> out = ParseResolvers(*text);
  // A stub on loopback is the node itself; what answers it is elsewhere.
  if (out.empty() || !std::all_of(out.begin(), out.end(), IsLoopback) || upstream.empty()) {
    return out;
  }
  if (auto up = ReadFile(upstream, 1 << 20)) {
    for (const IPAddr& ip : ParseResolvers(*up)) out.push_back(ip);
  }
  return out;
}

std::vector<IPAddr> ParseSSHPeers(std::string_view text) {
  std::vector<IPAddr> out;
  for (const SSHSession& s : ParseSSHSessions(text)) {
    if (std::none_of(out.begin(), out.end(),
                     [&](const IPAddr& seen) { return seen.bytes == s.peer.bytes; })) {
      out.push_back(s.peer);
    }
  }
  return out;
}

Result<HostView> ReadHostView(const Context& ctx, exec::Runner& runner) {
  auto ip = runner.Find("ip");
  if (!ip) return Fail(Error("read host addresses: ip not found", ErrorCode::kNotFound));
  exec::Output addrs = RunRead(ctx, runner, *ip, {"-j", "address", "show"});
  if (!addrs.ok()) {
    // The run's code is kept: a read that ran out of time must be told
    // from a host without the program.
    return Fail(Error(fmt::format("read host addresses: {} ({})", addrs.error->message(),
                                  TrimSpace(addrs.err_out)),
                      addrs.error->code()));
  }
  auto interfaces = ParseIPAddressJSON(addrs.out);
  if (!interfaces) return Fail(interfaces.error());
  HostView view;
  view.interfaces = std::move(*interfaces);
  for (const char* family : {"-4", "-6"}) {
    exec::Output routes = RunRead(ctx, runner, *ip, {"-j", family, "route", "show", "default"});
    if (!routes.ok()) continue;
    for (const IPAddr& gw : ParseGateways(routes.out)) view.gateways.push_back(gw);
  }
  // NV_RESOLV_CONF relocates it, as the other host files are relocated,
  // and keeps the host's resolver out of the reading.
  const char* relocated = std::getenv("NV_RESOLV_CONF");
  view.resolvers = relocated != nullptr && *relocated != '\0'
                       ? ReadResolvers(relocated, "")
                       : ReadResolvers(kResolvConf, kResolvedUpstreams);
  // An operator left out would be dropped with the session it holds open;
  // a connection that has not logged in is nobody's session.
  auto ss = runner.Find("ss");
  if (!ss) return Fail(Error("read SSH sessions: ss not found", ErrorCode::kNotFound));
  // Where SSH is served decides which connections are sessions and which
  // ports the guards keep open.
  exec::Output listeners = RunRead(ctx, runner, *ss, {"-Htlnp"});
  if (!listeners.ok()) {
    return Fail(Error(fmt::format("read SSH listeners: {} ({})", listeners.error->message(),
                                  TrimSpace(listeners.err_out)),
                      listeners.error->code()));
  }
  SSHServing serving{.listeners = listeners.out,
                     .socket_unit_ports = ReadSocketUnitPorts(),
                     .privileged = RootProcess};
  std::string nat;
  // NAT is read where it can be; a host without the program has none of it.
  if (auto nft = runner.Find("nft")) {
    exec::Output out = RunRead(ctx, runner, *nft, {"-t", "list", "ruleset"});
    if (out.ok()) nat += out.out;
  }
  for (const char* ipt : {"iptables", "ip6tables"}) {
    if (auto bin = runner.Find(ipt)) {
      exec::Output out = RunRead(ctx, runner, *bin, {"-t", "nat", "-S"});
      if (out.ok()) nat += out.out;
    }
  }
  serving.nat = nat;
  for (const Interface& itf : view.interfaces) {
    for (const InterfaceAddress& a : itf.addrs) serving.own.push_back(a.ip);
  }
  view.ssh_ports = ServedSSHPorts(serving);
  exec::Output peers =
      RunRead(ctx, runner, *ss, {"-Htnp", "state", "established", SportFilter(view.ssh_ports)});
  if (!peers.ok()) {
    return Fail(Error(
        fmt::format("read SSH sessions: {} ({})", peers.error->message(), TrimSpace(peers.err_out)),
        peers.error->code()));
  }
  auto add_peer = [&view](const IPAddr& peer) {
    if (std::none_of(view.ssh_peers.begin(), view.ssh_peers.end(),
                     [&](const IPAddr& seen) { return seen.bytes == peer.bytes; })) {
      view.ssh_peers.push_back(peer);
    }
  };
  for (SSHSession& s : ParseSSHSessions(peers.out)) {
    // The session's own process says it is past authentication, and root
    // holds the connection too (sshd's monitor, or the session itself for
    // root): a title alone is anyone's to set.
    const bool logged_in = std::any_of(s.pids.begin(), s.pids.end(), [](int pid) {
      auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid), 4096);
      if (!cmdline) return false;
      // sshd writes its title over its arguments as one string: the first.
      return LoggedInTitle(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
    });
    if (!logged_in || std::none_of(s.pids.begin(), s.pids.end(), RootProcess)) continue;
    add_peer(s.peer);
    view.ssh_sessions.push_back(std::move(s));
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kLoginSessionsDir, ec)) {
    auto text = ReadFile(entry.path().string(), 1 << 16);
    if (!text) continue;
    if (auto host = ParseLoginSession(*text)) add_peer(*host);
  }
  return view;
}

NeverDrop::NeverDrop() {
  guarded_.push_back({*ParsePrefix("127.0.0.0/8"), "loopback"});
  guarded_.push_back({*ParsePrefix("::1"), "loopback"});
  Index();
}

void NeverDrop::Index() {
  std::vector<Prefix> prefixes;
  prefixes.reserve(guarded_.size());
  for (const Guarded& g : guarded_) prefixes.push_back(g.prefix);
  index_ = PrefixIndex(prefixes);
}

NeverDrop::NeverDrop(const HostView& host) : NeverDrop() {
  for (const Interface& itf : host.interfaces) {
    for (const InterfaceAddress& a : itf.addrs) {
      guarded_.push_back(
          {Make(a.ip, 128), fmt::format("the node's address {} on {}", FormatIP(a.ip), itf.name)});
    }
  }
  auto each = [this](const std::vector<IPAddr>& list, std::string_view what) {
    for (const IPAddr& ip : list) {
      guarded_.push_back({Make(ip, 128), fmt::format("{} {}", what, FormatIP(ip))});
    }
  };
  each(host.gateways, "the default gateway");
  each(host.resolvers, "the resolver");
  each(host.control_plane, "the control plane's address");
  each(host.ssh_peers, "the logged-in operator at");
  Index();
}

NeverDrop NeverDrop::Unreadable(const Error& why) {
  NeverDrop n;
  const std::string what = fmt::format(
      "an address that may be the node's own, the host not being readable: {}", why.message());
  n.guarded_.push_back({*ParsePrefix("0.0.0.0/0"), what});
  n.guarded_.push_back({*ParsePrefix("::/0"), what});
  n.unreadable_ = why;
  n.Index();
  return n;
}

// The first guarded prefix in order that shares an address with p, as a
// walk of the list would find it, without the walk.
std::string NeverDrop::Refuses(const Prefix& p) const {
  auto first = index_.First(p);
  return first ? guarded_[*first].what : std::string();
}

std::string NeverDrop::Refuses(std::string_view entry) const {
  auto p = ParsePrefix(entry);
  return p ? Refuses(*p) : std::string();
}

bool NeverDrop::RefusesAny(const std::vector<std::string>& entries) const {
  return std::any_of(entries.begin(), entries.end(),
                     [this](const std::string& e) { return !Refuses(e).empty(); });
}

std::optional<Error> EndedAt(const Context& ctx, std::size_t i) {
  if (i % kEntriesPerDeadlineCheck != 0) return std::nullopt;
  return ctx.Err();
}

namespace {

Result<Droppable> Keep(const Context* ctx, const NeverDrop& never,
                       const std::vector<std::string>& entries) {
  Droppable out;
  out.kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ctx != nullptr) {
      if (auto ended = EndedAt(*ctx, i)) {
        return Fail(
            Wrap(*ended, "judge {} drop entries against the node's own addresses", entries.size()));
      }
    }
    const std::string& e = entries[i];
    std::string why = never.Refuses(e);
    if (why.empty()) {
      out.kept.push_back(e);
      continue;
    }
    if (out.refused++ < kRefusedSample) {
      out.refused_sample.push_back(fmt::format("{} ({})", TrimSpace(e), why));
    }
  }
  return out;
}

}  // namespace

Droppable KeepDroppable(const NeverDrop& never, const std::vector<std::string>& entries) {
  return *Keep(nullptr, never, entries);
}

Result<Droppable> KeepDroppable(const Context& ctx, const NeverDrop& never,
                                const std::vector<std::string>& entries) {
  return Keep(&ctx, never, entries);
}

std::string FormatControlPlaneRecord(const ControlPlaneRecord& record) {
  std::string out = fmt::format("resolved {}\n", record.resolved_at);
  for (const IPAddr& ip : record.addrs) out += FormatIP(ip) + "\n";
  return out;
}

Result<ControlPlaneRecord> ParseControlPlaneRecord(std::string_view text) {
  ControlPlaneRecord out;
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    line = TrimSpace(line);
    if (first) {
      first = false;
      auto at =
          line.starts_with("resolved ") ? ParseDigits<std::int64_t>(line.substr(9)) : std::nullopt;
      if (!at)
        return Fail(Errorf("control plane record: first line {:?} is no resolution time", line));
      out.resolved_at = *at;
      continue;
    }
    if (line.empty()) continue;
    auto ip = ParseIP(line);
    if (!ip) return Fail(Errorf("control plane record: {:?} is no address", line));
    out.addrs.push_back(*ip);
  }
  if (first) return Fail(Error("control plane record: empty"));
  return out;
}

NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner, const ControlPlane& cp) {
  if (cp.unknown) {
    return NeverDrop::Unreadable(Wrap(*cp.unknown, "the control plane's addresses are not known"));
  }
  auto host = ReadHostView(ctx, runner);
  if (!host) return NeverDrop::Unreadable(host.error());
  host->control_plane = cp.addrs;
  return NeverDrop(*host);
}

}  // namespace nv::nodeself
