#include "agent/feeds_piece.h"

#include "base/json.h"
#include "botfeeds/syncer.h"
#include "bundle/bundle.h"
#include "ctifeeds/syncer.h"
#include "endpoint/client.h"
#include "firewall/firewall_apply.h"
#include "firewallrender/render.h"

namespace nv::agent {

namespace {

// One twin's syncer as the agent holds it; Parse reads the twin's section,
// Committed picks the twin's feeds out of the committed table's.
template <typename S, auto Parse, auto Committed>
class FeedPiece : public FeedSyncer {
 public:
  FeedPiece(std::unique_ptr<S> s, paths::Paths p) : s_(std::move(s)), p_(std::move(p)) {}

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
  // Called after a firewall apply loaded a whole table (a commit or a
  // rollback): the sets to fill are those of the committed table, which a
  // rollback has put back while the section already names the refused
  // bundle's feeds.
  Status RepopulateFromCache(const Context& ctx) override {
    auto feeds = firewallrender::CommittedFeeds(p_);
    if (!feeds) return Fail(feeds.error());
    return s_->RepopulateFromCache(ctx, (*feeds).*Committed);
  }
  nlohmann::json InventorySection() override { return s_->InventorySection(); }

 private:
  std::unique_ptr<S> s_;
  paths::Paths p_;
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

namespace {

// The feeds' loads spare the control plane as the agent last resolved it.
ipfeeds::Host FeedsHost(const CollaboratorInputs& in) {
  return ipfeeds::Host{.runner = in.host.runner,
                       .clock = in.host.clock,
                       .control_plane = [p = in.p] { return firewall::RecordedControlPlane(p); }};
}

}  // namespace

std::unique_ptr<FeedSyncer> newCTIFeeds(const CollaboratorInputs& in) {
  auto s = ctifeeds::NewSyncer(in.p, in.log, FeedsHost(in));
  if (!s) {
    in.log.Printf("cti feeds store unavailable: {}", s.error());
    return nullptr;
  }
  auto piece =
      std::make_unique<FeedPiece<ctifeeds::Syncer, ctifeeds::ParseDocument,
                                 &firewallrender::TableFeeds::cti_feed_types>>(std::move(*s), in.p);
  SeedConfig(*piece, in, "cti_feeds");
  return piece;
}

std::unique_ptr<FeedSyncer> newBotFeeds(const CollaboratorInputs& in) {
  auto s = botfeeds::NewSyncer(in.p, in.log, FeedsHost(in));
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
      std::make_unique<FeedPiece<botfeeds::Syncer, botfeeds::ParseDocument,
                                 &firewallrender::TableFeeds::bot_feed_ids>>(std::move(*s), in.p);
  SeedConfig(*piece, in, "bot_feeds");
  return piece;
}

}  // namespace nv::agent
