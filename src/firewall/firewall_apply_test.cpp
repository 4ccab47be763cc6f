#include "firewall/firewall_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "firewall/ipset_blocklist.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/titled_process.h"
#include "testing/wait.h"

namespace nv::firewall {
namespace {

using json::Json;
using ::testing::HasSubstr;

// A bundle file as the node stores it, around the given document.
std::string WriteBundle(const testing::TempDir& dir, const std::string& document) {
  return dir.Write("current.json", R"({"config_version":"v","bundle":)" + document +
                                       R"(,"signature":"","issued_at":""})");
}

std::string Blocklist(int n, const std::vector<std::string>& extra = {}) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    items.push_back(
        {{"enable", true},
         {"cidr", "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}});
  }
  for (const std::string& e : extra) items.push_back({{"enable", true}, {"cidr", e}});
  return Json{{"enable", true}, {"items", items}}.dump();
}

constexpr const char* kNft = "/usr/sbin/nft";

// A run's answer: its combined output and error.
exec::Output Ran(std::string out, std::optional<Error> err = std::nullopt) {
  exec::Output o;
  o.out = std::move(out);
  o.error = std::move(err);
  return o;
}

// nft found at kNft; every other run succeeds without output.
std::unique_ptr<exec::FakeRunner> NewNft() {
  auto r = std::make_unique<exec::FakeRunner>();
  r->Install("nft", kNft).Install("ip").Install("ss");
  // A host of one interface and no SSH session; a test's longer lines win.
  r->Answer("ip -j address", R"([{"ifname":"eth0","flags":["UP"],)"
                             R"("addr_info":[{"local":"10.9.200.1","prefixlen":24}]}])");
  r->Answer("ss", "");
  return r;
}

class Blocking : public HostFilterProbe {
 public:
  int asked = 0;
  bool blocks = true;
  Result<HostFilterAnswer> InboundTCP22Blocked(const Context&) override {
    ++asked;
    if (!blocks) return HostFilterAnswer{};
    return HostFilterAnswer{true, "iptables INPUT: INPUT policy drop with no accept for tcp/22"};
  }
};

class FirewallApplyTest : public ::testing::Test {
 protected:
  // The node's resolvers are the test's: none.
  testing::ScopedEnv resolv_{"NV_RESOLV_CONF", "/nonexistent/resolv.conf"};
  commands::CommandResult Apply(const std::string& document, const std::string& payload = "",
                                ConnectivityProbe probe = nullptr) {
    const std::string bundle = WriteBundle(dir_, document);
    FirewallApplyEnv env{.host_probe = &host_,
                         .runner = *nft_,
                         .poll_interval = std::chrono::milliseconds(10),
                         .clock = clock_,
                         .files = files_};
    return testing::DriveClock(clock_, std::chrono::milliseconds(10), [&] {
      return FirewallApplySafe(Context::Background(), p_, payload, bundle, probe, env);
    });
  }

  testing::TempRoot root_;
  testing::TempDir dir_;
  paths::Paths p_{root_.etc(), root_.var()};
  // nft's runs from call `from` on, their arguments after the program.
  std::vector<std::string> NftCalls(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto calls = nft_->Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (!calls[i].line.starts_with(kNft)) continue;  // the host's reads (ip, ss)
      const std::string args = calls[i].line.substr(calls[i].line.find(' ') + 1);
      if (args == "-t list ruleset" && i > 0 && calls[i - 1].line.ends_with(" -Htlnp")) {
        continue;  // the host's NAT, read with the host after its listening sockets
      }
      out.push_back(args);
    }
    return out;
  }
  bool Called(std::string_view prefix) const {
    for (const auto& c : NftCalls()) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::unique_ptr<exec::FakeRunner> nft_ = NewNft();
  Blocking host_;
  ManualClock clock_;
  FaultyWriter files_{DiskWriter()};
};

TEST_F(FirewallApplyTest, PayloadRefusedBeforeAnyWork) {
  commands::CommandResult r = Apply("{}", R"({"rollback_timeout_seconds":3601})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail,
            (Json{{"engine", "builtin"},
                  {"phase", "payload"},
                  {"rolled_back", false},
                  {"error", "commands: rollback_timeout_seconds 3601 exceeds max 3600"}}));
  EXPECT_TRUE(nft_->Calls().empty());
}

TEST_F(FirewallApplyTest, LockOutGuardAndAcknowledgement) {
  const std::string doc = R"({"firewall":{"default_input_policy":"drop"}})";
  commands::CommandResult r = Apply(doc);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "render");
  EXPECT_THAT(r.detail["error"].get<std::string>(),
              HasSubstr("firewallpolicy: default_input_policy \"drop\" requires"));
  EXPECT_TRUE(NftCalls().empty());

  r = Apply(doc, R"({"acknowledge_no_ssh_path":true,"profile":"p"})");
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["acknowledge_no_ssh_path"], true);
  EXPECT_EQ(r.detail["profile"], "p");
  EXPECT_EQ(r.detail["rollback_timeout_seconds"], 60);
  EXPECT_EQ(host_.asked, 0) << "a policy without an SSH path does not ask the host";
  EXPECT_EQ(r.detail["active_ruleset"], p_.FirewallActiveRuleset());
  EXPECT_EQ(*ReadFile(p_.FirewallActiveRuleset()), *ReadFile(p_.FirewallPendingRuleset()));
  EXPECT_THAT(r.detail["ruleset_hash"].get<std::string>(),
              ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
}

// The guard judges the rendered ruleset against the host the runner reads:
// its one interface eth0 and the SSH session from 203.0.113.5. What it
// refuses is never loaded; what would drop the node is kept out of the sets.
// A ruleset file the host refuses to write fails its phase and leaves the
// committed ruleset as it was: a refused candidate before nft loads anything.
TEST_F(FirewallApplyTest, RefusedRulesetWritesLeaveTheCommittedOne) {
  const std::string ack = R"({"acknowledge_no_ssh_path":true})";
  ASSERT_TRUE(Apply(R"({"firewall":{"default_input_policy":"drop"}})", ack).success);
  const std::string committed = *ReadFile(p_.FirewallActiveRuleset());
  const std::string next =
      R"({"firewall":{"default_input_policy":"drop"},"blocklists":)" + Blocklist(2) + "}";
  struct Case {
    std::string refused;
    std::string phase;
    bool loaded;  // nft loaded the candidate before the refusal
  };
  const std::vector<Case> cases = {
      {p_.FirewallPendingRuleset(), "render", false},
      {p_.FirewallActiveRuleset(), "commit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    files_.Heal().FailPath(c.refused, SysError("write", c.refused, ENOSPC));
    const std::size_t before = nft_->Calls().size();
    commands::CommandResult r = Apply(next, ack);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], c.phase);
    EXPECT_THAT(r.detail["error"].get<std::string>(),
                HasSubstr("write " + c.refused + ": no space left on device"));
    EXPECT_FALSE(r.detail.contains("active_ruleset"));
    EXPECT_EQ(*ReadFile(p_.FirewallActiveRuleset()), committed);
    bool loaded = false;
    for (const auto& call : NftCalls(before)) loaded = loaded || call.rfind("-f ", 0) == 0;
    EXPECT_EQ(loaded, c.loaded);
  }
}

// The ruleset is judged against the host as read now; a blocklist that
// covers the node, its neighbours and its SSH peers is loaded whole, the
// table sparing exactly the node's own addresses, loopback and the operator
// logged in now (not a connection that never logged in, not the network).
TEST_F(FirewallApplyTest, GuardJudgesTheRulesetAgainstTheHost) {
  const ::nv::testing::TitledProcess operator_sshd("sshd: alice@pts/0");
  const ::nv::testing::TitledProcess bare_sshd("sshd: [accepted]");
  auto with_host = [&] {
    nft_ = NewNft();
    nft_->Install("ip").Install("ss");
    nft_->Answer(
        "ip -j address show",
        R"([{"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[{"local":"127.0.0.1","prefixlen":8}]},
                     {"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.200.1","prefixlen":24}]}])");
    nft_->Answer("ss",
                 fmt::format("0 0 10.9.200.1:22 203.0.113.5:50000 users:((\"sshd\",pid={},fd=4))\n"
                             "0 0 10.9.200.1:22 203.0.113.6:50001 users:((\"sshd\",pid={},fd=4))\n",
                             operator_sshd.pid(), bare_sshd.pid()));
  };
  const std::string zone = R"("zones":{"wan":{"interfaces":["eth0"]}})";
  host_.blocks = false;
  struct Case {
    const char* name;
    std::string firewall;
    std::vector<std::string> blocklist;
    bool host_read;
    std::string refusal;   // "" when it commits
    std::string never4{};  // the elements of the table's never-drop set, when it commits
  } cases[] = {
      {"a drop of SSH on the only interface",
       "{" + zone +
           R"(,"rules":[{"name":"x","ports":[22],"action":"drop","source_zone":"wan"},{"ports":[22]}]})",
       {},
       true,
       "arriving on eth0 would be dropped by the input chain's line \"iifname \\\"eth0\\\" tcp "
       "dport 22 counter drop comment \\\"x\\\"\""},
      {"SSH accepted through the only interface",
       "{" + zone + R"(,"rules":[{"ports":[22],"source_zone":"wan"}]})",
       {},
       true,
       "",
       "{ 10.9.200.1, 127.0.0.0/8, 203.0.113.5 }"},
      {"the same where the host cannot be read",
       "{" + zone + R"(,"rules":[{"ports":[22],"source_zone":"wan"}]})",
       {},
       false,
       "arriving on any interface would be dropped by the input chain's policy drop"},
      {"a blocklist where the host cannot be read",
       R"({"rules":[{"ports":[22]}]})",
       {},
       false,
       "the blocklist's set cannot be kept off the node itself: read host addresses: ip not found"},
      {"a blocklist holding the node, its network and its SSH peers",
       R"({"rules":[{"ports":[22]}]})",
       {"::/0", "10.9.200.0/24", "203.0.113.5", "203.0.113.6", "127.0.0.1"},
       true,
       "",
       "{ 10.9.200.1, 127.0.0.0/8, 203.0.113.5 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_host();
    if (!c.host_read) {
      nft_ = std::make_unique<exec::FakeRunner>();
      nft_->Install("nft", kNft);
    }
    const std::string doc =
        R"({"firewall":)" + c.firewall + R"(,"blocklists":)" + Blocklist(1000, c.blocklist) + "}";
    commands::CommandResult r = Apply(doc);
    EXPECT_EQ(r.detail.contains("host_view_error"), !c.host_read) << r.detail.dump();
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.detail["phase"], "render");
      EXPECT_THAT(r.detail.value("error", ""), HasSubstr(c.refusal));
      EXPECT_FALSE(Called("-f"));
      continue;
    }
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("blocklist_self_entries")) << r.detail.dump();
    const std::string script = *ReadFile(p_.FirewallPendingRuleset());
    for (const std::string& e : c.blocklist) {
      EXPECT_THAT(script, ::testing::ContainsRegex("[ {]" + e + "[,} ]")) << e;
    }
    EXPECT_THAT(script, HasSubstr("set nv_never4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n"
                                  "\t\telements = " +
                                  c.never4 + "\n"))
        << script;
  }
}

