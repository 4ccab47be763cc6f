// Two csync2 peers, each in its own network, mount and UTS namespace (its
// own host name, tmpfs over /var/lib/csync2 and /srv), joined by a veth pair
// whose TEST-NET-1 addresses exist only inside those namespaces. The
// cluster_sync handler drives both through the peer program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Peer {
  std::string name, address;
  pid_t holder = 0;
  std::string root;  // etc, var, csync2, hosts and units under it
};

class Csync2E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, veth and nft";
    for (const char* prog : {"/usr/sbin/csync2", "/usr/bin/nsenter", "/usr/bin/unshare"}) {
      if (!FileExists(prog)) GTEST_SKIP() << prog << " not installed";
    }
    for (const char* prog : {"ip", "nft"}) {
      if (!exec::LookPath(prog) && !FileExists(std::string("/usr/sbin/") + prog)) {
        GTEST_SKIP() << prog << " not installed";
      }
    }
    if (!FileExists("/var/lib/csync2") || !FileExists("/srv"))
      GTEST_SKIP() << "no /var/lib/csync2 or /srv";
    peers_ = {{"peer1", "192.0.2.1", 0, dir_.Sub("peer1")},
              {"peer2", "192.0.2.2", 0, dir_.Sub("peer2")}};
    for (auto& p : peers_) {
      p.holder = fork();
      if (p.holder == 0) {
        execl("/usr/bin/unshare", "unshare", "-n", "-m", "-u", "--propagation", "private", "sleep",
              "600", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    // The holders have unshared once their namespaces differ from ours.
    for (auto& p : peers_) {
      for (int i = 0; i < 200; ++i) {
        auto mine = ReadLink("/proc/self/ns/net");
        auto theirs = ReadLink("/proc/" + std::to_string(p.holder) + "/ns/net");
        if (!theirs.empty() && theirs != mine) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::string a = "nvc" + std::to_string(getpid() % 100000) + "a";
    const std::string b = "nvc" + std::to_string(getpid() % 100000) + "b";
    Must({"ip", "link", "add", a, "type", "veth", "peer", "name", b});
    Must({"ip", "link", "set", a, "netns", std::to_string(peers_[0].holder)});
    Must({"ip", "link", "set", b, "netns", std::to_string(peers_[1].holder)});
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& p = peers_[i];
      const std::string dev = i == 0 ? a : b;
      InPeer(i, {"sh", "-ec",
                 "hostname " + p.name + "; ip link set lo up; ip addr add " + p.address +
                     "/24 dev " + dev + "; ip link set " + dev +
                     " up; mount -t tmpfs nv /var/lib/csync2; "
                     "mount -t tmpfs nv /srv; mkdir /srv/sync"});
      ASSERT_TRUE(MkdirAll(p.root, 0755));
    }
    // peer1 also owns a third address, which peer2's table must not let in.
    InPeer(0, {"ip", "addr", "add", "192.0.2.3/24", "dev", a});
    exec::Spec keygen;
    keygen.argv = {"/usr/sbin/csync2", "-k", dir_.Sub("key")};
    ASSERT_TRUE(exec::Run(Context(), keygen).ok());
    key_ = *ReadFile(dir_.Sub("key"));
  }

  void TearDown() override {
    for (auto& p : peers_) {
      // A listener left running would keep the namespace alive.
      if (auto pid = ReadFile(p.root + "/var/state/csync2.pid")) {
        const int n = std::atoi(pid->c_str());
        if (n > 1 && ReadLink("/proc/" + std::to_string(n) + "/exe").ends_with("csync2"))
          kill(n, SIGKILL);
      }
      if (p.holder > 0) {
        kill(p.holder, SIGKILL);
        waitpid(p.holder, nullptr, 0);
      }
    }
  }

  static std::string ReadLink(const std::string& path) {
    char buf[512] = {};
    const auto n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  void Must(const std::vector<std::string>& argv) {
    exec::Spec spec;
    spec.argv = argv;
    auto out = exec::Run(Context().WithTimeout(std::chrono::seconds(30)), spec);
    ASSERT_TRUE(out.ok()) << argv[0] << " " << argv[1] << ": " << out.out << out.error->message();
  }

  exec::Output InPeer(std::size_t i, const std::vector<std::string>& argv,
                      std::optional<std::string> stdin_data = std::nullopt) {
    const auto& p = peers_[i];
    exec::Spec spec;
    spec.argv = {"/usr/bin/nsenter",
                 "-t",
                 std::to_string(p.holder),
                 "-n",
                 "-m",
                 "-u",
                 "--",
                 "env",
                 "NV_ETC_DIR=" + p.root + "/etc",
                 "NV_VAR_DIR=" + p.root + "/var",
                 "NV_CSYNC2_DIR=" + p.root + "/csync2",
                 "NV_HOSTS_FILE=" + p.root + "/hosts",
                 "NV_SYSTEMD_UNIT_DIR=" + p.root + "/units"};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.stdin_data = std::move(stdin_data);
    return exec::Run(Context().WithTimeout(std::chrono::seconds(150)), spec);
  }

  // The handler's result on peer i.
  Json Send(std::size_t i, const Json& payload) {
    auto out = InPeer(i, {NV_CSYNC2_PEER, "run"}, payload.dump());
    auto doc = json::Parse(out.out);
    EXPECT_TRUE(out.ok() && doc) << out.out;
    return doc ? *doc : Json();
  }
  Json Command(std::size_t i, const std::string& action, Json extra = Json::object()) {
    extra["action"] = action;
    extra["local_name"] = peers_[i].name;
    return Send(i, extra);
  }

  std::string Cfg(std::size_t i, const std::string& extra = "") const {
    return "nossl * *;\ngroup nv {\n  host peer1@192.0.2.1;\n  host peer2@192.0.2.2;\n  key " +
           peers_[i].root +
           "/csync2/palisor_cluster.key;\n  include /srv/sync;\n"
           "  backup-directory /var/lib/csync2/backup;\n  backup-generations 3;\n  auto none;\n" +
           extra + "}\n";
  }

  // What the real csync2 makes of cfg on peer i: it is installed in a
  // scratch directory with a database of its own, checked, and the dirty
  // listing returned ("" with csync2's words when it cannot read it).
  exec::Output ScratchListing(std::size_t i, const std::string& cfg) {
    const std::string dir = peers_[i].root + "/scratch";
    EXPECT_TRUE(MkdirAll(dir + "/db", 0755));
    EXPECT_TRUE(WriteFileAtomic(dir + "/csync2.cfg", cfg, 0644));
    ::unlink((dir + "/db/" + peers_[i].name + ".db3").c_str());
    return InPeer(i, {"sh", "-c",
                      "export CSYNC2_SYSTEM_DIR=" + dir + "; csync2 -D " + dir +
                          "/db -cr / && csync2 -D " + dir + "/db -M"});
  }

  void Shell(std::size_t i, const std::string& script) {
    auto out = InPeer(
        i, {"sh", "-ec", "export CSYNC2_SYSTEM_DIR=" + peers_[i].root + "/csync2; " + script});
    ASSERT_TRUE(out.ok()) << script << ": " << out.out;
  }
  std::string Cat(std::size_t i, const std::string& path) { return InPeer(i, {"cat", path}).out; }

  testing::TempDir dir_;
  std::vector<Peer> peers_;
  std::string key_;
};

TEST_F(Csync2E2ETest, TwoPeersJoinSyncConflictResolveProbeAndLeave) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}, {"interval_seconds", 30}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["detail"]["runtime"], "managed");
    EXPECT_EQ(r["detail"]["firewall_applied"], true) << r.dump();
    EXPECT_EQ(r["detail"]["interval_seconds"], 30);
    EXPECT_THAT(*ReadFile(peers_[i].root + "/hosts"),
                HasSubstr("192.0.2.1 peer1\n192.0.2.2 peer2\n"));
    EXPECT_THAT(*ReadFile(peers_[i].root + "/units/nv-cluster-sync.timer"),
                HasSubstr("OnUnitActiveSec=30s"));
  }
  auto status = json::Parse(InPeer(1, {NV_CSYNC2_PEER, "status"}).out);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["runtime"], "managed");
  EXPECT_EQ((*status)["service_active"], true) << "the listener runs";
  EXPECT_EQ((*status)["hostname_ok"], true);

  // The peer table lets the peer in and drops anyone else.
  EXPECT_EQ(
      InPeer(0, {NV_CSYNC2_PEER, "connect", "192.0.2.1", "192.0.2.2", "30865", "2000"}).exit_code,
      0);
  EXPECT_EQ(
      InPeer(0, {NV_CSYNC2_PEER, "connect", "192.0.2.3", "192.0.2.2", "30865", "500"}).exit_code, 1)
      << "a third address times out: dropped";

  // A new file goes across.
  Shell(0, "echo one > /srv/sync/a.txt; mkdir /srv/sync/d; echo x > /srv/sync/d/b.txt");
  auto r = Command(0, "sync");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["detail"]["files_transferred"],
            (Json{"/srv/sync", "/srv/sync/a.txt", "/srv/sync/d", "/srv/sync/d/b.txt"}))
      << r.dump();
  EXPECT_GT(r["detail"]["last_success_unix"].get<std::int64_t>(), 0);
  EXPECT_EQ(r["detail"]["dirty"], Json::array());
  EXPECT_EQ(Cat(1, "/srv/sync/a.txt"), "one\n");
  EXPECT_EQ(Cat(1, "/srv/sync/d/b.txt"), "x\n");

  // Both change the file: a conflict. csync2 tells changes by size and
  // whole-second mtime, so each version has a length of its own.
  Shell(1, "csync2 -cr /; echo second > /srv/sync/a.txt; csync2 -cr /");
  Shell(0, "echo three > /srv/sync/a.txt");
  r = Command(0, "sync");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["detail"]["phase"], "sync");
  EXPECT_TRUE(r["detail"]["files_transferred"].is_null()) << r.dump();
  EXPECT_EQ(r["detail"]["dirty"], (Json{"/srv/sync/a.txt"}));
  r = Command(0, "conflicts");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["detail"]["conflict_count"], 1);
  EXPECT_EQ(r["detail"]["conflicts"][0]["path"], "/srv/sync/a.txt");
  EXPECT_EQ(r["detail"]["conflicts"][0]["remote"], "192.0.2.2");

  // This node's version wins.
  r = Command(0, "resolve", {{"path", "/srv/sync/a.txt"}, {"force", "local"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["detail"]["files_transferred"], (Json{"/srv/sync/a.txt"}));
  EXPECT_EQ(Cat(1, "/srv/sync/a.txt"), "three\n");
  r = Command(0, "conflicts");
  ASSERT_EQ(r["success"], true) << "in sync: csync2 -T exits 2 silently; " << r.dump();
  EXPECT_EQ(r["detail"]["conflict_count"], 0);

  const Json peers = {{{"hostname", "peer2"}, {"address", "192.0.2.2"}},
                      {{"hostname", "self"}, {"address", "127.0.0.1:30865"}}};
  r = Command(0, "probe", {{"peers", peers}});
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["detail"]["peers_ok"], 1) << r.dump();
  EXPECT_EQ(r["detail"]["peer_probes"][1]["error"],
            "loopback or unspecified address cannot be used as a peer");

  // peer2 leaves: its listener, table and hosts block go.
  r = Send(1, Json{{"action", "disable"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["detail"]["hosts_updated"], true);
  EXPECT_EQ(*ReadFile(peers_[1].root + "/hosts"), "");
  EXPECT_FALSE(FileExists(peers_[1].root + "/var/state/csync2.pid"));
  EXPECT_FALSE(InPeer(1, {"nft", "list", "table", "inet", "norvale_csync2"}).ok());
  r = Command(0, "probe", {{"peers", peers}});
  EXPECT_EQ(r["detail"]["peers_ok"], 0) << r.dump();
  EXPECT_THAT(r["detail"]["peer_probes"][0]["error"].get<std::string>(),
              HasSubstr("connection refused"));

  r = Send(0, Json{{"action", "disable"}});
  EXPECT_EQ(r["success"], true);
}

// The configuration check reads csync2.cfg as csync2 does: payloads that
// hide an include of the node's own files, an action block or a backup
// directory among the node's hooks from a line-based reader are refused,
// and whatever is accepted makes csync2 list no denied path.
TEST_F(Csync2E2ETest, CheckedConfigurationsNeverReachDeniedPaths) {
  const std::string etc = peers_[0].root + "/etc";
  ASSERT_TRUE(MkdirAll(etc + "/identity", 0700));
  ASSERT_TRUE(MkdirAll(etc + "/hooks", 0755));
  ASSERT_TRUE(WriteFileAtomic(etc + "/identity/node.key", "secret\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(etc + "/hooks/backup_run", "#!/bin/sh\n", 0755));
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  Shell(0, "echo one > /srv/sync/a.txt");

  struct Case {
    std::string name, extra;
    std::string csync2_lists;  // a denied path the real csync2 reads into its listing
    bool csync2_reads = true;  // false: this csync2 build refuses it (the check must all the same)
  };
  const std::vector<Case> refused = {
      {"# inside a quoted exclude", "  exclude \"/srv/sync/zz #\"; include " + etc + ";\n",
       etc + "/identity/node.key"},
      {"comment between action and its brace",
       "  action # note\n  {\n    pattern /srv/sync/*;\n    exec \"touch /srv/pwned\";\n  }\n", ""},
      {"second backup-directory", "  backup-directory " + etc + "/hooks;\n", ""},
      // fnmatch reads a backslash as an escape: csync2 takes "/\\x/y" for
      // "/x/y", a prefix check does not.
      {"backslash before the first letter", "  include /\\" + etc.substr(1) + ";\n",
       etc + "/identity/node.key"},
      {"backslash inside a name",
       "  include /" + etc.substr(1, 1) + "\\" + etc.substr(2) + "/hooks;\n",
       etc + "/hooks/backup_run"},
      // "config" opens a file wherever it stands: here one that a peer
      // synced in, which includes the node's files.
      {"config inside the group", "  exclude /srv/sync/zz; config /srv/sync/evil.cfg;\n",
       etc + "/identity/node.key"},
      {"config in the middle of an exclude",
       "  exclude /srv/sync/zz config /srv/sync/evil.cfg;\n", "", false},
      {"config after a quoted string",
       "  exclude \"/srv/sync/zz\"config /srv/sync/evil.cfg;\n", "", false},
      // The key file's first line goes to the peer in every exchange.
      {"key of the node's identity", "  key " + etc + "/identity/node.key;\n", "", false},
  };
  Shell(0, "printf 'include " + etc + ";' > /srv/sync/evil.cfg");
  for (const auto& c : refused) {
    // The payload means what it says to csync2 itself.
    auto real = ScratchListing(0, Cfg(0, c.extra));
    EXPECT_EQ(real.ok(), c.csync2_reads) << c.name << ": csync2 reads it: " << real.out;
    if (!c.csync2_lists.empty()) {
      EXPECT_THAT(real.out, HasSubstr(c.csync2_lists)) << c.name;
    }

    auto r = Command(0, "ensure", {{"cfg", Cfg(0, c.extra)}});
    EXPECT_EQ(r["success"], false) << c.name << ": " << r.dump();
    EXPECT_EQ(r["detail"]["phase"], "cfg") << c.name;
    EXPECT_EQ(*ReadFile(peers_[0].root + "/csync2/csync2.cfg"), Cfg(0)) << c.name << ": kept";
  }

  // Accepted look-alikes: csync2 lists only the included directory.
  const std::string accepted =
      "  exclude \"/srv/sync/zz #\"; # include " + etc + ";\n  exclude \"/srv/sync/action\";\n";
  auto r = Command(0, "ensure", {{"cfg", Cfg(0, accepted)}});
  ASSERT_EQ(r["success"], true) << r.dump();
  auto real = ScratchListing(0, Cfg(0, accepted));
  ASSERT_TRUE(real.ok()) << real.out;
  std::size_t listed = 0;
  for (const auto& line : Lines(real.out)) {
    const auto tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    ++listed;
    EXPECT_TRUE(line.substr(tab + 1).starts_with("/srv/sync")) << line;
  }
  EXPECT_GT(listed, 0u) << real.out;
  r = Command(0, "sync");
  ASSERT_EQ(r["success"], true) << r.dump();
  for (const auto& f : r["detail"]["files_transferred"]) {
    EXPECT_TRUE(f.get<std::string>().starts_with("/srv/sync")) << f;
  }
  EXPECT_EQ(Cat(1, "/srv/sync/a.txt"), "one\n");
}

// While the supervisor's sync hangs on a peer that drops csync2's port,
// commands still answer within seconds: probe at once, sync busy, and
// disable after ending the run.
TEST_F(Csync2E2ETest, ASyncToADroppedPeerDoesNotHoldCommandsUp) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  Shell(1,
        "nft add table inet nvdrop; nft add chain inet nvdrop input "
        "'{ type filter hook input priority -200; policy accept; }'; "
        "nft add rule inet nvdrop input tcp dport 30865 drop");
  Shell(0, "echo one > /srv/sync/a.txt");

  const Json probe = {{"action", "probe"},
                      {"peers", {{{"hostname", "peer2"}, {"address", "192.0.2.2"}}}}};
  const Json sync = {{"action", "sync"}, {"local_name", "peer1"}};
  const Json disable = {{"action", "disable"}};
  auto out = InPeer(0, {NV_CSYNC2_PEER, "agent"},
                    probe.dump() + "\n" + sync.dump() + "\n" + disable.dump() + "\n");
  std::vector<Json> answers;
  for (const auto& line : Lines(out.out)) {
    if (line.starts_with("{")) answers.push_back(*json::Parse(line));
  }
  ASSERT_TRUE(out.ok()) << out.out;
  ASSERT_EQ(answers.size(), 3u) << out.out;
  // A generous bound: the sync it must not wait for lasts over two minutes.
  for (const auto& a : answers) EXPECT_LT(a["seconds"].get<double>(), 30.0) << a.dump();

  EXPECT_EQ(answers[0]["success"], true);
  EXPECT_EQ(answers[0]["detail"]["peers_failed"], 1) << answers[0].dump();
  EXPECT_EQ(answers[0]["sync_running"], true) << "probe ran beside the sync";

  EXPECT_EQ(answers[1]["success"], false);
  EXPECT_EQ(answers[1]["detail"]["busy"], true) << answers[1].dump();
  EXPECT_EQ(answers[1]["sync_running"], true);

  EXPECT_EQ(answers[2]["success"], true) << answers[2].dump();
  EXPECT_EQ(answers[2]["detail"]["cfg_removed"], true);
  EXPECT_EQ(answers[2]["sync_running"], false) << "disable ended the supervisor's sync";
  EXPECT_FALSE(FileExists(peers_[0].root + "/var/state/csync2_managed.json"));
  EXPECT_FALSE(FileExists(peers_[0].root + "/var/state/csync2.pid"));
}

// Re-running ensure keeps the listener (and the peers' connections) unless
// the configuration or the key changed; an operator's look-alike hosts block
// survives.
TEST_F(Csync2E2ETest, EnsureKeepsTheListenerUnlessItsFilesChange) {
  const std::string legacy =
      "# BEGIN norvale-csync2-legacy\n10.9.9.9 keepme\n# END norvale-csync2-legacy\n";
  ASSERT_TRUE(WriteFileAtomic(peers_[0].root + "/hosts", legacy, 0644));
  auto ensure = [&](const std::string& cfg) {
    auto r = Command(0, "ensure", {{"cfg", cfg}, {"key", key_}});
    EXPECT_EQ(r["success"], true) << r.dump();
    auto pid = ReadFile(peers_[0].root + "/var/state/csync2.pid");
    return pid ? *pid : "";
  };
  const std::string first = ensure(Cfg(0));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ensure(Cfg(0)), first) << "same files: same listener";
  EXPECT_EQ(
      InPeer(1, {NV_CSYNC2_PEER, "connect", "192.0.2.2", "192.0.2.1", "30865", "2000"}).exit_code,
      0);
  const std::string changed = ensure(Cfg(0, "  # changed\n"));
  EXPECT_NE(changed, first) << "a new configuration restarts it";
  EXPECT_TRUE(FileExists("/proc/" + std::string(TrimSpace(changed))));

  // An ensure that writes a new configuration and then fails leaves the
  // listener on the old one; the next ensure with the same text restarts it.
  const std::string hosts = *ReadFile(peers_[0].root + "/hosts");
  ASSERT_TRUE(WriteFileAtomic(peers_[0].root + "/hosts", "# BEGIN norvale-csync2\n", 0644));
  auto r = Command(0, "ensure", {{"cfg", Cfg(0, "  # again\n")}});
  ASSERT_EQ(r["detail"]["phase"], "hosts") << r.dump();
  EXPECT_EQ(*ReadFile(peers_[0].root + "/var/state/csync2.pid"), changed);
  ASSERT_TRUE(WriteFileAtomic(peers_[0].root + "/hosts", hosts, 0644));
  const std::string repaired = ensure(Cfg(0, "  # again\n"));
  EXPECT_NE(repaired, changed) << "the listener had not seen this configuration";
  EXPECT_EQ(ensure(Cfg(0, "  # again\n")), repaired);
  EXPECT_EQ(*ReadFile(peers_[0].root + "/hosts"),
            legacy +
                "# BEGIN norvale-csync2\n192.0.2.1 peer1\n192.0.2.2 peer2\n"
                "# END norvale-csync2\n");
  EXPECT_TRUE(Send(0, Json{{"action", "disable"}})["success"]);
  EXPECT_EQ(*ReadFile(peers_[0].root + "/hosts"), legacy);
}

}  // namespace
}  // namespace nv
