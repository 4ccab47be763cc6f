/*
 * Builds a node's inventory snapshot as one ordered JSON object covering services, packages,
 * network interfaces, audit status and several sections produced by other collectors. Collect
 * drives the whole run. For each part it uses a source injected through CollectOptions when one is
 * given, and otherwise runs commands through the host's runner. Network data flows from
 * ReadInterfaces (getifaddrs plus an MTU ioctl) through classifyIPString and Scope into
 * NetworkSection, and summarizeNetwork then derives the public and private address lists. Package
 * listings can be served by PackageListingCache, which stamps the dpkg status file and the apt
 * lists directory.
 */
#include "nodeops/inventory.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/listing.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_status.h"
#include "nodeops/exposure.h"
#include "nodeops/sections.h"

namespace nv::nodeops {

using clustersync::CollectCsync2;

using json::OrderedJson;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Joins parts from index from onward with single spaces, so a description split by Fields loses
// its original spacing; a from at or past the end gives an empty string.
std::string Join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

void PutIfNotEmpty(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 7; k >= 0; --k) {
      if ((b[i] >> k) & 1) {
        ++bits;
      } else {
        return bits;
      }
    }
  }
  return bits;
}

// Renders an interface address as "address/prefix", or nothing for any family other than IPv4 and
// IPv6, such as link entries. The caller must check that ifa_addr is not null.
std::optional<std::string> AddressText(const ifaddrs* ifa) {
  IPAddr ip;
  if (ifa->ifa_addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    // IPv4 is stored in the IPv4-mapped layout: bytes 10 and 11 set to 0xff and the four address
    // bytes in 12 to 15. The written_v4 flag keeps it printed as IPv4.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &sin->sin_addr, 4);
    ip.written_v4 = true;
  } else if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    std::memcpy(ip.bytes.data(), sin6->sin6_addr.s6_addr, 16);
  } else {
    return std::nullopt;
  }
  int bits = PrefixLength(ifa->ifa_netmask);
  // A missing or unusable netmask is treated as a single-host prefix, /32 or /128.
  if (bits < 0) bits = ip.written_v4 ? 32 : 128;
  return fmt::format("{}/{}", FormatIP(ip), bits);
}

