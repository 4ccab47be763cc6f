#include "ipfeeds/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/exec_fake.h"
#include "nodeself/nodeself.h"
#include "testing/netns.h"
#include "testing/titled_process.h"

namespace nv::ipfeeds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string TestSetName(std::string_view key, std::string_view family) {
  return fmt::format("nv_t_{}_{}", key, family);
}
const LoaderKind kKind{"botfeeds", "hash:net", "NORVALE_BOT", "ACCEPT", &TestSetName};
const LoaderKind kAddressKind{"ctifeeds", "hash:ip",    "NORVALE_CTI",
                              "DROP",     &TestSetName, EntryForm::kAddress};

// Lists of these texts, sorted into their families.
FeedLists L(const std::vector<std::string>& v4, const std::vector<std::string>& v6 = {},
            EntryForm form = EntryForm::kNetwork) {
  auto l = ListsFromTexts(form, v4, v6);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return l ? *l : FeedLists(form);
}

using exec::FakeRunner;

exec::Output Answer(std::string out, bool ok) { return FakeRunner::Exited(ok ? 0 : 1, out); }

// The fake's programs with the kernel seen as booted once and never asked
// directly: the lookups go through `nft get element`.
// A node with no control plane configured: known, and none to spare.
nodeself::ControlPlane NoControlPlane() { return {}; }

Host FakeHost(FakeRunner& r, std::string boot = "boot-1") {
  return Host{r, WallClock(), [boot] { return boot; }, nullptr, NoControlPlane};
}

std::string Stdin(const FakeRunner& r, std::size_t i) {
  return r.Calls().at(i).spec.stdin_data.value_or("");
}

exec::Output Failed(std::string out) { return Answer(std::move(out), false); }

TEST(NFTScript, FlushesBothSetsAndChunksElements) {
  EXPECT_EQ(NFTScript("s4", V4Entries(), "s6", V6Entries()),
            "flush set inet norvale_filter s4\nflush set inet norvale_filter s6\n");
  std::vector<std::string> v4;
  for (int i = 0; i < 4001; i++) v4.push_back(fmt::format("10.0.{}.{}/32", i / 256, i % 256));
  FeedLists l = L(v4, {"::1/128"});
  std::string s = NFTScript("s4", l.v4, "s6", l.v6);
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t e = s.find('\n', p);
    lines.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "flush set inet norvale_filter s4");
  EXPECT_EQ(lines[1].rfind("add element inet norvale_filter s4 { 10.0.0.0/32, 10.0.0.1/32, ", 0),
            0u);
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 3999);
  EXPECT_EQ(lines[2], "add element inet norvale_filter s4 { 10.0.15.160/32 }");
  EXPECT_EQ(lines[3], "flush set inet norvale_filter s6");
  EXPECT_EQ(lines[4], "add element inet norvale_filter s6 { ::1/128 }");
}

// Entries go to the kernel in numeric order whatever order the list came
// in, each once.
TEST(ApplyFeed, WritesEntriesInNumericOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // the IPv4 set's element list
  };
  const std::vector<Case> cases = {
      {{"10.0.0.2", "9.255.255.255", "10.0.0.10", "192.0.2.1", "10.0.0.2"},
       "9.255.255.255/32, 10.0.0.2/32, 10.0.0.10/32, 192.0.2.1/32"},
      {{"10.1.0.0/16", "9.0.0.0/8", "10.0.0.0/8", "11.0.0.0/16"},
       "9.0.0.0/8, 10.0.0.0/8, 11.0.0.0/16"},
  };
  for (const Case& c : cases) {
    FeedLists unsorted;
    for (const std::string& e : c.in) unsorted.Add(*ParsePrefix(e));
    FakeRunner r;
    r.Install("nft");
    ASSERT_FALSE(ApplyFeed(Context(), r, kKind, "a", unsorted).error);
    EXPECT_EQ(Stdin(r, 0),
              "flush set inet norvale_filter nv_t_a_v4\nadd element inet "
              "norvale_filter nv_t_a_v4 { " +
                  c.want + " }\nflush set inet norvale_filter nv_t_a_v6\n");
  }
}

