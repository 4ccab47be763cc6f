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
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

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

  std::string Cfg(std::size_t i) const {
    return "nossl * *;\ngroup nv {\n  host peer1@192.0.2.1;\n  host peer2@192.0.2.2;\n  key " +
           peers_[i].root +
           "/csync2/palisor_cluster.key;\n  include /srv/sync;\n"
           "  backup-directory /var/lib/csync2/backup;\n  backup-generations 3;\n  auto none;\n}\n";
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

}  // namespace
}  // namespace nv
