#include "clustersync/cluster_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/time.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_rules.h"
#include "clustersync/csync2_status.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::clustersync {
namespace {

// The runtime names this program as its listener launcher: started so, it
// is that launcher (as the agent is), before any test runs.
const bool kLauncher = [] {
  const auto cmdline = ReadFile("/proc/self/cmdline", 1 << 20);
  std::vector<std::string> args;
  for (std::size_t at = 0; cmdline && at < cmdline->size();) {
    const std::size_t end = std::min(cmdline->find('\0', at), cmdline->size());
    args.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  if (args.size() < 2 || args[1] != csync2::kListenerLauncherMode) return false;
  const Error e = csync2::RunListenerLauncher({args.begin() + 2, args.end()});
  std::fprintf(stderr, "%s: %s\n", args[1].c_str(), e.message().c_str());
  std::_Exit(1);
}();

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Args = std::vector<std::string>;
using exec::FakeRunner;

// Where the fixture installs the host's programs. Nothing runs there: the
// test host's runner answers for them.
const std::string kCsync2 = "/usr/sbin/csync2";
const std::string kNft = "/usr/sbin/nft";
const std::string kSystemctl = "/usr/bin/systemctl";
const std::string kOpenssl = "/usr/bin/openssl";
const std::string kAptGet = "/usr/bin/apt-get";
const std::string kSystemdRun = "/usr/bin/systemd-run";

// Answers run i with answers[i]; runs past the end get the last.
FakeRunner::Handler Sequence(std::vector<FakeRunner::Handler> answers) {
  auto runs = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers = std::move(answers), runs](const Context& ctx, const exec::Spec& spec) {
    const std::size_t i = std::min(runs->fetch_add(1), answers.size() - 1);
    return answers[i](ctx, spec);
  };
}

// A run that lasts until its Context ends, then reports what the runner
// reports for a child it had to kill.
exec::Output Hangs(const Context& ctx, const exec::Spec&) {
  ctx.Wait();
  exec::Output out;
  out.signal = SIGKILL;
  out.error = Error("signal: killed", ctx.Err() ? ctx.Err()->code() : ErrorCode::kCancelled);
  return out;
}

TEST(ParseClusterSyncPayload, RefusesWhatIsWrongWithTheRightMessage) {
  struct Case {
    std::string payload, error;
  };
  const std::vector<Case> cases = {
      {"", "commands: empty cluster_sync payload"},
      {"null", "commands: empty cluster_sync payload"},
      {"[1]", "commands: invalid cluster_sync payload: json: want an object, got array"},
      {R"({"action": "reboot"})", R"(commands: invalid cluster_sync action "reboot")"},
      {R"({"action": " ensure "})", "commands: cluster_sync ensure requires local_name"},
      {R"({"action": "ensure", "local_name": "n", "cfg": " \n"})",
       "commands: cluster_sync ensure requires cfg"},
      {R"({"action": "ensure", "local_name": "n", "cfg": "a\u0000b"})",
       "commands: cluster_sync cfg contains NUL"},
      {R"({"action": "ensure", "local_name": "n", "cfg": "x", "interval_seconds": 0})",
       "commands: interval_seconds must be between 1 and 86400"},
      {R"({"action": "ensure", "local_name": "n", "cfg": "x", "interval_seconds": -5})",
       "commands: interval_seconds must be between 1 and 86400"},
      {R"({"action": "ensure", "local_name": "n", "cfg": "x", "interval_seconds": 86401})",
       "commands: interval_seconds must be between 1 and 86400"},
      {R"({"action": "resolve", "local_name": "n", "path": "/a"})",
       "commands: cluster_sync resolve requires force=local"},
      {R"({"action": "resolve", "local_name": "n", "force": "local"})",
       "commands: cluster_sync resolve requires path"},
      {R"({"action": "sync", "local_name": "n", "force": "remote"})",
       R"(commands: invalid cluster_sync force "remote")"},
      {R"({"action": "probe", "peers": [{"hostname": "a b", "address": "10.0.0.1"}]})",
       R"(commands: invalid peer hostname "a b")"},
  };
  for (const auto& c : cases) {
    auto r = ParseClusterSyncPayload(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message(), c.error) << c.payload;
  }
}

TEST(ParseClusterSyncPayload, CapsThePeerList) {
  auto peers = [](std::size_t n) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back({{"hostname", "p" + std::to_string(i)}, {"address", "192.0.2.9"}});
    }
    // Dropped peers (no address) do not count.
    list.push_back({{"hostname", "empty"}, {"address", ""}});
    return nlohmann::json{{"action", "probe"}, {"peers", list}}.dump();
  };
  auto ok = ParseClusterSyncPayload(peers(kMaxProbePeers));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Peers.size(), kMaxProbePeers);
  auto over = ParseClusterSyncPayload(peers(kMaxProbePeers + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "commands: cluster_sync takes at most 64 peers, got 65");
}

TEST(ParseClusterSyncPayload, TrimsAndKeeps) {
  for (const char* ok :
       {R"({"action": "ensure", "local_name": "n", "cfg": "x", "interval_seconds": 1})",
        R"({"action": "ensure", "local_name": "n", "cfg": "x", "interval_seconds": 86400})",
        R"({"action": "sync", "local_name": "n", "interval_seconds": 0})",
        R"({"action": "disable"})"}) {
    EXPECT_TRUE(ParseClusterSyncPayload(ok)) << ok;
  }
  auto r = ParseClusterSyncPayload(
      R"({"action": " probe ", "local_name": " n ", "cfg": " keep ", "Peers": [
          {"hostname": " a ", "address": " 10.0.0.1 "}, {"hostname": "b", "address": ""},
          {"hostname": "", "address": "10.0.0.3"}, {"hostname": "c", "address": "h:1"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Action, "probe");
  EXPECT_EQ(r->LocalName, "n");
  EXPECT_EQ(r->Cfg, " keep ");
  EXPECT_EQ(r->Interval(), 60);
  ASSERT_EQ(r->Peers.size(), 2u);
  EXPECT_EQ(r->Peers[0].Hostname, "a");
  EXPECT_EQ(r->Peers[0].Address, "10.0.0.1");
  EXPECT_EQ(r->Peers[1].Hostname, "c");
}

// The test host's runner for runs and look-ups; a listener it is asked to
// start is a real process (the runtime judges its listener by /proc), by
// default a stand-in that lives like csync2 -ii -l would (a script named
// csync2 that sleeps), else the program a test names. Each start is
// recorded. csync2 can be hidden from look-ups until apt-get runs.
class ListenerRunner : public exec::Runner {
 public:
  explicit ListenerRunner(exec::Runner& inner) : inner_(inner) {
    stand_in_ = dir_.Write("csync2", "#!/bin/sh\nsleep 60\n", 0755);
  }
  exec::Output Run(const Context& ctx, const exec::Spec& spec) override {
    // Directly or from a transient unit.
    if (std::find(spec.argv.begin(), spec.argv.end(), kAptGet) != spec.argv.end()) {
      csync2_hidden = false;
    }
    return inner_.Run(ctx, spec);
  }
  std::optional<std::string> Find(std::string_view program) override {
    if (csync2_hidden && program == kCsync2) return std::nullopt;
    return inner_.Find(program);
  }
  Result<exec::Child> Start(const exec::Spec& spec) override {
    {
      std::lock_guard lk(mu_);
      starts_.push_back(spec);
    }
    exec::Spec copy = spec;
    // A launcher (this program, see kLauncher) runs as it stands and starts
    // the stand-in in csync2's place.
    auto dash = std::find(copy.argv.begin(), copy.argv.end(), "--");
    auto& program = dash != copy.argv.end() && dash + 1 != copy.argv.end() ? dash[1] : copy.argv[0];
    program = start_as.empty() ? stand_in_ : start_as;
    return exec::Start(copy);
  }
  // The places a launcher's command line lets it write.
  static std::vector<std::string> LauncherWritable(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i + 1 < argv.size() && argv[i] == "--writable"; i += 2) {
      out.push_back(argv[i + 1]);
    }
    return out;
  }
  // What a launcher's command line runs, after "--".
  static std::vector<std::string> Launched(const std::vector<std::string>& argv) {
    auto dash = std::find(argv.begin(), argv.end(), "--");
    return dash == argv.end() ? argv : std::vector<std::string>(dash + 1, argv.end());
  }
  std::vector<exec::Spec> starts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& s : starts()) out.push_back(Launched(s.argv)[0]);
    return out;
  }
  const std::string& stand_in_path() const { return stand_in_; }

  std::string start_as;  // the stand-in when empty
  std::atomic<bool> csync2_hidden = false;

 private:
  exec::Runner& inner_;
  testing::TempDir dir_;
  std::string stand_in_;
  mutable std::mutex mu_;  // guards starts_
  std::vector<exec::Spec> starts_;
};

