// Readers of `ipset list` output: the set names of `ipset list -name`, one
// set's listing as a record, and the inventory's ipset section built from
// such records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace nv::bans {

// How many member lines a set record keeps whole.
inline constexpr std::size_t kIpsetMembersSample = 50;

// Valid set names (letters, digits, ".", "_", "-"), each once, sorted;
// blank lines and "#" comments skipped.
std::vector<std::string> ParseIpsetNames(std::string_view text);

// The record of one set's listing: name, type, revision, header, family,
// size_in_memory, references, member_count, members_sample,
// members_truncated. Everything after the first "Members:" line is a member.
nlohmann::json ParseIpsetListOutput(std::string_view text);

// {available, collected_at, set_count, sets} with the time taken now.
nlohmann::json BuildIpsetSection(const std::vector<nlohmann::json>& sets, const Clock& clock);

}  // namespace nv::bans