TEST_F(FirewallApplyTest, HostStackRefusalLoadsNothing) {
  commands::CommandResult r = Apply(R"({"firewall":{"default_input_policy":"accept"}})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "host_stack");
  EXPECT_EQ(r.detail["error"],
            "host iptables/nft besides inet norvale_filter would still DROP/REJECT inbound tcp/22: "
            "iptables INPUT: INPUT policy drop with no accept for tcp/22");
  EXPECT_FALSE(Called("-f"));
  EXPECT_FALSE(Called("list"));
}

TEST_F(FirewallApplyTest, DetailOfTheExtras) {
  const std::string doc =
      R"({"blocklists":)" + Blocklist(1000, {"bad entry", "10.9.0.1"}) +
      R"(,"cti_feeds":{"enable":true,"feeds":[{"type":"scanner","enable":true}]},
                             "bot_feeds":{"enable":false,"feeds":[{"id":"x","enable":true}]}})";
  commands::CommandResult r = Apply(doc);
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["blocklist_entries"], 1002) << "enabled items, repeats counted";
  EXPECT_EQ(r.detail["blocklist_invalid_entries"], 1);
  EXPECT_EQ(r.detail["blocklist_backend"], "nftables_set");
  EXPECT_EQ(r.detail["cti_feed_types"], Json::array({"scanner"}));
  EXPECT_TRUE(r.detail["bot_feed_ids"].is_null());
  EXPECT_EQ(r.detail["nft_bin"], "/usr/sbin/nft");
  const std::string script = *ReadFile(p_.FirewallPendingRuleset());
  EXPECT_THAT(script, HasSubstr("set nv_cti_scanner_v4"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("bad entry")));

  r = Apply(R"({"blocklists":)" + Blocklist(3) + "}");
  EXPECT_EQ(r.detail["blocklist_backend"], "nginx_deny_directives");
  EXPECT_TRUE(r.detail["cti_feed_types"].is_null());
}

