/*
 * Sums resource use over every nginx process visible in a /proc-style directory, and reads the
 * worker settings from the main configuration. Collect walks the numeric entries and classifies
 * each one by its cmdline. It then adds resident bytes from statm and user plus system ticks from
 * stat. The Collector keeps the previous tick total and wall time between calls, so the CPU figure
 * is a rate over the interval since the last successful Collect. ChildrenOf reuses the same walk
 * with the parent field of stat. The parsers take plain text, so they run without any /proc tree.
 */
#include "nginxprocess/nginxprocess.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"

namespace nv::nginxprocess {

namespace {

// statm counts in pages, so resident bytes are pages times this value. sysconf returns -1 when it
// cannot tell, and then 4096 is used. The value is computed once, at static initialisation.
const double kPageSize = [] {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<double>(n) : 4096.0;
}();

// /proc files are small; a cap keeps a hostile or odd file from costing much.
constexpr std::size_t kMaxProcFile = std::size_t{1} << 20;

// A number as a float parser reads it (the proc fields are decimal integers).
std::optional<double> Number(std::string_view s) {
  // strtod would read nothing from an empty string and return 0, so an empty field is refused here
  // instead of reading as zero.
  if (s.empty()) return std::nullopt;
  std::string z(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(z.c_str(), &end);
  // The whole text must be consumed, so "12abc" stops at 'a' and is refused. Overflow such as
  // "1e999" sets ERANGE and is refused as well.
  if (end != z.c_str() + z.size() || errno == ERANGE) return std::nullopt;
  // strtod takes hexadecimal, infinities and NaN that a plain decimal
  // reading would not.
  for (char c : z) {
    // Each character must be a digit, point, sign or exponent letter, so "0x10", "inf" and "nan"
    // fail on their letters. Leading whitespace, which strtod skips, also fails here.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return std::nullopt;
  }
  return v;
}

// Counts the CPUs in this process's affinity mask, so a taskset or cgroup cpuset limit is
// reflected. When that call fails it falls back to hardware_concurrency, which may report 0, so
// the result is at least 1. This number replaces "worker_processes auto".
int AvailableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// True only for a non-empty name made of ASCII digits, so entries like "self", "version" and "."
// are skipped.
bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

}  // namespace

// A num_cpu of zero or less means the CPU count is detected. The configuration candidates are
// tried in list order by readConfig.
Collector::Collector(const Clock& clock, std::string proc_dir,
                     std::vector<std::string> config_paths, int num_cpu)
    : proc_dir_(proc_dir.empty() ? "/proc" : std::move(proc_dir)),
      config_paths_(std::move(config_paths)),
      num_cpu_(num_cpu > 0 ? num_cpu : AvailableCPUs()),
      clock_(clock) {
  if (config_paths_.empty()) {
    config_paths_ = {"/usr/local/openresty/nginx/conf/nginx.conf", "/etc/nginx/nginx.conf"};
  }
}

// Joins with '/' and no normalisation: with the default directory, proc({"42", "stat"}) gives
// "/proc/42/stat".
std::string Collector::proc(std::initializer_list<std::string_view> parts) const {
  std::string out = proc_dir_;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Stops at the first candidate ReadFile returns, even if its text is empty; later candidates are
// then not read.
std::optional<std::string> Collector::readConfig() const {
  for (const std::string& p : config_paths_) {
    if (auto text = ReadFile(p)) return std::move(*text);
  }
  return std::nullopt;
}

// The unique_ptr closes the directory on every exit path, including an exception thrown by fn. The
// name passed to fn lives in readdir's buffer and is valid only during the call.
bool ForEachProcess(const std::string& proc_dir, const std::function<void(const char* pid)>& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_dir.empty() ? "/proc" : proc_dir.c_str()),
                                          ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!IsPid(e->d_name)) continue;
    // DT_UNKNOWN is accepted because some filesystems do not fill d_type. A regular file with a
    // numeric name is skipped.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    fn(e->d_name);
  }
  return true;
}

// The bool from ForEachProcess is ignored, so a directory that cannot be opened just yields an
// empty set.
std::set<pid_t> ChildrenOf(pid_t parent, const std::string& proc_dir) {
  const std::string root = proc_dir.empty() ? "/proc" : proc_dir;
  std::set<pid_t> out;
  ForEachProcess(root, [&](const char* pid) {
    auto stat = ReadFile(root + "/" + pid + "/stat", kMaxProcFile);
    // An unreadable stat, or one parseStatParent cannot parse, gives nullopt, which never equals
    // parent, so that entry is skipped.
    if (!stat || parseStatParent(*stat) != parent) return;
    if (auto n = ParseDigits<pid_t>(pid)) out.insert(*n);
  });
  return out;
}

