// The cluster_sync actions that use the membership: sync, dry_run,
// conflicts, resolve and probe.
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_status.h"
#include "commands/handler.h"

namespace nv::clustersync::csync2 {

namespace {

constexpr std::size_t kOutputLimit = 4096;

// Where resolve may force files when the configuration names no include.
constexpr std::string_view kDefaultResolveDirs[] = {
    "/etc/norvale/conf.d", "/etc/norvale/templates", "/etc/norvale/cluster",
    "/etc/norvale/waf",    "/etc/norvale/lua",
};

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

nlohmann::json ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}

}  // namespace

std::vector<std::string> ParseCsync2Transferred(std::string_view output) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto lines = Lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = TrimSpace(lines[i]);
    const std::string lower = LowerASCII(line);
    const bool counts = lower.find("updating") != std::string::npos ||
                        lower.find("deleting") != std::string::npos ||
                        lower.find("sending") != std::string::npos ||
                        lower.find("receiving") != std::string::npos || line.starts_with("?M:") ||
                        line.starts_with("?S:");
    if (!counts) continue;
    // csync2 -v names each file as it starts on it; a file that then stays
    // dirty (a conflict, a refused peer) was not transferred.
    std::size_t next = i + 1;
    while (next < lines.size() && TrimSpace(lines[next]).empty()) ++next;
    if (next < lines.size() &&
        LowerASCII(lines[next]).find("stays in dirty state") != std::string::npos) {
      continue;
    }
    for (auto& f : SplitBlanks(line)) {
      if (!f.starts_with('/') || !seen.insert(f).second) continue;
      while (!f.empty() && std::string_view(".,:;").find(f.back()) != std::string_view::npos) {
        f.pop_back();
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<std::string> ParseCsync2Errors(std::string_view output) {
  std::vector<std::string> out;
  for (auto raw : Lines(output)) {
    const auto line = TrimSpace(raw);
    if (line.empty()) continue;
    const std::string lower = LowerASCII(line);
    // The verbose summary line of a clean run.
    if (lower.starts_with("finished with 0 errors")) continue;
    if (lower.find("error") != std::string::npos || lower.find("conflict") != std::string::npos ||
        lower.find("stays in dirty state") != std::string::npos) {
      out.emplace_back(line);
    }
  }
  return out;
}

bool LooksLikeCsync2HardError(std::string_view output, const std::optional<Error>& err) {
  if (!err) return false;
  // The run itself failed: no program to start, or no access to it.
  if (err->Is(ErrorCode::kNotFound) || err->Is(ErrorCode::kPermission)) return true;
  // csync2's own words for a configuration or database it cannot use.
  const std::string said = LowerASCII(output);
  for (const char* s : {"no such file", "not found", "permission denied", "syntax error",
                        "can't open", "cannot open"}) {
    if (said.find(s) != std::string::npos) return true;
  }
  return TrimSpace(output).empty();
}

Status AllowlistedResolvePath(std::string_view path, const std::vector<std::string>& allowed,
                              const std::vector<std::string>& deny) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Fail(Error("commands: invalid resolve path"));
  }
  if (path.find("..") != std::string_view::npos) {
    return Fail(Error("commands: resolve path must not contain '..'"));
  }
  if (!path.starts_with('/')) return Fail(Error("commands: resolve path must be absolute"));
  const std::string clean = CleanPath(path);
  if (auto s = RejectDeniedPath(clean, deny, false); !s) return s;
  for (const auto& a : allowed) {
    if (PathHasPrefix(clean, a)) return {};
  }
  return Fail(Errorf("commands: path {} is not under an allowlisted include", Quote(path)));
}

std::int64_t WriteCsync2LastSuccess(const Node& n) {
  (void)MkdirAll(n.p.StateDir(), 0755);
  const std::int64_t now = UnixSeconds(n.clock.Now());
  (void)n.files.WriteAtomic(n.p.Csync2LastSuccessFile(), std::to_string(now) + "\n", 0644);
  return now;
}

