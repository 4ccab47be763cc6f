#include "apply/nginx_conf.h"

#include <glob.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "nginxprocess/nginxprocess.h"
#include "nginxrender/nginx_runner.h"

namespace nv::apply {
namespace {

// Value of a "--name=" build option in `nginx -V`'s configure arguments.
std::string BuildOption(std::string_view text, std::string_view name) {
  std::string key = "--" + std::string(name) + "=";
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      std::size_t start = at + key.size();
      std::size_t end = text.find_first_of(" \n\r\t", start);
      return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
    }
    at += key.size();
  }
  return "";
}

// The value of a one-letter command-line flag ("-c FILE" or "-cFILE").
std::string Flag(const std::vector<std::string>& args, char flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a[1] != flag) continue;
    if (a.size() > 2) return a.substr(2);
    if (i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

std::string Under(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() == '/' || base.empty()) return path;
  return JoinPath({base, path});
}

// Splits configuration text into directives; only depth 0 is kept.
void Scan(const std::string& path, int depth, std::vector<Directive>& out) {
  if (depth > 8) return;
  auto text = ReadFile(path, std::size_t{16} << 20);
  if (!text) return;
  const std::string& s = *text;
  std::vector<std::string> words;
  int braces = 0;
  std::size_t i = 0;
  auto finish = [&](bool block) {
    if (braces == 0 && !block && !words.empty()) {
      Directive d{words.front(), {words.begin() + 1, words.end()}};
      if (d.name == "include") {
        for (const auto& pattern : d.args) {
          glob_t g{};
          std::string full = Under(DirOf(path), pattern);
          if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
            for (std::size_t k = 0; k < g.gl_pathc; ++k) Scan(g.gl_pathv[k], depth + 1, out);
          }
          ::globfree(&g);
        }
      } else {
        out.push_back(std::move(d));
      }
    }
    words.clear();
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == ';') {
      finish(false);
      ++i;
    } else if (c == '{') {
      finish(true);
      ++braces;
      ++i;
    } else if (c == '}') {
      words.clear();
      if (braces > 0) --braces;
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string w;
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        w += s[i++];
      }
      ++i;
      words.push_back(std::move(w));
    } else {
      std::size_t start = i;
      while (i < s.size() && std::string_view(" \t\r\n;{}#").find(s[i]) == std::string_view::npos) {
        ++i;
      }
      words.emplace_back(s.substr(start, i - start));
    }
  }
}

bool LogsToFile(const std::string& target) {
  return !target.empty() && target != "stderr" && !target.starts_with("syslog:") &&
         !target.starts_with("memory:");
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A line that tells of a configuration the master could not load. The Lua
// module reports a failing initialisation at error level only, though the
// master then keeps its old configuration just as after an [emerg].
bool FailedLoad(std::string_view line) {
  if (line.find("[emerg]") != std::string_view::npos ||
      line.find("[alert]") != std::string_view::npos) {
    return true;
  }
  return line.find("[error]") != std::string_view::npos &&
         (line.find("init_by_lua") != std::string_view::npos ||
          line.find("failed to load the 'resty.core' module") != std::string_view::npos);
}

// Lines of the log appended after offset that tell of a failed load.
std::string NewComplaints(const std::string& path, std::uint64_t offset) {
  if (path.empty()) return "";
  auto text = ReadFile(path);
  if (!text || text->size() <= offset) return "";
  std::string out;
  std::string_view tail = std::string_view(*text).substr(offset);
  while (!tail.empty()) {
    std::size_t nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    if (FailedLoad(line)) out += std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    tail.remove_prefix(nl + 1);
  }
  return std::string(TrimSpace(out));
}

// Waits until the log at path has not grown for a while, or until.
void SettleLog(const Context& ctx, const Clock& clock, const std::string& path,
               std::chrono::steady_clock::time_point until) {
  constexpr auto kQuiet = std::chrono::milliseconds(700);
  constexpr auto kStep = std::chrono::milliseconds(50);
  auto last_change = clock.SteadyNow();
  std::uint64_t size = SizeOf(path);
  while (clock.SteadyNow() < until) {
    if (clock.WaitFor(ctx, kStep)) return;
    std::uint64_t now_size = SizeOf(path);
    auto now = clock.SteadyNow();
    if (now_size != size) {
      size = now_size;
      last_change = now;
    } else if (now - last_change >= kQuiet) {
      return;
    }
  }
}

}  // namespace