TEST(IpsetMaxElem, RoomAboveTheSize) {
  for (auto [n, m] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2048},
                                                                        {1024, 2048},
                                                                        {50000, 100000},
                                                                        {99999, 199998},
                                                                        {100000, 110000},
                                                                        {1000000, 1100000}}) {
    EXPECT_EQ(IpsetMaxElem(n), m) << n;
  }
}

TEST(Excerpt, CutsAt512Bytes) {
  EXPECT_EQ(Excerpt("  short \n"), "short");
  EXPECT_EQ(Excerpt(std::string(600, 'x')), std::string(512, 'x') + "…");
}

TEST(ApplyFeed, PrefersNFTAndReportsItsOutput) {
  FakeRunner r;
  r.Install("nft").Install("ipset");
  ApplyOutcome ok = ApplyFeed(Context(), r, kKind, "a", L({"10.0.0.1/32"}));
  EXPECT_EQ(ok.backend, "nftables");
  EXPECT_FALSE(ok.error);
  EXPECT_THAT(r.Lines(), ElementsAre("nft -f -"));
  EXPECT_EQ(Stdin(r, 0),
            "flush set inet norvale_filter nv_t_a_v4\nadd element inet norvale_filter nv_t_a_v4 "
            "{ 10.0.0.1/32 }\nflush set inet norvale_filter nv_t_a_v6\n");

  r.Answer("nft", Failed("Error: No such file or directory\n" + std::string(600, 'e')));
  ApplyOutcome bad = ApplyFeed(Context(), r, kKind, "a", FeedLists());
  EXPECT_EQ(bad.backend, "nftables");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(),
            "botfeeds: nft apply a: exit status 1 (" +
                Excerpt("Error: No such file or directory\n" + std::string(600, 'e')) + ")");

  FakeRunner none;
  ApplyOutcome neither = ApplyFeed(Context(), none, kKind, "a", FeedLists());
  EXPECT_EQ(neither.backend, "");
  EXPECT_EQ(neither.error->message(), "botfeeds: neither nft nor ipset found");
}

// Lists beyond the kind's bounds are refused whole before any program runs,
// whether they were downloaded or read back from a cache written before
// the bounds: nothing of them reaches the kernel.
TEST(ApplyFeed, ListsBeyondTheBoundsAreRefusedWhole) {
  LoaderKind allow = kKind;
  allow.bounds = {4, std::uint64_t{1} << 24, std::uint64_t{1} << 48};
  struct Case {
    const char* name;
    FeedLists lists;
    const char* error;  // nullptr: loaded
  } cases[] = {
      {"crawler ranges", L({"66.249.64.0/19"}, {"2001:4860::/32"}), nullptr},
      {"two /8s", L({"10.0.0.0/8", "11.0.0.0/8"}),
       "botfeeds: feed a covers 33554432 IPv4 addresses, more than the 16777216 (1/256 of the "
       "address space) an allow list may open"},
      {"the IPv6 space", L({"66.249.64.0/19"}, {"::/0"}),
       "botfeeds: feed a covers all IPv6 /64 networks, more than the 281474976710656 (1/65536 of "
       "the address space) an allow list may open"},
      {"five entries", L({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}),
       "botfeeds: feed a holds 5 entries, more than the 4 a feed may hold"},
  };
  for (const Case& c : cases) {
    for (const char* program : {"nft", "ipset"}) {
      SCOPED_TRACE(fmt::format("{} with {}", c.name, program));
      FakeRunner r;
      r.Install(program);
      ApplyOutcome o = ApplyFeed(Context(), r, allow, "a", c.lists);
      if (c.error == nullptr) {
        EXPECT_FALSE(o.error) << o.error->message();
        EXPECT_THAT(r.Lines(), ::testing::Not(IsEmpty()));
      } else {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->message(), c.error);
        EXPECT_EQ(o.backend, "");
        EXPECT_THAT(r.Lines(), IsEmpty());
      }
    }
  }
}

