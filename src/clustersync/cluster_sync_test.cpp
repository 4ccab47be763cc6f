#include "clustersync/cluster_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "clustersync/csync2_internal.h"
#include "testing/fake_program.h"
#include "testing/temp_root.h"

namespace nv::clustersync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Args = std::vector<std::string>;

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

// A node root with every host location of cluster sync in it, fake host
// programs first on PATH and a host that records what is asked of it.
class ClusterSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    bin_.Add("csync2");
    bin_.Add("nft", {}, true);
    bin_.Add("systemctl");
    bin_.Add("openssl");
    host_.hostname = [this]() -> Result<std::string> { return hostname_; };
    host_.usr_writable = [] { return true; };
    host_.dial = [this](const Context&,
                        const std::string& hp) -> Result<std::chrono::milliseconds> {
      std::lock_guard lk(dial_mu_);
      dialled_.push_back(hp);
      if (hp.starts_with("192.0.2.7"))
        return Fail(Error("dial tcp " + hp + ": connect: connection refused"));
      return std::chrono::milliseconds(4);
    };
    host_.systemd_live = [](const Context&) { return false; };
    host_.start_listener = [this](const paths::Paths&, const std::string& bin) -> Status {
      started_.push_back(bin);
      return {};
    };
    host_.stop_listener = [this](const paths::Paths&) { ++stopped_; };
    host_.xinetd_file = root_.Sub("xinetd-csync2");
    host_.inetd_file = root_.Sub("inetd.conf");
  }

  commands::CommandResult Run(const nlohmann::json& payload) {
    return ClusterSync(Context::Background(), p_, "c1", payload.dump(), host_);
  }
  std::string Cfg(const std::string& extra = "", std::string backup = "") const {
    if (backup.empty()) backup = root_.Sub("bak");
    return "nossl * *;\ngroup nv {\n  host node1@192.0.2.1;\n  host node2@192.0.2.2;\n"
           "  host far@2001:db8::2;\n  key " +
           root_.Sub("csync2/palisor_cluster.key") + ";\n  include " + root_.Sub("srv/a") +
           ";\n  backup-directory " + backup + ";\n" + extra + "}\n";
  }
  nlohmann::json Ensure(const std::string& cfg, const std::string& key = "k3y") const {
    return {{"action", "ensure"}, {"local_name", "node1"}, {"cfg", cfg}, {"key", key}};
  }

  // Include directories must lie outside /tmp, which no include may reach.
  testing::ScopedEnv tmpdir_{"TMPDIR", "/var/tmp"};
  testing::TempRoot root_;
  testing::ScopedEnv csync2_dir_{"NV_CSYNC2_DIR", root_.Sub("csync2")};
  testing::ScopedEnv hosts_{"NV_HOSTS_FILE", root_.Sub("hosts")};
  testing::ScopedEnv units_{"NV_SYSTEMD_UNIT_DIR", root_.Sub("units")};
  testing::FakeBin bin_;
  paths::Paths p_;
  ClusterSyncHost host_;
  std::string hostname_ = "node1";
  std::mutex dial_mu_;  // probe dials side by side
  std::vector<std::string> dialled_, started_;
  int stopped_ = 0;
};

TEST_F(ClusterSyncTest, EnsureWritesTheMembershipAndStartsTheAgentRunListener) {
  root_.Write("hosts", "127.0.0.1 localhost\n::1 ip6-localhost");
  auto r = Run(Ensure(Cfg()));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["binary"], bin_.Path("csync2"));
  EXPECT_EQ(r.detail["cfg_written"], true);
  EXPECT_EQ(r.detail["key_written"], true);
  EXPECT_EQ(r.detail["hosts_updated"], true);
  EXPECT_EQ(r.detail["runtime"], "managed");
  EXPECT_EQ(r.detail["firewall_applied"], true);
  EXPECT_EQ(r.detail["interval_seconds"], 60);
  EXPECT_THAT(started_, ElementsAre(bin_.Path("csync2")));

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
    EXPECT_TRUE(FileExists(root_.Sub(std::string("units/") + unit))) << unit;
  }
  // The peer table goes in with one nft run.
  ASSERT_EQ(bin_.Calls("nft").size(), 1u);
  EXPECT_EQ(bin_.Calls("nft")[0], (Args{"-f", "-"}));
  EXPECT_THAT(bin_.Stdin("nft", 0), HasSubstr("ip saddr { 192.0.2.1, 192.0.2.2 } accept"));

  // Again without a key: the key file stays.
  r = Run(Ensure(Cfg(), ""));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["key_written"], false);
  EXPECT_EQ(*ReadFile(root_.Sub("csync2/palisor_cluster.key")), "k3y");
}

