// The fail2ban part of the node inventory: what fail2ban-client reports as
// running (read by fail2ban_status.h), the log paths that fail2ban's configuration gives each jail,
// and how every jail of the catalog stands on this node.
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
#include "fail2banjails/status.h"

namespace nv::nodeops {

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
