#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/crash_points.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

TEST(Files, AtomicReplaceSetsModeAndLeavesNoTemporary) {
  nv::testing::TempDir dir;
  std::string p = dir.Sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(Files, AtomicWriteFailureKeepsOldFile) {
  nv::testing::TempDir dir;
  std::string p = dir.Sub("f");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  // The rename target is a non-empty directory: the write fails after the
  // temporary file was written, and the old contents stay in place.
  std::string blocked = dir.Sub("d");
  ASSERT_TRUE(MkdirAll(blocked + "/x", 0755));
  auto st = WriteFileAtomic(blocked, "new", 0644);
  EXPECT_FALSE(st);
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(dir.path()), 2);  // f and d, no leftover temporary
}

TEST(Files, InPlaceKeepsExistingMode) {
  nv::testing::TempDir dir;
  std::string p = dir.Write("f", "x", 0640);
  ASSERT_TRUE(WriteFileInPlace(p, "yy", 0600));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(p), "yy");
}

TEST(Files, ReadErrorsReadLikeTheSystem) {
  nv::testing::TempDir dir;
  auto r = ReadFile(dir.Sub("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.Sub("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
  std::string big = dir.Write("big", std::string(100, 'x'));
  auto capped = ReadFile(big, 10);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(ErrorCode::kTooLarge));
}

// A node file replaced by a FIFO or a directory is refused, never waited
// on: without a writer, opening a FIFO waits for one; with a writer that
// writes nothing, the read waits. The read runs aside and a few seconds
// bound it; past the bound it counts as hung and the FIFO is released.
TEST(Files, ReadFileRefusesWhatIsNotARegularFileWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at, int* held)> make;
    const char* want;  // the content read, or nullptr when refused
  };
  const std::vector<Case> cases = {
      {"a FIFO without a writer",
       [](const std::string& at, int*) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, nullptr},
      {"a FIFO a writer holds open",
       [](const std::string& at, int* held) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         *held = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(*held, 0);
       },
       nullptr},
      {"a directory", [](const std::string& at, int*) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
       nullptr},
      {"a link to a regular file",
       [](const std::string& at, int*) {
         ASSERT_EQ(::symlink((at + ".real").c_str(), at.c_str()), 0);
         ASSERT_TRUE(WriteFileAtomic(at + ".real", "{}", 0600));
       },
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nv::testing::TempDir dir;
    const std::string at = dir.Sub("agent.json");
    int held = -1;
    c.make(at, &held);
    auto read = std::async(std::launch::async, [&] { return ReadFile(at); });
    const bool hung = read.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    if (hung) {
      // A writer that comes and goes ends the wait: the open returns, the
      // read sees the end.
      int writer = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (held >= 0) ::close(held);
      held = -1;
      if (writer >= 0) ::close(writer);
    }
    auto got = read.get();
    if (held >= 0) ::close(held);
    EXPECT_FALSE(hung) << "the read waited on what it found";
    if (!got) {
      EXPECT_EQ(c.want, nullptr) << got.error().message();
      EXPECT_EQ(got.error().message(), "open " + at + ": not a regular file");
      EXPECT_TRUE(got.error().Is(ErrorCode::kUnsupported));
    } else {
      EXPECT_NE(c.want, nullptr) << "read " << Quote(*got);
      if (c.want != nullptr) {
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

TEST(Files, MkdirAllCreatesParentsAndRefusesFiles) {
  nv::testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b/c"), 0750));
  EXPECT_TRUE(FileExists(dir.Sub("a/b/c")));
  dir.Write("file", "x");
  EXPECT_FALSE(MkdirAll(dir.Sub("file/sub"), 0755));
}

WriteOptions Opts(const std::function<void(WriteOptions&)>& set) {
  WriteOptions o;
  set(o);
  return o;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Stat StatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Each case prepares the directory, writes "f" with its options and checks
// what stands there afterwards; no case may leave a temporary file behind.
struct OptionCase {
  const char* name;
  std::function<void(const std::string& dir)> setup;
  WriteOptions options;
  bool ok;
  std::function<void(const std::string& dir, const Status& st)> check;
};

TEST(Files, AtomicWriteOptions) {
  const bool root = ::geteuid() == 0;
  std::vector<OptionCase> cases = {
      {"no-replace creates a missing file", nullptr, Opts([](WriteOptions& o) {
         o.mode = 0640;
         o.no_replace = true;
       }),
       true,
       [](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
         EXPECT_EQ(StatOf(d + "/f").mode, 0640u);
       }},
      {"no-replace refuses an existing file",
       [](const std::string& d) { ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0644)); },
       Opts([](WriteOptions& o) { o.no_replace = true; }), false,
       [](const std::string& d, const Status& st) {
         EXPECT_TRUE(st.error().Is(ErrorCode::kExists)) << st.error().message();
         EXPECT_EQ(*ReadFile(d + "/f"), "old");
       }},
      {"no-replace refuses a dangling link",
       [](const std::string& d) { ASSERT_EQ(::symlink("nowhere", (d + "/f").c_str()), 0); },
       Opts([](WriteOptions& o) { o.no_replace = true; }), false,
       [](const std::string& d, const Status&) { EXPECT_FALSE(FileExists(d + "/nowhere")); }},
      {"owner and mode of the old file kept",
       [root](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0604));
         if (root) {
           ASSERT_EQ(::chown((d + "/f").c_str(), 1234, 2345), 0);
         }
       },
       Opts([](WriteOptions& o) {
         o.mode = 0600;
         o.keep_owner_and_mode = true;
       }),
       true,
       [root](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.mode, 0604u);
         if (root) {
           EXPECT_EQ(s.uid, 1234u);
           EXPECT_EQ(s.gid, 2345u);
         }
       }},
      {"without keep the given mode and the writer's owner win",
       [root](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0604));
         if (root) {
           ASSERT_EQ(::chown((d + "/f").c_str(), 1234, 2345), 0);
         }
       },
       Opts([](WriteOptions& o) { o.mode = 0600; }), true,
       [](const std::string& d, const Status&) {
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.mode, 0600u);
         EXPECT_EQ(s.uid, ::geteuid());
       }},
      {"a link at the target is replaced, its target never written",
       [](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/victim", "secret", 0600));
         ASSERT_EQ(::symlink((d + "/victim").c_str(), (d + "/f").c_str()), 0);
       },
       Opts([](WriteOptions& o) {
         o.mode = 0644;
         o.keep_owner_and_mode = true;
       }),
       true,
       [](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/victim"), "secret");
         EXPECT_EQ(StatOf(d + "/victim").mode, 0600u);
         struct stat st {};
         ASSERT_EQ(::lstat((d + "/f").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0644u) << "a link's target passes on no mode";
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
       }},
      {"the group is set", nullptr, Opts([](WriteOptions& o) {
         o.mode = 0640;
         o.group = 4321;
       }),
       root,
       [root](const std::string& d, const Status&) {
         if (!root) return;
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.gid, 4321u);
         EXPECT_EQ(s.mode, 0640u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nv::testing::TempDir dir;
    if (c.setup) c.setup(dir.path());
    const int before = CountEntries(dir.path());
    auto st = WriteFileAtomic(dir.path() + "/f", "new", c.options);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    c.check(dir.path(), st);
    EXPECT_EQ(CountEntries(dir.path()), before + (c.ok && before == 0 ? 1 : 0));
  }
}

TEST(Files, AtomicWriteThroughDirectoryDescriptor) {
  nv::testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("real"), 0755));
  ASSERT_TRUE(MkdirAll(dir.Sub("other"), 0755));
  UniqueFd dfd(::open(dir.Sub("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dfd.valid());
  // The name the caller shows is swapped for a link after the directory was
  // opened: the write still lands in the opened directory.
  ASSERT_EQ(::symlink(dir.Sub("other").c_str(), dir.Sub("shown").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("shown/f"), "x", Opts([&](WriteOptions& o) {
                                o.mode = 0600;
                                o.dir_fd = dfd.get();
                              })));
  EXPECT_EQ(*ReadFile(dir.Sub("real/f")), "x");
  EXPECT_FALSE(FileExists(dir.Sub("other/f")));
  EXPECT_EQ(CountEntries(dir.Sub("real")), 1);
}

TEST(Files, AtomicWriteFromFillErrorKeepsTarget) {
  nv::testing::TempDir dir;
  std::string p = dir.Write("f", "old");
  auto st = WriteFileAtomicFrom(p, WriteOptions{}, [](int fd, const std::string& tmp) -> Status {
    if (auto s = WriteAll(fd, "half", tmp); !s) return s;
    return Fail(Error("source broke off"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "source broke off");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(Files, StagedSetIsAllOrNothing) {
  nv::testing::TempDir dir;
  const std::string journal = dir.Sub("j/journal");
  std::string a = dir.Write("a", "old-a");
  std::string b = dir.Sub("b");
  {
    // The third file's directory is missing: the set is dropped unused.
    StagedFiles set(journal);
    ASSERT_TRUE(set.Add(a, "new-a", Opts([](WriteOptions& o) { o.mode = 0600; })));
    ASSERT_TRUE(set.Add(b, "new-b", WriteOptions{}));
    EXPECT_FALSE(set.Add(dir.Sub("missing/c"), "new-c", WriteOptions{}));
  }
  EXPECT_EQ(*ReadFile(a), "old-a");
  EXPECT_FALSE(FileExists(b));
  EXPECT_EQ(CountEntries(dir.path()), 2);  // a, and the journal's directory
  EXPECT_FALSE(FileExists(journal));

  StagedFiles set(journal);
  ASSERT_TRUE(set.Add(a, "new-a", Opts([](WriteOptions& o) { o.mode = 0600; })));
  ASSERT_TRUE(set.Add(b, "new-b", Opts([](WriteOptions& o) { o.mode = 0640; })));
  EXPECT_EQ(*ReadFile(a), "old-a") << "nothing replaced before the commit";
  ASSERT_TRUE(set.Commit());
  EXPECT_EQ(*ReadFile(a), "new-a");
  EXPECT_EQ(*ReadFile(b), "new-b");
  EXPECT_EQ(StatOf(a).mode, 0600u);
  EXPECT_EQ(StatOf(b).mode, 0640u);
  EXPECT_EQ(CountEntries(dir.path()), 3);
  EXPECT_FALSE(FileExists(journal));
}

// What stands in a directory, entry by entry: kind, mode and bytes (a
// link's target), so that two states compare whole.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      char buf[256];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      what += "-> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      what += ReadFile(path).value_or("<unreadable>");
    }
    out[name] = what;
  }
  closedir(d);
  return out;
}

// A set over two directories: a file replaced, a file made, a link replaced
// (never followed). Its steps are counted by the step hook; at each one the
// commit is made to fail, or its process is killed and the recovery runs
// as the next start would, or the recovery itself is killed at each of its
// steps and runs again. Every time the two directories end as they were or
// as the set makes them, with nothing of the change left beside them.
TEST(Files, StagedSetEndsAllOldOrAllNewWhereverItStops) {
  // In memory: the steps are the same, and the flushes of a sweep are free.
  nv::testing::ScopedEnv in_memory(
      "TMPDIR", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : Getenv("TMPDIR"));
  nv::testing::TempDir dir;
  const std::string one = dir.Sub("one"), two = dir.Sub("two");
  const std::string journal = dir.Sub("var/journal");
  auto reset = [&] {
    std::filesystem::remove_all(one);
    std::filesystem::remove_all(two);
    ASSERT_TRUE(MkdirAll(one, 0755));
    ASSERT_TRUE(MkdirAll(two, 0755));
    ASSERT_TRUE(WriteFileInPlace(one + "/key", "old key", 0600));
    ASSERT_TRUE(WriteFileInPlace(dir.Sub("elsewhere"), "not ours", 0644));
    ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), (two + "/conf").c_str()), 0);
  };
  auto write = [&]() -> Status {
    StagedFiles set(journal);
    for (auto [path, bytes] : {std::pair{one + "/key", "new key"},
                               {one + "/made", "new made"},
                               {two + "/conf", "new conf"}}) {
      if (auto st = set.Add(path, bytes, WriteOptions{}); !st) return st;
    }
    return set.Commit();
  };
  auto state = [&] { return std::make_pair(Listing(one), Listing(two)); };
  reset();
  const auto old_state = state();
  ASSERT_TRUE(write());
  const auto new_state = state();
  ASSERT_NE(old_state, new_state);
  EXPECT_EQ(*ReadFile(dir.Sub("elsewhere")), "not ours");

  // Runs body with the step hook at its n-th step (from 0): act is called
  // there. Returns whether the n-th step was reached.
  auto at_step = [](int n, const std::function<bool()>& act, const std::function<void()>& body) {
    int seen = 0;
    bool reached = false;
    testhooks::SetAtStep([&](std::string_view, const std::string&) {
      if (seen++ != n) return true;
      reached = true;
      return act();
    });
    body();
    testhooks::SetAtStep(nullptr);
    return reached;
  };
  auto whole = [&](const std::string& how) {
    const auto now = state();
    EXPECT_TRUE(now == old_state || now == new_state) << how;
    EXPECT_FALSE(FileExists(journal)) << how;
    EXPECT_EQ(*ReadFile(dir.Sub("elsewhere")), "not ours") << how;
    return now == new_state;
  };

  int steps = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(fmt::format("step {}", k));
    reset();
    Status st;
    if (!at_step(
            k, [] { return false; }, [&] { st = write(); })) {
      steps = k;
      break;
    }
    // A failure is reported and leaves the old files, or comes after the
    // switch and leaves the new ones; a journal left is finished next start.
    ASSERT_TRUE(RecoverStagedFiles(journal));
    EXPECT_EQ(whole("failed"), st.has_value()) << (st ? "" : st.error().message());

    // Every step from there on refused (the file system turned read-only,
    // say): putting back fails too, and the next start finishes.
    reset();
    int seen = 0;
    testhooks::SetAtStep([&](std::string_view, const std::string&) { return seen++ < k; });
    st = write();
    testhooks::SetAtStep(nullptr);
    ASSERT_TRUE(RecoverStagedFiles(journal));
    EXPECT_EQ(whole("refused from there on"), st.has_value()) << (st ? "" : st.error().message());

    reset();
    ASSERT_TRUE(nv::testing::KilledAtStep(k, [&] { (void)write(); }));
    auto recovered = RecoverStagedFiles(journal);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(whole("killed"), *recovered == StagedRecovery::kCompleted);

    for (int j = 0;; ++j) {
      SCOPED_TRACE(fmt::format("recovery killed at its step {}", j));
      reset();
      ASSERT_TRUE(nv::testing::KilledAtStep(k, [&] { (void)write(); }));
      if (!nv::testing::KilledAtStep(j, [&] { (void)RecoverStagedFiles(journal); })) break;
      ASSERT_TRUE(RecoverStagedFiles(journal));
      whole("recovery killed");
    }
  }
  EXPECT_GT(steps, 6);
  EXPECT_EQ(RecoverStagedFiles(dir.Sub("var/none")).value(), StagedRecovery::kNothing);
  EXPECT_FALSE(FileExists(dir.Sub("var/none.lock"))) << "a look for a journal creates nothing";
}