// A node root with every host location of cluster sync in it, the host's
// programs answered by the test host's runner, a runner that starts
// stand-in listeners, and seams that the tests steer through the fixture's
// members.
class ClusterSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the listener starts in a mount namespace of its own";
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    os_.programs.Install("csync2", kCsync2)
        .Install("nft", kNft)
        .Install("systemctl", kSystemctl)
        .Install("openssl", kOpenssl);
    // Includes under srv/, backups under bak/ (or plain/, which a test
    // makes a file), csync2's state under state/.
    host_.places = {.data = {root_.Sub("srv")},
                    .backups = {root_.Sub("bak"), root_.Sub("plain")},
                    .state = {root_.Sub("state")}};
    host_.xinetd_file = root_.Sub("xinetd-csync2");
    host_.inetd_file = root_.Sub("inetd.conf");
  }
  void TearDown() override {
    runtime_.reset();
    // A listener left running: the stand-in, or a test's own program.
    const auto pid = ReadFile(p_.Csync2ListenerPidFile());
    const int n = pid ? std::atoi(pid->c_str()) : 0;
    if (n > 1 && Csync2ProcessAlive(n)) {
      kill(-n, SIGKILL);
      waitpid(n, nullptr, 0);
    }
  }

  // The runtime, built on first use with the host as the test set it.
  Csync2Runtime& Runtime() {
    if (!runtime_)
      runtime_ = std::make_unique<Csync2Runtime>(p_, Host{runner_, *clock_, os_.files}, host_);
    return *runtime_;
  }
  commands::CommandResult Run(const nlohmann::json& payload) {
    return Runtime().Handle(Context::Background(), "c1", payload.dump());
  }
  std::string Cfg(const std::string& extra = "", std::string backup = "") const {
    if (backup.empty()) backup = root_.Sub("bak");
    return "nossl * *;\ngroup nv {\n  host node1@192.0.2.1;\n  host node2@192.0.2.2;\n"
           "  host far@2001:db8::2;\n  key " +
           root_.Sub("csync2/palisor_cluster.key") + ";\n  include " + root_.Sub("srv/a") +
           ";\n  backup-directory " + backup + ";\n" + extra + "}\n";
  }
  // A configuration with just these host lines besides its key and backup
  // directory.
  // The arguments (program left out) of each run of the program at path.
  std::vector<Args> Runs(const std::string& path) const {
    std::vector<Args> out;
    for (const auto& spec : Specs(path)) out.emplace_back(spec.argv.begin() + 1, spec.argv.end());
    return out;
  }
  std::vector<exec::Spec> Specs(const std::string& path) const {
    std::vector<exec::Spec> out;
    for (const auto& call : os_.programs.Calls()) {
      if (!call.spec.argv.empty() && call.spec.argv[0] == path) out.push_back(call.spec);
    }
    return out;
  }
  std::string HostsCfg(const std::string& hosts) const {
    return "group nv {\n" + hosts + "  key " + root_.Sub("csync2/palisor_cluster.key") +
           ";\n  backup-directory " + root_.Sub("bak") + ";\n}\n";
  }
  nlohmann::json Ensure(const std::string& cfg, const std::string& key = "k3y") const {
    return {{"action", "ensure"}, {"local_name", "node1"}, {"cfg", cfg}, {"key", key}};
  }
  // The supervisor's state file as an agent of an earlier run left it.
  void WriteManagedState(const std::string& runtime, std::int64_t interval,
                         std::int64_t listener_pid = 0, std::int64_t last_periodic = 0) {
    nlohmann::json doc = {{"enabled", true}, {"interval_seconds", interval}, {"runtime", runtime}};
    if (listener_pid != 0) doc["listener_pid"] = listener_pid;
    if (last_periodic != 0) doc["last_periodic_unix"] = last_periodic;
    root_.Write("var/state/csync2_managed.json", doc.dump());
  }
  nlohmann::json ManagedState() const {
    auto text = ReadFile(p_.Csync2ManagedStateFile());
    if (!text) return nullptr;
    auto doc = json::Parse(*text);
    return doc ? *doc : nlohmann::json();
  }
  // A listener that is already there, as one an earlier agent started:
  // confined, or (an agent from before listeners were confined) not.
  enum class Started { kByTheLauncher, kConfinedWithoutTheGuard, kUnconfined };
  exec::Child LiveListener(Started how = Started::kByTheLauncher) {
    exec::Spec spec{.argv = {runner_.stand_in_path()}};
    if (how == Started::kByTheLauncher) {
      spec.argv = csync2::ListenerLauncherArgv(csync2::ThisProgram(), {}, spec.argv);
    } else if (how == Started::kConfinedWithoutTheGuard) {
      spec.confine = exec::Confinement{};
    }
    auto child = exec::Start(spec);
    EXPECT_TRUE(child);
    if (!child) return {};
    for (int i = 0; i < 1000 && !Csync2ProcessAlive(child->pid()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    root_.Write("var/state/csync2.pid", std::to_string(child->pid()) + "\n");
    return std::move(*child);
  }

  // Include directories must lie outside /tmp, which no include may reach.
  testing::ScopedEnv tmpdir_{"TMPDIR", "/var/tmp"};
  testing::TempRoot root_;
  testing::ScopedEnv csync2_dir_{"NV_CSYNC2_DIR", root_.Sub("csync2")};
  testing::ScopedEnv hosts_{"NV_HOSTS_FILE", root_.Sub("hosts")};
  testing::ScopedEnv units_{"NV_SYSTEMD_UNIT_DIR", root_.Sub("units")};
  TestHost os_;
  ListenerRunner runner_{os_.runner};
  // The runtime waits for its listener in real time unless a test steers
  // the clock (&os_.clock).
  const Clock* clock_ = &WallClock();
  paths::Paths p_;
  std::string hostname_ = "node1";
  bool usr_writable_ = true;
  std::atomic<bool> systemd_live_ = false;
  std::mutex dial_mu_;  // probe dials side by side
  std::vector<std::string> dialled_;
  ClusterSyncHost host_{
      [this]() -> Result<std::string> { return hostname_; }, [this] { return usr_writable_; },
      [this](const Context&, const std::string& hp) -> Result<std::chrono::milliseconds> {
        std::lock_guard lk(dial_mu_);
        dialled_.push_back(hp);
        if (hp.starts_with("192.0.2.7"))
          return Fail(Error("dial tcp " + hp + ": connect: connection refused"));
        return std::chrono::milliseconds(4);
      },
      [this](const Context&, exec::Runner&) { return systemd_live_.load(); }};
  std::unique_ptr<Csync2Runtime> runtime_;
};

TEST_F(ClusterSyncTest, EnsureWritesTheMembershipAndStartsTheAgentRunListener) {
  root_.Write("hosts", "127.0.0.1 localhost\n::1 ip6-localhost");
  // The distribution's own listener unit goes.
  root_.Write("units/csync2.service", "[Service]\n");
  root_.Write("units/multi-user.target.wants/csync2.service", "[Service]\n");
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["binary"], kCsync2);
  EXPECT_EQ(r.detail["cfg_written"], true);
  EXPECT_EQ(r.detail["key_written"], true);
  EXPECT_EQ(r.detail["hosts_updated"], true);
  EXPECT_EQ(r.detail["runtime"], "managed");
  EXPECT_EQ(r.detail["firewall_applied"], true);
  EXPECT_EQ(r.detail["interval_seconds"], 60);
  EXPECT_THAT(runner_.started(), ElementsAre(kCsync2));
  const auto start = runner_.starts().at(0);
  // Through the launcher, as its unit starts it.
  ASSERT_GE(start.argv.size(), 2u);
  EXPECT_EQ(start.argv[0], csync2::ThisProgram());
  EXPECT_EQ(start.argv[1], csync2::kListenerLauncherMode);
  EXPECT_EQ(ListenerRunner::Launched(start.argv), (Args{kCsync2, "-ii", "-l"}));
  EXPECT_FALSE(start.confine) << "the launcher confines itself";
  EXPECT_EQ(start.log_file, p_.Csync2ListenerLogFile());
  EXPECT_THAT(start.env.value_or(std::vector<std::string>{}),
              ::testing::Contains("CSYNC2_SYSTEM_DIR=" + root_.Sub("csync2")));
  EXPECT_THAT(start.env.value_or(std::vector<std::string>{}),
              ::testing::Contains("TMPDIR=" + root_.Sub("state")));
  // It may write in its state, the include and the backup directory alone,
  // keeping what it needs of root's capabilities.
  const std::vector<std::string> writable = {root_.Sub("state"), root_.Sub("srv/a"),
                                             root_.Sub("bak")};
  EXPECT_EQ(ListenerRunner::LauncherWritable(start.argv), writable);
  const auto confine = csync2::ListenerConfinement(writable, root_.Sub("csync2"));
  EXPECT_THAT(confine.capabilities, ElementsAre(CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
                                                CAP_FOWNER, CAP_FSETID));
  EXPECT_TRUE(confine.writable_follow_no_links) << "a peer's link leads nowhere";
  // It reads its own places, its configuration and what running needs:
  // never a whole tree holding the node's secrets.
  EXPECT_TRUE(confine.reads_only_listed) << "a peer's \"..\" leads nowhere";
  EXPECT_THAT(confine.readable, ::testing::Contains(root_.Sub("csync2")));
  for (const std::string whole : {"/", "/etc", "/root", "/var", "/var/lib", "/home", "/srv"}) {
    EXPECT_THAT(confine.readable, ::testing::Not(::testing::Contains(whole)));
  }
  const auto pid = ReadFile(p_.Csync2ListenerPidFile());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(Csync2ProcessAlive(std::atoi(pid->c_str()))) << "the pid file names the listener";

  struct stat st {};
  ASSERT_EQ(::stat(root_.Sub("csync2/palisor_cluster.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.Sub("csync2/csync2.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFile(root_.Sub("csync2/csync2.cfg")), Cfg());
  EXPECT_TRUE(FileExists(root_.Sub("srv/a")));
  EXPECT_TRUE(FileExists(root_.Sub("bak")));
  EXPECT_EQ(*ReadFile(root_.Sub("hosts")),
            "127.0.0.1 localhost\n::1 ip6-localhost\n# BEGIN norvale-csync2\n192.0.2.1 node1\n"
            "192.0.2.2 node2\n2001:db8::2 far\n# END norvale-csync2\n");
  EXPECT_EQ(*ReadFile(p_.Csync2ManagedStateFile()),
            "{\n  \"enabled\": true,\n  \"interval_seconds\": 60,\n  \"runtime\": \"managed\"\n}");
  for (const char* unit :
       {"nv-csync2.service", "nv-cluster-sync.service", "nv-cluster-sync.timer"}) {
    ASSERT_EQ(::stat(root_.Sub(std::string("units/") + unit).c_str(), &st), 0) << unit;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << unit;
  }
  EXPECT_EQ(*ReadFile(root_.Sub("units/nv-csync2.service")),
            csync2::ListenerUnit(csync2::ThisProgram(), kCsync2, root_.Sub("csync2"), writable,
                                 root_.Sub("state")));
  EXPECT_EQ(*ReadFile(root_.Sub("units/nv-cluster-sync.timer")), csync2::TimerUnit(60));
  EXPECT_THAT(*ReadFile(root_.Sub("units/nv-cluster-sync.service")),
              HasSubstr(" " + p_.Csync2LastSuccessFile() + "\n"));
  EXPECT_FALSE(FileExists(root_.Sub("units/csync2.service")));
  EXPECT_FALSE(FileExists(root_.Sub("units/multi-user.target.wants/csync2.service")));
  // The peer table goes in with one nft run.
  const auto nft = Specs(kNft);
  ASSERT_EQ(nft.size(), 1u);
  EXPECT_EQ(nft[0].argv, (Args{kNft, "-f", "-"}));
  EXPECT_THAT(nft[0].stdin_data.value_or(""),
              HasSubstr("ip saddr { 192.0.2.1, 192.0.2.2 } accept"));

  // Again without a key: the key file stays.
  r = Run(Ensure(Cfg(), ""));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["key_written"], false);
  EXPECT_EQ(*ReadFile(root_.Sub("csync2/palisor_cluster.key")), "k3y");
  EXPECT_EQ(runner_.started().size(), 1u) << "the same files: the same listener";
  EXPECT_EQ(ReadFile(p_.Csync2ListenerPidFile()).value_or(""), *pid);
}

// Under systemd the listener unit is restarted exactly when its
// configuration or key changed: "enable --now" alone leaves a running
// listener on what it read when it started.
TEST_F(ClusterSyncTest, UnderSystemdTheListenerRestartsOnlyForChangedFiles) {
  systemd_live_ = true;
  auto restarts = [&] {
    int n = 0;
    for (const auto& call : Runs(kSystemctl)) {
      if (!call.empty() && call[0] == "restart") {
        EXPECT_EQ(call, (std::vector<std::string>{"restart", "--", "nv-csync2.service"}));
        ++n;
      }
    }
    return n;
  };
  struct Step {
    std::string cfg, key;
    int restarts;           // in total after the step
    bool old_unit = false;  // the listener unit as an earlier agent wrote it
  } steps[] = {
      {Cfg(), "k3y", 1},                          // first files
      {Cfg(), "k3y", 1},                          // the same again
      {Cfg(), "", 1},                             // the key kept as it is
      {Cfg("  exclude *.tmp;\n"), "", 2},         // a changed configuration
      {Cfg("  exclude *.tmp;\n"), "new-k3y", 3},  // a changed key
      {Cfg("  exclude *.tmp;\n"), "", 4, true},   // an unconfined unit
      {Cfg("  exclude *.tmp;\n"), "", 4},
  };
  for (const Step& st : steps) {
    if (st.old_unit) {
      root_.Write("units/nv-csync2.service",
                  "[Service]\nExecStart=" + kCsync2 + " -ii -l\nRestart=on-failure\n");
    }
    auto r = Run(Ensure(st.cfg, st.key));
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["runtime"], "systemd");
    EXPECT_EQ(restarts(), st.restarts) << st.cfg << " / " << st.key;
  }
  EXPECT_TRUE(runner_.started().empty());
}

