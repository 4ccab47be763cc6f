#include "clustersync/csync2_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/host_fake.h"
#include "clustersync/csync2_status.h"
#include "testing/temp_root.h"

namespace nv::clustersync {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Hosts(const Csync2Config& c) {
  std::vector<std::string> out;
  for (const auto& h : c.hosts) out.push_back(h.name + "|" + h.address);
  return out;
}

TEST(ParseCsync2Cfg, SeesStatementsWhereverTheyStand) {
  struct Case {
    std::string name, text;
    std::vector<std::string> includes, hosts;
  };
  const std::vector<Case> cases = {
      {"one statement per line",
       "group g {\n  host a@10.0.0.1;\n  host b@10.0.0.2;\n  include /srv/a;\n}\n",
       {"/srv/a"},
       {"a|10.0.0.1", "b|10.0.0.2"}},
      {"whole group on one line",
       "group g { host a@10.0.0.1; include /srv/a; include /var/lib/norvale/state; }",
       {"/srv/a", "/var/lib/norvale/state"},
       {"a|10.0.0.1"}},
      {"one include naming several paths",
       "include /srv/a /etc/norvale/identity;",
       {"/srv/a", "/etc/norvale/identity"},
       {}},
      {"capital keyword, blanks around @ and before ;",
       "  HOST peer1 @ 10.0.0.9 ;\n",
       {},
       {"peer1|10.0.0.9"}},
      {"comments, also after a statement",
       "# include /commented\ninclude /srv/a; # include /also/commented\nkey /k; # host "
       "x@1.2.3.4\n",
       {"/srv/a"},
       {}},
      {"a # inside a word starts a comment", "include /srv/a#b;\n;", {"/srv/a"}, {}},
      {"a # inside a quoted string is text",
       "exclude \"/srv/zz #\"; include /etc/norvale;",
       {"/etc/norvale"},
       {}},
      {"a quoted string runs across line breaks and splits words",
       "include \"/srv/a\nb\"/srv/c \"/srv/d;\"; host x@10.0.0.1;",
       {"/srv/a\nb", "/srv/c", "/srv/d;"},
       {"x|10.0.0.1"}},
      {"line breaks between tokens",
       "group g\n{\nhost\nx\n@\n10.0.0.1\n;\ninclude\n/srv/a\n;\n}",
       {"/srv/a"},
       {"x|10.0.0.1"}},
      {"host without address, and one naming two hosts",
       "host lonely;\nhost a b@10.0.0.3;\n",
       {},
       {"lonely|", "a b|10.0.0.3"}},
  };
  for (const auto& c : cases) {
    const auto cfg = ParseCsync2Cfg(c.text);
    EXPECT_EQ(cfg.includes, c.includes) << c.name;
    EXPECT_EQ(Hosts(cfg), c.hosts) << c.name;
  }
}

TEST(ParseCsync2Cfg, TakesEveryBackupDirectory) {
  EXPECT_THAT(ParseCsync2Cfg("group g { backup-directory /a; }\n"
                             "group h { backup-directory\n\"/b\" ; }")
                  .backup_dirs,
              ElementsAre("/a", "/b"));
  EXPECT_TRUE(ParseCsync2Cfg("# backup-directory /a;\n").backup_dirs.empty());
}

TEST(LexCsync2Cfg, BracesOnlyWhenStandingAlone) {
  std::vector<std::string> got;
  for (const auto& t : LexCsync2Cfg("g{ { }x } ;\"{\"")) {
    got.push_back(std::to_string(t.kind) + ":" + t.text);
  }
  using T = Csync2Token;
  EXPECT_THAT(got, ElementsAre(std::to_string(T::kWord) + ":g{", std::to_string(T::kOpen) + ":{",
                               std::to_string(T::kWord) + ":}x", std::to_string(T::kClose) + ":}",
                               std::to_string(T::kEnd) + ":;", std::to_string(T::kString) + ":{"));
}

using HostPair = std::pair<std::string, std::string>;

TEST(SplitCsync2Host, TrimsAndSplitsAtTheLastAt) {
  EXPECT_EQ(SplitCsync2Host(";; a@b@10.0.0.1 ;"), HostPair("a@b", "10.0.0.1"));
  EXPECT_EQ(SplitCsync2Host(" ; "), HostPair("", ""));
  EXPECT_EQ(SplitCsync2Host("node"), HostPair("node", ""));
}

// Listings as csync2 2.0 prints them.
TEST(ParseCsync2Dirty, ReadsTheTabSeparatedRowsOfCsync2) {
  const std::string out =
      "chary\t192.0.2.1\t192.0.2.2\t/srv/sync\n"
      "chary\t192.0.2.1\t192.0.2.2\t/srv/sync/a.txt\n"
      "chary\t192.0.2.1\t192.0.2.3\t/srv/sync/a.txt\n"
      "chary\t192.0.2.1\t192.0.2.2\t/srv/sync/with blank.txt\n";
  EXPECT_THAT(ParseCsync2Dirty(out),
              ElementsAre("/srv/sync", "/srv/sync/a.txt", "/srv/sync/with blank.txt"));
}

TEST(ParseCsync2Dirty, BarePathLinesAndNoise) {
  EXPECT_THAT(
      ParseCsync2Dirty("Dirty files:\n# x\nfilename\n/a\nno dirty files\nsome text\n/a\n/b c\n"),
      ElementsAre("/a", "/b c"));
}

TEST(ParseCsync2ConflictTable, RowsOfCsync2AndOthers) {
  const auto cs = ParseCsync2ConflictTable(
      "type local remote filename\n"
      "X\t192.0.2.1\t192.0.2.2\t/srv/sync/a b.txt\n"
      "D  n1  n2  /srv/x y\n"
      "LONGER n1 n2 /srv/z\n"
      "X n1 n2\n");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(ToJSON(cs[0]), (nlohmann::json{{"type", "X"},
                                           {"local", "192.0.2.1"},
                                           {"remote", "192.0.2.2"},
                                           {"path", "/srv/sync/a b.txt"}}));
  EXPECT_EQ(cs[1].path, "/srv/x y");
}

// A process whose argv[0] is "csync2": sleep started under that name.
pid_t StartNamedSleep(const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", name, "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child has exec'd, /proc shows the test program.
  for (int i = 0; i < 1000; ++i) {
    char buf[256] = {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (readlink(exe.c_str(), buf, sizeof buf - 1) > 0 && std::string(buf).ends_with("sleep"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

TEST(Csync2ProcessAlive, OnlyARunningCsync2Counts) {
  const pid_t csync2 = StartNamedSleep("/usr/sbin/csync2");
  const pid_t other = StartNamedSleep("sleep");
  EXPECT_TRUE(Csync2ProcessAlive(csync2));
  EXPECT_FALSE(Csync2ProcessAlive(other)) << "a reused pid running another program";
  EXPECT_FALSE(Csync2ProcessAlive(0));
  EXPECT_FALSE(Csync2ProcessAlive(1));
  kill(csync2, SIGKILL);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // Not reaped yet: a zombie, which signal 0 still reaches.
  for (int i = 0; i < 100; ++i) {
    auto stat = ReadFile("/proc/" + std::to_string(csync2) + "/stat");
    if (stat && stat->find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(csync2, 0), 0);
  EXPECT_FALSE(Csync2ProcessAlive(csync2));
  waitpid(csync2, nullptr, 0);
}

TEST(Csync2LastSuccessUnix, TheLaterOfContentAndModificationTime) {
  testing::TempDir dir;
  EXPECT_EQ(Csync2LastSuccessUnix(dir.Sub("missing")), 0);
  const std::string f = dir.Write("ls", "100\n");
  const auto mtime = [&] {
    struct stat st {};
    ::stat(f.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
  };
  EXPECT_EQ(Csync2LastSuccessUnix(f), mtime()) << "a touch after the write wins";
  dir.Write("ls", "99999999999\n");
  EXPECT_EQ(Csync2LastSuccessUnix(f), 99999999999);
  dir.Write("ls", "junk");
  EXPECT_EQ(Csync2LastSuccessUnix(f), mtime());
}

class CollectCsync2Test : public ::testing::Test {
 protected:
  static constexpr std::string_view kCsync2 = "/usr/sbin/csync2";
  static constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
  static constexpr std::string_view kIsActive =
      "/usr/bin/systemctl is-active -- nv-csync2.service nv-cluster-sync.timer csync2.socket";

  void SetUp() override {
    host_.programs.Install("csync2", std::string(kCsync2))
        .Install("systemctl", std::string(kSystemctl))
        .Answer(std::string(kSystemctl), exec::FakeRunner::Wrote("inactive\n", "", 3));
  }
  std::string Hostname() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }
  testing::TempRoot root_;
  testing::ScopedEnv env_{"NV_CSYNC2_DIR", root_.Sub("csync2")};
  TestHost host_;
};

TEST_F(CollectCsync2Test, ManagedRuntimeListingsAndProbe) {
  root_.Write("csync2/csync2.cfg",
              "group g { host " + Hostname() + "@192.0.2.1; host other; include /srv/a; }\n");
  root_.Write("var/state/csync2_managed.json",
              R"({"enabled": true, "interval_seconds": 60, "runtime": "managed"})");
  root_.Write("var/state/csync2.pid", "999999999\n");
  root_.Write("var/state/csync2_last_success", "4000000000\n");
  root_.Write("var/state/csync2_probe.json",
              R"({"collected_at": "2026-01-02T03:04:05Z", "hostname_ok": true, "peers": [
                  {"hostname": "b", "address": "192.0.2.2", "ok": true, "latency_ms": 3},
                  {"hostname": "c", "address": "192.0.2.3", "ok": false, "error": "refused"},
                  {"hostname": "d", "address": "192.0.2.4", "ok": true}]})");
  host_.programs
      .Answer(std::string(kCsync2) + " -M",
              exec::FakeRunner::Wrote("chary\t192.0.2.1\t192.0.2.2\t/srv/a/x\n"))
      .Answer(std::string(kCsync2) + " -T",
              exec::FakeRunner::Wrote("X\t192.0.2.1\t192.0.2.2\t/srv/a/x\n"));
  const auto s = CollectCsync2(Context::Background(), host_);
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["binary"], kCsync2);
  EXPECT_EQ(s["runtime"], "managed");
  EXPECT_EQ(s["timer_active"], true);
  EXPECT_EQ(s["service_active"], false) << "the listener's pid is dead";
  EXPECT_EQ(s["config_present"], true);
  EXPECT_EQ(s["key_present"], false);
  EXPECT_EQ(s["hostname_ok"], true);
  EXPECT_EQ(s["hosts"], (nlohmann::json{Hostname() + "@192.0.2.1", "other"}));
  EXPECT_EQ(s["includes"], (nlohmann::json{"/srv/a"}));
  EXPECT_EQ(s["dirty"], (nlohmann::json{"/srv/a/x"}));
  EXPECT_EQ(s["conflicts"].size(), 1u);
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(s["last_success_at"], "2096-10-02T07:06:40Z");
  EXPECT_EQ(s["probe_collected_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(s["peer_probes"],
            (nlohmann::json{
                {{"hostname", "b"}, {"address", "192.0.2.2"}, {"ok", true}, {"latency_ms", 3}},
                {{"hostname", "c"}, {"address", "192.0.2.3"}, {"ok", false}, {"error", "refused"}},
                {{"hostname", "d"}, {"address", "192.0.2.4"}, {"ok", true}}}));
  // The section is stamped with the host's clock, not the machine's.
  EXPECT_EQ(s["collected_at"], "2023-11-14T22:13:20Z");
  EXPECT_THAT(host_.programs.Lines(),
              ElementsAre(kIsActive, std::string(kCsync2) + " -M", std::string(kCsync2) + " -T"));
  // Both listings read the node's csync2 directory.
  const auto calls = host_.programs.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(calls[i].spec.env_extra,
              std::vector<std::string>{"CSYNC2_SYSTEM_DIR=" + root_.Sub("csync2")});
  }

  host_.clock.Advance(std::chrono::minutes(90));
  EXPECT_EQ(CollectCsync2(Context::Background(), host_)["collected_at"], "2023-11-14T23:43:20Z");
}

TEST_F(CollectCsync2Test, FailingListingsFillLastErrorOnlyWhenTheySaidSomething) {
  root_.Write("csync2/csync2.cfg", "host other@192.0.2.9;\n");
  root_.Write("var/state/csync2_managed.json", R"({"enabled": false, "runtime": "managed"})");
  // -M in sync (exit 2, silent), -T fails with words.
  host_.programs.Answer(std::string(kCsync2) + " -M", exec::FakeRunner::Exited(2))
      .Answer(std::string(kCsync2) + " -T",
              exec::FakeRunner::Wrote("Config error: no such group\n", "", 1));
  const auto s = CollectCsync2(Context::Background(), host_);
  EXPECT_EQ(s["hostname_ok"], false);
  EXPECT_EQ(s["runtime"], "") << "a disabled state leaves the runtime empty";
  EXPECT_EQ(s["last_error"], "Config error: no such group");
  EXPECT_FALSE(s.contains("peer_probes"));
  EXPECT_THAT(host_.programs.Lines(),
              ElementsAre(kIsActive, std::string(kCsync2) + " -M", std::string(kCsync2) + " -T"));
}

// The listings run as root: csync2 and systemctl come from the system's own
// directories, never from one a search path finds first.
TEST_F(CollectCsync2Test, ProgramsComeOnlyFromTheSystemsDirectories) {
  root_.Write("csync2/csync2.cfg", "host other@192.0.2.9;\n");
  TestHost host;
  host.programs.Install("csync2", "/usr/local/sbin/csync2")
      .Install("systemctl", "/usr/local/sbin/systemctl");
  auto s = CollectCsync2(Context::Background(), host);
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["last_error"], "csync2 binary not found");
  EXPECT_TRUE(host.programs.Lines().empty());
  host.programs.Install(std::string(kCsync2)).Install(std::string(kSystemctl));
  s = CollectCsync2(Context::Background(), host);
  EXPECT_EQ(s["binary"], kCsync2);
  EXPECT_THAT(host.programs.Lines(),
              ElementsAre(kIsActive, std::string(kCsync2) + " -M", std::string(kCsync2) + " -T"));
}

TEST_F(CollectCsync2Test, UnitStatesComeFromOneCall) {
  struct Case {
    std::string name;
    std::string out, err;
    int exit;
    bool service, timer, socket;
  } cases[] = {
      {"service and socket up", "active\ninactive\nactive\n", "", 3, true, false, true},
      {"only the timer", "inactive\nactive\nfailed\n", "", 3, false, true, false},
      {"no manager to ask", "", "Failed to connect to bus: Host is down\n", 1, false, false, false},
      {"fewer lines than units", "active\n", "", 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    host.programs.Install("systemctl", std::string(kSystemctl))
        .Answer(std::string(kSystemctl), exec::FakeRunner::Wrote(c.out, c.err, c.exit));
    const auto s = CollectCsync2(Context::Background(), host);
    EXPECT_EQ(s["service_active"], c.service);
    EXPECT_EQ(s["timer_active"], c.timer);
    EXPECT_EQ(s["socket_active"], c.socket);
    EXPECT_EQ(s["runtime"], c.service ? "systemd" : "");
    const auto calls = host.programs.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        calls[0].spec.argv,
        (std::vector<std::string>{std::string(kSystemctl), "is-active", "--", "nv-csync2.service",
                                  "nv-cluster-sync.timer", "csync2.socket"}));
  }
}

}  // namespace
}  // namespace nv::clustersync
