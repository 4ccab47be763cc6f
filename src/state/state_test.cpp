#include "state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::state {
namespace {

std::string Read(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

TEST(State, MissingFileGivesAFreshRecordThatSavesMinimal) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  auto s = Load(p);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->NodeID.empty());
  EXPECT_TRUE(s->HandledCommands.empty());
  // The state directory does not exist yet; Save creates it.
  ASSERT_TRUE(Save(DiskWriter(), p, *s));
  EXPECT_EQ(Read(p.StateFile()),
            "{\n"
            "  \"node_id\": \"\",\n"
            "  \"applied_version\": \"\",\n"
            "  \"desired_version\": \"\",\n"
            "  \"previous_version\": \"\",\n"
            "  \"handled_commands\": {},\n"
            "  \"apply_success_total\": 0,\n"
            "  \"apply_failures_total\": 0,\n"
            "  \"firewall_apply_failures_total\": 0,\n"
            "  \"csync2_conflicts\": 0,\n"
            "  \"csync2_last_success_unix\": 0,\n"
            "  \"waf_events_total\": 0,\n"
            "  \"nginx_waf_snapshot\": 0,\n"
            "  \"last_heartbeat_unix\": 0,\n"
            "  \"last_apply_success_unix\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(p.StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(p.StateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(FileExists(p.StateFile() + ".tmp"));
}

TEST(State, NullMapsAndForeignKeysAndAcknowledgements) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  root.Write("var/state/agent.json", R"({
    "node_id": "n-1", "applied_version": "sha256:aa", "handled_commands": null,
    "waf_events_total_by_host": null, "acme_last_issue_unix": {"site_b": 20, "site_a": 10},
    "drift_acknowledgements": {"d2": {"action": "keep", "acked_at_unix": 0},
                               "d1": {"action": "overwrite", "target_id": "t", "acked_at_unix": 5}},
    "extra_key": {"x": 1}, "waf_events_total": 9007199254740993
  })");
  auto s = Load(p);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->NodeID, "n-1");
  EXPECT_TRUE(s->HandledCommands.empty());
  EXPECT_EQ(s->WAFEventsTotal, 9007199254740993);  // no detour through a double
  ASSERT_EQ(s->DriftAcknowledgements.size(), 2u);
  EXPECT_EQ(s->DriftAcknowledgements["d1"].TargetID, "t");

  s->HandledCommands["c1"] = "done";
  ASSERT_TRUE(Save(DiskWriter(), p, *s));
  std::string saved = Read(p.StateFile());
  EXPECT_EQ(saved.find("extra_key"), std::string::npos);
  EXPECT_EQ(saved.find("waf_events_total_by_host"), std::string::npos);
  EXPECT_NE(saved.find("\"acme_last_issue_unix\": {\n    \"site_a\": 10,\n    \"site_b\": 20\n  }"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"d1\": {\n      \"action\": \"overwrite\",\n      \"target_id\": \"t\",\n"
                       "      \"acked_at_unix\": 5\n    }"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"d2\": {\n      \"action\": \"keep\"\n    }"), std::string::npos) << saved;

  // Further saves carry the acknowledgements through unchanged.
  auto again = Load(p);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Save(DiskWriter(), p, *again));
  EXPECT_EQ(Read(p.StateFile()), saved);
}

TEST(State, CorruptOrMistypedFileFails) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"{not json", ""},
      {R"({"node_id": 5})", "json: node_id: want a string, got number 5"},
      {R"({"apply_success_total": 1.5})",
       "json: apply_success_total: want an integer from -9223372036854775808 to "
       "9223372036854775807, got number 1.5"},
      {R"({"handled_commands": []})", "json: handled_commands: want an object, got array"},
      {R"({"waf_events_total_by_host": {"h": "x"}})",
       "json: waf_events_total_by_host.h: want an integer"},
      {"[]", "json: want an object, got array"},
      {"true", "json: want an object, got bool"},
  };
  for (const auto& c : cases) {
    root.Write("var/state/agent.json", c.doc);
    auto s = Load(p);
    ASSERT_FALSE(s) << c.doc;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    // The agent retries a bad file every 30 seconds; the message says which.
    EXPECT_EQ(s.error().message().rfind("state: " + p.StateFile() + ": ", 0), 0u)
        << s.error().message();
  }
  // A read error other than a missing file is returned as such.
  ::unlink(p.StateFile().c_str());
  ASSERT_TRUE(MkdirAll(p.StateFile(), 0755));
  EXPECT_FALSE(Load(p));
}

// Names in the state directory other than agent.json: what a save left behind.
std::vector<std::string> Leftovers(const paths::Paths& p) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(p.StateDir())) {
    if (e.path().string() != p.StateFile()) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(State, SaveStoppedBeforeTheRenameLeavesTheOldFile) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  State old;
  old.NodeID = "old";
  ASSERT_TRUE(Save(DiskWriter(), p, old));
  std::string before = Read(p.StateFile());

  State next;
  next.NodeID = "new";
  std::string seen;
  nv::testhooks::SetBeforeAtomicRename([&](const std::string& path) {
    seen = path;
    return false;
  });
  auto st = Save(DiskWriter(), p, next);
  nv::testhooks::SetBeforeAtomicRename(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, p.StateFile());
  EXPECT_EQ(Read(p.StateFile()), before);
  auto loaded = Load(p);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->NodeID, "old");
  EXPECT_THAT(Leftovers(p), ::testing::IsEmpty());

  State third;
  third.NodeID = "third";
  ASSERT_TRUE(Save(DiskWriter(), p, third));
  EXPECT_EQ(Load(p)->NodeID, "third");
  struct stat sb {};
  ASSERT_EQ(stat(p.StateFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST(State, FailedRenameKeepsTheOldDocumentAndLeavesNoTemporaryFile) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  // agent.json as a non-empty directory makes the rename fail.
  ASSERT_TRUE(MkdirAll(p.StateFile() + "/x", 0755));
  State s;
  auto st = Save(DiskWriter(), p, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find(" " + p.StateFile() + ": "), std::string::npos)
      << st.error().message();
  EXPECT_THAT(Leftovers(p), ::testing::IsEmpty());
}

}  // namespace
}  // namespace nv::state