TEST_F(ClusterSyncTest, EnsureStopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    nlohmann::json payload;
    std::string phase, error;
  };
  const std::vector<Case> cases = {
      {"action block", Ensure(Cfg("  include /srv/x; Action { exec \"id\"; }\n")), "cfg",
       "csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)"},
      {"denied include",
       Ensure(Cfg("include " + root_.Sub("srv/ok") + " " + root_.Sub("etc/hooks") + ";\n")), "cfg",
       "commands: path \"" + root_.Sub("etc/hooks") + "\" is denylisted"},
      {"first ensure without key", Ensure(Cfg(), " "), "write",
       "cluster_sync ensure requires key on first enable (PSK file missing)"},
      // Refused before the configuration is written: csync2 would put
      // peers' files there.
      {"backup directory under /tmp", Ensure(Cfg("", "/tmp/b")), "cfg",
       "commands: path \"/tmp/b\" is denylisted"},
      {"backup directory that cannot be made", Ensure(Cfg("", root_.Sub("plain/b")), "k3y"), "dirs",
       "create csync2 directory " + root_.Sub("plain/b") + ": open " + root_.Sub("plain") +
           ": not a directory"},
  };
  root_.Write("plain", "a file");
  for (const auto& c : cases) {
    auto r = Run(c.payload);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.detail["phase"], c.phase) << c.name;
    EXPECT_EQ(r.detail["error"], c.error) << c.name;
  }
  // The key failure came after the configuration was written.
  EXPECT_TRUE(FileExists(root_.Sub("csync2/csync2.cfg")));
  EXPECT_FALSE(FileExists(p_.Csync2ManagedStateFile()));
  EXPECT_TRUE(runner_.started().empty());
}

// A file the host refuses to write stops the ensure at its step with the
// refusal, the file as it was and no managed runtime recorded.
TEST_F(ClusterSyncTest, RefusedWritesStopTheEnsureAtTheirStep) {
  root_.Write("hosts", "127.0.0.1 localhost\n");
  struct Case {
    std::string refused;
    std::string phase;
  };
  const std::vector<Case> cases = {
      {root_.Sub("csync2/csync2.cfg"), "write"},         {root_.Sub("hosts"), "hosts"},
      {root_.Sub("units/nv-csync2.service"), "systemd"}, {p_.Csync2ListenerPidFile(), "runtime"},
      {p_.Csync2ManagedStateFile(), "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    const auto before = ReadFile(c.refused);
    os_.files.Heal().FailPath(c.refused, SysError("write", c.refused, ENOSPC));
    auto r = Run(Ensure(Cfg()));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], c.phase) << r.detail.dump();
    EXPECT_THAT(r.detail["error"].get<std::string>(),
                ::testing::EndsWith("write " + c.refused + ": no space left on device"));
    EXPECT_EQ(ReadFile(c.refused).value_or("<none>"), before.value_or("<none>"));
    EXPECT_FALSE(FileExists(p_.Csync2ManagedStateFile()));
  }
}

// A place that passes through a link on this node (csync2 syncs links from
// its peers) is refused before the configuration is written, and the
// directory step makes nothing where a link leads, also for a link that
// appears after the check.
TEST_F(ClusterSyncTest, PlacesThroughALinkAreRefused) {
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  const std::string elsewhere = root_.Sub("elsewhere");
  ASSERT_TRUE(MkdirAll(elsewhere, 0755));
  ASSERT_EQ(symlink(elsewhere.c_str(), root_.Sub("srv/l").c_str()), 0);
  ASSERT_TRUE(MkdirAll(root_.Sub("srv/d"), 0755));
  ASSERT_EQ(symlink(elsewhere.c_str(), root_.Sub("srv/d/last").c_str()), 0);
  struct Case {
    std::string statement, path, link;
  };
  const std::vector<Case> cases = {
      {"include", root_.Sub("srv/l/x"), root_.Sub("srv/l")},
      {"include", root_.Sub("srv/l"), root_.Sub("srv/l")},
      {"include", root_.Sub("srv/d/last"), root_.Sub("srv/d/last")},
      {"backup-directory", root_.Sub("srv/l/bak"), root_.Sub("srv/l")},
  };
  for (const auto& c : cases) {
    auto r = Run(Ensure(Cfg("  " + c.statement + " " + c.path + ";\n")));
    EXPECT_FALSE(r.success) << c.path;
    EXPECT_EQ(r.detail["phase"], "cfg") << c.path;
    EXPECT_EQ(r.detail["error"],
              c.statement + " \"" + c.path + "\" passes through the link " + c.link);
    EXPECT_EQ(*ReadFile(root_.Sub("csync2/csync2.cfg")), Cfg()) << "not written";
  }
  // The directory step on its own, as if the link came after the check.
  auto s = csync2::EnsureCsync2Dirs("include " + root_.Sub("srv/l/new/deep") + ";",
                                    csync2::WriteDenyList(p_, root_.Sub("csync2")), host_.places);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create csync2 directory " + root_.Sub("srv/l/new/deep") +
                                     ": include \"" + root_.Sub("srv/l/new/deep") +
                                     "\" passes through the link " + root_.Sub("srv/l"));
  EXPECT_FALSE(FileExists(elsewhere + "/new")) << "nothing made where the link leads";
}

