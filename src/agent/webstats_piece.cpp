#include "agent/webstats_piece.h"

#include <string>

#include "endpoint/client.h"
#include "telemetry/managed_sites.h"
#include "version/version.h"
#include "webstats/channel/channel.h"
#include "webstats/engine/engine.h"

namespace nv::agent {
namespace {

class EngineAndChannel : public WebStats {
 public:
  EngineAndChannel(std::shared_ptr<webstats::Engine> engine,
                   std::shared_ptr<webstats::Channel> channel)
      : engine_(std::move(engine)), channel_(std::move(channel)) {}

  bool Enabled() const override { return engine_->Enabled(); }
  void RunEngine(const Context& ctx) override { engine_->Run(ctx); }
  void Close() override { engine_->Close(); }
  bool HasChannel() const override { return channel_ != nullptr; }
  void RunChannel(const Context& ctx) override {
    if (channel_) channel_->Run(ctx);
  }
  webstats::Health Health() override { return engine_->Health(); }
  ChannelCounters Channel() const override {
    if (!channel_) return {};
    return ChannelCounters{channel_->Connected(), channel_->Reconnects(),
                           channel_->DroppedPushes()};
  }

 private:
  std::shared_ptr<webstats::Engine> engine_;
  std::shared_ptr<webstats::Channel> channel_;
};

}  // namespace

std::unique_ptr<WebStats> newWebStats(const CollaboratorInputs& in) {
  webstats::Options opts = webstats::OptionsFromConfig(in.p, in.cfg);
  opts.DiscoverLogPaths = [p = in.p] {
    return telemetry::webstatsLogPaths(telemetry::managedSites(p));
  };
  opts.Logger = &in.log;
  opts.Files = &in.host.files;
  std::shared_ptr<webstats::Engine> engine = webstats::New(in.host.clock, std::move(opts));
  if (!engine) return nullptr;

  std::shared_ptr<webstats::Channel> channel;
  if (engine->Enabled() && in.client) {
    auto ws = in.cfg.ResolvedWebstats(in.p);
    webstats::ChannelOptions co;
    co.Engine = engine;
    co.BaseURL = in.client->BaseURL();  // the client keeps it without trailing "/"
    co.TLSConfig = in.client->TLSConfig();
    co.NodeIDFunc = in.node_id;
    co.AgentVersion = version::Resolve("");
    co.Mode = ws.ChannelMode;
    co.PingSeconds = static_cast<int>(ws.ChannelPingSeconds);
    co.BackoffMaxSeconds = static_cast<int>(ws.ChannelBackoffMaxSeconds);
    co.MaxConcurrentQueries = static_cast<int>(ws.MaxConcurrentQueries);
    co.PushIntervalMsMin = static_cast<int>(ws.PushIntervalMs);
    co.Logger = &in.log;
    channel = webstats::NewChannel(in.host.clock, std::move(co));
  }
  return std::make_unique<EngineAndChannel>(std::move(engine), std::move(channel));
}

}  // namespace nv::agent