// A list that drops never holds the node: its address in either spelling,
// loopback, a logged-in operator. In the managed table every drop of a set
// spares them, so the list loads whole; ipsets have no such exemption and
// leave them out, the control plane's address with them, and a list is
// not loaded at all where the control plane is not known. A neighbour on
// the node's network and the peer of a connection that never logged in are
// clients like any other. An allow list is no drop and keeps everything.
TEST(ApplyFeed, DropListNeverHoldsTheNode) {
  LoaderKind drop = kKind;
  drop.verdict = "DROP";
  const ::nv::testing::TitledProcess operator_sshd("sshd: alice@pts/0");
  const ::nv::testing::TitledProcess bare_sshd("sshd: [accepted]");
  for (const char* program : {"nft", "ipset"}) {
    for (const LoaderKind* kind : {static_cast<const LoaderKind*>(&drop), &kKind}) {
      SCOPED_TRACE(std::string(program) + " " + std::string(kind->verdict));
      FakeRunner r;
      r.Install(program).Install("ip").Install("ss");
      r.Answer(
          "ip -j address show",
          R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.0.5","prefixlen":24}]}])");
      r.Answer("ss",
               fmt::format("0 0 10.9.0.5:22 198.51.100.7:40000 users:((\"sshd\",pid={},fd=4))\n"
                           "0 0 10.9.0.5:22 198.51.100.8:40001 users:((\"sshd\",pid={},fd=4))\n",
                           operator_sshd.pid(), bare_sshd.pid()));
      const std::vector<std::string> v4 = {"10.9.0.5",   "192.0.2.1",    "10.9.0.77",
                                           "127.0.0.1",  "198.51.100.7", "198.51.100.8",
                                           "203.0.113.7"};
      const std::vector<std::string> v6 = {"::1", "::ffff:10.9.0.5", "2001:db8::1"};
      const auto cp = [] { return nodeself::ControlPlane{{*ParseIP("203.0.113.7")}, {}}; };
      ApplyOutcome o = ApplyFeed(Context(), r, *kind, "a", L(v4, v6), cp);
      EXPECT_FALSE(o.error) << o.error->message();
      std::string loaded;
      for (std::size_t i = 0; i < r.Calls().size(); ++i) loaded += Stdin(r, i);
      for (const char* client : {"192.0.2.1", "2001:db8::1", "10.9.0.77", "198.51.100.8"}) {
        EXPECT_THAT(loaded, ::testing::HasSubstr(client));
      }
      const bool filtered = kind == &drop && std::string_view(program) == "ipset";
      // The mapped spelling is the same IPv4 entry once the lists are read.
      EXPECT_EQ(o.self_refused, filtered ? 5u : 0u);
      // What the kernel got is what a later check compares it with.
      EXPECT_EQ(o.loaded.count_v4, filtered ? 3 : 7);
      EXPECT_EQ(o.loaded.count_v6, filtered ? 1 : 2);
      EXPECT_EQ(o.loaded.first_v4, filtered ? "10.9.0.77/32" : "10.9.0.5/32");
      EXPECT_EQ(o.loaded.guard.empty(), !filtered);
      for (const char* self : {"10.9.0.5/", "127.0.0.1", "198.51.100.7", " ::1", "203.0.113.7"}) {
        EXPECT_EQ(loaded.find(self) == std::string::npos, filtered) << self << "\n" << loaded;
      }
      if (filtered) {
        // Not knowing the control plane, nothing is loaded: the kernel keeps
        // the list it holds.
        FakeRunner again;
        again.Install(program).Install("ip").Install("ss");
        again.Answer("ip -j address show", "[]");
        again.Answer("ss", "");
        for (const auto& unknown : {std::function<nodeself::ControlPlane()>{},
                                    std::function<nodeself::ControlPlane()>{[] {
                                      return nodeself::ControlPlane{{}, Error("record cut short")};
                                    }}}) {
          ApplyOutcome none = ApplyFeed(Context(), again, *kind, "a", L(v4, v6), unknown);
          ASSERT_TRUE(none.error);
          EXPECT_THAT(none.error->message(),
                      ::testing::HasSubstr("the control plane's addresses are not known"));
          for (const std::string& line : again.Lines()) {
            EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("ipset"))) << line;
          }
        }
      }
      if (kind == &drop && !filtered) {
        // The table's never-drop sets take the host as it is now (an
        // operator may have logged in since they were written) before the
        // list goes in, and lose nothing.
        ASSERT_GE(r.Calls().size(), 2u);
        const std::string spare = Stdin(r, r.Calls().size() - 2);
        EXPECT_THAT(spare, ::testing::HasSubstr("add element inet norvale_filter nv_never4 {"));
        EXPECT_THAT(spare, ::testing::HasSubstr("198.51.100.7"));
        EXPECT_THAT(spare, ::testing::Not(::testing::HasSubstr("198.51.100.8")));
        EXPECT_THAT(spare, ::testing::Not(::testing::HasSubstr("flush")));
        EXPECT_THAT(Stdin(r, r.Calls().size() - 1), ::testing::HasSubstr("198.51.100.8"));
      } else if (!filtered) {
        EXPECT_THAT(r.Lines(), ::testing::Each(::testing::Not(::testing::StartsWith("ss"))))
            << "an allow list needs no reading of the host";
      }
    }
  }
}

