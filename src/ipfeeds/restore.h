// The feeds' document format: ipset restore text, of which only the "add"
// lines count. The entries become one list per address family.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "ipfeeds/feed_lists.h"

namespace nv::ipfeeds {

// A line this long (line end excluded) or longer is refused.
inline constexpr std::size_t kMaxRestoreLine = std::size_t{1} << 20;

struct RestoreLists {
  FeedLists lists;  // normalised: numeric order, no repeats
  // "add" lines passed over because their entry is not a valid address or
  // network (or has options after it).
  std::size_t skipped = 0;
};

// Reads every "add <set> <entry>" line (whatever set it names) with the one
// address parser; other commands, comments and blank lines are ignored. An
// address-form list keeps an entry's address and drops its (valid) length.
// A line of kMaxRestoreLine bytes or more fails the whole document (a list
// cut short must not pass for the feed), and so does a document that holds
// more than max_entries distinct entries (0: no bound): the parse stops
// there, so such a document costs no more than the bound. package starts
// the messages ("botfeeds").
Result<RestoreLists> ParseRestore(std::string_view body, EntryForm form, std::string_view package,
                                  std::size_t max_entries = kMaxFeedEntries);

}  // namespace nv::ipfeeds
