#include "apply/apply.h"

#include <sys/stat.h>

#include <algorithm>

#include "apply/certs.h"
#include "apply/committed_render.h"
#include "apply/defaults.h"
#include "apply/journal.h"
#include "base/files.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "commands/handler.h"
#include "nginxpolicy/blocklist.h"
#include "nginxrender/certs.h"
#include "nginxrender/pow_secret.h"
#include "nginxrender/text.h"
#include "nginxrender/tree.h"
#include "nodelogs/nodelogs.h"

namespace nv::apply {
namespace {

using commands::CommandResult;
using nginxrender::NginxRunResult;
using nlohmann::json;

// Whether a fallback or placeholder pair is missing, so that the node's name
// is needed to make one. Placeholders are wanted for the failover sites whose
// pair is incomplete (a superset of what EnsurePlaceholderLECerts writes:
// it also spares sites with a custom certificate that is still valid).
bool PairsMissing(const std::string& certs_dir, const nginxpolicy::Policy& policy) {
  if (!nginxrender::PairInPlace(JoinPath({certs_dir, "node-fallback.crt"}),
                                JoinPath({certs_dir, "node-fallback.key"}))) {
    return true;
  }
  if (!policy.sites) return false;
  for (const auto& site : nginxpolicy::Items(policy.sites->items)) {
    if (!site.enable || !site.tls || !site.tls->enable || !site.ssl_failover) continue;
    std::string slug = nginxrender::siteMaintSlug(site);
    if (slug.empty()) continue;
    std::string le = JoinPath({certs_dir, "le", slug});
    if (!nginxrender::PairInPlace(le + ".crt", le + ".key")) return true;
  }
  return false;
}

std::string ErrText(const NginxRunResult& r) { return r.Err ? r.Err->message() : ""; }

constexpr auto kUnitStateLimit = std::chrono::seconds(10);
// Past systemd's own default start limit (90 s), so that systemd ends a
// start that hangs and reports it.
constexpr auto kUnitStartLimit = std::chrono::seconds(100);

bool SystemdManages(const std::string& run_dir) {
  struct stat st {};
  return ::stat(run_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<nginxpolicy::Policy> loadPolicy(const std::string& bundle_path) {
  auto raw = ReadFile(bundle_path);
  if (!raw) return Fail(Wrap(raw.error(), "read bundle {}", bundle_path));
  auto sc = bundle::Decode(*raw);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", bundle_path));
  return nginxpolicy::Parse(sc->bundle);
}

nginxrender::Options ComparingRenderOptions(const paths::Paths& p, const config::Nginx& nginx,
                                            bool modsecurity,
                                            const nginxrender::HostDecisions* hosts,
                                            const Clock& clock) {
  nginxrender::Options o =
      nginxrender::DefaultOptions(p, nginx.summary_file, nginx.events_file, clock);
  o.ModSecurityAvailable = modsecurity;
  if (auto secret = ReadFile(nginxrender::PowSecretFile(p))) {
    o.PowFallbackSecret = std::string(TrimSpace(*secret));
  }
  o.DecidedHosts = hosts;
  return o;
}

Applier::Applier(const Host& host, Deps deps)
    : d_(std::move(deps)),
      nginx_(d_.cfg.ResolvedNginx(d_.p)),
      runner_(host.runner),
      clock_(host.clock),
      files_(host.files) {
  if (!d_.log_dirs.site_logs) d_.log_dirs.site_logs = nodelogs::EnsureSiteLogsDir;
  if (!d_.log_dirs.webapp_logs) d_.log_dirs.webapp_logs = nodelogs::EnsureWebappLogsDir;
  if (!d_.log_dirs.webapp_site_logs) {
    d_.log_dirs.webapp_site_logs = nodelogs::EnsureWebappSiteLogsDir;
  }
  if (!d_.probe) {
    d_.probe = [this](const Context& ctx, const std::vector<std::string>& argv) {
      return defaultPostApplyProbeRunner(ctx, argv, runner_);
    };
  }
}

NginxRunResult Applier::Run(const Context& ctx, const std::vector<std::string>& args) {
  return nginxrender::RunNginx(ctx, nginx_.bin, args, runner_);
}

bool Applier::detectModSecurity(const Context& ctx) {
  ModSecurityCheck c = DetectModSecurity(ctx, nginx_, runner_);
  if (c.ran) version_output_ = std::move(c.version_output);
  return c.available;
}

NginxLayout Applier::Layout(const Context& ctx) {
  if (version_output_.empty()) {
    if (NginxRunResult v = Run(ctx, {"-V"}); v.Ok()) version_output_ = v.Output;
  }
  return ReadLayout(version_output_, nginx_.reload_args);
}

NginxRunResult Applier::Reload(const Context& ctx) {
  if (auto s = CheckNginxVerb(nginx_.reload_args, "s", "reload_args"); !s) {
    NginxRunResult refused;
    refused.Bin = nginxrender::ResolveBin(nginx_.bin, runner_).first;
    refused.Skipped = refused.Bin.empty();
    refused.Output = s.error().message();
    if (!refused.Skipped) refused.Err = s.error();
    return refused;
  }
  const ReloadWatch watch = ReloadWatch::Before(Layout(ctx));
  auto limit = d_.reload_confirm_limit;
  if (load_time_) {
    limit = std::min(limit, *load_time_ + std::max<std::chrono::milliseconds>(
                                              std::chrono::seconds(5), *load_time_ / 2));
  }
  const auto sent = std::chrono::steady_clock::now();
  NginxRunResult r = Run(ctx, nginx_.reload_args);
  if (!r.Ok()) return r;
  if (auto s = watch.Confirm(ctx, limit, clock_); !s) {
    r.Output += (r.Output.empty() ? "" : "\n") + s.error().message();
    r.Err = s.error();
  } else if (watch.Watching()) {
    load_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
  }
  return r;
}

Result<nginxrender::Options> Applier::renderOptions() const {
  nginxrender::Options o =
      nginxrender::DefaultOptions(d_.p, nginx_.summary_file, nginx_.events_file, clock_);
  o.ResolveHost = d_.resolve_host;
  auto secret = nginxrender::EnsurePowSecret(files_, nginxrender::PowSecretFile(d_.p));
  if (!secret) return Fail(secret.error());
  o.PowFallbackSecret = std::move(*secret);
  return o;
}

Status Applier::RenderPending(const Context& ctx, const nginxpolicy::Policy& policy) {
  auto opts = renderOptions();
  if (!opts) return Fail(opts.error());
  opts->ModSecurityAvailable = detectModSecurity(ctx);
  modsecurity_used_ = opts->ModSecurityAvailable;
  opts->Lookups = ctx;
  // The host is read only when there are deny entries to judge; one that
  // could not be read cannot tell its own addresses from the entries, and
  // leaving every entry out would commit an empty blocklist as a success.
  if (d_.never_deny && !nginxpolicy::EnabledBlocklistEntries(policy).empty()) {
    HostNeverDeny host = d_.never_deny(ctx);
    if (host.unreadable) {
      return Fail(Wrap(*host.unreadable, "the host was not read to judge the blocklist"));
    }
    opts->NeverDeny = std::move(host.prefixes);
  }
  auto art = nginxrender::Render(policy, *opts);
  if (!art) return Fail(art.error());
  // The tree carries what its render read besides the bundle: swapped in
  // with it, or not at all.
  if (auto s = AddNeverDenyRecord(*art, opts->NeverDeny); !s) return s;
  if (auto s = nginxrender::AddHostDecisionsRecord(*art, art->Hosts); !s) return s;
  rendered_ = true;
  last_warnings_ = art->Warnings;
  last_hosts_ = art->Hosts;
  return nginxrender::WritePending(files_, d_.p, *art);
}

Status Applier::ValidatePending(const Context& ctx, NginxRunResult& run) {
  if (auto s = nginxrender::CheckTestArgs(nginx_.validate_args); !s) return s;
  return nginxrender::WithPendingIncludes(files_, d_.p, [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    run = Run(ctx, nginx_.validate_args);
    if (run.Err) return Fail(*run.Err);
    // The test loads the tree (the Lua initialisation included) as a reload
    // of it will: the measure of how long the reload may take.
    if (run.Ok()) {
      load_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    return {};
  });
}

Status Applier::EnsureNodeCerts(const Context& ctx, const nginxpolicy::Policy& policy) {
  const std::string certs = d_.p.CertsDir();
  if (!PairsMissing(certs, policy)) return {};
  const std::string host = nodeIdentity(ctx, d_.identity);
  // A lookup the end of the apply cut short is no answer: the name it fell
  // back to would stay in the pair.
  if (auto ended = ctx.Err()) return Fail(*ended);
  if (auto s = nginxrender::EnsureNodeFallbackCert(files_, certs, host, clock_); !s) return s;
  return nginxrender::EnsurePlaceholderLECerts(files_, certs, &policy, host, clock_);
}

void Applier::RestorePrevious(const Context& ctx, json& detail, std::string_view log_text) {
  auto restored = nginxrender::RestorePreviousActive(d_.p);
  if (!restored) {
    d_.log->Printf("{}: {}", log_text, restored.error());
    detail["rollback_error"] = restored.error().message();
    return;
  }
  if (!*restored) return;
  detail["rolled_back"] = true;
  NginxRunResult again = Reload(ctx);
  if (again.Skipped) {
    detail["rollback_reload_skipped"] = true;
  } else if (!again.Ok()) {
    detail["rollback_reload_output"] = again.Output;
  }
}

std::optional<Error> Applier::runPostApplyProbe(const Context& ctx, json& detail) {
  auto [settings, write_mode] = d_.cfg.ResolvedVhostctl();
  (void)write_mode;
  if (!settings.PostApplyProbeEnabled) return std::nullopt;
  detail["vhostctl_post_apply_probe_enabled"] = true;
  if (settings.PostApplyProbeCommand.empty()) {
    detail["post_apply_probe_skipped"] = "empty_command";
    return std::nullopt;
  }
  detail["post_apply_probe_command"] = settings.PostApplyProbeCommand;
  ProbeRun run = runProbeWithRetry(ctx, d_.probe, settings.PostApplyProbeCommand, d_.probe_timing,
                                   *d_.log, clock_);
  if (run.attempts > 1) detail["post_apply_probe_attempts"] = run.attempts;
  if (run.error) {
    detail["post_apply_probe_output"] = run.output;
    return run.error;  // the caller rolls back
  }
  detail["post_apply_probe"] = "ok";
  if (!TrimSpace(run.output).empty()) detail["post_apply_probe_output"] = run.output;
  return std::nullopt;
}

NginxRunResult Applier::StartNginx(const Context& ctx) {
  // The flags the node passes nginx, without the signal: the master it
  // starts reads the configuration a reload would have. nginx leaves the
  // session it was started in as it becomes a daemon.
  std::vector<std::string> args;
  for (std::size_t i = 0; i < nginx_.reload_args.size(); ++i) {
    if (nginx_.reload_args[i] == "-s") {
      ++i;
      continue;
    }
    args.push_back(nginx_.reload_args[i]);
  }
  return Run(ctx, args);
}

Applier::UnitFound Applier::StartFailedUnit(const Context& ctx, const std::string& unit) {
  auto systemctl = runner_.Find("systemctl");
  if (!systemctl) {
    d_.log->Printf("apply: recover: nginx is not running and systemctl is missing; left stopped");
    return UnitFound::kUnknown;
  }
  // A unit systemd does not know reads "inactive" as one stopped by hand
  // does: its load state tells them apart.
  exec::Output load =
      runner_.Run(ctx.WithTimeout(kUnitStateLimit),
                  {.argv = {*systemctl, "show", "--property=LoadState", "--value", "--", unit},
                   .capture = exec::Capture::kCombined});
  if (!load.error && TrimSpace(load.out) == "not-found") {
    d_.log->Printf("apply: recover: nginx is not running and has no unit {}", unit);
    return UnitFound::kNotFound;
  }
  exec::Output state = runner_.Run(
      ctx.WithTimeout(kUnitStateLimit),
      {.argv = {*systemctl, "is-active", "--", unit}, .capture = exec::Capture::kCombined});
  const std::string_view active = TrimSpace(state.out);
  // A unit stopped by hand is inactive: only one whose start or process
  // failed is started again.
  if (active != "failed") {
    d_.log->Printf("apply: recover: nginx is not running and {} is {}; left as it is", unit,
                   active.empty() ? "unknown" : active);
    return UnitFound::kFound;
  }
  exec::Output started =
      runner_.Run(ctx.WithTimeout(kUnitStartLimit),
                  {.argv = {*systemctl, "start", "--", unit}, .capture = exec::Capture::kCombined});
  if (started.error) {
    d_.log->Printf("apply: recover: systemctl start {}: {}: {}", unit, started.error->message(),
                   TrimSpace(started.out));
    return UnitFound::kFound;
  }
  d_.log->Printf("apply: recover: {} had failed; started it", unit);
  return UnitFound::kFound;
}

ApplyJournal Applier::Journal(const Context& ctx, bool committed, const CertUndo& undo) {
  return {.committed = committed,
          .undo = undo,
          .boot_id = ReadBootID(d_.boot_id_file),
          .nginx_ran = NginxRuns(ctx)};
}

std::optional<bool> Applier::NginxRuns(const Context& ctx) {
  auto [bin, found] = nginxrender::ResolveBin(nginx_.bin, runner_);
  if (!found) return std::nullopt;
  return MasterRan(Layout(ctx), bin);
}

void Applier::ResumeNginx(const Context& ctx, bool rebooted) {
  const NginxLayout layout = Layout(ctx);
  auto [bin, found] = nginxrender::ResolveBin(nginx_.bin, runner_);
  const MasterState master = ReadMasterState(layout.pid_file, found ? bin : "");
  if (master == MasterState::kRunning) {
    NginxRunResult r = Reload(ctx);
    if (!r.Skipped && !r.Ok()) d_.log->Printf("apply: recover: reload: {}", ErrText(r));
    return;
  }
  // Without a master (the boot's start failed on a pair cut in half, say)
  // nothing would serve until an operator came. A master the agent started
  // itself would belong to the agent's service: systemd would kill it with
  // the agent (a stop, a crash restart, an upgrade) and hold it in the
  // agent's sandbox, and nginx's own unit could no longer start.
  if (!found) return;
  // An nginx with no unit of its own (built by hand, say) is run as where
  // no service manager runs.
  if (SystemdManages(d_.systemd_run_dir) &&
      StartFailedUnit(ctx, NginxUnitFor(bin)) != UnitFound::kNotFound) {
    return;
  }
  // No service manager keeps why nginx is down. A master that exits
  // removes its pid file; one that left it behind died. A host that went
  // down took nginx and its pid file (on /run, a tmpfs) with it, and nothing
  // here starts nginx at boot; in the same boot an nginx without a pid file
  // was stopped on purpose.
  if (master == MasterState::kNoPidFile && !rebooted) {
    d_.log->Printf("apply: recover: nginx is not running and left no pid file; left stopped");
    return;
  }
  NginxRunResult r = StartNginx(ctx);
  if (r.Skipped) return;
  if (!r.Ok()) {
    d_.log->Printf("apply: recover: start nginx: {}", ErrText(r));
    return;
  }
  if (master == MasterState::kNoPidFile) {
    d_.log->Printf(
        "apply: recover: the host restarted during the interrupted change (another boot id) and "
        "nothing started nginx again; started it");
    return;
  }
  d_.log->Printf("apply: recover: nginx had died (its pid file {} outlived it); started it",
                 layout.pid_file);
}

Status Applier::recoverInterrupted(const Context& ctx, std::vector<std::string>* not_restored) {
  // Writes cut short left their temporary files, some holding replaced
  // private keys; nothing else writes these directories meanwhile.
  for (const auto& path : removeLeftoverTemporaries(d_.p)) {
    d_.log->Printf("apply: recover: removed leftover temporary file {}", path);
  }
  auto journal = readApplyJournal(d_.p);
  if (!journal) {
    // Unreadable: its undo is lost either way; the tree is still recovered
    // by the rule that holds without a journal.
    d_.log->Printf("apply: recover: {}; discarding it", journal.error());
    if (auto s = dropApplyJournal(d_.p); !s) return s;
    journal = std::optional<ApplyJournal>();
  }
  const bool committed = *journal && (*journal)->committed;
  // A boot id unknown on either side tells nothing: nginx is then judged as
  // within one boot.
  const std::string boot_now = ReadBootID(d_.boot_id_file);
  const bool rebooted = *journal && !(*journal)->boot_id.empty() && !boot_now.empty() &&
                        (*journal)->boot_id != boot_now;
  // An nginx stopped by hand before the change was not taken down by the
  // restart of the host, and stays down.
  const bool stopped_before = *journal && (*journal)->nginx_ran == false;
  if (rebooted && stopped_before) {
    d_.log->Printf(
        "apply: recover: nginx was stopped when the interrupted change began; not started after "
        "the restart of the host");
  }
  auto switched = nginxrender::RecoverInterruptedSwitch(d_.p, committed);
  if (!switched) return Fail(Wrap(switched.error(), "apply: recover"));
  // Every entry that can go back does; one that cannot (its directory is
  // gone, say) is reported rather than left to stop every later apply, as
  // a journal kept for it would.
  std::size_t certs = 0;
  if (*journal && !committed) {
    for (const auto& saved : (*journal)->undo.saved()) {
      if (auto s = restorePrior(files_, saved.prior, saved.key); !s) {
        const std::string why =
            fmt::format("could not put back {}: {}", saved.prior.path, s.error().message());
        d_.log->Printf("apply: recover: {}", why);
        if (not_restored) not_restored->push_back(why);
      } else if (saved.prior.kind != PriorEntry::Kind::kAbsent) {
        ++certs;
      }
    }
  }
  if (*switched || certs > 0) {
    d_.log->Printf("apply: recovered an interrupted apply ({}{}{})",
                   *switched ? "live tree put back" : "", *switched && certs > 0 ? ", " : "",
                   certs > 0 ? "certificates put back" : "");
  }
  // nginx loads what was put back, and runs again after a host that went
  // down in the middle of a change; with no interrupted work found, nginx
  // is left as it is.
  if (*switched || certs > 0 || rebooted) ResumeNginx(ctx, rebooted && !stopped_before);
  if (*journal) return dropApplyJournal(d_.p);
  return {};
}

bool Applier::recoverFirst(const Context& ctx, commands::Report& d) {
  std::vector<std::string> not_restored;
  if (auto s = recoverInterrupted(ctx, &not_restored); !s) {
    d.Failed("recover", s.error().message());
    return false;
  }
  if (!not_restored.empty()) d["recover_not_restored"] = not_restored;
  return true;
}

std::optional<nginxpolicy::Policy> Applier::beginApply(const Context& ctx,
                                                       const std::string& bundle_path,
                                                       commands::Report& d, CertUndo& undo) {
  // An earlier apply cut short is finished first: its activation would
  // otherwise throw the last committed tree away.
  if (!recoverFirst(ctx, d)) return std::nullopt;
  // Pairs this apply replaced go back whenever it does not commit: the live
  // configuration names those files, and a later restart must find them.
  d.OnFailure([this, &undo] { restoreCerts(undo); });
  auto policy = loadPolicy(bundle_path);
  if (!policy) {
    d.Failed("render", policy.error().message());
    return std::nullopt;
  }
  if (auto err = stageBundleCerts(ctx, bundle_path, d.detail(), undo)) {
    d.Failed("certs", *err);
    return std::nullopt;
  }
  return std::move(*policy);
}

void Applier::EnsureLogDirs(nginxpolicy::Policy& policy, commands::Report& d,
                            std::vector<std::string>& warnings) {
  if (auto s = d_.log_dirs.site_logs(); !s) {
    d_.log->Printf("apply_config: ensure site logs dir: {}", s.error());
    d["site_logs_dir_warning"] = s.error().message();
  }
  const Status webapps = d_.log_dirs.webapp_logs();
  if (!webapps) {
    d_.log->Printf("apply_config: ensure webapp logs dir: {}", webapps.error());
    d["webapp_logs_dir_warning"] = webapps.error().message();
  }
  if (!policy.sites || !policy.sites->items) return;
  for (auto& site : *policy.sites->items) {
    if (!site.enable) continue;
    const std::string& which = site.id.empty() ? site.name : site.id;
    auto s = d_.log_dirs.webapp_site_logs(which);
    if (s) continue;
    d_.log->Printf("apply_config: ensure webapp site logs dir {}: {}", Quote(which), s.error());
    // nginx's master opens the site's logs when it loads the tree: one that
    // cannot be opened fails the test of every apply and the next start.
    // Only the site goes; a parent that failed is every site's problem,
    // which nginx's test reports.
    if (!webapps) continue;
    site.enable = false;
    warnings.push_back(fmt::format("site {} left out: its log directory cannot be used: {}",
                                   Quote(which), s.error().message()));
  }
}

CommandResult Applier::builtinApply(const Context& ctx, const std::string& bundle_path) {
  commands::Report d = commands::Report::Builtin();
  modsecurity_used_ = false;
  rendered_ = false;
  last_warnings_.clear();
  last_hosts_.clear();
  CertUndo undo;
  auto policy = beginApply(ctx, bundle_path, d, undo);
  if (!policy) return d.Result(false);

  std::vector<std::string> left_out;
  EnsureLogDirs(*policy, d, left_out);
  if (auto s = RenderPending(ctx, *policy); !s) return d.Fail("render", s.error());
  last_warnings_.insert(last_warnings_.begin(), left_out.begin(), left_out.end());
  // What the render left out reaches the control plane and the log, once.
  if (!last_warnings_.empty()) {
    d["warnings"] = last_warnings_;
    for (const auto& w : last_warnings_) d_.log->Printf("apply_config: {}", w);
  }

  if (auto s = EnsureNodeCerts(ctx, *policy); !s) return d.Fail("certs", s.error());

  NginxRunResult vr;
  Status checked = ValidatePending(ctx, vr);
  if (!checked) {
    if (vr.Err) {
      d["validate_output"] = vr.Output;
      d["nginx_bin"] = vr.Bin;
    }
    return d.Fail("validate", checked.error());
  }
  if (vr.Skipped) {
    d_.log->Printf(
        "apply_config: no nginx/openresty binary found (configured {}); skipped validate (no-op)",
        Quote(nginx_.bin));
    d["validate_skipped"] = true;
  } else {
    d["nginx_bin"] = vr.Bin;
  }
  // Nothing is changed once the apply's context has ended (a stop, the
  // command's deadline): where no nginx runs, no failing run of it would
  // stop the switch, and a stopped apply would commit.
  if (auto ended = ctx.Err()) return d.Fail("validate", *ended);

  // The default pages go before the switch, so that a page the policy gets
  // wrong leaves the old tree active and nginx untouched.
  auto pages = applyOpenRestyDefaults(files_, d_.p, *policy, clock_);
  if (!pages) return d.Fail("openresty_defaults", pages.error());
  d["openresty_defaults"] = *pages;

  // From here the committed tree is the previous one until the commit.
  if (auto s = keepApplyJournal(files_, d_.p, Journal(ctx, false, undo)); !s) {
    return d.Fail("activate", s.error());
  }
  if (auto s = nginxrender::Activate(d_.p); !s) return d.Fail("activate", s.error());
  d["activated"] = d_.p.ActiveGeneratedDir();

  NginxRunResult rr = Reload(ctx);
  if (rr.Skipped) {
    d_.log->Printf(
        "apply_config: no nginx/openresty binary found (configured {}); skipped reload (no-op)",
        Quote(nginx_.bin));
    d["reload_skipped"] = true;
  } else if (rr.Ok()) {
    d["nginx_bin"] = rr.Bin;
  } else {
    d["reload_output"] = rr.Output;
    d["nginx_bin"] = rr.Bin;
    // The failure puts the pairs back first: the previous tree, reloaded
    // next, names them.
    d.Failed("reload", ErrText(rr));
    RestorePrevious(ctx, d.detail(), "apply_config: restore previous active failed");
    return d.Result(false);
  }

  if (auto failed = runPostApplyProbe(ctx, d.detail())) {
    d.Failed("probe", failed->message());
    RestorePrevious(ctx, d.detail(), "apply_config: probe rollback restore failed");
    return d.Result(false);
  }

  // The mark comes first: a crash while the previous tree is being
  // forgotten must not bring it back, nor the certificates it used.
  if (auto s = keepApplyJournal(files_, d_.p, Journal(ctx, true, {})); !s) {
    d_.log->Printf("apply_config: mark commit: {}", s.error());
  }
  (void)nginxrender::CommitActivate(d_.p);
  if (auto s = dropApplyJournal(d_.p); !s) d_.log->Printf("apply_config: {}", s.error());
  return d.Done("reload");
}

CommandResult Applier::validate(const Context& ctx, const std::string& command_id,
                                const std::string& payload) {
  commands::Handling h(ctx, d_.p, {"validate", command_id, payload}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  commands::Report d = commands::Report::Builtin();
  auto policy = loadPolicy(d_.p.CurrentBundle());
  if (!policy) return d.Fail("render", policy.error());
  // nginx's test opens every log the tree names, as the apply's does: the
  // directories an apply makes are made here too, and a site the apply
  // would leave out is left out of the test.
  std::vector<std::string> left_out;
  EnsureLogDirs(*policy, d, left_out);
  if (!left_out.empty()) d["warnings"] = left_out;
  if (auto s = RenderPending(ctx, *policy); !s) return d.Fail("render", s.error());
  if (auto s = EnsureNodeCerts(ctx, *policy); !s) return d.Fail("certs", s.error());
  NginxRunResult vr;
  Status checked = ValidatePending(ctx, vr);
  if (!checked) {
    if (vr.Err) d["validate_output"] = vr.Output;
    return d.Fail("validate", checked.error());
  }
  d["validate_skipped"] = vr.Skipped;
  // A stopped validation has validated nothing, with or without an nginx.
  if (auto ended = ctx.Err()) return d.Fail("validate", *ended);
  return d.Done("validate");
}

CommandResult Applier::reloadNginx(const Context& ctx, const std::string& command_id,
                                   const std::string& payload) {
  commands::Handling h(ctx, d_.p, {"reload_nginx", command_id, payload}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  commands::Report d = commands::Report::Builtin();
  NginxRunResult r = Reload(ctx);
  if (!r.Skipped && !r.Ok()) {
    d["reload_output"] = r.Output;
    return d.Fail("reload", ErrText(r));
  }
  d["reload_skipped"] = r.Skipped;
  return d.Done("reload");
}

std::optional<std::string> Applier::stageBundleCerts(const Context& ctx,
                                                     const std::string& bundle_path, json& detail,
                                                     CertUndo& undo) {
  auto certs = loadCerts(bundle_path);
  if (!certs) return certs.error().message();
  // The undo goes to disk before the first pair is replaced: a crash in the
  // middle of the apply must still find the pairs the live tree names.
  CertInstall inst = installCerts(files_, d_.p.CertsDir(), *certs, [&](const CertUndo& u) {
    return keepApplyJournal(files_, d_.p, Journal(ctx, false, u));
  });
  undo = std::move(inst.undo);
  if (!inst.installed.empty()) detail["certs_installed"] = inst.installed;
  if (inst.error) return inst.error->message();
  return std::nullopt;
}

void Applier::restoreCerts(CertUndo& undo) {
  if (auto s = undo.Restore(files_); !s) {
    d_.log->Printf("apply_config: restore replaced certificates: {}", s.error());
    return;
  }
  if (auto s = dropApplyJournal(d_.p); !s) d_.log->Printf("apply_config: {}", s.error());
}

CommandResult Applier::certRenew(const Context& ctx, const std::string& command_id,
                                 const std::string& payload) {
  commands::Handling h(ctx, d_.p, {"cert_renew", command_id, payload}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  commands::Report d = commands::Report::Builtin();
  // An apply cut short is finished first: its journal holds the pairs the
  // live tree names, and this installation keeps one of its own.
  if (!recoverFirst(ctx, d)) return d.Result(false);
  auto certs = loadCerts(d_.p.CurrentBundle());
  if (!certs) return d.Fail("load", certs.error());
  CertInstall inst = installCertsJournaled(
      files_, d_.p, ReadBootID(d_.boot_id_file), [&] { return NginxRuns(ctx); }, d_.p.CertsDir(),
      *certs);
  if (inst.error) return d.Fail("install", *inst.error);
  d["installed"] = inst.installed.empty() ? json(nullptr) : json(inst.installed);
  if (inst.installed.empty()) {
    d["note"] = "no certificates in bundle to deliver";
    return d.Done("install");
  }
  NginxRunResult r = Reload(ctx);
  d.Phase("reload");
  if (!r.Skipped && !r.Ok()) {
    d["reload_output"] = r.Output;
    return d.Result(false);
  }
  d["reload_skipped"] = r.Skipped;
  return d.Result(true);
}

}  // namespace nv::apply
