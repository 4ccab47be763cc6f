#include "nginxrender/tree.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "base/files.h"
#include "nginxrender/tree_internal.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

// Relative path -> content of every regular file of a tree.
using Tree = std::map<std::string, std::string>;

const Tree kV1 = {{"lua-policy/policy.json", "{\"v\":1}\n"},
                  {"openresty/norvale_http.conf", "# v1 http\n"},
                  {"openresty/norvale_sites.conf", "# v1 sites\n"}};
const Tree kV2 = {{"lua-policy/policy.json", "{\"v\":2}\n"},
                  {"lua-policy/pow_gatekeeper_config.lua", "return { secret = \"s2\" }\n"},
                  {"openresty/maintenance/shop.html", "<p>v2</p>\n"},
                  {"openresty/norvale_http.conf", "# v2 http\n"}};
const Tree kV3 = {{"openresty/norvale_http.conf", "# v3 http\n"}};

Artifacts ToArtifacts(const Tree& t) {
  Artifacts a;
  for (const auto& [p, c] : t) a.Files.push_back({p, c});
  return a;
}

void ReadInto(const std::string& root, const std::string& rel, Tree* out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/" + r).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      ReadInto(root, r, out);
    } else {
      (*out)[r] = *ReadFile(root + "/" + r);
    }
  }
  ::closedir(d);
}

// The tree at dir, or nullopt when there is none.
std::optional<Tree> ReadTree(const std::string& dir) {
  if (!FileExists(dir)) return std::nullopt;
  Tree t;
  ReadInto(dir, "", &t);
  return t;
}

std::string Describe(const std::optional<Tree>& t) {
  if (!t) return "(no tree)";
  std::string s;
  for (const auto& [p, c] : *t) s += p + "=" + c;
  return s;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Entry names of a directory (none when it is missing).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

class TreeSwitch : public ::testing::Test {
 protected:
  void Put(const std::string& dir, const Tree& t) {
    ASSERT_TRUE(WritePending(DiskWriter(), paths_, ToArtifacts(t)));
    if (dir == P()) return;
    ASSERT_TRUE(MkdirAll(paths_.ActiveDir(), 0755));
    ASSERT_TRUE(renameDir(P(), dir));
  }
  std::string P() const { return paths_.PendingGeneratedDir(); }
  std::string A() const { return paths_.ActiveGeneratedDir(); }
  std::string Old() const { return A() + ".old"; }
  std::string Stash() const { return A() + ".validate-stash"; }
  // Everything below <var>/active besides the names allowed.
  void ExpectActiveDirHolds(std::set<std::string> names) {
    EXPECT_EQ(Names(paths_.ActiveDir()), names);
  }

  testing::TempRoot root_;
  paths::Paths paths_ = paths::Default();
};

TEST_F(TreeSwitch, WritePendingReplacesTheTreeWithModes) {
  Put(P(), kV1);
  ASSERT_TRUE(WritePending(DiskWriter(), paths_, ToArtifacts(kV2)));
  EXPECT_EQ(ReadTree(P()), kV2);
  EXPECT_EQ(StatOf(P() + "/openresty/norvale_http.conf").st_mode & 07777, 0644u);
  EXPECT_EQ(StatOf(P() + "/openresty/maintenance").st_mode & 07777, 0755u);
  // The secret-carrying files: the writer (root) alone may read them.
  for (const char* f : {"lua-policy/policy.json", "lua-policy/pow_gatekeeper_config.lua"}) {
    SCOPED_TRACE(f);
    struct stat st = StatOf(P() + "/" + f);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
  }
  // Nothing is left of the earlier tree.
  EXPECT_FALSE(FileExists(P() + "/openresty/norvale_sites.conf"));
}

TEST_F(TreeSwitch, WritePendingFailures) {
  for (const char* bad : {"../escape.conf", "/etc/x.conf", "openresty/../../x", "a//b", ""}) {
    SCOPED_TRACE(bad);
    auto st = WritePending(DiskWriter(), paths_, Artifacts{{{bad, "x"}}, {}});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("nginxrender: write "), std::string::npos);
  }
  EXPECT_FALSE(FileExists(root_.var() + "/escape.conf"));

  ASSERT_TRUE(removeAll(paths_.PendingDir()));
  ASSERT_TRUE(WriteFileAtomic(paths_.PendingDir(), "not a directory", 0644));
  auto cleared = WritePending(DiskWriter(), paths_, ToArtifacts(kV1));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message().rfind("nginxrender: clear pending: ", 0), 0u)
      << cleared.error().message();
  ASSERT_EQ(::unlink(paths_.PendingDir().c_str()), 0);

  // A file where a directory must go: the directory error comes back as it is,
  // after the files before it were written.
  Artifacts a{{{"a.conf", "1"}, {"a.conf/b.conf", "2"}}, {}};
  auto st = WritePending(DiskWriter(), paths_, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + P() + "/a.conf: not a directory");
  EXPECT_EQ(ReadTree(P()), (Tree{{"a.conf", "1"}}));
}

