#include "maint/diagnostics.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/handler.h"
#include "logmask/logmask.h"
#include "nginxrender/nginx_runner.h"

namespace nv::maint {

namespace {

// Journal lines: 25 of them; more than this is never a useful picture.
constexpr std::size_t kJournalCap = 64 * 1024;
// A ruleset with large sets lists to several megabytes; its size is reported.
constexpr std::size_t kRulesetCap = std::size_t{64} << 20;

std::size_t CountNonOverlapping(std::string_view s, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = s.find(needle); pos != std::string_view::npos;
       pos = s.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

json::Json Unavailable() { return json::Json{{"available", false}}; }

}  // namespace

exec::Output diagRun(const Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const commands::Host& host,
                     std::size_t cap) {
  auto path = host.Runner().Find(program);
  if (!path) {
    exec::Output none;
    none.error = Errorf(ErrorCode::kNotFound, "{} not found", program);
    return none;
  }
  exec::Spec spec;
  spec.argv.push_back(*path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture = exec::Capture::kCombined;
  spec.max_output = cap;
  Context limited = ctx.WithTimeout(kDiagTimeout);
  exec::Output out = host.Runner().Run(limited, spec);
  limited.Cancel();
  return out;
}

json::Json diagFailedServices(const Context& ctx, const commands::Host& host) {
  exec::Output got =
      diagRun(ctx, "systemctl", {"--failed", "--no-legend", "--plain", "--type=service"}, host);
  if (!got.ok()) return Unavailable();
  std::vector<std::string> failed;
  std::size_t count = 0;
  for (std::string_view line : SplitLines(got.out)) {
    auto f = Fields(line);
    if (f.empty() || !f[0].ends_with(".service")) continue;
    ++count;
    if (failed.size() < kFailedListed) failed.push_back(logmask::Text(f[0]));
  }
  json::Json rec{{"available", true}, {"failed_count", count}};
  rec["failed"] = failed.empty() ? json::Json(nullptr) : json::Json(failed);
  return rec;
}

json::Json diagJournalErrors(const Context& ctx, const commands::Host& host) {
  exec::Output got =
      diagRun(ctx, "journalctl", {"-p", "err", "-n", "25", "--no-pager", "-q"}, host, kJournalCap);
  if (!got.ok()) return Unavailable();
  std::vector<std::string_view> lines;
  for (std::string_view line : SplitLines(TrimSpace(got.out))) {
    if (!TrimSpace(line).empty()) lines.push_back(line);
  }
  // Programs write anything to the journal, passwords included, and keys
  // one line at a time: the excerpt is masked as one text.
  std::vector<std::string> recent = logmask::Lines(lines);
  json::Json rec{{"available", true}, {"count", recent.size()}};
  rec["recent"] = recent.empty() ? json::Json(nullptr) : json::Json(recent);
  return rec;
}

json::Json diagDisk(const Context& ctx, const commands::Host& host) {
  exec::Output got = diagRun(ctx, "df", {"-P", "-k", "/"}, host);
  if (!got.ok()) return Unavailable();
  auto lines = SplitLines(TrimSpace(got.out));
  if (lines.size() < 2) return Unavailable();
  auto f = Fields(lines.back());
  if (f.size() < 5) return Unavailable();
  std::string_view use = f[4];
  if (use.ends_with('%')) use.remove_suffix(1);
  json::Json rec{{"available", true}, {"use_percent", std::string(use)}};
  if (auto total = ParseInt<std::int64_t>(f[1])) rec["total_kb"] = *total;
  if (auto avail = ParseInt<std::int64_t>(f[3])) rec["available_kb"] = *avail;
  return rec;
}

json::Json diagMemory(const commands::Host& host) {
  auto text = ReadFile(host.meminfo, 1 << 20);
  if (!text) return Unavailable();
  std::map<std::string, std::int64_t, std::less<>> values;
  for (std::string_view line : SplitLines(*text)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string_view name = f[0];
    if (name.ends_with(':')) name.remove_suffix(1);
    if (auto v = ParseInt<std::int64_t>(f[1])) values[std::string(name)] = *v;
  }
  json::Json rec{{"available", true}};
  auto total = values.find("MemTotal");
  if (total == values.end()) return rec;
  rec["total_kb"] = total->second;
  auto avail = values.find("MemAvailable");
  if (avail == values.end()) return rec;
  rec["available_kb"] = avail->second;
  if (total->second > 0) {
    rec["use_percent"] = std::to_string((total->second - avail->second) * 100 / total->second);
  }
  return rec;
}

json::Json diagNginx(const Context& ctx, const std::string& bin,
                     const std::vector<std::string>& args, const commands::Host& host) {
  if (bin.empty()) return Unavailable();
  auto path = host.Runner().Find(bin);
  if (!path) return Unavailable();
  if (auto s = nginxrender::CheckTestArgs(args.empty() ? std::vector<std::string>{"-t"} : args);
      !s) {
    return json::Json{
        {"available", true}, {"bin", *path}, {"status", "error"}, {"output", s.error().message()}};
  }
  exec::Spec spec;
  spec.argv.push_back(*path);
  if (args.empty()) {
    spec.argv.emplace_back("-t");
  } else {
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  }
  spec.capture = exec::Capture::kCombined;
  Context limited = ctx.WithTimeout(kDiagNginxTimeout);
  exec::Output out = host.Runner().Run(limited, spec);
  limited.Cancel();
  json::Json rec{{"available", true}, {"bin", *path}};
  if (out.error) {
    rec["status"] = "error";
    rec["output"] = commands::TrimAndCut(logmask::Text(out.out));
  } else {
    rec["status"] = "ok";
  }
  return rec;
}

json::Json diagFirewall(const Context& ctx, const commands::Host& host) {
  auto nft = host.Runner().Find("nft");
  if (!nft) return Unavailable();
  exec::Output got = diagRun(ctx, *nft, {"list", "ruleset"}, host, kRulesetCap);
  if (!got.ok()) return json::Json{{"available", true}, {"readable", false}};
  const std::size_t rules =
      CountNonOverlapping(got.out, " counter ") + CountNonOverlapping(got.out, "\t\t");
  return json::Json{
      {"available", true}, {"readable", true}, {"rules", rules}, {"bytes", got.out.size()}};
}

json::Json diagConnectivity(const Context& ctx, const ReachabilityProbe& probe) {
  if (!probe) return json::Json{{"evaluable", false}};
  Context limited = ctx.WithTimeout(kDiagTimeout);
  const bool reachable = probe(limited);
  limited.Cancel();
  return json::Json{{"evaluable", true}, {"control_plane_reachable", reachable}};
}

commands::CommandResult DiagnosticsRun(const Context& ctx, const paths::Paths& p,
                                       std::string_view command_id, std::string_view payload,
                                       const std::string& nginx_bin,
                                       const std::vector<std::string>& nginx_args,
                                       const ReachabilityProbe& probe, const commands::Host& host) {
  commands::Handling h(ctx, p, {"diagnostics_run", command_id, payload}, host.Runner());
  if (h.TakenOver()) return h.Outcome();
  json::Json checks = json::Json::object();
  checks["services"] = diagFailedServices(ctx, host);
  checks["journal_errors"] = diagJournalErrors(ctx, host);
  checks["disk"] = diagDisk(ctx, host);
  checks["memory"] = diagMemory(host);
  checks["nginx"] = diagNginx(ctx, nginx_bin, nginx_args, host);
  checks["firewall"] = diagFirewall(ctx, host);
  checks["connectivity"] = diagConnectivity(ctx, probe);

  commands::Report d = commands::Report::Builtin();
  d["collected_at"] = FormatRFC3339(host.Time().Now());
  d["checks"] = std::move(checks);
  return d.Result(true);
}

}  // namespace nv::maint