// Under systemd the listener unit is restarted exactly when its
// configuration or key changed: "enable --now" alone leaves a running
// listener on what it read when it started.
TEST_F(ClusterSyncTest, UnderSystemdTheListenerRestartsOnlyForChangedFiles) {
  host_.systemd_live = [](const Context&) { return true; };
  auto restarts = [&] {
    int n = 0;
    for (const auto& call : bin_.Calls("systemctl")) {
      if (!call.empty() && call[0] == "restart") {
        EXPECT_EQ(call, (std::vector<std::string>{"restart", "--", "nv-csync2.service"}));
        ++n;
      }
    }
    return n;
  };
  struct Step {
    std::string cfg, key;
    int restarts;  // in total after the step
  } steps[] = {
      {Cfg(), "k3y", 1},                          // first files
      {Cfg(), "k3y", 1},                          // the same again
      {Cfg(), "", 1},                             // the key kept as it is
      {Cfg("  exclude *.tmp;\n"), "", 2},         // a changed configuration
      {Cfg("  exclude *.tmp;\n"), "new-k3y", 3},  // a changed key
  };
  for (const Step& st : steps) {
    auto r = Run(Ensure(st.cfg, st.key));
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["runtime"], "systemd");
    EXPECT_EQ(restarts(), st.restarts) << st.cfg << " / " << st.key;
  }
  EXPECT_TRUE(started_.empty());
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
      {"denied include", Ensure(Cfg("include /srv/ok " + root_.Sub("etc/hooks") + ";\n")), "cfg",
       "commands: path \"" + root_.Sub("etc/hooks") + "\" is denylisted"},
      {"first ensure without key", Ensure(Cfg(), " "), "write",
       "cluster_sync ensure requires key on first enable (PSK file missing)"},
      // Refused before the configuration is written: csync2 would put
      // peers' files there.
      {"backup directory under /tmp", Ensure(Cfg("", "/tmp/b")), "cfg",
       "commands: path \"/tmp/b\" is denylisted"},
      {"backup directory that cannot be made", Ensure(Cfg("", root_.Sub("plain/b")), "k3y"), "dirs",
       "create csync2 directory " + root_.Sub("plain/b") + ": mkdir " + root_.Sub("plain") +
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
  EXPECT_TRUE(started_.empty());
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
  EXPECT_TRUE(bin_.Calls("csync2").empty());
  EXPECT_TRUE(Run({{"action", "disable"}, {"local_name", "node1"}}).success);
  EXPECT_TRUE(Run({{"action", "probe"}, {"local_name", "node1"}}).success);
}

TEST_F(ClusterSyncTest, AHookTakesOverValidPayloadsOnly) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  root_.Write("etc/hooks/cluster_sync",
              "#!/bin/sh\necho \"$NV_ACTION|$NV_LOCAL_NAME|$NV_PATH|$NV_COMMAND_TYPE\"\n", 0755);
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
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(bin_.Calls("nft"), (std::vector<Args>{{"delete", "table", "inet", "norvale_csync2"}}));
}

