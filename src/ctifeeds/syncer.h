// The threat-intelligence feeds' download, parser, loader words and syncer.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"
#include "ctifeeds/config.h"
#include "ipfeeds/syncer.h"
#include "paths/paths.h"

namespace nv::ctifeeds {

// Downloads <base>/public/<type>/raw-ipset.restore from the public feed
// service (DefaultBaseURL() when base is empty); no doer means a new client
// with a 300-second limit.
ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view type, std::string_view etag);

// What one block list may hold: it closes only the addresses it lists, one
// by one, so its bound is the number of them.
inline constexpr ipfeeds::FeedBounds kBlockListBounds{ipfeeds::kMaxFeedEntries};

// Single addresses; a prefix length is dropped. Fails beyond
// kBlockListBounds.max_entries.
Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body);

struct SyncTraits {
  using ConfigTraits = Traits;
  static constexpr std::string_view kLogWord = "cti";
  static constexpr std::string_view kDisabledError =
      "ctifeeds: cti_feeds disabled in desired config";
  static const ipfeeds::LoaderKind kLoader;
  static ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer,
                                    std::string_view base, std::string_view type,
                                    std::string_view etag) {
    return ctifeeds::Fetch(ctx, doer, base, type, etag);
  }
};

using Syncer = ipfeeds::Syncer<SyncTraits>;

// Opens the cache at CTIFeedsDB (its error as it is).
Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log, ipfeeds::Host host);

}  // namespace nv::ctifeeds
