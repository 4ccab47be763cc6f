#include "hoststats/hoststats.h"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace nv::hoststats {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// Decimal floating-point text. Infinities and NaN are refused: a metric that
// is not a finite number cannot be sent, and one bad field must not poison a sum.
nv::Result<double> ParseNumber(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0;  // a float, and the reason for a refusal matters: not ParseInt
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Fail(Errorf("parse number {}: invalid syntax", Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("parse number {}: value out of range", Quote(s)));
  }
  if (!std::isfinite(v)) return Fail(Errorf("parse number {}: not a finite number", Quote(s)));
  return v;
}

bool AllFinite(std::initializer_list<double> vs) {
  return std::all_of(vs.begin(), vs.end(), [](double v) { return std::isfinite(v); });
}

std::string Join(const std::string& dir, std::string_view rel) {
  std::string out = dir;
  out += '/';
  out += rel;
  return out;
}

}  // namespace

nv::Result<CPUTimes> ParseCPUStat(std::string_view stat) {
  std::optional<std::string_view> cpu_line;
  ForEachLine(stat, [&](std::string_view line) {
    if (!cpu_line && line.size() >= 4 && line.substr(0, 4) == "cpu ") cpu_line = line;
  });
  if (!cpu_line) return Fail(Errorf("hoststats: no cpu line in /proc/stat"));
  auto fields = Fields(*cpu_line);
  fields.erase(fields.begin());  // "cpu"
  if (fields.size() < 5)
    return Fail(Errorf("hoststats: short cpu line ({} fields)", fields.size()));
  CPUTimes t;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto v = ParseNumber(fields[i]);
    if (!v) return Fail(Wrap(v.error(), "hoststats: parse cpu field {}", i));
    t.total += *v;
    if (i == 3 || i == 4) t.idle += *v;
  }
  if (!AllFinite({t.idle, t.total})) return Fail(Errorf("hoststats: cpu times overflow"));
  return t;
}

nv::Result<MemInfo> ParseMeminfo(std::string_view meminfo) {
  std::optional<double> total, available;
  std::optional<Error> err;
  ForEachLine(meminfo, [&](std::string_view line) {
    if (err) return;
    auto f = Fields(line);
    if (f.size() < 2) return;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (key != "MemTotal" && key != "MemAvailable") return;
    auto v = ParseNumber(f[1]);
    if (!v) {
      err = Wrap(v.error(), "hoststats: parse {}", key);
      return;
    }
    (key == "MemTotal" ? total : available) = *v;
  });
  if (err) return Fail(*err);
  if (!total || !available) return Fail(Errorf("hoststats: meminfo missing MemTotal/MemAvailable"));
  return MemInfo{*total, *available};
}

nv::Result<std::array<double, 3>> ParseLoadavg(std::string_view loadavg) {
  auto f = Fields(loadavg);
  if (f.size() < 3) return Fail(Errorf("hoststats: short loadavg ({} fields)", f.size()));
  static constexpr const char* kNames[] = {"load1", "load5", "load15"};
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = ParseNumber(f[i]);
    if (!v) return Fail(Wrap(v.error(), "hoststats: parse {}", kNames[i]));
    out[i] = *v;
  }
  return out;
}

nv::Result<NetTotals> ParseNetDev(std::string_view netdev) {
  NetTotals t;
  int counted = 0;
  std::optional<Error> err;
  ForEachLine(netdev, [&](std::string_view line) {
    if (err) return;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(TrimSpace(line.substr(0, colon)));
    if (name.empty() || name == "lo") return;
    auto f = Fields(line.substr(colon + 1));
    if (f.size() <= 8) return;
    auto rx = ParseNumber(f[0]);
    if (!rx) {
      err = Wrap(rx.error(), "hoststats: parse net rx for {}", name);
      return;
    }
    auto tx = ParseNumber(f[8]);
    if (!tx) {
      err = Wrap(tx.error(), "hoststats: parse net tx for {}", name);
      return;
    }
    t.rx_bytes += *rx;
    t.tx_bytes += *tx;
    ++counted;
  });
  if (err) return Fail(*err);
  if (counted == 0) return Fail(Errorf("hoststats: no non-loopback interfaces in net/dev"));
  if (!AllFinite({t.rx_bytes, t.tx_bytes})) return Fail(Errorf("hoststats: net/dev sums overflow"));
  return t;
}

