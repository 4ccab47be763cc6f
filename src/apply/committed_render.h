// The tree the last committed apply wrote, rendered again in memory for the
// renders that only compare with it (drift, the shadow's parity, the
// operator's inspection). What the apply's render read besides the bundle
// (upstream host answers, the host's own prefixes left out of deny rules)
// is kept so a comparison renders what was written even after the host
// changed since: a host whose addresses moved needs another apply, its nginx
// files have not drifted. The prefixes left out travel inside the generated
// tree, so the tree that is live always carries the exclusion it was
// rendered with: no commit without its record, no record of another tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/host.h"
#include "base/netaddr.h"
#include "config/config.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "paths/paths.h"

namespace nv::apply {

// The host's answer to which prefixes are its own. Unreadable when the host
// could not be read (a failed or cut-off read): every address may then be
// the node's, so a render with deny entries cannot be judged and is refused.
struct HostNeverDeny {
  HostNeverDeny() = default;
  HostNeverDeny(std::vector<IPPrefix> own)  // NOLINT(google-explicit-constructor)
      : prefixes(std::move(own)) {}
  static HostNeverDeny Unreadable(Error why) {
    HostNeverDeny h;
    h.unreadable = std::move(why);
    return h;
  }
  std::vector<IPPrefix> prefixes;
  std::optional<Error> unreadable;
};

// The record's name in the generated tree, and its path in the active tree.
inline constexpr std::string_view kNeverDenyRecord = "nginx-never-deny.json";
std::string NeverDenyFile(const paths::Paths& p);
// The record of prefixes added to a render's files, in their order.
Status AddNeverDenyRecord(nginxrender::Artifacts& art, const std::vector<IPPrefix>& prefixes);
// Writes the record into the active tree as the apply's render would.
Status SaveNeverDeny(FileWriter& files, const paths::Paths& p,
                     const std::vector<IPPrefix>& prefixes);
// The prefixes the active tree's render kept out of deny rules. Empty when
// there is no record or it cannot be read, as a tree written before the
// record was kept was rendered (loopback is left out whatever this holds).
// Only a small regular file is read, never through a link, and never a
// pipe or device that could hold the reader.
std::vector<IPPrefix> LoadNeverDeny(const paths::Paths& p);

// policy rendered as the last committed apply rendered it on this node:
// ComparingRenderOptions with that apply's host answers and exclusion. Looks
// no name up and reads nothing of the host.
Result<nginxrender::Artifacts> RenderAsCommitted(const nginxpolicy::Policy& policy,
                                                 const paths::Paths& p, const config::Nginx& nginx,
                                                 bool modsecurity, const Clock& clock);

}  // namespace nv::apply