TEST_F(TreeSwitch, ValidationSeesTheCandidateAndPutsTheLiveTreeBack) {
  Put(A(), kV1);
  Put(P(), kV2);
  std::optional<Tree> seen;
  auto st = WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
    seen = ReadTree(A());
    // The copy keeps the secret files' restrictive mode.
    EXPECT_EQ(StatOf(A() + "/lua-policy/pow_gatekeeper_config.lua").st_mode & 07777, 0600u);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, kV2);
  EXPECT_EQ(ReadTree(A()), kV1);
  EXPECT_EQ(ReadTree(P()), kV2);
  ExpectActiveDirHolds({"generated"});
}

TEST_F(TreeSwitch, ValidationWithoutLiveTreeLeavesNone) {
  Put(P(), kV2);
  std::optional<Tree> seen;
  ASSERT_TRUE(WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
    seen = ReadTree(A());
    return {};
  }));
  EXPECT_EQ(seen, kV2);
  EXPECT_FALSE(FileExists(A()));
  EXPECT_EQ(ReadTree(P()), kV2);
  ExpectActiveDirHolds({});
}

TEST_F(TreeSwitch, ValidationErrors) {
  // No pending tree: nothing changes.
  Put(A(), kV1);
  auto st = WithPendingIncludes(DiskWriter(), paths_, [] { return Status{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nginxrender: no pending artifacts to validate: lstat " + P() +
                                      ": no such file or directory");
  EXPECT_FALSE(WithPendingIncludes(DiskWriter(), paths_, nullptr));
  EXPECT_EQ(WithPendingIncludes(DiskWriter(), paths_, nullptr).error().message(),
            "nginxrender: WithPendingIncludes nil fn");
  EXPECT_EQ(ReadTree(A()), kV1);

  Put(P(), kV2);
  // The check's error is returned as it is, and the live tree is back.
  st = WithPendingIncludes(DiskWriter(), paths_,
                           [] { return Status(Fail(Error("nginx: [emerg] bad"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nginx: [emerg] bad");
  EXPECT_EQ(ReadTree(A()), kV1);

  // The stash cannot be moved back: a failed check still wins; a passed one
  // reports the failed restore.
  for (bool check_fails : {true, false}) {
    SCOPED_TRACE(check_fails);
    st = WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
      EXPECT_EQ(::rename(Stash().c_str(), (root_.path() + "/moved").c_str()), 0);
      if (check_fails) return Fail(Error("check failed"));
      return {};
    });
    ASSERT_FALSE(st);
    if (check_fails) {
      EXPECT_EQ(st.error().message(), "check failed");
    } else {
      EXPECT_EQ(
          st.error().message().rfind("nginxrender: restore active after validate: rename ", 0), 0u)
          << st.error().message();
    }
    ASSERT_EQ(::rename((root_.path() + "/moved").c_str(), A().c_str()), 0);
  }
  EXPECT_EQ(ReadTree(A()), kV1);
}

TEST_F(TreeSwitch, ValidationKeepsTreeParkedByAnInterruptedOne) {
  // As a killed validation leaves them: the live tree parked, a candidate at
  // the live path.
  Put(Stash(), kV1);
  Put(A(), kV3);
  Put(P(), kV2);
  std::optional<Tree> seen;
  ASSERT_TRUE(WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
    seen = ReadTree(A());
    return {};
  }));
  EXPECT_EQ(seen, kV2);
  EXPECT_EQ(ReadTree(A()), kV1);
  ExpectActiveDirHolds({"generated"});
}

// A previous tree beside the live one: put back when the caller cannot
// tell the live tree was committed, forgotten when it knows it was.
TEST_F(TreeSwitch, RecoveryFollowsWhatTheCallerKnowsWasCommitted) {
  struct Row {
    bool live_committed;
    const Tree* live_after;
    bool replaced;
  };
  for (const Row& r : {Row{false, &kV1, true}, Row{true, &kV2, false}}) {
    SCOPED_TRACE(r.live_committed ? "live committed" : "not known");
    (void)removeAll(paths_.ActiveDir());
    Put(Old(), kV1);
    Put(A(), kV2);
    auto rec = RecoverInterruptedSwitch(paths_, r.live_committed);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(*rec, r.replaced);
    EXPECT_EQ(ReadTree(A()), *r.live_after);
    ExpectActiveDirHolds({"generated"});
  }
}

TEST_F(TreeSwitch, ActivateCommitAndRestore) {
  // First apply: no previous tree.
  Put(P(), kV1);
  ASSERT_TRUE(Activate(paths_));
  EXPECT_EQ(ReadTree(A()), kV1);
  EXPECT_FALSE(FileExists(P()));
  ExpectActiveDirHolds({"generated"});

  Put(P(), kV2);
  ASSERT_TRUE(Activate(paths_));
  EXPECT_EQ(ReadTree(A()), kV2);
  EXPECT_EQ(ReadTree(Old()), kV1);

  // A second activation without a commit discards the first one's previous tree.
  Put(P(), kV3);
  ASSERT_TRUE(Activate(paths_));
  EXPECT_EQ(ReadTree(A()), kV3);
  EXPECT_EQ(ReadTree(Old()), kV2);

  auto restored = RestorePreviousActive(paths_);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(ReadTree(A()), kV2);
  ExpectActiveDirHolds({"generated"});

  Put(P(), kV3);
  ASSERT_TRUE(Activate(paths_));
  ASSERT_TRUE(CommitActivate(paths_));
  ExpectActiveDirHolds({"generated"});
  // After a commit there is nothing to put back.
  restored = RestorePreviousActive(paths_);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_EQ(ReadTree(A()), kV3);
  ASSERT_TRUE(CommitActivate(paths_));

  auto st = Activate(paths_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nginxrender: no pending artifacts to activate: lstat " + P() +
                                      ": no such file or directory");
  EXPECT_EQ(ReadTree(A()), kV3);
}

// ---- crashes ----
//
// Each operation is run in a child process that dies just before its k-th
// change on disk, for every k; what the crash leaves must come back to a
// complete tree that was live before (or to the one the operation made live,
// where noted), and a full switch must work afterwards.

int g_crash_at = -1;
int g_steps = 0;
constexpr int kCrashed = 42;

void CrashHook(std::string_view, const std::string&) {
  if (g_steps++ == g_crash_at) ::_exit(kCrashed);
}

struct CrashCase {
  const char* name;
  std::vector<std::pair<std::string, const Tree*>> setup;  // "A", "P", "Old"
  std::function<void(const paths::Paths&)> op;
  // How the survivor repairs: the start-up recovery, or the operation's next run.
  bool recover_by_next_validation;
  // The trees the live path may hold afterwards (nullptr: none).
  std::vector<const Tree*> allowed;
};

Status OkCheck() { return {}; }

class TreeCrash : public TreeSwitch {
 protected:
  void Prepare(const CrashCase& c) {
    // The pending directory itself may be a mount point.
    ASSERT_TRUE(removeAll(paths_.ActiveDir()));
    for (const auto& n : Names(paths_.PendingDir())) {
      ASSERT_TRUE(removeAll(paths_.PendingDir() + "/" + n));
    }
    for (const auto& [where, tree] : c.setup) {
      Put(where == "A" ? A() : where == "P" ? P() : Old(), *tree);
    }
  }

  void Run(const CrashCase& c) {
    Prepare(c);
    g_crash_at = -1;
    g_steps = 0;
    SetSwitchStepHook(CrashHook);
    c.op(paths_);
    SetSwitchStepHook(nullptr);
    int steps = g_steps;
    ASSERT_GT(steps, 0);
    for (int k = 0; k < steps; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ": crash before step " << k << " of " << steps);
      Prepare(c);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_crash_at = k;
        g_steps = 0;
        SetSwitchStepHook(CrashHook);
        c.op(paths_);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashed) << "did not stop";

      if (c.recover_by_next_validation) {
        std::optional<Tree> seen;
        ASSERT_TRUE(WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
          seen = ReadTree(A());
          return {};
        }));
        EXPECT_EQ(seen, kV2) << "the candidate stands at the live path";
        EXPECT_EQ(ReadTree(P()), kV2);
      } else {
        auto r = RecoverInterruptedSwitch(paths_);
        ASSERT_TRUE(r) << r.error().message();
      }
      auto live = ReadTree(A());
      bool ok = false;
      for (const Tree* t : c.allowed) ok = ok || (t ? live == *t : !live.has_value());
      EXPECT_TRUE(ok) << "live tree: " << Describe(live);
      std::set<std::string> left = Names(paths_.ActiveDir());
      left.erase("generated");
      EXPECT_EQ(left, std::set<std::string>{});
      EXPECT_EQ(Names(paths_.PendingDir()).count("generated.discard"), 0u);

      // A whole switch works from there.
      ASSERT_TRUE(WritePending(DiskWriter(), paths_, ToArtifacts(kV3)));
      ASSERT_TRUE(WithPendingIncludes(DiskWriter(), paths_, OkCheck));
      ASSERT_TRUE(Activate(paths_));
      ASSERT_TRUE(CommitActivate(paths_));
      EXPECT_EQ(ReadTree(A()), kV3);
    }
  }
};

