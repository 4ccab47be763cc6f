// The second stage of the inventory's exposure section: once the snapshot
// has listed the node's sockets, each one is classified against the firewall
// policy the current bundle asks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "firewallpolicy/firewallpolicy.h"
#include "nodeops/exposure.h"
#include "nodeops/file_memo.h"
#include "paths/paths.h"

namespace nv::nodeops {

// The listener records of an `exposure.listeners` value: every object of a
// list (missing or mistyped members read as empty, a fractional port is cut
// to its integer part); nothing when the value is no list.
std::optional<std::vector<nodeops::ExposureListener>> extractExposureListeners(
    const json::OrderedJson& value);

// The bundle's firewall object (none when the bundle has none).
Result<std::optional<firewallpolicy::Firewall>> loadFirewallPolicy(const std::string& bundle_path);

// loadFirewallPolicy once per version of the bundle file.
using FirewallPolicyMemo = FileMemo<std::optional<firewallpolicy::Firewall>>;

// Rewrites inventory["exposure"]["listeners"] with every listener classified
// against the current bundle's policy, using inventory["firewall"]
// ["managed_present"] for whether the node's own table is loaded. A policy
// that cannot be loaded or normalised is logged and leaves the listeners
// "unknown" (loopback-bound ones stay "local-only").
void enrichExposureSection(const paths::Paths& p, Logger& log, json::OrderedJson& inventory);
// The same with the policy decoded once per version of the bundle.
void enrichExposureSection(const paths::Paths& p, Logger& log, json::OrderedJson& inventory,
                           FirewallPolicyMemo& policies);

}  // namespace nv::nodeops