// "%.2x" bytes joined by ":".
std::string FormatMAC(const std::vector<std::uint8_t>& hw) {
  // An empty hardware address yields an empty string, which NetworkInterface::ToJson then leaves
  // out of the output.
  std::string out;
  for (std::size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

bool InRange(const std::uint8_t* b, std::initializer_list<std::uint8_t> prefix, int bits) {
  int i = 0;
  for (std::uint8_t p : prefix) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    std::uint8_t m = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((b[i] & m) != (p & m)) return false;
    ++i;
  }
  return true;
}

std::string Scope(const IPAddr& ip) {
  if (ip.IsV4()) {
    const std::uint8_t* b = ip.V4();
    // The checks run in order and the first match wins, so 127.x is loopback before any other test
    // is made.
    if (b[0] == 127) return "loopback";
    if (InRange(b, {169, 254}, 16)) return "link-local";
    if (b[0] == 10 || InRange(b, {172, 16}, 12) || InRange(b, {192, 168}, 16)) return "private";
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool multicast = (b[0] & 0xf0) == 224;
    if (unspecified || broadcast || multicast) return "special";
    return "public";
  }
  // IPv6 rules: ::1 is loopback, fe80::/10 link-local, fc00::/7 (which includes fd00::) private,
  // and :: or any ff00::/8 multicast special.
  const std::uint8_t* b = ip.bytes.data();
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  if (ip.bytes == one) return "loopback";
  if (InRange(b, {0xfe, 0x80}, 10)) return "link-local";
  if (InRange(b, {0xfc}, 7)) return "private";
  if (ip.bytes == kZero || b[0] == 0xff) return "special";
  return "public";
}

// The package sources as they are now; nothing when the status file cannot
// be read.
std::optional<InputStamp> StampPackageSources(const PackageSources& s) {
  struct stat st {};
  // The status file is the required input; without it there is no stamp, and the listing is
  // treated as having no stamp.
  if (::stat(s.dpkg_status.c_str(), &st) != 0) return std::nullopt;
  InputStamp stamp;
  stamp.AddFile(s.dpkg_status);
  // Lists come and go by rename, which the directory's own time shows; one
  // rewritten in place shows in its own entry.
  stamp.AddFile(s.apt_lists);
  // If the lists directory cannot be read, only its own entry is stamped. Subdirectories are not
  // descended into.
  if (auto entries = ReadDirSorted(s.apt_lists)) {
    for (const DirEntry& e : *entries) {
      if (!e.is_dir) stamp.AddFile(s.apt_lists + "/" + e.name);
    }
  }
  return stamp;
}

// Both package listings, run afresh.
PackageListing ListPackages(const Context& ctx, exec::Runner& run) {
  PackageListing l;
  // One package name per line; blank lines are not counted. "installed" is set only when
  // dpkg-query succeeds.
  const auto d = RunCommand(ctx, run, "dpkg-query", {"-W", "-f", "${binary:Package}\n"});
  if (d.ok()) {
    std::int64_t n = 0;
    ForEachLine(d.out, [&](std::string_view line) { n += TrimSpace(line).empty() ? 0 : 1; });
    l.section["installed"] = n;
  }
  const auto a = RunCommand(ctx, run, "apt", {"list", "--upgradable"});
  if (a.ok()) {
    // Starts as null, so a successful apt run with no upgradable lines stores null rather than an
    // empty array. updates_available is then zero.
    OrderedJson list = nullptr;
    auto updates = parseAptUpgradable(a.out);
    for (const auto& u : updates) list.push_back(u.ToJson());
    l.section["upgradable"] = std::move(list);
    l.updates_available = updates.size();
  }
  // Only a listing where both commands succeeded is complete; PackageListingCache::Get keeps only
  // complete listings.
  l.complete = d.ok() && a.ok();
  return l;
}

}  // namespace

// ---- Records ----

OrderedJson Service::ToJson() const {
  // name is always written; the other fields only when non-empty. A unit-file row carries only
  // state, and a unit row everything but state.
  OrderedJson o = OrderedJson::object();
  o["name"] = name;
  PutIfNotEmpty(o, "load", load);
  PutIfNotEmpty(o, "active", active);
  PutIfNotEmpty(o, "sub", sub);
  PutIfNotEmpty(o, "description", description);
  PutIfNotEmpty(o, "state", state);
  return o;
}

OrderedJson Update::ToJson() const {
  OrderedJson o = OrderedJson::object();
  o["name"] = name;
  o["version"] = version;
  return o;
}

OrderedJson NetworkAddress::ToJson() const {
  OrderedJson o = OrderedJson::object();
  o["address"] = address;
  o["family"] = family;
  o["scope"] = scope;
  return o;
}

OrderedJson NetworkInterface::ToJson() const {
  OrderedJson o = OrderedJson::object();
  o["name"] = name;
  PutIfNotEmpty(o, "mac", mac);
  if (!flags.empty()) o["flags"] = flags;
  o["up"] = up;
  o["running"] = running;
  // An MTU of zero is left out.
  if (mtu != 0) o["mtu"] = mtu;
  if (!addresses.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : addresses) a.push_back(x.ToJson());
    o["addresses"] = std::move(a);
  }
  return o;
}

OrderedJson NetworkSection::ToJson() const {
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    // An unset list becomes JSON null, so every key of the section is always present.
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  OrderedJson o = OrderedJson::object();
  o["public_ips"] = list(public_ips);
  o["private_ips"] = list(private_ips);
  if (interfaces) {
    OrderedJson a = OrderedJson::array();
    for (const auto& i : *interfaces) a.push_back(i.ToJson());
    o["interfaces"] = std::move(a);
  } else {
    o["interfaces"] = nullptr;
  }
  o["collected_at"] = collected_at;
  return o;
}

