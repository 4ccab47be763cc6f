#include "firewall/ipset_blocklist.h"

#include <fmt/format.h>

#include <set>

#include "base/files.h"
#include "base/text.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "firewall/firewall_apply.h"
#include "nodeself/nodeself.h"

namespace nv::firewall {
namespace {

constexpr std::size_t kOutputLimit = 512;
// ipset's own default; larger lists need a larger set.
constexpr std::size_t kDefaultMaxElem = 65536;
constexpr std::size_t kExceptionRoom = 1024;

class Ipset {
 public:
  Ipset(exec::Runner& r, std::string bin) : r_(r), bin_(std::move(bin)) {}

  exec::Output Run(const Context& ctx, const std::vector<std::string>& args,
                   std::optional<std::string> in = std::nullopt) const {
    return RunProgram(r_, ctx, bin_, args, kIpsetPhaseLimit, std::move(in));
  }
  bool Exists(const Context& ctx, std::string_view set) const {
    return Run(ctx, {"list", "-n", std::string(set)}).ok();
  }

 private:
  exec::Runner& r_;
  std::string bin_;
};

std::string Why(const exec::Output& r) {
  return fmt::format("{} ({})", r.error->message(), commands::TrimAndCut(r.out, kOutputLimit));
}

// The entry on the line that `ipset restore` names in its error, if any.
std::optional<std::size_t> RestoreErrorLine(const std::string& output) {
  const auto at = output.find("Error in line ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t n = 0;
  std::size_t i = at + 14;
  if (i >= output.size() || output[i] < '0' || output[i] > '9') return std::nullopt;
  for (; i < output.size() && output[i] >= '0' && output[i] <= '9'; ++i)
    n = n * 10 + (output[i] - '0');
  return n;
}

// Builds set-new from scratch in one restore and swaps it in whole, so a
// set that iptables uses changes its members in one step.
Status EnsureIpsetMembers(const Context& ctx, const Ipset& ipset, std::string_view set,
                          std::string_view family, const std::vector<std::string>& entries) {
  const std::string building = std::string(set) + "-new";
  (void)ipset.Run(ctx, {"destroy", building});
  std::string script = fmt::format("create {} hash:net family {}", building, family);
  // Room beyond the list for the exceptions a refresh of the never-drop
  // addresses adds between loads.
  if (entries.size() + kExceptionRoom > kDefaultMaxElem) {
    script += fmt::format(" maxelem {}", entries.size() + kExceptionRoom);
  }
  script += "\n";
  for (const std::string& e : entries) script += fmt::format("add {} {}\n", building, e);
  exec::Output r = ipset.Run(ctx, {"-exist", "restore"}, script);
  if (!r.ok()) {
    (void)ipset.Run(ctx, {"destroy", building});
    auto line = RestoreErrorLine(r.out);
    if (line && *line >= 2 && *line - 2 < entries.size()) {
      return Fail(Errorf("ipset add {} {}: {}", building, entries[*line - 2], Why(r)));
    }
    return Fail(Errorf("ipset create {}: {}", building, Why(r)));
  }
  if (ipset.Exists(ctx, set)) {
    exec::Output swap = ipset.Run(ctx, {"swap", building, std::string(set)});
    (void)ipset.Run(ctx, {"destroy", building});
    if (!swap.ok()) return Fail(Errorf("ipset swap {}: {}", set, Why(swap)));
    return {};
  }
  exec::Output rename = ipset.Run(ctx, {"rename", building, std::string(set)});
  if (!rename.ok()) {
    (void)ipset.Run(ctx, {"destroy", building});
    return Fail(Errorf("ipset rename {}: {}", set, Why(rename)));
  }
  return {};
}

Status EnsureIptablesBlocklistJump(const Context& ctx, exec::Runner& r, const std::string& bin,
                                   std::string_view set) {
  auto run = [&](std::vector<std::string> args) {
    return RunProgram(r, ctx, bin, args, kIpsetPhaseLimit);
  };
  const std::string chain(kIpsetChain);
  (void)run({"-N", chain});
  (void)run({"-F", chain});
  exec::Output add =
      run({"-A", chain, "-m", "set", "--match-set", std::string(set), "src", "-j", "DROP"});
  if (!add.ok()) return Fail(Errorf("iptables add set match: {}", Why(add)));
  if (!run({"-C", "INPUT", "-j", chain}).ok()) {
    exec::Output jump = run({"-I", "INPUT", "1", "-j", chain});
    if (!jump.ok()) return Fail(Errorf("iptables jump: {}", Why(jump)));
  }
  return {};
}

// The saved members of the two sets as they were before the change.
struct SetsSnapshot {
  struct One {
    std::string set;
    bool existed = false;
    std::string save;  // `ipset save <set>` output
  };
  std::vector<One> sets;
  bool ok = true;  // every save that was needed succeeded
  std::string Text() const {
    std::string out;
    for (const One& o : sets) out += o.save;
    return out;
  }
};

SetsSnapshot SaveSets(const Context& ctx, const Ipset& ipset) {
  SetsSnapshot s;
  for (std::string_view set : {kIpsetSet4, kIpsetSet6}) {
    SetsSnapshot::One one;
    one.set = std::string(set);
    one.existed = ipset.Exists(ctx, set);
    if (one.existed) {
      exec::Output r = ipset.Run(ctx, {"save", one.set});
      if (r.ok()) {
        one.save = r.out;
      } else {
        s.ok = false;
      }
    }
    s.sets.push_back(std::move(one));
  }
  return s;
}

// The saved lines with the set's name replaced by another.
std::string Renamed(const std::string& save, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t i = 0;
  while (i < save.size()) {
    std::size_t j = save.find('\n', i);
    if (j == std::string::npos) j = save.size();
    std::string_view line(save.data() + i, j - i);
    for (std::string_view verb : {"create ", "add "}) {
      if (line.starts_with(verb) && line.substr(verb.size()).starts_with(from + " ")) {
        out += std::string(verb) + to + std::string(line.substr(verb.size() + from.size()));
        out += '\n';
        break;
      }
    }
    i = j + 1;
  }
  return out;
}

// Rebuilds each saved set under a temporary name and swaps it in; a set that
// did not exist before is emptied (iptables still refers to it, so it cannot
// go).
Status RestoreIpsetSnapshot(const Context& ctx, const Ipset& ipset, const SetsSnapshot& snap) {
  for (const SetsSnapshot::One& one : snap.sets) {
    const bool live = ipset.Exists(ctx, one.set);
    if (!one.existed) {
      if (live) {
        exec::Output r = ipset.Run(ctx, {"flush", one.set});
        if (!r.ok()) return Fail(Errorf("ipset restore: {}", Why(r)));
      }
      continue;
    }
    const std::string tmp = one.set + "-old";
    (void)ipset.Run(ctx, {"destroy", tmp});
    exec::Output r = ipset.Run(ctx, {"restore"}, Renamed(one.save, one.set, tmp));
    if (!r.ok()) {
      (void)ipset.Run(ctx, {"destroy", tmp});
      return Fail(Errorf("ipset restore: {}", Why(r)));
    }
    exec::Output put =
        live ? ipset.Run(ctx, {"swap", tmp, one.set}) : ipset.Run(ctx, {"rename", tmp, one.set});
    if (live) (void)ipset.Run(ctx, {"destroy", tmp});
    if (!put.ok()) return Fail(Errorf("ipset restore: {}", Why(put)));
  }
  return {};
}

}  // namespace

std::string IpsetSnapshotPath(const paths::Paths& p) {
  return JoinPath({p.FirewallDir(), "ipset-blocklist.snapshot"});
}

std::string IpsetActivePath(const paths::Paths& p) {
  return JoinPath({p.FirewallDir(), "ipset-blocklist.active"});
}

std::pair<std::vector<std::string>, std::vector<std::string>> SplitBlocklistCIDRs(
    const std::vector<std::string>& entries) {
  std::vector<std::string> v4, v6;
  std::set<std::string> seen;
  for (const std::string& e : entries) {
    std::string t(TrimSpace(e));
    if (t.empty() || !seen.insert(t).second) continue;
    (t.find(':') != std::string::npos ? v6 : v4).push_back(std::move(t));
  }
  return {std::move(v4), std::move(v6)};
}

commands::CommandResult ApplyBlocklistIpset(const Context& ctx, const paths::Paths& p,
                                            const std::vector<std::string>& entries,
                                            const ConnectivityProbe& probe,
                                            std::chrono::milliseconds rollback_timeout,
                                            commands::Report d, exec::Runner& runner,
                                            std::chrono::milliseconds poll_interval,
                                            const Clock& clock, FileWriter& files) {
  d["engine"] = "builtin-ipset";
  d["blocklist_backend"] = "ipset";
  d["blocklist_entries"] = entries.size();
  auto ipset_bin = runner.Find("ipset");
  if (!ipset_bin) {
    return d.Fail("resolve",
                  "nft and ipset binaries not found on this node (cannot enforce large blocklist)");
  }
  auto iptables_bin = runner.Find("iptables");
  if (!iptables_bin) {
    return d.Fail("resolve",
                  "iptables binary not found on this node (cannot enforce ipset blocklist)");
  }
  d["ipset_bin"] = *ipset_bin;
  d["iptables_bin"] = *iptables_bin;
  // The jump goes to the head of INPUT, before any loopback accept of the
  // host's own: the sets must never hold the node itself.
  const nodeself::NeverDrop never = ReadNeverDrop(ctx, runner, p);
  if (never.unreadable()) {
    return d.Fail("resolve", Wrap(*never.unreadable(),
                                  "the blocklist's set cannot be kept off the node itself"));
  }
  auto judged = nodeself::KeepDroppable(ctx, never, entries);
  if (!judged) return d.Fail("resolve", judged.error());
  const nodeself::Droppable& kept = *judged;
  if (kept.refused > 0) {
    d["blocklist_self_entries"] = kept.refused;
    d["blocklist_self_sample"] = kept.refused_sample;
  }
  const auto [v4, v6] = SplitBlocklistCIDRs(kept.kept);
  const Ipset ipset(runner, *ipset_bin);

  SetsSnapshot snap;
  {
    Context work = ctx.WithTimeout(kIpsetPhaseLimit);
    if (auto s = MkdirAll(p.FirewallDir(), 0755); !s) return d.Fail("snapshot", s.error());
    snap = SaveSets(work, ipset);
    if (snap.ok) (void)files.WriteAtomic(IpsetSnapshotPath(p), snap.Text(), 0600);
    if (auto s = EnsureIpsetMembers(work, ipset, kIpsetSet4, "inet", v4); !s) {
      return d.Fail("apply", s.error());
    }
    const bool with_v6 = !v6.empty() || ipset.Exists(work, kIpsetSet6);
    if (with_v6) {
      if (auto s = EnsureIpsetMembers(work, ipset, kIpsetSet6, "inet6", v6); !s) {
        return d.Fail("apply", s.error());
      }
    }
    if (auto s = EnsureIptablesBlocklistJump(work, runner, *iptables_bin, kIpsetSet4); !s) {
      return d.Fail("apply", s.error());
    }
    if (auto ip6 = runner.Find("ip6tables")) {
      d["ip6tables_bin"] = *ip6;
      if (with_v6) {
        if (auto s = EnsureIptablesBlocklistJump(work, runner, *ip6, kIpsetSet6); !s) {
          return d.Fail("apply", s.error());
        }
      }
    }
    work.Cancel();
  }

  const bool reached = WaitForConnectivity(ctx, clock, rollback_timeout, probe, poll_interval);
  Context after = ctx.WithTimeout(kIpsetPhaseLimit);
  if (reached) {
    const SetsSnapshot now = SaveSets(after, ipset);
    if (now.ok) (void)files.WriteAtomic(IpsetActivePath(p), now.Text(), 0600);
    after.Cancel();
    d["active_ipset_save"] = IpsetActivePath(p);
    d["rolled_back"] = false;
    return d.Done("commit");
  }
  const Status restored = snap.ok ? RestoreIpsetSnapshot(after, ipset, snap) : Status{};
  after.Cancel();
  return RolledBack(d, restored);
}

}  // namespace nv::firewall
