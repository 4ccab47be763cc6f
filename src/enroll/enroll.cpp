#include "enroll/enroll.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <vector>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "endpoint/client.h"
#include "endpoint/tls.h"
#include "endpoint/url.h"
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

// An ASN.1 string as UTF-8; empty when it cannot be read.
std::string UTF8(const ASN1_STRING* str) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, str);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The names a certificate is issued for: its subject's common name, then
// the DNS names among its alternative names; none is empty.
std::vector<std::string> IssuedNames(const X509* cert) {
  std::vector<std::string> names;
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); idx >= 0;
       idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) {
    if (auto cn = UTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx))); !cn.empty())
      names.push_back(std::move(cn));
  }
  auto* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(const_cast<X509*>(cert), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    if (g->type != GEN_DNS) continue;
    if (auto dns = UTF8(g->d.dNSName); !dns.empty()) names.push_back(std::move(dns));
  }
  GENERAL_NAMES_free(alt);
  return names;
}

// The node's chain as the control plane's TLS server will judge it: issued
// to the CA of the reply for a TLS client, every key and signature as
// strong as the agent's own TLS settings ask (the server is taken to ask as
// much). Times are judged apart, with the allowance for a slow clock.
Status VerifyForTLSClient(const crypto::KeyPair& pair, const X509* ca, int security_level) {
  using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
  using StoreCtx = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
  Store store(X509_STORE_new(), X509_STORE_free);
  StoreCtx ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  auto free_stack = [](STACK_OF(X509) * sk) { sk_X509_free(sk); };  // borrowed certificates
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(), free_stack);
  bool ok = store && ctx && untrusted && X509_STORE_add_cert(store.get(), const_cast<X509*>(ca));
  for (std::size_t i = 1; ok && i < pair.chain.size(); ++i) {
    ok = sk_X509_push(untrusted.get(), pair.chain[i].get()) > 0;
  }
  ok = ok && X509_STORE_CTX_init(ctx.get(), store.get(), pair.chain[0].get(), untrusted.get());
  if (!ok) return Fail(Errorf("enroll: verify node certificate: {}", crypto::LastOpenSSLError()));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), security_level);
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail(
        Error(fmt::format("enroll: node certificate is not one a TLS server accepts from this node "
                          "(security level {}): x509: {}",
                          security_level,
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))),
              ErrorCode::kInvalid));
  }
  return {};
}

