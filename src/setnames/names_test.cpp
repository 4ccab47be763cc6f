#include "setnames/names.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::setnames {
namespace {

TEST(SetNames, FeedSets) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {BotSetName("Big.Search Bot", "v4"), "nv_bot_big_search_bot_v4"},
      {BotSetName(" Example Crawler/2 ", "v6"), "nv_bot_example_crawler_2_v6"},
      {BotSetName("---", "v4"), "nv_bot_unknown_v4"},
      {BotSetName("a.b--c", "v4"), "nv_bot_a_b_c_v4"},
      {CTISetName("Brute-Force.x", "v4"), "nv_cti_Brute_Force_x_v4"},
      {CTISetName("ids-alert", "v6"), "nv_cti_ids_alert_v6"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SetNames, LongStemsFitIpsetBesideTheLoadSuffix) {
  // ipset names hold at most 31 characters; a load adds "-new".
  const std::string long_id(50, 'X');
  for (const std::string& n : {BotSetName(long_id, "v4"), BotSetName(long_id, "v6"),
                               CTISetName("unauthorized-use-of-resources", "v4"),
                               FeedSetName("nv_bot_", std::string(60, 'a'), "v6")}) {
    EXPECT_LE(n.size(), kMaxSetName) << n;
    EXPECT_LE((n + "-new").size(), 31u) << n;
  }
}

}  // namespace
}  // namespace nv::setnames
