// Finding and installing csync2, the distribution's leftovers, and running it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/clock.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_config.h"
#include "clustersync/csync2_internal.h"
#include "maint/packages.h"

extern char** environ;

namespace nv::clustersync::csync2 {

namespace {

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The distribution's inetd files keep their owner and mode; a crash midway
// leaves the old file or the new one, never half of it.
void RewriteKeepingMode(FileWriter& files, const std::string& path, const std::string& text) {
  WriteOptions opts;
  opts.mode = 0644;
  opts.keep_owner_and_mode = true;
  (void)files.WriteAtomic(path, text, opts);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Switches off the csync2 service that the distribution's package may have
// put into xinetd or inetd: the agent runs the listener itself.
void DisableDebianCsync2Inetd(FileWriter& files, const std::string& xinetd_file,
                              const std::string& inetd_file) {
  if (auto b = ReadFile(xinetd_file); b) {
    std::string t = *b;
    const bool has_disable = t.find("disable") != std::string::npos;
    if (!has_disable) {
      RewriteKeepingMode(files, xinetd_file, t + "\ndisable = yes\n");
    } else if (t.find("disable\t= no") != std::string::npos ||
               t.find("disable = no") != std::string::npos) {
      ReplaceAll(t, "disable\t= no", "disable = yes");
      ReplaceAll(t, "disable = no", "disable = yes");
      RewriteKeepingMode(files, xinetd_file, t);
    }
  }
  if (auto b = ReadFile(inetd_file); b) {
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (start <= b->size()) {
      auto nl = b->find('\n', start);
      if (nl == std::string::npos) nl = b->size();
      std::string line = b->substr(start, nl - start);
      const auto t = TrimSpace(line);
      if (!t.empty() && !t.starts_with('#') &&
          (t.starts_with("csync2") || t.find("/usr/sbin/csync2") != std::string_view::npos)) {
        line = "# " + line + "  # disabled by norvale cluster_sync";
        changed = true;
      }
      out += line;
      if (nl < b->size()) out += '\n';
      start = nl + 1;
    }
    if (changed) RewriteKeepingMode(files, inetd_file, out);
  }
}

}  // namespace

Result<std::string> LookCsync2(const Node& n) {
  auto p = FindSystemProgram(n.runner, "csync2");
  if (p) return *p;
  return Fail(Error("csync2 not found", ErrorCode::kNotFound));
}

Result<std::string> EnsureCsync2Binary(const Context& ctx, const Node& n, Detail& detail) {
  const ClusterSyncHost& host = n.host;
  if (auto p = LookCsync2(n)) return *p;
  // Under the agent's unit /usr is read-only to the agent and its children:
  // when systemd runs the host, apt-get runs in transient units outside it.
  const bool usr_read_only = !host.usr_writable();
  std::optional<std::string> systemd_run;
  if (usr_read_only && SystemdLive(ctx, n)) {
    if (auto found = FindSystemProgram(n.runner, "systemd-run")) systemd_run = *found;
  }
  if (usr_read_only && !systemd_run) {
    return Fail(Errorf(
        "{}; cannot self-install from the agent: /usr is read-only in the agent mount namespace "
        "(systemd ProtectSystem=full). Install the csync2 package on the node (apt install csync2) "
        "or upgrade palisor-telemetry to a release that declares Depends: csync2",
        kCsync2NotFound));
  }
  exec::Runner& runner = n.runner;
  auto apt = FindSystemProgram(runner, "apt-get");
  if (!apt) return Fail(Errorf("{}; apt-get not found", kCsync2NotFound));
  const Context apt_ctx = ctx.WithTimeout(std::chrono::seconds(300));
  const std::int64_t at = UnixSeconds(n.clock.Now());
  auto place = [&](std::string_view step) {
    if (!systemd_run) return maint::AptPlace{};
    return maint::AptPlace{*systemd_run, fmt::format("norvale-csync2-{}-{}", step, at)};
  };
  const std::vector<std::string> install = {"install", "-y", "--", "csync2"};
  const commands::Host apt_host{.os = Host{runner, n.clock, n.files}};
  auto first = maint::runApt(apt_ctx, *apt, install, apt_host, place("install"));
  std::string output = first.out;
  std::optional<Error> err = first.error;
  if (err) {
    auto update = maint::runApt(apt_ctx, *apt, {"update", "-qq"}, apt_host, place("update"));
    auto second = maint::runApt(apt_ctx, *apt, install, apt_host, place("reinstall"));
    output = std::string(TrimSpace(update.out + "\n" + first.out + "\n" + second.out));
    err = second.error;
  }
  detail["install_output"] = commands::TrimAndCut(output, 4096);
  if (err) {
    return Fail(Errorf("apt-get install csync2 failed: {}: {}", err->message(),
                       CutText(TailLines(output, 6), 1024)));
  }
  DisableDebianCsync2Inetd(n.files, host.xinetd_file, host.inetd_file);
  if (auto p = LookCsync2(n)) return *p;
  return Fail(Errorf("{} after apt-get install", kCsync2NotFound));
}

std::string TailLines(std::string_view text, std::size_t n) {
  text = TrimSpace(text);
  std::vector<std::string_view> taken;
  std::size_t end = text.size();
  while (taken.size() < n) {
    const auto nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line = TrimSpace(text.substr(start, end - start));
    if (!line.empty()) taken.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

Error WithSandboxHint(const Error& e) {
  if (e.sys_errno() != EROFS) return e;
  return Error(e.message() +
                   " (path is read-only inside the agent mount namespace: upgrade "
                   "palisor-telemetry to >= 1.0.44 and restart palisor-telemetry.service so the "
                   "cluster-sync ReadWritePaths take effect)",
               e.code(), e.sys_errno());
}

std::string MaybeWriteDebianSSLCerts(const Context& ctx, exec::Runner& runner,
                                     const std::string& csync2_dir) {
  bool wants = false;
  for (const char* u :
       {"/lib/systemd/system/csync2.socket", "/lib/systemd/system/csync2@.service",
        "/usr/lib/systemd/system/csync2.socket", "/usr/lib/systemd/system/csync2@.service"}) {
    wants |= IsFile(u);
  }
  if (!wants) return "";
  const std::string cert = JoinPath({csync2_dir, "csync2_ssl_cert.pem"});
  const std::string key = JoinPath({csync2_dir, "csync2_ssl_key.pem"});
  if (FileExists(cert) && FileExists(key)) return "";
  auto openssl = FindSystemProgram(runner, "openssl");
  if (!openssl) {
    return "Debian csync2 unit present but openssl not found; leftover SSL certs not generated "
           "(traffic uses nossl)";
  }
  exec::Spec spec;
  spec.argv = {*openssl, "req",   "-x509",      "-newkey", "rsa:2048", "-sha256", "-nodes", "-days",
               "3650",   "-subj", "/CN=csync2", "-keyout", key,        "-out",    cert};
  auto out = runner.Run(ctx.WithTimeout(std::chrono::seconds(30)), spec);
  if (out.error) {
    return commands::TrimAndCut(
        "openssl leftover cert generation failed: " + out.out + " " + out.error->message(), 256);
  }
  ::chmod(key.c_str(), 0600);
  ::chmod(cert.c_str(), 0644);
  return "";
}

std::vector<std::string> WithCsync2Env(const std::vector<std::string>& env,
                                       const std::string& csync2_dir) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (!e.starts_with("CSYNC2_SYSTEM_DIR=")) out.push_back(e);
  }
  out.push_back("CSYNC2_SYSTEM_DIR=" + csync2_dir);
  return out;
}

std::vector<std::string> ListenerEnv(const std::vector<std::string>& env,
                                     const std::string& csync2_dir, const Csync2Places& places) {
  auto out = WithCsync2Env(env, csync2_dir);
  // csync2 writes a received file beside it; its database (sqlite) spills
  // large sorts into TMPDIR, else /tmp, which the listener may not write.
  if (!places.state.empty()) out.push_back("TMPDIR=" + places.state.front());
  return exec::DedupEnv(out);
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

RunOutput RunCsync2(const Context& ctx, exec::Runner& runner, const std::string& csync2,
                    const std::vector<std::string>& args, const paths::Paths& p,
                    const Csync2Places& places) {
  const std::string dir = paths::Csync2Dir();
  exec::Spec spec;
  spec.argv = {csync2};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = ListenerEnv(ProcessEnv(), dir, places);
  // Unreadable, csync2 could not run either: the run fails as it would.
  auto cfg = ReadFile(paths::Csync2Cfg(), 16 << 20);
  spec.confine =
      ListenerConfinement(ListenerWritablePlaces(cfg ? *cfg : "", WriteDenyList(p, dir), places));
  // "-cr /" walks down from / to the includes.
  spec.confine->listable = {"/"};
  auto out = runner.Run(ctx.WithTimeout(std::chrono::seconds(120)), spec);
  RunOutput r{std::move(out.out), std::nullopt, out.exit_code};
  if (out.error) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    const std::string tail = commands::TrimAndCut(r.out, 1024);
    r.error = tail.empty() ? Errorf("csync2 {} failed: {}", joined, out.error->message())
                           : Errorf("csync2 {} failed: {}: {}", joined, out.error->message(), tail);
    r.error = Error(r.error->message(), out.error->code());
  }
  return r;
}

Status RefuseUncleanDirtyPaths(const RunOutput& listing) {
  // csync2 -M exits 2 when nothing is marked: nothing to hold back then.
  const bool empty = listing.exit_code == 2 && ParseCsync2Dirty(listing.out).empty();
  if (listing.error && !empty) return Fail(*listing.error);
  std::vector<std::string> unclean;
  for (const auto& path : ParseCsync2Dirty(listing.out)) {
    if (!path.starts_with("/") || CleanPath(path) != path) unclean.push_back(Quote(path));
  }
  if (unclean.empty()) return {};
  std::string list;
  for (const auto& u : unclean) list += (list.empty() ? "" : ", ") + u;
  return Fail(Errorf(
      "csync2's database marks {} for sending, outside the path it names; nothing sent", list));
}

}  // namespace nv::clustersync::csync2
