/*
 * Tests the overwrite gate against a table of drift states, force flags and policies, then checks
 * that ActionEngine refuses an action and how Request and Result encode. The gate is given only
 * the entry states, and each case reports itself when it fails.
 */
#include "vhostctl/reconcile/reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv::vhostctl::reconcile {
namespace {

// One entry per given state. Every other entry field is the same placeholder, so only the states
// differ between cases.
differ::Result WithStates(std::vector<std::string> states) {
  differ::Result r;
  for (auto& s : states) r.Entries.push_back({"drift-x", "t", std::move(s), "", "", {}});
  return r;
}

TEST(ShouldBlockOverwrite, Decisions) {
  struct Case {
    std::vector<std::string> states;
    bool force;
    std::string policy;
    bool block;
  };
  // Only entries in this state should block. The pending and in_sync cases below expect no block,
  // as does an empty result.
  const std::string manual = "live_changed_manual_drift";
  const std::string pending = "json_changed_pending_render";
  for (const auto& c : std::vector<Case>{
           {{manual}, false, "keep-live", true},
           {{manual}, false, "  KEEP-LIVE\t", true},
           {{manual}, false, "", true},  // empty behaves like keep-live
           {{manual}, false, "overwrite", false},
           {{manual}, false, "anything-else", false},
           {{manual}, true, "keep-live", false},
           {{manual}, true, "", false},
           {{pending, "in_sync"}, false, "keep-live", false},
           {{}, false, "keep-live", false},
           {{"in_sync", manual}, false, "keep-live", true},
       }) {
    // The streamed text names the failing case, since the table cases have no names.
    EXPECT_EQ(ShouldBlockOverwrite(WithStates(c.states), c.force, c.policy), c.block)
        << c.policy << " force=" << c.force << " entries=" << c.states.size();
  }
}

TEST(ActionEngine, RefusesAndRecordsEncode) {
  ActionEngine engine;
  // The engine is given an empty context and still fails, because Resolve ignores both its
  // arguments.
  auto r = engine.Resolve(Context(), Request{{"http", "shop"}, "import", std::nullopt, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vhostctl/reconcile: action \"import\" is not supported");
  // With force true and no drift, the encoding has "force":true and no "drift" key.
  Request req{{"http", "shop"}, "overwrite", std::nullopt, true};
  EXPECT_EQ(*json::Encode(json::OrderedJson(req)),
            R"({"target":{"kind":"http","id":"shop"},"action":"overwrite","force":true})");
  // An empty kind is still written as "", while the empty message and the empty imported list
  // disappear.
  Result res{{"", "x"}, "a", "skipped", "", {}};
  EXPECT_EQ(*json::Encode(json::OrderedJson(res)),
            R"({"target":{"kind":"","id":"x"},"action":"a","outcome":"skipped"})");
}

}  // namespace
}  // namespace nv::vhostctl::reconcile