// The programs cluster sync runs as root come from the system's own
// directories, whatever a search path would find first (/usr/local/sbin
// comes first on a service's PATH, and a synced file could land there).
TEST_F(ClusterSyncTest, ProgramsComeOnlyFromTheSystemsDirectories) {
  for (const char* name : {"csync2", "nft", "systemctl", "openssl", "apt-get"}) {
    os_.programs.Install(name, std::string("/usr/local/sbin/") + name);
  }
  os_.programs.Install(kCsync2).Install(kNft).Install(kSystemctl);
  systemd_live_ = true;
  root_.Write("hosts", "");
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["binary"], kCsync2);
  EXPECT_THAT(*ReadFile(root_.Sub("units/nv-csync2.service")),
              HasSubstr(" -- " + kCsync2 + " -ii -l\n"));
  EXPECT_TRUE(Run({{"action", "sync"}, {"local_name", "node1"}}).success);
  EXPECT_TRUE(Run({{"action", "disable"}}).success);
  for (const auto& line : os_.programs.Lines()) {
    EXPECT_FALSE(line.starts_with("/usr/local/")) << line;
  }
  for (const auto& program : {kCsync2, kNft, kSystemctl}) {
    EXPECT_FALSE(Runs(program).empty()) << program;
  }

  // Found nowhere else, csync2 is missing (and apt-get with it).
  runner_.csync2_hidden = true;
  r = Run(Ensure(Cfg()));
  EXPECT_EQ(r.detail["phase"], "install");
  EXPECT_THAT(r.detail["error"].get<std::string>(), HasSubstr("; apt-get not found"));
}

TEST_F(ClusterSyncTest, EnsureRefusesAHostsFileThatWouldLoseItsTail) {
  root_.Write("hosts",
              "127.0.0.1 localhost\n# BEGIN norvale-csync2\n10.0.0.1 old\n10.9.9.9 keepme\n");
  auto r = Run(Ensure(Cfg()));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "hosts");
  EXPECT_THAT(*ReadFile(root_.Sub("hosts")), HasSubstr("10.9.9.9 keepme"));
}

TEST_F(ClusterSyncTest, HostNameRuleIsExactAndSkippedByDisableAndProbe) {
  hostname_ = "Node1";
  auto r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail,
            (nlohmann::json{{"error",
                             "hostname mismatch: os hostname \"Node1\" does not match enrolled "
                             "local_name \"node1\" (refusing to rewrite the OS hostname)"},
                            {"action", "sync"},
                            {"local_name", "node1"},
                            {"os_hostname", "Node1"}}));
  EXPECT_TRUE(Runs(kCsync2).empty());
  EXPECT_TRUE(Run({{"action", "disable"}, {"local_name", "node1"}}).success);
  EXPECT_TRUE(Run({{"action", "probe"}, {"local_name", "node1"}}).success);
}