TEST_F(ClusterSyncTest, DisableUndoesEnsure) {
  root_.Write("hosts", "127.0.0.1 localhost\n");
  ASSERT_TRUE(Run(Ensure(Cfg())).success);
  auto r = Run({{"action", "disable"}});
  ASSERT_TRUE(r.success);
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
  bin_.AddSequence("csync2", {{.out = "checked\n"},
                              {.out = xv, .exit = 1},
                              {.out = "chary\t192.0.2.1\t192.0.2.2\t/srv/a/both\n"}});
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
  EXPECT_THAT(bin_.Calls("csync2"), ElementsAre(Args{"-cr", "/"}, Args{"-x", "-v"}, Args{"-M"}));

  auto dry = std::make_unique<testing::FakeBin>();
  dry->AddSequence(
      "csync2", {{}, {.out = "Finished with 0 errors.\n?M: 192.0.2.2\t/srv/a/y\n"}, {.exit = 2}});
  r = Run({{"action", "dry_run"}, {"local_name", "node1"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["files_transferred"], (nlohmann::json{"/srv/a/y"}));
  EXPECT_TRUE(r.detail["errors"].is_null());
  EXPECT_EQ(r.detail["dirty"], nlohmann::json::array());
  EXPECT_FALSE(FileExists(p_.Csync2LastSuccessFile())) << "a dry run records no success";
  EXPECT_EQ(dry->Calls("csync2")[1], (Args{"-x", "-v", "-d"}));
  dry.reset();

  testing::FakeBin clean;
  clean.AddSequence("csync2", {{}, {}, {.exit = 2}});
  r = Run({{"action", "sync"}, {"local_name", "node1"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_TRUE(r.detail["files_transferred"].is_null());
  EXPECT_EQ(r.detail["last_success_unix"], ReadCsync2LastSuccessUnix(p_));
  // Every run saw the csync2 directory, whatever the agent inherited.
  EXPECT_TRUE(FileExists(p_.Csync2LastSuccessFile()));
}

TEST_F(ClusterSyncTest, ConflictsTellsDifferencesFromFailures) {
  root_.Write("csync2/csync2.cfg", Cfg());
  struct Case {
    std::string name;
    testing::FakeAnswer answer;
    bool success;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"in sync: exit 2 and silence", {.exit = 2}, true, 0},
      {"two rows", {.out = "X\tn1\tn2\t/srv/a/1\nX\tn1\tn2\t/srv/a/2\n", .exit = 1}, true, 2},
      {"differences without rows", {.out = "something differs\n", .exit = 1}, true, 0},
      {"silent failure", {.exit = 1}, false, 0},
      {"permission", {.out = "PERMISSION DENIED: /var/lib/csync2/n.db3\n", .exit = 1}, false, 0},
  };
  for (const auto& c : cases) {
    testing::FakeBin fresh;
    fresh.Add("csync2", c.answer);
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
  EXPECT_TRUE(bin_.Calls("csync2").empty());
  bin_.AddSequence("csync2", {{}, {.out = "Updating " + inc + "/x on 192.0.2.2 ...\n"}});
  auto r = Run(
      {{"action", "resolve"}, {"local_name", "node1"}, {"path", inc + "/x"}, {"force", "local"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["files_transferred"], (nlohmann::json{inc + "/x"}));
  EXPECT_TRUE(r.detail["last_success_unix"].is_number_integer());
  EXPECT_THAT(bin_.Calls("csync2"), ElementsAre(Args{"-f", inc + "/x"}, Args{"-x", "-v"}));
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

// The supervisor ticks every two seconds on the host's clock, and a tick
// syncs once the interval since the last periodic run has passed on it.
TEST_F(ClusterSyncTest, SupervisorTicksOnItsClock) {
  using namespace std::chrono_literals;
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  ASSERT_TRUE(csync2::WriteManagedState(p_, {true, 60, "managed", 0, 0}));
  ManualClock clock;
  host_.clock = &clock;
  Context ctx = Context().WithCancel();
  std::thread supervisor([&] { SuperviseManagedCsync2(ctx, p_, log, host_); });
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t calls;  // csync2 runs so far, two per sync
  };
  const Step steps[] = {
      {0ms, 0}, {1999ms, 0}, {1ms, 2}, {2s, 2}, {55s, 2}, {2s, 2}, {2s, 4}, {120s, 6},
  };
  std::chrono::milliseconds total{0};
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    total += step.advance;
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "at " << total.count() << "ms";
    EXPECT_EQ(bin_.Calls("csync2").size(), step.calls) << "at " << total.count() << "ms";
  }
  ctx.Cancel();
  supervisor.join();
  EXPECT_EQ(csync2::ReadManagedState(p_)->last_periodic_unix, UnixSeconds(clock.Now()));
}

TEST_F(ClusterSyncTest, SupervisorTickRunsTheManagedRuntimeOnly) {
  Logger log("", [](std::string_view) {});
  root_.Write("csync2/csync2.cfg", Cfg());
  Csync2SupervisorState state;
  auto tick = [&] { TickManagedCsync2(Context::Background(), p_, log, host_, state); };
  ASSERT_TRUE(csync2::WriteManagedState(p_, {true, 0, "systemd", 0, 0}));
  tick();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(bin_.Calls("csync2").empty());

  ASSERT_TRUE(csync2::WriteManagedState(p_, {true, 0, "managed", 7, 0}));
  tick();
  EXPECT_EQ(started_.size(), 1u) << "no live listener behind the pid file";
  EXPECT_THAT(bin_.Calls("csync2"), ElementsAre(Args{"-cr", "/"}, Args{"-x"}));
  auto st = csync2::ReadManagedState(p_);
  ASSERT_TRUE(st);
  EXPECT_GT(st->last_periodic_unix, 0);
  EXPECT_EQ(st->listener_pid, 7) << "carried over";
  EXPECT_TRUE(FileExists(p_.Csync2LastSuccessFile()));
  tick();
  EXPECT_EQ(bin_.Calls("csync2").size(), 2u) << "interval 0 means every 60 seconds";

  st->last_periodic_unix -= 61;
  ASSERT_TRUE(csync2::WriteManagedState(p_, *st));
  bin_.Add("csync2", {.out = "boom\n", .exit = 1});
  tick();
  EXPECT_EQ(csync2::ReadManagedState(p_)->last_periodic_unix, st->last_periodic_unix);
  EXPECT_EQ(bin_.Calls("csync2").size(), 3u);
  EXPECT_EQ(state.failures, 1);
  tick();
  EXPECT_EQ(bin_.Calls("csync2").size(), 3u) << "no retry before the pause has passed";
  state.retry_after = std::chrono::steady_clock::now();
  bin_.Add("csync2");
  tick();
  EXPECT_EQ(bin_.Calls("csync2").size(), 5u) << "a failed run is tried again after the pause";
  EXPECT_EQ(state.failures, 0);
  EXPECT_GT(csync2::ReadManagedState(p_)->last_periodic_unix, st->last_periodic_unix);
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
TEST_F(ClusterSyncTest, CommandsAnswerBusyWhileTheLockIsHeld) {
  root_.Write("csync2/csync2.cfg", Cfg());
  host_.lock_wait = std::chrono::milliseconds(200);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::lock_guard lk(Csync2Mutex());
    std::unique_lock g(mu);
    held = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(60), [&] { return release; });
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return held; }));
  }
  for (const char* action : {"sync", "conflicts", "ensure"}) {
    nlohmann::json payload = {{"action", action}, {"local_name", "node1"}};
    if (std::string(action) == "ensure") payload = Ensure(Cfg());
    auto r = Run(payload);
    EXPECT_FALSE(r.success) << action;
    EXPECT_EQ(r.detail["busy"], true) << action << ": " << r.detail.dump();
    EXPECT_THAT(r.detail["error"].get<std::string>(), HasSubstr("busy")) << action;
  }
  EXPECT_TRUE(bin_.Calls("csync2").empty());
  auto probe = Run({{"action", "probe"},
                    {"local_name", "node1"},
                    {"peers", {{{"hostname", "b"}, {"address", "192.0.2.2"}}}}});
  EXPECT_TRUE(probe.success);
  EXPECT_EQ(probe.detail["peers_ok"], 1);
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(Run({{"action", "sync"}, {"local_name", "node1"}}).success) << "free again";
}

// disable ends the supervisor's csync2 run instead of waiting for it.
TEST_F(ClusterSyncTest, DisableStopsTheSupervisorsRun) {
  root_.Write("csync2/csync2.cfg", Cfg());
  ASSERT_TRUE(csync2::WriteManagedState(p_, {true, 60, "managed", 0, 0}));
  bin_.Add("csync2", {.run = "sleep 120"});
  std::vector<std::string> logged;
  std::mutex log_mu;
  Logger log("", [&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged.emplace_back(line);
  });
  Csync2SupervisorState state;
  std::atomic<bool> tick_done = false;
  std::thread tick([&] {
    TickManagedCsync2(Context::Background(), p_, log, host_, state);
    tick_done = true;
  });
  for (int i = 0; i < 3000 && bin_.Calls("csync2").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bin_.Calls("csync2").size(), 1u) << "the check runs";
  auto r = Run({{"action", "disable"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_FALSE(r.detail.contains("busy"));
  EXPECT_TRUE(tick_done) << "the run ended before disable went on";
  tick.join();
  EXPECT_FALSE(FileExists(p_.Csync2ManagedStateFile()));
  EXPECT_FALSE(FileExists(paths::Csync2Cfg()));
  EXPECT_EQ(state.failures, 1);
  std::lock_guard lk(log_mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged.back(), HasSubstr("csync2 managed check: "));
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
