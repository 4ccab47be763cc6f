/*
 * Tests for ParseRestore. A table of single lines is parsed in both entry forms, and each case
 * checks which family's list gets the entry and how many "add" lines were skipped. Whole documents
 * then cover repeats across sets and spellings, networks nested in wider ones, the line-length
 * limit, empty or unusable bodies, and the bound on distinct entries. Parses that are expected to
 * succeed go through MustParse, which reports a failure but still hands back empty lists so that
 * later checks keep running.
 */
#include "ipfeeds/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace nv::ipfeeds {
namespace {

using ::testing::ElementsAre;

// Uses the default max_entries. On failure it returns empty lists of the requested form, so the
// caller's comparisons report the missing entries instead of crashing.
RestoreLists MustParse(std::string_view body, EntryForm form) {
  auto r = ParseRestore(body, form, "botfeeds");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RestoreLists{FeedLists(form)};
}

std::vector<std::string> V4Texts(const RestoreLists& r) { return Texts(r.lists.v4); }
std::vector<std::string> V6Texts(const RestoreLists& r) { return Texts(r.lists.v6); }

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
      // Written in the IPv4 form, wider than IPv4: neither family's network.
      {"add s ::ffff:192.0.2.1/64", {}, {}, {}, {}, 1},
      {"add s ::ffff:0:0/96", {"0.0.0.0/0"}, {}, {"0.0.0.0"}, {}, 0},
      {"add s fe80::1%eth0", {}, {}, {}, {}, 1},
      {"add s fe80::1%eth0/64", {}, {}, {}, {}, 1},
      {"add s 1.2.3.4/+8", {}, {}, {}, {}, 1},
      {"add s 1.2.3.4/8/8", {}, {}, {}, {}, 1},
      {"add s 01.2.3.4", {}, {}, {}, {}, 1},
      {"add s 1.2.3.4,tcp:80", {}, {}, {}, {}, 1},
      {"# add s 10.0.0.1", {}, {}, {}, {}, 0},
      {"create s hash:ip", {}, {}, {}, {}, 0},
      {"ADD s 10.0.0.1", {}, {}, {}, {}, 0},
      {"COMMIT", {}, {}, {}, {}, 0},
  };
  // Each line is parsed in both forms so that a case checks all four lists and the skipped count
  // at once.
  for (const auto& c : cases) {
    RestoreLists n = MustParse(c.line, EntryForm::kNetwork);
    EXPECT_EQ(V4Texts(n), c.network_v4) << c.line;
    EXPECT_EQ(V6Texts(n), c.network_v6) << c.line;
    EXPECT_EQ(n.skipped, c.skipped) << c.line;
    RestoreLists a = MustParse(c.line, EntryForm::kAddress);
    EXPECT_EQ(V4Texts(a), c.address_v4) << c.line;
    EXPECT_EQ(V6Texts(a), c.address_v6) << c.line;
    EXPECT_EQ(a.skipped, c.skipped) << c.line;
  }
}

// Each entry once, in numeric order (the order the kernel loads fastest),
// whatever set its line names and however it is written.
TEST(ParseRestore, RepeatsCountOnceWhateverTheSet) {
  // A mix of line ends, with a final line that has no newline. One v4 address is written four ways
  // (under different sets, with /32, and IPv4-mapped), and the v6 address differs only in case and
  // zero groups. All of them must collapse to one entry.
  std::string body =
      "create s hash:net\r\n"
      "add s 10.0.0.9\r\n"
      "add t 9.9.9.9/32\n"
      "add s 10.0.0.9/32\n"
      "add other 2001:db8::2\n"
      "add s 2001:DB8:0::2\n"
      "add s ::ffff:10.0.0.9\n"
      "add s 9.9.9.9";  // no line end
  RestoreLists n = MustParse(body, EntryForm::kNetwork);
  EXPECT_THAT(V4Texts(n), ElementsAre("9.9.9.9/32", "10.0.0.9/32"));
  EXPECT_THAT(V6Texts(n), ElementsAre("2001:db8::2/128"));
  RestoreLists a = MustParse(body, EntryForm::kAddress);
  EXPECT_THAT(V4Texts(a), ElementsAre("9.9.9.9", "10.0.0.9"));
}

TEST(ParseRestore, NetworksInsideWiderOnesAreDropped) {
  RestoreLists n = MustParse(
      "add s 10.0.0.1\nadd s 11.0.0.0/16\nadd s 10.0.0.0/8\nadd s 10.2.0.0/16\n"
      "add s 11.0.0.0/24\nadd s 12.0.0.0/8\nadd s 2001:db8::1\nadd s 2001:db8::/32\n",
      EntryForm::kNetwork);
  EXPECT_THAT(V4Texts(n), ElementsAre("10.0.0.0/8", "11.0.0.0/16", "12.0.0.0/8"));
  EXPECT_THAT(V6Texts(n), ElementsAre("2001:db8::/32"));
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
  EXPECT_THAT(V4Texts(ok), ElementsAre("10.0.0.1"));
}

TEST(ParseRestore, EmptyAndUnusableBodiesGiveEmptyLists) {
  for (std::string_view body : {"", "\n\n", "<html>error</html>", "\0\0\0"}) {
    RestoreLists r = MustParse(body, EntryForm::kNetwork);
    EXPECT_EQ(r.lists.size(), 0u);
  }
}

// A document beyond the bound fails, counted in distinct entries: repeats
// and networks inside others of the list do not count, and a long run of
// repeats is parsed in the memory of the bound.
TEST(ParseRestore, EntriesBeyondTheBoundFailTheDocument) {
  auto lines = [](int from, int n) {
    std::string body;
    for (int i = from; i < from + n; ++i)
      body += fmt::format("add s 10.0.{}.{}\n", i / 250, i % 250);
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"at the bound", lines(0, 4), false},
      {"one beyond", lines(0, 5), true},
      {"one beyond in the other family", lines(0, 4) + "add s 2001:db8::1\n", true},
      {"repeats of four, many times over", lines(0, 4) + lines(0, 4) + lines(0, 4) + lines(1, 3),
       false},
      {"a fifth after many repeats", lines(0, 4) + lines(0, 4) + lines(0, 4) + lines(4, 1), true},
      {"hosts inside a listed network", "add s 10.0.0.0/16\n" + lines(0, 9), false},
  };
  for (const Case& c : cases) {
    // The bound counts v4 and v6 entries together, which is why one extra v6 entry is refused.
    auto r = ParseRestore(c.body, EntryForm::kNetwork, "ctifeeds", 4);
    EXPECT_EQ(!r.has_value(), c.refused) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "ctifeeds: feed holds more than 4 entries") << c.name;
      EXPECT_TRUE(r.error().Is(ErrorCode::kTooLarge));
    }
  }
}

}  // namespace
}  // namespace nv::ipfeeds
