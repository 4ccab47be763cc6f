/*
 * Binds the bot feeds to the shared ipfeeds code: the loader description of their sets, the
 * download of one feed's restore file, the parser held to the allow-list bounds, and a syncer
 * built over the bot feeds' own cache.
 */
#include "botfeeds/syncer.h"

#include "base/text.h"

namespace nv::botfeeds {

// Loader fields: package, ipset type hash:net, a name, verdict ACCEPT, the bot set-name function,
// network entries and the allow-list bounds.
const ipfeeds::LoaderKind SyncTraits::kLoader = {
    "botfeeds",      "hash:net", "NORVALE_BOT", "ACCEPT", &SetName, ipfeeds::EntryForm::kNetwork,
    kAllowListBounds};

ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view id, std::string_view etag) {
  // The trimmed id is both checked and used in the path, so " Search Bot " and "Search Bot" fetch
  // the same file, and a refused id fails as "unknown service" before any request.
  const std::string_view key = TrimSpace(id);
  return ipfeeds::FetchFeed(ctx, doer, "botfeeds", key, IsKnownService(key), "unknown service",
                            ipfeeds::TrimBaseURL(base),
                            {"v1", "botfeeds", key, "raw-ipset.restore"}, etag);
}

Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body) {
  return ipfeeds::ParseRestore(body, ipfeeds::EntryForm::kNetwork, "botfeeds",
                               kAllowListBounds.max_entries);
}

Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log, ipfeeds::Host host) {
  // Store errors are returned unchanged.
  auto store = ipfeeds::Store::Open(p.BotFeedsDir(), p.BotFeedsDB(), "botfeeds", host.clock);
  if (!store) return Fail(store.error());
  return std::make_unique<Syncer>(std::move(*store), log, std::move(host));
}

}  // namespace nv::botfeeds