std::vector<Sample> Collector::Collect() {
  int processes = 0, workers = 0;
  double memory = 0, ticks = 0;
  // A process that exits between readdir and the cmdline read simply drops out of this cycle.
  const bool listed = ForEachProcess(proc_dir_, [&](const char* pid) {
    auto cmdline = ReadFile(proc({pid, "cmdline"}), kMaxProcFile);
    if (!cmdline) return;
    ProcessClass cls = classifyCmdline(*cmdline);
    if (cls == ProcessClass::kNotNginx) return;
    // A process whose statm or stat cannot be read is still counted, but it adds nothing to memory
    // or ticks.
    if (auto statm = ReadFile(proc({pid, "statm"}), kMaxProcFile)) {
      if (auto rss = parseStatmRSS(*statm, kPageSize)) memory += *rss;
    }
    if (auto stat = ReadFile(proc({pid, "stat"}), kMaxProcFile)) {
      if (auto j = parseStatJiffies(*stat)) ticks += *j;
    }
    ++processes;
    if (cls == ProcessClass::kWorker) ++workers;
  });
  // An unopenable proc directory returns nothing and leaves the CPU baseline untouched.
  if (!listed) return {};
  // With no nginx left, the baseline is dropped. When nginx returns, its first reading is then 0
  // rather than a rate against stale ticks.
  if (processes == 0) {
    have_prev_ = false;
    return {};
  }
  // The order of the samples is fixed, and the tests check it by position.
  std::vector<Sample> out = {
      {"norvale_nginx_processes_total", static_cast<double>(processes)},
      {"norvale_nginx_worker_processes", static_cast<double>(workers)},
      {"norvale_nginx_process_memory_bytes", memory},
  };
  auto now = clock_.Now();
  double cpu = 0;
  // Worked example: 250 more ticks over 10 s gives (250 / 100) × 100 / 10 = 25.
  if (have_prev_) {
    double elapsed = std::chrono::duration<double>(now - prev_wall_).count();
    // diff goes negative when processes exited or restarted. That cycle reports 0, and the
    // baseline below still moves to the new total.
    double diff = ticks - prev_jiffies_;
    // Ticks are hundredths of a second; the result is a percentage of one CPU.
    if (elapsed > 0 && diff >= 0) cpu = (diff / 100.0) * 100.0 / elapsed;
  }
  prev_jiffies_ = ticks;
  prev_wall_ = now;
  have_prev_ = true;
  // The CPU sample is always present once any nginx process is found. The output therefore has 4
  // samples, plus up to 2 from the configuration.
  out.push_back({"norvale_nginx_process_cpu_percent", cpu});
  if (auto config = readConfig()) {
    if (auto n = parseWorkerProcesses(*config, num_cpu_)) {
      out.push_back({"norvale_nginx_workers_configured", static_cast<double>(*n)});
    }
    if (auto n = parseWorkerConnections(*config)) {
      out.push_back({"norvale_nginx_worker_connections", static_cast<double>(*n)});
    }
  }
  return out;
}

// The NULs that separate argv become spaces, so trailing NULs trim away. The "nginx:" prefix is
// case-sensitive and must start the text, so "/usr/sbin/nginx -t" is kNotNginx. A title that holds
// both phrases is classed as a worker, because that test comes first.
ProcessClass classifyCmdline(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  std::string_view t = TrimSpace(s);
  if (t.substr(0, 6) != "nginx:") return ProcessClass::kNotNginx;
  if (t.find("worker process") != std::string_view::npos) return ProcessClass::kWorker;
  if (t.find("master process") != std::string_view::npos) return ProcessClass::kMaster;
  return ProcessClass::kOther;
}

// Splitting after the last ')' makes f[0] the state. That puts utime at f[11] and stime at f[12],
// so at least 13 fields are needed. Example: "... 0 150 25 ..." gives 175.
std::optional<double> parseStatJiffies(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = Fields(stat.substr(close + 1));
  if (f.size() <= 12) return std::nullopt;
  auto user = Number(f[11]);
  auto sys = Number(f[12]);
  if (!user || !sys) return std::nullopt;
  return *user + *sys;
}

// After the last ')', f[0] is the state and f[1] is the parent pid.
std::optional<std::int64_t> parseStatParent(std::string_view stat) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = Fields(stat.substr(close + 1));
  if (f.size() < 2) return std::nullopt;
  return ParseDigits<std::int64_t>(f[1]);
}

// f[1] is the resident page count: "1000 250 ..." with a 4096-byte page gives 1,024,000.
std::optional<double> parseStatmRSS(std::string_view statm, double page_size) {
  auto f = Fields(statm);
  if (f.size() < 2) return std::nullopt;
  auto pages = Number(f[1]);
  if (!pages) return std::nullopt;
  return *pages * page_size;
}

// Scans line by line and drops everything from '#'. It takes the first line whose first field
// equals name exactly, then strips trailing ';' from the second field. Braces are not tracked, so
// a matching line inside any block counts. A directive that is not first on its line is missed. A
// value that is only ";" becomes empty, and the scan goes on.
std::optional<std::string> directiveValue(std::string_view config, std::string_view name) {
  while (!config.empty()) {
    auto nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    // A last line without a newline takes the rest of the text and empties config, which ends the
    // loop.
    config = nl == std::string_view::npos ? std::string_view() : config.substr(nl + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != name) continue;
    std::string_view v = f[1];
    while (!v.empty() && v.back() == ';') v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseWorkerProcesses(std::string_view config, int num_cpu) {
  auto v = directiveValue(config, "worker_processes");
  if (!v) return std::nullopt;
  // Only lowercase "auto" maps to num_cpu. "Auto" goes to ParseInt and fails.
  if (*v == "auto") return num_cpu;
  return ParseInt<std::int64_t>(*v);
}

std::optional<std::int64_t> parseWorkerConnections(std::string_view config) {
  auto v = directiveValue(config, "worker_connections");
  if (!v) return std::nullopt;
  return ParseInt<std::int64_t>(*v);
}

}  // namespace nv::nginxprocess