commands::CommandResult ClusterSyncRun(const Context& ctx, const Node& n, bool dry_run,
                                       const ClusterSyncPayload& pl) {
  exec::Runner& runner = n.runner;
  commands::Report d(Detail{{"action", dry_run ? "dry_run" : "sync"},
                            {"local_name", pl.LocalName},
                            {"dry_run", dry_run}});
  auto bin = LookCsync2(n);
  if (!bin) return d.Fail(std::string(kCsync2NotFound));
  if (!FileExists(paths::Csync2Cfg())) {
    return d.Fail(fmt::format("csync2.cfg not present at {}", paths::Csync2Cfg()));
  }
  auto check = RunCsync2(ctx, runner, *bin, {"-cr", "/"}, n.p, n.host.places);
  d["check_output"] = commands::TrimAndCut(check.out, kOutputLimit);
  if (check.error) {
    return d.Fail("check", check.error->message());
  }
  if (auto s = RefuseUncleanDirtyPaths(RunCsync2(ctx, runner, *bin, {"-M"}, n.p, n.host.places));
      !s) {
    return d.Fail("sync", s.error().message());
  }
  // -v: without it csync2 names none of the files it sends.
  std::vector<std::string> args = {"-x", "-v"};
  if (dry_run) args.push_back("-d");
  auto sync = RunCsync2(ctx, runner, *bin, args, n.p, n.host.places);
  d["output"] = commands::TrimAndCut(sync.out, kOutputLimit);
  d["files_transferred"] = ListOrNull(ParseCsync2Transferred(sync.out));
  d["errors"] = ListOrNull(ParseCsync2Errors(sync.out));
  d["dirty"] =
      clustersync::ParseCsync2Dirty(RunCsync2(ctx, runner, *bin, {"-M"}, n.p, n.host.places).out);
  if (sync.error) {
    return d.Fail("sync", sync.error->message());
  }
  if (!dry_run) d["last_success_unix"] = WriteCsync2LastSuccess(n);
  return d.Result(true);
}

commands::CommandResult ClusterSyncConflicts(const Context& ctx, const Node& n,
                                             const ClusterSyncPayload& pl) {
  exec::Runner& runner = n.runner;
  commands::Report d(Detail{{"action", "conflicts"}, {"local_name", pl.LocalName}});
  auto bin = LookCsync2(n);
  if (!bin) return d.Fail(std::string(kCsync2NotFound));
  if (!FileExists(paths::Csync2Cfg())) {
    return d.Fail(fmt::format("csync2.cfg not present at {}", paths::Csync2Cfg()));
  }
  auto r = RunCsync2(ctx, runner, *bin, {"-T"}, n.p, n.host.places);
  const auto conflicts = clustersync::ParseCsync2ConflictTable(r.out);
  d["conflicts"] = clustersync::ToJSON(conflicts);
  d["output"] = commands::TrimAndCut(r.out, kOutputLimit);
  d["conflict_count"] = conflicts.size();
  // csync2 -T says "in sync" with exit status 2 and no output.
  const bool in_sync = r.exit_code == 2 && TrimSpace(r.out).empty();
  if (!r.error || in_sync || !conflicts.empty() || !LooksLikeCsync2HardError(r.out, r.error)) {
    return d.Result(true);
  }
  return d.Fail(r.error->message());
}

commands::CommandResult ClusterSyncResolve(const Context& ctx, const Node& n,
                                           const ClusterSyncPayload& pl) {
  exec::Runner& runner = n.runner;
  commands::Report d(Detail{
      {"action", "resolve"}, {"local_name", pl.LocalName}, {"path", pl.Path}, {"force", pl.Force}});
  const std::string cfg_path = paths::Csync2Cfg();
  auto text = ReadFile(cfg_path, 16 << 20);
  if (!text) return d.Fail(fmt::format("csync2.cfg not present at {}", cfg_path));
  std::vector<std::string> allowed = clustersync::ParseCsync2Cfg(*text).includes;
  if (allowed.empty())
    allowed.assign(std::begin(kDefaultResolveDirs), std::end(kDefaultResolveDirs));
  if (auto s = AllowlistedResolvePath(pl.Path, allowed, DenyList(n.p, paths::Csync2Dir())); !s) {
    return d.Fail(s.error().message());
  }
  auto bin = LookCsync2(n);
  if (!bin) return d.Fail(std::string(kCsync2NotFound));
  auto force = RunCsync2(ctx, runner, *bin, {"-f", pl.Path}, n.p, n.host.places);
  d["force_output"] = commands::TrimAndCut(force.out, kOutputLimit);
  if (force.error) {
    return d.Fail("force", force.error->message());
  }
  if (auto s = RefuseUncleanDirtyPaths(RunCsync2(ctx, runner, *bin, {"-M"}, n.p, n.host.places));
      !s) {
    return d.Fail("sync", s.error().message());
  }
  auto sync = RunCsync2(ctx, runner, *bin, {"-x", "-v"}, n.p, n.host.places);
  d["output"] = commands::TrimAndCut(sync.out, kOutputLimit);
  d["files_transferred"] = ListOrNull(ParseCsync2Transferred(sync.out));
  if (sync.error) {
    return d.Fail("sync", sync.error->message());
  }
  d["last_success_unix"] = WriteCsync2LastSuccess(n);
  return d.Result(true);
}

