// Fixtures shared by the ACME tests: certificates made on the spot, and a
// fake certbot that writes a lineage as the real one does (answered by the
// test host's runner, or as a shell program for tests that run a real child).
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"

namespace nv::apply {

// PEM texts of a certificate and key for CN=cn valid from an hour before now
// until not_after; issued by "CN=Test CA" instead of itself when ca_issued;
// with the DNS names of sans ("DNS:a,DNS:b") when not empty.
inline std::pair<std::string, std::string> CertPemUntil(std::string_view cn, int64_t now,
                                                        int64_t not_after, bool ca_issued = false,
                                                        const std::string& sans = "") {
  auto key = crypto::GenerateEd25519();
  auto cert = crypto::SelfSignedCertificate(key->get(), cn, now - 3600, not_after);
  if (!sans.empty()) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(sans.c_str()));
    X509_add_ext(cert->get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert->get(), key->get(), nullptr);
  }
  if (ca_issued) {
    auto ca = crypto::GenerateEd25519();
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_issuer_name(cert->get(), issuer);
    X509_NAME_free(issuer);
    X509_sign(cert->get(), ca->get(), nullptr);
  }
  return {*crypto::CertificatePem(cert->get()), *crypto::PrivateKeyPem(key->get())};
}

inline std::string SignedBundle(const std::string& bundle) {
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

// A run that hangs: it ends only with its Context, and answers then as the
// program the runner killed at the deadline. Without a deadline it answers
// at once, as a failure, rather than hang the test for good.
inline exec::Output HangUntilKilled(const Context& ctx) {
  if (!ctx.Deadline()) return exec::FakeRunner::Exited(1, "run without a deadline\n");
  ctx.Wait();
  exec::Output o;
  o.signal = SIGKILL;
  o.error = Error("signal: killed", ctx.Err() ? ctx.Err()->code() : ErrorCode::kTimeout);
  return o;
}

// The output a run of spec gives when the program writes out: cut to the
// capture's limit, as the runner cuts it.
inline exec::Output Captured(const exec::Spec& spec, std::string out, int exit_code = 0) {
  exec::Output o = exec::FakeRunner::Exited(exit_code, std::move(out));
  if (o.out.size() > spec.max_output) {
    o.out.resize(spec.max_output);
    o.out_truncated = true;
  }
  return o;
}

// What the certbot and nginx of AddAcmeFakes do on their next runs.
struct AcmeFakes {
  std::string crt, key;  // the pair certbot puts in the lineage
  // "fail": certbot's challenge fails; "hang": certbot runs until it is
  // killed; "nolive": it succeeds without writing a lineage; "big": it
  // writes 9000 bytes before its own output; "fail-t": nginx -t fails.
  std::set<std::string> flags{};
  bool On(const std::string& flag) const { return flags.count(flag) > 0; }
};

// Installs into programs, as dir/certbot (dir holds no such file), a
// certbot that writes the lineage named by --cert-name (else by its first
// --domains, without "*.") below --config-dir from fakes' pair.
inline void AddFakeCertbot(exec::FakeRunner& programs, const AcmeFakes& fakes,
                           const std::string& dir) {
  const std::string certbot = dir + "/certbot";
  programs.Install("certbot", certbot);
  programs.Answer(certbot, [&fakes](const Context& ctx, const exec::Spec& spec) {
    std::string cfg, dom, lin;
    for (std::string_view a : spec.argv) {
      if (a.starts_with("--config-dir=")) cfg = a.substr(13);
      if (a.starts_with("--domains=") && dom.empty()) dom = a.substr(10);
      if (a.starts_with("--cert-name=")) lin = a.substr(12);
    }
    if (dom.starts_with("*.")) dom = dom.substr(2);
    std::string out = fakes.On("big") ? std::string(9000, 'x') : "";
    if (fakes.On("hang")) return HangUntilKilled(ctx);
    if (fakes.On("fail")) return Captured(spec, out + "challenge failed\n", 1);
    if (fakes.On("nolive")) return Captured(spec, out);
    const std::string live = cfg + "/live/" + (lin.empty() ? dom : lin);
    if (!MkdirAll(live, 0755) || !WriteFileInPlace(live + "/fullchain.pem", fakes.crt, 0644) ||
        !WriteFileInPlace(live + "/privkey.pem", fakes.key, 0600)) {
      return Captured(spec, out + "cannot write the lineage\n", 1);
    }
    return Captured(spec, out + "Successfully received certificate.\n");
  });
}

// The fake certbot, and an nginx (dir/nginx) whose every run but a failing
// -t succeeds silently. The path of the nginx.
inline std::string AddAcmeFakes(exec::FakeRunner& programs, const AcmeFakes& fakes,
                                const std::string& dir) {
  AddFakeCertbot(programs, fakes, dir);
  const std::string nginx = dir + "/nginx";
  programs.Install("nginx", nginx);
  programs.Answer(nginx + " -t", [&fakes](const Context&, const exec::Spec&) {
    return fakes.On("fail-t") ? exec::FakeRunner::Exited(1, "nginx: [emerg] bad\n")
                              : exec::FakeRunner::Exited(0);
  });
  return nginx;
}

// The arguments (argv[0] left out) of each run of program, in order.
inline std::vector<std::vector<std::string>> RunsOf(const exec::FakeRunner& programs,
                                                    std::string_view program) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : programs.Calls()) {
    if (!c.spec.argv.empty() && c.spec.argv[0] == program) {
      runs.emplace_back(c.spec.argv.begin() + 1, c.spec.argv.end());
    }
  }
  return runs;
}

// The shell certbot for tests where a real child must run it: it writes
// the lineage named by --cert-name (else by its first --domains, without
// "*.") from <src>/fullchain.pem and privkey.pem. While the file
// <flags>/http01 holds a port it first plays the authority's part of an
// HTTP-01 challenge: a token written below the webroot must come back from
// http://127.0.0.1:<port> when asked for with the name as Host.
inline std::string FakeCertbot(const std::string& src, const std::string& flags) {
  return fmt::format(R"(cfg=; dom=; web=; lin=
for arg in "$@"; do case "$arg" in --config-dir=*) cfg=${{arg#--config-dir=}} ;;
  --webroot-path=*) web=${{arg#--webroot-path=}} ;;
  --domains=*) [ -z "$dom" ] && dom=${{arg#--domains=}} ;;
  --cert-name=*) lin=${{arg#--cert-name=}} ;; esac; done
dom=${{dom#\*.}}
if [ -e {1}/http01 ]; then
  tok=tok-$$; mkdir -p "$web/.well-known/acme-challenge"
  echo "$tok.thumb" > "$web/.well-known/acme-challenge/$tok"
  got=$(curl -s --max-time 5 -H "Host: $dom" "http://127.0.0.1:$(cat {1}/http01)/.well-known/acme-challenge/$tok")
  rm -f "$web/.well-known/acme-challenge/$tok"
  [ "$got" = "$tok.thumb" ] || {{ echo "http-01 for $dom: got '$got'"; exit 1; }}
  echo "http-01 for $dom: served"
fi
mkdir -p "$cfg/live/${{lin:-$dom}}" && cp {0}/fullchain.pem {0}/privkey.pem "$cfg/live/${{lin:-$dom}}/"
echo "Successfully received certificate.")",
                     src, flags);
}

}  // namespace nv::apply
