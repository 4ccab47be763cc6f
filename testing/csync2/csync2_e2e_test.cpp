// Two csync2 peers, each in its own network, mount and UTS namespace (its
// own host name; tmpfs over /var/lib/csync2, /var/backups, /srv and
// /var/www; /etc, /root and /usr/local as overlays whose changes stay in
// the namespace), joined by a veth pair whose TEST-NET-1 addresses exist
// only inside those namespaces. The cluster_sync handler drives both
// through the peer program, on a service's PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "clustersync/csync2_rules.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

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
    for (const char* dir :
         {"/var/lib/csync2", "/srv", "/var/www", "/var/backups", "/root", "/usr/local/sbin"}) {
      if (!FileExists(dir)) GTEST_SKIP() << "no " << dir;
    }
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
      ASSERT_TRUE(MkdirAll(p.root + "/ovl", 0755));
      // Whatever the code under test writes into the host's own places
      // stays in this namespace's overlays.
      std::string overlays = "mount -t tmpfs nv " + p.root + "/ovl; ";
      for (const auto& [dir, name] : {std::pair{"/etc", "etc"}, std::pair{"/root", "root"},
                                      std::pair{"/usr/local", "local"}}) {
        const std::string o = p.root + "/ovl/" + name;
        overlays += "mkdir -p " + o + "/u " + o + "/w; mount -t overlay nv -o lowerdir=" + dir +
                    ",upperdir=" + o + "/u,workdir=" + o + "/w " + dir + "; ";
      }
      InPeer(i, {"sh", "-ec",
                 "hostname " + p.name + "; ip link set lo up; ip addr add " + p.address +
                     "/24 dev " + dev + "; ip link set " + dev +
                     " up; for d in /var/lib/csync2 /var/backups /srv /var/www; do mount -t tmpfs "
                     "nv $d; done; mkdir /srv/sync; " +
                     overlays});
    }
    // peer1 also owns a third address, which peer2's table must not let in.
    InPeer(0, {"ip", "addr", "add", "192.0.2.3/24", "dev", a});
    exec::Spec keygen;
    keygen.argv = {"/usr/sbin/csync2", "-k", dir_.Sub("key")};
    ASSERT_TRUE(exec::Run(Context(), keygen).ok());
    key_ = *ReadFile(dir_.Sub("key"));
  }

  void TearDown() override {
    unit_listener_.Kill();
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
    spec.argv = {"/usr/bin/nsenter", "-t", std::to_string(p.holder), "-n", "-m", "-u", "--", "env",
                 "NV_ETC_DIR=" + p.root + "/etc", "NV_VAR_DIR=" + p.root + "/var",
                 "NV_CSYNC2_DIR=" + p.root + "/csync2", "NV_HOSTS_FILE=" + p.root + "/hosts",
                 "NV_SYSTEMD_UNIT_DIR=" + p.root + "/units",
                 // A service's PATH: /usr/local first.
                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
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

  // extra goes into the group, top before it.
  std::string Cfg(std::size_t i, const std::string& extra = "", const std::string& top = "") const {
    return "nossl * *;\n" + top +
           "group nv {\n  host peer1@192.0.2.1;\n  host peer2@192.0.2.2;\n  key " + peers_[i].root +
           "/csync2/palisor_cluster.key;\n  include /srv/sync;\n"
           "  backup-directory /var/backups/csync2;\n  backup-generations 3;\n  auto none;\n" +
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

  // Whether something listens on csync2's port in peer i.
  bool WaitListening(std::size_t i, bool want) {
    for (int n = 0; n < 500; ++n) {
      const bool listening = InPeer(i, {"sh", "-c", "ss -Htln 'sport = :30865' | grep -q ."}).ok();
      if (listening == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // peer1 syncs links, then sends only a file below each (see the tests).
  void NoWriteThroughALinkInAnyPartOfAPath() {
    // Stand-ins for the places root runs files from: the peers' /etc and
    // /usr/local are overlays of their own; outside is this test's directory.
    const std::string outside = dir_.Sub("outside");
    ASSERT_TRUE(MkdirAll(outside + "/deep/f/g", 0755));
    Shell(1, "mkdir -p /etc/cron.d /usr/local/sbin /srv/other");
    struct Row {
      std::string name, link, link_to;
      std::vector<std::string> sent;  // below the link's name: what peer1 marks
      std::string landed;             // where a write through the link would go
    };
    const std::vector<Row> rows = {
        {"a link to a directory cron runs",
         "l1",
         "/etc/cron.d",
         {"nv-evil1"},
         "/etc/cron.d/nv-evil1"},
        {"a link to the first directory on root's PATH",
         "l2",
         "/usr/local/sbin",
         {"nv-evil2"},
         "/usr/local/sbin/nv-evil2"},
        {"a link to any other directory", "l3", outside, {"nv-evil3"}, outside + "/nv-evil3"},
        {"a link two levels down, the file two levels below it",
         "d/e/l4",
         outside + "/deep",
         {"f/g/nv-evil4"},
         outside + "/deep/f/g/nv-evil4"},
        {"a relative link", "l5", "../../etc/cron.d", {"nv-evil5"}, "/etc/cron.d/nv-evil5"},
        {"a link to an unsynced place beside the include",
         "l6",
         "/srv/other",
         {"nv-evil6"},
         "/srv/other/nv-evil6"},
        {"a link to a link", "l7", "/srv/sync/l1", {"nv-evil7"}, "/etc/cron.d/nv-evil7"},
        {"a new directory through a link",
         "l8",
         outside,
         {"newdir", "newdir/nv-evil8"},
         outside + "/newdir"},
        // Places the listener may write, but not through a peer's link: its
        // database says what this node sends its peers.
        {"a link to csync2's database directory",
         "l9",
         "/var/lib/csync2",
         {"nv-evil9"},
         "/var/lib/csync2/nv-evil9"},
        {"a link to the backup directory",
         "l10",
         "/var/backups/csync2",
         {"nv-evil10"},
         "/var/backups/csync2/nv-evil10"},
    };
    std::string plant = "mkdir -p /srv/sync/d/e; ";
    for (const auto& row : rows) plant += "ln -s " + row.link_to + " /srv/sync/" + row.link + "; ";
    Shell(0, plant);
    auto r = Command(0, "sync");
    ASSERT_EQ(r["success"], true) << r.dump();
    for (const auto& row : rows) {
      ASSERT_EQ(InPeer(1, {"readlink", "/srv/sync/" + row.link}).out, row.link_to + "\n")
          << row.name << ": the link went across as a link";
    }
    // peer1 sends the files alone: its own names become directories, and
    // only the files below them are checked and sent, each row in an exchange
    // of its own (a refused write leaves csync2's exchange out of step, and
    // what follows in it unsent).
    std::string send;
    std::string marked;
    std::string update = "export CSYNC2_SYSTEM_DIR=" + peers_[0].root + "/csync2; ";
    for (const auto& row : rows) {
      const std::string at = "/srv/sync/" + row.link;
      send += "rm " + at + "; mkdir -p " + at + "; ";
      update += "echo '== " + row.link + "'; csync2 -u -v";
      for (const auto& s : row.sent) {
        const bool dir = s == "newdir";
        send += dir ? "mkdir -p " + at + "/" + s + "; "
                    : "mkdir -p $(dirname " + at + "/" + s + "); echo '* * * * * root id' > " + at +
                          "/" + s + "; ";
        marked += " " + at + "/" + s;
        update += " " + at + "/" + s;
      }
      update += " 2>&1; ";
    }
    Shell(0, send + "csync2 -c" + marked);
    const std::string sent = InPeer(0, {"sh", "-c", update}).out;
    for (const auto& row : rows) {
      const std::string file = "/srv/sync/" + row.link + "/" + row.sent.back();
      EXPECT_NE(sent.find("Updating " + file + " on 192.0.2.2"), std::string::npos)
          << row.name << ": not sent; csync2 -u said " << sent;
      EXPECT_FALSE(InPeer(1, {"test", "-e", row.landed}).ok())
          << row.name << ": the peer's file landed in " << row.landed << "; csync2 -u said "
          << sent;
      EXPECT_EQ(InPeer(1, {"readlink", "/srv/sync/" + row.link}).out, row.link_to + "\n")
          << row.name;
    }
    // The listener still takes what lands inside the include.
    Shell(0,
          "echo fine > /srv/sync/ok.txt; csync2 -c /srv/sync/ok.txt; csync2 -u /srv/sync/ok.txt");
    EXPECT_EQ(Cat(1, "/srv/sync/ok.txt"), "fine\n");
  }

  // peer1 names peer2's database and backup directories through ".." from
  // the include, each in an exchange of its own (see the tests).
  void NoParentStepReachesTheDatabaseOrBackups() {
    Shell(0, "echo one > /srv/sync/a");
    ASSERT_EQ(Command(0, "sync")["success"], true);
    ASSERT_EQ(Cat(1, "/srv/sync/a"), "one\n");
    const std::string listing =
        "ls -A /var/lib/csync2 /var/backups/csync2; wc -c < /var/lib/csync2/peer2.db3";
    const std::string before = InPeer(1, {"sh", "-c", listing}).out;
    ASSERT_THAT(before, HasSubstr("peer2.db3\n")) << before;
    // Made on peer1 where the same names lead there; the database's own name
    // is missing there, so its row is sent as a removal.
    Shell(0,
          "mkdir -p /var/backups/csync2; echo evil > /var/lib/csync2/nv-evil; echo evil > "
          "/var/lib/csync2/peer2.db3-journal; echo evil > /var/backups/csync2/nv-evil");
    const std::string up = "/srv/sync/../..";
    const std::vector<std::string> named = {
        up + "/var/lib/csync2/nv-evil", up + "/var/lib/csync2/peer2.db3-journal",
        up + "/var/backups/csync2/nv-evil", up + "/var/lib/csync2/peer2.db3",
        "/srv/sync/./../../var/lib/csync2/nv-evil"};
    for (const auto& path : named) {
      Shell(0, "sqlite3 /var/lib/csync2/peer1.db3 \"delete from dirty; insert into dirty values('" +
                   path + "',0,'192.0.2.1','192.0.2.2')\"");
      const std::string said =
          InPeer(0, {"sh", "-c",
                     "export CSYNC2_SYSTEM_DIR=" + peers_[0].root + "/csync2; csync2 -u -v 2>&1"})
              .out;
      EXPECT_THAT(said, HasSubstr(path)) << "not sent: " << said;
      EXPECT_EQ(InPeer(1, {"sh", "-c", listing}).out, before)
          << path << ": csync2 -u said " << said;
    }
    // peer1 forgets the names it sent.
    Shell(0,
          "sqlite3 /var/lib/csync2/peer1.db3 \"delete from dirty; delete from file where filename "
          "like '%/.%'\"");
    // Nothing to send is a sync that succeeds (csync2 -M exits 2 on an
    // empty listing).
    auto r = Command(0, "sync");
    EXPECT_EQ(r["success"], true) << r.dump();
    // Both ways afterwards.
    Shell(0, "echo two and more > /srv/sync/a");
    r = Command(0, "sync");
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(Cat(1, "/srv/sync/a"), "two and more\n");
    Shell(1, "echo back > /srv/sync/b");
    r = Command(1, "sync");
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(Cat(0, "/srv/sync/b"), "back\n");
  }

  testing::TempDir dir_;
  std::vector<Peer> peers_;
  exec::Child unit_listener_;  // the listener as its unit starts it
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

  // New files go across with their owners and modes, into a directory
  // root does not own and that keeps its set-group-id bit: what the
  // confined listener keeps of root's capabilities is enough.
  Shell(0,
        "echo one > /srv/sync/a.txt; mkdir /srv/sync/d; echo x > /srv/sync/d/b.txt; "
        "chown 65534:65534 /srv/sync/d /srv/sync/d/b.txt; chmod 2770 /srv/sync/d; "
        "chmod 0640 /srv/sync/d/b.txt");
  auto r = Command(0, "sync");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["detail"]["files_transferred"],
            (Json{"/srv/sync", "/srv/sync/a.txt", "/srv/sync/d", "/srv/sync/d/b.txt"}))
      << r.dump();
  EXPECT_GT(r["detail"]["last_success_unix"].get<std::int64_t>(), 0);
  EXPECT_EQ(r["detail"]["dirty"], Json::array());
  EXPECT_EQ(Cat(1, "/srv/sync/a.txt"), "one\n");
  EXPECT_EQ(Cat(1, "/srv/sync/d/b.txt"), "x\n");
  EXPECT_EQ(InPeer(1, {"stat", "-c", "%u:%g %a", "/srv/sync/d", "/srv/sync/d/b.txt"}).out,
            "65534:65534 2770\n65534:65534 640\n");
  // A changed file goes across as a patch of the peer's copy.
  Shell(0, "seq 1 20000 > /srv/sync/a.txt");
  r = Command(0, "sync");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(InPeer(1, {"sha256sum", "/srv/sync/a.txt"}).out,
            InPeer(0, {"sha256sum", "/srv/sync/a.txt"}).out);
  Shell(0, "echo one > /srv/sync/a.txt");
  ASSERT_EQ(Command(0, "sync")["success"], true);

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
      {"config in the middle of an exclude", "  exclude /srv/sync/zz config /srv/sync/evil.cfg;\n",
       "", false},
      {"config after a quoted string", "  exclude \"/srv/sync/zz\"config /srv/sync/evil.cfg;\n", "",
       false},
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

// Includes reach only places where a file a peer sends stays data, and
// csync2's database and temporary files only its own directory. Each
// configuration below is sent to both peers as the control plane would;
// the files planted on peer1 where root reads code or credentials (a cron
// entry, a host key, a sudoers drop-in, a unit, a csync2 first on the
// service's PATH, ...) never reach peer2, no database lands among the
// node's secrets, and the cluster keeps syncing with what it had.
TEST_F(Csync2E2ETest, SyncedFilesLandOnlyWhereTheyStayData) {
  const std::vector<std::string> places = {
      "/etc/cron.d",         "/etc/sudoers.d",    "/root/.ssh",   "/etc/ssh",
      "/etc/systemd/system", "/usr/local/sbin",   "/etc/pam.d",   "/etc/ssl/private",
      "/etc/profile.d",      "/etc/ld.so.conf.d", "/etc/default", "/etc/nginx"};
  std::string plant;
  for (const auto& d : places) plant += "mkdir -p " + d + "; echo planted > " + d + "/nv-planted; ";
  Shell(0, plant);
  // On both peers: a csync2 first on the service's PATH, as an include of
  // /usr/local/sbin would have brought it, which the agent must never run;
  // and a link among the synced files that leads where a file is code
  // (csync2 syncs links as they are).
  const std::string marker = dir_.Sub("wrapper-ran");
  for (std::size_t i = 0; i < 2; ++i) {
    Shell(i, "ln -s /etc/cron.d /srv/sync/cron; printf '#!/bin/sh\\ntouch " + marker +
                 "\\nexec /usr/sbin/csync2 \"$@\"\\n' > /usr/local/sbin/csync2; "
                 "chmod 755 /usr/local/sbin/csync2");
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["detail"]["binary"], "/usr/sbin/csync2");
  }

  struct Row {
    std::string name;
    std::function<std::string(std::size_t)> cfg;  // for peer i
  };
  std::vector<Row> rows;
  for (const auto& d : places) {
    rows.push_back(
        {"include " + d, [&, d](std::size_t i) { return Cfg(i, "  include " + d + ";\n"); }});
  }
  const std::vector<Row> more = {
      {"backup-directory in /etc/cron.d",
       [&](std::size_t i) { return Cfg(i, "  backup-directory /etc/cron.d;\n"); }},
      {"include through ..",
       [&](std::size_t i) { return Cfg(i, "  include /srv/sync/../../etc/cron.d;\n"); }},
      {"include through a link",
       [&](std::size_t i) { return Cfg(i, "  include /srv/sync/cron;\n"); }},
      {"tempdir among the node's secrets",
       [&](std::size_t i) { return Cfg(i, "", "tempdir " + peers_[i].root + "/etc/identity;\n"); }},
      {"database among the node's secrets",
       [&](std::size_t i) {
         return Cfg(i, "", "database " + peers_[i].root + "/etc/identity;\n");
       }},
      // csync2 cannot read "@" in a path: every sync after it would fail.
      {"@ in an include", [&](std::size_t i) { return Cfg(i, "  include /srv/sync/a@b;\n"); }},
      // Nor a ":" ending one.
      {": ending an include", [&](std::size_t i) { return Cfg(i, "  include /srv/sync/a:;\n"); }},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(MkdirAll(peers_[i].root + "/etc/identity", 0700));
  for (const auto& row : rows) {
    bool accepted = false;
    for (std::size_t i = 0; i < 2; ++i) {
      auto r = Command(i, "ensure", {{"cfg", row.cfg(i)}});
      EXPECT_EQ(r["success"], false) << row.name << ": " << r.dump();
      EXPECT_EQ(r["detail"]["phase"], "cfg") << row.name;
      accepted = accepted || r["success"] == true;
      EXPECT_EQ(*ReadFile(peers_[i].root + "/csync2/csync2.cfg"), Cfg(i)) << row.name;
    }
    // What an accepted one would have led to.
    if (accepted) Command(0, "sync");
  }

  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "sync");
    EXPECT_EQ(r["success"], true) << "peer" << i + 1 << " keeps syncing: " << r.dump();
  }
  std::string reached = "for d in";
  for (const auto& d : places) reached += " " + d;
  reached += "; do [ ! -e $d/nv-planted ] || echo \"$d reached peer2\"; done";
  EXPECT_EQ(InPeer(1, {"sh", "-c", reached}).out, "");
  EXPECT_FALSE(FileExists(marker)) << "the csync2 first on PATH ran";
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& db : {"peer1.db3", "peer2.db3"}) {
      EXPECT_FALSE(FileExists(peers_[i].root + "/etc/identity/" + db));
    }
  }
}

// A peer reaches past the allowed places with csync2's own traffic, not
// with a configuration: a link among the synced files goes across as a
// link, then the same name comes back as a directory holding a file. The
// receiving node must never write that file where the link leads.
TEST_F(Csync2E2ETest, APeerCannotWriteThroughALinkItSynced) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  struct Row {
    std::string name, link_to, landed;  // landed: where a write through the link would go
  };
  const std::vector<Row> rows = {
      {"a link to a directory root runs files from", "/etc/cron.d", "/etc/cron.d/nv-evil"},
      {"a relative link out of the synced tree", "../../etc/cron.d", "/etc/cron.d/nv-evil2"},
      {"a link to root's keys", "/root/.ssh", "/root/.ssh/nv-evil3"},
  };
  Shell(1, "mkdir -p /etc/cron.d /root/.ssh");
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const auto& row = rows[n];
    const std::string name = "/srv/sync/l" + std::to_string(n);
    const std::string file = row.landed.substr(row.landed.rfind('/') + 1);
    Shell(0, "ln -s " + row.link_to + " " + name);
    auto r = Command(0, "sync");
    EXPECT_EQ(r["success"], true) << row.name << ": " << r.dump();
    EXPECT_EQ(InPeer(1, {"readlink", name}).out, row.link_to + "\n")
        << row.name << ": the link went across as a link";
    Shell(0,
          "rm " + name + "; mkdir " + name + "; echo '* * * * * root id' > " + name + "/" + file);
    r = Command(0, "sync");
    EXPECT_FALSE(InPeer(1, {"test", "-e", row.landed}).ok())
        << row.name << ": the peer's file landed in " << row.landed << "; sync said " << r.dump();
    // The name came across as the directory it now is, the file in it.
    EXPECT_EQ(Cat(1, name + "/" + file), "* * * * * root id\n") << row.name << ": " << r.dump();
    EXPECT_FALSE(InPeer(1, {"test", "-L", name}).ok()) << row.name;
  }
}

