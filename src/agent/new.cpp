// Construction of the agent from the node's files, and the control-plane
// link it talks through.
#include <memory>
#include <utility>

#include "agent/agent.h"
#include "base/files.h"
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

  Result<endpoint::HeartbeatResponse> Heartbeat(const Context& ctx,
                                                const endpoint::HeartbeatRequest& req) override {
    return client_->Heartbeat(ctx, req);
  }
  Result<endpoint::Client::ConfigResult> GetConfig(const Context& ctx,
                                                   std::string_view applied_version) override {
    return client_->GetConfig(ctx, applied_version);
  }
  Result<endpoint::AckResponse> Ack(const Context& ctx, std::string_view command_id, bool success,
                                    std::optional<json::OrderedJson> detail) override {
    return client_->Ack(ctx, command_id, success, std::move(detail));
  }
  Result<endpoint::WhoamiResponse> Whoami(const Context& ctx) override {
    return client_->Whoami(ctx);
  }
  Result<endpoint::HeartbeatResponse> ProbeHeartbeat(
      const Context& ctx, const endpoint::HeartbeatRequest& req) override {
    return endpoint::FreshClient(*client_).Heartbeat(ctx, req);
  }

 private:
  std::shared_ptr<endpoint::Client> client_;
};

// Extra server roots from endpoint.server_ca; none for an empty setting.
Result<std::optional<endpoint::CertPool>> loadServerRoots(const std::string& server_ca) {
  if (server_ca.empty()) return std::optional<endpoint::CertPool>();
  auto pem = ReadFile(server_ca);
  if (!pem) return Fail(Wrap(pem.error(), "agent: read endpoint.server_ca {}", Quote(server_ca)));
  auto roots = endpoint::ServerRoots(*pem);
  if (!roots) return Fail(Wrap(roots.error(), "agent: endpoint.server_ca {}", Quote(server_ca)));
  return roots;
}

}  // namespace

Result<std::unique_ptr<Agent>> Agent::New(const paths::Paths& p, Logger& log, const Host& host) {
  auto cfg = config::Load(p);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->endpoint.enabled) return Fail(EndpointDisabledError());
  if (!identity::HasIdentity(p)) return Fail(NotEnrolledError());
  // Construction is retried every 30 seconds: each error names its file.
  auto pair = identity::LoadClientCertificate(p);
  if (!pair) {
    return Fail(
        Wrap(pair.error(), "agent: node certificate {} and key {}", p.NodeCert(), p.NodeKey()));
  }
  auto roots = loadServerRoots(cfg->endpoint.server_ca);
  if (!roots) return Fail(roots.error());
  auto pub = identity::LoadEndpointPublicKey(p);
  if (!pub) return Fail(Wrap(pub.error(), "agent: trust key {}", p.EndpointPub()));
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
  d.collab = NewCollaborators(CollaboratorInputs{d.p, d.cfg, log, host, client,
                                                 [cell = d.node_id] { return cell->Get(); }});
  d.client = std::make_unique<EndpointControlPlane>(std::move(client));
  d.cert_expiry = [p] { return identity::NodeCertExpiry(p); };
  return std::make_unique<Agent>(host, std::move(d));
}

}  // namespace nv::agent
