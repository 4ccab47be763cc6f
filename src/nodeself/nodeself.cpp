#include "nodeself/nodeself.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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
  text = TrimSpace(text);
  std::string_view host = text;
  int bits = -1;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    auto n = ParseDigits<int>(digits);
    if (!n) return std::nullopt;
    bits = *n;
  }
  auto ip = ParseIP(host);
  if (!ip) return std::nullopt;
  const int max = ip->written_v4 ? 32 : 128;
  if (bits > max) return std::nullopt;
  if (bits < 0) bits = max;
  return Make(*ip, ip->written_v4 ? bits + 96 : bits);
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

std::vector<IPAddr> ParseSSHPeers(std::string_view text) {
  std::vector<IPAddr> out;
  for (std::string_view line : SplitLines(text)) {
    const auto fields = Fields(line);
    // Recv-Q Send-Q Local:Port Peer:Port (and, with some options, more).
    if (fields.size() < 4) continue;
    std::string_view peer = fields[3];
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) continue;
    peer = peer.substr(0, colon);
    if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']') {
      peer = peer.substr(1, peer.size() - 2);
    }
    // A zone ("fe80::1%eth0") is the interface, not the address.
    peer = peer.substr(0, peer.find('%'));
    auto ip = ParseIP(peer);
    if (!ip) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const IPAddr& seen) { return seen.bytes == ip->bytes; })) {
      out.push_back(*ip);
    }
  }
  return out;
}

Result<HostView> ReadHostView(const Context& ctx, exec::Runner& runner) {
  auto ip = runner.Find("ip");
  if (!ip) return Fail(Error("read host addresses: ip not found", ErrorCode::kNotFound));
  exec::Output addrs = RunRead(ctx, runner, *ip, {"-j", "address", "show"});
  if (!addrs.ok()) {
    return Fail(
        Errorf("read host addresses: {} ({})", addrs.error->message(), TrimSpace(addrs.err_out)));
  }
  auto interfaces = ParseIPAddressJSON(addrs.out);
  if (!interfaces) return Fail(interfaces.error());
  HostView view;
  view.interfaces = std::move(*interfaces);
  if (auto ss = runner.Find("ss")) {
    exec::Output peers =
        RunRead(ctx, runner, *ss, {"-Htn", "state", "established", "( sport = :22 )"});
    if (peers.ok()) view.ssh_peers = ParseSSHPeers(peers.out);
  }
  return view;
}

NeverDrop::NeverDrop() {
  guarded_.push_back({*ParsePrefix("127.0.0.0/8"), "loopback"});
  guarded_.push_back({*ParsePrefix("::1"), "loopback"});
}

NeverDrop::NeverDrop(const HostView& host) : NeverDrop() {
  // Addresses first, so that a refusal names the most exact reason.
  for (const Interface& itf : host.interfaces) {
    for (const InterfaceAddress& a : itf.addrs) {
      guarded_.push_back(
          {Make(a.ip, 128), fmt::format("the node's address {} on {}", FormatIP(a.ip), itf.name)});
    }
  }
  for (const IPAddr& peer : host.ssh_peers) {
    guarded_.push_back({Make(peer, 128), fmt::format("the SSH peer {}", FormatIP(peer))});
  }
  for (const Interface& itf : host.interfaces) {
    if (itf.loopback) continue;
    for (const InterfaceAddress& a : itf.addrs) {
      guarded_.push_back(
          {a.network, fmt::format("the network {} of {}", a.network.Text(), itf.name)});
    }
  }
}

std::string NeverDrop::Refuses(const Prefix& p) const {
  for (const Guarded& g : guarded_) {
    if (g.prefix.Overlaps(p)) return g.what;
  }
  return "";
}

std::string NeverDrop::Refuses(std::string_view entry) const {
  auto p = ParsePrefix(entry);
  return p ? Refuses(*p) : std::string();
}

bool NeverDrop::RefusesAny(const std::vector<std::string>& entries) const {
  return std::any_of(entries.begin(), entries.end(),
                     [this](const std::string& e) { return !Refuses(e).empty(); });
}

Droppable KeepDroppable(const NeverDrop& never, const std::vector<std::string>& entries) {
  Droppable out;
  out.kept.reserve(entries.size());
  for (const std::string& e : entries) {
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

NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner) {
  auto host = ReadHostView(ctx, runner);
  return host ? NeverDrop(*host) : NeverDrop();
}

Droppable KeepDroppable(const Context& ctx, exec::Runner& runner,
                        const std::vector<std::string>& entries) {
  return KeepDroppable(ReadNeverDrop(ctx, runner), entries);
}

}  // namespace nv::nodeself
