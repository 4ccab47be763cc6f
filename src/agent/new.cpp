// Construction of the agent from the node's files, and the control-plane
// link it talks through.
#include <memory>
#include <utility>

#include "agent/agent.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "endpoint/client.h"
#include "identity/identity.h"

namespace nv::agent {

namespace {

// The mutual-TLS client behind the agent's ControlPlane seam.
class EndpointControlPlane : public ControlPlane {
 public:
  explicit EndpointControlPlane(std::shared_ptr<endpoint::Client> client)
      : client_(std::move(client)) {}

  Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req) override {
    endpoint::HeartbeatRequest wire;
    wire.config_version = req.config_version;
    wire.cert_expiry_seconds = req.cert_expiry_seconds;
    wire.apply_success_total = req.apply_success_total;
    wire.apply_failures_total = req.apply_failures_total;
    wire.csync2_conflicts = req.csync2_conflicts;
    wire.firewall_apply_failures_total = req.firewall_apply_failures_total;
    wire.last_apply_success_at = req.last_apply_success_at;
    auto got = client_->Heartbeat(ctx, wire);
    if (!got) return Fail(got.error());
    HeartbeatResponse r;
    r.force_pull = got->force_pull;
    for (auto& c : got->commands) {
      r.commands.push_back(Command{std::move(c.id), std::move(c.type), std::move(c.payload),
                                   c.deadline.value_or("")});
    }
    return r;
  }

  Result<std::optional<PulledConfig>> GetConfig(const Context& ctx,
                                                const std::string& applied_version) override {
    auto got = client_->GetConfig(ctx, applied_version);
    if (!got) return Fail(got.error());
    if (!got->changed || !got->config) return std::optional<PulledConfig>();
    auto& sc = *got->config;
    return std::optional<PulledConfig>(PulledConfig{std::move(sc.config_version),
                                                    std::move(sc.bundle), std::move(sc.signature),
                                                    std::move(sc.issued_at)});
  }

  Status Ack(const Context& ctx, const std::string& id, bool success,
             const nlohmann::json& detail) override {
    json::OrderedJson wire;  // null when the handler gave no record
    if (!detail.is_null()) {
      // Through the one writer, which also mends invalid UTF-8 in captured
      // output; key order stays sorted as in the record.
      auto text = json::Encode(detail);
      if (!text) return Fail(text.error());
      auto doc = json::ParseOrdered(*text);
      if (!doc) return Fail(doc.error());
      wire = std::move(*doc);
    }
    auto got = client_->Ack(ctx, id, success, std::move(wire));
    if (!got) return Fail(got.error());
    return {};
  }

  Result<WhoamiResponse> Whoami(const Context& ctx) override {
    auto got = client_->Whoami(ctx);
    if (!got) return Fail(got.error());
    return WhoamiResponse{got->node_id, got->hostname, got->status};
  }

 private:
  std::shared_ptr<endpoint::Client> client_;
};

// Extra server roots from endpoint.server_ca; none for an empty setting.
Result<std::optional<endpoint::CertPool>> loadServerRoots(const std::string& server_ca) {
  if (server_ca.empty()) return std::optional<endpoint::CertPool>();
  auto pem = ReadFile(server_ca);
  if (!pem) return Fail(Wrap(pem.error(), "agent: read endpoint.server_ca {}", Quote(server_ca)));
  return endpoint::ServerRoots(*pem);
}

}  // namespace

Result<std::unique_ptr<Agent>> Agent::New(const paths::Paths& p, Logger& log) {
  auto cfg = config::Load(p);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->endpoint.enabled) return Fail(EndpointDisabledError());
  if (!identity::HasIdentity(p)) return Fail(NotEnrolledError());
  auto pair = identity::LoadClientCertificate(p);
  if (!pair) return Fail(pair.error());
  auto roots = loadServerRoots(cfg->endpoint.server_ca);
  if (!roots) return Fail(roots.error());
  auto pub = identity::LoadEndpointPublicKey(p);
  if (!pub) return Fail(pub.error());
  auto st = state::Load(p);
  if (!st) return Fail(st.error());
  auto client = std::make_shared<endpoint::Client>(
      endpoint::NewMTLSClient(cfg->endpoint.url, std::move(*roots), *pair));

  Deps d;
  d.p = p;
  d.cfg = std::move(*cfg);
  d.endpoint_pub = std::move(*pub);
  d.st = std::move(*st);
  d.log = &log;
  d.node_id = std::make_shared<SharedNodeID>(d.st.NodeID);
  d.collab = NewCollaborators(
      CollaboratorInputs{d.p, d.cfg, log, client, [cell = d.node_id] { return cell->Get(); }});
  d.client = std::make_unique<EndpointControlPlane>(std::move(client));
  d.cert_expiry = [p] { return identity::NodeCertExpiry(p); };
  return std::make_unique<Agent>(std::move(d));
}

}  // namespace nv::agent
