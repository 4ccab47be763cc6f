// Self-signed certificate pairs that let nginx start before real ones exist:
// the placeholder pair of each failover site (replaced later by ACME) and the
// node's own fallback pair.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/host.h"
#include "nginxpolicy/policy.h"

namespace nv::nginxrender {

struct PlaceholderPEMs {
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // "EC PRIVATE KEY" (SEC 1)
};

// Both files of a pair are regular files (a link at either name counts as
// missing: nothing the agent writes is one).
bool PairInPlace(const std::string& crt, const std::string& key);

// A new P-256 key and a self-signed certificate for host ("localhost" when
// empty): CN and one SAN (an IP address entry when host parses as one, else a
// DNS name), digital signature key usage, server authentication, valid from
// an hour ago for 365 days, random serial.
Result<PlaceholderPEMs> generatePlaceholderPEMs(std::string_view host, const nv::Clock& clock);

// Writes le/<slug>.crt and .key below certs_dir for every enabled TLS site
// with ssl_failover whose pair is incomplete and that has no custom
// certificate valid for more than 15 days. The first failure ends the run.
Status EnsurePlaceholderLECerts(FileWriter& files, const std::string& certs_dir,
                                const nginxpolicy::Policy* policy, const std::string& fallback_host,
                                const nv::Clock& clock);

// Writes node-fallback.crt and .key in dir when either is missing; an
// existing pair is left as it is, expired or not. Pairs are never written
// through a link, and a crash never leaves a certificate beside a key that
// is not its own.
Status EnsureNodeFallbackCert(FileWriter& files, const std::string& dir, const std::string& host,
                              const nv::Clock& clock);

}  // namespace nv::nginxrender
