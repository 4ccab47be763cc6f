/*
 * Finds the node's listening TCP sockets and bound UDP sockets and decides how exposed each one
 * is. collectListeners runs ss first and falls back to the kernel's four /proc/net tables only
 * when ss fails. collectExposure turns the result into a JSON section in which every listener is
 * still "unknown". Its cached form keys the cache on a stamp built from the ss location and the
 * kernel tables' sockets, and refreshes collected_at on every call. ClassifyListener and
 * ApplyExposureClasses assign the classes later, from the bind address and the desired firewall
 * rules.
 */
#include "nodeops/exposure.h"


#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/listing.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/time.h"

namespace nv::nodeops {

using json::OrderedJson;

namespace {

// True only for a non-empty run of ASCII digits, so a wildcard port such as the "*" of "*:*" is
// rejected before any number is parsed.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port; 0 when it is not one (or out of range).
int DecimalPort(std::string_view s) { return ParseDigits<std::uint16_t>(s).value_or(0); }

// The name inside the first `users:(("NAME"` with a non-empty NAME.
std::string ProcessName(std::string_view line) {
  // Tries each occurrence in turn, so an empty first name like `users:((""` falls through to the
  // next occurrence; an empty result means no name was found.
  static constexpr std::string_view kOpen = "users:((\"";
  for (std::size_t at = line.find(kOpen); at != std::string_view::npos;
       at = line.find(kOpen, at + 1)) {
    std::size_t start = at + kOpen.size();
    std::size_t end = line.find('"', start);
    if (end != std::string_view::npos && end > start) {
      return std::string(line.substr(start, end - start));
    }
  }
  return {};
}

// Netid values that ss prints in its first column when UDP or unix sockets are listed;
// parseSSListeners uses this to tell which column layout a row has.
bool IsSocketType(std::string_view f) {
  static constexpr std::string_view kTypes[] = {"tcp",  "udp",   "raw",  "tcp6",
                                                "udp6", "u_dgr", "u_str"};
  return std::find(std::begin(kTypes), std::end(kTypes), f) != std::end(kTypes);
}

// Ranks matching rule actions so that the most permissive one wins: accept over reject over drop.
// Any other action ranks 0, so any known action replaces it.
int ActionStrength(std::string_view action) {
  if (action == "accept") return 3;
  if (action == "reject") return 2;
  if (action == "drop") return 1;
  return 0;
}

}  // namespace

// Members are written in a fixed order. process is left out when empty, so records read back by
// extractExposureListeners keep their shape.
OrderedJson ExposureListener::ToJson() const {
  OrderedJson o = OrderedJson::object();
  o["proto"] = proto;
  o["port"] = port;
  o["bind"] = bind;
  o["family"] = family;
  if (!process.empty()) o["process"] = process;
  o["state"] = state;
  o["class"] = class_;
  return o;
}

// ---- Discovery ----

BindPort splitBindPort(std::string_view addr) {
  // Surrounding blanks are trimmed first, so a column padded by ss still starts with "[" for the
  // bracketed IPv6 check.
  addr = TrimSpace(addr);
  BindPort r;
  // Bracketed form: the port follows the last "]:". For example "[::]:443" gives bind "::", port
  // 443, family ipv6. Without "]:" the whole text is the bind and the port stays 0.
  if (addr.starts_with("[")) {
    r.family = "ipv6";
    std::size_t close = addr.rfind("]:");
    if (close == std::string_view::npos) {
      r.bind = std::string(addr);
      return r;
    }
    r.bind = std::string(addr.substr(1, close - 1));
    r.port = DecimalPort(addr.substr(close + 2));
    return r;
  }
  r.family = "ipv4";
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    r.bind = std::string(addr);
    return r;
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  r.bind = std::string(host);
  // A non-numeric port such as "*" leaves port 0, which makes the caller drop the row.
  if (!AllDigits(port)) return r;
  r.port = DecimalPort(port);
  if (host == "::" || host == "[::]") {
    r.bind = "::";
    r.family = "ipv6";
  } else if (host != "*" && host != "0.0.0.0" && host.find(':') != std::string_view::npos) {
    r.family = "ipv6";
  }
  return r;
}

// Reads line by line. Blank lines and the "Netid"/"State" header lines are skipped, and reading
// stops once kMaxListeners records are kept.
std::vector<ExposureListener> parseSSListeners(std::string_view out) {
  std::vector<ExposureListener> listeners;
  while (!out.empty() && listeners.size() < kMaxListeners) {
    std::size_t nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.empty() || line.starts_with("Netid") || line.starts_with("State")) continue;
    auto f = Fields(line);
    if (f.size() < 5) continue;
    std::string_view type = "tcp", state, local;
    // With a Netid column the layout is netid, state, recv-q, send-q, local, peer, so six fields
    // are needed. Without it the state comes first and the local address is the fourth field, and
    // the type defaults to tcp.
    if (IsSocketType(f[0])) {
      if (f.size() < 6) continue;
      type = f[0];
      state = f[1];
      local = f[4];
    } else {
      state = f[0];
      local = f[3];
    }
    const std::string proto = type.starts_with("udp") ? "udp" : "tcp";
    // LISTEN is kept for either protocol. UNCONN, the state ss shows for bound UDP sockets, is
    // kept only for udp.
    if (!(state == "LISTEN" || (state == "UNCONN" && proto == "udp"))) continue;
    BindPort bp = splitBindPort(local);
    // Rows whose port is 0, because it was unparsed or a wildcard, are not listeners worth
    // reporting.
    if (bp.port < 1) continue;
    ExposureListener& l = listeners.emplace_back();
    l.proto = proto;
    l.port = bp.port;
    l.bind = std::move(bp.bind);
    l.family = std::move(bp.family);
    l.process = ProcessName(line);
  }
  return listeners;
}

