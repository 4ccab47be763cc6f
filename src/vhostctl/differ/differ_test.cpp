/*
 * Tests for the drift differ. They check that StableDriftID gives fixed, repeatable ids, and they
 * run HashEngine::Diff through a table of model-against-snapshot cases using DesiredHash only,
 * with no renderer. Further tests check the ordering of a large result, a real BundleRenderer
 * whose clock moves between renders, a failing renderer together with a null bundle, and the JSON
 * form of a Result. Each table case is turned into one line of text per entry, so a whole result
 * can be compared as a list of strings.
 */
#include "vhostctl/differ/differ.h"

#include <gtest/gtest.h>

// Records are built by naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <set>
#include <string>
#include <vector>

namespace nv::vhostctl::differ {
namespace {

using live::SiteSnapshot;
using live::Snapshot;
using model::Bundle;
using model::Site;
using model::Stream;

// Sixty-four hex characters, the length of a SHA-256 digest in hex. It serves as both the desired
// hash and the matching live hash.
const std::string kHash(64, 'a');

// Flattens one entry into "target state e=expected l=live [field|expected|actual]..." so a case
// can name its expected entries as plain strings. An empty hash prints as a bare "e=" or "l=".
std::string Show(const Drift& d) {
  std::string out = d.TargetID + " " + d.State + " e=" + d.ExpectedHash + " l=" + d.LiveHash;
  for (const auto& c : d.SemanticChanges)
    out += " [" + c.Field + "|" + c.Expected + "|" + c.Actual + "]";
  return out;
}

std::vector<std::string> ShowAll(const Result& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Entries) out.push_back(Show(d));
  return out;
}

TEST(StableDriftID, KnownAndStable) {
  // Fixed values: acknowledgements stored on one node keep naming these entries.
  EXPECT_EQ(StableDriftID("shop", "http"), "drift-1b5a2fec78df5e01");
  EXPECT_EQ(StableDriftID("shop", ""), "drift-1b5a2fec78df5e01");
  EXPECT_EQ(StableDriftID("legacy", "unmanaged"), "drift-6a8af5c2f8fc7096");
  // The kind is part of what gets hashed, so a site and a stream that share an ID still get
  // separate entries.
  EXPECT_NE(StableDriftID("shop", "stream"), StableDriftID("shop", "http"));
  // Two Diffs of the same bundle must produce the same IDs, so the ID depends only on kind and id.
  // It does not depend on time or on the run.
  HashEngine engine(nullptr, WallClock());
  Bundle b{.Sites = {Site{.ID = "shop"}}, .Streams = {Stream{.ID = "db"}}};
  auto r1 = engine.Diff(Context(), &b, nullptr);
  auto r2 = engine.Diff(Context(), &b, nullptr);
  ASSERT_TRUE(r1 && r2);
  ASSERT_EQ(r1->Entries.size(), 2u);
  EXPECT_EQ(r1->Entries[0].ID, r2->Entries[0].ID);
  EXPECT_EQ(r1->Entries[1].ID, r2->Entries[1].ID);
}

// Every case is one model site (or stream) against one snapshot; expected
// hashes come from DesiredHash so the table does not depend on rendering.
TEST(HashEngine, DecisionTable) {
  struct Case {
    std::string name;
    Bundle bundle;
    std::optional<Snapshot> snapshot;
    std::vector<std::string> want;  // in id order
  };
  // Enabled, with one server name and a DesiredHash. With a null renderer, this DesiredHash alone
  // is the expected hash.
  Site shop{.ID = "shop", .Enabled = true, .ServerNames = {"shop.example"}, .DesiredHash = kHash};
  // Positional fields in order: ID, Hash, File, unknown directives, server names, then true. The
  // default file is non-empty, and only the "match without hash and file" case clears it.
  auto live_site = [](std::string id, std::string hash, std::vector<std::string> names = {},
                      std::vector<std::string> unknown = {}, std::string file = "f.conf") {
    return SiteSnapshot{std::move(id),      std::move(hash),  std::move(file),
                        std::move(unknown), std::move(names), true};
  };
  // The map key can differ from SiteSnapshot::ID, and the cases use this to tell matching by key
  // apart from matching by ID.
  auto snap = [](std::map<std::string, SiteSnapshot> sites,
                 std::map<std::string, live::StreamSnapshot> streams = {}) {
    Snapshot s;
    s.Sites = std::move(sites);
    s.Streams = std::move(streams);
    return s;
  };
  // Worked outcomes from the table. " SHA256:AAAA..." normalises to kHash and so is in_sync, while
  // LiveHash keeps the raw string. A live site found only through a server name in other case has
  // equal hashes but still drifts, with a server_names change. Every live site no model entry
  // claims becomes its own unmanaged entry with [managed||false]. A stream with no expected hash
  // but a live hash drifts.
  std::vector<Case> cases = {
      {"no snapshot",
       {.Sites = {shop}},
       std::nullopt,
       {"shop json_changed_pending_render e=" + kHash + " l="}},
      {"empty snapshot",
       {.Sites = {shop}, .Streams = {Stream{.ID = "db"}}},
       Snapshot{},
       {"shop json_changed_pending_render e=" + kHash + " l=",
        "db json_changed_pending_render e= l="}},
      {"same hash in capitals with prefix",
       {.Sites = {shop}},
       snap({{"shop", live_site("shop", " SHA256:" + std::string(64, 'A'))}}),
       {"shop in_sync e=" + kHash + " l= SHA256:" + std::string(64, 'A')}},
      {"other hash",
       {.Sites = {shop}},
       snap({{"shop", live_site("shop", std::string(64, 'b'))}}),
       {"shop live_changed_manual_drift e=" + kHash + " l=" + std::string(64, 'b')}},
      {"matched by a server name in other case; lists differ in case",
       {.Sites = {shop}},
       snap({{"legacy-key", live_site("legacy-key", kHash, {"SHOP.example"})}}),
       {"shop live_changed_manual_drift e=" + kHash + " l=" + kHash +
        " [server_names|shop.example|SHOP.example]"}},
      {"match without hash and file stays pending; the live site is unmanaged",
       {.Sites = {shop}},
       snap({{"shop", live_site("shop", "", {}, {}, "")}}),
       {"shop json_changed_pending_render e=" + kHash + " l=",
        "shop live_changed_manual_drift e= l= [managed||false]"}},
      {"unclaimed live site",
       {.Sites = {shop}},
       snap({{"shop", live_site("shop", kHash)}, {"legacy", live_site("legacy", "h2")}}),
       {"legacy live_changed_manual_drift e= l=h2 [managed||false]",
        "shop in_sync e=" + kHash + " l=" + kHash}},
      {"disabled site without desired hash, live hash present",
       {.Sites = {Site{.ID = "off", .Enabled = false}}},
       snap({{"off", live_site("off", kHash)}}),
       {"off in_sync e= l=" + kHash}},
      {"equal hashes, two unknown directives",
       {.Sites = {shop}},
       snap({{"shop", live_site("shop", kHash, {}, {"lua_code_cache off;", "foo bar;"})}}),
       {"shop live_changed_manual_drift e=" + kHash + " l=" + kHash +
        " [unknown_directive||lua_code_cache off;] [unknown_directive||foo bar;]"}},
      {"server names compared sorted",
       {.Sites = {Site{.ID = "s", .ServerNames = {"b", "a"}, .DesiredHash = kHash}}},
       snap({{"s", live_site("s", kHash, {"a", "b"})}}),
       {"s in_sync e=" + kHash + " l=" + kHash}},
      {"stream states",
       {.Streams = {Stream{.ID = "same", .DesiredHash = kHash},
                    Stream{.ID = "other", .DesiredHash = kHash},
                    Stream{.ID = "nolive", .DesiredHash = kHash}, Stream{.ID = "noexp"}}},
       snap({}, {{"same", {"same", "sha256:" + kHash, ""}},
                 {"other", {"other", "x", ""}},
                 {"nolive", {"nolive", "", "f"}},
                 {"noexp", {"noexp", "y", ""}}}),
       {"other live_changed_manual_drift e=" + kHash + " l=x",
        "noexp live_changed_manual_drift e= l=y",
        "nolive json_changed_pending_render e=" + kHash + " l=",
        "same in_sync e=" + kHash + " l=sha256:" + kHash}},
      {"a live site keyed apart from its ID is claimed by its ID, leaving its key unmanaged",
       {.Sites = {shop}},
       snap({{"k", live_site("shop", kHash, {"shop.example"})}}),
       {"shop in_sync e=" + kHash + " l=" + kHash,
        "k live_changed_manual_drift e= l=" + kHash + " [managed||false]"}},
      {"live sites sharing a name: the first in key order matches",
       {.Sites = {shop}},
       snap({{"b-key", live_site("b-key", "bb", {"shop.example"})},
             {"a-key", live_site("a-key", kHash, {"SHOP.EXAMPLE"})}}),
       {"shop live_changed_manual_drift e=" + kHash + " l=" + kHash +
            " [server_names|shop.example|SHOP.EXAMPLE]",
        "b-key live_changed_manual_drift e= l=bb [managed||false]"}},
      {"a live site keyed like a claimed stream is not unmanaged",
       {.Streams = {Stream{.ID = "db", .DesiredHash = kHash}}},
       snap({{"db", live_site("db", "zz")}}, {{"db", {"db", kHash, ""}}}),
       {"db in_sync e=" + kHash + " l=" + kHash}},
  };
  // A null renderer, so every expected hash in the table comes from DesiredHash.
  HashEngine engine(nullptr, WallClock());
  for (const auto& c : cases) {
    // A missing optional is passed as a null snapshot, which exercises the "no snapshot" path.
    auto r = engine.Diff(Context(), &c.bundle, c.snapshot ? &*c.snapshot : nullptr);
    ASSERT_TRUE(r) << c.name;
    auto got = ShowAll(*r);
    // The table lists entries in the order the sorted ids put them.
    std::vector<std::string> want = c.want;
    // The two lists are compared as multisets, so the order in which a case lists its strings
    // cannot fail it. The order by ID is checked on its own just below.
    std::vector<std::string> got_sorted = got, want_sorted = want;
    std::sort(got_sorted.begin(), got_sorted.end());
    std::sort(want_sorted.begin(), want_sorted.end());
    EXPECT_EQ(got_sorted, want_sorted) << c.name;
    EXPECT_TRUE(std::is_sorted(r->Entries.begin(), r->Entries.end(),
                               [](const Drift& a, const Drift& b) { return a.ID < b.ID; }))
        << c.name;
  }
}

// Enough entries that ordering them moves most of them through long cycles.
TEST(HashEngine, ManyEntriesSortedOnceEach) {
  Bundle b;
  Snapshot s;
  // 300 model sites that no live site matches, and 300 live sites that no model entry claims. The
  // result should hold 300 pending entries plus 300 unmanaged ones, 600 in all.
  for (int i = 0; i < 300; ++i) {
    b.Sites.push_back(Site{.ID = "site-" + std::to_string(i)});
    s.Sites["live-" + std::to_string(i)] = SiteSnapshot{.ID = "live-" + std::to_string(i), .Hash = "h"};
  }
  auto r = HashEngine(nullptr, WallClock()).Diff(Context(), &b, &s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Entries.size(), 600u);
  std::set<std::string> targets;
  for (std::size_t i = 0; i < r->Entries.size(); ++i) {
    const auto& d = r->Entries[i];
    if (i > 0) {
      // Strictly increasing IDs also show that no two entries share an ID.
      EXPECT_LT(r->Entries[i - 1].ID, d.ID);
    }
    // Model sites are hashed with an empty kind and unclaimed live sites with "unmanaged". For
    // example, "live-7" must have the ID StableDriftID("live-7", "unmanaged").
    EXPECT_EQ(d.ID, StableDriftID(d.TargetID, d.TargetID.rfind("live-", 0) == 0 ? "unmanaged" : ""));
    targets.insert(d.TargetID);
  }
  // 600 distinct targets show that sorting neither dropped nor duplicated an entry.
  EXPECT_EQ(targets.size(), 600u);
}

TEST(HashEngine, RenderedHashesMatchAcrossSeconds) {
  // A fixed clock shared by the renderer and the engine. This lets the test move time between the
  // first render and the one Diff does internally.
  ManualClock clock(FromUnixSeconds(1700000000));
  auto renderer = std::make_shared<render::BundleRenderer>(render::DefaultOptions(), clock);
  HashEngine engine(renderer, clock);
  Bundle b{.Version = "v1",
           .Sites = {Site{.ID = "shop", .Enabled = true, .ServerNames = {"shop.example"}},
                     Site{.ID = "off", .Enabled = false}},
           .Streams = {Stream{.ID = "db", .Enabled = true, .ListenPort = 5432}}};
  // Renders once up front so the live snapshot can carry exactly the hashes a deployment of this
  // bundle would have.
  auto rendered = renderer->RenderBundle(Context(), &b);
  ASSERT_TRUE(rendered);
  Snapshot live;
  // The live hashes are ContentHash of the artifacts the test reads at index 0 for shop and index
  // 2 for db.
  live.Sites["shop"] = {"shop",
                        render::ContentHash(rendered->Artifacts[0].Content),
                        "vhost/shop.conf",
                        {},
                        {"shop.example"},
                        true};
  live.Streams["db"] = {"db", render::ContentHash(rendered->Artifacts[2].Content),
                        "stream/db.conf"};
  // Five seconds pass before Diff renders again. The in_sync states below show that the
  // re-rendered content still hashes the same.
  clock.Advance(std::chrono::seconds(5));
  auto r = engine.Diff(Context(), &b, &live);
  ASSERT_TRUE(r) << r.error().message();
  // The result is stamped from the clock at the time of the Diff, after the advance.
  EXPECT_EQ(r->GeneratedAt, clock.Now());
  std::map<std::string, std::string> states;
  for (const auto& d : r->Entries) states[d.TargetID] = d.State;
  EXPECT_EQ(states,
            (std::map<std::string, std::string>{
                {"shop", "in_sync"}, {"db", "in_sync"}, {"off", "json_changed_pending_render"}}));
  for (const auto& d : r->Entries) {
    if (d.TargetID == "off") {
      EXPECT_EQ(d.ExpectedHash, "");  // disabled sites are not rendered
    }
  }
}

TEST(HashEngine, RenderFailureAndNoBundle) {
  // A renderer that always fails. Diff must pass the failure on, wrapped, instead of treating the
  // entries as pending.
  struct Failing : render::Renderer {
    nv::Result<render::Output> RenderBundle(const Context&, const model::Bundle*) override {
      return Fail(Error("boom"));
    }
  };
  HashEngine engine(std::make_shared<Failing>(), WallClock());
  Bundle b{.Sites = {Site{.ID = "a"}}};
  auto r = engine.Diff(Context(), &b, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vhostctl/differ: render for hash: boom");
  // A null bundle returns an empty result without calling the failing renderer.
  auto empty = engine.Diff(Context(), nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
}

TEST(HashEngine, JSONForm) {
  Result r;
  // 1500 µs past a whole second appears in the JSON as ".0015", a fraction with its trailing zeros
  // dropped.
  r.GeneratedAt = FromUnixSeconds(1700000000) + std::chrono::microseconds(1500);
  EXPECT_EQ(*json::Encode(json::OrderedJson(r)), R"({"generated_at":"2023-11-14T22:13:20.0015Z"})");
  // The JSON leaves out the empty ExpectedHash and the empty Expected of the change, and the first
  // encoding leaves out the empty entries list.
  r.Entries.push_back({"drift-x", "t", "in_sync", "", "l", {{"managed", "", "false"}}});
  EXPECT_EQ(
      *json::Encode(json::OrderedJson(r)),
      R"({"generated_at":"2023-11-14T22:13:20.0015Z","entries":[{"id":"drift-x","target_id":"t",)"
      R"("state":"in_sync","live_hash":"l","semantic_changes":[{"field":"managed","actual":"false"}]}]})");
}

}  // namespace
}  // namespace nv::vhostctl::differ
