#include "ipfeeds/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::ipfeeds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

RestoreLists MustParse(std::string_view body, EntryForm form) {
  auto r = ParseRestore(body, form, "botfeeds");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RestoreLists{};
}

TEST(ParseRestore, LinesAndTheEntriesTheyGive) {
  struct Case {
    std::string line;
    std::vector<std::string> network_v4, network_v6, address_v4, address_v6;
    std::size_t skipped;
  } cases[] = {
      {"add s 10.0.0.1", {"10.0.0.1/32"}, {}, {"10.0.0.1"}, {}, 0},
      {"add s 10.0.0.0/8", {"10.0.0.0/8"}, {}, {"10.0.0.0"}, {}, 0},
      {"add s 198.51.100.7/24", {"198.51.100.0/24"}, {}, {"198.51.100.7"}, {}, 0},
      {"add s 2001:DB8::1", {}, {"2001:db8::1/128"}, {}, {"2001:db8::1"}, 0},
      {"add s 2001:db8::/64", {}, {"2001:db8::/64"}, {}, {"2001:db8::"}, 0},
      {"add s 2001:db8::ff/120", {}, {"2001:db8::/120"}, {}, {"2001:db8::ff"}, 0},
      {"add s ::ffff:192.0.2.1", {"192.0.2.1/32"}, {}, {"192.0.2.1"}, {}, 0},
      {"add s ::ffff:192.0.2.1/120", {"192.0.2.0/24"}, {}, {"192.0.2.1"}, {}, 0},
      {"\t add  s\t10.1.1.1 \r", {"10.1.1.1/32"}, {}, {"10.1.1.1"}, {}, 0},
      {"add s 192.0.2.1 timeout 600", {}, {}, {}, {}, 1},
      {"add s 300.1.1.1", {}, {}, {}, {}, 1},
      {"add s 010.0.0.1", {}, {}, {}, {}, 1},
      {"add s", {}, {}, {}, {}, 1},
      {"add s 10.0.0.0/33", {}, {}, {}, {}, 1},
      {"add s 10.0.0.0/08", {}, {}, {}, {}, 1},
      {"add s 10.0.0.0/", {}, {}, {}, {}, 1},
      {"add s 2001:db8::/129", {}, {}, {}, {}, 1},
      {"add s ::ffff:192.0.2.1/64", {}, {}, {"192.0.2.1"}, {}, 0},
      {"add s fe80::1%eth0", {}, {}, {}, {}, 1},
      {"# add s 10.0.0.1", {}, {}, {}, {}, 0},
      {"create s hash:ip", {}, {}, {}, {}, 0},
      {"ADD s 10.0.0.1", {}, {}, {}, {}, 0},
      {"COMMIT", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    // A mapped address with a length short of the IPv4 part is no IPv4
    // network; as a single address it still counts.
    const bool short_mapped = c.line == "add s ::ffff:192.0.2.1/64";
    RestoreLists n = MustParse(c.line, EntryForm::kNetwork);
    EXPECT_EQ(n.v4, c.network_v4) << c.line;
    EXPECT_EQ(n.v6, c.network_v6) << c.line;
    EXPECT_EQ(n.skipped, short_mapped ? 1 : c.skipped) << c.line;
    RestoreLists a = MustParse(c.line, EntryForm::kAddress);
    EXPECT_EQ(a.v4, c.address_v4) << c.line;
    EXPECT_EQ(a.v6, c.address_v6) << c.line;
    EXPECT_EQ(a.skipped, c.skipped) << c.line;
  }
}

TEST(ParseRestore, RepeatsKeepFirstAppearanceWhateverTheSet) {
  std::string body =
      "create s hash:net\r\n"
      "add s 10.0.0.9\r\n"
      "add t 9.9.9.9/32\n"
      "add s 10.0.0.9/32\n"
      "add other 2001:db8::2\n"
      "add s 2001:DB8:0::2\n"
      "add s 9.9.9.9";  // no line end
  RestoreLists n = MustParse(body, EntryForm::kNetwork);
  EXPECT_THAT(n.v4, ElementsAre("10.0.0.9/32", "9.9.9.9/32"));
  EXPECT_THAT(n.v6, ElementsAre("2001:db8::2/128"));
  RestoreLists a = MustParse(body, EntryForm::kAddress);
  EXPECT_THAT(a.v4, ElementsAre("10.0.0.9", "9.9.9.9"));
}

TEST(ParseRestore, NetworksInsideWiderOnesAreDropped) {
  RestoreLists n = MustParse(
      "add s 10.0.0.1\nadd s 11.0.0.0/16\nadd s 10.0.0.0/8\nadd s 10.2.0.0/16\n"
      "add s 11.0.0.0/24\nadd s 12.0.0.0/8\nadd s 2001:db8::1\nadd s 2001:db8::/32\n",
      EntryForm::kNetwork);
  EXPECT_THAT(n.v4, ElementsAre("11.0.0.0/16", "10.0.0.0/8", "12.0.0.0/8"));
  EXPECT_THAT(n.v6, ElementsAre("2001:db8::/32"));
}

TEST(ParseRestore, AnOverlongLineFailsTheDocument) {
  std::string body =
      "add s 10.0.0.1\n# " + std::string(kMaxRestoreLine, 'x') + "\nadd s 10.0.0.2\n";
  auto r = ParseRestore(body, EntryForm::kAddress, "ctifeeds");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ctifeeds: restore line 2 is 1048576 bytes or longer");
  EXPECT_TRUE(r.error().Is(ErrorCode::kTooLarge));
  // One byte less is a line like any other.
  std::string fits = "add s 10.0.0.1\n" + std::string(kMaxRestoreLine - 1, '#') + "\r\n";
  RestoreLists ok = MustParse(fits, EntryForm::kAddress);
  EXPECT_THAT(ok.v4, ElementsAre("10.0.0.1"));
}

TEST(ParseRestore, EmptyAndUnusableBodiesGiveEmptyLists) {
  for (std::string_view body : {"", "\n\n", "<html>error</html>", "\0\0\0"}) {
    RestoreLists r = MustParse(body, EntryForm::kNetwork);
    EXPECT_THAT(r.v4, IsEmpty());
    EXPECT_THAT(r.v6, IsEmpty());
  }
}


// An allow list's networks wider than its limit are refused and counted,
// before the narrower entries they would cover are dropped: a feed serving
// 0.0.0.0/0 beside real ranges keeps the real ranges.
TEST(ParseRestore, AllowListRefusesWideNetworks) {
  const MinPrefix min{8, 16};
  struct Case {
    std::string entry;
    bool refused;
    std::string kept;  // canonical form when kept
  } cases[] = {
      {"0.0.0.0/0", true, ""},
      {"10.0.0.0/7", true, ""},
      {"10.0.0.0/8", false, "10.0.0.0/8"},
      {"66.249.64.0/19", false, "66.249.64.0/19"},
      {"::/0", true, ""},
      {"2000::/3", true, ""},
      {"2001::/15", true, ""},
      {"2001:db8::/16", false, "2001::/16"},
      {"::ffff:0.0.0.0/96", true, ""},
      {"::ffff:0:0/96", true, ""},
      {"::ffff:10.0.0.0/103", true, ""},
      {"::ffff:10.0.0.0/104", false, "10.0.0.0/8"},
      {"192.0.2.1", false, "192.0.2.1/32"},
  };
  for (const Case& c : cases) {
    auto r = ParseRestore("add s " + c.entry + "\nadd s 198.51.100.0/24\nadd s 2a00:1450::/32\n",
                          EntryForm::kNetwork, "botfeeds", min);
    ASSERT_TRUE(r) << c.entry;
    EXPECT_EQ(r->refused, c.refused ? 1u : 0u) << c.entry;
    EXPECT_EQ(TooWide(c.entry, min), c.refused) << c.entry;
    std::vector<std::string> all = r->v4;
    all.insert(all.end(), r->v6.begin(), r->v6.end());
    EXPECT_THAT(all, ::testing::Contains("198.51.100.0/24")) << c.entry;
    EXPECT_THAT(all, ::testing::Contains("2a00:1450::/32")) << c.entry;
    if (!c.refused) {
      EXPECT_THAT(all, ::testing::Contains(c.kept)) << c.entry;
    }
    EXPECT_EQ(all.size(), c.refused ? 2u : 3u) << c.entry;
  }
  // Without a limit (a block list) nothing is refused.
  auto open = ParseRestore("add s 0.0.0.0/0\n", EntryForm::kNetwork, "ctifeeds");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->refused, 0u);
  EXPECT_EQ(open->v4, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_FALSE(TooWide("0.0.0.0/0", {}));
  EXPECT_TRUE(TooWide("not an address", min));
}

}  // namespace
}  // namespace nv::ipfeeds
