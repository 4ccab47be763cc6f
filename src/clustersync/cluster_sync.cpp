// The cluster_sync command: payload, hook, host-name rule, dispatch, and the
// ensure and disable pipelines.
#include "clustersync/cluster_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "clustersync/csync2_config.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_status.h"
#include "commands/handler.h"
#include "commands/tables.h"
#include "dnscheck/dial.h"

namespace nv::clustersync {

namespace {

bool IsBlankText(std::string_view s) { return TrimSpace(s).empty(); }

Result<std::string> GetHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(SysError("gethostname", "", errno));
  return std::string(buf);
}

bool UsrWritable() {
  struct stat st {};
  const std::string dir =
      ::stat("/usr/sbin", &st) == 0 && S_ISDIR(st.st_mode) ? "/usr/sbin" : "/usr";
  std::string tmpl = dir + "/.nv-write-test-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

// One TCP connection attempt to "host:port" or "[v6]:port", 3 seconds at most.
Result<std::chrono::milliseconds> Dial(const Context& ctx, const std::string& host_port) {
  const auto start = std::chrono::steady_clock::now();
  const Context c = ctx.WithTimeout(std::chrono::seconds(3));
  const auto colon = host_port.rfind(':');
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto fd = dnscheck::DialTCP(c, host, port);
  if (!fd) return Fail(Wrap(fd.error(), "dial tcp {}", host_port));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

Error WrapPayload(const Error& e) { return Wrap(e, "commands: invalid cluster_sync payload"); }

Status RequireHostname(const ClusterSyncHost& host, const std::string& local_name) {
  auto h = host.hostname();
  if (!h) return Fail(Wrap(h.error(), "cannot read OS hostname"));
  if (*h != local_name) {
    return Fail(Errorf(
        "hostname mismatch: os hostname {} does not match enrolled local_name {} (refusing to "
        "rewrite the OS hostname)",
        Quote(*h), Quote(local_name)));
  }
  return {};
}

commands::CommandResult EnsureFailed(csync2::Detail d, std::string_view phase, const Error& e) {
  return commands::Report(std::move(d)).Fail(phase, e);
}

}  // namespace

std::int64_t ClusterSyncPayload::Interval() const { return IntervalSeconds.value_or(60); }

Result<ClusterSyncPayload> ParseClusterSyncPayload(std::string_view payload) {
  if (payload.empty() || payload == "null") {
    return Fail(Error("commands: empty cluster_sync payload"));
  }
  auto doc = json::Parse(payload);
  if (!doc) return Fail(WrapPayload(doc.error()));
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(WrapPayload(Errorf("json: want an object, got {}", json::KindName(*doc))));
  }
  ClusterSyncPayload pl;
  json::ObjectReader r(*doc, "ClusterSyncPayload");
  Status s = r.Get("action", &pl.Action);
  if (s) s = r.Get("local_name", &pl.LocalName);
  if (s) s = r.Get("cfg", &pl.Cfg);
  if (s) s = r.Get("key", &pl.Key);
  if (s) s = r.Get("interval_seconds", &pl.IntervalSeconds);
  if (s) s = r.Get("path", &pl.Path);
  if (s) s = r.Get("force", &pl.Force);
  if (s) {
    s = r.GetObjects("peers", "ClusterSyncPeer",
                     [&](std::size_t, const json::ObjectReader& pr) -> Status {
                       ClusterSyncPeer peer;
                       Status ps = pr.Get("hostname", &peer.Hostname);
                       if (ps) ps = pr.Get("address", &peer.Address);
                       if (ps) pl.Peers.push_back(std::move(peer));
                       return ps;
                     });
  }
  if (!s) return Fail(WrapPayload(s.error()));
  pl.Action = std::string(TrimSpace(pl.Action));
  pl.LocalName = std::string(TrimSpace(pl.LocalName));
  pl.Path = std::string(TrimSpace(pl.Path));
  pl.Force = std::string(TrimSpace(pl.Force));
  if (!commands::kClusterSyncActions.Contains(pl.Action)) {
    return Fail(Errorf("commands: invalid cluster_sync action {}", Quote(pl.Action)));
  }
  if (pl.Action != "disable" && pl.Action != "probe" && pl.LocalName.empty()) {
    return Fail(Errorf("commands: cluster_sync {} requires local_name", pl.Action));
  }
  if (pl.Action == "ensure") {
    if (IsBlankText(pl.Cfg)) return Fail(Error("commands: cluster_sync ensure requires cfg"));
    if (pl.Cfg.find('\0') != std::string::npos) {
      return Fail(Error("commands: cluster_sync cfg contains NUL"));
    }
    if (pl.IntervalSeconds &&
        (*pl.IntervalSeconds < kMinSyncInterval || *pl.IntervalSeconds > kMaxSyncInterval)) {
      return Fail(Errorf("commands: interval_seconds must be between {} and {}", kMinSyncInterval,
                         kMaxSyncInterval));
    }
  }
  if (pl.Action == "resolve") {
    if (pl.Path.empty()) return Fail(Error("commands: cluster_sync resolve requires path"));
    if (pl.Force != "local")
      return Fail(Error("commands: cluster_sync resolve requires force=local"));
  } else if (!pl.Force.empty() && pl.Force != "local") {
    return Fail(Errorf("commands: invalid cluster_sync force {}", Quote(pl.Force)));
  }
  std::vector<ClusterSyncPeer> kept;
  for (auto& peer : pl.Peers) {
    peer.Hostname = std::string(TrimSpace(peer.Hostname));
    peer.Address = std::string(TrimSpace(peer.Address));
    if (peer.Hostname.empty() || peer.Address.empty()) continue;
    if (!commands::kPeerNamePattern.Matches(peer.Hostname)) {
      return Fail(Errorf("commands: invalid peer hostname {}", Quote(peer.Hostname)));
    }
    kept.push_back(std::move(peer));
  }
  if (kept.size() > kMaxProbePeers) {
    return Fail(Errorf("commands: cluster_sync takes at most {} peers, got {}", kMaxProbePeers,
                       kept.size()));
  }
  pl.Peers = std::move(kept);
  return pl;
}

ClusterSyncHost DefaultClusterSyncHost() {
  return ClusterSyncHost(GetHostname, UsrWritable, Dial,
                         [](const Context& ctx, exec::Runner& runner) {
                           return csync2::DetectSystemdLive(ctx, runner);
                         });
}

// Takes the csync2 lock within the host's lock wait. With stop_supervisor
// the supervisor's run is cancelled again on every try, so a run that
// starts in between ends as well.
bool Csync2Runtime::Impl::LockCsync2(const Context& ctx, std::unique_lock<std::mutex>& lk,
                                     bool stop_supervisor) {
  const auto until = clock_.SteadyNow() + host_.lock_wait;
  while (true) {
    if (stop_supervisor) CancelSupervisorRun();
    if (lk.try_lock()) return true;
    if (clock_.SteadyNow() >= until) return false;
    if (clock_.WaitFor(ctx, std::chrono::milliseconds(20))) return false;
  }
}

commands::CommandResult Csync2Runtime::Impl::Ensure(const Context& ctx,
                                                    const ClusterSyncPayload& pl) {
  using namespace csync2;
  const paths::Paths& p = p_;
  Detail d = {{"action", "ensure"}, {"local_name", pl.LocalName}};
  const std::string dir = paths::Csync2Dir();
  const auto deny = WriteDenyList(p, dir);
  if (auto s = ValidateCsync2Cfg(pl.Cfg, deny, dir, host_.places); !s)
    return EnsureFailed(std::move(d), "cfg", s.error());
  if (auto s = CheckCsync2PlacesOnDisk(pl.Cfg); !s)
    return EnsureFailed(std::move(d), "cfg", s.error());
  auto bin = EnsureCsync2Binary(ctx, node(), d);
  if (!bin) return EnsureFailed(std::move(d), "install", bin.error());
  d["binary"] = *bin;
  if (auto s = MkdirAll(dir, 0750); !s)
    return EnsureFailed(std::move(d), "write", WithSandboxHint(s.error()));
  // The listener reads both files when it starts: it is restarted only when
  // one of them changes, or changed after it started (an ensure that failed
  // part-way), since a restart refuses the peers meanwhile.
  const auto old_cfg = ReadFile(paths::Csync2Cfg(), 16 << 20);
  const auto old_key = ReadFile(paths::Csync2Key(), 1 << 20);
  ListenerRestart restart{.files_changed = !old_cfg || *old_cfg != pl.Cfg,
                          .stale = !ListenerStartedAfterItsFiles()};
  if (auto s = WriteCsync2File(files_, paths::Csync2Cfg(), pl.Cfg, 0640); !s) {
    return EnsureFailed(std::move(d), "write", WithSandboxHint(s.error()));
  }
  d["cfg_written"] = true;
  if (!IsBlankText(pl.Key)) {
    if (auto s = WriteCsync2File(files_, paths::Csync2Key(), pl.Key, 0600); !s) {
      return EnsureFailed(std::move(d), "write", WithSandboxHint(s.error()));
    }
    d["key_written"] = true;
    restart.files_changed = restart.files_changed || !old_key || *old_key != pl.Key;
  } else if (!FileExists(paths::Csync2Key())) {
    return EnsureFailed(
        std::move(d), "write",
        Error("cluster_sync ensure requires key on first enable (PSK file missing)"));
  } else {
    d["key_written"] = false;
  }
  const auto cfg = clustersync::ParseCsync2Cfg(pl.Cfg);
  if (auto s = EnsureCsync2Dirs(pl.Cfg, deny, host_.places); !s) {
    return EnsureFailed(std::move(d), "dirs", WithSandboxHint(s.error()));
  }
  if (auto s = UpsertHostsBlock(files_, paths::HostsFile(), cfg.hosts); !s) {
    return EnsureFailed(std::move(d), "hosts", WithSandboxHint(s.error()));
  }
  d["hosts_updated"] = true;
  if (auto hint = MaybeWriteDebianSSLCerts(ctx, runner_, dir); !hint.empty()) d["ssl_hint"] = hint;
  const std::int64_t interval = pl.Interval();
  auto unit_changed =
      WriteCsync2Units(node(), *bin, interval, ListenerWritablePlaces(pl.Cfg, deny, host_.places));
  if (!unit_changed) {
    return EnsureFailed(std::move(d), "systemd", WithSandboxHint(unit_changed.error()));
  }
  restart.unit_changed = *unit_changed;
  if (auto s = StartRuntime(ctx, *bin, interval, restart, d); !s) {
    return EnsureFailed(std::move(d), "runtime", s.error());
  }
  auto fw = ApplyCsync2Nft(ctx, runner_, cfg.hosts);
  d["firewall_applied"] = fw.applied;
  if (!fw.hint.empty()) d["firewall_hint"] = fw.hint;
  if (fw.error) d["firewall_error"] = fw.error->message();
  d["interval_seconds"] = interval;
  return {true, std::move(d)};
}

commands::CommandResult Csync2Runtime::Impl::Disable(const Context& ctx) {
  using namespace csync2;
  Detail d = {{"action", "disable"}};
  StopRuntime(ctx, d);
  RemoveCsync2Units();
  if (SystemdLive(ctx, node())) {
    if (auto systemctl = FindSystemProgram(runner_, "systemctl")) {
      exec::Spec spec;
      spec.argv = {*systemctl, "daemon-reload"};
      (void)runner_.Run(ctx, spec);
    }
  }
  ::unlink(paths::Csync2Key().c_str());
  ::unlink(paths::Csync2Cfg().c_str());
  d["cfg_removed"] = true;
  d["key_removed"] = true;
  if (auto s = RemoveHostsBlock(files_, paths::HostsFile()); s) {
    d["hosts_updated"] = true;
  } else {
    d["warnings"] = nlohmann::json::array({"hosts: " + s.error().message()});
  }
  DeleteCsync2Nft(ctx, runner_);
  return {true, std::move(d)};
}

commands::CommandResult Csync2Runtime::Handle(const Context& ctx, std::string_view command_id,
                                              std::string_view payload) {
  Impl& m = *impl_;
  commands::Handling h(ctx, m.p_, {"cluster_sync", command_id, payload}, m.runner_);
  auto pl = h.Payload(ParseClusterSyncPayload);
  if (!pl || h.TakenOver({"NV_ACTION=" + pl->Action, "NV_LOCAL_NAME=" + pl->LocalName,
                          "NV_PATH=" + pl->Path})) {
    return h.Outcome();
  }
  if (pl->Action != "disable" && pl->Action != "probe") {
    if (auto s = RequireHostname(m.host_, pl->LocalName); !s) {
      auto again = m.host_.hostname();
      return {false,
              {{"error", s.error().message()},
               {"action", pl->Action},
               {"local_name", pl->LocalName},
               {"os_hostname", again ? *again : ""}}};
    }
  }
  const std::string& a = pl->Action;
  // probe only dials and writes its own file: it never waits for csync2.
  if (a == "probe") return csync2::ClusterSyncProbe(ctx, m.node(), *pl);
  // The supervisor runs csync2 and rewrites the same state files from its
  // own task; one lock keeps the two from interleaving. The command runs on
  // the agent's main loop, so it waits a bounded time and otherwise answers
  // busy; leaving the cluster first ends the supervisor's run.
  std::unique_lock lk(m.csync2_mu_, std::defer_lock);
  if (!m.LockCsync2(ctx, lk, a == "disable")) {
    nlohmann::json d = {{"action", a},
                        {"error",
                         "cluster_sync busy: a csync2 run of the supervisor is in progress (try "
                         "again later)"},
                        {"busy", true}};
    if (!pl->LocalName.empty()) d["local_name"] = pl->LocalName;
    return {false, std::move(d)};
  }
  if (a == "sync" || a == "dry_run")
    return csync2::ClusterSyncRun(ctx, m.node(), a == "dry_run", *pl);
  if (a == "conflicts") return csync2::ClusterSyncConflicts(ctx, m.node(), *pl);
  if (a == "resolve") return csync2::ClusterSyncResolve(ctx, m.node(), *pl);
  if (a == "ensure") return m.Ensure(ctx, *pl);
  return m.Disable(ctx);
}

}  // namespace nv::clustersync
