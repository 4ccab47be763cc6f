#include "firewall/firewall_apply.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "botfeeds/config.h"
#include "bundle/bundle.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "commands/payloads.h"
#include "config/config.h"
#include "ctifeeds/config.h"
#include "dnscheck/dnscheck.h"
#include "firewall/ipset_blocklist.h"
#include "firewall/never_drop_watch.h"
#include "firewallpolicy/judge.h"
#include "firewallrender/render.h"
#include "nginxpolicy/blocklist.h"
#include "nginxpolicy/policy.h"
#include "nodeself/nodeself.h"

namespace nv::firewall {
namespace {

using nlohmann::json;

constexpr std::size_t kNftOutputLimit = 4096;
constexpr std::size_t kRestoreOutputLimit = 1024;

// Both declared first so that the deletion finds a table whether or not one
// exists; the whole text is one transaction.
std::string ReplaceTablePrologue() {
  return fmt::format("table {0} {1}\ndelete table {0} {1}\n", firewallrender::kTableFamily,
                     firewallrender::kTableName);
}

json Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

class NothingBlocks : public HostFilterProbe {
 public:
  Result<HostFilterAnswer> InboundTCP22Blocked(const Context&) override {
    return HostFilterAnswer{};
  }
};

// The host's read ended by its own limit or by the caller's deadline or
// cancellation.
bool HostReadOverran(const Context& ctx, const Error& e) {
  return e.Is(ErrorCode::kTimeout) || e.Is(ErrorCode::kCancelled) || ctx.Done();
}

// The path without nft: only a large plain blocklist can be enforced.
commands::CommandResult WithoutNft(const Context& ctx, const paths::Paths& p,
                                   const std::string& bundle_path, const ConnectivityProbe& probe,
                                   std::chrono::milliseconds timeout, commands::Report d,
                                   const FirewallApplyEnv& env) {
  auto extras = LoadFirewallExtras(bundle_path);
  if (!extras) return d.Fail("render", extras.error());
  const nginxpolicy::NormalizedBlocklist blocklist =
      nginxpolicy::NormalizeBlocklist(extras->blocklist);
  if (blocklist.invalid > 0) d["blocklist_invalid_entries"] = blocklist.invalid;
  const bool feeds = (extras->cti_feed_types && !extras->cti_feed_types->empty()) ||
                     (extras->bot_feed_ids && !extras->bot_feed_ids->empty());
  const bool large = blocklist.InSets();
  if (!extras->policy && !feeds && large) {
    exec::Runner& runner = env.runner;
    // Decided on the list nginx sees; what would drop the node is refused
    // before normalising, so that what a refused wide entry held is still
    // blocked on its own.
    // Resolved here and recorded, for the writers that read the record.
    const nodeself::NeverDrop never =
        nodeself::ReadNeverDrop(ctx, runner, ControlPlaneAddresses(ctx, p));
    if (never.unreadable()) {
      return d.Fail("resolve", Wrap(*never.unreadable(),
                                    "the blocklist's set cannot be kept off the node itself"));
    }
    auto judged = nodeself::KeepDroppable(ctx, never, extras->blocklist);
    if (!judged) return d.Fail("resolve", judged.error());
    nodeself::Droppable& kept = *judged;
    if (kept.refused > 0) {
      d["blocklist_self_entries"] = kept.refused;
      d["blocklist_self_sample"] = kept.refused_sample;
    }
    const std::vector<std::string> entries =
        kept.refused > 0 ? nginxpolicy::NormalizeBlocklist(kept.kept).entries : blocklist.entries;
    return ApplyBlocklistIpset(ctx, p, entries, probe, timeout, std::move(d), runner,
                               env.poll_interval, env.clock, env.files);
  }
  if (large) {
    return d.Fail("resolve",
                  "nft binary not found and ipset/iptables blocklist fallback unavailable or "
                  "ineligible (firewall policy requires nft)");
  }
  return d.Fail("resolve", "nft binary not found on this node (cannot enforce firewall)");
}

}  // namespace

namespace {

// endpoint.yaml's url: its host, an address or a name; nullopt when no
// control plane is configured (no endpoint.yaml), an error when the
// configuration cannot be read or names no host.
Result<std::optional<std::string>> ControlPlaneHost(const paths::Paths& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p.EndpointYAML(), ec) && !ec) return std::optional<std::string>();
  auto cfg = config::Load(p);
  if (!cfg) return Fail(cfg.error());
  std::string_view host = cfg->endpoint.url;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host = host.substr(scheme + 3);
  }
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return Fail(Errorf("endpoint url {:?} names no host", cfg->endpoint.url));
  return std::optional<std::string>(std::string(host));
}

}  // namespace