std::vector<Directive> TopLevelDirectives(const std::string& conf_path) {
  std::vector<Directive> out;
  Scan(conf_path, 0, out);
  return out;
}

NginxLayout ReadLayout(std::string_view version_output, const std::vector<std::string>& args) {
  NginxLayout l;
  l.prefix = Flag(args, 'p');
  if (l.prefix.empty()) l.prefix = BuildOption(version_output, "prefix");
  l.conf = Flag(args, 'c');
  if (l.conf.empty()) l.conf = BuildOption(version_output, "conf-path");
  l.conf = Under(l.prefix, l.conf);
  std::string pid, error_log;
  if (!l.conf.empty()) {
    for (auto& d : TopLevelDirectives(l.conf)) {
      if (d.args.empty()) continue;
      if (d.name == "pid") pid = d.args.front();
      if (d.name == "error_log" && error_log.empty()) error_log = d.args.front();
      if (d.name == "load_module") l.load_modules.push_back(d.args.front());
    }
  }
  if (pid.empty()) pid = BuildOption(version_output, "pid-path");
  l.pid_file = Under(l.prefix, pid);
  std::string e = Flag(args, 'e');
  if (e.empty()) e = error_log;
  if (e.empty()) e = BuildOption(version_output, "error-log-path");
  if (LogsToFile(e)) l.error_log = Under(l.prefix, e);
  return l;
}