// An ipset drop list whose context ends once the host is read is not judged
// on and loaded half-judged: nothing reaches the kernel and the feed says
// why. (In the managed table nothing is judged: the list loads whole.)
TEST(ApplyFeed, ADropListPastItsDeadlineIsNotLoaded) {
  std::vector<std::string> v4;
  for (int i = 0; i < 3 * static_cast<int>(nodeself::kEntriesPerDeadlineCheck); ++i) {
    v4.push_back(fmt::format("198.18.{}.{}", i / 256, i % 256));
  }
  const FeedLists lists = L(v4, {"2001:db8::1"});
  Context ctx = Context().WithCancel();
  FakeRunner r;
  r.Install("ipset").Install("ip").Install("ss");
  r.Answer("ip -j address show", R"([{"ifname":"eth0","flags":["UP"],"addr_info":[]}])");
  r.Answer("ss", [ctx](const Context&, const exec::Spec& spec) {
    if (spec.argv.size() > 2 && spec.argv[2] == "state") ctx.Cancel();
    return FakeRunner::Exited(0, "");
  });
  ApplyOutcome o = ApplyFeed(ctx, r, kAddressKind, "c", lists, NoControlPlane);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(),
            "ctifeeds: feed c not loaded: its entries were not judged against the node's own "
            "addresses in time: context canceled");
  EXPECT_THAT(r.Lines(), ::testing::Each(::testing::Not(::testing::StartsWith("ipset"))));
}

