/*
 * Tests the firewall and ipset sections from three sides: the parsers against captured and
 * hand-written listings, the collectors against a FakeRunner that answers scripted commands and
 * records the command lines it ran, and, when nft, ipset and iptables are installed, the real
 * programs inside a network namespace of the test's own. The caching test drives the cached
 * CollectFirewall and CollectIpset with injected stamp readers and a ManualClock, checking when a
 * kept section is reused and when it is listed again. The kernel tests check that the netlink
 * generation and ipset headers move only with committed changes.
 */
#include "nodeops/firewall_section.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "nodeops/firewall_counters.h"
#include "nodeops/sections.h"
#include "nodeops/sections_test_util.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::Json;

// A missing file fails the test but still returns an empty string, so the caller goes on and fails
// on content rather than on an empty optional.
std::string Testdata(const std::string& name) {
  auto text = ReadFile(std::string(NV_NODEOPS_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Meters are compared through ToJson, so the expected JSON also checks which keys are left out.
Json MetersJson(const NftRulesetSummary& s) {
  Json out = Json::array();
  for (const auto& m : s.meters) out.push_back(ToJson(m));
  return out;
}

// `nft -j -t list ruleset` and `nft -t list table inet norvale_filter` of
// nft 1.0.6 over the managed table (two base chains with policy drop, a
// regular chain, two dynamic sets and an interval set), a table "ip other"
// with a dynamic set, and iptables-nft's "ip filter".
TEST(NftRuleset, CapturedListing) {
  const std::string listing = Testdata("nft_ruleset.json");
  const auto dynamic = ParseNftDynamicSets(Testdata("nft_table.txt"));
  // Only the managed table's dynamic sets are named; the dynamic set of table ip other is not.
  EXPECT_EQ(dynamic, (std::set<std::string>{"plaindyn", "ratelimit4"}));

  auto s = parseNftRulesetJSON(listing, dynamic);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Three tables count (the managed one, ip other and ip filter), while the policies come only
  // from the managed table's two base chains.
  EXPECT_EQ(s->tables, 3);
  EXPECT_EQ(s->chains, 5);
  EXPECT_EQ(s->rules, 7);
  EXPECT_TRUE(s->managed_present);
  EXPECT_EQ(s->default_policies,
            (std::map<std::string, std::string>{{"forward", "drop"}, {"input", "drop"}}));
  // Meters follow the JSON's order, not the sorted order of the name set, so ratelimit4 comes
  // first; plaindyn has no size key because its size is not above 0.
  EXPECT_EQ(MetersJson(*s), Json::parse(R"([
      {"name":"ratelimit4","family":"inet","table":"norvale_filter",
       "detail":"type ipv4_addr flags dynamic size 65535","size":65535},
      {"name":"plaindyn","family":"inet","table":"norvale_filter",
       "detail":"type ipv4_addr flags dynamic"}])"));

  // The JSON alone does not carry the dynamic flag in this nft version.
  auto json_only = parseNftRulesetJSON(listing);
  ASSERT_TRUE(json_only.has_value());
  EXPECT_TRUE(json_only->meters.empty());
}

// In the first case the table is family ip, so nothing is managed and its chain gives no policy,
// yet the table counts, both rules count (even the empty one) and metainfo counts as nothing. In
// the third, table 5 and rule null still count, the chain with a numeric hook counts but gives no
// policy, and the null entry and unknown object add nothing.
TEST(NftRuleset, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    std::int64_t tables, chains, rules;
    bool managed;
    std::map<std::string, std::string> policies;
    // The meters case also shows that sets add to no count: five sets give zero tables, chains and
    // rules, and set c drops because its type is an array.
    std::string_view meters;
  } cases[] = {
      {"no managed table: other tables still counted",
       R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"family":"ip","name":"norvale_filter"}},
          {"chain":{"family":"ip","table":"norvale_filter","name":"c","hook":"input","policy":"drop"}},
          {"rule":{"family":"ip","table":"norvale_filter"}},{"rule":{}}]})",
       1,
       1,
       2,
       false,
       {},
       "[]"},
      {"regular chains add no policy; a later chain of a hook wins",
       R"({"nftables":[{"table":{"family":"inet","name":"norvale_filter"}},
          {"chain":{"family":"inet","table":"norvale_filter","name":"a","hook":"input","policy":"accept"}},
          {"chain":{"family":"inet","table":"norvale_filter","name":"b","hook":"input","policy":"drop"}},
          {"chain":{"family":"inet","table":"norvale_filter","name":"r"}},
          {"chain":{"family":"inet","table":"norvale_filter","name":"p","hook":"prerouting"}}]})",
       1,
       4,
       0,
       true,
       {{"input", "drop"}},
       "[]"},
      {"members that do not decode are still counted",
       R"({"nftables":[{"table":5},{"chain":{"family":"inet","table":"norvale_filter","hook":1,"policy":"drop"}},
          {"rule":null},{"unknown":{}},null]})",
       1,
       1,
       1,
       false,
       {},
       "[]"},
      {"meters: JSON flag, no type or size; non-dynamic, foreign and undecodable sets skipped",
       R"({"nftables":[
          {"set":{"family":"inet","table":"norvale_filter","name":"m","flags":["dynamic"]}},
          {"set":{"family":"inet","table":"norvale_filter","name":"i","type":"ipv4_addr","flags":["interval"]}},
          {"set":{"family":"ip","table":"other","name":"o","type":"ipv4_addr","flags":["dynamic"]}},
          {"set":{"family":"inet","table":"norvale_filter","name":"c","type":["ipv4_addr","inet_service"],"flags":["dynamic"]}},
          {"set":{"family":"inet","table":"norvale_filter","name":"s","type":"ipv6_addr","size":1024,"flags":["timeout","dynamic"]}}]})",
       0,
       0,
       0,
       false,
       {},
       R"([{"name":"m","family":"inet","table":"norvale_filter","detail":"flags dynamic"},
           {"name":"s","family":"inet","table":"norvale_filter","detail":"type ipv6_addr flags dynamic size 1024","size":1024}])"},
      {"an object without nftables is an empty ruleset", "{}", 0, 0, 0, false, {}, "[]"},
  };
  for (const auto& c : cases) {
    auto s = parseNftRulesetJSON(c.text);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->tables, c.tables) << c.name;
    EXPECT_EQ(s->chains, c.chains) << c.name;
    EXPECT_EQ(s->rules, c.rules) << c.name;
    EXPECT_EQ(s->managed_present, c.managed) << c.name;
    EXPECT_EQ(s->default_policies, c.policies) << c.name;
    EXPECT_EQ(MetersJson(*s), Json::parse(c.meters)) << c.name;
  }
  // Each must fail: no text, plain text, a top-level array, nftables that is not a list, a list
  // holding a number, and JSON followed by trailing text.
  for (std::string_view bad : {"", "Error: syntax error", "[]", R"({"nftables":3})",
                               R"({"nftables":[1]})", R"({"nftables":[{}]} trailing)"}) {
    EXPECT_FALSE(parseNftRulesetJSON(bad).has_value()) << bad;
  }
}