std::vector<CrashCase> CrashCases() {
  auto validate = [](const paths::Paths& p) {
    (void)WithPendingIncludes(DiskWriter(), p, OkCheck);
  };
  auto activate = [](const paths::Paths& p) { (void)Activate(p); };
  return {
      {"validate over a live tree, recovered at start-up",
       {{"A", &kV1}, {"P", &kV2}},
       validate,
       false,
       {&kV1}},
      {"validate over a live tree, recovered by the next validation",
       {{"A", &kV1}, {"P", &kV2}},
       validate,
       true,
       {&kV1}},
      {"validate without a live tree", {{"P", &kV2}}, validate, true, {nullptr}},
      {"activate", {{"A", &kV1}, {"P", &kV2}}, activate, false, {&kV1}},
      // The committed tree until the activation discards it, then the
      // uncommitted one it replaced.
      {"activate after an uncommitted one",
       {{"Old", &kV3}, {"A", &kV1}, {"P", &kV2}},
       activate,
       false,
       {&kV3, &kV1}},
      {"activate the first tree", {{"P", &kV2}}, activate, false, {nullptr, &kV2}},
      {"commit",
       {{"Old", &kV1}, {"A", &kV2}},
       [](const paths::Paths& p) { (void)CommitActivate(p); },
       false,
       {&kV1, &kV2}},
      {"restore previous",
       {{"Old", &kV1}, {"A", &kV2}},
       [](const paths::Paths& p) { (void)RestorePreviousActive(p); },
       false,
       {&kV1}},
  };
}