TEST(ApplyFeed, IpsetBuildsBesideAndSwapsIn) {
  FakeRunner r;
  r.Install("ipset").Install("iptables");
  // First load: no live sets yet, so the new one is renamed into place; the
  // IPv6 set is left absent when there is nothing for it.
  for (const char* set : {"ipset list nv_t_a_v4", "ipset list nv_t_a_v6"}) {
    r.Answer(set, Failed("The set with the given name does not exist"));
  }
  r.Answer("iptables -C", Failed(""));
  ApplyOutcome o = ApplyFeed(Context(), r, kKind, "a", L({"10.0.0.0/8"}));
  EXPECT_EQ(o.backend, "ipset");
  EXPECT_FALSE(o.error) << o.error->message();
  EXPECT_THAT(
      r.Lines(),
      ElementsAre("ipset destroy nv_t_a_v4-new", "ipset restore", "ipset list nv_t_a_v4",
                  "ipset rename nv_t_a_v4-new nv_t_a_v4", "ipset list nv_t_a_v6",
                  "iptables -N NORVALE_BOT",
                  "iptables -C NORVALE_BOT -m set --match-set nv_t_a_v4 src -j ACCEPT",
                  "iptables -A NORVALE_BOT -m set --match-set nv_t_a_v4 src -j ACCEPT",
                  "iptables -C INPUT -j NORVALE_BOT", "iptables -I INPUT 1 -j NORVALE_BOT"));
  EXPECT_EQ(Stdin(r, 1),
            "create nv_t_a_v4-new hash:net family inet hashsize 1024 maxelem 2048 -exist\n"
            "add nv_t_a_v4-new 10.0.0.0/8 -exist\n");

  // Second load: the live sets exist, so they are swapped and the old content
  // destroyed; rules already in place are not added again; IPv6 entries
  // without ip6tables fill the set and make no rule.
  FakeRunner again;
  again.Install("ipset").Install("iptables");
  o = ApplyFeed(Context(), again, kKind, "a", L({}, {"2001:db8::/32"}));
  EXPECT_FALSE(o.error);
  EXPECT_THAT(again.Lines(),
              ElementsAre("ipset destroy nv_t_a_v4-new", "ipset restore", "ipset list nv_t_a_v4",
                          "ipset swap nv_t_a_v4-new nv_t_a_v4", "ipset destroy nv_t_a_v4-new",
                          "ipset destroy nv_t_a_v6-new", "ipset restore", "ipset list nv_t_a_v6",
                          "ipset swap nv_t_a_v6-new nv_t_a_v6", "ipset destroy nv_t_a_v6-new",
                          "iptables -N NORVALE_BOT",
                          "iptables -C NORVALE_BOT -m set --match-set nv_t_a_v4 src -j ACCEPT",
                          "iptables -C INPUT -j NORVALE_BOT"));
  EXPECT_EQ(Stdin(again, 6).substr(0, Stdin(again, 6).find('\n')),
            "create nv_t_a_v6-new hash:net family inet6 hashsize 1024 maxelem 2048 -exist");
}

TEST(ApplyFeed, IpsetFailuresLeaveNoTemporarySet) {
  struct Case {
    std::string failing;
    std::string message;
  } cases[] = {
      {"ipset restore", "botfeeds: ipset restore nv_t_a_v4-new: exit status 1 (bad)"},
      {"ipset swap", "botfeeds: ipset swap nv_t_a_v4: exit status 1 (bad)"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.Install("ipset").Answer(c.failing, Failed(" bad \n"));
    ApplyOutcome o = ApplyFeed(Context(), r, kKind, "a", L({"10.0.0.1/32"}));
    ASSERT_TRUE(o.error) << c.failing;
    EXPECT_EQ(o.error->message(), c.message);
    EXPECT_EQ(r.Lines().back(), "ipset destroy nv_t_a_v4-new") << c.failing;
  }
}

TEST(LiveFeedNeedsApply, DecidesFromTheRecordOfTheLastLoad) {
  FakeRunner r;
  r.Install("nft");
  CachedFeed c{100, 2, "10.0.0.1/32", "2001:db8::/32", "boot-1"};
  EXPECT_FALSE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
  // No set is listed: the kernel is asked for one cached entry per family.
  EXPECT_THAT(r.Lines(),
              ElementsAre("nft get element inet norvale_filter nv_t_a_v4 { 10.0.0.1/32 }",
                          "nft get element inet norvale_filter nv_t_a_v6 { 2001:db8::/32 }"));
  // The kernel restarted since.
  EXPECT_TRUE(LiveFeedNeedsApply(Context(), FakeHost(r, "boot-2"), kKind, "a", c));
  c.loaded_marker = "";  // the cached lists never reached the kernel
  EXPECT_TRUE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
}

// The record says loaded; the kernel's answer for the first cached entry of
// each family decides.
TEST(LiveFeedNeedsApply, NFTAsksTheKernelForAnEntryPerFamily) {
  struct Case {
    const char* name;
    CachedFeed cached;
    const char* missing;  // the get that fails, "" for none
    bool want;
    std::size_t gets;
  };
  const std::vector<Case> cases = {
      {"both present", {3, 1, "192.0.2.1", "2001:db8::1", "boot-1"}, "", false, 2},
      {"v4 set emptied",
       {3, 1, "192.0.2.1", "2001:db8::1", "boot-1"},
       "nft get element inet norvale_filter nv_t_a_v4",
       true,
       1},
      {"v6 set emptied",
       {3, 1, "192.0.2.1", "2001:db8::1", "boot-1"},
       "nft get element inet norvale_filter nv_t_a_v6",
       true,
       2},
      {"empty family not asked",
       {3, 0, "192.0.2.1", "", "boot-1"},
       "nft get element inet norvale_filter nv_t_a_v6",
       false,
       1},
      {"count without an entry", {3, 0, "", "", "boot-1"}, "", true, 0},
  };
  for (const Case& c : cases) {
    FakeRunner r;
    r.Install("nft");
    if (*c.missing != '\0') r.Answer(c.missing, Failed("Error: No such file or directory"));
    EXPECT_EQ(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c.cached), c.want) << c.name;
    EXPECT_EQ(r.Calls().size(), c.gets) << c.name;
  }
}