std::string ControlPlaneRecordFile(const paths::Paths& p) {
  return JoinPath({p.FirewallDir(), "control-plane-addresses"});
}

nodeself::ControlPlane RecordedControlPlane(const paths::Paths& p) {
  auto host = ControlPlaneHost(p);
  if (host && !*host) return {};
  // An address in the configuration needs no resolving, whatever the record.
  if (host) {
    if (auto ip = ParseIP(**host)) return {{*ip}, std::nullopt};
  }
  auto text = ReadFile(ControlPlaneRecordFile(p), 1 << 16);
  if (!text) {
    return {{}, Wrap(text.error(), "read what the agent last resolved of the control plane")};
  }
  auto record = nodeself::ParseControlPlaneRecord(*text);
  if (!record) return {{}, record.error()};
  // However old: the agent renews it at start, at each apply and at each
  // change of the host's addresses or routes, and an address the control
  // plane has left costs one address kept out of the drops.
  return {std::move(record->addrs), std::nullopt};
}

nodeself::ControlPlane ControlPlaneAddresses(const Context& ctx, const paths::Paths& p) {
  auto host = ControlPlaneHost(p);
  if (!host) return RecordedControlPlane(p);
  if (!*host) return {};
  std::vector<IPAddr> out;
  if (auto ip = ParseIP(**host)) {
    out.push_back(*ip);
  } else {
    Context limited = ctx.WithTimeout(std::chrono::seconds(3));
    auto addrs = dnscheck::DefaultResolveAddrs(limited, **host);
    limited.Cancel();
    for (const std::string& a : addrs.value_or(std::vector<std::string>{})) {
      if (auto parsed = ParseIP(a)) out.push_back(*parsed);
    }
    // A name that does not resolve now is where it last resolved.
    if (out.empty()) return RecordedControlPlane(p);
  }
  // One order whatever order the resolver answers in (a name of several
  // addresses rotates them): a rotation is no move of the control plane.
  const auto by_bytes = [](const IPAddr& a, const IPAddr& b) { return a.bytes < b.bytes; };
  const auto same = [](const IPAddr& a, const IPAddr& b) { return a.bytes == b.bytes; };
  std::sort(out.begin(), out.end(), by_bytes);
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  if (auto text = ReadFile(ControlPlaneRecordFile(p), 1 << 16)) {
    auto recorded = nodeself::ParseControlPlaneRecord(*text);
    if (recorded &&
        std::equal(out.begin(), out.end(), recorded->addrs.begin(), recorded->addrs.end(), same)) {
      return {std::move(out), std::nullopt};
    }
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Written when the addresses change, whole or not at all; a failed write
  // leaves the last record, which the processes that read it still spare.
  if (MkdirAll(p.FirewallDir(), 0755)) {
    (void)WriteFileAtomic(ControlPlaneRecordFile(p), nodeself::FormatControlPlaneRecord({out, now}),
                          0644);
  }
  return {std::move(out), std::nullopt};
}

nodeself::NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner, const paths::Paths& p) {
  return nodeself::ReadNeverDrop(ctx, runner, RecordedControlPlane(p));
}

