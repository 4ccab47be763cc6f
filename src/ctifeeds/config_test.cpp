#include "ctifeeds/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/temp_root.h"

namespace nv::ctifeeds {
namespace {

using ::testing::ElementsAre;

std::optional<Config> MustParse(std::string_view doc) {
  auto c = Parse(doc);
  EXPECT_TRUE(c) << doc << ": " << (c ? "" : c.error().message());
  return c ? *c : std::nullopt;
}

TEST(Parse, KeepsKnownTypesOnceInOrder) {
  auto c = MustParse(R"({"cti_feeds":{"enable":true,"feeds":[
      {"type":"Scanner","enable":true},
      {"type":" scanner ","enable":true},
      {"type":"ddos","enable":false},
      {"type":"ddos","enable":true},
      {"type":"unknown-kind","enable":true},
      {"type":"scanner","enable":false},
      {"type":"ids-alert","enable":true}
  ]}})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Feeds.size(), 3u);
  EXPECT_EQ(c->Feeds[0].Type, "scanner");
  EXPECT_EQ(c->Feeds[1].Type, "ddos");
  EXPECT_FALSE(c->Feeds[1].Enabled);
  EXPECT_THAT(EnabledTypes(c), ElementsAre("scanner", "ids-alert"));
}

TEST(Parse, ErrorsNameThePackage) {
  for (const char* doc :
       {R"({"cti_feeds":"on"})", R"({"cti_feeds":{"feeds":[{"type":1}]}})", "{"}) {
    auto c = Parse(doc);
    ASSERT_FALSE(c) << doc;
    EXPECT_EQ(c.error().message().rfind("ctifeeds: parse bundle: ", 0), 0u) << c.error().message();
  }
  auto none = MustParse(R"({"bot_feeds":{"enable":true}})");
  EXPECT_FALSE(none);
}

TEST(ResolvedBaseURL, FallsBackToTheSetting) {
  auto own = MustParse(R"({"cti_feeds":{"base_url":" https://feeds.example/x// "}})");
  auto bare = MustParse(R"({"cti_feeds":{"enable":true}})");
  {
    testing::ScopedEnv env(kBaseURLEnv, "");
    EXPECT_EQ(ResolvedBaseURL(own), "https://feeds.example/x");
    EXPECT_EQ(ResolvedBaseURL(bare), "");
    EXPECT_EQ(ResolvedBaseURL(std::nullopt), "");
  }
  testing::ScopedEnv env(kBaseURLEnv, " https://public.example/ ");
  EXPECT_EQ(ResolvedBaseURL(own), "https://feeds.example/x");
  EXPECT_EQ(ResolvedBaseURL(bare), "https://public.example");
  EXPECT_EQ(ResolvedBaseURL(std::nullopt), "https://public.example");
  EXPECT_EQ(ConfigFingerprint(bare), "enable=true&base=https://public.example&interval=60");
}

TEST(ConfigFingerprint, OnePartPerFeed) {
  testing::ScopedEnv env(kBaseURLEnv, "");
  auto c = MustParse(R"({"cti_feeds":{"enable":true,"sync_interval_minutes":1,
      "feeds":[{"type":"spam","enable":true},{"type":"c2-server","enable":false}]}})");
  EXPECT_EQ(ConfigFingerprint(c), "enable=true&base=&interval=5&spam=true&c2-server=false");
}

TEST(IsKnownType, ExactAfterTrimming) {
  EXPECT_TRUE(IsKnownType("blacklist"));
  EXPECT_TRUE(IsKnownType("\tsystem-compromise "));
  EXPECT_FALSE(IsKnownType("Blacklist"));
  EXPECT_FALSE(IsKnownType("brute_force"));
  EXPECT_FALSE(IsKnownType(""));
}

TEST(SetName, EveryKnownTypeGetsItsOwnShortName) {
  EXPECT_EQ(SetName("ids-alert", "v6"), "nv_cti_ids_alert_v6");
  EXPECT_EQ(SetName("brute-force", "v4"), "nv_cti_brute_force_v4");
  std::set<std::string> names;
  for (std::string_view t : kKnownTypes) {
    for (std::string_view fam : {"v4", "v6"}) {
      std::string n = SetName(t, fam);
      EXPECT_LE(n.size() + 4, 31u) << n;
      EXPECT_EQ(n.rfind("nv_cti_", 0), 0u) << n;
      names.insert(n);
    }
  }
  EXPECT_EQ(names.size(), 2 * kKnownTypes.size());
  EXPECT_EQ(SetName("unauthorized-use-of-resources", "v4").size(), setnames::kMaxSetName);
}

}  // namespace
}  // namespace nv::ctifeeds