// The field must hold exactly one colon. A bad hex port returns false, while a malformed address
// still returns true with the bind cleared to empty.
bool parseProcAddr(std::string_view field, std::string_view family, std::string* bind, int* port) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view hex_addr = field.substr(0, colon), hex_port = field.substr(colon + 1);
  auto p = ParseDigits<std::uint16_t>(hex_port, 16);
  if (!p) return false;
  *port = *p;
  bind->clear();
  // The address is 8 hex digits for IPv4 and 32 for IPv6. Any other length leaves the bind empty
  // but keeps the port.
  const std::size_t want = family == "ipv6" ? 32 : 8;
  if (hex_addr.size() != want) return true;
  std::uint8_t raw[16];
  for (std::size_t i = 0; i < want / 2; ++i) {
    auto b = ParseDigits<std::uint8_t>(hex_addr.substr(2 * i, 2), 16);
    if (!b) return true;
    raw[i] = *b;
  }
  // The kernel prints each 32-bit word in host (little-endian) order.
  IPAddr ip;
  // IPv4 is stored in IPv4-mapped form, with bytes 10 and 11 set to 0xff and the word reversed.
  // For example "0100007F" gives raw bytes 01 00 00 7F, which becomes 127.0.0.1.
  if (want == 8) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = raw[3 - i];
    ip.written_v4 = true;
  } else {
    // IPv6 is four words, and each word's four bytes are reversed in place. The order of the words
    // themselves is kept.
    for (int w = 0; w < 4; ++w) {
      for (int i = 0; i < 4; ++i) ip.bytes[w * 4 + i] = raw[w * 4 + 3 - i];
    }
  }
  *bind = FormatIP(ip);
  return true;
}