TEST_F(FirewallApplyTest, RefusedLoadIsCheckedToNameThePhase) {
  nft_->Answer(std::string(kNft) + " -f", Ran("Error: syntax error", Error("exit status 1")));
  nft_->Answer(std::string(kNft) + " -c -f",
               Ran("  /var/x/pending.nft:9:3-8: Error: syntax error, unexpected drop\n  meter drop "
                   "{\n  ^^^\n"
                   "/var/x/pending.nft:12:1-1: Error: syntax error, unexpected end of file\n",
                   Error("exit status 1")));
  commands::CommandResult r = Apply("{}");
  EXPECT_EQ(r.detail["phase"], "validate");
  EXPECT_THAT(r.detail["validate_output"].get<std::string>(),
              ::testing::StartsWith("/var/x/pending.nft:9:3-8: Error: syntax error"));
  // nft's first error line, not only its exit status.
  EXPECT_EQ(r.detail["error"], "/var/x/pending.nft:9:3-8: Error: syntax error, unexpected drop");

  nft_->Answer(std::string(kNft) + " -c -f", Ran(""));
  nft_->Answer(std::string(kNft) + " -f", Ran(std::string(5000, 'x'), Error("exit status 1")));
  r = Apply("{}");
  EXPECT_EQ(r.detail["phase"], "apply");
  EXPECT_EQ(r.detail["apply_output"], std::string(4096, 'x') + "...(truncated)");
  EXPECT_EQ(r.detail["error"], "exit status 1") << "no error line: the run's own error";
  EXPECT_FALSE(ReadFile(p_.FirewallActiveRuleset()).has_value());
}

