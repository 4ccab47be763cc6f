#include "enroll/enroll.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "endpoint/client.h"
#include "identity/identity.h"
#include "state/state.h"

namespace nv::enroll {

namespace {

constexpr const char* kFallbackHostname = "palisor-node";

std::string SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The target's directory (dir_mode, parents too) is made when missing.
Status Stage(StagedFiles& staged, const std::string& path, std::string_view bytes, mode_t mode,
             mode_t dir_mode) {
  const std::string dir = DirOf(path);
  if (auto s = MkdirAll(dir, dir_mode); !s) return Fail(Wrap(s.error(), "mkdir {}", dir));
  WriteOptions opts;
  opts.mode = mode;
  return staged.Add(path, bytes, opts);
}

// Every file the reply makes, staged; none replaces its target until all
// of them are written.
Status StageFiles(const Options& o, const endpoint::EnrollResponse& reply,
                  const std::string& key_pem, StagedFiles& staged) {
  const paths::Paths& p = o.paths;
  identity::IdentityFile key = identity::PrivateKeyFile(p, key_pem);
  if (auto s = Stage(staged, key.path, key.bytes, key.mode, 0700); !s) return s;
  for (const identity::IdentityFile& f : identity::ServerMaterialFiles(
           p, reply.node_certificate, reply.ca_certificate, reply.endpoint_public_key)) {
    if (auto s = Stage(staged, f.path, f.bytes, f.mode, 0700); !s) return s;
  }

  // The bundle store is private (bundles carry site keys).
  auto encoded = bundle::Encode(reply.initial_config);
  if (!encoded) return Fail(encoded.error());
  const std::string versioned = bundle::VersionedPath(p, reply.initial_config.config_version);
  if (auto s = Stage(staged, versioned, *encoded, 0600, 0700); !s) return s;
  if (auto s = Stage(staged, p.CurrentBundle(), *encoded, 0600, 0700); !s) return s;

  // A missing, unreadable or invalid endpoint.yaml gives way to the defaults.
  auto loaded = config::Load(p);
  config::Config cfg = ApplyEnrollConfig(o, loaded ? *loaded : config::Default(p));
  if (auto s = Stage(staged, p.EndpointYAML(), config::Marshal(cfg), 0644, 0755); !s) return s;

  // Likewise agent.json: only the node id and the desired version change.
  auto st = state::Load(p);
  state::State next = st ? *st : state::State{};
  next.NodeID = reply.node_id;
  next.DesiredVersion = reply.initial_config.config_version;
  auto doc = state::Encode(next);
  if (!doc) return Fail(doc.error());
  return Stage(staged, p.StateFile(), *doc, 0644, 0755);
}

// The certificates of the reply, before anything is written: the node's
// parses and is for the key just made, it was issued by the CA of the same
// reply, which parses too, and both are within their validity now (a start
// up to kClockSkewSeconds ahead is a clock that runs behind the issuer's).
// Anything else would replace a working identity with one the agent cannot
// use.
Status CheckCertificates(const endpoint::EnrollResponse& reply, const std::string& key_pem,
                         int64_t now_unix) {
  auto pair = crypto::LoadX509KeyPair(reply.node_certificate, key_pem);
  if (!pair) return Fail(Wrap(pair.error(), "enroll: invalid node certificate"));
  if (auto s = crypto::CheckValidAt(pair->chain[0].get(), now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: invalid node certificate"));
  }
  auto ca = crypto::ParseCertificatePem(reply.ca_certificate);
  if (!ca) return Fail(Wrap(ca.error(), "enroll: invalid CA certificate"));
  if (auto s = crypto::CheckValidAt(ca->get(), now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: invalid CA certificate"));
  }
  if (auto s = crypto::VerifyChainTo(pair->chain, ca->get(), now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: node certificate does not chain to the CA certificate"));
  }
  return {};
}

std::string Detail(const std::string& output, const Status& err) {
  auto trimmed = TrimSpace(output);
  if (!trimmed.empty()) return std::string(trimmed);
  return err ? std::string() : err.error().message();
}

}  // namespace

HostFacts SystemHostFacts() { return HostFacts{SystemHostname}; }

Result<endpoint::EnrollResponse> Run(const Context& ctx, const Options& o, const Clock& clock,
                                     const HostFacts& host) {
  if (o.url.empty() || o.token.empty()) {
    return Fail(Error("enroll: endpoint URL and token are required", ErrorCode::kInvalid));
  }
  if (auto s = identity::EnsureDirs(o.paths); !s) return Fail(s.error());

  std::string hostname = o.hostname;
  if (hostname.empty() && host.hostname) hostname = host.hostname();
  if (hostname.empty()) hostname = kFallbackHostname;
  const std::string machine_id =
      o.machine_id.empty() ? identity::MachineID(host.machine_id_files) : o.machine_id;

  auto key = identity::GenerateKey();
  if (!key) return Fail(Wrap(key.error(), "enroll: generate key"));
  auto key_pem = identity::MarshalPrivateKeyPEM(key->get());
  if (!key_pem) return Fail(Wrap(key_pem.error(), "enroll: generate key"));
  auto csr = identity::CreateCSRPEM(key->get(), hostname);
  if (!csr) return Fail(Wrap(csr.error(), "enroll: create CSR"));

  auto client = endpoint::NewEnrollClient(o.url, o.server_ca_pem);
  if (!client) return Fail(client.error());
  auto reply = client->Enroll(ctx, endpoint::EnrollRequest{o.token, *csr, hostname, machine_id});
  if (!reply) return Fail(reply.error());

  auto pub = identity::ParseEndpointPublicKeyPEM(reply->endpoint_public_key);
  if (!pub) return Fail(Wrap(pub.error(), "enroll: parse endpoint public key"));
  const bundle::SignedConfig& sc = reply->initial_config;
  if (auto s = bundle::Verify(sc.config_version, sc.bundle, sc.signature, sc.issued_at, *pub); !s) {
    return Fail(Wrap(s.error(), "enroll: initial config verification failed"));
  }
  if (auto s = CheckCertificates(*reply, *key_pem, UnixSeconds(clock.Now())); !s) {
    return Fail(s.error());
  }

  StagedFiles staged;
  if (auto s = StageFiles(o, *reply, *key_pem, staged); !s) return Fail(s.error());
  if (auto s = staged.Commit(); !s) return Fail(s.error());
  return reply;
}

config::Config ApplyEnrollConfig(const Options& o, config::Config c) {
  const paths::Paths& p = o.paths;
  c.endpoint.enabled = true;
  c.endpoint.url = o.url;
  c.endpoint.trust_public_key = p.EndpointPub();
  if (!o.server_ca_path.empty()) c.endpoint.server_ca = o.server_ca_path;
  c.identity.cert = p.NodeCert();
  c.identity.key = p.NodeKey();
  c.identity.ca = p.CACert();
  return c;
}

RestartResult RestartAgent(const Context& ctx, exec::Runner& runner, const RestartDeps& deps) {
  const std::string unit = kAgentUnit;
  RestartResult r;
  const std::string dir = deps.systemd_dir.empty() ? "/run/systemd/system" : deps.systemd_dir;
  const auto systemctl = runner.Find("systemctl");
  // The combined output and the run's error.
  auto run = [&](const Context& ctx, const std::vector<std::string>& args) {
    exec::Spec spec;
    spec.argv = {*systemctl};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    exec::Output out = runner.Run(ctx, spec);
    return std::make_pair(out.out, out.status());
  };
  if (!systemctl) {
    r.manual = true;
    r.message =
        "systemctl not found; start the agent manually: systemctl enable --now palisor-telemetry";
    return r;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    r.manual = true;
    r.message =
        "systemd not running; start the agent manually: systemctl enable --now palisor-telemetry";
    return r;
  }
  Context limited = ctx.WithTimeout(std::chrono::seconds(30));
  if (auto [out, err] = run(limited, {"cat", "--", unit}); !err) {
    r.manual = true;
    r.message =
        fmt::format("unit {} not found ({}); install palisor-telemetry or start the agent manually",
                    unit, Detail(out, err));
    return r;
  }
  run(limited, {"enable", "--", unit});
  if (auto [out, err] = run(limited, {"restart", "--", unit}); !err) {
    r.message =
        fmt::format("warning: failed to restart {} ({}); run: systemctl restart palisor-telemetry",
                    unit, Detail(out, err));
    r.error = err.error();
    return r;
  }
  r.restarted = true;
  r.message = fmt::format("restarted {} (loaded new mTLS identity)", unit);
  return r;
}

}  // namespace nv::enroll