commands::CommandResult ClusterSyncProbe(const Context& ctx, const Node& n,
                                         const ClusterSyncPayload& pl) {
  const ClusterSyncHost& host = n.host;
  std::string os_host;
  if (auto h = host.hostname()) os_host = *h;
  const bool hostname_ok = !pl.LocalName.empty() && pl.LocalName == os_host;
  // Every peer is dialled at once, so the whole probe takes one connect
  // timeout however many peers there are (the parser caps their number).
  const Context probe_ctx = ctx.WithTimeout(kProbeDeadline);
  std::vector<json::OrderedJson> rows(pl.Peers.size());
  {
    std::vector<std::jthread> dials;
    for (std::size_t i = 0; i < pl.Peers.size(); ++i) {
      const auto& peer = pl.Peers[i];
      const std::string target(StripPort(peer.Address));
      rows[i] = {{"hostname", peer.Hostname}, {"address", target}, {"ok", false}};
      const auto ip = ParseIP(target);
      if (ip && (IsLoopbackIP(*ip) || IsUnspecifiedIP(*ip))) {
        rows[i]["error"] = "loopback or unspecified address cannot be used as a peer";
        continue;
      }
      const std::string hp = target.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", target, kCsync2Port)
                                 : fmt::format("{}:{}", target, kCsync2Port);
      dials.emplace_back([&host, &probe_ctx, &row = rows[i], hp] {
        if (auto took = host.dial(probe_ctx, hp)) {
          row["ok"] = true;
          if (took->count() > 0) row["latency_ms"] = static_cast<std::int64_t>(took->count());
        } else {
          row["error"] = took.error().message();
        }
      });
    }
  }
  auto results = json::OrderedJson::array();
  auto probes = nlohmann::json::array();
  int ok = 0, failed = 0;
  for (auto& r : rows) {
    (r["ok"].get<bool>() ? ok : failed)++;
    nlohmann::json plain = nlohmann::json::object();
    for (const auto& [k, v] : r.items()) plain[k] = nlohmann::json(v);
    probes.push_back(std::move(plain));
    results.push_back(std::move(r));
  }
  const std::string collected_at = FormatRFC3339(n.clock.Now());
  json::OrderedJson file = {{"collected_at", collected_at}};
  if (!pl.LocalName.empty()) file["local_name"] = pl.LocalName;
  file["hostname_ok"] = hostname_ok;
  if (!os_host.empty()) file["os_hostname"] = os_host;
  file["peers"] = results;
  auto encoded = json::Encode(file, 2);
  if (encoded) {
    (void)MkdirAll(n.p.StateDir(), 0755);
    (void)n.files.WriteAtomic(n.p.Csync2ProbeFile(), *encoded, 0644);
  }
  commands::Report d(Detail{{"action", "probe"},
                            {"local_name", pl.LocalName},
                            {"os_hostname", os_host},
                            {"hostname_ok", hostname_ok},
                            {"peer_probes", std::move(probes)},
                            {"peers_ok", ok},
                            {"peers_failed", failed},
                            {"collected_at", collected_at},
                            {"probe_persisted", encoded.has_value()}});
  return d.Result(true);
}

}  // namespace nv::clustersync::csync2
