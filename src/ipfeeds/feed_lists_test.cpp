#include "ipfeeds/feed_lists.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nv::ipfeeds {
namespace {

using ::testing::ElementsAre;

FeedLists MustList(EntryForm form, const std::vector<std::string>& texts) {
  auto l = ListsFromTexts(form, texts);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return l ? *l : FeedLists(form);
}

TEST(FeedLists, NormalisedTextsInNumericOrder) {
  FeedLists n =
      MustList(EntryForm::kNetwork,
               {"10.0.0.10", "9.255.255.255", "10.0.0.2", "10.1.0.0/16", "10.1.2.3",
                "::ffff:10.0.0.2", "2001:db8::10", "2001:DB8::9", "::1", "2001:db8::/120"});
  EXPECT_THAT(Texts(n.v4),
              ElementsAre("9.255.255.255/32", "10.0.0.2/32", "10.0.0.10/32", "10.1.0.0/16"));
  EXPECT_THAT(Texts(n.v6), ElementsAre("::1/128", "2001:db8::/120"));
  FeedLists a = MustList(EntryForm::kAddress, {"10.0.0.10", "10.0.0.2", "10.0.0.2/32"});
  EXPECT_THAT(Texts(a.v4), ElementsAre("10.0.0.2", "10.0.0.10"));
  EXPECT_FALSE(ListsFromTexts(EntryForm::kNetwork, {"10.0.0.1", "bogus"}));
  // A filter sees each entry's text, and the rest keep their order.
  EXPECT_EQ(n.v4.EraseIf([](std::string_view t) { return t.starts_with("10.0."); }), 2u);
  EXPECT_THAT(Texts(n.v4), ElementsAre("9.255.255.255/32", "10.1.0.0/16"));
  // Each entry costs its address and a length, nothing per entry besides.
  EXPECT_EQ(sizeof(V4Entries::Item), 5u);
  EXPECT_EQ(sizeof(V6Entries::Item), 17u);
}

// What a list covers is the size of its union: repeats and networks inside
// others count once.
TEST(FeedLists, CoverageOfTheWhole) {
  struct Case {
    std::vector<std::string> in;
    std::uint64_t v4, v6;
  } cases[] = {
      {{"10.0.0.0/8"}, 1u << 24, 0},
      {{"10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9", "10.1.2.3"}, 1u << 24, 0},
      {{"10.0.0.0/9", "11.0.0.0/9"}, 1u << 24, 0},
      {{"0.0.0.0/0"}, std::uint64_t{1} << 32, 0},
      {{"192.0.2.1", "192.0.2.2", "192.0.2.1/32"}, 2, 0},
      {{"2001:db8::/16"}, 0, std::uint64_t{1} << 48},
      {{"2001:db8::1", "2001:db8::2", "2001:db8::/64"}, 0, 1},  // narrower than /64: one /64
      {{"::/0"}, 0, UINT64_MAX},
      {{"::/1", "8000::/1"}, 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    FeedLists l = MustList(EntryForm::kNetwork, c.in);
    EXPECT_EQ(l.v4.Coverage(), c.v4) << fmt::format("{}", fmt::join(c.in, " "));
    EXPECT_EQ(l.v6.Coverage(), c.v6) << fmt::format("{}", fmt::join(c.in, " "));
  }
}

std::vector<std::string> EverySlash8() {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) out.push_back(fmt::format("{}.0.0.0/8", i));
  return out;
}

std::vector<std::string> EverySlash16V6() {
  std::vector<std::string> out;
  for (int i = 0; i < 65536; ++i) out.push_back(fmt::format("{:x}::/16", i));
  return out;
}

// An allow list is judged by what it opens as a whole: no entry of the 256
// IPv4 /8s is wider than one /8, yet together they open every address.
TEST(JudgeFeed, AllowListsByWhatTheyOpenTogether) {
  const FeedBounds allow{1000000, std::uint64_t{1} << 24, std::uint64_t{1} << 48};
  std::vector<std::string> halves_and_one = {"10.0.0.0/9", "11.0.0.0/9", "12.0.0.1"};
  std::vector<std::string> nested;
  for (int i = 0; i < 256; ++i) nested.push_back(fmt::format("10.{}.0.0/16", i));
  nested.push_back("10.0.0.0/8");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"every IPv4 /8", EverySlash8(),
       "botfeeds: feed crawler covers 4294967296 IPv4 addresses, more than the 16777216 (1/256 "
       "of the address space) an allow list may open"},
      {"two /9s, a /8's worth", {"10.0.0.0/9", "11.0.0.0/9"}, nullptr},
      {"two /9s and one address", halves_and_one, "covers 16777217 IPv4 addresses"},
      {"a /8 and its /16s, counted once", nested, nullptr},
      {"0.0.0.0/0", {"0.0.0.0/0"}, "covers 4294967296 IPv4 addresses"},
      {"mapped whole space", {"::ffff:0:0/96"}, "covers 4294967296 IPv4 addresses"},
      {"every IPv6 /16", EverySlash16V6(),
       "botfeeds: feed crawler covers all IPv6 /64 networks, more than the 281474976710656 "
       "(1/65536 of the address space) an allow list may open"},
      {"two IPv6 /17s", {"2001::/17", "2001:8000::/17"}, nullptr},
      {"an IPv6 /15", {"2000::/15"}, "covers 562949953421312 IPv6 /64 networks"},
      {"::/0", {"::/0"}, "covers all IPv6 /64 networks"},
      {"crawler ranges", {"66.249.64.0/19", "2001:4860:4801::/48", "157.55.39.0/24"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = JudgeFeed(allow, "botfeeds", "crawler", MustList(EntryForm::kNetwork, c.entries));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.refusal));
    }
  }
  // A block list is bounded by its entries only.
  const FeedBounds block{3};
  EXPECT_TRUE(JudgeFeed(block, "ctifeeds", "scanner",
                        MustList(EntryForm::kAddress, {"0.0.0.0", "10.0.0.1", "::"})));
  Status four = JudgeFeed(block, "ctifeeds", "scanner",
                          MustList(EntryForm::kAddress, {"10.0.0.1", "10.0.0.2", "::1", "::2"}));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(),
            "ctifeeds: feed scanner holds 4 entries, more than the 3 a feed may hold");
}

