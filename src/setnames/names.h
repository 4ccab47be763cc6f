// The names of the kernel sets that hold the IP feeds: the feed packages fill
// the sets under these names and the firewall renderer declares them under
// the same names, so both take them from here and neither needs the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::setnames {

// The longest name FeedSetName gives: ipset holds 31 characters, and a load
// builds the new contents beside the live set under the name plus "-new".
inline constexpr std::size_t kMaxSetName = 27;

// "<prefix><stem>_<family>"; a longer name keeps the start of the stem and
// gains a hash of the whole stem, so that long stems sharing their start stay
// apart.
std::string FeedSetName(std::string_view prefix, std::string_view stem, std::string_view family);

// A bot feed id as a set-name stem: lower case, runs of anything but a-z and
// 0-9 as one "_", no "_" at either end, at most 40 characters, "unknown" when
// empty.
std::string SanitizeBotID(std::string_view id);

// "nv_bot_<SanitizeBotID(id)>_<family>" (family "v4" or "v6").
std::string BotSetName(std::string_view id, std::string_view family);

// "nv_cti_<type with '-' and '.' as '_'>_<family>".
std::string CTISetName(std::string_view type, std::string_view family);

// Every kernel set the agent creates and fills is named in one of its two
// name spaces, "nv_" and "norvale_": the blocklist, the fail2ban mirror,
// the feeds, and the "-new" sets their loads build beside them. Whether
// name lies in one (ASCII case ignored, so no look-alike passes for an
// operator's set).
bool IsAgentSetName(std::string_view name);

}  // namespace nv::setnames