// The live table is never listed (nft fetches every set element to list
// it): a rollback loads the committed ruleset file, or only removes the
// table when the terse ruleset shows none or nothing was committed.
TEST_F(FirewallApplyTest, RollbackLoadsTheCommittedFileWithoutListingTheTable) {
  const std::string prologue = "table inet norvale_filter\ndelete table inet norvale_filter\n";
  const std::string live = "table ip filter {\n}\ntable inet norvale_filter {\n\tset s {\n\t}\n}\n";
  auto never = [](const Context&) { return false; };
  struct Case {
    const char* name;
    bool committed;           // an earlier apply committed
    exec::Output ruleset;     // answer to the terse ruleset listing
    bool restores_committed;  // else the rollback only removes the table
  } cases[] = {
      {"live and committed", true, {.out = live}, true},
      {"listing failed", true, {.out = "Error: x", .error = Error("exit status 1")}, true},
      {"not live", true, {.out = "table ip filter {\n}\n"}, false},
      {"never committed", false, {.out = live}, false},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    paths::Paths p{root.etc(), root.var()};
    p_ = p;
    nft_ = NewNft();
    std::string committed;
    if (c.committed) {
      ASSERT_TRUE(Apply(R"({"firewall":{"acknowledge_no_ssh_path":true}})").success);
      committed = *ReadFile(p.FirewallActiveRuleset());
    }
    host_.asked = 0;
    nft_->Answer(std::string(kNft) + " -t list ruleset", Ran(c.ruleset.out, c.ruleset.error));
    const std::size_t from = nft_->Calls().size();
    commands::CommandResult r = Apply("{}", R"({"rollback_timeout_seconds":1})", never);
    EXPECT_EQ(r.detail["phase"], "rollback") << c.name << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("error")) << c.name;
    const auto calls = NftCalls(from);
    for (const std::string& call : calls) {
      EXPECT_TRUE(call == "-t list ruleset" || call.rfind("-f", 0) == 0) << c.name << ": " << call;
    }
    ASSERT_EQ(calls.back(), "-f -") << c.name;
    EXPECT_EQ(nft_->Calls().back().spec.stdin_data,
              c.restores_committed ? prologue + committed : prologue)
        << c.name;
    if (c.committed) {
      EXPECT_EQ(*ReadFile(p.FirewallActiveRuleset()), committed) << c.name;
    }
  }
}

// The blocklist is enforced on exactly one side: the firewall's sets carry
// it exactly when nginx leaves its deny rules out, both deciding from the
// same normalised list. Repeats, covered entries and a prefix over all
// bring a list of 1000 or more items under the threshold.
TEST_F(FirewallApplyTest, BlocklistDecidedOnceForNginxAndFirewall) {
  struct Case {
    const char* name;
    int hosts;
    std::vector<std::string> extra;
    bool in_sets;
  } cases[] = {
      {"999 and a repeat", 999, {"10.9.0.1"}, false},
      {"999 and a repeat in another form", 999, {"10.9.0.1/32"}, false},
      {"999 and a prefix over 250 of them", 999, {"10.9.0.0/24"}, false},
      {"1000 and the whole address space", 1000, {"0.0.0.0/0"}, false},
      {"1000 distinct", 1000, {}, true},
      {"1000 distinct and refused entries", 1000, {"bad", "1.2.3.4 -exist"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = R"({"blocklists":)" + Blocklist(c.hosts, c.extra) + "}";
    commands::CommandResult r = Apply(doc);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["blocklist_backend"], c.in_sets ? "nftables_set" : "nginx_deny_directives");
    const std::string script = *ReadFile(p_.FirewallPendingRuleset());
    EXPECT_EQ(script.find("set norvale_blocklist4") != std::string::npos, c.in_sets);

    auto policy = nginxpolicy::Parse(doc);
    ASSERT_TRUE(policy.has_value());
    nginxrender::Options o = nginxrender::DefaultOptions(p_, "", "", clock_);
    auto art = nginxrender::Render(*policy, o);
    ASSERT_TRUE(art.has_value()) << art.error().message();
    std::string server;
    for (const auto& f : art->Files) {
      if (f.Path.ends_with("norvale_server.conf")) server = f.Content;
    }
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server.find("nginx deny omitted") != std::string::npos, c.in_sets);
    EXPECT_EQ(server.find("\ndeny ") != std::string::npos, !c.in_sets);
  }
}

