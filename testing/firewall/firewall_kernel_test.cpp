// The safe firewall apply against the real kernel, one namespace per row:
// what the guard refuses really locks SSH out, lone set elements of either
// family load, items nft refuses are left out rather than failing the
// whole apply, and large sets never stand in the way of the next apply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "agent/agent.h"
#include "agent/feeds_piece.h"
#include "agent/firewall_piece.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "botfeeds/syncer.h"
#include "ctifeeds/syncer.h"
#include "firewall/firewall_apply.h"
#include "firewallpolicy/firewallpolicy.h"
#include "setnames/names.h"
#include "testing/netns.h"
#include "testing/tcp_stub.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

bool HaveNft() { return exec::FindProgram("nft").has_value(); }

std::string Capture(const std::vector<std::string>& argv) {
  auto out = exec::Run(Context::Background(), {.argv = argv});
  return out.ok() ? out.out : "ERROR: " + out.out;
}

std::string WriteBundle(const testing::TempDir& dir, const Json& document) {
  return dir.Write("current.json", R"({"config_version":"v","bundle":)" + document.dump() +
                                       R"(,"signature":"","issued_at":""})");
}

commands::CommandResult Apply(const paths::Paths& p, const testing::TempDir& dir,
                              const Json& document, const std::string& payload = "",
                              exec::Runner* runner = nullptr,
                              firewall::ConnectivityProbe probe = nullptr) {
  firewall::FirewallApplyEnv env{.runner = runner != nullptr ? *runner : exec::DefaultRunner(),
                                 .poll_interval = std::chrono::milliseconds(20),
                                 .clock = WallClock(),
                                 .files = nv::DiskWriter()};
  return firewall::FirewallApplySafe(Context::Background(), p, payload, WriteBundle(dir, document),
                                     probe, env);
}

// A TCP connection to 10.0.0.1:port from 10.0.0.2, a peer in a network
// namespace of its own joined by a veth pair, so that it arrives as from
// outside: another address, another interface than loopback. Returns how
// many of `attempts` fresh connections in a row were accepted before the
// first that was not.
int ConnectsFromOutside(int port, int attempts) {
  const int accepted = testing::RunOutsidePeer({}, [&] {
    int n = 0;
    for (; n < attempts; ++n) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, "10.0.0.1", &to.sin_addr);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      bool ok = rc == 0;
      if (!ok && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, 1500) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          ok = err == 0;
        }
      }
      close(fd);
      if (!ok) break;
    }
    return n;
  });
  return accepted <= attempts ? accepted : -1;
}

// A listener on a TCP port (22 by default: the SSH stand-in) for the
// body's life.
class SshListener {
 public:
  explicit SshListener(int port = 22) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0;
  }
  ~SshListener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// An accept of "any" protocol with ports opens those ports and no others:
// before, its ports were dropped and the accept opened every port.
TEST(FirewallKernel, AnyProtocolAcceptOpensOnlyItsPorts) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  const Json fw = {{"rules",
                    {{{"name", "ssh"}, {"ports", {22}}},
                     {{"name", "dns"}, {"protocol", "any"}, {"ports", {53}}}}}};
  constexpr int kAttempts = 8;
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    SshListener ssh, dns(53), other(8080);
    ASSERT_TRUE(ssh.ok() && dns.ok() && other.ok());
    ASSERT_EQ(ConnectsFromOutside(8080, kAttempts), kAttempts) << "open before any firewall";
    commands::CommandResult r = Apply(p, dir, {{"firewall", fw}});
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(ConnectsFromOutside(22, kAttempts), kAttempts);
    EXPECT_EQ(ConnectsFromOutside(53, kAttempts), kAttempts);
    EXPECT_EQ(ConnectsFromOutside(8080, kAttempts), 0);
  });
}

// A feed document served for every request: its "add" lines.
ipfeeds::HTTPDoer Serving(std::string body) {
  return [body](const Context&, const endpoint::HttpRequest&) -> Result<endpoint::HttpResponse> {
    endpoint::HttpResponse r;
    r.status = 200;
    r.body = body;
    return r;
  };
}

