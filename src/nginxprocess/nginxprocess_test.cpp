/*
 * Table tests cover command-line classification, stat and statm parsing, and the worker
 * directives. Collect and ChildrenOf run against a fake proc tree in a temporary directory. A
 * ManualClock sets the interval exactly, so CPU percentages come out as exact numbers.
 */
#include "nginxprocess/nginxprocess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv::nginxprocess {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Cases with embedded NULs are built with an explicit length, since a plain literal would end at
// the first NUL.
TEST(ClassifyCmdline, Table) {
  struct Case {
    std::string raw;
    ProcessClass want;
  };
  const std::vector<Case> cases = {
      {std::string("nginx: master process /usr/sbin/nginx -g daemon on;\0\0", 53),
       ProcessClass::kMaster},
      {std::string("nginx: worker process\0", 22), ProcessClass::kWorker},
      {"nginx: worker process is shutting down", ProcessClass::kWorker},
      {"nginx: cache manager process", ProcessClass::kOther},
      {"  nginx: cache loader process  ", ProcessClass::kOther},
      {std::string("/usr/sbin/nginx\0-t\0", 19), ProcessClass::kNotNginx},
      {"Nginx: worker process", ProcessClass::kNotNginx},
      {"", ProcessClass::kNotNginx},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyCmdline(c.raw), c.want) << c.raw;
}

// In the first case the comm text holds ") x (y", but rfind finds the real closing parenthesis.
// f[11] is then 150 and f[12] is 25, which sum to 175.
TEST(ParseProcFiles, StatAndStatm) {
  // The command name may hold spaces and parentheses; the last ")" ends it.
  EXPECT_EQ(parseStatJiffies("42 (ngi) x (y)) S 1 42 42 0 -1 4194560 100 0 0 0 150 25 0 0 20 0"),
            175);
  // The text ends at utime, which leaves 12 fields after ')' where 13 are needed.
  EXPECT_FALSE(parseStatJiffies("42 (nginx) S 1 42 42 0 -1 4194560 100 0 0 0 150"));
  // "x" in the utime position fails Number.
  EXPECT_FALSE(parseStatJiffies("42 (nginx) S 1 42 42 0 -1 4194560 100 0 0 0 x 25 0"));
  EXPECT_FALSE(parseStatJiffies("no parenthesis"));
  EXPECT_EQ(parseStatmRSS("1000 250 30 1 0 100 0\n", 4096), 250.0 * 4096);
  // A single field has no resident count.
  EXPECT_FALSE(parseStatmRSS("1000", 4096));
}