TEST(NftRuleset, DynamicSetsOfTheTextListing) {
  // The set of table ip other is dynamic but not managed; set a's elements span two lines inside
  // nested braces; meter flood has no flags line; set b has dynamic after a comma; the chain's
  // flags line is outside any set block.
  const std::string_view text =
      "table ip other {\n\tset dyn {\n\t\ttype ipv4_addr\n\t\tflags dynamic\n\t}\n}\n"
      "table inet norvale_filter {\n"
      "\tset a {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = { 192.0.2.0/24,\n"
      "\t\t\t     198.51.100.0/24 }\n\t}\n"
      "\tmeter flood {\n\t\ttype ipv4_addr\n\t\tsize 128\n\t}\n"
      "\tset b {\n\t\ttype ipv4_addr\n\t\tflags timeout, dynamic\n\t}\n"
      "\tchain input {\n\t\tflags dynamic\n\t}\n"
      "}\n";
  EXPECT_EQ(ParseNftDynamicSets(text), (std::set<std::string>{"b", "flood"}));
}

// The second case shows case and spacing do not matter and text after the word is ignored; the
// fourth has a warning line first, so the anchored match fails; the fifth is a header with
// references instead of a policy.
TEST(IptablesPolicy, FirstLineOnly) {
  struct Case {
    std::string_view out, want;
  } cases[] = {
      {"Chain INPUT (policy ACCEPT)\ntarget     prot opt source               destination\n",
       "accept"},
      {"chain  input\t(Policy drop 12 packets, 720 bytes)\n", "drop"},
      {"Chain INPUT (policy REJECT)", "reject"},
      {"# Warning: iptables-legacy tables present\nChain INPUT (policy DROP)\n", ""},
      {"Chain INPUT (1 references)\n", ""},
      {"Chain FORWARD (policy DROP)\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIptablesInputPolicy(c.out), c.want) << c.out;
}

TEST(IpsetSection, FromFullListing) {
  // `ipset list` of ipset 7.17 with a v4 set holding one member and an empty v6 set.
  ManualClock clock;
  const Json s = BuildIpsetSectionFromOutput(Testdata("ipset_list.txt"), clock);
  EXPECT_EQ(s.at("available"), true);
  EXPECT_EQ(s.at("collected_at"), "2023-11-14T22:13:20Z");  // the caller's clock
  EXPECT_EQ(s.at("set_count"), 2);
  EXPECT_EQ(s["sets"][0]["name"], "bl4");
  EXPECT_EQ(s["sets"][0]["family"], "inet");
  EXPECT_EQ(s["sets"][0]["member_count"], 1);
  EXPECT_EQ(s["sets"][0]["members_sample"], Json({"192.0.2.9"}));
  EXPECT_EQ(s["sets"][1]["name"], "bl6");
  EXPECT_EQ(s["sets"][1]["family"], "inet6");
  EXPECT_EQ(s["sets"][1]["member_count"], 0);

  // A block without a name is left out; text before the first name joins it.
  const Json odd = BuildIpsetSectionFromOutput(
      "Type: hash:ip\nName: a\nType: hash:net\nMembers:\n10.0.0.0/8\n"
      "  NAME:\nType: hash:ip\nName: b\n",
      clock);
  // The text splits into "Type: hash:ip\n" (no name), a's block with type hash:net and one member,
  // "  NAME:\nType: hash:ip\n" (empty name) and "Name: b\n", leaving a and b.
  ASSERT_EQ(odd.at("set_count"), 2);
  EXPECT_EQ(odd["sets"][0]["name"], "a");
  EXPECT_EQ(odd["sets"][0]["type"], "hash:net");
  EXPECT_EQ(odd["sets"][0]["member_count"], 1);
  EXPECT_EQ(odd["sets"][1]["name"], "b");

  for (std::string_view blank : {"", " \n\t\n"}) {
    const Json none = BuildIpsetSectionFromOutput(blank, clock);
    EXPECT_EQ(none.at("set_count"), 0);
    EXPECT_EQ(none.at("sets"), Json::array());
  }
  EXPECT_EQ(splitIpsetListBlocks("x\nName: a\ny\nname: b"),
            (std::vector<std::string>{"x\n", "Name: a\ny\n", "name: b\n"}));
}

TEST(IpsetSection, CommandFallbacks) {
  exec::FakeRunner missing{kUnscripted};
  // Without ipset installed the section is only available false.
  EXPECT_EQ(CollectIpset(Context(), missing, WallClock()), Json({{"available", false}}));

  const std::string headers = Testdata("ipset_list_t.txt");
  exec::FakeRunner full{kUnscripted};
  // Installed with a path, the program is run by that path, so the answer is keyed by it.
  full.Install("ipset", "/usr/sbin/ipset");
  full.Answer("/usr/sbin/ipset list -t", headers);
  const Json s = CollectIpset(Context(), full, WallClock());
  EXPECT_EQ(s.at("set_count"), 2);
  EXPECT_EQ(s["sets"][1]["name"], "bl6");

  // Without the whole listing: one listing per valid name; a failing one is left out.
  exec::FakeRunner per_set{kUnscripted};
  per_set.Install("ipset");
  // Exit status 1 on the full listing starts the per-name fallback.
  per_set.Answer("ipset list -t", "", 1);
  per_set.Answer("ipset list -name", "bl4\nbad name\nbl6\ngone\n");
  // bl4's answer is the headers file up to its first blank line, bl6's from its Name line to the
  // end.
  per_set.Answer("ipset list -t bl4", headers.substr(0, headers.find("\n\n") + 1));
  per_set.Answer("ipset list -t bl6", headers.substr(headers.find("Name: bl6")));
  const Json p = CollectIpset(Context(), per_set, WallClock());
  // "bad name" is never listed, while gone is listed, has no answer and is left out of the sets.
  EXPECT_EQ(per_set.Lines(),
            (std::vector<std::string>{"ipset list -t", "ipset list -name", "ipset list -t bl4",
                                      "ipset list -t bl6", "ipset list -t gone"}));
  EXPECT_EQ(p.at("set_count"), 2);
  EXPECT_EQ(p["sets"][0]["name"], "bl4");
  EXPECT_EQ(p["sets"][1]["name"], "bl6");

  // ipset is found but every command goes unanswered: still available, with no sets.
  exec::FakeRunner failing{kUnscripted};
  failing.Install("ipset");
  const Json f = CollectIpset(Context(), failing, WallClock());
  EXPECT_EQ(f.at("available"), true);
  EXPECT_EQ(f.at("set_count"), 0);
  EXPECT_EQ(f.at("sets"), Json::array());
}

TEST(FirewallSection, ProgramsAndListings) {
  // With no programs only the fixed keys appear.
  exec::FakeRunner none{kUnscripted};
  const Json bare = CollectFirewall(Context(), none, WallClock());
  EXPECT_EQ(bare.at("managed_table"), "inet norvale_filter");
  EXPECT_EQ(bare.at("nft_available"), false);
  for (const char* key : {"nft_bin", "readable", "tables", "iptables_input_policy"}) {
    EXPECT_FALSE(bare.contains(key)) << key;
  }

  // nft is found but its listing unanswered, so readable is false; an iptables header with no
  // policy adds no policy key.
  exec::FakeRunner unreadable{kUnscripted};
  unreadable.Install("nft", "/usr/sbin/nft").Install("iptables", "/sbin/iptables");
  unreadable.Answer("/sbin/iptables -nL INPUT", "Chain INPUT (1 references)\n");
  const Json u = CollectFirewall(Context(), unreadable, WallClock());
  EXPECT_EQ(u.at("nft_bin"), "/usr/sbin/nft");
  EXPECT_EQ(u.at("readable"), false);
  EXPECT_FALSE(u.contains("iptables_input_policy"));

  // A text listing where JSON is expected: the ruleset was read, but no summary key is set.
  exec::FakeRunner garbled{kUnscripted};
  garbled.Install("nft");
  garbled.Answer("nft -j -t list ruleset", "table inet x {\n}\n");
  const Json g = CollectFirewall(Context(), garbled, WallClock());
  EXPECT_EQ(g.at("readable"), true);
  EXPECT_EQ(g.at("parse_error"), true);
  for (const char* key : {"tables", "chains", "rules", "managed_present", "meters"}) {
    EXPECT_FALSE(g.contains(key)) << key;
  }

  // The JSON shows the managed table without meters, so the text listing runs and supplies the two
  // meter names.
  exec::FakeRunner real{kUnscripted};
  real.Install("nft").Install("iptables");
  real.Answer("nft -j -t list ruleset", Testdata("nft_ruleset.json"));
  real.Answer("nft -t list ruleset", Testdata("nft_table.txt"));
  real.Answer("iptables -nL INPUT", "Chain INPUT (policy DROP)\ntarget     prot opt source\n");
  const Json r = CollectFirewall(Context(), real, WallClock());
  EXPECT_FALSE(r.contains("parse_error"));
  EXPECT_EQ(r.at("tables"), 3);
  EXPECT_EQ(r.at("chains"), 5);
  EXPECT_EQ(r.at("rules"), 7);
  EXPECT_EQ(r.at("managed_present"), true);
  EXPECT_EQ(r.at("default_policies"), Json({{"forward", "drop"}, {"input", "drop"}}));
  ASSERT_EQ(r.at("meters").size(), 2u);
  EXPECT_EQ(r["meters"][0]["detail"], "type ipv4_addr flags dynamic size 65535");
  EXPECT_EQ(r.at("iptables_input_policy"), "drop");

  // When the JSON names its meters, the text listing is not run.
  exec::FakeRunner flagged{kUnscripted};
  flagged.Install("nft");
  flagged.Answer("nft -j -t list ruleset",
                 R"({"nftables":[{"table":{"family":"inet","name":"norvale_filter"}},
                  {"set":{"family":"inet","table":"norvale_filter","name":"m","flags":["dynamic"]}}]})");
  const Json f = CollectFirewall(Context(), flagged, WallClock());
  EXPECT_EQ(f.at("meters"), Json::parse(R"([{"name":"m","family":"inet",
      "table":"norvale_filter","detail":"flags dynamic"}])"));
  EXPECT_EQ(f.at("default_policies"), Json::object());
  // Only the JSON listing ran, since its own flags already gave a meter.
  EXPECT_EQ(flagged.Lines(), std::vector<std::string>{"nft -j -t list ruleset"});
}