// Syncs one twin's section of doc once, every download answered with body,
// and closes the syncer (and its cache) again.
template <auto NewSyncer, auto ParseSection>
void SyncServed(const paths::Paths& p, const Json& doc, std::string body, const std::string& key) {
  Logger log("", [](std::string_view) {});
  auto s = NewSyncer(p, log, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
  ASSERT_TRUE(s) << s.error().message();
  (*s)->SetClient(Serving(std::move(body)));
  (*s)->SetConfig(*ParseSection(doc).value());
  auto synced = (*s)->SyncForced(Context::Background());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(synced->at(key).LastError, "") << key;
  (*s)->Close();
}

// The control plane as the agent's connectivity probe meets it: reachable
// or not; acknowledgements recorded.
class SwitchedControlPlane : public agent::ControlPlane {
 public:
  Result<endpoint::HeartbeatResponse> Heartbeat(const Context&,
                                                const endpoint::HeartbeatRequest&) override {
    if (!reachable) return Fail(Error("unreachable"));
    return endpoint::HeartbeatResponse{};
  }
  Result<endpoint::Client::ConfigResult> GetConfig(const Context&, std::string_view) override {
    return Fail(Error("no pulls here"));
  }
  Result<endpoint::AckResponse> Ack(const Context&, std::string_view id, bool success,
                                    std::optional<nv::json::OrderedJson> detail) override {
    acks[std::string(id)] = {{"success", success}, {"detail", Json(detail.value_or(nullptr))}};
    return endpoint::AckResponse{std::string(id), "acked", false};
  }
  Result<endpoint::WhoamiResponse> Whoami(const Context&) override {
    return endpoint::WhoamiResponse{};
  }
  std::atomic<bool> reachable{true};
  std::map<std::string, Json> acks;
};

// A rollback puts the committed table back with its feed sets empty; the
// refill after it loads the committed bundle's feeds, not those of the
// bundle the syncers were handed at its pull. The agent with its real
// firewall and threat-feed pieces; the peer 10.0.0.2 listed by the
// committed feed.
TEST(FirewallKernel, RollbackRefillsTheCommittedFeeds) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  constexpr int kAttempts = 8;
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    SshListener listener;
    ASSERT_TRUE(listener.ok());
    auto bundle = [](const char* feed) {
      return Json{{"firewall", {{"rules", {{{"name", "ssh"}, {"ports", {22}}}}}}},
                  {"cti_feeds",
                   {{"enable", true},
                    {"base_url", "https://feeds.invalid"},
                    {"feeds", {{{"type", feed}, {"enable", true}}}}}}};
    };
    Logger log("", [](std::string_view) {});

    // v1 with the feed "scanner": committed, then synced (the download
    // served here; the agent's own piece would fetch over the network).
    ASSERT_TRUE(Apply(p, dir, bundle("scanner")).success);
    ASSERT_EQ(ConnectsFromOutside(22, kAttempts), kAttempts) << "open before the feed";
    SyncServed<ctifeeds::NewSyncer, ctifeeds::ParseDocument>(p, bundle("scanner"),
                                                             "add x 10.0.0.2\n", "scanner");
    ASSERT_EQ(ConnectsFromOutside(22, kAttempts), 0) << "the listed peer got through";

    const config::Config cfg = config::Default(p);
    agent::CollaboratorInputs in{p, cfg, log, RealHost()};
    agent::Deps d;
    d.p = p;
    d.cfg = cfg;
    auto cp = std::make_unique<SwitchedControlPlane>();
    SwitchedControlPlane& control = *cp;
    d.client = std::move(cp);
    d.log = &log;
    d.collab.firewall = agent::newFirewall(in);
    d.collab.cti = agent::newCTIFeeds(in);
    ASSERT_NE(d.collab.cti, nullptr);
    agent::Agent a(RealHost(), std::move(d));

    // v2 with the feed "spam" arrives (its pull hands the syncer its
    // section); its apply is never confirmed and rolls back.
    ASSERT_TRUE(MkdirAll(DirOf(p.CurrentBundle()), 0755).has_value());
    ASSERT_TRUE(
        WriteFileAtomic(p.CurrentBundle(), *ReadFile(WriteBundle(dir, bundle("spam"))), 0600)
            .has_value());
    a.refreshCTIConfigFromBundle();
    control.reachable = false;
    a.handleCommand(Context::Background(), {"3", "firewall_apply_safe",
                                            R"({"rollback_timeout_seconds":1})", std::nullopt});
    const Json& rolled = control.acks["3"];
    EXPECT_EQ(rolled["detail"]["rolled_back"], true) << rolled.dump();
    EXPECT_EQ(rolled["detail"].value("cti_repopulated", false), true) << rolled.dump();
    EXPECT_EQ(ConnectsFromOutside(22, kAttempts), 0) << "the committed feed came back empty";
  });
}

std::vector<std::string> Hosts(int n, int second_octet = 9) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format("10.{}.{}.{}", second_octet + i / 62500, i / 250 % 250, i % 250 + 1));
  }
  return out;
}

Json Blocklist(const std::vector<std::string>& entries) {
  Json items = Json::array();
  for (const auto& e : entries) items.push_back({{"enable", true}, {"cidr", e}});
  return {{"enable", true}, {"items", items}};
}