TEST_F(ClusterSyncTest, AHookTakesOverValidPayloadsOnly) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  root_.Write("etc/hooks/cluster_sync",
              "#!/bin/sh\necho \"$NV_ACTION|$NV_LOCAL_NAME|$NV_PATH|$NV_COMMAND_TYPE\"\n", 0755);
  // The operator's hook is a program of its own: it runs for real.
  os_.programs.Answer(
      root_.Sub("etc/hooks/cluster_sync"),
      [](const Context& ctx, const exec::Spec& spec) { return exec::Run(ctx, spec); });
  hostname_ = "elsewhere";
  auto r =
      Run({{"action", "resolve"}, {"local_name", "n"}, {"path", " /srv/a/x "}, {"force", "local"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["output"], "resolve|n|/srv/a/x|cluster_sync\n");
  r = Run({{"action", "resolve"}, {"local_name", "n"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, (nlohmann::json{{"error", "commands: cluster_sync resolve requires path"}}));
}

TEST_F(ClusterSyncTest, DisableOnANodeThatNeverJoined) {
  auto r = Run({{"action", "disable"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.detail, (nlohmann::json{{"action", "disable"},
                                      {"cfg_removed", true},
                                      {"key_removed", true},
                                      {"hosts_updated", true}}));
  EXPECT_EQ(Runs(kNft), (std::vector<Args>{{"delete", "table", "inet", "norvale_csync2"}}));
}

TEST_F(ClusterSyncTest, DisableUndoesEnsure) {
  root_.Write("hosts", "127.0.0.1 localhost\n");
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  const pid_t listener = std::atoi(ReadFile(p_.Csync2ListenerPidFile()).value_or("0").c_str());
  ASSERT_TRUE(Csync2ProcessAlive(listener));
  auto r = Run({{"action", "disable"}});
  ASSERT_TRUE(r.success);
  EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile()));
  EXPECT_EQ(kill(listener, 0), -1) << "the listener is stopped and reaped";
  EXPECT_EQ(*ReadFile(root_.Sub("hosts")), "127.0.0.1 localhost\n");
  for (const char* gone :
       {"csync2/csync2.cfg", "csync2/palisor_cluster.key", "units/nv-csync2.service",
        "units/nv-cluster-sync.service", "units/nv-cluster-sync.timer"}) {
    EXPECT_FALSE(FileExists(root_.Sub(gone))) << gone;
  }
  EXPECT_FALSE(FileExists(p_.Csync2ManagedStateFile()));
  EXPECT_TRUE(FileExists(root_.Sub("srv/a"))) << "include directories stay";
}

TEST_F(ClusterSyncTest, SyncAndDryRun) {
  root_.Write("csync2/csync2.cfg", Cfg());
  const std::string xv =
      "Connecting to host 192.0.2.2 (PLAIN) ...\n"
      "Deleting /srv/a/old on 192.0.2.2 ...\n"
      "Updating /srv/a/x.txt on 192.0.2.2 ...\n"
      "Updating /srv/a/both on 192.0.2.2 ...\n"
      "File stays in dirty state. Try again later...\n"
      "Connection closed.\nFinished with 1 errors.\n";
  os_.programs.Answer(kCsync2 + " -cr /", FakeRunner::Wrote("checked\n"))
      .Answer(kCsync2 + " -x -v", FakeRunner::Wrote(xv, "", 1))
      .Answer(kCsync2 + " -M", FakeRunner::Wrote("chary\t192.0.2.1\t192.0.2.2\t/srv/a/both\n"));
  auto r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "sync");
  EXPECT_EQ(r.detail["check_output"], "checked");
  EXPECT_EQ(r.detail["files_transferred"], (nlohmann::json{"/srv/a/old", "/srv/a/x.txt"}));
  EXPECT_EQ(r.detail["errors"], (nlohmann::json{"File stays in dirty state. Try again later...",
                                                "Finished with 1 errors."}));
  EXPECT_EQ(r.detail["dirty"], (nlohmann::json{"/srv/a/both"}));
  EXPECT_THAT(r.detail["error"].get<std::string>(),
              HasSubstr("csync2 -x -v failed: exit status 1: "));
  EXPECT_FALSE(r.detail.contains("last_success_unix"));
  EXPECT_THAT(Runs(kCsync2),
              ElementsAre(Args{"-cr", "/"}, Args{"-M"}, Args{"-x", "-v"}, Args{"-M"}));
  // Each runs as the listener does: its database may hold what a peer wrote.
  for (const auto& spec : Specs(kCsync2)) {
    ASSERT_TRUE(spec.confine) << spec.argv[1];
    EXPECT_TRUE(spec.confine->reads_only_listed) << spec.argv[1];
    EXPECT_FALSE(spec.confine->writable.empty()) << spec.argv[1];
  }

  os_.programs.Answer(kCsync2 + " -cr /", FakeRunner::Exited(0))
      .Answer(kCsync2 + " -x -v -d",
              FakeRunner::Wrote("Finished with 0 errors.\n?M: 192.0.2.2\t/srv/a/y\n"))
      .Answer(kCsync2 + " -M", FakeRunner::Exited(0));
  r = Run({{"action", "dry_run"}, {"local_name", "node1"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["files_transferred"], (nlohmann::json{"/srv/a/y"}));
  EXPECT_TRUE(r.detail["errors"].is_null());
  EXPECT_EQ(r.detail["dirty"], nlohmann::json::array());
  EXPECT_FALSE(FileExists(p_.Csync2LastSuccessFile())) << "a dry run records no success";
  auto runs = Runs(kCsync2);
  ASSERT_GE(runs.size(), 7u);
  EXPECT_EQ(runs[6], (Args{"-x", "-v", "-d"}));

  os_.programs.Answer(kCsync2 + " -x -v", FakeRunner::Exited(0));
  r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_TRUE(r.detail["files_transferred"].is_null());
  EXPECT_EQ(r.detail["last_success_unix"], Runtime().LastSuccessUnix());
  // Every run saw the csync2 directory, whatever the agent inherited.
  EXPECT_TRUE(FileExists(p_.Csync2LastSuccessFile()));

  // An empty listing (csync2 -M exits 2 on it, silent) holds nothing back.
  os_.programs.Answer(kCsync2 + " -M", FakeRunner::Wrote("", "", 2));
  r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(Runs(kCsync2).back(), (Args{"-M"}));
  EXPECT_EQ(Runs(kCsync2).end()[-2], (Args{"-x", "-v"})) << "sent";

  // A database row csync2 would send as it stands, or a listing that
  // cannot be read: nothing is sent.
  for (const auto& [listing, names] :
       {std::pair{FakeRunner::Wrote("chary\t192.0.2.1\t192.0.2.2\t/srv/a/ok\n"
                                    "chary\t192.0.2.1\t192.0.2.2\t/srv/a/../../etc/shadow\n"),
                  std::string("\"/srv/a/../../etc/shadow\"")},
        std::pair{FakeRunner::Wrote("chary\t192.0.2.1\t192.0.2.2\t/srv/a/./x\n"),
                  std::string("\"/srv/a/./x\"")},
        std::pair{FakeRunner::Wrote("", "", 1), std::string("csync2 -M failed")}}) {
    SCOPED_TRACE(names);
    os_.programs.Answer(kCsync2 + " -M", listing);
    const std::size_t before = Runs(kCsync2).size();
    for (const char* action : {"sync", "dry_run"}) {
      r = Run({{"action", action}, {"local_name", "node1"}});
      EXPECT_FALSE(r.success) << r.detail.dump();
      EXPECT_EQ(r.detail["phase"], "sync");
      EXPECT_THAT(r.detail["error"].get<std::string>(), HasSubstr(names));
    }
    const auto runs_now = Runs(kCsync2);
    for (std::size_t k = before; k < runs_now.size(); ++k) {
      EXPECT_NE(runs_now[k].front(), "-x") << "sent";
    }
  }
}

TEST_F(ClusterSyncTest, ConflictsTellsDifferencesFromFailures) {
  root_.Write("csync2/csync2.cfg", Cfg());
  struct Case {
    std::string name;
    std::string out;
    int exit;
    bool success;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"in sync: exit 2 and silence", "", 2, true, 0},
      {"two rows", "X\tn1\tn2\t/srv/a/1\nX\tn1\tn2\t/srv/a/2\n", 1, true, 2},
      {"differences without rows", "something differs\n", 1, true, 0},
      {"silent failure", "", 1, false, 0},
      {"permission", "PERMISSION DENIED: /var/lib/csync2/n.db3\n", 1, false, 0},
  };
  for (const auto& c : cases) {
    os_.programs.Answer(kCsync2, FakeRunner::Wrote(c.out, "", c.exit));
    auto r = Run({{"action", "conflicts"}, {"local_name", "node1"}});
    EXPECT_EQ(r.success, c.success) << c.name << " " << r.detail.dump();
    EXPECT_EQ(r.detail["conflict_count"], c.count) << c.name;
    EXPECT_EQ(r.detail["conflicts"].size(), c.count) << c.name;
    EXPECT_EQ(r.detail.contains("error"), !c.success) << c.name;
  }
}

TEST_F(ClusterSyncTest, ResolveForcesOnlyAllowedPaths) {
  const std::string inc = root_.Sub("srv/a");
  root_.Write("csync2/csync2.cfg", "include " + root_.path() + ";\ninclude " + inc + ";\n");
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> refused = {
      {inc + "/../a/x", "commands: resolve path must not contain '..'"},
      {"srv/a/x", "commands: resolve path must be absolute"},
      {"/etc/passwd", "commands: path \"/etc/passwd\" is not under an allowlisted include"},
      {root_.Sub("csync2/csync2.cfg"),
       "commands: path \"" + root_.Sub("csync2/csync2.cfg") + "\" is denylisted"},
      {root_.Sub("var//state/x"),
       "commands: path \"" + root_.Sub("var/state/x") + "\" is denylisted"},
  };
  for (const auto& c : refused) {
    auto r =
        Run({{"action", "resolve"}, {"local_name", "node1"}, {"path", c.path}, {"force", "local"}});
    EXPECT_FALSE(r.success) << c.path;
    EXPECT_EQ(r.detail["error"], c.error) << c.path;
    EXPECT_FALSE(r.detail.contains("phase")) << c.path;
  }
  EXPECT_TRUE(Runs(kCsync2).empty());
  os_.programs.Answer(kCsync2 + " -x -v",
                      FakeRunner::Wrote("Updating " + inc + "/x on 192.0.2.2 ...\n"));
  auto r = Run(
      {{"action", "resolve"}, {"local_name", "node1"}, {"path", inc + "/x"}, {"force", "local"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["files_transferred"], (nlohmann::json{inc + "/x"}));
  EXPECT_TRUE(r.detail["last_success_unix"].is_number_integer());
  EXPECT_THAT(Runs(kCsync2), ElementsAre(Args{"-f", inc + "/x"}, Args{"-M"}, Args{"-x", "-v"}));
}

TEST(AllowlistedResolvePath, DefaultDirectoriesWhenTheConfigurationHasNoInclude) {
  const std::vector<std::string> defaults = {"/etc/norvale/conf.d", "/etc/norvale/templates",
                                             "/etc/norvale/cluster", "/etc/norvale/waf",
                                             "/etc/norvale/lua"};
  EXPECT_TRUE(csync2::AllowlistedResolvePath("/etc/norvale/waf/x.conf", defaults, {}));
  EXPECT_FALSE(csync2::AllowlistedResolvePath("/etc/norvale/wafx/x.conf", defaults, {}));
  EXPECT_EQ(csync2::AllowlistedResolvePath(std::string("/a\0b", 4), defaults, {}).error().message(),
            "commands: invalid resolve path");
}

TEST_F(ClusterSyncTest, ProbeDialsPeersOnTheCsync2PortAndRecordsTheResult) {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& [name, address] :
       std::vector<std::pair<std::string, std::string>>{{"b", "192.0.2.2:22"},
                                                        {"lo", "127.0.0.1"},
                                                        {"any6", "::"},
                                                        {"v6", "2001:db8::2"},
                                                        {"gone", "192.0.2.7"}}) {
    peers.push_back({{"hostname", name}, {"address", address}});
  }
  auto r = Run({{"action", "probe"}, {"local_name", "node1"}, {"peers", peers}});
  ASSERT_TRUE(r.success);
  EXPECT_THAT(dialled_,
              UnorderedElementsAre("192.0.2.2:30865", "[2001:db8::2]:30865", "192.0.2.7:30865"));
  EXPECT_EQ(r.detail["peers_ok"], 2);
  EXPECT_EQ(r.detail["peers_failed"], 3);
  EXPECT_EQ(r.detail["hostname_ok"], true);
  const auto& probes = r.detail["peer_probes"];
  EXPECT_EQ(probes[0],
            (nlohmann::json{
                {"hostname", "b"}, {"address", "192.0.2.2"}, {"ok", true}, {"latency_ms", 4}}));
  EXPECT_EQ(probes[1]["error"], "loopback or unspecified address cannot be used as a peer");
  EXPECT_EQ(probes[2]["error"], "loopback or unspecified address cannot be used as a peer");
  EXPECT_EQ(probes[4]["error"], "dial tcp 192.0.2.7:30865: connect: connection refused");
  EXPECT_EQ(r.detail["probe_persisted"], true);
  auto file = json::Parse(*ReadFile(p_.Csync2ProbeFile()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["collected_at"], r.detail["collected_at"]);
  EXPECT_EQ((*file)["peers"], probes);

  hostname_ = "other";
  r = Run({{"action", "probe"}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["peer_probes"], nlohmann::json::array());
  EXPECT_EQ(r.detail["hostname_ok"], false);
  EXPECT_EQ(*ReadFile(p_.Csync2ProbeFile()),
            "{\n  \"collected_at\": " + r.detail["collected_at"].dump() +
                ",\n  \"hostname_ok\": false,\n  \"os_hostname\": \"other\",\n  \"peers\": []\n}");
}

// The supervisor ticks every two seconds on its clock, and a tick syncs
// once the interval since the last periodic run has passed on it.
TEST_F(ClusterSyncTest, SupervisorTicksOnItsClock) {
  using namespace std::chrono_literals;
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  WriteManagedState("managed", 60);
  const exec::Child listener = LiveListener();
  ManualClock& clock = os_.clock;
  clock_ = &clock;
  Context ctx = Context().WithCancel();
  std::thread supervisor([&] { Runtime().Supervise(ctx, log); });
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t calls;  // csync2 runs so far, three per sync (check, listing, send)
  };
  const Step steps[] = {
      {0ms, 0}, {1999ms, 0}, {1ms, 3}, {2s, 3}, {55s, 3}, {2s, 3}, {2s, 6}, {120s, 9},
  };
  std::chrono::milliseconds total{0};
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    total += step.advance;
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "at " << total.count() << "ms";
    EXPECT_EQ(Runs(kCsync2).size(), step.calls) << "at " << total.count() << "ms";
  }
  ctx.Cancel();
  supervisor.join();
  EXPECT_EQ(ManagedState()["last_periodic_unix"], UnixSeconds(clock.Now()));
  EXPECT_TRUE(runner_.started().empty()) << "the listener there is kept";
}

TEST_F(ClusterSyncTest, SupervisorTickRunsTheManagedRuntimeOnly) {
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  auto tick = [&] { Runtime().Tick(Context::Background(), log); };
  WriteManagedState("systemd", 0);
  tick();
  EXPECT_TRUE(runner_.started().empty());
  EXPECT_TRUE(Runs(kCsync2).empty());

  WriteManagedState("managed", 0, 7);
  tick();
  EXPECT_THAT(runner_.started(), ElementsAre(kCsync2)) << "no live listener behind the pid file";
  EXPECT_THAT(Runs(kCsync2), ElementsAre(Args{"-cr", "/"}, Args{"-M"}, Args{"-x"}));
  auto st = ManagedState();
  EXPECT_GT(st["last_periodic_unix"].get<std::int64_t>(), 0);
  EXPECT_EQ(st["listener_pid"], 7) << "carried over";
  EXPECT_TRUE(FileExists(p_.Csync2LastSuccessFile()));
  tick();
  EXPECT_EQ(Runs(kCsync2).size(), 3u) << "interval 0 means every 60 seconds";
  EXPECT_EQ(runner_.started().size(), 1u) << "the listener it started is kept";
}

// A listener an earlier agent started without confinement writes wherever
// a peer's link leads, and one confined without the path guard wherever a
// ".." leads: ensure and the supervisor replace it once, by a confined one,
// and keep that.
TEST_F(ClusterSyncTest, AnUnconfinedListenerIsReplacedOnce) {
  Logger log("", [](std::string_view) {});
  for (const auto& [by_ensure, how] :
       {std::pair{true, Started::kUnconfined}, std::pair{false, Started::kUnconfined},
        std::pair{true, Started::kConfinedWithoutTheGuard},
        std::pair{false, Started::kConfinedWithoutTheGuard}}) {
    SCOPED_TRACE(by_ensure ? "ensure" : "tick");
    SCOPED_TRACE(how == Started::kUnconfined ? "unconfined" : "without the path guard");
    runtime_.reset();
    if (by_ensure) {
      ASSERT_TRUE(Run(Ensure(Cfg())).success);
    }
    root_.Write("csync2/csync2.cfg", Cfg());
    WriteManagedState("managed", 60, 0, UnixSeconds(WallClock().Now()));
    exec::Child old = LiveListener(how);
    const std::size_t before = runner_.started().size();
    for (int i = 0; i < 2; ++i) {
      if (by_ensure) {
        ASSERT_TRUE(Run(Ensure(Cfg())).success);
      } else {
        Runtime().Tick(Context::Background(), log);
      }
    }
    EXPECT_EQ(runner_.started().size(), before + 1);
    EXPECT_FALSE(old.Running()) << "the unconfined one is stopped";
    const pid_t now = std::atoi(ReadFile(p_.Csync2ListenerPidFile()).value_or("0").c_str());
    EXPECT_TRUE(Csync2ProcessAlive(now));
    EXPECT_TRUE(csync2::ListenerConfined(now));
  }
}

// A host that systemd runs never gets csync2's listener as the agent's
// child, whatever an earlier agent recorded (one that took the host for one
// without systemd): the next tick hands the listener and the periodic sync
// to their units instead of starting them in the agent's unit.
TEST_F(ClusterSyncTest, SupervisorTickOnASystemdHostMovesAManagedRuntimeToItsUnits) {
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  WriteManagedState("managed", 60, 7);
  systemd_live_ = true;
  Runtime().Tick(Context::Background(), log);
  EXPECT_TRUE(runner_.started().empty()) << "csync2 -ii started as the agent's child";
  EXPECT_TRUE(Runs(kCsync2).empty()) << "the periodic sync is the timer's";
  EXPECT_EQ(ManagedState()["runtime"], "systemd");
  const auto calls = Runs(kSystemctl);
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), Args{"enable", "--now", "--", "nv-csync2.service"}),
      calls.end());
}

// A failed periodic run is tried again after a pause that doubles with each
// failure in a row; a good run starts the count again.
TEST_F(ClusterSyncTest, SupervisorRetriesAFailedRunAfterAPause) {
  using namespace std::chrono_literals;
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  ManualClock& clock = os_.clock;
  clock_ = &clock;
  const exec::Child listener = LiveListener();
  const std::int64_t start = UnixSeconds(clock.Now());
  WriteManagedState("managed", 60, 0, start - 61);
  auto tick = [&] { Runtime().Tick(Context::Background(), log); };
  auto runs = [&] { return Runs(kCsync2).size(); };
  struct Step {
    std::string name;
    std::chrono::seconds advance;
    int exit;           // of the csync2 runs from this step on
    std::size_t calls;  // csync2 runs so far
  };
  const Step steps[] = {
      {"the first failure", 0s, 1, 1},
      {"no retry before the pause", 9s, 1, 1},
      {"retried after 10 seconds: fails again", 1s, 1, 2},
      {"the second pause is 20 seconds", 19s, 1, 2},
      {"retried after 20 seconds: succeeds", 1s, 0, 5},
      {"then the interval applies", 59s, 0, 5},
      {"due again: fails", 1s, 1, 6},
      {"the pause is 10 seconds again", 10s, 0, 9},
  };
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    os_.programs.Answer(kCsync2, FakeRunner::Wrote(step.exit != 0 ? "boom\n" : "", "", step.exit));
    tick();
    EXPECT_EQ(runs(), step.calls) << step.name;
  }
  EXPECT_EQ(ManagedState()["last_periodic_unix"], start + 100);
  EXPECT_TRUE(runner_.started().empty());
}

