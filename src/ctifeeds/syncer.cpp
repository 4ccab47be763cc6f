#include "ctifeeds/syncer.h"

#include "base/text.h"

namespace nv::ctifeeds {

const ipfeeds::LoaderKind SyncTraits::kLoader = {
    "ctifeeds",      "hash:ip", "NORVALE_CTI", "DROP", &SetName, ipfeeds::EntryForm::kAddress,
    kBlockListBounds};

ipfeeds::FetchResult Fetch(const Context& ctx, const ipfeeds::HTTPDoer& doer, std::string_view base,
                           std::string_view type, std::string_view etag) {
  const std::string_view key = TrimSpace(type);
  std::string b = ipfeeds::TrimBaseURL(base);
  if (b.empty()) b = DefaultBaseURL();
  return ipfeeds::FetchFeed(ctx, doer, "ctifeeds", key, IsKnownType(key), "unknown feed type", b,
                            {"public", key, "raw-ipset.restore"}, etag);
}

Result<ipfeeds::RestoreLists> ParseRestore(std::string_view body) {
  return ipfeeds::ParseRestore(body, ipfeeds::EntryForm::kAddress, "ctifeeds",
                               kBlockListBounds.max_entries);
}

Result<std::unique_ptr<Syncer>> NewSyncer(const paths::Paths& p, Logger& log, ipfeeds::Host host) {
  auto store = ipfeeds::Store::Open(p.CTIFeedsDir(), p.CTIFeedsDB(), "ctifeeds", host.clock);
  if (!store) return Fail(store.error());
  return std::make_unique<Syncer>(std::move(*store), log, std::move(host));
}

}  // namespace nv::ctifeeds
