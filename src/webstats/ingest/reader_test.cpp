#include "webstats/ingest/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "testing/temp_root.h"

namespace nv::webstats {
namespace {

void Append(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

void Overwrite(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Sub("access.log");
    reader_.CheckpointPath = dir_.Sub("state/reader.json");
  }
  // One pass; the lines it delivered.
  std::vector<std::string> Pass(const std::vector<std::string>& paths, ReadStats* st = nullptr) {
    std::vector<std::string> lines;
    ReadStats s =
        reader_.Read(paths, [&](std::string_view l, const std::string&) { lines.emplace_back(l); });
    auto saved = reader_.Save();
    EXPECT_TRUE(saved) << saved.error().message();
    if (st) *st = s;
    return lines;
  }
  std::vector<std::string> Pass(ReadStats* st = nullptr) { return Pass({log_}, st); }

  nv::testing::TempDir dir_;
  std::string log_;
  ManualClock clock_;
  FaultyWriter files_{DiskWriter()};
  Reader reader_{clock_, files_};
};

using Lines = std::vector<std::string>;

TEST_F(ReaderTest, FirstPassStartsAtTheEndThenFollows) {
  Overwrite(log_, "old 1\nold 2\n");
  ReadStats st;
  EXPECT_EQ(Pass(&st), Lines{});
  EXPECT_EQ(reader_.Snapshot().Cursor(log_)->Offset, 12);
  Append(log_, "new 1\nnew 2\n");
  EXPECT_EQ(Pass(&st), (Lines{"new 1\n", "new 2\n"}));
  EXPECT_EQ(st.Lines, 2);
  EXPECT_EQ(st.Bytes, 12);
  EXPECT_EQ(st.FilesWithData, 1);
}

// A cursor file that cannot be written is reported and left as it was; the
// cursors in memory (and their stamp) stay as they were, and the next save
// writes them: a restart after it reads nothing twice.
TEST_F(ReaderTest, FailedSaveKeepsTheFileAndTheNextSaveWritesIt) {
  Overwrite(log_, "");
  Pass();
  const std::string before = ReadFile(reader_.CheckpointPath).value();
  const Checkpoint kept = reader_.Snapshot();
  Append(log_, "one\n");
  clock_.Advance(std::chrono::seconds(5));
  Lines got;
  reader_.Read({log_}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_EQ(got, Lines{"one\n"});
  files_.FailPath(reader_.CheckpointPath, Error("write: no space left on device"));
  auto failed = reader_.Save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write: no space left on device");
  EXPECT_EQ(ReadFile(reader_.CheckpointPath).value(), before);
  EXPECT_EQ(reader_.Snapshot().SavedAt, kept.SavedAt);

  files_.Heal();
  ASSERT_TRUE(reader_.Save());
  EXPECT_EQ(reader_.Snapshot().SavedAt, UnixSeconds(clock_.Now()));
  Reader next{clock_, files_};
  next.CheckpointPath = reader_.CheckpointPath;
  Append(log_, "two\n");
  got.clear();
  next.Read({log_}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_EQ(got, Lines{"two\n"});
}

TEST_F(ReaderTest, StartAtBeginningAndFilesAppearingLater) {
  reader_.StartAtBeginning = true;
  Overwrite(log_, "a\nb\n");
  EXPECT_EQ(Pass(), (Lines{"a\n", "b\n"}));
  // A second reader without StartAtBeginning: a file new to a checkpoint
  // that already holds cursors is read from its first byte.
  Reader second{clock_, files_};
  second.CheckpointPath = reader_.CheckpointPath;
  std::string other = dir_.Write("other.log", "x\n");
  Lines got;
  second.Read({log_, other}, [&](std::string_view l, const std::string& p) {
    got.push_back(std::string(l) + "@" + (p == other ? "other" : "log"));
  });
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(got, Lines{"x\n@other"});
}

TEST_F(ReaderTest, PartialLineIsDeliveredOnceComplete) {
  Overwrite(log_, "");
  Pass();
  Append(log_, "hal");
  EXPECT_EQ(Pass(), Lines{});
  EXPECT_EQ(reader_.Snapshot().Cursor(log_)->Carry, "hal");
  // The carry survives a restart through reader.json.
  Reader again{clock_, files_};
  again.CheckpointPath = reader_.CheckpointPath;
  Append(log_, "f\nnext");
  Lines got;
  again.Read({log_}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(got, Lines{"half\n"});
}

TEST_F(ReaderTest, RotationByRenameFinishesTheOldFile) {
  Overwrite(log_, "");
  Pass();
  Append(log_, "1\n");
  EXPECT_EQ(Pass(), Lines{"1\n"});
  // The writer adds to the file, it is renamed away, the writer adds more
  // to the renamed file before it reopens, then writes to a new file.
  Append(log_, "2\n");
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", "3\n");
  ReadStats st;
  EXPECT_EQ(Pass(&st), (Lines{"2\n", "3\n"}));  // missing path: the kept descriptor goes on
  EXPECT_EQ(st.Rotations, 0);
  Append(log_ + ".1", "4\n");
  Append(log_, "new 1\n");
  EXPECT_EQ(Pass(&st), (Lines{"4\n", "new 1\n"}));
  EXPECT_EQ(st.Rotations, 1);
  Append(log_ + ".1", "5\n");  // a late line of the old writer
  Append(log_, "new 2\n");
  EXPECT_EQ(Pass(&st), (Lines{"5\n", "new 2\n"}));
  EXPECT_EQ(Pass(&st), Lines{});
}

TEST_F(ReaderTest, RotationAfterRestartReadsTheNewFileFromZero) {
  Overwrite(log_, "");
  Pass();
  Reader fresh{clock_, files_};  // no descriptor kept from before
  fresh.CheckpointPath = reader_.CheckpointPath;
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  Overwrite(log_, "n1\nn2\n");
  Lines got;
  ReadStats st =
      fresh.Read({log_}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  ASSERT_TRUE(fresh.Save());
  EXPECT_EQ(got, (Lines{"n1\n", "n2\n"}));
  EXPECT_EQ(st.Rotations, 1);
}

TEST_F(ReaderTest, Truncation) {
  Overwrite(log_, "");
  Pass();
  Append(log_, "aaaaaaaa\nbbbbbbbb\n");
  Pass();
  ReadStats st;
  Overwrite(log_, "c\n");  // shorter than the cursor
  EXPECT_EQ(Pass(&st), Lines{"c\n"});
  EXPECT_EQ(st.Truncations, 1);
  // The first bytes change while the file does not shrink below the cursor.
  {
    std::FILE* f = std::fopen(log_.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("X\nY\nZ\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(Pass(&st), (Lines{"X\n", "Y\n", "Z\n"}));
  EXPECT_EQ(st.Truncations, 1);
  EXPECT_EQ(Pass(&st), Lines{});
  EXPECT_EQ(st.Truncations, 0);
}

TEST_F(ReaderTest, BudgetIsSharedAndPendingCounted) {
  std::string a = dir_.Write("a.log", ""), b = dir_.Write("b.log", "");
  reader_.MaxLinesPerCycle = 3;
  Pass({a, b});
  Append(a, "1\n2\n3\n4\n5\n");
  Append(b, "1\n2\n3\n4\n5\n");
  std::string c = dir_.Write("c.log", "1\n");  // no cursor, never reached
  ReadStats st;
  EXPECT_EQ(Pass({a, b, c}, &st), (Lines{"1\n", "2\n", "3\n"}));
  EXPECT_EQ(st.PendingBytes, 4 + 10);
  EXPECT_EQ(st.LagLines, 7);  // 14 bytes at 2 bytes a line
  EXPECT_EQ(reader_.Snapshot().Cursor(c), nullptr);
  EXPECT_EQ(Pass({a, b, c}, &st), (Lines{"4\n", "5\n", "1\n"}));
}

TEST_F(ReaderTest, LongLinesAreDroppedWithoutBeingHeld) {
  reader_.MaxLineBytes = 100;
  Overwrite(log_, "");
  Pass();
  Append(log_, std::string(300, 'x') + "\nok\n" + std::string(150, 'y'));
  ReadStats st;
  EXPECT_EQ(Pass(&st), Lines{"ok\n"});
  EXPECT_EQ(st.LongLinesDropped, 2);
  EXPECT_EQ(st.Lines, 2);
  EXPECT_EQ(reader_.Snapshot().Cursor(log_)->Carry, "");
  Append(log_, "tail\n");  // the rest of the dropped line comes as a line of its own
  EXPECT_EQ(Pass(), Lines{"tail\n"});

  Reader big{clock_, files_};
  big.CheckpointPath = dir_.Sub("big.json");
  big.StartAtBeginning = true;
  std::string huge = dir_.Write("huge.log", std::string(300000, 'z') + "\nafter\n");
  Lines got;
  ReadStats s2 =
      big.Read({huge}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_EQ(got, Lines{"after\n"});
  EXPECT_EQ(s2.LongLinesDropped, 1);
}

TEST_F(ReaderTest, PerFileByteLimit) {
  reader_.MaxBytesPerPass = 10;
  Overwrite(log_, "");
  Pass();
  Append(log_, "aaaa\nbbbb\ncccc\n");
  ReadStats st;
  EXPECT_EQ(Pass(&st), (Lines{"aaaa\n", "bbbb\n"}));
  EXPECT_EQ(st.PendingBytes, 5);
  EXPECT_EQ(Pass(), Lines{"cccc\n"});
}

// What one pass may cost: at most the byte budget of each file, and
// nothing past the size the file had when the pass opened it, however long
// the line in progress.
struct PassBoundCase {
  std::string name{};
  int64_t max_line_bytes = 0;  // 0: the reader's default
  int64_t max_bytes_per_pass = 0;
  std::string content{};      // the file, read from its first byte
  int64_t sparse_size = 0;    // or a file of this many zero bytes, none written
  std::string during_pass{};  // appended while the first line is delivered
  Lines lines{};
  int64_t bytes = 0;
  int64_t long_lines = 0;
  int64_t pending = 0;
  Lines next_pass{};  // what the pass after it delivers
};

TEST_F(ReaderTest, PassStopsAtItsByteBudgetAndAtTheSizeFoundAtOpen) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  const std::vector<PassBoundCase> cases = {
      {.name = "long line over the byte budget",
       .max_line_bytes = 100,
       .max_bytes_per_pass = 1000,
       .content = std::string(5000, 'x') + "\nok\n",
       .bytes = 1000,
       .long_lines = 1,
       .pending = 4004},
      {.name = "line cut by the byte budget is carried, not dropped",
       .max_line_bytes = 100,
       .max_bytes_per_pass = 10,
       .content = "aaaa\nbbbbbbbb\n",
       .lines = {"aaaa\n"},
       .bytes = 10,
       .pending = 4,
       .next_pass = {"bbbbbbbb\n"}},
      {.name = "sparse 1 TiB file without a line feed",
       .sparse_size = kTiB,
       .bytes = kDefaultMaxBytesPerPass,
       .long_lines = 1,
       .pending = kTiB - kDefaultMaxBytesPerPass},
      {.name = "a line the writer completes during the pass waits for the next",
       .content = "a\nbbb",
       .during_pass = "bbb\nc\n",
       .lines = {"a\n"},
       .bytes = 5,
       .next_pass = {"bbbbbb\n", "c\n"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PassBoundCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Reader r{clock_, files_};
    r.CheckpointPath = dir_.Sub("bounds" + std::to_string(i) + ".json");
    r.StartAtBeginning = true;
    r.MaxLineBytes = c.max_line_bytes;
    r.MaxBytesPerPass = c.max_bytes_per_pass;
    const std::string path = dir_.Write("bounds" + std::to_string(i) + ".log", c.content);
    if (c.sparse_size > 0) {
      ASSERT_EQ(::truncate(path.c_str(), c.sparse_size), 0);
    }
    Lines got;
    ReadStats st = r.Read({path}, [&](std::string_view l, const std::string&) {
      if (got.empty() && !c.during_pass.empty()) Append(path, c.during_pass);
      got.emplace_back(l);
    });
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(st.Bytes, c.bytes);
    EXPECT_EQ(st.LongLinesDropped, c.long_lines);
    EXPECT_EQ(st.PendingBytes, c.pending);
    EXPECT_EQ(r.Snapshot().Cursor(path)->Offset, c.bytes);
    if (c.sparse_size > 0) continue;  // the rest is one line without end
    got.clear();
    r.Read({path}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
    EXPECT_EQ(got, c.next_pass);
  }
}

TEST_F(ReaderTest, CheckpointFileAndPruning) {
  std::string other = dir_.Write("other.log", "");
  Overwrite(log_, "abc\n");
  Pass({log_, other});
  struct stat st;
  ASSERT_EQ(::stat(reader_.CheckpointPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadCheckpoint(reader_.CheckpointPath);
  ASSERT_TRUE(loaded);
  ASSERT_NE(loaded->Cursor(log_), nullptr);
  EXPECT_EQ(loaded->Cursor(log_)->Offset, 4);
  EXPECT_EQ(loaded->Cursor(log_)->HeadLen, 4);
  EXPECT_EQ(loaded->Cursor(log_)->Head, HashBytes("abc\n"));
  EXPECT_EQ(loaded->Files.size(), 2u);
  EXPECT_EQ(loaded->SavedAt, 1700000000);
  EXPECT_EQ(loaded->Cursor(log_)->UpdatedAt, 1700000000);
  clock_.Advance(std::chrono::seconds(90));
  Pass({log_});
  loaded = LoadCheckpoint(reader_.CheckpointPath);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Files.size(), 1u);
  // Both times are the reader's clock's, taken at the pass and at the save.
  EXPECT_EQ(loaded->SavedAt, 1700000090);
  EXPECT_EQ(loaded->Cursor(log_)->UpdatedAt, 1700000090);
}

TEST(ReaderCheckpointTest, EncodingRoundTripAndRejects) {
  Checkpoint cp;
  FileCursor c;
  c.Inode = 42;
  c.Offset = 7;
  c.Carry = std::string("\x00\xff part", 7);
  c.Head = 0xfedcba9876543210ULL;  // above the signed range: must stay exact
  c.HeadLen = 256;
  ManualClock clock;
  cp.Set("/var/log/x.log", c, clock);
  std::string text = EncodeCheckpoint(cp);
  EXPECT_NE(text.find("\n  \"files\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("18364758544493064720"), std::string::npos) << text;
  nv::testing::TempDir dir;
  std::string path = dir.Write("r.json", text);
  auto back = LoadCheckpoint(path);
  ASSERT_TRUE(back);
  ASSERT_NE(back->Cursor("/var/log/x.log"), nullptr);
  EXPECT_EQ(back->Cursor("/var/log/x.log")->Carry, c.Carry);
  EXPECT_EQ(back->Cursor("/var/log/x.log")->Head, c.Head);
  EXPECT_EQ(back->Cursor("/var/log/x.log")->UpdatedAt, 1700000000);

  for (const char* bad :
       {"", "{", R"({"version":2,"files":{"/a":{"offset":1}}})", R"({"version":1})",
        R"({"version":1,"files":null})", R"({"version":1,"files":{"/a":{"offset":"x"}}})",
        R"({"version":1,"files":{"/a":{"carry":"!!"}}})"}) {
    std::string p = dir.Write("bad.json", bad);
    auto cp2 = LoadCheckpoint(p);
    ASSERT_TRUE(cp2) << bad;
    EXPECT_TRUE(cp2->Empty()) << bad;
  }
  auto missing = LoadCheckpoint(dir.Sub("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Empty());
}

TEST_F(ReaderTest, WrongVersionCheckpointIsReplaced) {
  Overwrite(log_, "abc\n");
  std::string cp = reader_.CheckpointPath;
  ASSERT_TRUE(MkdirAll(dir_.Sub("state"), 0755));
  Overwrite(cp, R"({"version":2,"saved_at":1,"files":{}})");
  EXPECT_EQ(Pass(), Lines{});  // fresh: starts at the end
  auto loaded = LoadCheckpoint(cp);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Version, 1);
  EXPECT_EQ(loaded->Cursor(log_)->Offset, 4);
}

// A uid that owns nothing on the host, standing for the web server's user.
constexpr uid_t kOtherUid = 12345;

// Each case builds its tree under its own directory D and follows D/<path>.
struct LinkCase {
  std::string name;
  std::function<void(const nv::testing::TempDir& t, const std::string& d)> build;
  std::string path;
  bool read = false;    // "x\n" delivered
  std::string refused;  // part of the refusal message, {D} for D; empty: none
  int64_t file_errors = 0;
};

TEST_F(ReaderTest, SymbolicLinksFollowedOnlyWhenRootOwnsLinkAndTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and files to another uid";
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  auto give = [](const std::string& p) {  // no link is followed
    ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherUid), 0) << p;
  };
  auto mkdir = [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; };
  const std::vector<LinkCase> cases = {
      {"regular file", [](auto& t, auto& d) { t.Write(d + "/access.log", "x\n"); }, "access.log",
       true, "", 0},
      {"regular file owned by another uid (logrotate makes them www-data's)",
       [&](auto& t, auto& d) { give(t.Write(d + "/access.log", "x\n")); }, "access.log", true, "",
       0},
      {"root's link to root's file",
       [&](auto& t, auto& d) { link(t.Write(d + "/real.log", "x\n"), t.Sub(d + "/access.log")); },
       "access.log", true, "", 0},
      {"root's relative link",
       [&](auto& t, auto& d) {
         t.Write(d + "/real.log", "x\n");
         mkdir(t.Sub(d + "/sub"));
         link("../real.log", t.Sub(d + "/sub/access.log"));
       },
       "sub/access.log", true, "", 0},
      {"root's link to a log directory",
       [&](auto& t, auto& d) {
         t.Write(d + "/volume/nginx/access.log", "x\n");
         link(t.Sub(d + "/volume/nginx"), t.Sub(d + "/nginx"));
       },
       "nginx/access.log", true, "", 0},
      {"root's links in a chain",
       [&](auto& t, auto& d) {
         t.Write(d + "/real.log", "x\n");
         link("real.log", t.Sub(d + "/middle.log"));
         link(t.Sub(d + "/middle.log"), t.Sub(d + "/access.log"));
       },
       "access.log", true, "", 0},
      {"link owned by another uid",
       [&](auto& t, auto& d) {
         link(t.Write(d + "/secret", "x\n"), t.Sub(d + "/access.log"));
         give(t.Sub(d + "/access.log"));
       },
       "access.log", false, "access.log is a symbolic link owned by uid 12345, not root — not read",
       1},
      {"root's link to a file owned by another uid",
       [&](auto& t, auto& d) {
         std::string theirs = t.Write(d + "/theirs.log", "x\n");
         give(theirs);
         link(theirs, t.Sub(d + "/access.log"));
       },
       "access.log", false,
       "access.log is a symbolic link to {D}/theirs.log, which is owned by uid 12345, not root — "
       "not read",
       1},
      {"log directory link owned by another uid",
       [&](auto& t, auto& d) {
         t.Write(d + "/volume/access.log", "x\n");
         link(t.Sub(d + "/volume"), t.Sub(d + "/nginx"));
         give(t.Sub(d + "/nginx"));
       },
       "nginx/access.log", false,
       "nginx/access.log: {D}/nginx is a symbolic link owned by uid 12345, not root — not read", 1},
      {"root's link to a directory owned by another uid",
       [&](auto& t, auto& d) {
         t.Write(d + "/volume/access.log", "x\n");
         give(t.Sub(d + "/volume"));
         link(t.Sub(d + "/volume"), t.Sub(d + "/nginx"));
       },
       "nginx/access.log", false,
       "nginx/access.log: {D}/nginx is a symbolic link to {D}/volume, which is owned by uid 12345",
       1},
      {"root's link to a link owned by another uid",
       [&](auto& t, auto& d) {
         link(t.Write(d + "/secret", "x\n"), t.Sub(d + "/planted"));
         give(t.Sub(d + "/planted"));
         link(t.Sub(d + "/planted"), t.Sub(d + "/access.log"));
       },
       "access.log", false,
       "{D}/planted is a symbolic link owned by uid 12345, not root — not read", 1},
      {"hard link to root's file (a second name the web server's user made)",
       [&](auto& t, auto& d) {
         ASSERT_EQ(
             ::link(t.Write(d + "/secret", "x\n", 0600).c_str(), t.Sub(d + "/access.log").c_str()),
             0);
       },
       "access.log", false, "access.log has 2 names (a hard link) — not read", 1},
      {"root's dangling link: missing, like a file not yet written",
       [&](auto& t, auto& d) { link(t.Sub(d + "/nowhere.log"), t.Sub(d + "/access.log")); },
       "access.log", false, "", 0},
      {"root's links in a loop: an error, not a refusal",
       [&](auto& t, auto& d) {
         link("b.log", t.Sub(d + "/a.log"));
         link("a.log", t.Sub(d + "/b.log"));
       },
       "a.log", false, "", 1},
  };
  reader_.StartAtBeginning = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LinkCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string d = "c" + std::to_string(i);
    ASSERT_EQ(::mkdir(dir_.Sub(d).c_str(), 0755), 0);
    c.build(dir_, d);
    std::string path = dir_.Sub(d + "/" + c.path);
    ReadStats st;
    EXPECT_EQ(Pass({path}, &st), c.read ? Lines{"x\n"} : Lines{});
    EXPECT_EQ(st.FileErrors, c.file_errors);
    if (c.refused.empty()) {
      EXPECT_TRUE(st.Refused.empty()) << st.Refused[0].Reason;
    } else {
      ASSERT_EQ(st.Refused.size(), 1u);
      EXPECT_EQ(st.Refused[0].Path, path);
      EXPECT_TRUE(st.Refused[0].Reason.starts_with("webstats: " + path)) << st.Refused[0].Reason;
      std::string want = c.refused;
      for (auto at = want.find("{D}"); at != std::string::npos; at = want.find("{D}"))
        want.replace(at, 3, dir_.Sub(d));
      EXPECT_NE(st.Refused[0].Reason.find(want), std::string::npos) << st.Refused[0].Reason;
      EXPECT_EQ(reader_.Snapshot().Cursor(path), nullptr);
    }
  }
}

// A followed link is read as the file it leads to, and a link swapped for
// one planted by another uid stops the reading there.
TEST_F(ReaderTest, LinkReplacedByAPlantedOneIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  std::string real = dir_.Write("volume/access.log", "");
  std::string secret = dir_.Write("secret", "root:x:0:0\n");
  std::string path = dir_.Sub("access.log");
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  EXPECT_EQ(Pass({path}), Lines{});
  Append(real, "1\n");
  EXPECT_EQ(Pass({path}), Lines{"1\n"});
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
  ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0);
  ReadStats st;
  EXPECT_EQ(Pass({path}, &st), Lines{});
  EXPECT_EQ(st.Refused.size(), 1u);
  EXPECT_EQ(reader_.Snapshot().Cursor(path)->Offset, 2);  // kept as it was
}

TEST_F(ReaderTest, DirectoriesAndPipesArePassedOver) {
  ASSERT_EQ(::mkdir(dir_.Sub("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir_.Sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir_.Sub("real").c_str(), dir_.Sub("linkdir").c_str()), 0);
  ReadStats st;
  EXPECT_EQ(Pass({dir_.Sub("fifo"), dir_.Sub("real"), dir_.Sub("linkdir"), "/"}, &st), Lines{});
  EXPECT_EQ(st.FileErrors, 0);
  EXPECT_TRUE(st.Refused.empty());
}

TEST_F(ReaderTest, MissingFilesKeepTheirCursorUntilDropped) {
  Overwrite(log_, "abc\n");
  Pass();
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  Reader r2{clock_, files_};  // no kept descriptor: the file is simply missing
  r2.CheckpointPath = reader_.CheckpointPath;
  ReadStats st = r2.Read({log_}, [](std::string_view, const std::string&) {});
  ASSERT_TRUE(r2.Save());
  EXPECT_EQ(st.FileErrors, 0);
  ASSERT_NE(r2.Snapshot().Cursor(log_), nullptr);
  EXPECT_EQ(r2.Snapshot().Cursor(log_)->Offset, 4);
}

TEST_F(ReaderTest, EndedPassResumesWhereItStopped) {
  reader_.StartAtBeginning = true;
  std::string other = dir_.Write("other.log", "o1\no2\n");
  Overwrite(log_, "a\nb\nc\nd\n");
  reader_.EndPass();  // outside a pass: nothing to end
  Lines got;
  ReadStats st = reader_.Read({log_, other}, [&](std::string_view l, const std::string&) {
    got.emplace_back(l);
    if (got.size() == 2) reader_.EndPass();
  });
  EXPECT_EQ(got, (Lines{"a\n", "b\n"}));
  EXPECT_EQ(st.Lines, 2);
  EXPECT_EQ(st.PendingBytes, 4);
  ASSERT_TRUE(reader_.Save());
  // Another reader from the saved cursors gets the rest, once.
  Reader next{clock_, files_};
  next.CheckpointPath = reader_.CheckpointPath;
  got.clear();
  next.Read({log_, other}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_EQ(got, (Lines{"c\n", "d\n", "o1\n", "o2\n"}));
  got.clear();
  next.Read({log_, other}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_EQ(got, Lines{});
}

// A pass asked to stop makes no further read of an over-long line it is
// passing over (no line is delivered whose callback could end the pass),
// and so no further file.
TEST_F(ReaderTest, StoppedPassPassesOverNoMoreThanTheReadInHand) {
  reader_.StartAtBeginning = true;
  reader_.MaxLineBytes = 100;
  const std::string junk1 = dir_.Write("junk1.log", std::string(1 << 20, 'x'));
  const std::string junk2 = dir_.Write("junk2.log", std::string(1 << 20, 'y'));
  Context stop = Context::Background().WithCancel();
  stop.Cancel();
  ReadStats st = reader_.Read(
      {junk1, junk2}, [](std::string_view, const std::string&) {}, &stop);
  EXPECT_EQ(st.Bytes, 65536);
  EXPECT_EQ(reader_.Snapshot().Cursor(junk1)->Offset, 65536);
  EXPECT_EQ(reader_.Snapshot().Cursor(junk2), nullptr);

  const std::string mixed = dir_.Write("mixed.log", "m\n" + std::string(1 << 20, 'x'));
  Context mixed_stop = Context::Background().WithCancel();
  st = reader_.Read(
      {mixed}, [&](std::string_view, const std::string&) { mixed_stop.Cancel(); }, &mixed_stop);
  EXPECT_EQ(st.Bytes, 65536);  // the read in hand, not the megabyte
  EXPECT_EQ(st.Lines, 1);
}

TEST_F(ReaderTest, SaveFailureIsReportedAndCursorsKept) {
  dir_.Write("blocker", "");
  reader_.CheckpointPath = dir_.Sub("blocker/reader.json");
  Overwrite(log_, "");
  reader_.Read({log_}, [](std::string_view, const std::string&) {});
  EXPECT_FALSE(reader_.Save());
  Append(log_, "x\n");
  Lines got;
  reader_.Read({log_}, [&](std::string_view l, const std::string&) { got.emplace_back(l); });
  EXPECT_FALSE(reader_.Save());
  EXPECT_EQ(got, Lines{"x\n"});
}

}  // namespace
}  // namespace nv::webstats
