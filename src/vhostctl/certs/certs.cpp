#include "vhostctl/certs/certs.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "vhostctl/model/model.h"

namespace nv::vhostctl::certs {
namespace {

std::string NormalizeHost(std::string_view host) {
  std::string_view h = TrimSpace(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return LowerASCII(h);
}

struct Material {
  std::string cert;
  std::string key;
};

// The PEM texts of the request; an unreadable file ends the check.
nv::Result<Material> loadPairMaterial(const Request& r) {
  Material m{r.CertPEM, r.KeyPEM};
  if (m.cert.empty() && !r.CertPath.empty()) {
    auto bytes = ReadFile(r.CertPath);
    if (!bytes) return Fail(Errorf("certificate file not found: {}", r.CertPath));
    m.cert = std::move(*bytes);
  }
  if (m.key.empty() && !r.KeyPath.empty()) {
    auto bytes = ReadFile(r.KeyPath);
    if (!bytes) return Fail(Errorf("private key file not found: {}", r.KeyPath));
    m.key = std::move(*bytes);
  }
  return m;
}

// What an error says about the certificate, decided where the error is
// found rather than read back from its words (a key path may hold any word).
enum class Finding { kOther, kExpired, kNameMismatch, kKeyMismatch };

// The report's errors with the finding of each, side by side.
class Problems {
 public:
  explicit Problems(Report& r) : r_(r) {}
  void Add(Finding f, std::string text) {
    r_.Errors.push_back(std::move(text));
    findings_.push_back(f);
  }
  // The status the first telling error gives; "invalid_chain" without one.
  std::string Status() const {
    for (Finding f : findings_) {
      switch (f) {
        case Finding::kExpired:
          return "expired";
        case Finding::kNameMismatch:
          return "hostname_mismatch";
        case Finding::kKeyMismatch:
          return "key_mismatch";
        case Finding::kOther:
          break;
      }
    }
    return "invalid_chain";
  }

 private:
  Report& r_;
  std::vector<Finding> findings_;
};

}  // namespace

FileValidator NewFileValidator(const nv::Clock& clock) {
  FileValidator v(clock);
  v.RequireNameMatch = true;
  v.RequirePrivateKeySafePermissions = true;
  return v;
}

nv::Result<Report> FileValidator::Validate(const Context&, const Request& request) {
  const TimePoint now = clock_.Now();
  Report report;
  report.AppID = request.AppID;
  report.Status = "unknown";
  report.CheckedAt = now;
  Problems problems(report);

  auto material = loadPairMaterial(request);
  if (!material) {
    problems.Add(Finding::kOther, material.error().message());
    report.Status = "invalid_chain";
    return report;
  }
  if (material->cert.empty()) problems.Add(Finding::kOther, "certificate material missing");
  if (material->key.empty()) problems.Add(Finding::kOther, "private key material missing");
  if (!report.Errors.empty()) {
    report.Status = "invalid_chain";
    return report;
  }

  // The key text is wiped however the check ends.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{material->key};
  // A chain that does not load is a chain fault whatever OpenSSL's words
  // for it; any failure of the key against the leaf is the key's.
  auto chain = crypto::LoadCertificateChain(material->cert);
  if (!chain) {
    report.Status = "invalid_chain";
    problems.Add(Finding::kOther, "certificate/key pair does not parse: " + chain.error().message());
    return report;
  }
  if (chain->empty()) {
    report.Status = "invalid_chain";
    problems.Add(Finding::kOther, "certificate chain empty after parse");
    return report;
  }
  auto key = crypto::LoadMatchingPrivateKey(chain->front().get(), material->key);
  if (!key) {
    report.Status = "key_mismatch";
    problems.Add(Finding::kKeyMismatch, "private key does not match certificate public key");
    return report;
  }
  const X509* leaf = chain->front().get();
  auto not_after = crypto::CertificateNotAfterUnix(leaf);
  if (!not_after) {
    report.Status = "invalid_chain";
    problems.Add(Finding::kOther, "leaf certificate does not parse: " + not_after.error().message());
    return report;
  }
  const TimePoint expires = FromUnixSeconds(*not_after);
  report.ExpiresAt = expires;

  if (RequirePrivateKeySafePermissions && !request.KeyPath.empty()) {
    struct stat st {};
    if (::stat(request.KeyPath.c_str(), &st) != 0) {
      problems.Add(Finding::kOther, "private key permissions: " +
                                        SysError("stat", request.KeyPath, errno).message());
    } else if ((st.st_mode & 077) != 0) {
      problems.Add(Finding::kOther,
                   fmt::format(
                       "private key permissions must not be group/world accessible: {} (mode {:04o})",
                       request.KeyPath, st.st_mode & 0777));
    }
  }

  if (RequireNameMatch && !request.Hosts.empty()) {
    auto missing = HostsNotCovered(leaf, request.Hosts);
    if (!missing.empty()) {
      std::string joined;
      for (const auto& h : missing) {
        if (!joined.empty()) joined += ", ";
        joined += h;
      }
      problems.Add(Finding::kNameMismatch, "certificate SAN/CN does not match names: " + joined);
      report.Status = "hostname_mismatch";
    }
  }

  if (expires < now) {
    problems.Add(Finding::kExpired, "certificate expired at " + FormatRFC3339(expires));
    if (report.Status == "unknown") report.Status = "expired";
  } else {
    auto days = std::chrono::duration_cast<std::chrono::hours>(expires - now).count() / 24;
    if (days <= 15) {
      report.Warnings.push_back(fmt::format("certificate expires in {} days", days));
      if (report.Status == "unknown") report.Status = "expires_soon";
    }
  }

  if (!report.Errors.empty()) {
    if (report.Status == "unknown" || report.Status == "expires_soon" || report.Status == "valid") {
      report.Status = problems.Status();
    }
  } else if (report.Status == "unknown") {
    report.Status = "valid";
  }
  return report;
}

std::vector<std::string> HostsNotCovered(const X509* cert, const std::vector<std::string>& hosts) {
  if (cert == nullptr) return hosts;
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string name = NormalizeHost(h);
    if (name.empty()) continue;
    if (!CertCoversHost(cert, name)) out.push_back(std::move(name));
  }
  return out;
}

bool CertCoversHost(const X509* cert, std::string_view host) {
  if (cert == nullptr) return false;
  std::string name = NormalizeHost(host);
  if (name.empty()) return false;
  X509* x = const_cast<X509*>(cert);  // the check functions only read
  std::string_view bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (ParseIP(bare)) {
    return X509_check_ip_asc(x, std::string(bare).c_str(), 0) == 1;
  }
  return X509_check_host(x, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

bool MatchHostname(std::string_view pattern, std::string_view host) {
  std::string p = NormalizeHost(pattern);
  std::string h = NormalizeHost(host);
  if (p.empty() || h.empty()) return false;
  if (p == h) return h.find('*') == std::string::npos;
  if (p.size() < 2 || p.compare(0, 2, "*.") != 0) return false;
  std::string_view suffix = std::string_view(p).substr(1);  // ".example.com"
  // Like OpenSSL: the wildcard needs two labels after it and no other "*".
  if (suffix.find('*') != std::string_view::npos) return false;
  if (std::count(suffix.begin(), suffix.end(), '.') < 2) return false;
  if (h.size() <= suffix.size() ||
      h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string_view label = std::string_view(h).substr(0, h.size() - suffix.size());
  return label.find('.') == std::string_view::npos && label.find('*') == std::string_view::npos;
}

void to_json(json::OrderedJson& j, const Request& v) {
  j = json::OrderedJson::object();
  if (!v.AppID.empty()) j["app_id"] = v.AppID;
  if (!v.Hosts.empty()) j["hosts"] = v.Hosts;
  if (!v.CertPath.empty()) j["cert_path"] = v.CertPath;
  if (!v.KeyPath.empty()) j["key_path"] = v.KeyPath;
}

void to_json(json::OrderedJson& j, const Report& v) {
  j = json::OrderedJson::object();
  if (!v.AppID.empty()) j["app_id"] = v.AppID;
  j["status"] = v.Status;
  j["checked_at"] = model::FormatTime(v.CheckedAt);
  j["expires_at"] = model::FormatTime(v.ExpiresAt);
  if (!v.Warnings.empty()) j["warnings"] = v.Warnings;
  if (!v.Errors.empty()) j["errors"] = v.Errors;
}

}  // namespace nv::vhostctl::certs
