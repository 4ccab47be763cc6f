// The bot feeds' download, parser, loader words and syncer.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"
#include "botfeeds/config.h"
#include "ipfeeds/syncer.h"
#include "paths/paths.h"

namespace nv::botfeeds {

// Downloads <base>/v1/botfeeds/<id>/raw-ipset.restore (the control plane
// serves bot feeds); no doer means a new client with a 300-second limit.
ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view id, std::string_view etag);

// The widest networks an allow list may hold: the crawlers' published
// ranges are /8 or narrower for IPv4 and /16 or narrower for IPv6; a wider
// entry would admit whole address families ahead of every drop.
inline constexpr ipfeeds::MinPrefix kNarrowestAllowed{8, 16};

// Networks in CIDR text; a bare address gets /32 or /128. Networks wider
// than kNarrowestAllowed are refused and counted.
Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body);

struct SyncTraits {
  using ConfigTraits = Traits;
  static constexpr std::string_view kLogWord = "bot";
  static constexpr std::string_view kDisabledError =
      "botfeeds: bot_feeds disabled in desired config";
  static const ipfeeds::LoaderKind kLoader;
  static ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer,
                                    std::string_view base, std::string_view id,
                                    std::string_view etag) {
    return botfeeds::Fetch(ctx, doer, base, id, etag);
  }
  static Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body) {
    return botfeeds::ParseRestore(body);
  }
};

using Syncer = ipfeeds::Syncer<SyncTraits>;

// Opens the cache at BotFeedsDB (its error as it is).
Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log, ipfeeds::Host host);

}  // namespace nv::botfeeds