// ---- The interface table ----

Result<std::vector<RawInterface>> ReadInterfaces() {
  // Fails with the getifaddrs errno. Otherwise it returns one entry per interface name, in order
  // of first appearance, and frees the list before the MTU queries.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", "", errno));
  std::vector<RawInterface> out;
  std::map<std::string, std::size_t> by_name;
  // by_name maps a name to its index in out; the first sight of a name appends an entry. The
  // returned reference is used only before the next call, since a later emplace_back can move the
  // vector.
  auto entry = [&](const std::string& name) -> RawInterface& {
    auto [it, added] = by_name.emplace(name, out.size());
    if (added) out.emplace_back().name = name;
    return out[it->second];
  };
  // Links first, so that an address label ("eth0:1") finds its interface.
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    RawInterface& i = entry(a->ifa_name);
    i.flags = a->ifa_flags;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The copied length is capped at 8, the size of sll_addr, whatever sll_halen reports.
    std::vector<std::uint8_t> hw(ll->sll_addr,
                                 ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
    // Loopback and tunnels show an all-zero address: that is no address.
    if (std::any_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b != 0; })) {
      i.hardware_addr = std::move(hw);
    }
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    auto text = AddressText(a);
    if (!text) continue;
    std::string name = a->ifa_name;
    // An alias name such as "eth0:1" is folded into "eth0" only when the alias has no entry of its
    // own and the base name does. Otherwise the name gets its own entry.
    if (!by_name.contains(name)) {
      if (auto colon = name.find(':');
          colon != std::string::npos && by_name.contains(name.substr(0, colon))) {
        name.resize(colon);
      }
    }
    RawInterface& i = entry(name);
    // Flags from the link entry take precedence; an address entry supplies them only for an
    // interface with no link entry.
    if (i.flags == 0) i.flags = a->ifa_flags;
    i.addresses.push_back(std::move(*text));
  }
  freeifaddrs(list);

  // One datagram socket serves every SIOCGIFMTU query. If it cannot be opened, no MTU is filled
  // in, and a failed ioctl leaves that entry's MTU as it was.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (RawInterface& i : out) {
    // ifr_name must keep a terminating NUL, so names of IFNAMSIZ bytes or more are skipped; the
    // zeroed request supplies the terminator.
    if (fd < 0 || i.name.size() >= IFNAMSIZ) continue;
    ifreq req{};
    std::memcpy(req.ifr_name, i.name.data(), i.name.size());
    if (ioctl(fd, SIOCGIFMTU, &req) == 0) i.mtu = req.ifr_mtu;
  }
  if (fd >= 0) close(fd);
  return out;
}

// ---- Parsers ----

std::vector<Service> parseSystemctlServices(std::string_view out) {
  std::vector<Service> services;
  ForEachLine(out, [&](std::string_view line) {
    auto f = Fields(line);
    // Expects "name load active sub description…". Example: "ssh.service loaded active running
    // Secure Shell server" gives sub "running" and description "Secure Shell server". Short lines
    // and non-service units are dropped.
    if (f.size() < 4 || !EndsWith(f[0], ".service")) return;
    Service& s = services.emplace_back();
    s.name = f[0];
    s.load = f[1];
    s.active = f[2];
    s.sub = f[3];
    s.description = Join(f, 4);
  });
  return services;
}

std::vector<Service> parseSystemctlUnitFiles(std::string_view out) {
  std::vector<Service> services;
  ForEachLine(out, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2 || !EndsWith(f[0], ".service")) return;
    Service& s = services.emplace_back();
    s.name = f[0];
    s.state = f[1];
  });
  return services;
}

