// The fail2ban jails this system knows: one fixed row per jail, in the order
// in which their drop-ins are seeded, merged and written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nv::fail2banjails {

struct CatalogEntry {
  std::string_view Name;
  std::string_view Filter;
  std::string_view Group;
  bool DefaultEnable = false;
  // Separated by single spaces; may hold glob patterns; empty for journal jails.
  std::string_view Logpath;
  // Reads the system journal: its drop-in names no source unless given a
  // log path.
  bool Journal = false;
  std::string_view Summary;
};

std::span<const CatalogEntry> Catalog();
const CatalogEntry* ByName(std::string_view name);

// NV_FAIL2BAN_JAIL_D or /etc/fail2ban/jail.d, read at every call.
std::string JailDir();
// NV_FAIL2BAN_FILTER_D or /etc/fail2ban/filter.d, read at every call.
std::string FilterDir();
// Whether <FilterDir>/<filter>.conf exists and is not a directory.
bool FilterPresent(std::string_view filter);

// How the node inventory reports one catalog jail.
struct CatalogInventoryEntry {
  std::string Name;
  std::string Filter;
  std::string Group;
  bool DefaultEnable = false;
  std::string Summary{};
  bool FilterPresent = false;
  bool Live = false;
  bool Configured = false;
  std::string UnavailableReason{};  // left out when empty
};
nlohmann::json ToJson(const CatalogInventoryEntry& e);

}  // namespace nv::fail2banjails