TEST(Csync2RetryPause, DoublesUpToTheInterval) {
  struct Case {
    int failures;
    std::int64_t interval, want;
  };
  for (const auto& c : std::vector<Case>{{1, 60, 10},
                                         {2, 60, 20},
                                         {3, 60, 40},
                                         {4, 60, 60},
                                         {40, 60, 60},
                                         {1, 1, 10},
                                         {5, 1, 10},
                                         {9, 86400, 2560},
                                         {30, 86400, 86400}}) {
    EXPECT_EQ(Csync2RetryPause(c.failures, c.interval).count(), c.want)
        << c.failures << " failures, interval " << c.interval;
  }
}

// A command never waits long for the supervisor: it answers busy, probe
// needs no lock at all.
TEST_F(ClusterSyncTest, CommandsAnswerBusyWhileTheSupervisorRuns) {
  root_.Write("csync2/csync2.cfg", Cfg());
  WriteManagedState("managed", 60);
  const exec::Child listener = LiveListener();
  host_.lock_wait = std::chrono::milliseconds(200);
  os_.programs.Answer(kCsync2, Hangs);
  Logger log("", [](std::string_view) {});
  Context tick_ctx = Context().WithCancel();
  std::thread tick([&] { Runtime().Tick(tick_ctx, log); });
  for (int i = 0; i < 3000 && Runs(kCsync2).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Runs(kCsync2).size(), 1u) << "the supervisor's check runs";
  for (const char* action : {"sync", "conflicts", "ensure"}) {
    nlohmann::json payload = {{"action", action}, {"local_name", "node1"}};
    if (std::string(action) == "ensure") payload = Ensure(Cfg());
    auto r = Run(payload);
    EXPECT_FALSE(r.success) << action;
    EXPECT_EQ(r.detail["busy"], true) << action << ": " << r.detail.dump();
    EXPECT_THAT(r.detail["error"].get<std::string>(), HasSubstr("busy")) << action;
  }
  EXPECT_EQ(Runs(kCsync2).size(), 1u);
  auto probe = Run({{"action", "probe"},
                    {"local_name", "node1"},
                    {"peers", {{{"hostname", "b"}, {"address", "192.0.2.2"}}}}});
  EXPECT_TRUE(probe.success);
  EXPECT_EQ(probe.detail["peers_ok"], 1);
  tick_ctx.Cancel();
  tick.join();
  os_.programs.Answer(kCsync2, FakeRunner::Exited(0));
  EXPECT_TRUE(Run({{"action", "sync"}, {"local_name", "node1"}}).success) << "free again";
}

