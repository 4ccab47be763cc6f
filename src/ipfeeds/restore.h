// The feeds' document format: ipset restore text, of which only the "add"
// lines count. The entries become one list per address family.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::ipfeeds {

// A line this long (line end excluded) or longer is refused.
inline constexpr std::size_t kMaxRestoreLine = std::size_t{1} << 20;

enum class EntryForm {
  // Networks "<address>/<length>" (a bare address gets /32 or /128), host
  // bits cleared, and an entry inside a wider one of the list dropped:
  // interval sets refuse overlapping elements in one load.
  kNetwork,
  // Single addresses; a valid "/<length>" is dropped.
  kAddress,
};

// The widest networks a list may hold, as prefix lengths per family; an
// IPv4-mapped IPv6 network counts as the IPv4 network it maps. 0: any.
struct MinPrefix {
  int v4 = 0;
  int v6 = 0;
};

struct RestoreLists {
  std::vector<std::string> v4;  // canonical text, order of first appearance, no repeats
  std::vector<std::string> v6;
  // "add" lines passed over because their entry is not a valid address or
  // network (or has options after it).
  std::size_t skipped = 0;
  // Networks left out because they are wider than the list may hold.
  std::size_t refused = 0;
};

// Reads every "add <set> <entry>" line (whatever set it names); other
// commands, comments and blank lines are ignored. A line of kMaxRestoreLine
// bytes or more fails the whole document: a list cut short must not pass for
// the feed. package starts the message ("botfeeds").
// Networks wider than min are refused before anything else, so that none
// of them covers (and drops) the narrower entries of the list.
Result<RestoreLists> ParseRestore(std::string_view body, EntryForm form, std::string_view package,
                                  MinPrefix min = {});

// Whether an entry of a list ("<address>[/<length>]") is wider than min
// allows; an entry that does not parse counts as too wide.
bool TooWide(std::string_view entry, MinPrefix min);

}  // namespace nv::ipfeeds
