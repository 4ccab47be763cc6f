// The status record of one feed: what the cache stores beside the lists,
// what forced syncs report and what the inventory shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nv::ipfeeds {

struct FeedMeta {
  std::string Type{};  // the feed's id (bot) or type (threat intelligence)
  bool Enabled = false;
  std::int64_t CountV4 = 0;
  std::int64_t CountV6 = 0;
  std::string ETag{};
  std::string LastSyncedAt{};  // RFC 3339 UTC, whole seconds
  bool ETagMatched = false;
  std::string LastError{};

  bool operator==(const FeedMeta&) const = default;
};

// The record as its JSON object: keys in field order, empty texts and a false
// etag_matched left out.
json::OrderedJson MetaJSON(const FeedMeta& m);
Result<std::string> EncodeMeta(const FeedMeta& m);
// Decodes over *m: members present in the text replace the fields, others
// stay. A member of the wrong type is passed over and the others still
// apply; the first such failure is returned.
Status DecodeMetaOver(std::string_view text, FeedMeta* m);

}  // namespace nv::ipfeeds
