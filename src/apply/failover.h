// The automatic ACME issuance for sites with SSL failover: once per telemetry
// cycle each such site is examined, and its standby pair in <etc>/certs/le is
// issued or renewed when the site needs it, at most once a day per site.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apply/acme.h"

namespace nv::apply {

// Whole days until the certificate of the file at path expires, truncated
// toward zero (expired for less than a day: 0); -1 when the file cannot be
// read or its first PEM block is no certificate.
int CertDaysLeft(const std::string& path, int64_t now_unix);
// Issuer and subject have the same text form; false when unreadable.
bool CertSelfSigned(const std::string& path);
// The key file holds the private key of the certificate file's leaf.
bool PairMatches(const std::string& crt_path, const std::string& key_path);

// Whether the standby pair is due: custom tells whether the site's own
// certificate serves its names, days_left and self_signed describe the pair.
// (A certificate whose key is not its own is always due.)
bool FailoverIssueDue(bool custom, int days_left, bool self_signed);

// How long a site waits after consecutive failures: first, doubled with each
// further failure, never more than max.
struct Backoff {
  int64_t first = 0;
  int64_t max = 0;
  int64_t Delay(int failures) const;
};
// Names without A records may be published within minutes.
inline constexpr Backoff kDnsBackoff{.first = 5 * 60, .max = 6 * 3600};
// A failed issuance is already held off a day by its stamp; repeated failures
// wait longer so an authority that keeps refusing is not asked daily.
inline constexpr Backoff kIssueBackoff{.first = 86400, .max = 4 * 86400};

class FailoverRenewer {
 public:
  using PolicyLoader = std::function<Result<nginxpolicy::Policy>(const std::string& bundle_path)>;

  // acme supplies the paths, settings, clock, resolver, log and stamps as well
  // as the issuance itself; load defaults to loadPolicy.
  explicit FailoverRenewer(std::shared_ptr<Acme> acme, PolicyLoader load = {});

  // The error of loading the current bundle or of saving the stamps.
  Status MaybeRenewFailoverSites(const Context& ctx);

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Failures {
    int dns = 0;
    int issue = 0;
    int64_t not_before = 0;  // Unix seconds
  };
  // The policy of the current bundle, parsed again only when the file changed.
  Result<std::shared_ptr<const nginxpolicy::Policy>> CurrentPolicy();

  std::shared_ptr<Acme> acme_;
  PolicyLoader load_;
  std::optional<FileIdentity> cached_id_;
  std::shared_ptr<const nginxpolicy::Policy> cached_;
  std::map<std::string, Failures> failures_;  // by slug
};

}  // namespace nv::apply