std::vector<Update> parseAptUpgradable(std::string_view out) {
  std::vector<Update> updates;
  ForEachLine(out, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    // The "Listing..." header and blank lines are skipped. A line needs a slash after at least one
    // character to count.
    if (line.empty() || line.starts_with("Listing")) return;
    std::size_t slash = line.find('/');
    if (slash == std::string_view::npos || slash == 0) return;
    auto f = Fields(line);
    if (f.size() < 2) return;
    // Example: "pkg/suite 1.2-3 amd64 [upgradable from: 1.2-2]" gives name "pkg", the text before
    // the first slash, and version "1.2-3", the second field.
    updates.push_back(
        Update{.name = std::string(line.substr(0, slash)), .version = std::string(f[1])});
  });
  return updates;
}

// Takes the first two fields of each line as key and value and ignores the rest. A value that
// parses as an integer is stored as a number, otherwise as a string. A repeated key keeps its last
// value.
OrderedJson ParseAuditStatus(std::string_view out) {
  std::map<std::string, OrderedJson> keys;
  ForEachLine(out, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    if (auto n = ParseInt<std::int64_t>(f[1])) {
      keys[std::string(f[0])] = *n;
    } else {
      keys[std::string(f[0])] = std::string(f[1]);
    }
  });
  OrderedJson o = OrderedJson::object();
  // Keys come out in std::map order, that is sorted by key, not in output order.
  for (auto& [k, v] : keys) o[k] = std::move(v);
  return o;
}

// Accepts "address", "address/len" or "address%zone". Anything else, including a prefix longer
// than the family allows, gives nothing.
std::optional<NetworkAddress> classifyIPString(std::string_view text) {
  std::optional<IPAddr> ip;
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    ip = ParseIP(text.substr(0, slash));
    int v = -1;
    const bool digits =
        !len.empty() && len.size() <= 3 &&
        std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ip && digits) {
      v = ParseDigits<int>(len).value_or(-1);
      const int max = ip->written_v4 ? 32 : 128;
      if (v > max) v = -1;
    }
    // On any failure the slash form is abandoned and the whole text is reparsed bare below. Text
    // still holding the slash is then not expected to parse.
    if (v < 0) ip.reset();
    bits = v;
  }
  if (!ip) {
    std::string_view bare = text;
    // A zone is dropped, as a prefix cannot carry one.
    if (auto pct = bare.find('%'); pct != std::string_view::npos) bare = bare.substr(0, pct);
    ip = ParseIP(bare);
    // A zone is accepted only on IPv6 text. An IPv4 address written with "%zone" is rejected.
    if (!ip || (bare.size() != text.size() && ip->written_v4)) return std::nullopt;
    bits = ip->written_v4 ? 32 : 128;
  }
  NetworkAddress a;
  // The mapped form stays as it was written, though it counts as IPv4.
  if (ip->IsV4() && !ip->written_v4) {
    a.address = fmt::format("::ffff:{}/{}", FormatIP(*ip), bits);
  } else {
    a.address = fmt::format("{}/{}", FormatIP(*ip), bits);
  }
  a.family = ip->IsV4() ? "ipv4" : "ipv6";
  a.scope = Scope(*ip);
  return a;
}

// Only addresses scoped "public" or "private" are gathered; loopback, link-local and special ones
// appear only under their interface.
void summarizeNetwork(NetworkSection& s, const Clock& clock) {
  std::vector<std::string> pub, priv;
  if (s.interfaces) {
    for (const auto& i : *s.interfaces) {
      for (const auto& a : i.addresses) {
        if (a.scope == "public") pub.push_back(a.address);
        if (a.scope == "private") priv.push_back(a.address);
      }
    }
  }
  std::sort(pub.begin(), pub.end());
  std::sort(priv.begin(), priv.end());
  // Empty lists become unset, which ToJson writes as null. The timestamp is refreshed on every
  // call.
  s.public_ips = pub.empty() ? std::nullopt : std::optional(std::move(pub));
  s.private_ips = priv.empty() ? std::nullopt : std::optional(std::move(priv));
  s.collected_at = FormatRFC3339(clock.Now());
}