Result<FirewallExtras> LoadFirewallExtras(const std::string& bundle_path) {
  auto bytes = ReadFile(bundle_path);
  if (!bytes) return Fail(Wrap(bytes.error(), "read bundle {}", bundle_path));
  auto sc = bundle::Decode(*bytes);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", bundle_path));
  FirewallExtras x;
  if (TrimSpace(sc->bundle).empty()) return x;
  // Decoded once for all four readers: a large blocklist makes the
  // document megabytes long.
  auto doc = nv::json::Parse(sc->bundle);
  if (!doc) return Fail(Wrap(doc.error(), "firewallpolicy: parse bundle"));
  auto policy = firewallpolicy::ParseDocument(*doc);
  if (!policy) return Fail(policy.error());
  x.policy = std::move(*policy);
  auto nginx = nginxpolicy::ParseDocument(*doc);
  if (!nginx) return Fail(nginx.error());
  x.blocklist = nginxpolicy::EnabledBlocklistEntries(*nginx);
  auto cti = ctifeeds::ParseDocument(*doc);
  if (!cti) return Fail(cti.error());
  auto bot = botfeeds::ParseDocument(*doc);
  if (!bot) return Fail(bot.error());
  if (*cti && (*cti)->Enabled) x.cti_feed_types = ctifeeds::EnabledTypes(*cti);
  if (*bot && (*bot)->Enabled) x.bot_feed_ids = botfeeds::EnabledServices(*bot);
  return x;
}

bool WaitForConnectivity(const Context& ctx, const Clock& clock, std::chrono::milliseconds timeout,
                         const ConnectivityProbe& probe, std::chrono::milliseconds poll_interval) {
  if (!probe) return true;
  const auto deadline = clock.SteadyNow() + timeout;
  for (;;) {
    if (probe(ctx)) return true;
    const auto now = clock.SteadyNow();
    if (now >= deadline) return false;
    const auto wait = std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now);
    if (clock.WaitFor(ctx, wait)) return false;
  }
}

commands::CommandResult RolledBack(commands::Report& d, const Status& restored) {
  d.Phase("rollback");
  d["rolled_back"] = true;
  d["reason"] = kRollbackReason;
  if (!restored) d["rollback_error"] = restored.error().message();
  return d.Result(false);
}

bool ManagedTableListed(std::string_view terse_ruleset) {
  const std::string want =
      fmt::format("table {} {}", firewallrender::kTableFamily, firewallrender::kTableName);
  std::size_t i = 0;
  while (i <= terse_ruleset.size()) {
    std::size_t j = terse_ruleset.find('\n', i);
    if (j == std::string_view::npos) j = terse_ruleset.size();
    std::string_view line = TrimSpace(terse_ruleset.substr(i, j - i));
    if (line == want || line == want + " {") return true;
    i = j + 1;
  }
  return false;
}

Result<TableSnapshot> SnapshotManagedTable(const Context& ctx, exec::Runner& runner,
                                           const paths::Paths& p) {
  // A terse ruleset listing leaves set elements out, so it costs the same
  // whatever the sets hold. When it cannot be had, the table counts as live.
  exec::Output ruleset = RunNft(runner, ctx, "", {"-t", "list", "ruleset"});
  if (ruleset.ok() && !ManagedTableListed(ruleset.out)) return TableSnapshot{};
  auto committed = ReadFile(p.FirewallActiveRuleset());
  if (!committed) {
    if (committed.error().Is(ErrorCode::kNotFound)) return TableSnapshot{};
    return Fail(Wrap(committed.error(), "snapshot managed table"));
  }
  const bool usable = !TrimSpace(*committed).empty();
  return TableSnapshot{std::move(*committed), usable};
}

Status RestoreManagedTable(const Context& ctx, exec::Runner& runner, const TableSnapshot& snap) {
  std::string script = ReplaceTablePrologue();
  if (snap.usable) script += snap.text;
  exec::Output r = RunNft(runner, ctx, script, {"-f", "-"});
  if (!r.ok()) {
    return Fail(Errorf("restore previous ruleset: {} ({})", r.error->message(),
                       commands::TrimAndCut(r.out, kRestoreOutputLimit)));
  }
  return {};
}

std::string NftFirstError(const exec::Output& run) {
  std::string_view out = run.out;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t j = out.find('\n', i);
    if (j == std::string_view::npos) j = out.size();
    std::string_view line = TrimSpace(out.substr(i, j - i));
    if (line.find("Error:") != std::string_view::npos) return std::string(line);
    i = j + 1;
  }
  return run.error ? run.error->message() : std::string();
}