TEST_F(FirewallApplyTest, WithoutNft) {
  exec::FakeRunner none;  // neither nft nor ipset nor iptables
  none.Install("ip").Install("ss").Answer("ip", "[]");
  auto apply = [&](const std::string& doc) {
    const std::string bundle = WriteBundle(dir_, doc);
    FirewallApplyEnv env{.runner = none, .clock = WallClock(), .files = nv::DiskWriter()};
    return FirewallApplySafe(Context::Background(), p_, "", bundle, nullptr, env);
  };
  commands::CommandResult r = apply(R"({"blocklists":)" + Blocklist(1200) + "}");
  EXPECT_EQ(r.detail["engine"], "builtin-ipset");
  EXPECT_EQ(r.detail["phase"], "resolve");
  EXPECT_EQ(r.detail["blocklist_entries"], 1200);
  EXPECT_EQ(r.detail["error"],
            "nft and ipset binaries not found on this node (cannot enforce large blocklist)");

  r = apply(R"({"blocklists":)" + Blocklist(1200) +
            R"(,"bot_feeds":{"enable":true,"feeds":[{"id":"x","enable":true}]}})");
  EXPECT_EQ(r.detail["error"],
            "nft binary not found and ipset/iptables blocklist fallback unavailable or ineligible "
            "(firewall policy requires nft)");
  // Refused entries do not count toward the fallback's threshold.
  r = apply(R"({"blocklists":)" + Blocklist(999, {"-exist", "1.2.3.4 -exist"}) + "}");
  EXPECT_EQ(r.detail["error"], "nft binary not found on this node (cannot enforce firewall)");
  EXPECT_EQ(r.detail["blocklist_invalid_entries"], 2);
}

// Every path that fills a drop set reads the host and judges the ruleset or
// the list under the caller's deadline, and time that runs out on either
// counts against the commit: nothing is loaded, neither a ruleset judged
// without the host or not judged whole, nor a set filled with a list not
// judged whole.
TEST_F(FirewallApplyTest, AHostReadOrJudgingCutOffByTimeCommitsNothing) {
  const exec::Output killed{.error = Error("signal: killed", ErrorCode::kTimeout)};
  // The sessions' listing comes back only as the caller's time runs out.
  auto late_ss = [](const Context& c, const exec::Spec&) {
    c.Wait();
    return exec::FakeRunner::Exited(0, "");
  };
  struct Case {
    std::string name;
    bool nft;        // else ipset and iptables
    bool direct;     // the ipset path entered on its own
    bool ip_killed;  // ip ends at its own limit; else ss ends with the deadline
    std::string document;
    std::string phase, error;
  } cases[] = {
      {"nft, ip killed at its limit", true, false, true,
       R"({"firewall":{"rules":[{"ports":[22]}]}})", "render",
       "the host was not read in time to judge the ruleset: read host addresses: signal: killed"},
      {"nft, the ruleset with its list judged as the deadline passes", true, false, false,
       R"({"firewall":{"rules":[{"ports":[22]}]},"blocklists":)" + Blocklist(1000) + "}", "render",
       "firewallpolicy: the rendered ruleset was not judged in time: context deadline exceeded"},
      {"no nft, the list judged as the deadline passes", false, false, false,
       R"({"blocklists":)" + Blocklist(1000) + "}", "resolve", "judge 1000 drop entries"},
      {"the ipset path, the list judged as the deadline passes", false, true, false, "", "resolve",
       "judge 1000 drop entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec::FakeRunner run;
    run.Install("ip").Install("ss");
    if (c.nft) {
      run.Install("nft", kNft);
    } else {
      run.Install("ipset", "/usr/sbin/ipset").Install("iptables", "/usr/sbin/iptables");
    }
    if (c.ip_killed) {
      run.Answer("ip -j address show", killed);
    } else {
      run.Answer("ip -j address show", R"([{"ifname":"eth0","flags":["UP"],)"
                                       R"("addr_info":[{"local":"10.9.200.1","prefixlen":24}]}])");
    }
    run.Answer("ss", late_ss);
    FirewallApplyEnv env{.runner = run, .clock = clock_, .files = files_};
    const Context ctx = c.ip_killed
                            ? Context::Background()
                            : Context::Background().WithTimeout(std::chrono::milliseconds(200));
    const ConnectivityProbe reachable = [](const Context&) { return true; };
    commands::CommandResult r;
    if (c.direct) {
      std::vector<std::string> entries;
      for (int i = 0; i < 1000; ++i)
        entries.push_back(fmt::format("10.9.{}.{}", i / 250, i % 250 + 1));
      r = ApplyBlocklistIpset(ctx, p_, entries, reachable, std::chrono::seconds(5),
                              commands::Report::Builtin(), run, std::chrono::milliseconds(10),
                              clock_, files_);
    } else {
      r = FirewallApplySafe(ctx, p_, "", WriteBundle(dir_, c.document), reachable, env);
    }
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail.value("phase", ""), c.phase) << r.detail.dump();
    EXPECT_THAT(r.detail.value("error", ""), HasSubstr(c.error));
    for (const auto& call : run.Calls()) {
      EXPECT_FALSE(call.line.starts_with(std::string(kNft) + " -f")) << call.line;
      // ipset, iptables; reading the host's NAT changes nothing.
      EXPECT_FALSE(call.line.starts_with("/usr/sbin/ip") && !call.line.ends_with(" -t nat -S"))
          << call.line;
    }
    EXPECT_FALSE(FileExists(p_.FirewallActiveRuleset()));
  }
}