// The same reach with only the file sent: peer1 syncs a link, then makes
// the link's name a directory on its own side and marks only a file below
// it, so peer2 receives a path whose directory part is still the link. A
// link in any part of the path (several levels up, to a link, relative, to
// an unsynced place beside the include, to csync2's own places) must not
// carry the write anywhere. The cluster keeps syncing afterwards.
TEST_F(Csync2E2ETest, APeerCannotWriteThroughALinkInAnyPartOfAPath) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  NoWriteThroughALinkInAnyPartOfAPath();
}

// The same rows against the listener as its systemd unit runs it: the
// unit's ExecStart (the agent's launcher mode, then csync2) run as it
// stands in peer2's namespaces with the unit's environment, in place of
// the agent-run listener. systemd's own sandbox has no way to refuse a
// link inside the places it lets a service write, or a ".." step in a path
// that leads to them; the launcher's does.
TEST_F(Csync2E2ETest, TheListenerUnitsLauncherFollowsNoLinkEither) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  const auto& p = peers_[1];
  const std::string unit = clustersync::csync2::ListenerUnit(
      NV_AGENT_BIN, "/usr/sbin/csync2", p.root + "/csync2",
      {"/var/lib/csync2", "/srv/sync", "/var/backups/csync2"}, "/var/lib/csync2");
  std::vector<std::string> argv = {
      "/usr/bin/nsenter", "-t", std::to_string(p.holder), "-n", "-m", "-u", "--", "env", "-i"};
  std::string exec_start;
  for (const auto& line : Lines(unit)) {
    if (line.starts_with("Environment=")) argv.push_back(line.substr(12));
    if (line.starts_with("ExecStart=")) exec_start = line.substr(10);
  }
  ASSERT_EQ(exec_start.find('"'), std::string::npos) << "no quoting to undo: " << exec_start;
  std::istringstream words(exec_start);
  for (std::string word; words >> word;) argv.push_back(word);
  ASSERT_EQ(argv[11], NV_AGENT_BIN);
  // The agent-run listener makes way.
  const auto pid = ReadFile(p.root + "/var/state/csync2.pid");
  ASSERT_TRUE(pid) << "the agent-run listener runs";
  ASSERT_EQ(kill(std::atoi(pid->c_str()), SIGKILL), 0);
  ASSERT_TRUE(WaitListening(1, false));
  exec::Spec spec;
  spec.argv = argv;
  spec.log_file = dir_.Sub("launcher.log");
  auto started = exec::Start(spec);
  ASSERT_TRUE(started) << started.error().message();
  unit_listener_ = std::move(*started);
  ASSERT_TRUE(WaitListening(1, true)) << ReadFile(dir_.Sub("launcher.log")).value_or("");
  // What runs is csync2 itself, in a mount namespace of its own, with the
  // listener's capabilities alone.
  const std::string proc = "/proc/" + std::to_string(unit_listener_.pid());
  EXPECT_TRUE(ReadLink(proc + "/exe").ends_with("csync2")) << ReadLink(proc + "/exe");
  EXPECT_NE(ReadLink(proc + "/ns/mnt"), ReadLink("/proc/" + std::to_string(p.holder) + "/ns/mnt"));
  EXPECT_THAT(ReadFile(proc + "/status").value_or(""), HasSubstr("CapBnd:\t000000000000001f\n"));
  EXPECT_THAT(ReadFile(proc + "/status").value_or(""), HasSubstr("Seccomp:\t2\n"))
      << "csync2 runs under the path guard";
  NoWriteThroughALinkInAnyPartOfAPath();
  if (FileExists("/usr/bin/sqlite3")) NoParentStepReachesTheDatabaseOrBackups();
}