// One entry of one family beside many of the other loads; before, the
// lone entry was written without braces and nft refused the whole script.
TEST(FirewallKernel, LoneElementOfEitherFamilyLoads) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  std::vector<std::string> v4 = Hosts(1000);
  v4.push_back("2001:db8::1");
  std::vector<std::string> v6;
  for (int i = 1; i <= 1000; ++i) v6.push_back(fmt::format("2001:db8::{:x}", i));
  v6.push_back("192.0.2.1");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    const char* lone;
    const char* set;
  } cases[] = {
      {"1000 IPv4 and one IPv6", v4, "2001:db8::1", "norvale_blocklist6"},
      {"1000 IPv6 and one IPv4", v6, "192.0.2.1", "norvale_blocklist4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NV_RUN_IN_NETNS({
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      commands::CommandResult r = Apply(p, dir, {{"blocklists", Blocklist(c.entries)}});
      ASSERT_TRUE(r.success) << r.detail.dump();
      EXPECT_EQ(r.detail["blocklist_backend"], "nftables_set");
      EXPECT_THAT(Capture({"nft", "list", "set", "inet", "norvale_filter", c.set}),
                  HasSubstr(c.lone));
    });
  }
}

// Items nft refuses are left out with a warning naming them; the rest of
// the policy is loaded. The boundary values beside them load as they are.
TEST(FirewallKernel, ItemsNftRefusesAreLeftOut) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  const Json ssh = {{"name", "ssh"}, {"ports", {22}}};
  auto meter = [](Json m) {
    m["ports"] = {80};
    return m;
  };
  struct Case {
    Json bad;  // a meter, or a zone's interface list
    bool is_zone;
    std::string warning;
  } cases[] = {
      {meter({{"name", "all"}, {"rate", 5}}), false, "meter 0 (\"all\"): name is an nft keyword"},
      {meter({{"name", "drop"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "accept"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "counter"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "limit"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "set"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "table"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "tcp"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "type"}, {"rate", 5}}), false, "name is an nft keyword"},
      {meter({{"name", "nv_fail2ban4"}, {"rate", 5}}), false,
       "name is taken by the table's own sets"},
      {meter({{"name", std::string(300, 'm')}, {"rate", 5}}), false,
       "name is longer than 249 characters"},
      {meter({{"name", "bw"}, {"kind", "bandwidth"}, {"rate", 4294967295.0}}), false,
       "rate 4294967295 mbytes/second is beyond nft's range"},
      {Json{"!!!"}, true, "interface \"!!!\" is empty once cleaned"},
      {Json{std::string(40, 'e')}, true, "is longer than 15 characters"},
      {Json{"*"}, true, "interface \"*\" is only a wildcard"},
  };
  // What nft takes at the edges, kept: a 249-character name ("meter_" makes its chain
  // 255), 17592 mbytes/s, a 15-character interface and a wildcard.
  const Json kept_meters = {meter({{"name", std::string(249, 'k')}, {"rate", 5}}),
                            meter({{"name", "bwmax"}, {"kind", "bandwidth"}, {"rate", 17592}})};
  const Json kept_zone = {{"interfaces", {std::string(15, 'i'), "veth*"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Json fw = {{"zones", {{"edge", kept_zone}}},
               {"rules", {ssh, {{"name", "web"}, {"ports", {443}}, {"source_zone", "edge"}}}},
               {"meters", kept_meters}};
    if (c.is_zone) {
      fw["zones"]["bad"] = {{"interfaces", c.bad}};
      fw["rules"].push_back({{"name", "lan"}, {"ports", {8080}}, {"source_zone", "bad"}});
    } else {
      fw["meters"].insert(fw["meters"].begin(), c.bad);
    }
    NV_RUN_IN_NETNS({
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      commands::CommandResult r = Apply(p, dir, {{"firewall", fw}});
      ASSERT_TRUE(r.success) << r.detail.dump();
      ASSERT_TRUE(r.detail.contains("warnings")) << r.detail.dump();
      EXPECT_THAT(r.detail["warnings"][0].get<std::string>(), HasSubstr(c.warning));
      const std::string live = Capture({"nft", "list", "table", "inet", "norvale_filter"});
      EXPECT_THAT(live, HasSubstr("comment \"web\""));
      EXPECT_THAT(live, HasSubstr("bwmax"));
      EXPECT_THAT(live, HasSubstr(std::string(249, 'k')));
      if (c.is_zone) {
        EXPECT_THAT(live, Not(HasSubstr("comment \"lan\"")));
      }
    });
  }
}

// With a large blocklist and a large feed set loaded, the next apply of the
// same bundle commits, and a rollback brings back the committed ruleset:
// neither lists the sets (a listing of this size runs into the nft limit).
TEST(FirewallKernel, LargeSetsDoNotBlockTheNextApply) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  // Four loads of 200,000 entries: minutes when every core is busy.
  EXPECT_TRUE(testing::RunInNamespace(
      [&] {
        testing::TempRoot root;
        testing::TempDir dir;
        paths::Paths p{root.etc(), root.var()};
        const Json doc = {
            {"blocklists", Blocklist(Hosts(200000))},
            {"cti_feeds",
             {{"enable", true}, {"feeds", {{{"type", "scanner"}, {"enable", true}}}}}}};
        // Counts what the apply asks of nft, on the real program.
        exec::FakeRunner nft;
        nft.UseHost({"nft", "ip", "ss"});
        commands::CommandResult r = Apply(p, dir, doc, "", &nft);
        ASSERT_TRUE(r.success) << r.detail.dump();
        // What the feed loader would put into the feed set.
        std::string fill = "add element inet norvale_filter nv_cti_scanner_v4 { ";
        for (int i = 0; i < 20000; ++i)
          fill += fmt::format("{}172.16.{}.{}", i ? ", " : "", i / 250, i % 250 + 1);
        fill += " }\n";
        ASSERT_TRUE(
            exec::Run(Context::Background(), {.argv = {"nft", "-f", "-"}, .stdin_data = fill})
                .ok());

        // nft's runs from call `from` on, their arguments after the program.
        auto nft_calls = [&nft](std::size_t from) {
          std::vector<std::string> out;
          const auto calls = nft.Calls();
          for (std::size_t i = from; i < calls.size(); ++i) {
            // The host's reads (ip, ss) are not nft's.
            const std::string& line = calls[i].line;
            if (!line.substr(0, line.find(' ')).ends_with("/nft")) continue;
            out.push_back(calls[i].line.substr(calls[i].line.find(' ') + 1));
          }
          return out;
        };
        std::size_t from = nft.Calls().size();
        r = Apply(p, dir, doc, "", &nft);
        EXPECT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["phase"], "commit");
        for (const std::string& call : nft_calls(from)) {
          EXPECT_TRUE(call == "-t list ruleset" || call.rfind("-f", 0) == 0) << call;
        }

        from = nft.Calls().size();
        const Json changed = {{"blocklists", Blocklist(Hosts(200000, 50))}};
        r = Apply(p, dir, changed, R"({"rollback_timeout_seconds":1})", &nft,
                  [](const Context&) { return false; });
        EXPECT_EQ(r.detail["phase"], "rollback") << r.detail.dump();
        EXPECT_FALSE(r.detail.contains("rollback_error")) << r.detail.dump();
        for (const std::string& call : nft_calls(from)) {
          EXPECT_TRUE(call == "-t list ruleset" || call.rfind("-f", 0) == 0) << call;
        }
        // The committed blocklist is back, not the refused one.
        EXPECT_THAT(Capture({"nft", "get", "element", "inet", "norvale_filter",
                             "norvale_blocklist4", "{ 10.9.0.1 }"}),
                    HasSubstr("10.9.0.1"));
        EXPECT_THAT(Capture({"nft", "get", "element", "inet", "norvale_filter",
                             "norvale_blocklist4", "{ 10.50.0.1 }"}),
                    HasSubstr("ERROR"));
      },
      {.timeout = std::chrono::minutes(5)}));
}