// disable ends the supervisor's csync2 run instead of waiting for it.
TEST_F(ClusterSyncTest, DisableStopsTheSupervisorsRun) {
  root_.Write("csync2/csync2.cfg", Cfg());
  WriteManagedState("managed", 60);
  os_.programs.Answer(kCsync2, Hangs);
  std::vector<std::string> logged;
  std::mutex log_mu;
  Logger log("", [&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged.emplace_back(line);
  });
  std::atomic<bool> tick_done = false;
  std::thread tick([&] {
    Runtime().Tick(Context::Background(), log);
    tick_done = true;
  });
  for (int i = 0; i < 3000 && Runs(kCsync2).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Runs(kCsync2).size(), 1u) << "the check runs";
  const pid_t listener = std::atoi(ReadFile(p_.Csync2ListenerPidFile()).value_or("0").c_str());
  EXPECT_TRUE(Csync2ProcessAlive(listener)) << "the tick started the listener";
  auto r = Run({{"action", "disable"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_FALSE(r.detail.contains("busy"));
  EXPECT_TRUE(tick_done) << "the run ended before disable went on";
  tick.join();
  EXPECT_FALSE(FileExists(p_.Csync2ManagedStateFile()));
  EXPECT_FALSE(FileExists(paths::Csync2Cfg()));
  EXPECT_EQ(kill(listener, 0), -1) << "the listener went with it";
  std::lock_guard lk(log_mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged.back(), HasSubstr("csync2 managed check: "));
}

TEST_F(ClusterSyncTest, EnsureWithoutPeerAddressesHintsAtTheFirewall) {
  auto r = Run(Ensure(HostsCfg("  host node1;\n  host node2@peer.example;\n")));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["firewall_applied"], false);
  EXPECT_EQ(r.detail["firewall_hint"],
            "no peer addresses in csync2.cfg; open TCP 30865 from cluster peer IPs only");
  EXPECT_TRUE(Runs(kNft).empty());
}

// The real nft, in a namespace of the test's own: the table loads, replaces
// itself, and goes away with the membership.
TEST_F(ClusterSyncTest, PeerTableLoadsReplacesAndDeletesWithRealNft) {
  auto found = exec::LookPath("nft");
  const std::string nft = found ? *found : "/usr/sbin/nft";
  if (!FileExists(nft)) GTEST_SKIP() << "nft not installed";
  os_.programs.Install("nft", nft).Answer(nft, [](const Context& ctx, const exec::Spec& spec) {
    return exec::Run(ctx, spec);
  });
  NV_RUN_IN_NETNS({
    const Context ctx;
    auto list = [&] {
      exec::Spec spec;
      spec.argv = {"nft", "list", "table", "inet", "norvale_csync2"};
      return exec::Run(ctx, spec);
    };
    auto r = Run(Ensure(HostsCfg("  host a@192.0.2.1;\n  host b@2001:db8::2;\n")));
    ASSERT_EQ(r.detail["firewall_applied"], true) << r.detail.dump();
    EXPECT_THAT(list().out, HasSubstr("ip saddr 192.0.2.1 accept"));
    r = Run(Ensure(HostsCfg("  host c@192.0.2.3;\n")));
    ASSERT_EQ(r.detail["firewall_applied"], true) << r.detail.dump();
    const auto out = list().out;
    EXPECT_THAT(out, HasSubstr("ip saddr 192.0.2.3 accept"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("192.0.2.1")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("ip6 saddr")));
    EXPECT_TRUE(Run({{"action", "disable"}}).success);
    EXPECT_FALSE(list().ok());
  });
}

// The hosts file keeps its mode and everything outside the block.
TEST_F(ClusterSyncTest, HostsBlockKeepsTheFilesModeAndRest) {
  root_.Write("hosts", "127.0.0.1 localhost\n", 0640);
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  ASSERT_TRUE(Run(Ensure(HostsCfg("  host b@10.0.0.2;\n"))).success);
  EXPECT_EQ(*ReadFile(root_.Sub("hosts")),
            "127.0.0.1 localhost\n# BEGIN norvale-csync2\n10.0.0.2 b\n# END norvale-csync2\n");
  struct stat st {};
  ::stat(root_.Sub("hosts").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(Run({{"action", "disable"}}).success);
  EXPECT_EQ(*ReadFile(root_.Sub("hosts")), "127.0.0.1 localhost\n");
  ::stat(root_.Sub("hosts").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No hosts file at all: nothing to remove, and a new one in a new directory.
  ::unlink(root_.Sub("hosts").c_str());
  auto r = Run({{"action", "disable"}});
  EXPECT_EQ(r.detail["hosts_updated"], true) << r.detail.dump();
  testing::ScopedEnv fresh("NV_HOSTS_FILE", root_.Sub("new/hosts"));
  ASSERT_TRUE(Run(Ensure(HostsCfg("  host b;\n"))).success);
  EXPECT_EQ(*ReadFile(root_.Sub("new/hosts")), "# BEGIN norvale-csync2\n# END norvale-csync2\n");
}

// Every csync2 run sees the node's csync2 directory once, whatever the
// agent inherited; a failed run says which run and how.
TEST_F(ClusterSyncTest, Csync2SeesItsDirectoryOnce) {
  root_.Write("csync2/csync2.cfg", Cfg());
  testing::ScopedEnv inherited("CSYNC2_SYSTEM_DIR", "/inherited");
  // Says what the program would see: the value and how many entries carry it.
  os_.programs.Answer(kCsync2, [](const Context&, const exec::Spec& spec) {
    std::vector<std::string> env = spec.env.value_or(std::vector<std::string>{});
    if (!spec.env) {
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
    for (const auto& extra : spec.env_extra) {
      const std::string key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
      env.push_back(extra);
    }
    std::string value;
    int entries = 0;
    for (const auto& e : env) {
      if (!e.starts_with("CSYNC2_SYSTEM_DIR=")) continue;
      ++entries;
      value = e.substr(e.find('=') + 1);
    }
    return FakeRunner::Exited(1, "dir=" + value + "\n" + std::to_string(entries) + "\n");
  });
  const std::string dir = root_.Sub("csync2");
  auto r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["check_output"], "dir=" + dir + "\n1");
  EXPECT_EQ(r.detail["error"], "csync2 -cr / failed: exit status 1: dir=" + dir + "\n1");
  os_.programs.Answer(kCsync2, FakeRunner::Exited(3));
  r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_EQ(r.detail["error"], "csync2 -cr / failed: exit status 3");
}

TEST_F(ClusterSyncTest, InstallsThroughAptWhenMissing) {
  root_.Write("xinetd-csync2", "service csync2\n{\n disable = no\n}\n");
  // The first install fails, the retry after the index update works.
  os_.programs.Install("apt-get", kAptGet)
      .Answer(kAptGet + " install",
              Sequence({FakeRunner::Wrote("E: Unable to locate package csync2\n", "", 100),
                        FakeRunner::Wrote("Setting up csync2\n")}))
      .Answer(kAptGet + " update", FakeRunner::Wrote("updated\n"));
  // Missing before apt, present after.
  runner_.csync2_hidden = true;
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["binary"], kCsync2);
  EXPECT_EQ(r.detail["install_output"],
            "updated\n\nE: Unable to locate package csync2\n\nSetting up csync2");
  EXPECT_EQ(Runs(kAptGet), (std::vector<Args>{{"install", "-y", "--", "csync2"},
                                              {"update", "-qq"},
                                              {"install", "-y", "--", "csync2"}}));
  EXPECT_EQ(*ReadFile(host_.xinetd_file), "service csync2\n{\n disable = yes\n}\n");

  runner_.csync2_hidden = true;
  for (const char* run : {" install", " update"}) {
    os_.programs.Answer(kAptGet + run, FakeRunner::Wrote("l1\nl2\nl3\nl4\nl5\nl6\nl7\n", "", 100));
  }
  r = Run(Ensure(Cfg()));
  ASSERT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "install");
  EXPECT_EQ(r.detail["error"],
            "apt-get install csync2 failed: exit status 100: l2\nl3\nl4\nl5\nl6\nl7");

  usr_writable_ = false;
  runner_.csync2_hidden = true;
  const auto before = Runs(kAptGet).size();
  r = Run(Ensure(Cfg()));
  ASSERT_FALSE(r.success);
  EXPECT_THAT(
      r.detail["error"].get<std::string>(),
      HasSubstr("csync2 binary not found on this node (install the csync2 package, e.g. apt "
                "install csync2); cannot self-install from the agent"));
  EXPECT_EQ(Runs(kAptGet).size(), before) << "no apt run on a read-only /usr";
}

// Under the agent's unit /usr is read-only; with systemd running the host,
// apt-get installs csync2 from a transient unit outside the agent's service.
TEST_F(ClusterSyncTest, ReadOnlyUsrUnderSystemdInstallsOutsideTheService) {
  usr_writable_ = false;
  systemd_live_ = true;
  runner_.csync2_hidden = true;
  // Runs what follows "--", as the transient unit would.
  os_.programs.Install("systemd-run", kSystemdRun)
      .Answer(kSystemdRun,
              [this](const Context& ctx, const exec::Spec& spec) {
                exec::Spec unit = spec;
                const auto dashes = std::find(spec.argv.begin(), spec.argv.end(), "--");
                unit.argv.assign(dashes == spec.argv.end() ? dashes : dashes + 1, spec.argv.end());
                return os_.programs.Run(ctx, unit);
              })
      .Install("apt-get", kAptGet)
      .Answer(kAptGet, FakeRunner::Wrote("Setting up csync2\n"));
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["install_output"], "Setting up csync2");
  const auto calls = Runs(kSystemdRun);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].front(), ::testing::StartsWith("--unit=norvale-csync2-install-"));
  EXPECT_THAT(calls[0], ::testing::IsSupersetOf({"--wait", "--pipe"}));
  const std::vector<std::string> apt_tail(calls[0].end() - 6, calls[0].end());
  EXPECT_EQ(apt_tail, (std::vector<std::string>{"--", kAptGet, "install", "-y", "--", "csync2"}));
  EXPECT_EQ(Runs(kAptGet), (std::vector<Args>{{"install", "-y", "--", "csync2"}}));

  // Without a running systemd nothing can reach outside: the read-only message.
  systemd_live_ = false;
  runner_.csync2_hidden = true;
  r = Run(Ensure(Cfg()));
  ASSERT_FALSE(r.success);
  EXPECT_THAT(r.detail["error"].get<std::string>(),
              HasSubstr("cannot self-install from the agent"));
  EXPECT_EQ(Runs(kSystemdRun).size(), 1u);
}