// A directory where a file goes cannot be replaced by it: the commit fails
// before anything changes. A journal left by a change cut short stops the
// next set until it is recovered; a set under way keeps the recovery off.
TEST(Files, StagedSetRefusalsChangeNothing) {
  nv::testing::TempDir dir;
  const std::string journal = dir.Sub("journal");
  const std::string a = dir.Write("d/a", "old-a");
  ASSERT_TRUE(MkdirAll(dir.Sub("d/b"), 0755));
  {
    StagedFiles set(journal);
    ASSERT_TRUE(set.Add(a, "new-a", WriteOptions{}));
    ASSERT_TRUE(set.Add(dir.Sub("d/b"), "new-b", WriteOptions{}));
    auto st = set.Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "replace " + dir.Sub("d/b") + ": is a directory");
  }
  EXPECT_EQ(*ReadFile(a), "old-a");
  EXPECT_EQ(CountEntries(dir.Sub("d")), 2);
  EXPECT_FALSE(FileExists(journal));

  {
    StagedFiles busy(journal);
    ASSERT_TRUE(busy.Add(a, "new-a", WriteOptions{}));
    auto busy_look = RecoverStagedFiles(journal);
    ASSERT_TRUE(busy_look) << busy_look.error().message();
    EXPECT_EQ(*busy_look, StagedRecovery::kBusy);
    StagedFiles second(journal);
    auto st = second.Add(dir.Sub("d/c"), "c", WriteOptions{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorCode::kUnavailable)) << st.error().message();
  }
  EXPECT_EQ(*ReadFile(a), "old-a");

  ASSERT_TRUE(WriteFileInPlace(journal, R"({"state":"staging","files":[]})", 0600));
  StagedFiles blocked(journal);
  auto st = blocked.Add(a, "new-a", WriteOptions{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kExists)) << st.error().message();
  EXPECT_EQ(RecoverStagedFiles(journal).value(), StagedRecovery::kPutBack);
  EXPECT_TRUE(blocked.Add(a, "new-a", WriteOptions{}));

  // A journal can only name files beside its targets.
  ASSERT_TRUE(WriteFileInPlace(dir.Sub("forged"),
                               R"({"state":"switching","files":[{"path":")" + a +
                                   R"(","temp":"../../x","aside":"","existed":false}]})",
                               0600));
  auto forged = RecoverStagedFiles(dir.Sub("forged"));
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().message().find("outside its directory"), std::string::npos);
}