// Without nft the ipset fallback takes the same decision from the same
// normalised list: a list that normalises under the threshold is nginx's
// to enforce, and is not loaded into ipsets.
TEST(FirewallKernel, IpsetFallbackDecidesFromTheNormalisedList) {
  if (!exec::FindProgram("ipset") || !exec::FindProgram("iptables")) {
    GTEST_SKIP() << "ipset/iptables not installed";
  }
  std::vector<std::string> repeat = Hosts(999);
  repeat.push_back("10.9.0.1/32");
  std::vector<std::string> covered = Hosts(1000);
  covered.push_back("10.9.0.0/16");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool loaded;
  } cases[] = {
      {"1000 distinct", Hosts(1000), true},
      {"999 and a repeat in another form", repeat, false},
      {"1000 under one prefix", covered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NV_RUN_IN_NETNS({
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      // No nft: the apply takes its path without it.
      exec::FakeRunner no_nft;
      no_nft.UseHost({"ipset", "iptables", "ip6tables", "ip", "ss"});
      commands::CommandResult r =
          Apply(p, dir, {{"blocklists", Blocklist(c.entries)}}, "", &no_nft);
      if (c.loaded) {
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["engine"], "builtin-ipset");
        EXPECT_THAT(Capture({"ipset", "list", "norvale_blocklist4", "-t"}),
                    HasSubstr("Number of entries: 1000"));
        EXPECT_THAT(Capture({"iptables", "-S", "INPUT"}), HasSubstr("-j NORVALE_BLOCKLIST"));
      } else {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.detail["error"], "nft binary not found on this node (cannot enforce firewall)");
        EXPECT_THAT(Capture({"ipset", "list", "-n"}), Not(HasSubstr("norvale_blocklist4")));
      }
    });
  }
}

}  // namespace
}  // namespace nv
