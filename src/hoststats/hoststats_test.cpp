#include "hoststats/hoststats.h"

#include <sched.h>
#include <sys/statfs.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv::hoststats {
namespace {

constexpr const char* kStat =
    "cpu  100 0 50 800 50 0 0 0 0 0\n"
    "cpu0 50 0 25 400 25 0 0 0 0 0\n"
    "intr 12345\n";
constexpr const char* kMeminfo =
    "MemTotal:       16000 kB\n"
    "MemFree:         1000 kB\n"
    "MemAvailable:    4000 kB\n";
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 999999 10 0 0 0 0 0 0 999999 10 0 0 0 0 0 0\n"
    "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "  eth1: 300 3 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n";

std::map<std::string, double> ByName(const std::vector<Sample>& samples) {
  std::map<std::string, double> m;
  for (const auto& s : samples) m[s.Name] = s.Value;
  return m;
}

std::vector<std::string> Names(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.Name);
  return out;
}

struct ProcFixture {
  nv::testing::TempDir dir;
  ProcFixture() {
    dir.Write("proc/stat", kStat);
    dir.Write("proc/meminfo", kMeminfo);
    dir.Write("proc/loadavg", "0.50 1.25 2.00 1/234 5678\n");
    dir.Write("proc/net/dev", kNetDev);
    dir.Write("proc/uptime", "12345.67 54321.00\n");
  }
  std::string proc() const { return dir.Sub("proc"); }
};

TEST(Collect, ReadsEveryMetricInOrder) {
  ProcFixture f;
  Collector c(f.proc(), f.dir.path());
  auto samples = c.Collect();
  EXPECT_EQ(Names(samples),
            (std::vector<std::string>{
                "norvale_host_cpu_percent", "norvale_host_memory_used_bytes",
                "norvale_host_memory_total_bytes", "norvale_host_disk_used_bytes",
                "norvale_host_disk_total_bytes", "norvale_host_load1", "norvale_host_load5",
                "norvale_host_load15", "norvale_host_cpu_cores", "norvale_host_network_rx_bytes",
                "norvale_host_network_tx_bytes", "norvale_host_uptime_seconds"}));
  auto m = ByName(samples);
  EXPECT_EQ(m["norvale_host_cpu_percent"], 0);  // no previous reading yet
  EXPECT_EQ(m["norvale_host_memory_used_bytes"], 12000.0 * 1024);
  EXPECT_EQ(m["norvale_host_memory_total_bytes"], 16000.0 * 1024);
  EXPECT_EQ(m["norvale_host_load1"], 0.5);
  EXPECT_EQ(m["norvale_host_load5"], 1.25);
  EXPECT_EQ(m["norvale_host_load15"], 2.0);
  EXPECT_EQ(m["norvale_host_network_rx_bytes"], 1300);  // lo left out
  EXPECT_EQ(m["norvale_host_network_tx_bytes"], 2400);
  EXPECT_EQ(m["norvale_host_uptime_seconds"], 12345.67);
  EXPECT_EQ(m["norvale_host_cpu_cores"], CPUCores());

  struct statfs st {};
  ASSERT_EQ(::statfs(f.dir.path().c_str(), &st), 0);
  EXPECT_EQ(m["norvale_host_disk_total_bytes"],
            static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize));
  EXPECT_GT(m["norvale_host_disk_used_bytes"], 0);
  EXPECT_LE(m["norvale_host_disk_used_bytes"], m["norvale_host_disk_total_bytes"]);
}

