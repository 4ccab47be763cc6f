// The fail2ban jails this system knows: one fixed row per jail, in the order
// in which their drop-ins are seeded, merged and written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/exec.h"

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
  // Where a journal jail's service logs through syslog: read instead of the
  // journal when fail2ban cannot read the journal.
  std::string_view SyslogPath{};
};

std::span<const CatalogEntry> Catalog();
const CatalogEntry* ByName(std::string_view name);

// fail2ban's systemd backend needs the journal's Python bindings (Debian's
// python3-systemd), which fail2ban's package only recommends; without them
// a jail on that backend fails to start ("Failed to initialize any
// backend") and with it the whole reload. Asks the python3 that fail2ban
// runs under whether it can load them.
inline constexpr std::chrono::seconds kJournalReaderLimit{10};
bool JournalReaderPresent(const Context& ctx, exec::Runner& runner);

// Where a catalog jail reads by default: the journal when it is a journal
// jail and fail2ban can read the journal, else its log files with the
// "auto" backend.
struct JailSource {
  std::string_view Backend;
  std::string_view Logpath;
};
JailSource DefaultSource(const CatalogEntry& e, bool journal_reader);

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
