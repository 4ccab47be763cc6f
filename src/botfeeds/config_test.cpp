/*
 * Checks how the "bot_feeds" section of a bundle is parsed and what is derived from it. It covers
 * which documents give no config and which give an error naming a member, how keys match, which
 * feed entries survive and in what order, how the interval and base URL resolve, the fingerprint
 * text, and the id rules behind request paths and set names. Each test parses literal JSON, mostly
 * through MustParse, then reads the Config's fields or hands the optional result to the shared
 * helpers, which take nullopt as "no section".
 */
#include "botfeeds/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::botfeeds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parse yields a result holding an optional Config. A failed parse records the error text against
// the document and becomes nullopt, so the caller still gets an empty optional instead of reading
// an error as a value.
std::optional<Config> MustParse(std::string_view doc) {
  auto c = Parse(doc);
  EXPECT_TRUE(c) << doc << ": " << (c ? "" : c.error().message());
  return c ? *c : std::nullopt;
}

TEST(Parse, AbsentSectionsGiveNoConfig) {
  // Empty text, JSON null, a bundle without the section and a null section all parse without error
  // to nullopt, which fingerprints as "" and enables nothing.
  for (const char* doc : {"", "null", R"({"firewall":{}})", R"({"bot_feeds":null})"}) {
    auto c = MustParse(doc);
    EXPECT_FALSE(c) << doc;
    EXPECT_EQ(ConfigFingerprint(c), "") << doc;
    EXPECT_THAT(EnabledServices(c), IsEmpty());
  }
  // A section with no feeds array still gives a Config, with an empty feed list.
  auto bare = MustParse(R"({"bot_feeds":{"enable":true}})");
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->Feeds, IsEmpty());
  EXPECT_THAT(EnabledServices(bare), IsEmpty());
}

// Each case puts the wrong JSON type at one member, including a fractional number where an integer
// is required; the error must start with the package prefix and name that member.
TEST(Parse, WrongTypesFailNamingTheMember) {
  struct Case {
    const char* doc;
    const char* member;
  } cases[] = {
      {R"({"bot_feeds":[]})", "bot_feeds"},
      {R"({"bot_feeds":{"sync_interval_minutes":"5"}})", "sync_interval_minutes"},
      {R"({"bot_feeds":{"sync_interval_minutes":5.5}})", "sync_interval_minutes"},
      {R"({"bot_feeds":{"feeds":[{"id":7}]}})", "id"},
      {R"({"bot_feeds":{"feeds":{}}})", "feeds"},
      {R"({"bot_feeds":{"enable":"yes"}})", "enable"},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.doc);
    ASSERT_FALSE(p) << c.doc;
    const std::string& m = p.error().message();
    // rfind starting at 0 can only match at position 0, so this is a prefix check.
    EXPECT_EQ(m.rfind("botfeeds: parse bundle: ", 0), 0u) << m;
    EXPECT_NE(m.find(c.member), std::string::npos) << m;
  }
  // A truncated document fails as a syntax error with the same prefix.
  auto syntax = Parse("{\"bot_feeds\":");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message().rfind("botfeeds: parse bundle: ", 0), 0u);
}

TEST(Parse, KeysMatchIgnoringCaseAndOthersAreIgnored) {
  // Section and member names match regardless of case, and unknown members are skipped, even ones
  // holding arrays.
  auto c = MustParse(
      R"({"Bot_Feeds":{"ENABLE":true,"extra":1,"Feeds":[{"ID":"a","Enable":true,"x":[]}]},"z":0})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Enabled);
  EXPECT_THAT(EnabledServices(c), ElementsAre("a"));
}

TEST(Parse, FiltersFeedsInOrder) {
  std::string long_id(65, 'a');
  // Trace: the first "a" is kept though disabled and the second "a" is dropped. "  Search Bot  "
  // is kept trimmed. Ids starting with "-", of 65 letters, empty, or holding "/" or ".." are
  // dropped. "crawler one" is dropped too, and its stem would equal Crawler.One's crawler_one.
  auto c = MustParse(R"({"bot_feeds":{"enable":true,"feeds":[
      {"id":"a","enable":false},
      {"id":"a","enable":true},
      {"id":"  Search Bot  ","enable":true,"action":"  deny "},
      {"id":"-dash","enable":true},
      {"id":")" + long_id +
                     R"(","enable":true},
      {"id":"","enable":true},
      {"id":"../v1/config","enable":true},
      {"id":"x/y","enable":true},
      {"id":"a..b","enable":true},
      {"id":"Crawler.One","enable":true},
      {"id":"crawler one","enable":true},
      {"id":"b","enable":true}
  ]}})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Feeds.size(), 4u);
  EXPECT_EQ(c->Feeds[0].ID, "a");
  EXPECT_FALSE(c->Feeds[0].Enabled);
  // No action given parses as "allow"; a given one is trimmed, so "  deny " is stored as "deny".
  EXPECT_EQ(c->Feeds[0].Action, "allow");
  EXPECT_EQ(c->Feeds[1].ID, "Search Bot");
  EXPECT_EQ(c->Feeds[1].Action, "deny");
  EXPECT_EQ(c->Feeds[2].ID, "Crawler.One");
  EXPECT_EQ(c->Feeds[3].ID, "b");
  // Only enabled feeds are listed, in input order, so the disabled "a" is missing.
  EXPECT_THAT(EnabledServices(c), ElementsAre("Search Bot", "Crawler.One", "b"));
}

