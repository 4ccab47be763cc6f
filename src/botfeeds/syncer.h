// The bot feeds' download, parser, loader words and syncer.
#pragma once

#include <cstdint>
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

// What one allow list may hold as a whole. Its networks are accepted ahead
// of every drop of the input chain, so what they open together, not what
// each opens, must stay a small share of the address space: at most 1/256
// of IPv4 (2^24 addresses, one /8's worth) and 1/65536 of IPv6 (2^48 /64
// networks, one /16's worth), whatever the mix of networks that makes it
// up. A feed beyond it is refused whole; the cache and the kernel keep the
// last list that was not. Its entries go into interval sets, which cost
// nft about 1,500 bytes an element while it loads them (four times a plain
// set's): a quarter of a block list's entries costs nft what a full block
// list does.
inline constexpr ipfeeds::FeedBounds kAllowListBounds{ipfeeds::kMaxFeedEntries / 4,
                                                      std::uint64_t{1} << 24,
                                                      std::uint64_t{1} << 48};

// Networks in CIDR text; a bare address gets /32 or /128. Fails beyond
// kAllowListBounds.max_entries.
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
};

using Syncer = ipfeeds::Syncer<SyncTraits>;

// Opens the cache at BotFeedsDB (its error as it is).
Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log, ipfeeds::Host host);

}  // namespace nv::botfeeds
