// firewall_apply_safe: enforces the current bundle's firewall without locking
// the operator or the control plane out. The managed table is rendered into
// pending.nft, the host's other firewall is asked whether SSH would still get
// in, the live table is snapshotted, the candidate loaded, and unless the
// control plane is reached again within the rollback timeout the snapshot
// goes back. Without nft, a large plain blocklist can still be enforced with
// ipset and iptables.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/exec.h"
#include "base/host.h"
#include "base/netaddr.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "firewall/firewall_tools.h"
#include "firewall/host_filter_probe.h"
#include "firewallpolicy/firewallpolicy.h"
#include "paths/paths.h"

namespace nv::firewall {

class NeverDropWatcher;

// True when the control plane answered; absent counts as reachable at once.
using ConnectivityProbe = std::function<bool(const Context&)>;

inline constexpr std::chrono::seconds kDefaultRollbackTimeout{60};
inline constexpr std::string_view kRollbackReason =
    "connectivity not confirmed within rollback timeout";

// What the apply runs things with.
struct FirewallApplyEnv {
  HostFilterProbe* host_probe = nullptr;  // null: nothing blocks
  exec::Runner& runner;                   // nft, ipset and iptables
  std::chrono::milliseconds poll_interval{200};
  const Clock& clock;  // the connectivity wait's
  FileWriter& files;   // the candidate and committed rulesets
  // Told when the apply ends, whatever it loaded (a commit, a rollback):
  // the sets it loaded hold the host as read before the load.
  NeverDropWatcher* never_drop = nullptr;
};

commands::CommandResult FirewallApplySafe(const Context& ctx, const paths::Paths& p,
                                          std::string_view payload, const std::string& bundle_path,
                                          const ConnectivityProbe& probe,
                                          const FirewallApplyEnv& env);

// The firewall-relevant parts of a stored bundle.
struct FirewallExtras {
  std::optional<firewallpolicy::Firewall> policy;
  // Enabled, non-blank blocklist items, trimmed, in order, repeats kept.
  std::vector<std::string> blocklist;
  // Enabled feeds; absent when the section is absent or switched off.
  std::optional<std::vector<std::string>> cti_feed_types;
  std::optional<std::vector<std::string>> bot_feed_ids;
};
Result<FirewallExtras> LoadFirewallExtras(const std::string& bundle_path);

// Polls probe (at once, then every poll interval) until it answers true,
// timeout passes on clock or ctx ends.
bool WaitForConnectivity(const Context& ctx, const Clock& clock, std::chrono::milliseconds timeout,
                         const ConnectivityProbe& probe,
                         std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200));

// The end of an apply whose connectivity was not confirmed and whose change
// restored put back: phase "rollback", "rolled_back", the reason, and
// "rollback_error" when the restore failed; a failure without "error".
commands::CommandResult RolledBack(commands::Report& d, const Status& restored);

// What a rollback puts back: the committed ruleset (active.nft) when the
// managed table is live. The live table is never listed: nft fetches every
// element of a set to list it, which takes minutes for a large blocklist.
// The feed and fail2ban sets, which the committed file declares empty, are
// refilled by the caller after a rollback as after a commit. usable is
// false when the table is not live or nothing was ever committed; a
// rollback then only removes the table.
struct TableSnapshot {
  std::string text;
  bool usable = false;
};
Result<TableSnapshot> SnapshotManagedTable(const Context& ctx, exec::Runner& runner,
                                           const paths::Paths& p);

// Whether a terse ruleset listing holds the managed table.
bool ManagedTableListed(std::string_view terse_ruleset);

// nft's first error line in a run's output; the run's error when none.
std::string NftFirstError(const exec::Output& run);

// Puts the snapshot back in one nft transaction (declare, delete, reload),
// or only removes the table when the snapshot is not usable.
Status RestoreManagedTable(const Context& ctx, exec::Runner& runner, const TableSnapshot& snap);

// The control plane's addresses as the node reaches it: endpoint.yaml's
// url, its address, or its name resolved within a few seconds and then
// recorded (ControlPlaneRecordFile) for the processes that do not resolve
// it. A name that does not resolve now is read from that record. None when
// no control plane is configured.
nodeself::ControlPlane ControlPlaneAddresses(const Context& ctx, const paths::Paths& p);
// The same without resolving: an address in the configuration, else the
// record. Unknown when the configuration cannot be read, or names a host
// with no record, or the record cannot be read whole: whoever then fills a
// drop set keeps what the kernel holds and refuses the rest.
nodeself::ControlPlane RecordedControlPlane(const paths::Paths& p);
std::string ControlPlaneRecordFile(const paths::Paths& p);
// The one never-drop reading of every drop set's writer: the host as runner
// reads it now, with the control plane as recorded.
nodeself::NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner, const paths::Paths& p);

// Whether the policy lets inbound SSH through the managed table, so that the
// host's other firewall is worth asking.
bool WouldAcceptInboundSSH(const std::optional<firewallpolicy::Firewall>& policy);

}  // namespace nv::firewall