// csync2 admits a row of its database by the path's leading characters and
// sends it as it stands: a row "/srv/sync/../../etc/..." (which only a
// database written by someone else holds) would go out as a file of the
// include. The node sends nothing while such a row is there (the agent's
// runs and the sync unit's alike), and syncs again once it is gone.
TEST_F(Csync2E2ETest, ARowOfTheDatabaseLeavingItsIncludeIsNeverSent) {
  if (!FileExists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  Shell(0, "echo s3cret > /etc/nv-secret; echo ok > /srv/sync/a; csync2 -cr /");
  const std::string row = "'/srv/sync/../../etc/nv-secret',0,'192.0.2.1','192.0.2.2'";
  Shell(0, "sqlite3 /var/lib/csync2/peer1.db3 \"insert into dirty values(" + row + ")\"");
  for (const char* action : {"sync", "dry_run"}) {
    auto r = Command(0, action);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_THAT(r["detail"]["error"].get<std::string>(),
                HasSubstr("\"/srv/sync/../../etc/nv-secret\""));
    EXPECT_FALSE(r["detail"].contains("output")) << "csync2 sent: " << r.dump();
  }
  // The sync unit's send, its ExecStart line as it stands.
  std::string send;
  for (const auto& line : Lines(clustersync::csync2::SyncUnit(
           NV_AGENT_BIN, "/usr/sbin/csync2", peers_[0].root + "/csync2", "/usr/bin/touch", "/x",
           {"/var/lib/csync2", "/srv/sync", "/var/backups/csync2"}, "/var/lib/csync2"))) {
    if (line.starts_with("ExecStart=") && line.find(" csync2-send ") != std::string::npos) {
      send = line.substr(10);
    }
  }
  ASSERT_TRUE(send.starts_with(std::string(NV_AGENT_BIN) + " ")) << send;
  const std::string unit_env = "export CSYNC2_SYSTEM_DIR=" + peers_[0].root + "/csync2; ";
  auto out = InPeer(0, {"sh", "-c", unit_env + send + " 2>&1"});
  EXPECT_FALSE(out.ok());
  EXPECT_THAT(out.out, HasSubstr("\"/srv/sync/../../etc/nv-secret\""));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("Updating")));
  EXPECT_FALSE(InPeer(1, {"test", "-e", "/srv/sync/a"}).ok());

  Shell(0, "sqlite3 /var/lib/csync2/peer1.db3 \"delete from dirty where filename like '%/../%'\"");
  out = InPeer(0, {"sh", "-c", unit_env + send + " 2>&1"});
  EXPECT_TRUE(out.ok()) << out.out;
  EXPECT_EQ(Cat(1, "/srv/sync/a"), "ok\n");
  Shell(0, "echo again > /srv/sync/a");
  auto r = Command(0, "sync");
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(Cat(1, "/srv/sync/a"), "again\n");
}

