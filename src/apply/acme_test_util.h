// Fixtures shared by the ACME tests: certificates made on the spot and a fake
// certbot that writes a lineage as the real one does.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "testing/fake_program.h"
#include "testing/temp_root.h"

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

// The fake certbot writes the lineage named by --cert-name (else by its
// first --domains, without "*.") from
// <src>/fullchain.pem and privkey.pem; a file <flags>/<mode> changes it. Mode
// http01 (the file holds a port) first plays the authority's part of an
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
[ -e {1}/big ] && head -c 9000 /dev/zero | tr '\0' x
[ -e {1}/hang ] && exec sleep 30
[ -e {1}/fail ] && {{ echo "challenge failed"; exit 1; }}
[ -e {1}/nolive ] && exit 0
mkdir -p "$cfg/live/${{lin:-$dom}}" && cp {0}/fullchain.pem {0}/privkey.pem "$cfg/live/${{lin:-$dom}}/"
echo "Successfully received certificate.")",
                     src, flags);
}

// Puts the fake certbot (handing out crt and key, its flags in
// <root>/flags) and a fake nginx (whose -t fails while <root>/flags/fail-t
// exists) first on PATH; the path of the fake nginx.
inline std::string AddAcmeFakes(const testing::TempRoot& root, testing::FakeBin& bin,
                                const std::string& crt, const std::string& key) {
  root.Write("src/fullchain.pem", crt);
  root.Write("src/privkey.pem", key);
  bin.Add("certbot", {.run = FakeCertbot(root.Sub("src"), root.Sub("flags"))});
  bin.Add("nginx", {.run = "[ \"$1\" = -t ] && [ -e " + root.Sub("flags/fail-t") +
                           " ] && { echo 'nginx: [emerg] bad'; exit 1; }; exit 0"});
  return bin.Path("nginx");
}

}  // namespace nv::apply