TEST(Collect, ProcessorUseIsTheShareSinceThePreviousCall) {
  ProcFixture f;
  Collector c(f.proc(), f.dir.path());
  c.Collect();
  // Same counters again: the total did not grow.
  EXPECT_EQ(ByName(c.Collect())["norvale_host_cpu_percent"], 0);
  // +400 total of which +100 idle/iowait: 75% busy.
  f.dir.Write("proc/stat", "cpu  300 0 50 880 70 100 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(ByName(c.Collect())["norvale_host_cpu_percent"], 75);
  // A stat file that does not parse keeps the previous reading.
  f.dir.Write("proc/stat", "cpu  1 2\n");
  EXPECT_EQ(ByName(c.Collect()).count("norvale_host_cpu_percent"), 0u);
  f.dir.Write("proc/stat", "cpu  400 0 50 880 70 100 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(ByName(c.Collect())["norvale_host_cpu_percent"], 100);
  // A fresh collector starts again at 0.
  EXPECT_EQ(ByName(Collector(f.proc(), f.dir.path()).Collect())["norvale_host_cpu_percent"], 0);
}

TEST(Collect, CountersThatStepBackStayWithinRange) {
  ProcFixture f;
  Collector c(f.proc(), f.dir.path());
  c.Collect();
  // iowait fell while the total grew a little: the raw formula gives -1900%.
  f.dir.Write("proc/stat", "cpu  110 0 50 800 40 0 0 0 0 0\n");
  EXPECT_EQ(ByName(c.Collect())["norvale_host_cpu_percent"], 0);
  // The idle time grew more than the total: more than 100% idle.
  f.dir.Write("proc/stat", "cpu  100 0 50 900 40 0 0 0 0 0\n");
  double pct = ByName(c.Collect())["norvale_host_cpu_percent"];
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
}

TEST(Collect, EachGroupComesAndGoesWithItsSource) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // nullptr removes the file
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"no MemAvailable",
       "proc/meminfo",
       "MemTotal: 16000 kB\n",
       {"norvale_host_memory_used_bytes", "norvale_host_memory_total_bytes"}},
      {"only loopback",
       "proc/net/dev",
       "lo: 1 2 3 4 5 6 7 8 9 10\n",
       {"norvale_host_network_rx_bytes", "norvale_host_network_tx_bytes"}},
      {"one bad tx field",
       "proc/net/dev",
       "eth0: 1 0 0 0 0 0 0 0 2 0\neth1: 1 0 0 0 0 0 0 0 x 0\n",
       {"norvale_host_network_rx_bytes", "norvale_host_network_tx_bytes"}},
      {"short loadavg",
       "proc/loadavg",
       "0.1 0.2\n",
       {"norvale_host_load1", "norvale_host_load5", "norvale_host_load15"}},
      {"empty uptime", "proc/uptime", "\n", {"norvale_host_uptime_seconds"}},
      {"no stat", "proc/stat", nullptr, {"norvale_host_cpu_percent"}},
      {"NaN load",
       "proc/loadavg",
       "nan 0.2 0.3\n",
       {"norvale_host_load1", "norvale_host_load5", "norvale_host_load15"}},
      {"infinite memory",
       "proc/meminfo",
       "MemTotal: inf kB\nMemAvailable: 1 kB\n",
       {"norvale_host_memory_used_bytes", "norvale_host_memory_total_bytes"}},
      {"sum overflows",
       "proc/net/dev",
       "eth0: 1e308 0 0 0 0 0 0 0 1 0\neth1: 1e308 0 0 0 0 0 0 0 1 0\n",
       {"norvale_host_network_rx_bytes", "norvale_host_network_tx_bytes"}},
  };
  for (const auto& c : cases) {
    ProcFixture f;
    std::string path = f.dir.Sub(c.file);
    if (c.content) {
      f.dir.Write(c.file, c.content);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    auto samples = Collector(f.proc(), f.dir.path()).Collect();
    auto m = ByName(samples);
    EXPECT_EQ(samples.size(), 12 - c.gone.size()) << c.name;
    for (const auto& g : c.gone) EXPECT_EQ(m.count(g), 0u) << c.name << ": " << g;
    for (const auto& s : samples) EXPECT_TRUE(std::isfinite(s.Value)) << c.name << ": " << s.Name;
  }
}