// The share holds for what the allow feeds open together: each feed within
// it alone, the union measured after merging (overlaps counted once).
TEST(JudgeFeedTogether, TheUnionOfTheAllowFeedsStaysWithinTheShare) {
  const FeedBounds allow{1000000, std::uint64_t{1} << 24, std::uint64_t{1} << 48};
  auto lists = [](std::vector<std::vector<std::string>> feeds) {
    std::vector<FeedLists> out;
    for (const auto& f : feeds) out.push_back(MustList(EntryForm::kNetwork, f));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> feed;
    std::vector<std::vector<std::string>> others;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"the first feed", {"10.0.0.0/9"}, {}, nullptr},
      {"two /9s over two feeds, a /8's worth", {"10.0.0.0/9"}, {{"11.0.0.0/9"}}, nullptr},
      {"a third feed's one address beyond it",
       {"12.0.0.1"},
       {{"10.0.0.0/9"}, {"11.0.0.0/9"}},
       "botfeeds: feed f refused: with the other allow feeds it would open 16777217 IPv4 "
       "addresses, more than the 16777216 (1/256 of the address space) the allow feeds may open "
       "together"},
      {"the same /8 in every feed, counted once",
       {"10.0.0.0/8"},
       {{"10.0.0.0/8"}, {"10.1.0.0/16"}},
       nullptr},
      {"IPv6 /17s over three feeds",
       {"2001::/17"},
       {{"2001:8000::/17"}, {"2002::/17"}},
       "would open 422212465065984 IPv6 /64 networks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = JudgeFeedTogether(allow, "botfeeds", "f", MustList(EntryForm::kNetwork, c.feed),
                                  lists(c.others));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.refusal));
    }
  }
  // A block list closes: no share to keep.
  EXPECT_TRUE(JudgeFeedTogether(FeedBounds{3}, "ctifeeds", "s",
                                MustList(EntryForm::kAddress, {"0.0.0.0"}),
                                lists({{"0.0.0.0/0"}})));
}

}  // namespace
}  // namespace nv::ipfeeds