// A reader that holds a set's files sees them all old or all new: a change
// cut short is finished before the hold is taken, a set written while the
// hold lasts is switched only once it has ended, and while a set is being
// written there is no hold.
TEST(Files, AReaderHoldingStagedFilesNeverSeesThemSwitched) {
  nv::testing::TempDir dir;
  const std::string journal = dir.Sub("var/journal");
  const std::string a = dir.Write("d/a", "old-a"), b = dir.Write("e/b", "old-b");
  auto write_set = [&](std::string_view tag) {
    StagedFiles set(journal);
    Status st = set.Add(a, std::string(tag) + "-a", WriteOptions{});
    if (st) st = set.Add(b, std::string(tag) + "-b", WriteOptions{});
    if (st) st = set.Commit();
    return st;
  };
  // Killed between its two renames.
  const pid_t child = ::fork();
  if (child == 0) {
    testhooks::SetAtStep([&](std::string_view step, const std::string& path) {
      if (step == "rename" && path == b) ::raise(SIGKILL);
      return true;
    });
    (void)write_set("cut");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(*ReadFile(a), "cut-a");
  {
    auto hold = HoldStagedFilesForReading(journal);
    ASSERT_TRUE(hold) << hold.error().message();
    EXPECT_EQ(hold->recovered, StagedRecovery::kPutBack);
    ASSERT_TRUE(hold->lock.valid());
    EXPECT_EQ(*ReadFile(a), "old-a");
    std::promise<void> starting;
    auto writer = std::async(std::launch::async, [&] {
      starting.set_value();
      return write_set("new");
    });
    starting.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*ReadFile(a), "old-a");
    EXPECT_EQ(*ReadFile(b), "old-b");
    // A reader that writes from what it read may while nothing switched.
    auto again = HoldStagedFilesUnchanged(journal, hold->generation);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again && (*again)->valid());
    const std::string read_at = hold->generation;
    hold->lock.reset();
    again->reset();
    Status written = writer.get();
    ASSERT_TRUE(written) << written.error().message();
    // Once a set was switched, no longer.
    auto stale = HoldStagedFilesUnchanged(journal, read_at);
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_FALSE(*stale);
  }
  EXPECT_EQ(*ReadFile(a), "new-a");
  EXPECT_EQ(*ReadFile(b), "new-b");
  auto fresh = HoldStagedFilesForReading(journal);
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto held = HoldStagedFilesUnchanged(journal, fresh->generation);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  fresh->lock.reset();
  held->reset();

  StagedFiles busy(journal);
  ASSERT_TRUE(busy.Add(a, "busy-a", WriteOptions{}));
  auto none = HoldStagedFilesForReading(journal);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->recovered, StagedRecovery::kBusy);
  EXPECT_FALSE(none->lock.valid());
}