// An unreadable file, or one over the 64 MiB read limit if ReadFile fails on it, yields no
// listeners. The first line is the column header and is skipped.
std::vector<ExposureListener> parseProcNetListeners(const std::string& path, std::string_view proto,
                                                    std::string_view family) {
  std::vector<ExposureListener> out;
  auto text = ReadFile(path, 64 << 20);
  if (!text) return out;
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty() && out.size() < kMaxListeners) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 4) continue;
    // Only TCP rows whose state column is 0A, compared without regard to case, are kept. UDP rows
    // are all kept.
    if (proto == "tcp" && !EqualFoldASCII(f[3], "0A")) continue;
    ExposureListener l;
    l.proto = proto;
    l.family = family;
    // Field 1 is the local address. Rows with an unreadable port or port 0 are skipped, while rows
    // with a malformed address are kept with an empty bind.
    if (!parseProcAddr(f[1], family, &l.bind, &l.port) || l.port <= 0) continue;
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// Each table file name maps to its protocol and family. This order also decides which rows survive
// the overall cap in collectListeners.
constexpr std::pair<const char*, std::pair<const char*, const char*>> kTables[] = {
    {"tcp", {"tcp", "ipv4"}},
    {"tcp6", {"tcp", "ipv6"}},
    {"udp", {"udp", "ipv4"}},
    {"udp6", {"udp", "ipv6"}},
};

}  // namespace

// A successful ss run is reported as source "ss" even when it found nothing; the kernel tables are
// read only when the run fails.
ListenerDiscovery collectListeners(const Context& ctx, exec::Runner& run,
                                   const std::string& proc_root) {
  if (auto o = RunCommand(ctx, run, "ss", {"-lntup"}); o.ok()) {
    return {parseSSListeners(o.out), "ss"};
  }
  ListenerDiscovery d;
  for (const auto& [file, kind] : kTables) {
    auto part = parseProcNetListeners(JoinPath({proc_root, "net", file}), kind.first, kind.second);
    for (auto& l : part) {
      // The cap applies across all four tables, not just within each one.
      if (d.listeners.size() == kMaxListeners) break;
      d.listeners.push_back(std::move(l));
    }
  }
  // "none" means the fallback was used and every table was empty or unreadable.
  d.source = d.listeners.empty() ? "none" : "proc";
  return d;
}

OrderedJson collectExposure(const Context& ctx, exec::Runner& run, const std::string& proc_root,
                            const Clock& clock) {
  ListenerDiscovery d = collectListeners(ctx, run, proc_root);
  // The list stays null when there are no listeners. Otherwise it becomes a list holding each
  // listener's ToJson.
  OrderedJson list = nullptr;
  for (const auto& l : d.listeners) list.push_back(l.ToJson());
  OrderedJson o = OrderedJson::object();
  o["listeners"] = std::move(list);
  o["source"] = d.source;
  o["note"] = kExposureNote;
  o["collected_at"] = FormatRFC3339(clock.Now());
  return o;
}

// The stamp reads the four kernel tables on every call, so the cheaper read decides whether the
// full ss-based collection has to run again.
OrderedJson collectExposure(const Context& ctx, exec::Runner& run, const std::string& proc_root,
                            const Clock& clock, SectionCache<OrderedJson>& cache) {
  OrderedJson o = cache.Get(
      clock,
      [&](const OrderedJson&) {
        // The kernel's own tables of listening and bound sockets: reading
        // them costs a fraction of what ss spends finding each socket's
        // process in every process's descriptors.
        InputStamp s;
        // Including the ss location means that installing or removing ss changes the stamp.
        s.AddValue("ss", run.Find("ss").value_or(""));
        for (const auto& [file, kind] : kTables) {
          for (const auto& l :
               parseProcNetListeners(JoinPath({proc_root, "net", file}), kind.first, kind.second)) {
            s.AddValue(l.proto, l.bind + " " + std::to_string(l.port));
          }
        }
        return std::optional(s);
      },
      [&] { return Computed<OrderedJson>{collectExposure(ctx, run, proc_root, clock)}; });
  // Overwritten after the cache lookup so that a reused section still carries the time of this
  // call.
  o["collected_at"] = FormatRFC3339(clock.Now());
  return o;
}

// ---- Classification ----