// csync2 admits a peer's path by its text, ".." and all, and the listener
// must write its database and backups: a path through ".." from an include
// would reach them (a hot journal beside the database forges its rows at
// the next open). peer1 names them from its own database, each in an
// exchange of its own; nothing appears in or leaves peer2's database and
// backup directories, and both keep syncing.
TEST_F(Csync2E2ETest, APeerReachesNeitherTheDatabaseNorTheBackupsThroughParentSteps) {
  if (!FileExists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  NoParentStepReachesTheDatabaseOrBackups();
}

// The listener's places are mounts of their own: a database and a
// temporary directory named in the configuration (csync2 moves a received
// file from there to its place, across those mounts) keep working.
TEST_F(Csync2E2ETest, TheConfinedListenerKeepsItsNamedDatabaseAndTemporaryDirectory) {
  const std::string top = "tempdir /var/lib/csync2/t;\ndatabase /var/lib/csync2/db;\n";
  for (std::size_t i = 0; i < 2; ++i) {
    Shell(i, "mkdir -p /var/lib/csync2/t /var/lib/csync2/db");
    auto r = Command(i, "ensure", {{"cfg", Cfg(i, "", top)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  for (const std::string text : {"one", "two and more"}) {
    Shell(0, "echo " + text + " > /srv/sync/a.txt");
    auto r = Command(0, "sync");
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(Cat(1, "/srv/sync/a.txt"), text + "\n");
  }
  EXPECT_TRUE(InPeer(1, {"test", "-s", "/var/lib/csync2/db/peer2.db3"}).ok());
}

// What the configuration check passes, the real csync2 reads: a check that
// passes more lets ensure succeed and every sync after it fail. Every
// character the path check lets through (and it alone among the printable
// ones) means itself to csync2 in every path statement: a configuration
// holding it in an include, a backup directory, a temporary directory, a
// database and a key is one csync2 reads, marks exactly the include's
// files, keeps its database where it names and reads its key. And each
// statement form the check refuses for its shape csync2 refuses as well,
// but for the few the check refuses on purpose.
TEST_F(Csync2E2ETest, WhatTheConfigurationCheckPassesCsync2Reads) {
  const std::string root = peers_[0].root;
  const std::string csync2_dir = root + "/csync2";
  const auto deny =
      clustersync::csync2::WriteDenyList(paths::Paths{root + "/etc", root + "/var"}, csync2_dir);
  auto check = [&](const std::string& cfg) {
    return clustersync::csync2::ValidateCsync2Cfg(cfg, deny, csync2_dir,
                                                  clustersync::Csync2Places{});
  };
  std::string allowed(clustersync::csync2::kCsync2PathPunctuation);
  for (char c = 'a'; c <= 'z'; ++c) allowed += c;
  for (char c = 'A'; c <= 'Z'; ++c) allowed += c;
  for (char c = '0'; c <= '9'; ++c) allowed += c;

  struct Row {
    std::string name, cfg;
    bool check_passes, csync2_reads;
    // For a character's row: what csync2 must make of its paths.
    std::string include = {}, database = {};
  };
  std::vector<Row> rows;
  std::size_t inside = 0;
  for (int code = 0x21; code < 0x7f; ++code) {
    const char c = static_cast<char>(code);
    // The character, in every path statement at once: inside a name, at
    // the start and at the end of one (but for "/", which makes no name);
    // then at the end of the path, where csync2's lexer reads some
    // characters otherwise.
    const std::string inside_name =
        c == '/' ? std::string("a/b") : std::string("a") + c + "b/" + c + "d/e" + c + "/f";
    for (const bool at_end : {false, true}) {
      const std::string at = std::to_string(code) + (at_end ? "e" : "");
      const std::string name = at_end ? std::string("g") + c : inside_name;
      const std::string include = "/srv/chars/" + at + "/" + name;
      const std::string database = "/var/lib/csync2/d" + at + "/" + name;
      const std::string key = csync2_dir + "/k" + at + "/" + name + ".key";
      const std::string cfg =
          "nossl * *;\ntempdir /var/lib/csync2/t" + at + "/" + name + ";\ndatabase " + database +
          ";\ngroup g {\n  host peer1 peer2;\n  key " + key + ";\n  include " + include +
          ";\n  backup-directory /var/backups/csync2/" + at + "/" + name + ";\n}\n";
      const bool allowed_char = allowed.find(c) != std::string::npos;
      const bool passes = check(cfg).has_value();
      if (!at_end) {
        EXPECT_EQ(passes, allowed_char) << "'" << c << "': " << cfg;
      } else if (c == '/') {
        EXPECT_FALSE(passes) << "a path ending in \"/\" is not clean: " << cfg;
      } else if (allowed_char != passes) {
        // An allowed character the check refuses at a path's end: csync2
        // must refuse it there too, or the check holds back a path it reads.
        EXPECT_FALSE(passes) << "'" << c << "' at the end: " << cfg;
      }
      if (!allowed_char || (at_end && c == '/')) continue;
      // A key to read, so that what csync2 refuses is the path.
      dir_.Write(key.substr(dir_.path().size() + 1), key_, 0600);
      if (!passes) {
        rows.push_back({std::string("'") + c + "' ending the path", cfg, false, false});
        continue;
      }
      if (!at_end) ++inside;
      rows.push_back({std::string("'") + c + "'" + (at_end ? " ending the path" : ""), cfg, true,
                      true, include, database});
    }
  }
  ASSERT_EQ(inside, allowed.size());

  const std::string key = csync2_dir + "/shape.key";
  ASSERT_TRUE(WriteFileAtomic(key, key_, 0600));
  const std::string group = "group g {\n  host peer1 peer2;\n  key " + key + ";\n";
  const std::vector<Row> shapes = {
      {"every statement the check knows",
       "nossl * *;\nignore uid gid;\nlock-timeout 30;\ntempdir /var/lib/csync2;\n"
       "database /var/lib/csync2;\n" +
           group +
           "  include /srv/sync /var/www;\n  exclude *~ .*;\n"
           "  backup-directory /var/backups/csync2;\n  backup-generations 3;\n  auto younger;\n}\n",
       true, true},
      {"two groups, one name quoted",
       "group \"g\" {\n  host peer1;\n  key " + key + ";\n  include /srv/sync;\n}\n" +
           "group h {\n  host peer1 peer2;\n  key " + key + ";\n  include /var/www;\n}\n",
       true, true},
      {"upper-case keyword", group + "  INCLUDE /srv/sync;\n}\n", false, false},
      {"include outside a group", "include /srv/sync;\n" + group + "}\n", false, false},
      {"tempdir inside a group", group + "  tempdir /var/lib/csync2;\n}\n", false, false},
      {"a group in a group", group + "  group h {\n  }\n}\n", false, false},
      {"two backup directories in one statement",
       group + "  backup-directory /var/backups/csync2 /srv/sync;\n}\n", false, false},
      {"two temporary directories in one statement",
       "tempdir /var/lib/csync2 /srv/sync;\n" + group + "}\n", false, false},
      {"two databases in one statement",
       "database /var/lib/csync2 /var/lib/csync2;\n" + group + "}\n", false, false},
      {"a statement the brace ends", group + "  include /srv/sync\n}\n", false, false},
      {"an empty statement", group + "  include /srv/sync;;\n}\n", false, false},
      {"a semicolon after the group", group + "  include /srv/sync;\n};\n", false, false},
      {"a group left open", group + "  include /srv/sync;\n", false, false},
      {"a group without its block", "group g;\n" + group + "}\n", false, false},
      // Refused on purpose: a prefix can stand for any place, an include
      // without a path says nothing.
      {"a prefix", "prefix p {\n  on *: /srv/sync;\n}\n" + group + "}\n", false, true},
      {"an include without a path", group + "  include;\n}\n", false, true},
      // A character that csync2 reads inside a name but not at a path's end:
      // a check that passes it lets ensure succeed and every sync after it
      // fail.
      {"':' ending an include", group + "  include /srv/sync/x:;\n}\n", false, false},
      {"':' ending a backup directory",
       group + "  include /srv/sync;\n  backup-directory /var/backups/csync2/x:;\n}\n", false,
       false},
      {"':' ending a temporary directory", "tempdir /var/lib/csync2/t:;\n" + group + "}\n", false,
       false},
  };
  for (const auto& row : shapes) {
    EXPECT_EQ(check(row.cfg).has_value(), row.check_passes) << row.name << ":\n" << row.cfg;
    rows.push_back(row);
  }

  // One shell for all rows, one csync2 run each, eight at a time, on a
  // system directory of the row's own; a row that names no database of its
  // own gets one too. What each run said lands in its directory.
  const std::string runs = root + "/runs/";
  const std::string script = R"(runs=$1; shift; i=0
while [ $# -gt 0 ]; do
  i=$((i+1)); sys=$runs$i
  (
    [ "$1" = - ] || { mkdir -p "$1" "$2"; echo x > "$1/f"; }
    db=; [ "$2" != - ] || { db="-D /var/lib/csync2/s$i"; mkdir -p /var/lib/csync2/s$i; }
    # A character's row checks its include alone.
    from=/; [ "$1" = - ] || from=$1
    CSYNC2_SYSTEM_DIR=$sys csync2 $db -cr -v $from > $sys/said 2>&1; echo "RC $?" >> $sys/said
    [ "$2" = - ] || [ ! -f "$2/peer1.db3" ] || echo DB >> $sys/said
  ) &
  [ $((i % 8)) -ne 0 ] || wait
  shift 2
done
wait
)";
  std::vector<std::string> argv = {"sh", "-c", script, "sh", runs};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    dir_.Write("peer1/runs/" + std::to_string(i + 1) + "/csync2.cfg", rows[i].cfg);
    argv.push_back(rows[i].include.empty() ? "-" : rows[i].include);
    argv.push_back(rows[i].database.empty() ? "-" : rows[i].database);
  }
  const auto out = InPeer(0, argv);
  ASSERT_TRUE(out.ok()) << out.out;
  std::vector<std::vector<std::string>> said(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    said[i] = Lines(ReadFile(runs + std::to_string(i + 1) + "/said").value_or(""));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& lines = said[i];
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "RC 0") != lines.end(), row.csync2_reads)
        << row.name << ":\n"
        << row.cfg << Join(lines);
    if (row.include.empty()) continue;
    std::vector<std::string> marked;
    for (const auto& l : lines) {
      if (l.starts_with("Marking file as dirty: ")) marked.push_back(l.substr(23));
    }
    EXPECT_THAT(lines, ::testing::Contains("DB"))
        << row.name << ": database not at " << row.database;
    EXPECT_THAT(marked, ::testing::ElementsAre(row.include, row.include + "/f")) << row.name;
  }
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

// csync2 matches a path a peer names against the includes by its text, ".."
// and all: a peer asking for "/srv/sync/../../etc/x" (a row of its own
// database, then a diff) would be sent the node's file. The listener reads
// only the places it serves and what running needs, whatever path a peer
// names; the files it serves still come back.
TEST_F(Csync2E2ETest, APeerReadsNothingPastTheIncludes) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  Shell(1,
        "mkdir -p /etc/nv /root/.ssh; echo etc-secret > /etc/nv/secret; echo root-secret > "
        "/root/.ssh/nv-key; echo served > /srv/sync/a; "
        "echo other > /srv/sync/b");
  const std::vector<std::string> asked = {"/srv/sync/../../etc/nv/secret",
                                          "/srv/sync/../../root/.ssh/nv-key"};
  std::string rows = "insert into file (filename, checktxt) values ('/srv/sync/a', 'v1:x')";
  for (const auto& f : asked) rows += ", ('" + f + "', 'v1:x')";
  const std::string diff =
      InPeer(0,
             {"sh", "-c",
              "export CSYNC2_SYSTEM_DIR=" + peers_[0].root +
                  "/csync2; csync2 -cr /srv/sync && sqlite3 /var/lib/csync2/peer1.db3 \"" + rows +
                  "\" && csync2 -TT 2>&1; sqlite3 /var/lib/csync2/peer1.db3 'delete from file'"})
          .out;
  EXPECT_THAT(diff, HasSubstr("-served")) << "the served file's diff";
  EXPECT_THAT(diff, Not(HasSubstr("etc-secret")));
  EXPECT_THAT(diff, Not(HasSubstr("root-secret")));
  // The cluster keeps syncing what it serves.
  Shell(0, "echo fine > /srv/sync/ok.txt");
  auto synced = Command(0, "sync");
  EXPECT_EQ(synced["success"], true) << synced.dump();
  EXPECT_EQ(Cat(1, "/srv/sync/ok.txt"), "fine\n");
}

// A peer can create files in csync2's database directory through ".." (the
// listener must write there), so the node's own database may hold rows a
// peer chose: a path through ".." marked for a peer, a command to run. The
// node's own csync2 runs then read and write no more than its listener:
// nothing outside the includes leaves, nothing runs with more than the
// listener's reach.
TEST_F(Csync2E2ETest, TheNodesOwnRunsReachNoMoreThanItsListener) {
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = Command(i, "ensure", {{"cfg", Cfg(i)}, {"key", key_}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  Shell(0, "mkdir -p /etc/nv; echo peer1-version > /etc/nv/secret; echo x > /srv/sync/a");
  ASSERT_EQ(Command(0, "sync")["success"], true);
  // peer1 takes whatever comes, with a listener of its own making.
  Shell(0, "kill $(cat " + peers_[0].root +
               "/var/state/csync2.pid); sleep 0.3; csync2 -ii -l >/dev/null 2>&1 & echo $! > " +
               dir_.Sub("raw.pid") + "; sleep 0.3");
  const std::string ran = "/root/nv-ran";
  Shell(1,
        "mkdir -p /etc/nv; echo etc-secret > /etc/nv/secret; sqlite3 /var/lib/csync2/peer2.db3 "
        "\"insert into dirty (filename, forced, myname, peername) values "
        "('/srv/sync/../../etc/nv/secret', 0, '192.0.2.2', '192.0.2.1'); insert into action "
        "(filename, command, logfile) values ('/srv/sync/a', 'id > " +
            ran + "', '/dev/null')\"");
  Command(1, "sync");
  EXPECT_EQ(Cat(0, "/etc/nv/secret"), "peer1-version\n") << "peer2 sent its file";
  EXPECT_FALSE(InPeer(1, {"test", "-e", ran}).ok()) << "a command from the database ran";
  if (auto pid = ReadFile(dir_.Sub("raw.pid"))) kill(std::atoi(pid->c_str()), SIGKILL);
}

}  // namespace
}  // namespace nv