// An install through apt switches off the csync2 service that the
// distribution's package may have put into xinetd or inetd, keeping the
// files' modes; a second install changes nothing more.
TEST_F(ClusterSyncTest, InstallSwitchesOffTheDistributionsInetdService) {
  struct Case {
    std::string name, xinetd, inetd, xinetd_after, inetd_after;
  };
  const std::string live = "csync2 stream tcp nowait root /usr/sbin/csync2 csync2 -i\n";
  const std::string ftp = "ftp stream tcp nowait root /usr/sbin/ftpd\n";
  const std::vector<Case> cases = {
      {"enabled in both", "service csync2\n{\n\tdisable\t= no\n}\n", "# " + live + live + ftp,
       "service csync2\n{\n\tdisable = yes\n}\n",
       "# " + live + "# " + live.substr(0, live.size() - 1) +
           "  # disabled by norvale cluster_sync\n" + ftp},
      {"no disable line, no inetd file", "service csync2\n{\n}", "",
       "service csync2\n{\n}\ndisable = yes\n", ""},
      {"already off", "service csync2\n{\n disable = yes\n}\n", ftp,
       "service csync2\n{\n disable = yes\n}\n", ftp},
  };
  os_.programs.Install("apt-get", kAptGet)
      .Answer(kAptGet, FakeRunner::Wrote("Setting up csync2\n"));
  for (const auto& c : cases) {
    root_.Write("xinetd-csync2", c.xinetd, 0640);
    ::unlink(host_.inetd_file.c_str());
    if (!c.inetd.empty()) root_.Write("inetd.conf", c.inetd);
    for (int install = 0; install < 2; ++install) {
      runner_.csync2_hidden = true;
      auto r = Run(Ensure(Cfg()));
      ASSERT_TRUE(r.success) << c.name << ": " << r.detail.dump();
      EXPECT_EQ(*ReadFile(host_.xinetd_file), c.xinetd_after) << c.name << " #" << install;
      EXPECT_EQ(ReadFile(host_.inetd_file).value_or(""), c.inetd_after)
          << c.name << " #" << install;
      struct stat st {};
      ::stat(host_.xinetd_file.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
    }
  }
}

// A listener named by the pid file is stopped only when it is csync2:
// SIGTERM first, SIGKILL after 2 seconds.
TEST_F(ClusterSyncTest, DisableStopsOnlyAListenerThatIsCsync2) {
  for (const char* junk : {"1", "0", "text", ""}) {
    root_.Write("var/state/csync2.pid", junk);
    EXPECT_TRUE(Run({{"action", "disable"}}).success) << junk;
    EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile())) << junk;
  }
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  root_.Write("var/state/csync2.pid", std::to_string(other) + "\n");
  EXPECT_TRUE(Run({{"action", "disable"}}).success);
  EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile()));
  EXPECT_EQ(kill(other, 0), 0) << "a foreign process is left alone";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  // A process that looks like csync2 (argv[0] "csync2") and ignores SIGTERM.
  const pid_t stubborn = fork();
  if (stubborn == 0) {
    signal(SIGTERM, SIG_IGN);
    execl("/bin/sleep", "csync2", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child has exec'd, /proc shows the test program.
  for (int i = 0; i < 1000 && !Csync2ProcessAlive(stubborn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  root_.Write("var/state/csync2.pid", std::to_string(stubborn) + "\n");
  const auto start = std::chrono::steady_clock::now();
  std::thread reaper([&] { waitpid(stubborn, nullptr, 0); });
  EXPECT_TRUE(Run({{"action", "disable"}}).success);
  reaper.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "SIGTERM first, SIGKILL after 2 seconds";
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A listener the runtime started leads a group of its own; stopping it
// ends the whole group and leaves no zombie behind.
TEST_F(ClusterSyncTest, StartedListenerIsStoppedWithItsGroupAndReaped) {
  testing::TempDir bin;
  // Where the confined listener may write: its state place.
  ASSERT_TRUE(MkdirAll(root_.Sub("state"), 0755));
  const std::string helper = root_.Sub("state/helper.pid");
  runner_.start_as =
      bin.Write("csync2", "#!/bin/sh\n/bin/sleep 30 &\necho $! > " + helper + "\nwait\n", 0755);
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  const pid_t pid = std::atoi(ReadFile(p_.Csync2ListenerPidFile()).value_or("0").c_str());
  ASSERT_GT(pid, 1);
  pid_t sleeper = 0;
  for (int i = 0; i < 500 && sleeper <= 1; ++i) {
    sleeper = std::atoi(ReadFile(helper).value_or("0").c_str());
    if (sleeper <= 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(sleeper, 1);
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getpgid(sleeper), pid) << "the listener's own process is in its group";

  ASSERT_TRUE(Run({{"action", "disable"}}).success);
  EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile()));
  // Reaped: not even a zombie of the listener is left.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The group went with it (the sleeper, no child of ours, may linger as a
  // zombie until init reaps it).
  bool sleeper_gone = false;
  for (int i = 0; i < 500 && !sleeper_gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(sleeper) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    sleeper_gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                    stat[close + 2] == 'Z');
    if (!sleeper_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sleeper_gone);
}

// A runtime that goes (the agent ends or restarts) leaves its listener
// serving; the next one keeps it, and stops it on disable.
TEST_F(ClusterSyncTest, TheListenerOutlivesItsRuntime) {
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  const auto pid = ReadFile(p_.Csync2ListenerPidFile());
  ASSERT_TRUE(pid);
  const pid_t listener = std::atoi(pid->c_str());
  runtime_.reset();
  EXPECT_TRUE(Csync2ProcessAlive(listener));
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  EXPECT_EQ(ReadFile(p_.Csync2ListenerPidFile()).value_or(""), *pid) << "kept by the next runtime";
  EXPECT_EQ(runner_.started().size(), 1u);
  ASSERT_TRUE(Run({{"action", "disable"}}).success);
  EXPECT_EQ(kill(listener, 0), -1) << "stopped and reaped by the next runtime";
}

TEST_F(ClusterSyncTest, EnsureReportsAListenerThatDiesAtOnce) {
  // Programs that end at once under the name csync2: echo prints its
  // arguments into the log, false prints nothing.
  testing::TempDir bin;
  ASSERT_EQ(symlink("/bin/echo", bin.Sub("csync2").c_str()), 0);
  ASSERT_TRUE(MkdirAll(bin.Sub("quiet"), 0755));
  ASSERT_EQ(symlink("/bin/false", bin.Sub("quiet/csync2").c_str()), 0);
  // A start counts as good when the process is still there after 150 ms; a
  // stalled machine may not have run it to its end by then, so try a few times.
  auto ensure = [&](const std::string& path) {
    runner_.start_as = path;
    commands::CommandResult r{true, {}};
    for (int i = 0; i < 5 && r.success; ++i) {
      // The log is absent before the first start.
      (void)!::truncate(p_.Csync2ListenerLogFile().c_str(), 0);
      r = Run(Ensure(Cfg()));
    }
    return r;
  };
  const std::string prefix = "start csync2 listener (systemd is not active on this node): ";
  auto r = ensure(bin.Sub("csync2"));
  ASSERT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "runtime");
  EXPECT_EQ(r.detail["error"], prefix + "csync2 -ii exited immediately: -ii -l (full log: " +
                                   p_.Csync2ListenerLogFile() + ")");
  EXPECT_TRUE(FileExists(p_.Csync2ListenerPidFile())) << "left in place";
  r = ensure(bin.Sub("quiet/csync2"));
  ASSERT_FALSE(r.success);
  EXPECT_EQ(r.detail["error"],
            prefix + "csync2 -ii exited immediately (see " + p_.Csync2ListenerLogFile() + ")");
}

// All peers are dialled at once: each dial here succeeds only once every
// other dial has started, which a probe dialling one after another never
// reaches.
TEST_F(ClusterSyncTest, ProbeDialsAllPeersAtOnce) {
  constexpr int kPeers = 20;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  host_.dial = [&](const Context& ctx, const std::string&) -> Result<std::chrono::milliseconds> {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    const auto left = std::min<Context::Duration>(ctx.Remaining(), std::chrono::seconds(30));
    if (!cv.wait_for(lk, left, [&] { return started == kPeers; })) {
      return Fail(Error("dial tcp: i/o timeout"));
    }
    return std::chrono::milliseconds(1);
  };
  nlohmann::json peers = nlohmann::json::array();
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(
        {{"hostname", "p" + std::to_string(i)}, {"address", "192.0.2." + std::to_string(10 + i)}});
  }
  auto r = Run({{"action", "probe"}, {"peers", peers}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.detail["peers_ok"], kPeers) << r.detail.dump();
  EXPECT_EQ(r.detail["peer_probes"][7]["address"], "192.0.2.17") << "results keep the order";
}

}  // namespace
}  // namespace nv::clustersync