bool isLoopbackBind(std::string_view bind) {
  // Empty text is not loopback. Brackets are stripped from both ends so that "[::1]" parses.
  bind = TrimSpace(bind);
  if (bind.empty()) return false;
  while (!bind.empty() && (bind.front() == '[' || bind.front() == ']')) bind.remove_prefix(1);
  while (!bind.empty() && (bind.back() == '[' || bind.back() == ']')) bind.remove_suffix(1);
  // IPv4 counts as loopback when its first byte is 127. Anything else must equal ::1 exactly.
  if (auto ip = ParseIP(bind)) {
    if (ip->IsV4()) return ip->V4()[0] == 127;
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return ip->bytes == one;
  }
  // Text that is not an IP counts only as the exact word "localhost".
  return bind == "localhost";
}

// The rule protocol is lowercased and defaults to tcp when empty. "icmp" matches icmp and icmpv6
// listeners, and "any" matches every protocol. An empty port list matches every port; for example
// tcp with ports [22,443] matches tcp 443.
bool ruleMatchesListener(const ExposureRule& rule, std::string_view proto, int port) {
  std::string rp = LowerASCII(TrimSpace(rule.Protocol));
  if (rp.empty()) rp = "tcp";
  bool proto_ok = false;
  if (rp == "icmp") {
    proto_ok = proto == "icmp" || proto == "icmpv6";
  } else {
    proto_ok = rp == "any" || rp == proto;
  }
  if (!proto_ok) return false;
  return rule.Ports.empty() ||
         std::find(rule.Ports.begin(), rule.Ports.end(), port) != rule.Ports.end();
}

std::string ClassifyListener(bool managed_present, bool policy_valid,
                             std::string_view default_input_policy,
                             const std::vector<ExposureRule>& rules, const ExposureListener& l) {
  // Loopback binds are decided before anything about the policy, so they stay "local-only" even
  // when the policy is missing.
  if (isLoopbackBind(l.bind)) return "local-only";
  if (!managed_present && !policy_valid) return "unknown";
  const std::string proto = LowerASCII(TrimSpace(l.proto));
  bool applied = false, zoned = false;
  std::string kept;
  for (const ExposureRule& r : rules) {
    // Only rules with no destination, or a destination of "local" compared without regard to case,
    // can apply to a listener.
    std::string_view dest = TrimSpace(r.Destination);
    if (!dest.empty() && !EqualFoldASCII(dest, "local")) continue;
    if (!ruleMatchesListener(r, proto, l.port)) continue;
    if (!TrimSpace(r.SourceZone).empty()) zoned = true;
    std::string action = LowerASCII(TrimSpace(r.Action));
    // The first matching rule is always kept, and later ones replace it only when stronger. For
    // example, drop followed by accept keeps accept. zoned is set by any matching rule that names
    // a source zone, even one whose action was not kept.
    if (!applied || ActionStrength(action) > ActionStrength(kept)) kept = std::move(action);
    applied = true;
  }
  if (applied) {
    if (kept == "drop") return "filtered";
    if (kept == "accept") return zoned ? "restricted" : "open";
    if (kept == "reject") return "rejected";
    return "unknown";
  }
  // With no matching rule the default input policy decides, and an empty default counts as drop.
  std::string def = LowerASCII(TrimSpace(default_input_policy));
  if (def.empty() || def == "drop") return "filtered";
  if (def == "accept") return "open";
  if (def == "reject") return "rejected";
  return "unknown";
}

// Works on a copy: every class_ is overwritten and the caller's vector is left unchanged.
std::vector<ExposureListener> ApplyExposureClasses(const std::vector<ExposureListener>& listeners,
                                                   bool managed_present, bool policy_valid,
                                                   std::string_view default_input_policy,
                                                   const std::vector<ExposureRule>& rules) {
  std::vector<ExposureListener> out = listeners;
  for (auto& l : out) {
    l.class_ = ClassifyListener(managed_present, policy_valid, default_input_policy, rules, l);
  }
  return out;
}

}  // namespace nv::nodeops