// True when each program is found on the PATH or under /usr/sbin.
bool HavePrograms() {
  for (const char* p : {"nft", "ipset", "iptables"}) {
    if (!exec::LookPath(p) && !exec::LookPath(std::string("/usr/sbin/") + p)) return false;
  }
  return true;
}

// The real programs inside a network namespace of the test's own.
TEST(FirewallSection, RealProgramsInNamespace) {
  if (!HavePrograms()) GTEST_SKIP() << "nft, ipset or iptables not installed";
  testing::TempDir dir;
  // Two sets, of which only flood4 is dynamic, and an input chain with policy drop and three
  // rules.
  const std::string rules =
      dir.Write("rules.nft",
                "table inet norvale_filter {\n"
                "  set flood4 { type ipv4_addr; size 4096; flags dynamic,timeout; timeout 1m; }\n"
                "  set blocked4 { type ipv4_addr; flags interval; elements = { 192.0.2.0/24 } }\n"
                "  chain input {\n"
                "    type filter hook input priority 0; policy drop;\n"
                "    iif lo accept\n"
                "    ip saddr @blocked4 drop\n"
                "    tcp dport 22 add @flood4 { ip saddr limit rate over 10/minute } drop\n"
                "  }\n"
                "}\n");
  // The table count is checked against the lines of nft list tables and chains only from below,
  // since iptables -P adds a table and chains of its own; rules stays 3 because setting a policy
  // adds no rule.
  NV_RUN_IN_NETNS({
    auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
    sh("nft -f " + rules);
    sh("ipset create inv_v4 hash:ip && ipset add inv_v4 192.0.2.9 && "
       "ipset create inv_v6 hash:net family inet6");
    sh("iptables -P INPUT DROP");

    exec::Runner& run = exec::DefaultRunner();
    const Json fw = CollectFirewall(Context(), run, WallClock());
    EXPECT_EQ(fw.at("nft_available"), true);
    EXPECT_EQ(fw.at("readable"), true);
    EXPECT_FALSE(fw.contains("parse_error")) << fw;
    EXPECT_EQ(fw.at("managed_present"), true);
    EXPECT_EQ(fw.at("default_policies"), Json({{"input", "drop"}}));
    EXPECT_EQ(fw.at("meters"), Json::parse(R"([{"name":"flood4","family":"inet",
        "table":"norvale_filter","detail":"type ipv4_addr flags dynamic size 4096","size":4096}])"));
    // iptables-nft (Debian's default) adds its own table and INPUT chain.
    const exec::Output tables = RunCommand(Context(), run, "nft", {"list", "tables"});
    ASSERT_TRUE(tables.ok());
    EXPECT_EQ(fw.at("tables"), std::count(tables.out.begin(), tables.out.end(), '\n')) << fw;
    EXPECT_GE(fw.at("chains").get<int>(), 2) << fw;
    EXPECT_EQ(fw.at("rules"), 3) << fw;
    EXPECT_EQ(fw.at("iptables_input_policy"), "drop");

    const Json sets = CollectIpset(Context(), run, WallClock());
    ASSERT_EQ(sets.at("set_count"), 2) << sets;
    EXPECT_EQ(sets["sets"][0]["name"], "inv_v4");
    EXPECT_EQ(sets["sets"][0]["type"], "hash:ip");
    EXPECT_EQ(sets["sets"][0]["member_count"], 1);
    EXPECT_EQ(sets["sets"][1]["family"], "inet6");
  });
}