// The record the control plane reads, whole, for each way the plain
// blocklist path ends: what the apply recorded before handing over stays,
// and the fallback adds its own keys.
TEST_F(FirewallApplyTest, WithoutNftTheWholeRecordOfEachEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> programs;  // found on the host
    bool reachable;
    bool success;
    Json want;
  };
  const Json start = {{"profile", "edge"}, {"rollback_timeout_seconds", 5}, {"rolled_back", false}};
  auto with = [&](Json more) {
    Json d = start;
    d.update(more);
    return d;
  };
  const std::vector<Case> cases = {
      {"no ipset",
       {},
       true,
       false,
       with({{"engine", "builtin-ipset"},
             {"blocklist_backend", "ipset"},
             {"blocklist_entries", 1000},
             {"phase", "resolve"},
             {"error",
              "nft and ipset binaries not found on this node (cannot enforce large "
              "blocklist)"}})},
      {"commit",
       {"ipset", "iptables"},
       true,
       true,
       with({{"engine", "builtin-ipset"},
             {"blocklist_backend", "ipset"},
             {"blocklist_entries", 1000},
             {"ipset_bin", "/usr/sbin/ipset"},
             {"iptables_bin", "/usr/sbin/iptables"},
             {"active_ipset_save", IpsetActivePath(p_)},
             {"phase", "commit"}})},
      {"rollback",
       {"ipset", "iptables"},
       false,
       false,
       with({{"engine", "builtin-ipset"},
             {"blocklist_backend", "ipset"},
             {"blocklist_entries", 1000},
             {"ipset_bin", "/usr/sbin/ipset"},
             {"iptables_bin", "/usr/sbin/iptables"},
             {"phase", "rollback"},
             {"rolled_back", true},
             {"reason", std::string(kRollbackReason)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec::FakeRunner host;
    host.Install("ip").Install("ss").Answer("ip", "[]");
    for (const std::string& prog : c.programs) host.Install(prog, "/usr/sbin/" + prog);
    const std::string bundle = WriteBundle(dir_, R"({"blocklists":)" + Blocklist(1000) + "}");
    FirewallApplyEnv env{.runner = host,
                         .poll_interval = std::chrono::milliseconds(10),
                         .clock = clock_,
                         .files = nv::DiskWriter()};
    commands::CommandResult r = testing::DriveClock(clock_, std::chrono::milliseconds(10), [&] {
      return FirewallApplySafe(
          Context::Background(), p_, R"({"profile":"edge","rollback_timeout_seconds":5})", bundle,
          [&](const Context&) { return c.reachable; }, env);
    });
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.detail, c.want) << r.detail.dump();
  }
}

// Asked at once and then every poll interval of the clock, the last wait
// cut to the timeout.
TEST(WaitForConnectivity, AsksUntilTrueOrTimeout) {
  using std::chrono::milliseconds;
  ManualClock clock;
  const auto start = clock.SteadyNow();
  std::vector<milliseconds> asked_at;
  auto asked = [&](int answer_on) {
    return [&, answer_on](const Context&) {
      asked_at.push_back(std::chrono::duration_cast<milliseconds>(clock.SteadyNow() - start));
      return static_cast<int>(asked_at.size()) == answer_on;
    };
  };
  auto wait = [&](milliseconds timeout, const ConnectivityProbe& probe, milliseconds poll) {
    return testing::DriveClock(clock, milliseconds(1), [&] {
      return WaitForConnectivity(Context::Background(), clock, timeout, probe, poll);
    });
  };
  EXPECT_TRUE(wait(std::chrono::seconds(30), asked(3), milliseconds(10)));
  EXPECT_EQ(asked_at,
            (std::vector<milliseconds>{milliseconds(0), milliseconds(10), milliseconds(20)}));

  asked_at.clear();
  const auto before = clock.SteadyNow() - start;
  EXPECT_FALSE(wait(milliseconds(50), asked(0), milliseconds(20)));
  for (auto& at : asked_at) at -= std::chrono::duration_cast<milliseconds>(before);
  EXPECT_EQ(asked_at, (std::vector<milliseconds>{milliseconds(0), milliseconds(20),
                                                 milliseconds(40), milliseconds(50)}));

  // No probe: reachable at once.
  EXPECT_TRUE(WaitForConnectivity(Context::Background(), clock, std::chrono::seconds(1), nullptr));
  // A context that has ended, or ends during the wait, ends it unanswered.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(WaitForConnectivity(cancelled, clock, std::chrono::seconds(30),
                                   [](const Context&) { return false; }));
  Context ending = Context::Background().WithCancel();
  std::thread t([&] {
    EXPECT_FALSE(WaitForConnectivity(ending, clock, std::chrono::hours(1),
                                     [](const Context&) { return false; }));
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  ending.Cancel();
  t.join();
}

TEST(WouldAcceptInboundSSH, Cases) {
  auto policy = [](const std::string& f) {
    return *firewallpolicy::Parse(R"({"firewall":)" + f + "}");
  };
  EXPECT_FALSE(WouldAcceptInboundSSH(std::nullopt));
  EXPECT_TRUE(WouldAcceptInboundSSH(policy(R"({"default_input_policy":"accept"})")));
  EXPECT_TRUE(WouldAcceptInboundSSH(policy(R"({"rules":[{"ports":[22]}]})")));
  EXPECT_FALSE(WouldAcceptInboundSSH(policy(R"({"acknowledge_no_ssh_path":true})")));
  EXPECT_TRUE(WouldAcceptInboundSSH(
      policy(R"({"acknowledge_no_ssh_path":true,"meters":[{"name":"m","rate":1}]})")));
  // A policy that fails normalization is judged on its raw rules.
  EXPECT_TRUE(WouldAcceptInboundSSH(policy(R"({"default_input_policy":"x","rules":[{}]})")));
}

// ---- the real nft in a namespace ----

bool HaveNft() { return exec::FindProgram("nft").has_value(); }

std::string Nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = exec::Run(Context::Background(), {.argv = argv});
  return out.ok() ? out.out : "ERROR: " + out.out;
}

constexpr const char* kOpenPolicy =
    R"({"firewall":{"default_input_policy":"accept","rules":[{"name":"web","ports":[443]}]}})";
constexpr const char* kSshPolicy =
    R"({"firewall":{"profile":"second","rules":[{"name":"ssh","ports":[22]}]}})";

// The real nft, except that, when refuse is set, the script it is asked to
// load gains a line nft refuses: no policy that passes normalisation makes
// nft refuse a script, yet a refusal must still name nft's own error.
void RefusingNft(exec::FakeRunner& r, const std::atomic<bool>& refuse) {
  r.Install("nft", *exec::FindProgram("nft"));
  r.Otherwise([&refuse](const Context& ctx, const exec::Spec& spec) {
    if (refuse && spec.argv.size() == 3 && spec.argv[1] == "-f") {
      const std::string& file = spec.argv[2];
      if (auto text = ReadFile(file)) {
        (void)WriteFileAtomic(
            file, *text + "add rule inet norvale_filter input tcp dport 99999 accept\n", 0600);
      }
    }
    return exec::Run(ctx, spec);
  });
}

TEST(FirewallApplyKernel, CommitValidateAndRollback) {
  if (!HaveNft()) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    std::atomic<bool> refuse = false;
    exec::FakeRunner nft;
    RefusingNft(nft, refuse);
    ManualClock clock;
    FirewallApplyEnv env{.runner = nft,
                         .poll_interval = std::chrono::milliseconds(10),
                         .clock = clock,
                         .files = nv::DiskWriter()};
    auto apply = [&](const std::string& doc, ConnectivityProbe probe = nullptr,
                     const std::string& payload = R"({"rollback_timeout_seconds":1})") {
      return testing::DriveClock(clock, std::chrono::milliseconds(10), [&] {
        return FirewallApplySafe(Context::Background(), p, payload, WriteBundle(dir, doc), probe,
                                 env);
      });
    };

    // Commit: the table is live and active.nft holds what was loaded.
    commands::CommandResult r = apply(kOpenPolicy);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["phase"], "commit");
    EXPECT_THAT(Nft({"list", "table", "inet", "norvale_filter"}),
                HasSubstr("tcp dport 443 counter packets 0 bytes 0 accept comment \"web\""));
    // What the fail2ban mirror would have added since.
    Nft({"add", "element", "inet", "norvale_filter", "nv_fail2ban4", "{ 203.0.113.9 timeout 1h }"});
    const std::string committed = *ReadFile(p.FirewallActiveRuleset());

    // Validate: nft refuses the script; the live table stays and the error
    // is nft's own line.
    refuse = true;
    r = apply(R"({"firewall":{"default_input_policy":"accept","rules":[{"ports":[80]}]}})");
    refuse = false;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "validate");
    EXPECT_THAT(r.detail["error"].get<std::string>(), HasSubstr("Error: "));
    EXPECT_THAT(r.detail["error"].get<std::string>(), ::testing::Not(HasSubstr("\n")));
    EXPECT_THAT(Nft({"list", "table", "inet", "norvale_filter"}), HasSubstr("203.0.113.9"));
    EXPECT_EQ(*ReadFile(p.FirewallActiveRuleset()), committed);

    // Rollback: the probe never answers; the committed ruleset comes back.
    // Its sets come back empty: the agent refills them, as after a commit.
    int asked = 0;
    r = apply(kSshPolicy, [&](const Context&) {
      ++asked;
      return false;
    });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "rollback");
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_FALSE(r.detail.contains("rollback_error")) << r.detail.dump();
    EXPECT_EQ(asked, 101);  // at once, then every 10 ms for the second
    const std::string live = Nft({"list", "table", "inet", "norvale_filter"});
    EXPECT_THAT(live, HasSubstr("comment \"web\""));
    EXPECT_THAT(live, ::testing::Not(HasSubstr("203.0.113.9")));
    EXPECT_THAT(live, ::testing::Not(HasSubstr("comment \"ssh\"")));
    EXPECT_EQ(*ReadFile(p.FirewallActiveRuleset()), committed);

    // Rollback when no managed table existed before: none is left.
    Nft({"delete", "table", "inet", "norvale_filter"});
    r = apply(kSshPolicy, [](const Context&) { return false; });
    EXPECT_EQ(r.detail["phase"], "rollback");
    EXPECT_THAT(Nft({"list", "tables"}), ::testing::Not(HasSubstr("norvale_filter")));
  });
}

}  // namespace
}  // namespace nv::firewall

