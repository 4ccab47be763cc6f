/*
 * Tests the ipset_action command in three ways. A table of payloads gives the error or argument
 * list each one should produce. A sweep shows that every set name the agent produces is refused to
 * actions that change sets. Runs of IpsetAction against a fake host script ipset's answers for a
 * good change, a failing change, a failing report, a missing binary and a hook.
 */
#include "bans/ipset_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "firewallrender/render.h"
#include "setnames/names.h"
#include "testing/temp_root.h"

namespace nv::bans {
namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

TEST(IpsetPayloadTest, ChecksAndArguments) {
  struct Case {
    std::string payload;
    std::string error;  // empty: valid
    Args args;
  };
  // 31 bytes is the longest name accepted and 32 the shortest refused, for destroy and list alike.
  const std::string n31(31, 'a');
  const std::string n32(32, 'a');
  const std::vector<Case> cases = {
      {"", "commands: empty ipset_action payload", {}},
      {"null", "commands: empty ipset_action payload", {}},
      {R"({"action":"List"})", "commands: invalid ipset action \"List\"", {}},
      {R"({"action":"list"})", "", {"list", "-name"}},
      {R"({"action":"list","set":"nv_fail2ban4"})", "", {"list", "nv_fail2ban4"}},
      {R"({"action":"list","set":"-exist"})", "commands: invalid ipset set \"-exist\"", {}},
      {R"({"action":"flush","set":"-exist"})", "commands: invalid ipset set \"-exist\"", {}},
      {R"({"action":"flush","set":"_x"})", "commands: invalid ipset set \"_x\"", {}},
      {R"({"action":"flush"})", "commands: invalid ipset set \"\"", {}},
      {R"({"action":"flush","set":"nv_cti_spamhaus4"})",
       "commands: set \"nv_cti_spamhaus4\" is Palisor-managed and cannot be mutated via "
       "ipset_action",
       {}},
      {R"({"action":"del","set":"norvale_blocklist6","entry":"::1"})",
       "commands: set \"norvale_blocklist6\" is Palisor-managed and cannot be mutated via "
       "ipset_action",
       {}},
      {R"({"action":"flush","set":"nv_bot_google4"})",
       "commands: set \"nv_bot_google4\" is Palisor-managed and cannot be mutated via "
       "ipset_action",
       {}},
      {R"({"action":"destroy","set":")" + n31 + R"("})", "", {"destroy", n31}},
      {R"({"action":"destroy","set":")" + n32 + R"("})",
       "commands: invalid ipset set \"" + n32 + "\"",
       {}},
      {R"({"action":"list","set":")" + n32 + R"("})",
       "commands: invalid ipset set \"" + n32 + "\"",
       {}},
      {R"({"action":"create","set":" s ","type":"hash:ip","family":" inet6 ","create_opts":["maxelem","65536"]})",
       "",
       {"create", "s", "hash:ip", "family", "inet6", "maxelem", "65536"}},
      {R"({"action":"create","set":"s","type":"bitmap:port"})",
       "commands: invalid ipset type \"bitmap:port\"",
       {}},
      {R"({"action":"create","set":"s","type":"hash:net","family":"inet4"})",
       "commands: invalid ipset family \"inet4\"",
       {}},
      {R"({"action":"create","set":"s","type":"hash:net","create_opts":["ok","max elem"]})",
       "commands: invalid ipset create_opts token \"max elem\"",
       {}},
      {R"({"action":"add","set":"s","entry":"10.0.0.0/8"})", "", {"add", "s", "10.0.0.0/8"}},
      {R"({"action":"add","set":"s","entry":"2001:db8::/129"})",
       "commands: invalid ipset entry \"2001:db8::/129\"",
       {}},
      {R"({"action":"add","set":"s","entry":"10.0.0.1/33"})",
       "commands: invalid ipset entry \"10.0.0.1/33\"",
       {}},
      {R"({"action":"add","set":"s","entry":"word"})",
       "commands: invalid ipset entry \"word\"",
       {}},
      {R"({"action":"add","set":"s","entry":"1.2.3.4 5"})",
       "commands: invalid ipset entry \"1.2.3.4 5\"",
       {}},
      {R"({"action":"del","set":"s","entry":""})", "commands: invalid ipset entry \"\"", {}},
      {R"({"action":"add","set":"s","entry":"192.0.2.1,tcp:80"})",
       "",
       {"add", "s", "192.0.2.1,tcp:80"}},
      {R"({"action":"del","set":"s","entry":" 2001:db8::1 "})", "", {"del", "s", "2001:db8::1"}},
      // The one address parser reads every entry's lead; a mapped one is IPv4.
      {R"({"action":"add","set":"s","entry":"::ffff:10.9.0.2"})", "", {"add", "s", "10.9.0.2"}},
      {R"({"action":"del","set":"s","entry":"::ffff:10.0.0.0/104"})",
       "",
       {"del", "s", "10.0.0.0/8"}},
      {R"({"action":"add","set":"s","entry":"::ffff:192.0.2.1,tcp:80"})",
       "",
       {"add", "s", "192.0.2.1,tcp:80"}},
      {R"({"action":"add","set":"s","entry":"10.0.0.5/8"})", "", {"add", "s", "10.0.0.5/8"}},
      {R"({"action":"add","set":"s","entry":"010.0.0.1"})",
       "commands: invalid ipset entry \"010.0.0.1\"",
       {}},
      {R"({"action":"add","set":"s","entry":"10.0.0.0/08"})",
       "commands: invalid ipset entry \"10.0.0.0/08\"",
       {}},
      {R"({"action":"add","set":"s","entry":"word,tcp:80"})",
       "commands: invalid ipset entry \"word,tcp:80\"",
       {}},
      {R"({"action":"add","set":"s","entry":"::ffff:1.2.3.4/95"})",
       "commands: invalid ipset entry \"::ffff:1.2.3.4/95\"",
       {}},
  };
  // A valid case must produce exactly the listed arguments, and an invalid one must fail with
  // exactly the listed message.
  for (const Case& c : cases) {
    auto v = ParseIpsetPayload(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.payload << ": " << v.error().message();
      EXPECT_EQ(v->args(), c.args) << c.payload;
    } else {
      ASSERT_FALSE(v) << c.payload;
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  // Malformed JSON is wrapped, so only the prefix is fixed and the reader's own text follows it.
  auto bad = ParseIpsetPayload("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("commands: invalid ipset_action payload: "));
}

// Every set the agent fills, named by the code that names it, is out of
// reach of every action that changes sets; listing stays open. Sets of the
// operator's own, however close their names, stay within reach.
TEST(IpsetPayloadTest, EverySetTheAgentFillsIsOutOfReach) {
  // Names come from the constants and name builders that produce them, plus mixed-case spellings.
  std::vector<std::string> agent_sets = {
      std::string(firewallrender::kBlocklistSet4),
      std::string(firewallrender::kBlocklistSet6),
      std::string(firewallrender::kFail2banSet4),
      std::string(firewallrender::kFail2banSet6),
      setnames::BotSetName("Big.Search Bot", "v4"),
      setnames::BotSetName("googlebot", "v6"),
      setnames::BotSetName(std::string(60, 'b'), "v4"),
      setnames::CTISetName("scanner", "v4"),
      setnames::CTISetName("unauthorized-use-of-resources", "v6"),
      "NV_BOT_googlebot_v4",
      "Norvale_blocklist4"};
  // The bound n is fixed before the loop, so the appended "-new" names are not extended a second
  // time.
  for (std::size_t i = 0, n = agent_sets.size(); i < n; ++i) {
    // The sets a load builds beside the live one.
    agent_sets.push_back(agent_sets[i] + "-new");
  }
  for (const std::string& set : agent_sets) {
    // Names over 31 bytes would fail the name check first, with a different message, so they are
    // skipped here.
    if (set.size() > 31) continue;  // no such ipset can exist
    for (const char* action : {"flush", "destroy", "create", "add", "del"}) {
      // Type and entry are filled so that create, add and del pass every other check, leaving the
      // managed-name rule as the only cause of failure.
      nlohmann::json payload = {
          {"action", action}, {"set", set}, {"type", "hash:ip"}, {"entry", "192.0.2.1"}};
      auto v = ParseIpsetPayload(payload.dump());
      ASSERT_FALSE(v.has_value()) << action << " " << set;
      EXPECT_NE(v.error().message().find("Palisor-managed"), std::string::npos)
          << v.error().message();
    }
    auto list = ParseIpsetPayload(nlohmann::json{{"action", "list"}, {"set", set}}.dump());
    EXPECT_TRUE(list.has_value()) << set;
  }
  // Flush needs no type or entry, so these pass on the name alone.
  for (const char* own : {"nvx_bot", "blocklist", "f2b-sshd", "my_nv_set", "norvale"}) {
    auto v = ParseIpsetPayload(nlohmann::json{{"action", "flush"}, {"set", own}}.dump());
    EXPECT_TRUE(v.has_value()) << own << ": " << v.error().message();
  }
}

// Each test gets a temporary tree for the etc and var paths and a fake host with ipset installed.
// on_ is the command host built over that fake host.
class IpsetActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    host_.programs.Install("ipset");
  }
  testing::TempRoot root_;
  paths::Paths p_;
  TestHost host_;
  commands::Host on_{.os = host_};
};

TEST_F(IpsetActionTest, ChangeThenReportsEverySet) {
  // The change, the name listing, then one listing per set; the listing of
  // "gone" fails and is left out.
  host_.programs.Answer("ipset add a 10.0.0.1", "\n")
      .Answer("ipset list -name", "b\n# x\ngone\na\n")
      .Answer("ipset list a", "Name: a\nType: hash:ip\nMembers:\n10.0.0.1\n")
      .Answer("ipset list b", "Name: b\nType: hash:net\nNumber of entries: 4\n")
      .Answer("ipset list gone", "The set with the given name does not exist", 1);
  // The set " a " is trimmed, so the commands and the detail use "a".
  commands::CommandResult r =
      IpsetAction(Context(), p_, "c", R"({"action":"add","set":" a ","entry":"10.0.0.1"})", on_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  // The names are asked for sorted, and the "#" line is skipped. "gone" is still asked for, and
  // its failure only leaves it out of status.
  EXPECT_EQ(host_.programs.Lines(), (Lines{"ipset add a 10.0.0.1", "ipset list -name",
                                           "ipset list a", "ipset list b", "ipset list gone"}));
  EXPECT_EQ(r.detail["action"], "add");
  EXPECT_EQ(r.detail["set"], "a");
  EXPECT_EQ(r.detail["entry"], "10.0.0.1");
  // The change's lone newline is trimmed to an empty output.
  EXPECT_EQ(r.detail["output"], "");
  const auto& status = r.detail["status"];
  EXPECT_EQ(status["set_count"], 2);
  EXPECT_EQ(status["sets"][0]["name"], "a");
  // Set a has one member line. Set b has no members section, so its count of 4 comes from "Number
  // of entries".
  EXPECT_EQ(status["sets"][0]["member_count"], 1);
  EXPECT_EQ(status["sets"][1]["member_count"], 4);
}

TEST_F(IpsetActionTest, FailedChange) {
  // Every command exits 1, so the destroy fails and nothing runs after it.
  host_.programs.Otherwise(
      exec::FakeRunner::Exited(1, "ipset v7.17: Set cannot be destroyed: it is in use\n"));
  commands::CommandResult r =
      IpsetAction(Context(), p_, "c", R"({"action":"destroy","set":"s"})", on_);
  EXPECT_FALSE(r.success);
  // The detail holds only action, set, the output with its newline trimmed, and error; it has no
  // status or entry.
  EXPECT_EQ(r.detail, json::Json({{"action", "destroy"},
                                  {"set", "s"},
                                  {"output", "ipset v7.17: Set cannot be destroyed: it is in use"},
                                  {"error", "exit status 1"}}));
  EXPECT_EQ(host_.programs.Lines(), Lines{"ipset destroy s"});
}

TEST_F(IpsetActionTest, FailedReportLeavesStatusOut) {
  // A bare list runs "ipset list -name" as the change itself, so the second run that fails is the
  // report's name listing.
  host_.programs.Answer("ipset list -name", "ok");
  host_.runner.FailNth(2, exec::FakeRunner::Exited(2));  // the listing after the change
  commands::CommandResult r = IpsetAction(Context(), p_, "c", R"({"action":"list"})", on_);
  // The change succeeded, so success stays true. Status is left out, and so is set, since the set
  // was empty.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "ok");
  EXPECT_FALSE(r.detail.contains("status"));
  EXPECT_FALSE(r.detail.contains("set"));
}

TEST_F(IpsetActionTest, MissingIpsetAndHook) {
  // No ipset; a hook runs for real.
  TestHost none;
  none.programs.Otherwise(
      [](const Context& ctx, const exec::Spec& s) { return exec::Run(ctx, s); });
  const commands::Host without{.os = none};
  commands::CommandResult r = IpsetAction(Context(), p_, "c", R"({"action":"list"})", without);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail,
            json::Json({{"action", "list"},
                        {"error",
                         "ipset binary not found on this node (install the ipset package, e.g. apt "
                         "install ipset)"}}));

  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  // ${NV_TYPE-unset} prints "unset" only when NV_TYPE is absent, which tells an absent variable
  // from an empty one.
  root_.Write("etc/hooks/ipset_action",
              "#!/bin/sh\necho \"$NV_ACTION|$NV_SET|$NV_ENTRY|${NV_TYPE-unset}|$NV_FAMILY\"\n",
              0755);
  r = IpsetAction(Context(), p_, "c",
                  R"({"action":"create","set":"s","type":"hash:net","family":"inet"})", without);
  EXPECT_TRUE(r.success) << r.detail.dump();
  // NV_ENTRY is empty for create, and type and family arrive as given.
  EXPECT_EQ(r.detail["output"], "create|s||hash:net|inet\n");
  r = IpsetAction(Context(), p_, "c", R"({"action":"flush","set":"s"})", without);
  // Flush has no type, so NV_TYPE is not exported at all and the script prints "unset".
  EXPECT_EQ(r.detail["output"], "flush|s||unset|\n");
  // An invalid payload never reaches the hook.
  r = IpsetAction(Context(), p_, "c", R"({"action":"flush","set":"nv_fail2ban6"})", without);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.detail.contains("hook"));
}

}  // namespace
}  // namespace nv::bans