// A table with the shape the agent loads, a meter among its rules, and one
// address set holding `elements` addresses.
std::string TableWithSet(int elements) {
  // The meter in the input chain and the forward chain's policy give the two sections more than
  // the set to compare.
  std::string s =
      "table inet norvale_filter {\n"
      "  set nv_cti_scanner_v4 { type ipv4_addr; ";
  if (elements > 0) {
    s += "elements = { ";
    for (int i = 0; i < elements; ++i) {
      s += fmt::format("{}10.{}.{}.{}", i ? ", " : "", 9 + i / 62500, i / 250 % 250, i % 250 + 1);
    }
    s += " }";
  }
  s += " }\n"
       "  chain input {\n"
       "    type filter hook input priority 0; policy accept;\n"
       "    ip saddr @nv_cti_scanner_v4 counter drop\n"
       "    tcp dport 22 ct state new meter ssh { ip saddr limit rate 10/minute } accept\n"
       "    udp dport 40001 counter accept\n"
       "  }\n"
       "  chain forward { type filter hook forward priority 0; policy drop; counter reject; }\n"
       "}\n";
  return s;
}

// The inventory's firewall section and the cycle's counters read the rules
// without the set's elements: with half a million addresses loaded they
// report what they report with one, and nft is never asked for a listing
// that fetches elements (a table's or a chain's, even terse, takes minutes
// at that size and runs into their limits).
TEST(FirewallSection, LargeSetsAreNotListed) {
  if (!HavePrograms()) GTEST_SKIP() << "nft, ipset or iptables not installed";
  testing::TempDir dir;
  const std::string small = dir.Write("small.nft", TableWithSet(1));
  // Declaring the table first lets the delete succeed, so loading this file replaces the small
  // table with the large one.
  const std::string large = dir.Write("large.nft",
                                      "table inet norvale_filter\n"
                                      "delete table inet norvale_filter\n" +
                                          TableWithSet(500000));
  NV_RUN_IN_NETNS({
    struct Seen {
      Json section;
      std::vector<double> samples;
    };
    std::vector<Seen> seen;
    for (const std::string& rules : {small, large}) {
      SCOPED_TRACE(rules);
      ASSERT_EQ(std::system(("nft -f " + rules).c_str()), 0);
      exec::FakeRunner run;
      run.UseHost({"nft", "iptables", "ipset"});
      Json section = CollectFirewall(Context(), run, WallClock());
      // collected_at differs between the two runs, so it is removed before the sections are
      // compared.
      section.erase("collected_at");
      std::vector<double> samples;
      for (const auto& sample : collectFirewallPacketSamples(Context(), "t", run)) {
        samples.push_back(sample.value);
      }
      EXPECT_EQ(samples.size(), 4u);
      EXPECT_EQ(section.at("managed_present"), true) << section;
      // Every nft command run must be a terse ruleset listing, the JSON one or the text one.
      for (const std::string& line : run.Lines()) {
        if (line.find("nft") == std::string::npos) continue;
        EXPECT_TRUE(line.ends_with(" -t list ruleset")) << line;
      }
      seen.push_back({std::move(section), std::move(samples)});
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].section, seen[1].section);
    EXPECT_EQ(seen[0].samples, seen[1].samples);
  });
}