// A uid that owns nothing on the host, standing for the web server's user.
constexpr uid_t kWriterUid = 12345;

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The error has code and holds part, in which {D} stands for d.
void ExpectError(const Error& e, ErrorCode code, std::string part, const std::string& d) {
  EXPECT_EQ(e.code(), code) << e.message();
  for (auto at = part.find("{D}"); at != std::string::npos; at = part.find("{D}"))
    part.replace(at, 3, d);
  EXPECT_NE(e.message().find(part), std::string::npos) << e.message();
}

// Each case builds its tree under its own directory D and opens D/<path>.
struct NoFollowCase {
  std::string name;
  std::function<void(const testing::TempDir& t, const std::string& d)> build;
  std::string path;
  std::string content;  // what is read; empty: the open fails
  ErrorCode code = ErrorCode::kUnknown;
  std::string message;  // part of the error, {D} for D
};

TEST(Files, OpenRegularNoFollowReadsOnlyWhatNoOtherUserRedirected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and files to another uid";
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kWriterUid, kWriterUid), 0); };
  auto secret = [](const testing::TempDir& t, const std::string& d) {
    return t.Write(d + "/shadow", "root:$y$secret:19000::::::\n", 0600);
  };
  const std::vector<NoFollowCase> cases = {
      {"the writer's own log", [&](auto& t, auto& d) { give(t.Write(d + "/access.log", "ok\n")); },
       "access.log", "ok\n", ErrorCode::kUnknown, ""},
      {"planted link at the log",
       [&](auto& t, auto& d) {
         link(secret(t, d), t.Sub(d + "/access.log"));
         give(t.Sub(d + "/access.log"));
       },
       "access.log", "", ErrorCode::kPermission,
       "access.log is a symbolic link owned by uid 12345, not root — not read"},
      {"planted dangling link is refused, not missing",
       [&](auto& t, auto& d) {
         link(t.Sub(d + "/nowhere"), t.Sub(d + "/access.log"));
         give(t.Sub(d + "/access.log"));
       },
       "access.log", "", ErrorCode::kPermission, "is a symbolic link owned by uid 12345"},
      {"planted link at a directory on the way",
       [&](auto& t, auto& d) {
         t.Write(d + "/etc/access.log", "secret\n", 0600);
         link(t.Sub(d + "/etc"), t.Sub(d + "/site"));
         give(t.Sub(d + "/site"));
       },
       "site/access.log", "", ErrorCode::kPermission,
       "site/access.log: {D}/site is a symbolic link owned by uid 12345"},
      {"root's link to root's file (a log moved by the administrator)",
       [&](auto& t, auto& d) { link(t.Write(d + "/real.log", "moved\n"), t.Sub(d + "/access.log")); },
       "access.log", "moved\n", ErrorCode::kUnknown, ""},
      {"root's link to a link the writer planted",
       [&](auto& t, auto& d) {
         link(secret(t, d), t.Sub(d + "/planted"));
         give(t.Sub(d + "/planted"));
         link(t.Sub(d + "/planted"), t.Sub(d + "/access.log"));
       },
       "access.log", "", ErrorCode::kPermission, "{D}/planted is a symbolic link owned by uid 12345"},
      {"root's link to the writer's file",
       [&](auto& t, auto& d) {
         std::string theirs = t.Write(d + "/theirs", "x\n");
         give(theirs);
         link(theirs, t.Sub(d + "/access.log"));
       },
       "access.log", "", ErrorCode::kPermission, "which is owned by uid 12345, not root"},
      {"hard link to a secret (a second name of a file the writer cannot read)",
       [&](auto& t, auto& d) {
         ASSERT_EQ(::link(secret(t, d).c_str(), t.Sub(d + "/access.log").c_str()), 0);
       },
       "access.log", "", ErrorCode::kPermission, "access.log has 2 names (a hard link) — not read"},
      {"hard link to root's link",
       [&](auto& t, auto& d) {
         link(secret(t, d), t.Sub(d + "/roots-link"));
         ASSERT_EQ(::linkat(AT_FDCWD, t.Sub(d + "/roots-link").c_str(), AT_FDCWD,
                            t.Sub(d + "/access.log").c_str(), 0),
                   0);
       },
       "access.log", "", ErrorCode::kPermission, "symbolic link with 2 names"},
      {"a pipe is not opened for reading (it would hang)",
       [&](auto& t, auto& d) { ASSERT_EQ(::mkfifo(t.Sub(d + "/access.log").c_str(), 0644), 0); },
       "access.log", "", ErrorCode::kUnsupported, "not a regular file"},
      {"root's link to a device",
       [&](auto& t, auto& d) { link("/dev/zero", t.Sub(d + "/access.log")); }, "access.log", "",
       ErrorCode::kUnsupported, "not a regular file"},
      {"a directory", [&](auto& t, auto& d) { ASSERT_TRUE(MkdirAll(t.Sub(d + "/access.log"), 0755)); },
       "access.log", "", ErrorCode::kUnsupported, "not a regular file"},
      {"missing", [](auto&, auto&) {}, "access.log", "", ErrorCode::kNotFound,
       "open {D}/access.log: no such file or directory"},
      {"root's dangling link: missing",
       [&](auto& t, auto& d) { link(t.Sub(d + "/nowhere"), t.Sub(d + "/access.log")); },
       "access.log", "", ErrorCode::kNotFound, "no such file or directory"},
  };
  testing::TempDir t;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NoFollowCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string d = "c" + std::to_string(i);
    ASSERT_TRUE(MkdirAll(t.Sub(d), 0755));
    c.build(t, d);
    auto fd = OpenRegularNoFollow(t.Sub(d + "/" + c.path));
    if (!c.content.empty()) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(ReadAllFd(fd->get()), c.content);
      continue;
    }
    ASSERT_FALSE(fd);
    ExpectError(fd.error(), c.code, c.message, t.Sub(d));
  }
}

