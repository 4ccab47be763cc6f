// The one reader of what `fail2ban-client status` and `fail2ban-client
// status <jail>` print: the inventory, the ban mirror and the firewall
// investigation all take the jail list and a jail's bans from here. Pure
// functions over the output text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nv::fail2banjails {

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

}  // namespace nv::fail2banjails
