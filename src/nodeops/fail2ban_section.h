// The fail2ban part of the node inventory: what fail2ban-client reports as
// running, the log paths that fail2ban's configuration gives each jail, and
// how every jail of the catalog stands on this node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fail2banjails/catalog.h"

namespace nv::nodeops {

struct Fail2banJailStatus {
  std::string name;
  bool status_available = false;
  std::int64_t currently_failed = 0;
  std::int64_t total_failed = 0;
  std::vector<std::string> file_list;
  std::vector<std::string> configured_logpaths;
  std::int64_t currently_banned = 0;
  std::int64_t total_banned = 0;
  std::vector<std::string> banned_ips;
  std::string last_processed_log;  // the first "Journal matches" value
};
// Everything after status_available is left out when zero or empty.
nlohmann::json ToJson(const Fail2banJailStatus& s);

// The names of `fail2ban-client status`'s "Jail list:" line; nullopt when
// the output has no such line.
std::optional<std::vector<std::string>> parseFail2banJails(std::string_view out);
// The output of `fail2ban-client status JAIL`.
Fail2banJailStatus parseFail2banJailStatus(std::string_view name, std::string_view out);
// The rest of the line after "key:", trimmed; nullopt when the line lacks it.
std::optional<std::string_view> fail2banValue(std::string_view line, std::string_view key);
// A value split at commas, spaces and tabs; empty pieces dropped.
std::vector<std::string> splitFail2banList(std::string_view value);

using Fail2banLogpaths = std::map<std::string, std::vector<std::string>>;
// The logpath values of one configuration file, by jail section.
Fail2banLogpaths parseFail2banConfiguredLogpaths(std::string_view text);
// Adds one logpath value (a trailing "head"/"tail" word cut off) unless it is
// blank, a comment or already listed.
void appendFail2banConfiguredLogpath(std::vector<std::string>& list, std::string_view value);
// jail.conf, jail.d/*.conf, jail.local, jail.d/*.local: a later file's list
// for a jail replaces an earlier one; catalog jails without any list get
// their default log paths.
Fail2banLogpaths loadFail2banConfiguredLogpaths();

// One entry per catalog row; live only for names in `live` (none when null).
std::vector<fail2banjails::CatalogInventoryEntry> buildFail2banCatalogInventory(
    const std::set<std::string>* live);

}  // namespace nv::nodeops