// Each case builds its tree under its own directory D and makes D/<path>.
struct EnsureCase {
  std::string name;
  std::function<void(const testing::TempDir& t, const std::string& d)> build;
  std::string path;
  // Success: the regular file that then stands under D, what it holds and
  // its mode. Failure (file empty): the error's code and part of its text,
  // {D} for D.
  std::string file;
  std::string content;
  mode_t mode = 0;
  ErrorCode code = ErrorCode::kUnknown;
  std::string message{};
  // Under D: what must not exist afterwards (where a refused link leads).
  std::string absent{};
};

TEST(Files, EnsureRegularNoFollowCreatesOnlyWhereNoOtherUserRedirected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories to another uid";
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  auto give = [](const std::string& p) {
    ASSERT_EQ(::lchown(p.c_str(), kWriterUid, kWriterUid), 0);
  };
  // A link made by the writer.
  auto plant = [&](const std::string& target, const std::string& at) {
    link(target, at);
    give(at);
  };
  auto dir = [](const std::string& p) { ASSERT_TRUE(MkdirAll(p, 0755)) << p; };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t made = 0640 & ~mask;
  std::string deep;
  for (int i = 0; i < 48; ++i) deep += "d/";
  deep += "error.log";
  const std::vector<EnsureCase> cases = {
      {"missing file and parents are made", [](auto&, auto&) {}, "a/b/error.log", "a/b/error.log",
       "", made},
      {"a tree deeper than the kernel's limit on links", [](auto&, auto&) {}, deep, deep, "",
       made},
      {"an existing file is left as it is",
       [&](auto& t, auto& d) { give(t.Write(d + "/error.log", "old\n", 0600)); }, "error.log",
       "error.log", "old\n", 0600},
      {"the writer's own directory (not a link) holds the new file",
       [&](auto& t, auto& d) {
         dir(t.Sub(d + "/nginx"));
         give(t.Sub(d + "/nginx"));
       },
       "nginx/error.log", "nginx/error.log", "", made},
      {"planted link at the file",
       [&](auto& t, auto& d) { plant(t.Sub(d + "/etc/cron"), t.Sub(d + "/error.log")); },
       "error.log", "", "", 0, ErrorCode::kPermission,
       "{D}/error.log is a symbolic link owned by uid 12345, not root — not followed", "etc/cron"},
      {"planted link at a directory on the way",
       [&](auto& t, auto& d) { plant(t.Sub(d + "/etc"), t.Sub(d + "/nginx")); }, "nginx/error.log",
       "", "", 0, ErrorCode::kPermission,
       "{D}/nginx/error.log: {D}/nginx is a symbolic link owned by uid 12345", "etc/error.log"},
      {"planted link to a directory that would be made",
       [&](auto& t, auto& d) { plant(t.Sub(d + "/etc/cron.d"), t.Sub(d + "/nginx")); },
       "nginx/sites/error.log", "", "", 0, ErrorCode::kPermission,
       "{D}/nginx is a symbolic link owned by uid 12345", "etc/cron.d"},
      {"planted link, relative, deeper down",
       [&](auto& t, auto& d) {
         dir(t.Sub(d + "/nginx/sites"));
         plant("../../etc", t.Sub(d + "/nginx/sites/a"));
       },
       "nginx/sites/a/error.log", "", "", 0, ErrorCode::kPermission,
       "{D}/nginx/sites/a is a symbolic link owned by uid 12345", "etc/error.log"},
      {"root's link to a directory (logs moved by the administrator) is followed",
       [&](auto& t, auto& d) {
         dir(t.Sub(d + "/srv/logs"));
         link(t.Sub(d + "/srv/logs"), t.Sub(d + "/nginx"));
       },
       "nginx/error.log", "srv/logs/error.log", "", made},
      {"root's relative link to a directory not made yet",
       [&](auto& t, auto& d) { link("srv/logs", t.Sub(d + "/nginx")); }, "nginx/error.log",
       "srv/logs/error.log", "", made},
      {"root's link to a directory the writer owns",
       [&](auto& t, auto& d) {
         dir(t.Sub(d + "/theirs"));
         give(t.Sub(d + "/theirs"));
         link(t.Sub(d + "/theirs"), t.Sub(d + "/nginx"));
       },
       "nginx/error.log", "", "", 0, ErrorCode::kPermission,
       "{D}/nginx is a symbolic link to {D}/theirs, which is owned by uid 12345, not root",
       "theirs/error.log"},
      {"root's link to a link the writer planted",
       [&](auto& t, auto& d) {
         plant(t.Sub(d + "/etc"), t.Sub(d + "/planted"));
         link(t.Sub(d + "/planted"), t.Sub(d + "/nginx"));
       },
       "nginx/error.log", "", "", 0, ErrorCode::kPermission,
       "{D}/planted is a symbolic link owned by uid 12345", "etc/error.log"},
      {"a directory at the file's place", [&](auto& t, auto& d) { dir(t.Sub(d + "/error.log")); },
       "error.log", "", "", 0, ErrorCode::kUnsupported, "open {D}/error.log: not a regular file"},
      {"a pipe at the file's place",
       [&](auto& t, auto& d) { ASSERT_EQ(::mkfifo(t.Sub(d + "/error.log").c_str(), 0644), 0); },
       "error.log", "", "", 0, ErrorCode::kUnsupported, "not a regular file"},
      {"a file where a directory is needed", [&](auto& t, auto& d) { t.Write(d + "/nginx", "x"); },
       "nginx/error.log", "", "", 0, ErrorCode::kNotFound,
       "open {D}/nginx/error.log: not a directory"},
  };
  testing::TempDir t;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EnsureCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string d = "c" + std::to_string(i);
    // Root's directory, where the writer must not get a file made.
    dir(t.Sub(d + "/etc"));
    c.build(t, d);
    const std::string path = t.Sub(d + "/" + c.path);
    Status st = EnsureRegularNoFollow(path, 0640);
    if (!c.absent.empty()) {
      struct stat gone {};
      EXPECT_NE(::lstat(t.Sub(d + "/" + c.absent).c_str(), &gone), 0) << c.absent;
    }
    if (!c.file.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // Made once: a second call finds it and leaves it.
      ASSERT_TRUE(EnsureRegularNoFollow(path, 0600)) << path;
      struct stat f {};
      ASSERT_EQ(::lstat(t.Sub(d + "/" + c.file).c_str(), &f), 0);
      EXPECT_TRUE(S_ISREG(f.st_mode));
      EXPECT_EQ(f.st_mode & 07777, c.mode);
      EXPECT_EQ(*ReadFile(t.Sub(d + "/" + c.file)), c.content);
      continue;
    }
    ASSERT_FALSE(st);
    ExpectError(st.error(), c.code, c.message, t.Sub(d));
  }
  // The directories it makes get their mode.
  struct stat made_dir {};
  ASSERT_EQ(::stat(t.Sub("c0/a/b").c_str(), &made_dir), 0);
  EXPECT_EQ(made_dir.st_mode & 07777, 0755 & ~mask);
}