NetworkSection collectNetwork(const InterfaceReader& read, const Clock& clock) {
  NetworkSection s;
  // An injected reader replaces the system table, for example to supply fixed interfaces.
  auto raw = read ? read() : ReadInterfaces();
  // On a failed read, interfaces stays unset and serializes as null; only collected_at is filled.
  if (!raw) {
    s.collected_at = FormatRFC3339(clock.Now());
    return s;
  }
  static constexpr std::pair<unsigned, const char*> kFlags[] = {
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "point-to-point"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  };
  std::vector<NetworkInterface> ifs;
  ifs.reserve(raw->size());
  for (const RawInterface& r : *raw) {
    NetworkInterface i;
    i.name = r.name;
    i.mac = FormatMAC(r.hardware_addr);
    // Flag names follow the table's order, not the bit order of the flags word.
    for (auto [bit, name] : kFlags) {
      if (r.flags & bit) i.flags.emplace_back(name);
    }
    i.up = (r.flags & IFF_UP) != 0;
    i.running = (r.flags & IFF_RUNNING) != 0;
    i.mtu = r.mtu;
    if (r.addresses_ok) {
      for (const auto& text : r.addresses) {
        if (auto a = classifyIPString(text)) i.addresses.push_back(std::move(*a));
      }
      std::sort(
          i.addresses.begin(), i.addresses.end(),
          [](const NetworkAddress& x, const NetworkAddress& y) { return x.address < y.address; });
    }
    ifs.push_back(std::move(i));
  }
  // Interfaces are sorted by name, so the output order does not depend on the order getifaddrs
  // reports them in.
  std::sort(ifs.begin(), ifs.end(),
            [](const NetworkInterface& x, const NetworkInterface& y) { return x.name < y.name; });
  s.interfaces = std::move(ifs);
  summarizeNetwork(s, clock);
  return s;
}

// ---- The package listing between snapshots ----

PackageListing PackageListingCache::Get(const std::function<PackageListing()>& compute,
                                        const Clock& clock) {
  // The stamp function re-stamps the package sources on each call.
  return cache_.Get(
      clock, [this](const PackageListing&) { return StampPackageSources(sources_); },
      [&] {
        PackageListing l = compute();
        // The flag tells the cache whether to keep the result. A listing missing either command's
        // output is not kept, so the next call runs the commands again.
        const bool keep = l.complete;
        return Computed<PackageListing>{std::move(l), keep};
      });
}

// ---- The snapshot ----