// The kept firewall and ipset sections: listed again when what stamps
// them moves (the ruleset's generation, the kernel's set headers), also
// while they are being listed, at the bound, and every time without a
// stamp.
TEST(FirewallSection, KeptWhileTheirStampStays) {
  // moves_while_listed makes each listing bump the stamp, as a commit landing during a listing
  // would.
  struct Env {
    exec::FakeRunner run{kUnscripted};
    std::optional<std::uint32_t> stamp = 5;
    int listings = 0;
    bool moves_while_listed = false;
    ManualClock clock;
    SectionCaches caches;
    // One listing: counted, and the stamp moved under it when asked.
    void Listed() {
      ++listings;
      if (moves_while_listed && stamp) ++*stamp;
    }
  };
  // companion is a command each fresh listing runs besides the counted one: iptables for the
  // firewall section, none for ipset.
  struct Case {
    std::string name;
    std::function<void(Env&)> setup;
    std::function<Json(Env&)> collect;
    std::string companion;                    // a run each listing makes beside it; "" for none
    std::function<void(const Json&)> second;  // the section of the second listing
  } cases[] = {
      {"firewall, by the ruleset's generation",
       [](Env& e) {
         e.run.Install("nft", "/usr/sbin/nft").Install("iptables", "/usr/sbin/iptables");
         // Each listing names its table after the listing count, so a fresh listing differs from
         // the kept one.
         e.run.Answer("/usr/sbin/nft -j -t list ruleset", [&e](const Context&, const exec::Spec&) {
           e.Listed();
           return exec::FakeRunner::Exited(
               0, fmt::format(R"({{"nftables":[{{"table":{{"family":"inet","name":"t{}"}}}}]}})",
                              e.listings));
         });
         e.run.Answer("/usr/sbin/iptables -nL INPUT", "Chain INPUT (policy ACCEPT)\n");
         e.caches.nft_generation = [&e] { return e.stamp; };
       },
       [](Env& e) { return CollectFirewall(Context(), e.run, e.clock, e.caches); },
       "/usr/sbin/iptables -nL INPUT", [](const Json& s) { EXPECT_EQ(s.at("tables"), 1); }},
      {"ipset, by the kernel's set headers",
       [](Env& e) {
         e.run.Install("ipset", "/usr/sbin/ipset");
         e.run.Answer("/usr/sbin/ipset list -t", [&e](const Context&, const exec::Spec&) {
           e.Listed();
           return exec::FakeRunner::Exited(
               0, fmt::format("Name: set{}\nType: hash:ip\nNumber of entries: {}\n", e.listings,
                              e.listings));
         });
         // The headers are "h" and the stamp, or nothing once the stamp is reset.
         e.caches.ipset_headers = [&e]() -> std::optional<std::string> {
           if (!e.stamp) return std::nullopt;
           return fmt::format("h{}", *e.stamp);
         };
       },
       [](Env& e) { return CollectIpset(Context(), e.run, e.clock, e.caches); }, "",
       [](const Json& s) { EXPECT_EQ(s.at("sets").at(0).at("name"), "set2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    c.setup(e);
    auto section = [&] { return c.collect(e); };
    auto companion_runs = [&] {
      const auto lines = e.run.Lines();
      return std::count(lines.begin(), lines.end(), c.companion);
    };

    // The first call lists; ten seconds later the same stamp reuses it, iptables does not run
    // again, and only collected_at differs.
    Json first = section();
    EXPECT_EQ(e.listings, 1);
    e.clock.Advance(std::chrono::seconds(10));
    Json kept = section();
    EXPECT_EQ(e.listings, 1);
    if (!c.companion.empty()) {
      EXPECT_EQ(companion_runs(), 1);
    }
    EXPECT_NE(kept.at("collected_at"), first.at("collected_at")) << "stamped with the cycle's time";
    kept.erase("collected_at");
    first.erase("collected_at");
    EXPECT_EQ(kept, first);

    // A stamp bump stands for a committed change: the second listing is returned, as set2 shows
    // for ipset.
    ++*e.stamp;
    c.second(section());
    EXPECT_EQ(e.listings, 2) << "a committed change lists again";
    if (!c.companion.empty()) {
      EXPECT_EQ(companion_runs(), 2);
    }

    // The third listing bumps the stamp under itself, so the next call finds a stale kept stamp
    // and lists a fourth time; with the stamp steady, the fifth call reuses the fourth.
    e.moves_while_listed = true;
    ++*e.stamp;
    section();
    e.moves_while_listed = false;
    section();
    EXPECT_EQ(e.listings, 4) << "a listing during a change is not kept";
    section();
    EXPECT_EQ(e.listings, 4);

    // After kSectionMaxAge a steady stamp no longer keeps the section.
    e.clock.Advance(kSectionMaxAge);
    section();
    EXPECT_EQ(e.listings, 5) << "the bound lists again";

    // Without a stamp each call lists: the two calls take the count from 5 to 7.
    e.stamp.reset();
    section();
    section();
    EXPECT_EQ(e.listings, 7) << "without a stamp every call lists";
  }
}

// The kernel's generation moves with each committed change, nft's and
// iptables-nft's, and stays while nothing changes.
TEST(FirewallSection, GenerationOfTheRealRuleset) {
  if (!HavePrograms()) GTEST_SKIP() << "nft, ipset or iptables not installed";
  // Read in a namespace of the test's own, so only the commands below commit changes to its
  // ruleset.
  NV_RUN_IN_NETNS({
    const auto g0 = ReadNftGeneration();
    ASSERT_TRUE(g0.has_value());
    EXPECT_EQ(ReadNftGeneration(), g0);
    ASSERT_EQ(std::system("nft add table inet gen_probe"), 0);
    const auto g1 = ReadNftGeneration();
    ASSERT_TRUE(g1.has_value());
    EXPECT_NE(*g1, *g0);
    ASSERT_EQ(std::system("iptables -P INPUT DROP"), 0);
    const auto g2 = ReadNftGeneration();
    ASSERT_TRUE(g2.has_value());
    EXPECT_NE(*g2, *g1);
    // Nothing committed since.
    EXPECT_EQ(ReadNftGeneration(), g2);
  });
}

// The kernel's set headers stay while nothing changes and move with what a
// headers listing shows: a set made, an entry added or removed, a
// reference from a rule, a set destroyed.
TEST(FirewallSection, IpsetHeadersOfTheRealSets) {
  if (!HavePrograms()) GTEST_SKIP() << "nft, ipset or iptables not installed";
  NV_RUN_IN_NETNS({
    std::optional<std::string> last = ReadIpsetHeaders();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(ReadIpsetHeaders(), last);
    for (const char* change :
         {"ipset create probe4 hash:ip", "ipset add probe4 192.0.2.1", "ipset add probe4 192.0.2.2",
          "ipset del probe4 192.0.2.1", "iptables -A INPUT -m set --match-set probe4 src -j DROP",
          "iptables -D INPUT -m set --match-set probe4 src -j DROP",
          "ipset create probe6 hash:ip family inet6", "ipset destroy probe4"}) {
      // Each change is checked twice: the headers differ from the previous read, and a second read
      // right after matches, so only the change moved them.
      ASSERT_EQ(std::system(change), 0) << change;
      const auto now = ReadIpsetHeaders();
      ASSERT_TRUE(now.has_value()) << change;
      EXPECT_NE(*now, *last) << change;
      EXPECT_EQ(ReadIpsetHeaders(), now) << "nothing changed since " << change;
      last = now;
    }
  });
}

}  // namespace
}  // namespace nv::nodeops