// The identity of the reply, before anything is written, judged as the
// agent will use it: the node's certificate parses, is for the key just
// made and the name the request asked for (or the node id the reply
// gives), it was issued by the CA of the
// same reply, which is a CA and not the node's certificate, and both are
// within their validity now (a start up to kClockSkewSeconds ahead is a
// clock that runs behind the issuer's); the agent's TLS settings take the
// pair (the security level refuses weak keys and digests, "ca md too weak"),
// and the chain is one a TLS server accepts from a client. Anything else
// would replace a working identity with one the agent cannot use.
Status CheckCertificates(const endpoint::EnrollResponse& reply, const std::string& key_pem,
                         std::string_view hostname, int64_t now_unix) {
  auto pair = crypto::LoadX509KeyPair(reply.node_certificate, key_pem);
  if (!pair) return Fail(Wrap(pair.error(), "enroll: invalid node certificate"));
  const X509* leaf = pair->chain[0].get();
  if (auto s = crypto::CheckValidAt(leaf, now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: invalid node certificate"));
  }
  // The control plane may name the certificate by the node id it gives.
  // Empty names match nothing: a certificate without a common name and a
  // reply without a node id would otherwise agree on nothing at all.
  const std::vector<std::string> names = IssuedNames(leaf);
  const bool for_this_node = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == hostname || (!reply.node_id.empty() && n == reply.node_id);
  });
  if (!for_this_node) {
    std::string issued_for = names.empty() ? "no name" : "";
    for (const auto& n : names) issued_for += (issued_for.empty() ? "" : ", ") + Quote(n);
    return Fail(Errorf(ErrorCode::kInvalid,
                       "enroll: invalid node certificate: issued for {}, neither the name the "
                       "request asked for ({}) nor the node id of the reply ({})",
                       issued_for, Quote(hostname), Quote(reply.node_id)));
  }
  auto ca = crypto::ParseCertificatePem(reply.ca_certificate);
  if (!ca) return Fail(Wrap(ca.error(), "enroll: invalid CA certificate"));
  if (auto s = crypto::CheckValidAt(ca->get(), now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: invalid CA certificate"));
  }
  // X509_check_ca wants a const-less certificate for its cached extensions.
  if (X509_check_ca(ca->get()) != 1) {
    return Fail(Errorf(ErrorCode::kInvalid,
                       "enroll: invalid CA certificate: not a certificate authority (basic "
                       "constraints CA:TRUE, and certificate signing where key usage is given)"));
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(ca->get()), pair->key.get()) == 1) {
    return Fail(
        Errorf(ErrorCode::kInvalid, "enroll: invalid CA certificate: it holds the node's own key"));
  }
  if (auto s = crypto::VerifyChainTo(pair->chain, ca->get(), now_unix, kClockSkewSeconds); !s) {
    return Fail(Wrap(s.error(), "enroll: node certificate does not chain to the CA certificate"));
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!tls) return Fail(Errorf("enroll: TLS context: {}", crypto::LastOpenSSLError()));
  if (auto s = endpoint::ConfigureSSLContext(
          endpoint::TLSConfig{reply.node_certificate, key_pem, std::nullopt}, tls.get());
      !s) {
    return Fail(Wrap(s.error(), "enroll: the agent's TLS settings refuse the node certificate"));
  }
  return VerifyForTLSClient(*pair, ca->get(), SSL_CTX_get_security_level(tls.get()));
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
  // A password in the URL would be sent, stored in endpoint.yaml and
  // repeated in every error that names the URL.
  if (auto parts = endpoint::SplitURL(o.url); parts && parts->has_user) {
    return Fail(Error("enroll: the endpoint URL must not carry a user name or password",
                      ErrorCode::kInvalid));
  }
  // The files an earlier enrolment cut short left are made whole first:
  // this one reads endpoint.yaml and agent.json to keep what it does not
  // own.
  auto earlier = RecoverInterrupted(o.paths);
  if (!earlier) return Fail(earlier.error());
  if (*earlier == StagedRecovery::kBusy) {
    return Fail(
        Error("enroll: another enrolment is writing the node's files", ErrorCode::kUnavailable));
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
  if (auto s = CheckCertificates(*reply, *key_pem, hostname, UnixSeconds(clock.Now())); !s) {
    return Fail(s.error());
  }

  if (auto s = Install(o, *reply, *key_pem); !s) return Fail(s.error());
  return reply;
}

Status Install(const Options& o, const endpoint::EnrollResponse& reply,
               const std::string& key_pem) {
  StagedFiles staged(JournalPath(o.paths));
  if (auto s = StageFiles(o, reply, key_pem, staged); !s) return s;
  return staged.Commit();
}

std::string JournalPath(const paths::Paths& p) {
  return JoinPath({p.VarDir, "enroll-journal.json"});
}

Result<StagedRecovery> RecoverInterrupted(const paths::Paths& p) {
  auto r = RecoverStagedFiles(JournalPath(p));
  if (!r) return Fail(Wrap(r.error(), "enroll: finish an enrolment cut short"));
  return r;
}

Result<StagedReadHold> HoldForReading(const paths::Paths& p) {
  auto hold = HoldStagedFilesForReading(JournalPath(p));
  if (!hold) return Fail(Wrap(hold.error(), "enroll: finish an enrolment cut short"));
  return hold;
}

Result<std::optional<UniqueFd>> HoldIfUnchanged(const paths::Paths& p,
                                                const std::string& generation) {
  return HoldStagedFilesUnchanged(JournalPath(p), generation);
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
