// Checks one site's certificate and private key, as PEM texts or files, and
// reports what is wrong instead of failing.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::vhostctl::certs {

// "unknown", "valid", "expires_soon", "expired", "invalid_chain",
// "hostname_mismatch", "key_mismatch".
using Status = std::string;

struct Request {
  std::string AppID;
  std::vector<std::string> Hosts;
  std::string CertPath;
  std::string KeyPath;
  std::string CertPEM;  // when given, CertPath is not read; never serialised
  std::string KeyPEM;   // when given, KeyPath is not read; never serialised
};

struct Report {
  std::string AppID;
  certs::Status Status;
  TimePoint CheckedAt;
  std::optional<TimePoint> ExpiresAt;  // unset when no leaf was parsed
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;

  bool OK() const { return Errors.empty(); }
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual nv::Result<Report> Validate(const Context& ctx, const Request& request) = 0;
};

class FileValidator : public Validator {
 public:
  // The clock says which certificates have expired or expire soon.
  explicit FileValidator(const nv::Clock& clock) : clock_(clock) {}

  // Never fails: every problem ends in the report.
  nv::Result<Report> Validate(const Context& ctx, const Request& request) override;

  bool RequireNameMatch = false;
  bool RequirePrivateKeySafePermissions = false;

 private:
  const nv::Clock& clock_;
};

// Both checks on.
FileValidator NewFileValidator(const nv::Clock& clock);

// The hosts (trimmed, one trailing dot removed, lower-cased; empty ones
// skipped) that the certificate does not cover. A null certificate covers
// nothing and gets the hosts back unchanged.
std::vector<std::string> HostsNotCovered(const X509* cert, const std::vector<std::string>& hosts);

// Host names as OpenSSL's X509_check_host sees them: DNS names from the
// subject-alternative names, the common name only when there are none, a
// wildcard only as a whole leftmost label. An IP address is matched against
// the certificate's IP address entries only.
bool CertCoversHost(const X509* cert, std::string_view host);

// One pattern against one host with the same rules: exact (case-insensitive)
// or "*." plus at least two labels covering exactly one more leftmost label.
bool MatchHostname(std::string_view pattern, std::string_view host);

void to_json(json::OrderedJson& j, const Request& v);
void to_json(json::OrderedJson& j, const Report& v);

}  // namespace nv::vhostctl::certs