nv::Result<double> ParseUptime(std::string_view uptime) {
  auto f = Fields(uptime);
  if (f.empty()) return Fail(Errorf("hoststats: empty uptime"));
  auto v = ParseNumber(f[0]);
  if (!v) return Fail(Wrap(v.error(), "hoststats: parse uptime"));
  return *v;
}

DiskUsage DiskUsageFromBlocks(std::uint64_t blocks, std::uint64_t blocks_available,
                              std::uint64_t block_size) {
  // Blocks reserved for root are neither available nor free to users: used.
  double total = static_cast<double>(blocks) * static_cast<double>(block_size);
  double avail = static_cast<double>(blocks_available) * static_cast<double>(block_size);
  return DiskUsage{total - avail, total};
}

nv::Result<DiskUsage> StatDisk(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return Fail(SysError("statfs", path, errno));
  return DiskUsageFromBlocks(st.f_blocks, st.f_bavail, static_cast<std::uint64_t>(st.f_bsize));
}

int CPUCores() {
  // Grow the mask until it holds every processor the kernel knows of.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return std::max(count, 1);
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Collector::Collector(std::string procDir, std::string rootPath)
    : procDir_(procDir.empty() ? "/proc" : std::move(procDir)),
      rootPath_(rootPath.empty() ? "/" : std::move(rootPath)) {}

Collector New() { return Collector(); }

std::vector<Sample> Collector::Collect() {
  std::vector<Sample> out;
  auto read = [&](std::string_view rel) { return ReadFile(Join(procDir_, rel), 16u << 20); };

  if (auto text = read("stat")) {
    if (auto t = ParseCPUStat(*text)) {
      double pct = 0;
      if (haveCPU_) {
        double d_total = t->total - prevTotal_;
        double d_idle = t->idle - prevIdle_;
        if (d_total > 0) pct = (1 - d_idle / d_total) * 100;
        // Counters that step back (iowait can) would give a share outside 0..100.
        pct = std::isfinite(pct) ? std::clamp(pct, 0.0, 100.0) : 0;
      }
      prevIdle_ = t->idle;
      prevTotal_ = t->total;
      haveCPU_ = true;
      out.push_back({"norvale_host_cpu_percent", pct});
    }
  }
  if (auto text = read("meminfo")) {
    if (auto m = ParseMeminfo(*text)) {
      double used = (m->total_kib - m->available_kib) * 1024;
      double total = m->total_kib * 1024;
      if (AllFinite({used, total})) {
        out.push_back({"norvale_host_memory_used_bytes", used});
        out.push_back({"norvale_host_memory_total_bytes", total});
      }
    }
  }
  if (auto d = StatDisk(rootPath_)) {
    if (AllFinite({d->used_bytes, d->total_bytes})) {
      out.push_back({"norvale_host_disk_used_bytes", d->used_bytes});
      out.push_back({"norvale_host_disk_total_bytes", d->total_bytes});
    }
  }
  if (auto text = read("loadavg")) {
    if (auto l = ParseLoadavg(*text)) {
      out.push_back({"norvale_host_load1", (*l)[0]});
      out.push_back({"norvale_host_load5", (*l)[1]});
      out.push_back({"norvale_host_load15", (*l)[2]});
    }
  }
  out.push_back({"norvale_host_cpu_cores", static_cast<double>(CPUCores())});
  if (auto text = read("net/dev")) {
    if (auto n = ParseNetDev(*text)) {
      out.push_back({"norvale_host_network_rx_bytes", n->rx_bytes});
      out.push_back({"norvale_host_network_tx_bytes", n->tx_bytes});
    }
  }
  if (auto text = read("uptime")) {
    if (auto u = ParseUptime(*text)) out.push_back({"norvale_host_uptime_seconds", *u});
  }
  return out;
}

}  // namespace nv::hoststats
