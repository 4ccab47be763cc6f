#include "agent/feeds_piece.h"

#include "base/json.h"
#include "botfeeds/syncer.h"
#include "bundle/bundle.h"
#include "ctifeeds/syncer.h"
#include "endpoint/client.h"

namespace nv::agent {

namespace {

// One twin's syncer as the agent holds it; Parse reads the twin's section.
template <typename S, auto Parse>
class FeedPiece : public FeedSyncer {
 public:
  explicit FeedPiece(std::unique_ptr<S> s) : s_(std::move(s)) {}

  void Run(const Context& ctx) override { s_->Run(ctx); }
  void Close() override { s_->Close(); }
  void Wake() override { s_->RequestSync(); }
  Result<bool> SetConfigFromBundle(const nlohmann::json& bundle) override {
    auto cfg = Parse(bundle);
    if (!cfg) return Fail(cfg.error());
    return s_->SetConfig(std::move(*cfg));
  }
  Forced SyncForced(const Context& ctx) override {
    auto r = s_->SyncForced(ctx);
    if (!r) return Forced{nullptr, r.error()};
    nlohmann::json feeds = nlohmann::json::object();
    for (const auto& [key, meta] : *r) feeds[key] = nlohmann::json(ipfeeds::MetaJSON(meta));
    return Forced{std::move(feeds), std::nullopt};
  }
  Status RepopulateFromCache(const Context& ctx) override { return s_->RepopulateFromCache(ctx); }
  nlohmann::json InventorySection() override { return s_->InventorySection(); }

 private:
  std::unique_ptr<S> s_;
};

// Hands the syncer its section of the current bundle, if there is one.
void SeedConfig(FeedSyncer& s, const CollaboratorInputs& in, std::string_view section) {
  auto current = bundle::LoadCurrent(in.p);
  if (!current) return;
  auto doc = json::Parse(current->bundle);
  Result<bool> changed = doc ? s.SetConfigFromBundle(*doc) : Result<bool>(Fail(doc.error()));
  if (!changed) in.log.Printf("{} parse failed: {}", section, changed.error());
}

}  // namespace

std::unique_ptr<FeedSyncer> newCTIFeeds(const CollaboratorInputs& in) {
  auto s = ctifeeds::NewSyncer(in.p, in.log);
  if (!s) {
    in.log.Printf("cti feeds store unavailable: {}", s.error());
    return nullptr;
  }
  auto piece =
      std::make_unique<FeedPiece<ctifeeds::Syncer, ctifeeds::ParseDocument>>(std::move(*s));
  SeedConfig(*piece, in, "cti_feeds");
  return piece;
}

std::unique_ptr<FeedSyncer> newBotFeeds(const CollaboratorInputs& in) {
  auto s = botfeeds::NewSyncer(in.p, in.log);
  if (!s) {
    in.log.Printf("bot feeds store unavailable: {}", s.error());
    return nullptr;
  }
  if (in.client) {
    if (auto http = in.client->HTTP()) {
      (*s)->SetClient([http](const Context& ctx, const endpoint::HttpRequest& req) {
        return http->Do(ctx, req);
      });
    }
    (*s)->SetDefaultBaseURL(in.client->BaseURL());
  }
  auto piece =
      std::make_unique<FeedPiece<botfeeds::Syncer, botfeeds::ParseDocument>>(std::move(*s));
  SeedConfig(*piece, in, "bot_feeds");
  return piece;
}

}  // namespace nv::agent