// num_cpu is 8, so "auto" yields 8. In "4 ;" the ';' is a separate field, and the value is "4".
// When the directive appears twice, the first occurrence wins.
TEST(WorkerSettings, Table) {
  struct Case {
    std::string config;
    std::optional<std::int64_t> processes, connections;
  };
  const std::vector<Case> cases = {
      {"worker_processes auto;\nevents {\n  worker_connections 768;\n}\n", 8, 768},
      {"worker_processes 4 ;\n", 4, std::nullopt},
      // The first occurrence behind a comment sign is skipped.
      {"#worker_processes 2;\nworker_processes 3; # three\n", 3, std::nullopt},
      {"worker_processes 2;\nworker_processes 5;\n", 2, std::nullopt},
      {"worker_processes Auto;\n", std::nullopt, std::nullopt},
      // Another directive before it on the same line hides it.
      {"events { worker_connections 1024; }\n", std::nullopt, std::nullopt},
      {"worker_connections many;\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWorkerProcesses(c.config, 8), c.processes) << c.config;
    EXPECT_EQ(parseWorkerConnections(c.config), c.connections) << c.config;
  }
}

// The stat text puts ticks in the utime position with stime 0, and the parent is 1. The second
// statm field is the resident page count. Calling Process again for a pid rewrites all three
// files.
class FakeProc {
 public:
  void Process(int pid, std::string_view cmdline, double rss_pages, double ticks) {
    std::string p = std::to_string(pid);
    dir.Write(p + "/cmdline", cmdline);
    dir.Write(p + "/statm",
              "9999 " + std::to_string(static_cast<long>(rss_pages)) + " 1 1 0 1 0\n");
    dir.Write(p + "/stat", p + " (nginx) S 1 1 1 0 -1 0 0 0 0 0 " +
                               std::to_string(static_cast<long>(ticks)) + " 0 0 0 20 0\n");
  }
  testing::TempDir dir;
};

// A repeated name keeps its last value. operator[] on the result reads 0 for a name that is
// absent.
std::map<std::string, double> ByName(const std::vector<Sample>& samples) {
  std::map<std::string, double> m;
  for (const auto& s : samples) m[s.Name] = s.Value;
  return m;
}

// The children of one process, from stat files whose command names hold
// spaces and parentheses; directories that are no process or whose stat
// cannot be read are passed over.
TEST(ChildrenOf, ParentFieldAfterTheCommandName) {
  // Each stat line puts ppid right after the comm, which may itself contain ") S <n> (" to look
  // like another parent.
  testing::TempDir proc;
  auto stat = [&](const std::string& dir, const std::string& comm, const std::string& ppid) {
    proc.Write(dir + "/stat", dir + " (" + comm + ") S " + ppid + " 1 1 0 -1 0 0 0 0 0 5 5 0\n");
  };
  stat("10", "nginx", "1");
  stat("11", "nginx", "10");
  // The real parent 10 follows the last ')', so the 99 inside the comm is ignored.
  stat("12", "a) S 99 (b", "10");
  // The comm shows "S 10", but the real parent is 99.
  stat("13", "x) S 10 (y", "99");
  stat("14", "nginx", "100");
  // "self" fails IsPid and is never read.
  stat("self", "nginx", "10");
  proc.Write("15/cmdline", "no stat");
  // There is no parenthesis, so parseStatParent gives nullopt and 16 is skipped.
  proc.Write("16/stat", "16 nginx S 10");

  EXPECT_EQ(ChildrenOf(10, proc.path()), (std::set<pid_t>{11, 12}));
  EXPECT_EQ(ChildrenOf(99, proc.path()), (std::set<pid_t>{13}));
  EXPECT_TRUE(ChildrenOf(11, proc.path()).empty());
  // A directory that does not exist gives an empty set rather than an error.
  EXPECT_TRUE(ChildrenOf(10, proc.Sub("missing")).empty());
  EXPECT_EQ(parseStatParent("7 (n) S 3 7 7"), 3);
  EXPECT_FALSE(parseStatParent("7 (n) S"));
  EXPECT_FALSE(parseStatParent("7 (n) S x"));
}

TEST(Collect, MasterWorkersCacheManagerAndCPU) {
  FakeProc fp;
  testing::TempDir conf;
  // The same sysconf call that sets kPageSize, so the memory figure matches exactly.
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  fp.Process(100, std::string("nginx: master process /usr/sbin/nginx\0", 38), 10, 100);
  for (int i = 0; i < 4; ++i) fp.Process(101 + i, "nginx: worker process", 20, 100);
  fp.Process(200, "nginx: cache manager process", 5, 0);
  // Not nginx, so its 1000 pages and 5000 ticks must appear nowhere.
  fp.Process(300, "/usr/bin/python3", 1000, 5000);
  fp.dir.Write("self/cmdline", "nginx: worker process");  // not a pid
  // A directory with only cmdline is still counted as a worker, with no memory and no ticks.
  fp.dir.Write("400/cmdline", "nginx: worker process");   // statm and stat unreadable
  fp.dir.Write("version", "x");

  ManualClock clock(system_clock::time_point(seconds(1700000000)));
  Collector c(clock, fp.dir.path(),
              {conf.Sub("missing.conf"), conf.Write("nginx.conf",
                                                    "worker_processes auto;\n"
                                                    "  worker_connections 512;\n")},
              8);
  auto first = c.Collect();
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].Name, "norvale_nginx_processes_total");
  EXPECT_EQ(first[1].Name, "norvale_nginx_worker_processes");
  EXPECT_EQ(first[2].Name, "norvale_nginx_process_memory_bytes");
  EXPECT_EQ(first[3].Name, "norvale_nginx_process_cpu_percent");
  EXPECT_EQ(first[4].Name, "norvale_nginx_workers_configured");
  EXPECT_EQ(first[5].Name, "norvale_nginx_worker_connections");
  auto m = ByName(first);
  // The 7 are 100, 101–104, 200 and 400. The 5 workers are 101–104 and 400. Memory is (10 + 80 +
  // 5) pages.
  EXPECT_EQ(m["norvale_nginx_processes_total"], 7);
  EXPECT_EQ(m["norvale_nginx_worker_processes"], 5);
  EXPECT_EQ(m["norvale_nginx_process_memory_bytes"], (10 + 4 * 20 + 5) * page);
  // The first Collect has no baseline, so CPU reads 0.
  EXPECT_EQ(m["norvale_nginx_process_cpu_percent"], 0);
  EXPECT_EQ(m["norvale_nginx_workers_configured"], 8);
  EXPECT_EQ(m["norvale_nginx_worker_connections"], 512);

  // Ten seconds later with 250 more ticks: 25 percent of one CPU.
  clock.Advance(seconds(10));
  // The tick total goes from 500 to 750, so 250 ticks over 10 s gives 25.
  fp.Process(100, "nginx: master process", 10, 350);
  EXPECT_EQ(ByName(c.Collect())["norvale_nginx_process_cpu_percent"], 25);

  // The tick total going down gives 0 for that cycle.
  clock.Advance(seconds(10));
  // The total drops from 750 to 400, a negative diff, so that cycle reports 0.
  fp.Process(100, "nginx: master process", 10, 0);
  EXPECT_EQ(ByName(c.Collect())["norvale_nginx_process_cpu_percent"], 0);
}

TEST(Collect, NoNginxResetsAndNoConfigGivesFour) {
  FakeProc fp;
  ManualClock clock(system_clock::time_point(seconds(1700000000)));
  // The only configuration path is missing, so no configuration samples appear and nginx alone
  // yields 4.
  Collector c(clock, fp.dir.path(), {fp.dir.Sub("none.conf")}, 2);
  fp.Process(1, "/sbin/init", 1, 1);
  EXPECT_TRUE(c.Collect().empty());

  fp.Process(10, "nginx: master process", 1, 100);
  EXPECT_EQ(c.Collect().size(), 4u);
  // nginx gone: no samples, not even a zero count, and the CPU reading resets.
  ASSERT_EQ(::unlink(fp.dir.Sub("10/cmdline").c_str()), 0);
  clock.Advance(seconds(10));
  EXPECT_TRUE(c.Collect().empty());
  fp.Process(10, "nginx: master process", 1, 5000);
  clock.Advance(seconds(10));
  // The empty cycle cleared the baseline, so this reads 0. Had it kept the 100 ticks from 20 s
  // earlier, it would read 245.
  EXPECT_EQ(ByName(c.Collect())["norvale_nginx_process_cpu_percent"], 0);

  // ForEachProcess fails on the missing directory, so Collect returns nothing.
  EXPECT_TRUE(Collector(WallClock(), fp.dir.Sub("no-proc")).Collect().empty());
}

}  // namespace
}  // namespace nv::nginxprocess