TEST(Parse, DisabledSectionKeepsFeedsButEnablesNone) {
  // With the section disabled the feeds are still parsed and fingerprinted, but none count as
  // enabled.
  auto c = MustParse(R"({"bot_feeds":{"enable":false,"feeds":[{"id":"a","enable":true}]}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Feeds.size(), 1u);
  EXPECT_THAT(EnabledServices(c), IsEmpty());
  // The fingerprint is enable, resolved base, resolved interval (60 by default), then
  // id=enabled:action for each feed in order.
  EXPECT_EQ(ConfigFingerprint(c), "enable=false&base=&interval=60&a=true:allow");
}

// Negative values are stored as 0. Resolving turns 0 into the default 60 and clamps the rest to
// 5..1440, so 1 gives 5 and 100000 gives 1440.
TEST(ResolvedInterval, DefaultsAndClamps) {
  struct Case {
    const char* value;
    std::int64_t stored;
    int resolved;
  } cases[] = {{"-3", 0, 60},
               {"0", 0, 60},
               {"1", 1, 5},
               {"5", 5, 5},
               {"90", 90, 90},
               {"1440", 1440, 1440},
               {"100000", 100000, 1440}};
  for (const auto& c : cases) {
    auto cfg = MustParse(std::string(R"({"bot_feeds":{"sync_interval_minutes":)") + c.value + "}}");
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->SyncIntervalMinutes, c.stored) << c.value;
    EXPECT_EQ(ResolvedInterval(cfg), c.resolved) << c.value;
  }
  EXPECT_EQ(ResolvedInterval(std::nullopt), 60);
}

TEST(ResolvedBaseURL, TrimsSpaceAndEverySlash) {
  // The raw field keeps the text as written. Resolving trims white space and then every trailing
  // slash, so " / " leaves nothing and gives "".
  auto c = MustParse(R"({"bot_feeds":{"base_url":"  https://cp.example/api/// "}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL, "  https://cp.example/api/// ");
  EXPECT_EQ(ResolvedBaseURL(c), "https://cp.example/api");
  EXPECT_EQ(ResolvedBaseURL(std::nullopt), "");
  EXPECT_EQ(ResolvedBaseURL(MustParse(R"({"bot_feeds":{"base_url":" / "}})")), "");
}

TEST(ConfigFingerprint, NamesEveryFeedAndChangesWithThem) {
  auto c = MustParse(R"({"bot_feeds":{"enable":true,"feeds":[{"id":"crawler","enable":true}]}})");
  EXPECT_EQ(ConfigFingerprint(c), "enable=true&base=&interval=60&crawler=true:allow");
  // This fingerprint uses the resolved base, without its trailing slash, and the interval 7. It
  // names each feed with its own action, so enabling, disabling or changing the action of any feed
  // changes the text.
  auto d =
      MustParse(R"({"bot_feeds":{"enable":true,"base_url":"https://x/","sync_interval_minutes":7,
      "feeds":[{"id":"crawler","enable":false,"action":"log"},{"id":"b","enable":true}]}})");
  EXPECT_EQ(ConfigFingerprint(d),
            "enable=true&base=https://x&interval=7&crawler=false:log&b=true:allow");
}

// Edges: exactly 64 characters pass and 65 fail; white space around the id is ignored but a tab
// inside fails; a leading "_" or "." fails; letters outside ASCII fail.
TEST(IsKnownService, Pattern) {
  struct Case {
    std::string id;
    bool known;
  } cases[] = {
      {"a", true},
      {" Example Crawler+2 ", true},
      {"x.y_z-1", true},
      {std::string(64, 'b'), true},
      {std::string(65, 'b'), false},
      {"", false},
      {"   ", false},
      {"_a", false},
      {".a", false},
      {"a/b", false},
      {"a..b", false},
      {"a\tb", false},
      {"ünï", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKnownService(c.id), c.known) << Quote(c.id);
}

// The 40-character cut comes after the ends are trimmed: 39 a's plus "-b" becomes 39 a's, "_", "b"
// (41), cut to 40, which keeps the trailing "_". Fifty Q's give forty q's, and "---" collapses to
// nothing and so gives "unknown".
TEST(SanitizeID, Examples) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Crawler.One", "crawler_one"},
      {"a.b--c", "a_b_c"},
      {"---", "unknown"},
      {"", "unknown"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n_code"},
      {" Example Crawler/2 ", "example_crawler_2"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},
      {std::string(50, 'Q'), std::string(40, 'q')},
      {std::string(39, 'a') + "-b", std::string(39, 'a') + "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeID(c.in), c.out) << Quote(c.in);
}

TEST(SetName, FitsIpsetWithTheTemporarySuffix) {
  EXPECT_EQ(SetName(" crawler ", "v4"), "nv_bot_crawler_v4");
  EXPECT_EQ(SetName("Example Crawler/2", "v6"), "nv_bot_example_crawler_2_v6");
  // Longer stems keep their start and gain a hash of the whole stem.
  std::string a = SetName(std::string(30, 'a') + "1", "v4");
  std::string b = SetName(std::string(30, 'a') + "2", "v4");
  EXPECT_LE(a.size(), setnames::kMaxSetName);
  EXPECT_LE((a + "-new").size(), 31u);
  // The stems differ only in their last character yet the names differ, so the hash covers the
  // whole stem.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("nv_bot_aaaaaaaa_", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 3), "_v4");
  // The v4 and v6 names match except for the family, so the hash does not depend on the family.
  EXPECT_EQ(SetName(std::string(30, 'a') + "1", "v6").substr(0, a.size() - 2),
            a.substr(0, a.size() - 2));
}

}  // namespace
}  // namespace nv::botfeeds
