/*
 * Checks that NopReader reports an empty snapshot stamped with its clock's time, and pins the JSON
 * form of live snapshots. The forms cover the zero value of each record and a fully filled
 * snapshot, showing which keys are left out when empty and the order in which the rest are
 * written.
 */
#include "vhostctl/live/live.h"

#include <gtest/gtest.h>

namespace nv::vhostctl::live {
namespace {

std::string Encode(const json::OrderedJson& j) { return *json::Encode(j); }

TEST(NopReader, EmptySnapshotCollectedNow) {
  ManualClock clock(FromUnixSeconds(1700000000));
  NopReader reader(clock);
  auto s = reader.Read(Context());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CollectedAt);
  EXPECT_EQ(*s->CollectedAt, FromUnixSeconds(1700000000));
  EXPECT_TRUE(s->Sites.empty());
  EXPECT_TRUE(s->Streams.empty());
  // Unix second 1700000000 is 2023-11-14T22:13:20Z. The sites, streams and unmanaged keys are
  // absent because all three are empty.
  EXPECT_EQ(Encode(*s), R"({"collected_at":"2023-11-14T22:13:20Z"})");
}

TEST(SnapshotJSON, Forms) {
  struct Case {
    std::string name;
    json::OrderedJson value;
    std::string want;
  };
  Snapshot full;
  full.CollectedAt = FromUnixSeconds(1);
  full.Sites["b"] = {"b", "h", "/x/b.conf", {"lua_code_cache off;"}, {"b.example"}, true};
  // Site "a" is inserted after "b" but encodes first, because sites are keyed in sorted order.
  full.Sites["a"] = {"a", "", "", {}, {}, false};
  full.Streams["s"] = {"s", "", ""};
  full.Unmanaged = {"legacy"};
  for (const auto& c : std::vector<Case>{
           {"zero snapshot", Snapshot{}, R"({"collected_at":"0001-01-01T00:00:00Z"})"},
           {"bare site", SiteSnapshot{}, R"({"id":""})"},
           {"bare stream", StreamSnapshot{"x", "", ""}, R"({"id":"x"})"},
           {"full", full,
            R"({"collected_at":"1970-01-01T00:00:01Z","sites":{"a":{"id":"a"},)"
            R"("b":{"id":"b","hash":"h","file":"/x/b.conf","unknown_directives":)"
            R"(["lua_code_cache off;"],"server_names":["b.example"],"managed":true}},)"
            R"("streams":{"s":{"id":"s"}},"unmanaged":["legacy"]})"},
       }) {
    EXPECT_EQ(Encode(c.value), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nv::vhostctl::live