TEST(LiveFeedNeedsApply, IpsetComparesEntryCounts) {
  FakeRunner r;
  r.Install("ipset");
  CachedFeed c{100, 0, "10.0.0.1/32", "", "boot-1"};
  r.Answer("ipset list -t nv_t_a_v4",
           Answer("Name: nv_t_a_v4\nType: hash:net\nnumber of entries: 100\n", true));
  EXPECT_FALSE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
  EXPECT_THAT(r.Lines(), ElementsAre("ipset list -t nv_t_a_v4"));
  c.count_v4 = 99;
  EXPECT_TRUE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
  // Without a count, the first cached entry decides.
  r.Answer("ipset list -t nv_t_a_v4", Answer("Name: x\n", true));
  EXPECT_FALSE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
  r.Answer("ipset test", Failed("is NOT in set"));
  EXPECT_TRUE(LiveFeedNeedsApply(Context(), FakeHost(r), kKind, "a", c));
  FakeRunner none;
  EXPECT_TRUE(LiveFeedNeedsApply(Context(), FakeHost(none), kKind, "a",
                                 CachedFeed{.loaded_marker = "boot-1"}));
}

// An ipset drop list is loaded again when the node's own addresses change,
// as they decide what it may hold; the record of the load reads back whole.
// In the managed table the list was loaded whole and the table's own
// exemption follows the host, so a move asks for no reload there.
TEST(LiveFeedNeedsApply, DropListFollowsTheNodesOwnAddresses) {
  auto host_with = [](FakeRunner& r, const char* program, const char* addr) {
    r.Install(program).Install("ip").Install("ss");
    r.Answer("ip -j address show",
             fmt::format(R"([{{"ifname":"eth0","flags":["UP"],"addr_info":[{{"local":"{}",)"
                         R"("prefixlen":24}}]}}])",
                         addr));
  };
  struct Case {
    const char* program;
    std::int64_t count_v4;
    const char* first_v4;
    bool reload_when_moved;
  } cases[] = {
      {"ipset", 1, "192.0.2.1", true},
      {"nft", 2, "10.9.0.5", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    FakeRunner first;
    host_with(first, k.program, "10.9.0.5");
    ApplyOutcome o =
        ApplyFeed(Context(), first, kAddressKind, "a",
                  L({"10.9.0.5", "192.0.2.1"}, {}, EntryForm::kAddress), NoControlPlane);
    ASSERT_FALSE(o.error) << o.error->message();
    o.loaded.loaded_marker = "boot-1";
    const CachedFeed c = DecodeLoadRecord(EncodeLoadRecord(o.loaded));
    EXPECT_EQ(c.loaded_marker, "boot-1");
    EXPECT_EQ(c.count_v4, k.count_v4);
    EXPECT_EQ(c.first_v4, k.first_v4);
    EXPECT_EQ(c.guard, o.loaded.guard);
    EXPECT_EQ(DecodeLoadRecord("boot-1").loaded_marker, "") << "a bare boot id holds no counts";

    FakeRunner same, moved;
    host_with(same, k.program, "10.9.0.5");
    host_with(moved, k.program, "192.0.2.1");
    EXPECT_FALSE(LiveFeedNeedsApply(Context(), FakeHost(same), kAddressKind, "a", c));
    EXPECT_EQ(LiveFeedNeedsApply(Context(), FakeHost(moved), kAddressKind, "a", c),
              k.reload_when_moved);
  }
}

// The real programs in a private network namespace.
void MustRun(const std::vector<std::string>& argv, const std::string& in = "") {
  exec::Spec s{.argv = argv};
  if (!in.empty()) s.stdin_data = in;
  exec::Output out = exec::Run(Context(), s);
  ASSERT_TRUE(out.ok()) << argv[0] << ": " << out.out;
}

std::string Capture(const std::vector<std::string>& argv) {
  return exec::Run(Context(), exec::Spec{.argv = argv}).out;
}

TEST(ApplyFeedReal, NFTReplacesBothSetsInOneTransaction) {
  if (!exec::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    MustRun({"nft", "-f", "-"},
            "table inet norvale_filter {\n"
            " set nv_t_a_v4 { type ipv4_addr; flags interval; }\n"
            " set nv_t_a_v6 { type ipv6_addr; flags interval; }\n}\n");
    ApplyOutcome o = ApplyFeed(Context(), exec::DefaultRunner(), kKind, "a",
                               L({"10.0.0.0/8", "192.0.2.7/32"}, {"2001:db8::/32"}));
    ASSERT_FALSE(o.error) << o.error->message();
    EXPECT_EQ(o.backend, "nftables");
    std::string v4 = Capture({"nft", "list", "set", "inet", "norvale_filter", "nv_t_a_v4"});
    EXPECT_NE(v4.find("10.0.0.0/8"), std::string::npos) << v4;
    EXPECT_NE(v4.find("192.0.2.7"), std::string::npos) << v4;

    // A second load replaces the content; a failing load (a missing set)
    // changes nothing.
    o = ApplyFeed(Context(), exec::DefaultRunner(), kKind, "a", L({"198.51.100.0/24"}));
    ASSERT_FALSE(o.error) << o.error->message();
    v4 = Capture({"nft", "list", "set", "inet", "norvale_filter", "nv_t_a_v4"});
    EXPECT_EQ(v4.find("10.0.0.0/8"), std::string::npos) << v4;
    EXPECT_NE(v4.find("198.51.100.0/24"), std::string::npos) << v4;
    EXPECT_EQ(Capture({"nft", "list", "set", "inet", "norvale_filter", "nv_t_a_v6"})
                  .find("2001:db8::/32"),
              std::string::npos);
    o = ApplyFeed(Context(), exec::DefaultRunner(), kKind, "b", L({"10.0.0.1/32"}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message().rfind("botfeeds: nft apply b: exit status 1 (", 0), 0u)
        << o.error->message();
  });
}

// The kernel lookup that the live check makes, against loaded interval sets
// and plain sets.
TEST(KernelHasNFTElement, AnswersLikeNftGetElement) {
  if (!exec::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    MustRun({"nft", "-f", "-"},
            "table inet norvale_filter {\n"
            " set nv_t_a_v4 { type ipv4_addr; flags interval; }\n"
            " set nv_t_a_v6 { type ipv6_addr; flags interval; }\n"
            " set nv_t_b_v4 { type ipv4_addr; }\n"
            " set nv_t_b_v6 { type ipv6_addr; }\n}\n");
    ApplyOutcome o = ApplyFeed(Context(), exec::DefaultRunner(), kKind, "a",
                               L({"10.0.0.0/8", "198.51.100.7/24", "192.0.2.7/32", "192.0.2.9"},
                                 {"2001:db8::/32", "2001:db9::1/128"}));
    ASSERT_FALSE(o.error) << o.error->message();
    o = ApplyFeed(Context(), exec::DefaultRunner(), kAddressKind, "b",
                  L({"192.0.2.1", "192.0.2.3"}, {"2001:db8::1"}, EntryForm::kAddress));
    ASSERT_FALSE(o.error) << o.error->message();
    struct Case {
      std::string set, entry;
      std::optional<bool> want;
    };
    const std::vector<Case> cases = {
        {"nv_t_a_v4", "10.0.0.0/8", true},
        {"nv_t_a_v4", "198.51.100.7/24", true},  // kept as 198.51.100.0/24
        {"nv_t_a_v4", "192.0.2.7/32", true},
        {"nv_t_a_v4", "192.0.2.9", true},
        {"nv_t_a_v4", "192.0.2.8", false},
        {"nv_t_a_v6", "2001:db8::/32", true},
        {"nv_t_a_v6", "2001:db9::1/128", true},
        {"nv_t_a_v6", "2001:dba::1", false},
        {"nv_t_b_v4", "192.0.2.3", true},
        {"nv_t_b_v4", "192.0.2.2", false},
        {"nv_t_b_v6", "2001:db8::1", true},
        {"nv_t_missing_v4", "192.0.2.1", false},
        {"nv_t_b_v4", "not an address", std::nullopt},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(KernelHasNFTElement(c.set, c.entry), c.want) << c.set << " " << c.entry;
      // The same answer as nft's own lookup, which (nft 1.0.6) refuses an
      // entry written with a full-length prefix: the cache's form of a bot
      // feed's single addresses.
      const bool full_length = c.entry.ends_with("/32") || c.entry.ends_with("/128");
      if (c.want && !full_length) {
        EXPECT_EQ(NFTHasElement(Context(), exec::DefaultRunner(), "nft", c.set, c.entry), *c.want)
            << c.set << " " << c.entry;
      }
    }
    MustRun({"nft", "flush", "set", "inet", "norvale_filter", "nv_t_a_v4"});
    EXPECT_EQ(KernelHasNFTElement("nv_t_a_v4", "10.0.0.0/8"), false);
  });
}