// What Ensure made is what its undo removes, innermost first; what was
// written since, what was there before and what a planted link leads to
// stay.
TEST(Files, RemoveEmptyNoFollowUndoesWhatEnsureMade) {
  testing::TempDir t;
  ASSERT_TRUE(MkdirAll(t.Sub("logs"), 0755));
  MadeOnTheWay made;
  ASSERT_TRUE(EnsureRegularNoFollow(t.Sub("logs/a/b/error.log"), 0640, 0755, &made));
  EXPECT_EQ(made.dirs, (std::vector<std::string>{t.Sub("logs/a"), t.Sub("logs/a/b")}));
  EXPECT_TRUE(made.file);
  MadeOnTheWay again;
  ASSERT_TRUE(EnsureRegularNoFollow(t.Sub("logs/a/b/error.log"), 0640, 0755, &again));
  EXPECT_TRUE(again.dirs.empty());
  EXPECT_FALSE(again.file);
  ASSERT_TRUE(EnsureRegularNoFollow(t.Sub("logs/a/other.log"), 0640, 0755));

  ASSERT_TRUE(RemoveEmptyNoFollow(t.Sub("logs/a/b/error.log")));
  for (auto it = made.dirs.rbegin(); it != made.dirs.rend(); ++it) {
    ASSERT_TRUE(RemoveEmptyNoFollow(*it)) << *it;
  }
  EXPECT_FALSE(FileExists(t.Sub("logs/a/b")));
  EXPECT_TRUE(FileExists(t.Sub("logs/a/other.log"))) << "a directory that holds more stays";
  EXPECT_TRUE(RemoveEmptyNoFollow(t.Sub("logs/a/b/error.log"))) << "gone already: no error";

  t.Write("logs/written.log", "a line\n");
  ASSERT_TRUE(RemoveEmptyNoFollow(t.Sub("logs/written.log")));
  EXPECT_EQ(*ReadFile(t.Sub("logs/written.log")), "a line\n");

  if (::geteuid() != 0) return;  // the rest gives a link to another uid
  ASSERT_TRUE(MkdirAll(t.Sub("etc/cron.d"), 0755));
  t.Write("etc/cron.d/job", "");
  ASSERT_EQ(::symlink(t.Sub("etc/cron.d").c_str(), t.Sub("logs/sites").c_str()), 0);
  ASSERT_EQ(::lchown(t.Sub("logs/sites").c_str(), kWriterUid, kWriterUid), 0);
  Status st = RemoveEmptyNoFollow(t.Sub("logs/sites/job"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::kPermission) << st.error().message();
  EXPECT_TRUE(FileExists(t.Sub("etc/cron.d/job")));
}

}  // namespace
}  // namespace nv
