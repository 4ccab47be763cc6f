#include "botfeeds/syncer.h"

#include "base/text.h"

namespace nv::botfeeds {

const ipfeeds::LoaderKind SyncTraits::kLoader = {"botfeeds", "hash:net", "NORVALE_BOT", "ACCEPT",
                                                 &SetName};

ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view id, std::string_view etag) {
  ipfeeds::FetchResult r;
  const std::string key(TrimSpace(id));
  if (!IsKnownService(key)) {
    r.error = Errorf("botfeeds: unknown service {}", Quote(key));
    return r;
  }
  const std::string b = ipfeeds::TrimBaseURL(base);
  if (b.empty()) {
    r.error = Error("botfeeds: base URL required");
    return r;
  }
  auto url = ipfeeds::JoinURL(b, {"v1", "botfeeds", key, "raw-ipset.restore"});
  if (!url) {
    r.error = Wrap(url.error(), "botfeeds: build url");
    return r;
  }
  return ipfeeds::FetchURL(ctx, doer ? doer : ipfeeds::DefaultDoer(), *url, key, etag, "botfeeds");
}

Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body) {
  return ipfeeds::ParseRestore(body, ipfeeds::EntryForm::kNetwork, "botfeeds");
}

Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log,
                                          ipfeeds::Runner& runner) {
  auto store = ipfeeds::Store::Open(p.BotFeedsDir(), p.BotFeedsDB(), "botfeeds");
  if (!store) return Fail(store.error());
  return std::make_unique<Syncer>(std::move(*store), log, runner);
}

}  // namespace nv::botfeeds
