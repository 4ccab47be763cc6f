// nv-fake-control-plane: the fake control plane as a program for the demo.
// It keeps its CA and trust key in --dir (created on the first run), writes
// there everything a node root needs (node.key, node.crt, ca.crt,
// endpoint.pub, a signed bundle) and serves until SIGINT or SIGTERM. With
// --etc it also places the identity and trust files in a node's etc root.
// With --enroll-token it accepts that one-time token at /v1/enroll instead,
// for a node that enrols itself. Every request it answers is printed as
// "request METHOD PATH", so a script can wait for one.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "fakecp/server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: nv-fake-control-plane --dir DIR [--listen ADDR] [--port N]\n"
               "                             [--node-id ID] [--bundle FILE] [--prefix /PATH]\n"
               "                             [--etc NODE_ETC_DIR] [--enroll-token TOKEN]\n");
  return 2;
}

int Die(const nv::Error& e) {
  std::fprintf(stderr, "nv-fake-control-plane: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, node_id = "node-1", bundle_file, etc, enroll_token;
  nv::fakecp::Options options;
  options.port = 8443;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--dir" && value(&dir)) continue;
    if (a == "--listen" && value(&options.address)) continue;
    if (a == "--node-id" && value(&node_id)) continue;
    if (a == "--bundle" && value(&bundle_file)) continue;
    if (a == "--prefix" && value(&options.path_prefix)) continue;
    if (a == "--etc" && value(&etc)) continue;
    if (a == "--enroll-token" && value(&enroll_token)) continue;
    if (a == "--port" && value(&v)) {
      options.port = static_cast<std::uint16_t>(std::stoi(v));
      continue;
    }
    return Usage();
  }
  if (dir.empty()) return Usage();
  if (auto s = nv::MkdirAll(dir, 0700); !s) return Die(s.error());
  auto path = [&](const char* name) { return nv::JoinPath({dir, name}); };

  // Keep the CA and trust key across runs so a provisioned node stays valid.
  auto ca_cert = nv::ReadFile(path("ca.crt"));
  auto ca_key = nv::ReadFile(path("ca.key"));
  if (ca_cert && ca_key) {
    auto ca = nv::fakecp::TestCA::FromPEM(*ca_cert, *ca_key);
    if (!ca) return Die(ca.error());
    options.ca = std::move(*ca);
  }
  if (auto trust = nv::ReadFile(path("trust.key"))) options.trust_key_pem = *trust;

  auto cp = nv::fakecp::FakeControlPlane::Start(options);
  if (!cp) return Die(cp.error());
  auto& server = **cp;

  std::string bundle = "{}";
  if (!bundle_file.empty()) {
    auto b = nv::ReadFile(bundle_file);
    if (!b) return Die(b.error());
    bundle = *b;
  }
  auto signed_bundle = server.PublishBundle(bundle);
  if (!signed_bundle) return Die(signed_bundle.error());
  if (!enroll_token.empty()) server.AddEnrollToken(enroll_token, node_id);

  auto node = path("node.crt");
  bool have_node = nv::FileExists(node) && nv::FileExists(path("node.key")) && ca_cert;
  struct Out {
    std::string name;
    std::string bytes;
    mode_t mode;
  };
  std::vector<Out> outs = {
      {"ca.crt", server.ca().cert_pem(), 0644},
      {"ca.key", server.ca().key_pem(), 0600},
      {"trust.key", server.TrustPrivateKeyPEM(), 0600},
      {"endpoint.pub", server.TrustPublicKeyPEM(), 0644},
      {"bundle.json", signed_bundle->ToJson(), 0644},
      {"url", server.URL() + "\n", 0644},
  };
  if (!have_node) {
    auto pair = server.IssueNodeCertificate(node_id);
    if (!pair) return Die(pair.error());
    outs.push_back({"node.crt", pair->cert_pem, 0644});
    outs.push_back({"node.key", pair->key_pem, 0600});
  }
  for (auto& o : outs) {
    if (auto s = nv::WriteFileAtomic(path(o.name.c_str()), o.bytes, o.mode); !s)
      return Die(s.error());
  }
  if (!etc.empty()) {
    auto node_cert = nv::ReadFile(path("node.crt"));
    auto node_key = nv::ReadFile(path("node.key"));
    if (!node_cert) return Die(node_cert.error());
    if (!node_key) return Die(node_key.error());
    std::vector<Out> node_files = {
        {"identity/node.key", *node_key, 0600},
        {"identity/node.crt", *node_cert, 0644},
        {"identity/ca.crt", server.ca().cert_pem(), 0644},
        {"trust/endpoint.pub", server.TrustPublicKeyPEM(), 0644},
    };
    for (auto& o : node_files) {
      std::string target = nv::JoinPath({etc, o.name});
      if (auto s = nv::MkdirAll(target.substr(0, target.rfind('/')), 0755); !s)
        return Die(s.error());
      if (auto s = nv::WriteFileAtomic(target, o.bytes, o.mode); !s) return Die(s.error());
    }
  }
  std::printf("nv-fake-control-plane: serving %s (files in %s)\n", server.URL().c_str(),
              dir.c_str());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const timespec tick{0, 200'000'000};
  std::size_t shown = 0;
  while (sigtimedwait(&set, nullptr, &tick) < 0) {
    for (const auto& r : server.RequestsFrom(shown)) {
      std::printf("request %s %s\n", r.method.c_str(), r.path.c_str());
      ++shown;
    }
    std::fflush(stdout);
  }
  server.Close();
  return 0;
}
