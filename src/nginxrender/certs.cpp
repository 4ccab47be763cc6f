/*
 * Creates self-signed certificate and key pairs so nginx has files to load: one per enabled TLS
 * failover site under le/<slug>, and one node-wide fallback pair. Both entry points first check
 * PairInPlace and return early when both files are regular. Otherwise they create the directories
 * and generate a fresh P-256 key and certificate with generatePlaceholderPEMs. WritePair then
 * writes them, ordering removal and atomic writes so a crash leaves at most an incomplete pair.
 * Each error is wrapped with a prefix naming the step, and the first error ends the run.
 */
#include "nginxrender/certs.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/x509.h"
#include "nginxrender/internal.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {
namespace {

constexpr int64_t kHour = 3600;
// The validity ends at now + 365 × 24 × 3600 = now + 31,536,000 seconds, and starts one kHour
// before now.
constexpr int64_t kValidDays = 365;

// Decides whether the single SAN is an IP address entry or a DNS name.
bool ParsesAsIP(const std::string& host) { return ParseIP(host).has_value(); }

// Takes the first space-separated word after trimming, so "a.test b.test" gives "a.test".
std::string FirstWord(std::string_view s) {
  s = TrimSpace(s);
  auto sp = s.find(' ');
  return std::string(sp == std::string_view::npos ? s : s.substr(0, sp));
}

// A name that is anything but a regular file (a link, say) counts as
// missing, and both files are replaced through a new file and a rename, so
// a link planted at either name is replaced, never followed or created.
// The certificate goes first and arrives last: it is removed, then the key
// written, then the certificate, so whatever a crash leaves is an
// incomplete pair (which the next call writes again), never a certificate
// beside a key that is not its own. The key is never readable by others.
// A certificate that was a regular file keeps its mode.
Status WritePair(FileWriter& files, const std::string& crt, const std::string& key,
                 const PlaceholderPEMs& pems, std::string_view cert_what,
                 std::string_view key_what) {
  mode_t crt_mode = 0644;
  // lstat does not follow a link, so a link's target never lends its mode. Masking with 07777
  // keeps the permission, setuid, setgid and sticky bits.
  if (struct stat st{}; ::lstat(crt.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    crt_mode = st.st_mode & 07777;
  }
  // ENOENT is tolerated because a missing certificate is the usual case. Any other failure stops
  // before the key is touched.
  if (::unlink(crt.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(SysError("remove", crt, errno), "nginxrender: write {}", cert_what));
  }
  // The key gets 0600 whatever mode an earlier key file had.
  if (auto st = files.WriteAtomic(key, pems.key_pem, 0600); !st) {
    return Fail(Wrap(st.error(), "nginxrender: write {}", key_what));
  }
  if (auto st = files.WriteAtomic(crt, pems.cert_pem, crt_mode); !st) {
    return Fail(Wrap(st.error(), "nginxrender: write {}", cert_what));
  }
  return {};
}

// Uses lstat, so a symlink, even one to a regular file, gives false.
bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool PairInPlace(const std::string& crt, const std::string& key) {
  return RegularFile(crt) && RegularFile(key);
}

Result<PlaceholderPEMs> generatePlaceholderPEMs(std::string_view host_in, const nv::Clock& clock) {
  std::string host(host_in.empty() ? "localhost" : host_in);
  auto key = crypto::GenerateEcP256();
  if (!key) return Fail(Wrap(key.error(), "nginxrender: placeholder key"));

  // Whole seconds since the epoch, the unit the template's validity fields use.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  crypto::CertificateTemplate t;
  t.common_name = host;
  t.not_before_unix = now - kHour;
  t.not_after_unix = now + kValidDays * 24 * kHour;
  t.digital_signature = true;
  t.server_auth = true;
  if (ParsesAsIP(host)) {
    t.ip_addresses.push_back(host);
  } else {
    t.dns_names.push_back(host);
  }
  // The certificate is signed with its own key, so issuer and subject are the same. A host the
  // builder refuses, such as one with non-ASCII bytes, fails here with the "placeholder cert"
  // wording.
  auto cert = crypto::CreateCertificate(t, key->get());
  if (!cert) return Fail(Wrap(cert.error(), "nginxrender: placeholder cert"));
  auto cert_der = crypto::CertificateDer(cert->get());
  if (!cert_der) return Fail(Wrap(cert_der.error(), "nginxrender: placeholder cert"));
  // SEC 1 DER, which matches the "EC PRIVATE KEY" PEM label below.
  auto key_der = crypto::EcPrivateKeySec1Der(key->get());
  if (!key_der) return Fail(Wrap(key_der.error(), "nginxrender: placeholder key marshal"));
  return PlaceholderPEMs{crypto::EncodePem("CERTIFICATE", *cert_der),
                         crypto::EncodePem("EC PRIVATE KEY", *key_der)};
}

Status EnsurePlaceholderLECerts(FileWriter& files, const std::string& certs_dir,
                                const nginxpolicy::Policy* policy, const std::string& fallback_host,
                                const nv::Clock& clock) {
  // Only the presence of sites is checked, not its enable flag. Without a directory, a policy or
  // sites, it succeeds without touching the disk.
  if (certs_dir.empty() || policy == nullptr || !policy->sites) return {};
  std::string fallback(TrimSpace(fallback_host));
  std::string le_dir = JoinPath({certs_dir, "le"});
  for (const auto& site : nginxpolicy::Items(policy->sites->items)) {
    if (!site.enable || !site.tls || !site.tls->enable || !site.ssl_failover) continue;
    std::string slug = siteMaintSlug(site);
    // An empty slug has no file name to use. A complete pair is left as it is, whatever its age or
    // host.
    if (slug.empty() ||
        PairInPlace(JoinPath({le_dir, slug + ".crt"}), JoinPath({le_dir, slug + ".key"}))) {
      continue;
    }
    std::string custom(TrimSpace(site.tls->certificate));
    // The trimmed name is used under certs_dir only if IsSafeName accepts it. The header states a
    // custom certificate with more than 15 days left makes the placeholder unnecessary.
    if (IsSafeName(custom) && customCertStillValid(certs_dir, custom, clock)) continue;

    // Host order: the trimmed fallback host, then the first cleaned server name, then the site
    // name, then "localhost".
    std::string host = fallback;
    if (host.empty()) host = FirstWord(cleanServerNames(nginxpolicy::Items(site.server_names)));
    if (host.empty()) host = site.name;
    if (host.empty()) host = "localhost";

    // Directories are created only when a pair is about to be written.
    if (auto st = MkdirAll(certs_dir, 0755); !st) {
      return Fail(Wrap(st.error(), "nginxrender: le cert dir"));
    }
    if (auto st = MkdirAll(le_dir, 0755); !st) {
      return Fail(Wrap(st.error(), "nginxrender: le cert dir"));
    }
    auto pems = generatePlaceholderPEMs(host, clock);
    if (!pems) return Fail(pems.error());
    if (auto st =
            WritePair(files, JoinPath({le_dir, slug + ".crt"}), JoinPath({le_dir, slug + ".key"}),
                      *pems, "placeholder cert", "placeholder key");
        !st) {
      return st;
    }
  }
  return {};
}

Status EnsureNodeFallbackCert(FileWriter& files, const std::string& dir, const std::string& host_in,
                              const nv::Clock& clock) {
  if (dir.empty()) return {};
  std::string crt = JoinPath({dir, "node-fallback.crt"});
  std::string key = JoinPath({dir, "node-fallback.key"});
  // An existing pair is never checked for expiry or host.
  if (PairInPlace(crt, key)) return {};
  if (auto st = MkdirAll(dir, 0755); !st) {
    return Fail(Wrap(st.error(), "nginxrender: node-fallback dir"));
  }
  // Whitespace-only input trims to empty, which becomes "localhost".
  std::string host(TrimSpace(host_in));
  auto pems = generatePlaceholderPEMs(host.empty() ? "localhost" : host, clock);
  if (!pems) return Fail(pems.error());
  return WritePair(files, crt, key, *pems, "node-fallback cert", "node-fallback key");
}

}  // namespace nv::nginxrender
