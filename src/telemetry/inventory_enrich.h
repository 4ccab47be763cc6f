// The inventory sections that only the agent can fill, because they need its
// paths, its configuration or the current bundle: the active ruleset and the
// blocklist figures inside "firewall", the ban mirror inside "fail2ban", and
// "backups", "tls", "dns_publication", "openresty_defaults" and "vhostctl".
// The telemetry cycle calls each at its place after the snapshot. None fails:
// what cannot be read shows as a flag or an absent key in its section. No
// section carries key material or other secrets: certificates are reported by
// their parsed fields only, never by their bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "dnscheck/dnscheck.h"
#include "paths/paths.h"
#include "telemetry/sources.h"

namespace nv::telemetry {

// How much of the active ruleset and of a default page a section carries.
inline constexpr std::size_t kActiveRulesetExcerptBytes = 65536;
inline constexpr std::size_t kDefaultPageExcerptBytes = 16384;
// A rough per-entry cost of a loaded blocklist, for the memory estimate.
inline constexpr std::int64_t kBlocklistBytesPerEntry = 64;

struct InventoryEnricherDeps {
  paths::Paths p{};
  config::Config cfg{};
  Logger* log = nullptr;  // the sections log nothing of their own today
  const Clock& clock;
  dnscheck::ResolveAddrs resolver{};  // the system resolver when empty
  // Not owned; when absent, "fail2ban" gets no "mirror".
  BanMirrorStatus* fail2ban = nullptr;
  // The decoded forms of the bundle, shared with the cycle; none: decoded
  // afresh.
  std::shared_ptr<CurrentBundle> bundle{};
};

class InventoryEnricher {
 public:
  explicit InventoryEnricher(InventoryEnricherDeps deps);

  // These write their keys into the inventory object.
  void enrichFirewallSection(nlohmann::json& inv) const;
  void enrichFail2banMirrorSection(nlohmann::json& inv) const;
  void enrichBackupsSection(nlohmann::json& inv) const;
  void enrichTLSSection(nlohmann::json& inv) const;
  void enrichVhostctlSection(nlohmann::json& inv) const;

  // These return their section; the cycle stores them under
  // "dns_publication" and "openresty_defaults".
  nlohmann::json dnsPublicationSection(const Context& ctx) const;
  nlohmann::json openRestyDefaultsSection() const;

  // "ipset" when the inventory's ipset section lists one of the blocklist
  // sets, else "nftables_set".
  static std::string detectBlocklistBackend(const nlohmann::json& inv);

  // The certificate entries (a JSON list) of the ".crt" files of dir, in name
  // order, each marked with source.
  nlohmann::json scanTLSCertDir(const std::string& dir, std::string_view source) const;

  nlohmann::json vhostctlInventorySection(TimePoint now) const;
  // settings as Config::ResolvedVhostctl returns them (with the write mode).
  static nlohmann::json buildVhostctlInventorySection(
      const std::pair<config::ResolvedVhostctlSettings, bool>& settings, TimePoint now);

 private:
  const Clock& clock() const { return deps_.clock; }

  InventoryEnricherDeps deps_;
};

}  // namespace nv::telemetry
