#include "ctifeeds/syncer.h"

#include "base/text.h"

namespace nv::ctifeeds {

const ipfeeds::LoaderKind SyncTraits::kLoader = {"ctifeeds", "hash:ip", "NORVALE_CTI", "DROP",
                                                 &SetName};

ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view type, std::string_view etag) {
  ipfeeds::FetchResult r;
  const std::string key(TrimSpace(type));
  if (!IsKnownType(key)) {
    r.error = Errorf("ctifeeds: unknown feed type {}", Quote(key));
    return r;
  }
  std::string b = ipfeeds::TrimBaseURL(base);
  if (b.empty()) b = DefaultBaseURL();
  // Neither the section nor the agent's setting names the feed service.
  if (b.empty()) {
    r.error = Error("ctifeeds: base URL required");
    return r;
  }
  auto url = ipfeeds::JoinURL(b, {"public", key, "raw-ipset.restore"});
  if (!url) {
    r.error = Wrap(url.error(), "ctifeeds: build url");
    return r;
  }
  return ipfeeds::FetchURL(ctx, doer ? doer : ipfeeds::DefaultDoer(), *url, key, etag, "ctifeeds");
}

Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body) {
  return ipfeeds::ParseRestore(body, ipfeeds::EntryForm::kAddress, "ctifeeds");
}

Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log,
                                          ipfeeds::Runner& runner) {
  auto store = ipfeeds::Store::Open(p.CTIFeedsDir(), p.CTIFeedsDB(), "ctifeeds");
  if (!store) return Fail(store.error());
  return std::make_unique<Syncer>(std::move(*store), log, runner);
}

}  // namespace nv::ctifeeds