namespace {

// Every user id of the process (real, effective, saved, file system) is
// root's or this process's own.
bool RunsAsRootOrUs(pid_t pid) {
  auto status = ReadFile(fmt::format("/proc/{}/status", pid), 1 << 16);
  if (!status) return false;
  for (std::string_view line : SplitLines(*status)) {
    if (!line.starts_with("Uid:")) continue;
    const auto ids = Fields(line.substr(4));
    if (ids.empty()) return false;
    for (std::string_view id : ids) {
      auto uid = ParseDigits<uid_t>(id);
      if (!uid || (*uid != 0 && *uid != ::geteuid())) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

MasterState ReadMasterState(const std::string& pid_file) { return ReadMasterState(pid_file, ""); }

std::optional<bool> MasterRan(const NginxLayout& layout, const std::string& bin) {
  if (bin.empty() || layout.pid_file.empty()) return std::nullopt;
  return ReadMasterState(layout.pid_file, bin) != MasterState::kNoPidFile;
}

MasterState ReadMasterState(const std::string& pid_file, const std::string& bin) {
  if (pid_file.empty()) return MasterState::kNoPidFile;
  auto text = ReadFile(pid_file, 64);
  if (!text || TrimSpace(*text).empty()) return MasterState::kNoPidFile;
  auto pid = ParseDigits<pid_t>(TrimSpace(*text));
  if (!pid || *pid <= 0 || ::kill(*pid, 0) != 0) return MasterState::kStale;
  // The number may have gone to another process since (after a reboot, with
  // the pid file on disk): nginx retitles its master, and only that title
  // counts. A process merely naming nginx among its words (a pager on the
  // error log, a worker its master left behind) is no master to signal.
  auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", *pid), 4096);
  if (!cmdline || !cmdline->starts_with("nginx: master process")) return MasterState::kStale;
  // The master runs as root (it opens the logs and binds the ports before
  // its workers drop to their user), and so does whoever started it; the
  // workers' user can run nginx's program under that title too. The
  // status file's Uid line, unlike the owner of the process's directory
  // (root's for a process that made itself undumpable), is its own.
  if (!RunsAsRootOrUs(*pid)) return MasterState::kStale;
  if (bin.empty()) return MasterState::kRunning;
  // Anyone may retitle a process; the program it runs is the kernel's word,
  // where both it and the configured binary can be read. An upgrade that replaced the binary leaves
  // the master running the old file, which the kernel marks deleted.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", *pid).c_str(), exe, sizeof(exe) - 1);
  if (n <= 0) return MasterState::kRunning;
  std::string_view running(exe, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (running.ends_with(kDeleted)) running.remove_suffix(kDeleted.size());
  char real[PATH_MAX];
  if (::realpath(bin.c_str(), real) == nullptr) return MasterState::kRunning;
  return running == std::string_view(real) ? MasterState::kRunning : MasterState::kStale;
}

std::string NginxUnitFor(std::string_view bin) {
  const std::string_view base = bin.substr(bin.rfind('/') + 1);
  if (base == "openresty" || bin.find("/openresty/") != std::string_view::npos) {
    return "openresty.service";
  }
  return "nginx.service";
}

ReloadWatch ReloadWatch::Before(const NginxLayout& layout) {
  ReloadWatch w;
  w.error_log_ = layout.error_log;
  w.log_offset_ = SizeOf(layout.error_log);
  if (layout.pid_file.empty()) return w;
  auto text = ReadFile(layout.pid_file, 64);
  if (!text) return w;
  // Anything but a whole pid in range would name some other process.
  auto pid = ParseDigits<pid_t>(TrimSpace(*text));
  if (!pid || *pid <= 0 || ::kill(*pid, 0) != 0) return w;
  w.master_ = *pid;
  w.children_ = nginxprocess::ChildrenOf(w.master_);
  return w;
}

namespace {

// An old worker still takes connections until it has marked itself as
// shutting down (nginx retitles the process right as it closes its
// listeners); one that is gone, or is not a worker, takes none.
bool StillAccepting(pid_t pid) {
  auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid), 4096);
  if (!cmdline) return false;
  return cmdline->find("worker process") != std::string::npos &&
         cmdline->find("shutting down") == std::string::npos;
}

}  // namespace

Status ReloadWatch::Confirm(const Context& ctx, std::chrono::milliseconds limit,
                            const Clock& clock) const {
  if (master_ <= 0) return {};
  const auto until = clock.SteadyNow() + limit;
  auto interval = std::chrono::milliseconds(10);
  for (;;) {
    if (std::string emerg = NewComplaints(error_log_, log_offset_); !emerg.empty()) {
      // A refused configuration may still be retrying (nginx tries a busy
      // listener five times, half a second apart): let it finish, so that
      // its later complaints are not taken for those of a next reload.
      SettleLog(ctx, clock, error_log_, until);
      return Fail(Errorf("nginx kept its old configuration after the reload: {}", emerg));
    }
    if (::kill(master_, 0) != 0 && errno == ESRCH) {
      return Fail(Errorf("nginx master {} exited during the reload", master_));
    }
    // Taken once a new worker runs and no old worker still accepts: only
    // then does every new connection meet the new configuration.
    bool fresh = false, old_accepting = false;
    for (pid_t c : nginxprocess::ChildrenOf(master_)) {
      if (!children_.contains(c)) fresh = true;
    }
    if (fresh) {
      for (pid_t c : children_) old_accepting |= StillAccepting(c);
      if (!old_accepting) return {};
    }
    if (clock.SteadyNow() >= until) {
      return Fail(
          Errorf("nginx started no new workers within {} of the reload", FormatDuration(limit)));
    }
    if (clock.WaitFor(ctx, interval)) return Fail(ctx.Err().value_or(Context::CanceledError()));
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
}

bool ModSecurityInBuild(std::string_view version_output, const std::vector<std::string>& args) {
  const std::string lower = LowerASCII(version_output);
  if (lower.find("modsecurity") != std::string::npos ||
      lower.find("mod_security") != std::string::npos) {
    return true;
  }
  for (const auto& m : ReadLayout(version_output, args).load_modules) {
    if (LowerASCII(m).find("modsecurity") != std::string::npos) return true;
  }
  return false;
}

ModSecurityCheck DetectModSecurity(const Context& ctx, const config::Nginx& nginx,
                                   exec::Runner& runner) {
  ModSecurityCheck c;
  nginxrender::NginxRunResult r = nginxrender::RunNginx(ctx, nginx.bin, {"-V"}, runner);
  if (!r.Ok() || r.Skipped) return c;
  c.ran = true;
  c.version_output = std::move(r.Output);
  // The main configuration is the one the node's validation runs with.
  c.available = ModSecurityInBuild(c.version_output, nginx.validate_args);
  return c;
}

}  // namespace nv::apply