namespace nv::firewall {
namespace {

// What a process that does not resolve knows of the control plane: an
// address in the configuration, else what the agent last recorded, however
// old; no configured control plane is none; a name with no record, or a
// record that cannot be read whole, is not known (never "none").
TEST(RecordedControlPlane, KnownOnlyFromTheConfigurationOrAWholeRecord) {
  const std::string kName = "endpoint:\n  url: https://cp.invalid:8443/api\n";
  struct Case {
    const char* name;
    const char* endpoint;  // nullptr: no endpoint.yaml
    const char* record;    // nullptr: none
    const char* want;      // the addresses, or "unknown"
  } cases[] = {
      {"no control plane configured", nullptr, nullptr, ""},
      {"an address in the url", "endpoint:\n  url: https://[2001:db8::7]:8443/\n", nullptr,
       "2001:db8::7"},
      {"a name, recorded long ago", kName.c_str(), "resolved 1\n203.0.113.7\n2001:db8::7\n",
       "203.0.113.7 2001:db8::7"},
      {"a name, never recorded", kName.c_str(), nullptr, "unknown"},
      {"a name, the record cut short", kName.c_str(), "resolved 1\n203.0.113.", "unknown"},
      {"a name, the record empty", kName.c_str(), "", "unknown"},
      {"a configuration that cannot be read", "endpoint: [", "resolved 1\n203.0.113.7\n",
       "203.0.113.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    paths::Paths p{root.etc(), root.var()};
    if (c.endpoint != nullptr) root.Write("etc/endpoint.yaml", c.endpoint);
    if (c.record != nullptr) root.Write("var/firewall/control-plane-addresses", c.record);
    const nodeself::ControlPlane cp = RecordedControlPlane(p);
    std::string got;
    for (const IPAddr& ip : cp.addrs) got += (got.empty() ? "" : " ") + FormatIP(ip);
    EXPECT_EQ(cp.unknown ? "unknown" : got, c.want);
  }
}

// Resolving records what it found, and a name that does not resolve reads
// the last record instead of sparing nothing.
TEST(ControlPlaneAddresses, RecordsWhatItResolvesAndFallsBackToTheRecord) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  root.Write("etc/endpoint.yaml", "endpoint:\n  url: https://203.0.113.9:8443/\n");
  nodeself::ControlPlane cp = ControlPlaneAddresses(Context::Background(), p);
  ASSERT_FALSE(cp.unknown);
  auto text = ReadFile(ControlPlaneRecordFile(p));
  ASSERT_TRUE(text);
  auto record = nodeself::ParseControlPlaneRecord(*text);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->addrs.size(), 1u);
  EXPECT_EQ(FormatIP(record->addrs[0]), "203.0.113.9");
  EXPECT_GT(record->resolved_at, 0);
  // Asked again with nothing moved, the record is left as it was: the
  // watcher asks every minute.
  root.Write("var/firewall/control-plane-addresses", "resolved 7\n203.0.113.9\n");
  ASSERT_FALSE(ControlPlaneAddresses(Context::Background(), p).unknown);
  EXPECT_EQ(ReadFile(ControlPlaneRecordFile(p)).value_or(""), "resolved 7\n203.0.113.9\n");
  // The name moves somewhere that does not resolve: the record holds.
  root.Write("etc/endpoint.yaml", "endpoint:\n  url: https://cp.invalid/\n");
  cp = ControlPlaneAddresses(Context::Background(), p);
  ASSERT_FALSE(cp.unknown);
  ASSERT_EQ(cp.addrs.size(), 1u);
  EXPECT_EQ(FormatIP(cp.addrs[0]), "203.0.113.9");
}

}  // namespace
}  // namespace nv::firewall