TEST(ApplyFeedReal, IpsetAndIptablesChain) {
  if (!exec::LookPath("ipset") || !exec::LookPath("iptables")) {
    GTEST_SKIP() << "ipset or iptables not installed";
  }
  NV_RUN_IN_NETNS({
    // The real ipset and iptables, nft hidden.
    FakeRunner r;
    r.UseHost({"ipset", "iptables", "ip6tables", "ip", "ss"});
    const LoaderKind& cti = kAddressKind;
    for (int round = 0; round < 2; round++) {
      ApplyOutcome o =
          ApplyFeed(Context(), r, cti, "c",
                    L({"192.0.2.1", "192.0.2.2"}, {round == 0 ? "2001:db8::1" : "2001:db8::2"},
                      EntryForm::kAddress),
                    NoControlPlane);
      ASSERT_FALSE(o.error) << o.error->message();
      EXPECT_EQ(o.backend, "ipset");
    }
    std::string list = Capture({"ipset", "list", "nv_t_c_v6"});
    EXPECT_NE(list.find("2001:db8::2"), std::string::npos) << list;
    EXPECT_EQ(list.find("2001:db8::1\n"), std::string::npos) << list;
    EXPECT_EQ(Capture({"ipset", "list", "-n"}).find("-new"), std::string::npos);
    std::string rules = Capture({"iptables", "-S"});
    EXPECT_EQ(rules.find("-A INPUT -j NORVALE_CTI"), rules.rfind("-A INPUT -j NORVALE_CTI"));
    EXPECT_NE(rules.find("-A NORVALE_CTI -m set --match-set nv_t_c_v4 src -j DROP"),
              std::string::npos)
        << rules;
    const Host host{.runner = r, .clock = WallClock(), .control_plane = NoControlPlane};
    ApplyOutcome last = ApplyFeed(
        Context(), r, cti, "c",
        L({"192.0.2.1", "127.0.0.1", "192.0.2.2"}, {"::1", "2001:db8::2"}, EntryForm::kAddress),
        NoControlPlane);
    ASSERT_FALSE(last.error) << last.error->message();
    CachedFeed c = DecodeLoadRecord(EncodeLoadRecord(last.loaded));
    c.loaded_marker = ReadBootID();
    EXPECT_FALSE(LiveFeedNeedsApply(Context(), host, cti, "c", c))
        << "the kernel compared with the list before loopback was kept out";
    c.count_v4 = 3;
    EXPECT_TRUE(LiveFeedNeedsApply(Context(), host, cti, "c", c));
  });
}

}  // namespace
}  // namespace nv::ipfeeds