bool WouldAcceptInboundSSH(const std::optional<firewallpolicy::Firewall>& policy) {
  if (!policy) return false;
  auto n = policy->Normalized();
  if (!n) return firewallpolicy::HasInputSSHPath(policy->Rules, policy->SSHPorts);
  return n->DefaultInputPolicy == "accept" ||
         firewallpolicy::HasInputSSHPath(n->Rules, n->SSHPorts) ||
         firewallpolicy::HasSSHAdmittingMeter(n->Meters, n->SSHPorts);
}

commands::CommandResult FirewallApplySafe(const Context& ctx, const paths::Paths& p,
                                          std::string_view payload, const std::string& bundle_path,
                                          const ConnectivityProbe& probe,
                                          const FirewallApplyEnv& env) {
  // Whatever this apply loads holds the host as read before the load;
  // whatever it ends in, the never-drop sets are read again after it.
  struct TellWatcher {
    NeverDropWatcher* watcher;
    ~TellWatcher() {
      if (watcher != nullptr) watcher->Poke();
    }
  } tell{env.never_drop};
  commands::Report d = commands::Report::Builtin();
  auto parsed = commands::ParseFirewallApplyPayload(payload);
  if (!parsed) {
    d["rolled_back"] = false;
    return d.Fail("payload", parsed.error());
  }
  const std::chrono::milliseconds timeout =
      parsed->rollback_timeout_seconds ? std::chrono::seconds(*parsed->rollback_timeout_seconds)
                                       : kDefaultRollbackTimeout;
  d["profile"] = parsed->profile;
  d["rollback_timeout_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  d["rolled_back"] = false;

  exec::Runner& runner = env.runner;
  NothingBlocks nothing_blocks;
  HostFilterProbe& host_probe = env.host_probe ? *env.host_probe : nothing_blocks;

  auto nft_bin = runner.Find("nft");
  if (!nft_bin) return WithoutNft(ctx, p, bundle_path, probe, timeout, std::move(d), env);
  d["nft_bin"] = *nft_bin;

  auto extras = LoadFirewallExtras(bundle_path);
  if (!extras) return d.Fail("render", extras.error());
  if (parsed->acknowledge_no_ssh_path && extras->policy) {
    extras->policy->AcknowledgeNoSSHPath = true;
    d["acknowledge_no_ssh_path"] = true;
  }
  // The host as the guard judges the ruleset against it: its interfaces,
  // its addresses and the SSH sessions established to it now. A host that
  // cannot be read is judged as any host could be, and its blocklist set
  // is not filled on a guess of what the node is.
  auto host = nodeself::ReadHostView(ctx, runner);
  if (!host) d["host_view_error"] = host.error().message();
  // A read that ran out of time says nothing of what the host is, and a
  // ruleset judged without it would be committed on the judge's guess.
  if (!host && HostReadOverran(ctx, host.error())) {
    return d.Fail("render",
                  Wrap(host.error(), "the host was not read in time to judge the ruleset"));
  }
  // The table's never-drop sets spare the control plane as every other
  // writer does; where its addresses are not known, the host counts as
  // not read: drop sets are not filled on a guess.
  if (host) {
    nodeself::ControlPlane cp = ControlPlaneAddresses(ctx, p);
    if (cp.unknown) {
      host = Fail(Wrap(*cp.unknown, "the control plane's addresses are not known"));
      d["host_view_error"] = host.error().message();
    } else {
      host->control_plane = std::move(cp.addrs);
    }
  }
  // The policy's own check asks for a way to where SSH is really served.
  if (host && extras->policy) extras->policy->SSHPorts = host->ssh_ports;
  const std::optional<nodeself::HostView> view =
      host ? std::optional<nodeself::HostView>(std::move(*host)) : std::nullopt;
  const nodeself::NeverDrop never =
      view ? nodeself::NeverDrop(*view) : nodeself::NeverDrop::Unreadable(host.error());
  auto rendered = firewallrender::RenderWithExtras(
      ctx, extras->policy, extras->blocklist,
      extras->cti_feed_types.value_or(std::vector<std::string>{}),
      extras->bot_feed_ids.value_or(std::vector<std::string>{}), never);
  if (!rendered) return d.Fail("render", rendered.error());
  const std::size_t entries = extras->blocklist.size();
  if (!rendered->warnings.empty()) d["warnings"] = rendered->warnings;
  d["ruleset_hash"] = "sha256:" + crypto::Sha256Hex(rendered->script);
  d["blocklist_entries"] = entries;
  d["cti_feed_types"] = Strings(extras->cti_feed_types);
  d["bot_feed_ids"] = Strings(extras->bot_feed_ids);
  // The same decision nginx takes from the same normalised list: the sets
  // carry the list exactly when nginx leaves its deny rules out.
  if (entries > 0) {
    d["blocklist_backend"] =
        rendered->blocklist_set_entries > 0 ? "nftables_set" : "nginx_deny_directives";
    d["blocklist_set_entries"] = rendered->blocklist_set_entries;
  }
  if (rendered->invalid_blocklist_entries > 0) {
    d["blocklist_invalid_entries"] = rendered->invalid_blocklist_entries;
  }
  const firewallpolicy::JudgeOptions judge{
      .ssh = !(extras->policy && extras->policy->AcknowledgeNoSSHPath),
      .loopback = !extras->policy || extras->policy->AllowLoopback.value_or(true)};
  if (auto lockout = firewallpolicy::JudgeRuleset(ctx, rendered->script, view, judge)) {
    return d.Fail("render", *lockout);
  }
  // A host not read is spared whole: its sets would drop nothing while the
  // apply said they do.
  if (never.unreadable() && rendered->blocklist_set_entries > 0) {
    return d.Fail("render", Wrap(*never.unreadable(),
                                 "the blocklist's set cannot be kept off the node itself"));
  }
  auto candidate = firewallrender::WriteCandidate(env.files, p, rendered->script);
  if (!candidate) return d.Fail("render", candidate.error());

  if (WouldAcceptInboundSSH(extras->policy)) {
    auto answer = host_probe.InboundTCP22Blocked(ctx);
    if (!answer) return d.Fail("host_stack", answer.error());
    if (answer->blocked) {
      return d.Fail("host_stack",
                    "host iptables/nft besides inet norvale_filter would still DROP/REJECT inbound "
                    "tcp/22: " +
                        answer->reason);
    }
  }

  auto snap = SnapshotManagedTable(ctx, runner, p);
  if (!snap) return d.Fail("snapshot", snap.error());

  // One nft run loads the candidate as a single transaction, so a script
  // that nft refuses changes nothing; only then is it checked on its own,
  // to tell a refused script from a failed load. A separate check before
  // every load would cost as much as the load itself.
  exec::Output load = RunNft(runner, ctx, "", {"-f", *candidate});
  if (!load.ok()) {
    exec::Output check = RunNft(runner, ctx, "", {"-c", "-f", *candidate});
    if (!check.ok()) {
      d["validate_output"] = commands::TrimAndCut(check.out, kNftOutputLimit);
      return d.Fail("validate", NftFirstError(check));
    }
    d["apply_output"] = commands::TrimAndCut(load.out, kNftOutputLimit);
    return d.Fail("apply", NftFirstError(load));
  }

  if (!WaitForConnectivity(ctx, env.clock, timeout, probe, env.poll_interval)) {
    // The caller's context may have ended during the wait; the restore
    // still gets its own time.
    Context restore_ctx = Context::Background().WithTimeout(kNftRunLimit);
    const Status restored = RestoreManagedTable(restore_ctx, runner, *snap);
    restore_ctx.Cancel();
    return RolledBack(d, restored);
  }
  if (auto s = firewallrender::Activate(env.files, p); !s) return d.Fail("commit", s.error());
  d["active_ruleset"] = p.FirewallActiveRuleset();
  return d.Done("commit");
}

}  // namespace nv::firewall