TEST_F(TreeCrash, EveryStepRecovers) {
  for (const auto& c : CrashCases()) Run(c);
}

// ---- across file systems ----

// Mounts a tmpfs over the pending directory so that moves between it and the
// active directory cross file systems.
void MountPendingTmpfs(const paths::Paths& p) {
  ASSERT_TRUE(MkdirAll(p.PendingDir(), 0755));
  ASSERT_EQ(::mount("nv-test", p.PendingDir().c_str(), "tmpfs", 0, "mode=0755"), 0)
      << ErrnoText(errno);
}

TEST_F(TreeSwitch, ActivateAcrossFileSystemsCopiesOwnersAndModes) {
  NV_RUN_IN_NETNS_MOUNT({
    MountPendingTmpfs(paths_);
    Put(A(), kV1);
    ASSERT_TRUE(WritePending(DiskWriter(), paths_, ToArtifacts(kV2)));
    const std::string secret = "/lua-policy/pow_gatekeeper_config.lua";
    ASSERT_EQ(::chown((P() + secret).c_str(), 4343, 4242), 0);
    ASSERT_EQ(::chown((P() + "/lua-policy/policy.json").c_str(), 0, 4242), 0);
    ASSERT_EQ(::chmod((P() + "/openresty").c_str(), 0750), 0);
    struct stat before = StatOf(P() + secret);

    ASSERT_TRUE(WithPendingIncludes(DiskWriter(), paths_, [&]() -> Status {
      struct stat st = StatOf(A() + secret);
      EXPECT_EQ(st.st_uid, 4343u);
      EXPECT_EQ(st.st_gid, 4242u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      return {};
    }));
    auto st = Activate(paths_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadTree(A()), kV2);
    EXPECT_EQ(ReadTree(Old()), kV1);
    EXPECT_FALSE(FileExists(P()));
    EXPECT_EQ(Names(paths_.PendingDir()), std::set<std::string>{});
    ExpectActiveDirHolds({"generated", "generated.old"});
    struct stat after = StatOf(A() + secret);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(StatOf(A() + "/lua-policy/policy.json").st_gid, 4242u);
    EXPECT_EQ(StatOf(A() + "/openresty").st_mode & 07777, 0750u);
    EXPECT_EQ(StatOf(A() + "/openresty/norvale_http.conf").st_mode & 07777, 0644u);
  });
}

TEST_F(TreeSwitch, FailedCopyAcrossFileSystemsPutsTheLiveTreeBack) {
  NV_RUN_IN_NETNS_MOUNT({
    MountPendingTmpfs(paths_);
    Put(A(), kV1);
    Put(P(), kV2);
    // Something the copy refuses, after a file it has copied already.
    ASSERT_EQ(::mkfifo((P() + "/openresty/zz-fifo").c_str(), 0644), 0);
    auto st = Activate(paths_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "nginxrender: activate: copy " + P() +
                                        "/openresty/zz-fifo: not a regular file or directory");
    EXPECT_EQ(ReadTree(A()), kV1);
    ExpectActiveDirHolds({"generated"});
    EXPECT_TRUE(FileExists(P() + "/openresty/norvale_http.conf"));
  });
}

TEST_F(TreeSwitch, StashThatCannotBeParkedLeavesTheLiveTree) {
  NV_RUN_IN_NETNS_MOUNT({
    Put(A(), kV1);
    Put(P(), kV2);
    // A previous tree that is a mount point can be neither removed nor replaced.
    ASSERT_TRUE(MkdirAll(Old(), 0755));
    ASSERT_EQ(::mount("nv-test", Old().c_str(), "tmpfs", 0, "mode=0755"), 0) << ErrnoText(errno);
    auto st = Activate(paths_);
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().message().rfind("nginxrender: stash active: rename " + A() + " " + Old(), 0), 0u)
        << st.error().message();
    EXPECT_EQ(ReadTree(A()), kV1);
    EXPECT_EQ(ReadTree(P()), kV2);
    st = CommitActivate(paths_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "nginxrender: commit activate: unlinkat " + Old() + ": device or resource busy");
  });
}

TEST_F(TreeCrash, EveryStepAcrossFileSystemsRecovers) {
  NV_RUN_IN_NETNS_MOUNT({
    MountPendingTmpfs(paths_);
    Run({"activate across file systems",
         {{"A", &kV1}, {"P", &kV2}},
         [](const paths::Paths& p) { (void)Activate(p); },
         false,
         {&kV1}});
  });
}
}  // namespace
}  // namespace nv::nginxrender