OrderedJson Collect(const Context& ctx, const Host& host, const CollectOptions& opts) {
  exec::Runner& run = host.runner;
  const Clock& clock = host.clock;
  OrderedJson snap = OrderedJson::object();
  // The pacer starts a new cycle before any section collector that receives opts.sections runs.
  if (opts.sections != nullptr) opts.sections->pacer.NewCycle();

  // Services: the unit listing, else the unit-file listing.
  std::size_t services_total = 0, services_failed = 0;
  std::string source;
  std::vector<Service> services;
  std::optional<std::vector<UnitRow>> units;
  if (opts.units != nullptr) {
    if (auto rows = opts.units->ListUnits(ctx)) units = std::move(*rows);
  }
  // Fallback order: injected unit rows, then "systemctl list-units", then "systemctl
  // list-unit-files". If every source fails, source stays empty and services_status is written
  // instead of services.
  if (units) {
    for (const UnitRow& u : *units) {
      if (!EndsWith(u.name, ".service")) continue;
      // Rows are filtered to ".service" names; state stays empty, as in parsed unit listings.
      services.push_back(Service{u.name, u.load, u.active, u.sub, u.description, ""});
    }
    source = "units";
  } else if (auto u =
                 RunCommand(ctx, run, "systemctl",
                            {"list-units", "--type=service", "--all", "--no-legend", "--plain"});
             u.ok()) {
    services = parseSystemctlServices(u.out);
    source = "units";
  } else if (auto f = RunCommand(ctx, run, "systemctl",
                                 {"list-unit-files", "--type=service", "--no-legend", "--plain"});
             f.ok()) {
    services = parseSystemctlUnitFiles(f.out);
    source = "unit-files";
  }
  if (source.empty()) {
    snap["services_status"] = {{"manager", "none"},
                               {"note", "no systemd service manager detected on this node"}};
  } else {
    OrderedJson list = nullptr;
    for (const auto& s : services) list.push_back(s.ToJson());
    snap["services"] = std::move(list);
    snap["services_source"] = source;
    services_total = services.size();
    // Every listed unit that is not running counts, inactive as well as
    // failed: the control plane reads the figure so. A unit-file listing
    // has no states, so there nothing counts.
    if (source == "units") {
      services_failed = static_cast<std::size_t>(std::count_if(
          services.begin(), services.end(), [](const Service& s) { return s.active != "active"; }));
    }
  }

  // Without a cache, packages are listed afresh on every snapshot.
  auto list_packages = [&] { return ListPackages(ctx, run); };
  PackageListing packages =
      opts.packages ? opts.packages->Get(list_packages, clock) : list_packages();
  const std::size_t updates_available = packages.updates_available;
  // "packages" is omitted when both commands failed, but updates_available is still reported as
  // zero in diagnostics.
  if (!packages.section.empty()) snap["packages"] = std::move(packages.section);

  OrderedJson diag = OrderedJson::object();
  diag["services_total"] = services_total;
  diag["services_failed"] = services_failed;
  diag["updates_available"] = updates_available;
  diag["collected_at"] = FormatRFC3339(clock.Now());
  snap["diagnostics"] = std::move(diag);

  snap["network"] = collectNetwork(opts.interfaces, clock).ToJson();
  snap["fail2ban"] = OrderedJson(opts.sections ? CollectFail2ban(ctx, run, clock, *opts.sections)
                                               : CollectFail2ban(ctx, run, clock));
  snap["ipset"] = OrderedJson(opts.sections ? CollectIpset(ctx, run, clock, *opts.sections)
                                            : CollectIpset(ctx, run, clock));

  // auditd appears only when auditctl is found, "-s" succeeds and at least one key parses.
  if (auto auditctl = run.Find("auditctl")) {
    if (auto s = RunCommand(ctx, run, *auditctl, {"-s"}); s.ok()) {
      OrderedJson keys = ParseAuditStatus(s.out);
      if (!keys.empty()) snap["auditd"] = std::move(keys);
    }
  }

  clustersync::UnitActiveLookup unit_active;
  if (units) {
    // Binary search by name, so it requires units to be sorted by name. It captures units by
    // reference and is valid only while Collect runs, which covers the CollectCsync2 call.
    unit_active = [&units](std::string_view name) -> std::optional<std::string> {
      const auto it =
          std::lower_bound(units->begin(), units->end(), name,
                           [](const UnitRow& u, std::string_view n) { return u.name < n; });
      if (it == units->end() || it->name != name) return std::nullopt;
      return it->active;
    };
  }
  // An injected csync2 collector replaces CollectCsync2 and never receives the unit lookup.
  snap["csync2"] =
      OrderedJson(opts.csync2 ? opts.csync2(ctx) : CollectCsync2(ctx, host, unit_active));
  snap["firewall"] = OrderedJson(opts.sections ? CollectFirewall(ctx, run, clock, *opts.sections)
                                               : CollectFirewall(ctx, run, clock));
  // With section state, exposure gets its own per-section state from opts.sections; proc_root is
  // passed through in both cases.
  snap["exposure"] = opts.sections
                         ? collectExposure(ctx, run, opts.proc_root, clock, opts.sections->exposure)
                         : collectExposure(ctx, run, opts.proc_root, clock);
  return snap;
}

}  // namespace nv::nodeops
