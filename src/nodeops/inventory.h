// The node inventory snapshot: one JSON object of named sections describing
// the host as it is now (services, packages, network, fail2ban, kernel sets,
// audit daemon, cluster sync, firewall, listening sockets). Taking it only
// reads the host and never fails: whatever cannot be read is an absent key
// or a flag inside its section.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "base/json.h"
#include "nodeops/runner.h"
#include "nodeops/section_cache.h"
#include "nodeops/sections.h"
#include "nodeops/unit_bus.h"

namespace nv::nodeops {

// ---- Records ----

struct Service {
  std::string name;
  std::string load, active, sub, description;  // from the unit listing
  std::string state;                           // from the unit-file listing
  json::OrderedJson ToJson() const;
};

struct Update {
  std::string name;
  std::string version;
  json::OrderedJson ToJson() const;
};

struct NetworkAddress {
  std::string address;  // "addr/len"
  std::string family;   // "ipv4" or "ipv6"
  std::string scope;    // loopback, link-local, private, public, special
  json::OrderedJson ToJson() const;
};

struct NetworkInterface {
  std::string name;
  std::string mac;
  std::vector<std::string> flags;
  bool up = false;
  bool running = false;
  int mtu = 0;
  std::vector<NetworkAddress> addresses;
  json::OrderedJson ToJson() const;
};

struct NetworkSection {
  // Absent lists are written as null (the table could not be read, or no
  // address had that scope).
  std::optional<std::vector<std::string>> public_ips;
  std::optional<std::vector<std::string>> private_ips;
  std::optional<std::vector<NetworkInterface>> interfaces;
  std::string collected_at;
  json::OrderedJson ToJson() const;
};

// ---- The host's interface table ----

// One interface as the platform lists it.
struct RawInterface {
  std::string name;
  std::vector<std::uint8_t> hardware_addr{};  // empty when it has none
  unsigned flags = 0;                         // IFF_* bits
  int mtu = 0;
  std::vector<std::string> addresses{};  // "addr/len"
  bool addresses_ok = true;              // false when they could not be read
};

using InterfaceReader = std::function<Result<std::vector<RawInterface>>()>;

// getifaddrs(3) and the interface MTU ioctl; the network namespace of the
// calling thread.
Result<std::vector<RawInterface>> ReadInterfaces();

// ---- Parsers (pure) ----

std::vector<Service> parseSystemctlServices(std::string_view out);
std::vector<Service> parseSystemctlUnitFiles(std::string_view out);
std::vector<Update> parseAptUpgradable(std::string_view out);
// `auditctl -s`: first field the key, second the value (an integer when it
// reads as one); a later line replaces an earlier key. Keys sorted.
json::OrderedJson ParseAuditStatus(std::string_view out);

// The address text ("addr/len", or a bare address given its full length)
// with its family and scope; nothing when it is no address.
std::optional<NetworkAddress> classifyIPString(std::string_view text);

NetworkSection collectNetwork(const InterfaceReader& read, const Clock& clock);
// Fills public_ips, private_ips and collected_at from the interfaces.
void summarizeNetwork(NetworkSection& s, const Clock& clock);

// ---- The package listing between snapshots ----

// The "packages" section and the count of updates it lists.
struct PackageListing {
  json::OrderedJson section = json::OrderedJson::object();  // empty: no section
  std::size_t updates_available = 0;
  bool complete = false;  // both listings ran and succeeded
};

// What the package listing is computed from: dpkg's status file and apt's
// package lists (the files directly inside the directory).
struct PackageSources {
  std::string dpkg_status = "/var/lib/dpkg/status";
  std::string apt_lists = "/var/lib/apt/lists";
};

// Asking apt for the upgradable packages costs seconds of CPU, yet the answer
// changes only with the package state: the listing is a section cache whose
// stamp is each source's identity (the lists directory's own and each of its
// files'), so a snapshot holds what a fresh listing would give. Nothing is
// kept without a readable status file or from a listing that failed in part.
// The stamp covers everything the answer depends on but apt's own settings,
// and a listing costs far more than any other section: it is refreshed
// hourly rather than at the common bound.
inline constexpr std::chrono::seconds kPackageListingMaxAge{3600};

class PackageListingCache {
 public:
  explicit PackageListingCache(PackageSources sources = {})
      : sources_(std::move(sources)), cache_(kPackageListingMaxAge) {}
  PackageListing Get(const std::function<PackageListing()>& compute, const Clock& clock);

 private:
  PackageSources sources_;
  SectionCache<PackageListing> cache_;
};

// ---- The snapshot ----

struct CollectOptions {
  std::string proc_root = "/proc";  // where the kernel socket tables are read
  InterfaceReader interfaces;       // ReadInterfaces when empty
  // The cluster-sync section; CollectCsync2 when empty.
  std::function<nlohmann::json(const Context&)> csync2;
  // Keeps the package listing between snapshots; listed afresh when null.
  PackageListingCache* packages = nullptr;
  // Keeps the program-backed sections between snapshots; taken afresh when
  // null.
  SectionCaches* sections = nullptr;
  // Lists the units for both the services and the cluster-sync section in
  // one call; systemctl, as without it, when null or when the bus fails.
  UnitBus* units = nullptr;
};

// Sections in the order they are taken: services (or services_status),
// services_source, packages, diagnostics, network, fail2ban, ipset, auditd,
// csync2, firewall, exposure. Commands run one after another, each bounded
// by ctx and the runner's own deadline; programs run through host's runner
// and the snapshot is timed by its clock. With a package cache, the package
// listings run only when the package sources changed.
json::OrderedJson Collect(const Context& ctx, const Host& host, const CollectOptions& opts = {});

}  // namespace nv::nodeops