TEST(Collect, MissingProcDirLeavesCoresAndDisk) {
  nv::testing::TempDir tmp;
  auto samples = Collector(tmp.Sub("nope"), tmp.path()).Collect();
  EXPECT_EQ(Names(samples),
            (std::vector<std::string>{"norvale_host_disk_used_bytes",
                                      "norvale_host_disk_total_bytes", "norvale_host_cpu_cores"}));
  // And a root path that does not exist drops the disk too.
  EXPECT_EQ(Names(Collector(tmp.Sub("nope"), tmp.Sub("nope")).Collect()),
            (std::vector<std::string>{"norvale_host_cpu_cores"}));
}

TEST(Collect, DefaultsReadTheRealHost) {
  auto m = ByName(New().Collect());
  EXPECT_EQ(m.count("norvale_host_uptime_seconds"), 1u);
  EXPECT_EQ(m.count("norvale_host_disk_total_bytes"), 1u);
  EXPECT_EQ(m.count("norvale_host_load1"), 1u);
}

TEST(DiskUsage, ReservedBlocksCountAsUsed) {
  // 1000 blocks, 300 free of which 50 are reserved for root: 250 available.
  DiskUsage d = DiskUsageFromBlocks(1000, 250, 4096);
  EXPECT_EQ(d.total_bytes, 1000.0 * 4096);
  EXPECT_EQ(d.used_bytes, 750.0 * 4096);
}

TEST(Parsers, ErrorTexts) {
  struct Case {
    std::string got, want;
  };
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  const Case cases[] = {
      {err(ParseCPUStat("cpu0 1 2 3 4 5\n")), "hoststats: no cpu line in /proc/stat"},
      {err(ParseCPUStat("cpu  1 2 3 4\n")), "hoststats: short cpu line (4 fields)"},
      {err(ParseCPUStat("cpu  1 2 x 4 5\n")),
       "hoststats: parse cpu field 2: parse number \"x\": invalid syntax"},
      {err(ParseCPUStat("cpu  1 2 3 4 NaN\n")),
       "hoststats: parse cpu field 4: parse number \"NaN\": not a finite number"},
      {err(ParseMeminfo("MemTotal: 1\nMemAvailable: 1e999\n")),
       "hoststats: parse MemAvailable: parse number \"1e999\": value out of range"},
      {err(ParseMeminfo("MemTotal: 1\n")), "hoststats: meminfo missing MemTotal/MemAvailable"},
      {err(ParseLoadavg("1 2")), "hoststats: short loadavg (2 fields)"},
      {err(ParseLoadavg("1 -x 3")), "hoststats: parse load5: parse number \"-x\": invalid syntax"},
      {err(ParseNetDev("eth0: 1 2 3 4 5 6 7 8 y\n")),
       "hoststats: parse net tx for eth0: parse number \"y\": invalid syntax"},
      {err(ParseNetDev("eth0: 1 2 3 4 5 6 7 8\nlo: 1 2 3 4 5 6 7 8 9\n")),
       "hoststats: no non-loopback interfaces in net/dev"},
      {err(ParseUptime("  \n")), "hoststats: empty uptime"},
      {err(ParseUptime("up")), "hoststats: parse uptime: parse number \"up\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Parsers, Values) {
  auto cpu = ParseCPUStat("intr 1\ncpu  +1 2 3 4.5 5 6\ncpu  100 100 100 100 100\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->idle, 9.5);
  EXPECT_EQ(cpu->total, 21.5);
  // A later line of the same key wins; a line without a value is ignored.
  auto mem = ParseMeminfo("MemTotal:\nMemTotal: 10 kB\nMemAvailable 4\nMemTotal: 20 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total_kib, 20);
  EXPECT_EQ(mem->available_kib, 4);
  // Lines of 8 fields or fewer are skipped, names are trimmed.
  auto net = ParseNetDev("eth9: 5 0 0 0 0 0 0 0\n wlan0 :7 0 0 0 0 0 0 0 9 0\n");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->rx_bytes, 7);
  EXPECT_EQ(net->tx_bytes, 9);
}

TEST(CPUCores, FollowsTheAffinityMask) {
  int all = CPUCores();
  EXPECT_GE(all, 1);
  int pinned = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = CPUCores();
  });
  t.join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace nv::hoststats
