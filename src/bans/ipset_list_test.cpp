/*
 * Tests the three readers of ipset output. The name cases cover comments, blank lines, duplicates,
 * invalid names and CRLF endings. The record cases cover a full listing with many members and a
 * terse one with lowercase keys and no members. The section is built with a fixed clock.
 */
#include "bans/ipset_list.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::bans {
namespace {

TEST(IpsetNamesTest, EachValidNameOnceSorted) {
  // "bad name" holds a space and is dropped, "zeta" appears once, and the trailing carriage return
  // is trimmed.
  EXPECT_EQ(ParseIpsetNames("# sets\nzeta\n\n  alpha  \nzeta\nbad name\nb-1.x_y\r\n"),
            (std::vector<std::string>{"alpha", "b-1.x_y", "zeta"}));
  EXPECT_TRUE(ParseIpsetNames("").empty());
}

TEST(IpsetListTest, FullListingWithManyMembers) {
  std::string text =
      "Name: blk\nType: hash:net\nRevision: 7\n"
      "Header: family inet6 hashsize 1024 maxelem 65536 bucketsize 12\n"
      "Size in memory: 1234\nReferences: 1\nNumber of entries: 3\nMembers:\n";
  // The 120 padded members have blank lines between them. The blanks are not counted, the padding
  // is trimmed, and the count of 120 replaces the header's 3.
  for (int i = 0; i < 120; ++i) text += "  2001:db8::" + std::to_string(i) + "  \n\n";
  const auto rec = ParseIpsetListOutput(text);
  EXPECT_EQ(rec["name"], "blk");
  EXPECT_EQ(rec["type"], "hash:net");
  EXPECT_EQ(rec["revision"], 7);
  EXPECT_EQ(rec["family"], "inet6");
  EXPECT_EQ(rec["size_in_memory"], 1234);
  EXPECT_EQ(rec["references"], 1);
  EXPECT_EQ(rec["member_count"], 120);
  // Only the first 50 members are kept, indexes 0 to 49.
  ASSERT_EQ(rec["members_sample"].size(), 50u);
  EXPECT_EQ(rec["members_sample"][0], "2001:db8::0");
  EXPECT_EQ(rec["members_sample"][49], "2001:db8::49");
  EXPECT_EQ(rec["members_truncated"], true);
}

TEST(IpsetListTest, TerseListingCountsFromHeaderAndKeepsCase) {
  const auto rec = ParseIpsetListOutput(
      "NAME: MixedCase\ntype: hash:ip\nrevision: x\nheader: family inet hashsize 64\n"
      "number of entries: 7\n");
  EXPECT_EQ(rec["name"], "MixedCase");
  EXPECT_EQ(rec["family"], "inet");
  // "revision: x" is not an integer, so the revision key is absent.
  EXPECT_FALSE(rec.contains("revision"));
  EXPECT_FALSE(rec.contains("size_in_memory"));
  // With no members list, the count comes from "number of entries".
  EXPECT_EQ(rec["member_count"], 7);
  EXPECT_EQ(rec["members_sample"], nlohmann::json::array());
  EXPECT_EQ(rec["members_truncated"], false);

  const auto empty = ParseIpsetListOutput("");
  EXPECT_EQ(empty, nlohmann::json({{"name", ""},
                                   {"type", ""},
                                   {"member_count", 0},
                                   {"members_sample", nlohmann::json::array()},
                                   {"members_truncated", false}}));
}

TEST(IpsetSectionTest, EmptyListIsArrayAndTimeIsUTC) {
  // A fixed clock makes collected_at exact, and the expected text shows it formatted in UTC.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const auto s = BuildIpsetSection({}, clock);
  EXPECT_EQ(s, nlohmann::json({{"available", true},
                               {"collected_at", "2023-11-14T22:13:20Z"},
                               {"set_count", 0},
                               {"sets", nlohmann::json::array()}}));
  EXPECT_EQ(BuildIpsetSection({ParseIpsetListOutput("Name: a\n")}, clock)["set_count"], 1);
}

}  // namespace
}  // namespace nv::bans
