#include "base/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/exec_fake.h"
#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;
// Room for process start-up on a loaded machine; far below the 30-60 s the
// children would otherwise keep the call waiting.
constexpr auto kSlack = 1500ms;

Spec Sh(std::string script) { return Spec{.argv = {"sh", "-c", std::move(script)}}; }

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True once pid no longer runs: gone, or a zombie waiting for init.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The pid a shell wrote to path; 0 while it is missing or half written.
pid_t ReadPid(const std::string& path) {
  auto text = ReadFile(path, 64);
  if (!text) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end == text->data() || end == text->data() + text->size() ||
      *end != '\n') {
    return 0;
  }
  return pid;
}

// Waits until path exists: a child's own word that it got as far as writing
// it, which no fixed sleep can promise on a loaded machine.
bool EventuallyExists(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

long VmHWMKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ExecRun, ExitStatusAndFailureTexts) {
  nv::testing::TempDir tmp;
  std::string not_exec = tmp.Write("plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
    ErrorCode code = ErrorCode::kUnknown;
    int exit_code = -1;
    int signal = 0;
  };
  const Case cases[] = {
      {{"true"}, "", ErrorCode::kUnknown, 0},
      {{"sh", "-c", "exit 3"}, "exit status 3", ErrorCode::kUnknown, 3},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", ErrorCode::kUnknown, -1, SIGTERM},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed", ErrorCode::kUnknown, -1, SIGKILL},
      {{"nv-no-such-program"},
       "exec: \"nv-no-such-program\": executable file not found in $PATH",
       ErrorCode::kNotFound},
      {{"/nonexistent/prog"},
       "fork/exec /nonexistent/prog: no such file or directory",
       ErrorCode::kNotFound},
      {{not_exec}, "fork/exec " + not_exec + ": permission denied", ErrorCode::kPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 2 ? " " + c.argv[2] : ""));
    Output o = exec::Run(Context(), Spec{.argv = c.argv});
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << o.error->message();
    } else {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error->message(), c.error);
      EXPECT_EQ(o.error->code(), c.code);
      EXPECT_FALSE(o.status().has_value());
    }
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.signal, c.signal);
  }
}

TEST(ExecRun, CombinedKeepsOrderSeparateSplits) {
  const std::string script = "echo a; echo b >&2; echo c; exit 1";
  Output combined = exec::Run(Context(), Sh(script));
  EXPECT_EQ(combined.out, "a\nb\nc\n");
  EXPECT_EQ(combined.err_out, "");
  // The output comes back with the failure.
  ASSERT_FALSE(combined.ok());
  EXPECT_EQ(combined.error->message(), "exit status 1");

  Spec sep = Sh(script);
  sep.capture = Capture::kSeparate;
  Output separate = exec::Run(Context(), sep);
  EXPECT_EQ(separate.out, "a\nc\n");
  EXPECT_EQ(separate.err_out, "b\n");

  Spec none = Sh(script);
  none.capture = Capture::kDiscard;
  Output discarded = exec::Run(Context(), none);
  EXPECT_EQ(discarded.out, "");
  EXPECT_EQ(discarded.exit_code, 1);
}

TEST(ExecRun, StdinFromBufferOrDevNull) {
  // Larger than a pipe's buffer, so writing and reading must interleave.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  Spec cat{.argv = {"cat"}, .stdin_data = big, .max_output = big.size()};
  Output o = exec::Run(Context(), cat);
  ASSERT_TRUE(o.ok()) << o.error->message();
  EXPECT_FALSE(o.out_truncated);
  EXPECT_TRUE(o.out == big) << "sizes " << o.out.size() << " vs " << big.size();

  // Without a buffer stdin is /dev/null: cat ends at once.
  Output empty = exec::Run(Context().WithTimeout(10s), Spec{.argv = {"cat"}});
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.out, "");

  // A child that never reads its stdin neither blocks the call nor brings
  // SIGPIPE to this process.
  Output ignored = exec::Run(Context().WithTimeout(10s), Spec{.argv = {"true"}, .stdin_data = big});
  EXPECT_TRUE(ignored.ok());
}

TEST(ExecRun, EnvironmentDedupLastWins) {
  nv::testing::ScopedEnv inherited("NV_EXEC_TEST_Y", "old");
  Spec s{.argv = {"env"},
         .env_extra = {"NV_EXEC_TEST_X=1", "NV_EXEC_TEST_Y=new", "NV_EXEC_TEST_X=2"}};
  Output o = exec::Run(Context(), s);
  ASSERT_TRUE(o.ok());
  auto lines = Lines(o.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "NV_EXEC_TEST_X=2"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "NV_EXEC_TEST_Y=new"), 1);
  for (const auto& l : lines) {
    EXPECT_NE(l, "NV_EXEC_TEST_X=1");
    EXPECT_NE(l, "NV_EXEC_TEST_Y=old");
  }
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("PATH=")));

  // A full environment replaces the inherited one.
  Spec full{.argv = {"/usr/bin/env"},
            .env_extra = {"B=2"},
            .env = std::vector<std::string>{"A=1", "B=1"}};
  Output f = exec::Run(Context(), full);
  EXPECT_EQ(f.out, "A=1\nB=2\n");
}

TEST(ExecDedupEnv, Table) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A="}, {"A="}},
      {{"A=x=y", "NOEQUALS", "=bad", "AB=1"}, {"A=x=y", "AB=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DedupEnv(c.in), c.want);
}

TEST(ExecRun, CapKeepsMemoryBounded) {
  long before = VmHWMKiB();
  ASSERT_GT(before, 0);
  Spec s{.argv = {"head", "-c", "100000000", "/dev/zero"}, .max_output = 64 << 10};
  Output o = exec::Run(Context().WithTimeout(60s), s);
  ASSERT_TRUE(o.ok()) << o.error->message();
  EXPECT_EQ(o.out.size(), 64u << 10);
  EXPECT_TRUE(o.out_truncated);
  // 100 MB went through; the peak of this process grew by far less.
  EXPECT_LT(VmHWMKiB() - before, 16 * 1024);

  Spec sep{.argv = {"sh", "-c", "echo 12345; echo 1234567890 >&2"},
           .capture = Capture::kSeparate,
           .max_output = 8};
  Output t = exec::Run(Context(), sep);
  EXPECT_EQ(t.out, "12345\n");
  EXPECT_FALSE(t.out_truncated);
  EXPECT_EQ(t.err_out, "12345678");
  EXPECT_TRUE(t.err_out_truncated);
}

TEST(ExecRun, DeadlineKillsGroupIgnoringTerm) {
  nv::testing::TempDir tmp;
  std::string gpid = tmp.Sub("grandchild.pid");
  Spec s =
      Sh("trap '' TERM; (trap '' TERM; sleep 60) & echo $! > " + gpid + "; echo started; sleep 60");
  s.drain = 500ms;
  // Long enough for a loaded machine to start the shell and let it write
  // before the deadline; what is tested is what happens after it.
  constexpr auto kDeadline = 3s;
  auto start = SteadyClock::now();
  Output o = exec::Run(Context().WithTimeout(kDeadline), s);
  auto took = SteadyClock::now() - start;

  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "signal: killed");
  EXPECT_EQ(o.error->code(), ErrorCode::kTimeout);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.out, "started\n");
  EXPECT_LT(took, kDeadline + s.drain + kSlack);
  pid_t grandchild = ReadPid(gpid);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyGone(o.pid));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ExecRun, DrainBoundWhenOutputOutlivesTheGroup) {
  // A process that left the group keeps the pipe open and survives the kill;
  // the call still returns within deadline plus the drain bound.
  nv::testing::TempDir tmp;
  std::string epid = tmp.Sub("escaped.pid");
  Spec s = Sh("setsid sleep 30 & echo $! > " + epid + "; sleep 30");
  s.drain = 300ms;
  auto start = SteadyClock::now();
  Output o = exec::Run(Context().WithTimeout(300ms), s);
  auto took = SteadyClock::now() - start;
  pid_t escaped = ReadPid(epid);
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->code(), ErrorCode::kTimeout);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + s.drain + kSlack);

  // The same after a normal exit: the output so far and success, after the drain.
  Spec done = Sh("setsid sleep 30 & echo $! > " + epid + "; echo done");
  done.drain = 300ms;
  start = SteadyClock::now();
  Output d = exec::Run(Context(), done);
  took = SteadyClock::now() - start;
  escaped = ReadPid(epid);
  if (escaped > 0) ::kill(escaped, SIGKILL);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.out, "done\n");
  EXPECT_LT(took, done.drain + kSlack);
}

TEST(ExecRun, CancelFromAnotherThread) {
  nv::testing::TempDir tmp;
  const std::string written = tmp.Sub("written");
  Context ctx = Context().WithCancel();
  std::atomic<SteadyClock::time_point> cancelled_at{SteadyClock::time_point::max()};
  std::jthread canceller([ctx, written, &cancelled_at] {
    EventuallyExists(written);
    cancelled_at = SteadyClock::now();
    ctx.Cancel();
  });
  Output o = exec::Run(ctx, Sh("echo before; : > " + written + "; exec sleep 30"));
  auto took = SteadyClock::now() - cancelled_at.load();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "signal: killed");
  EXPECT_EQ(o.error->code(), ErrorCode::kCancelled);
  EXPECT_EQ(o.out, "before\n");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(EventuallyGone(o.pid));

  // An ended Context starts nothing.
  Output late = exec::Run(ctx, Spec{.argv = {"true"}});
  EXPECT_EQ(late.pid, 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error->message(), "context canceled");
  EXPECT_EQ(late.error->code(), ErrorCode::kCancelled);
}

TEST(ExecRun, ChildGetsCleanProcessState) {
  // A descriptor without O_CLOEXEC, as a lock file might be.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  // A blocked and an ignored signal in this process.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign {
  }, old_int{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  // Each program reads its own entries, without a shell between: a shell
  // blocks every signal for a moment around each fork, and a child reading
  // the shell's status then can see that instead of what it inherited.
  Output fds = exec::Run(Context(), Spec{.argv = {"ls", "/proc/self/fd"}});
  Output status =
      exec::Run(Context(), Spec{.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  Output group = exec::Run(Context(), Spec{.argv = {"cut", "-d", " ", "-f5", "/proc/self/stat"}});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  ::close(57);
  ::close(fd);

  ASSERT_TRUE(fds.ok());
  std::set<std::string> names;
  for (const auto& l : Lines(fds.out)) names.insert(l);
  // 0, 1, 2 and the directory ls itself opened.
  EXPECT_EQ(names, (std::set<std::string>{"0", "1", "2", "3"})) << fds.out;

  ASSERT_TRUE(status.ok());
  auto lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[1], "SigIgn:\t0000000000000000");
  // Its own process group, led by the child.
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group.out, std::to_string(group.pid) + "\n");
}

TEST(ExecRun, WorkingDirectory) {
  nv::testing::TempDir tmp;
  Output o = exec::Run(Context(), Spec{.argv = {"pwd"}, .dir = tmp.path()});
  EXPECT_EQ(o.out, tmp.path() + "\n");
  Output missing = exec::Run(Context(), Spec{.argv = {"pwd"}, .dir = tmp.Sub("gone")});
  EXPECT_EQ(missing.pid, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "chdir " + tmp.Sub("gone") + ": no such file or directory");
}

TEST(ExecRun, ReturnsWhenSomebodyElseReaps) {
  // With SIGCHLD ignored the kernel reaps children itself; the wait must
  // notice instead of spinning forever.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  Output o = exec::Run(Context().WithTimeout(20s), Sh("echo hi"));
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(o.out, "hi\n");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "wait: no child processes");
}

TEST(ExecLookPath, SearchesAbsoluteDirectoriesOnly) {
  nv::testing::TempDir tmp;
  std::string exe = tmp.Write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.Write("bin/plain", "#!/bin/sh\n", 0644);
  tmp.Write("other/plain", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(MkdirAll(tmp.Sub("bin/dir"), 0755));
  tmp.Write("cwd/local", "#!/bin/sh\n", 0755);
  std::string bin = tmp.Sub("bin");

  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.Sub("cwd").c_str()), 0);

  struct Case {
    std::string path_env, name, want, error;
  };
  const std::string not_found = "executable file not found in $PATH";
  const Case cases[] = {
      {bin, "tool", exe, ""},
      {"/nonexistent:" + bin + "/", "tool", exe, ""},
      // Not executable here, executable later on PATH.
      {bin + ":" + tmp.Sub("other"), "plain", tmp.Sub("other/plain"), ""},
      {bin, "plain", "", "exec: \"plain\": " + not_found},
      {bin, "dir", "", "exec: \"dir\": " + not_found},
      // The working directory is never searched: empty, "." or relative elements.
      {":" + bin, "local", "", "exec: \"local\": " + not_found},
      {".:" + bin, "local", "", "exec: \"local\": " + not_found},
      {"", "local", "", "exec: \"local\": " + not_found},
      {bin, "", "", "exec: \"\": " + not_found},
      // With a slash the name is checked as it stands.
      {"", exe, exe, ""},
      {"", "./local", "./local", ""},
      {"", tmp.Sub("bin/plain"), "", "exec: \"" + tmp.Sub("bin/plain") + "\": permission denied"},
      {"", tmp.Sub("bin/dir"), "", "exec: \"" + tmp.Sub("bin/dir") + "\": is a directory"},
      {"", tmp.Sub("bin/none"), "",
       "exec: \"" + tmp.Sub("bin/none") + "\": stat " + tmp.Sub("bin/none") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_env + " name=" + c.name);
    nv::testing::ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(ExecSignalName, KnownAndUnknown) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(40), "signal 40");
}

// The one program lookup: each candidate in its order (a bare one through
// PATH, a path as it stands), the first executable file winning.
TEST(ExecFindProgram, CandidatesInOrder) {
  nv::testing::TempDir tmp;
  const std::string on_path = tmp.Write("path/tool", "#!/bin/sh\n", 0755);
  tmp.Write("path/late", "#!/bin/sh\n", 0755);
  tmp.Write("path/other", "#!/bin/sh\n", 0755);
  tmp.Write("a/tool", "#!/bin/sh\n", 0644);  // not executable
  const std::string in_b = tmp.Write("b/tool", "#!/bin/sh\n", 0755);
  const std::string in_c = tmp.Write("c/late", "#!/bin/sh\n", 0755);
  const std::string tool[] = {"tool", tmp.Sub("missing/tool"), tmp.Sub("a/tool"), in_b};
  const std::string late[] = {tmp.Sub("missing/late"), in_c, "late"};
  const std::string none[] = {tmp.Sub("missing/none")};
  const std::vector<std::string_view> tool_v(std::begin(tool), std::end(tool));
  const std::vector<std::string_view> late_v(std::begin(late), std::end(late));
  const std::vector<std::string_view> none_v(std::begin(none), std::end(none));
  const Program table[] = {{"tool", tool_v}, {"late", late_v}, {"none", none_v}};

  struct Case {
    std::string path_env, program;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {tmp.Sub("path"), "tool", on_path},  // the bare name first
      {"", "tool", in_b},                  // a missing and a non-executable skipped
      {tmp.Sub("path"), "late", in_c},     // a path before the bare name wins
      {"", "none", std::nullopt},
      // A table name is looked for only where its entry says.
      {tmp.Sub("path") + ":" + tmp.Sub("missing"), "none", std::nullopt},
      {tmp.Sub("path"), "other", tmp.Sub("path/other")},  // not in the table: PATH
      {"", "other", std::nullopt},
      // A name with a slash is used as it stands.
      {tmp.Sub("path"), in_c, in_c},
      {tmp.Sub("path"), tmp.Sub("a/tool"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_env + " program=" + c.program);
    nv::testing::ScopedEnv path("PATH", c.path_env);
    EXPECT_EQ(FindProgram(c.program, table), c.want);
  }

  // Every program of the real table is looked for on PATH first, and never
  // relative to the working directory.
  for (const Program& p : Programs()) {
    ASSERT_FALSE(p.candidates.empty()) << p.name;
    EXPECT_EQ(p.candidates.front(), p.name);
    for (auto c : p.candidates) {
      EXPECT_TRUE(c.starts_with("/") || c.find('/') == std::string_view::npos) << p.name << c;
    }
  }
}

// A long-lived child: own session and group, clean descriptors, output to
// its log, and the whole group killed and reaped with the handle.
TEST(ExecStart, OwnGroupKilledWithItAndReaped) {
  nv::testing::TempDir tmp;
  const std::string log = tmp.Sub("child.log");
  // A grandchild in the same group, then the child itself becomes a sleep.
  auto child = Start(Spec{.argv = {"sh", "-c",
                                   "ls /proc/self/fd; /bin/sleep 60 & echo $! > " +
                                       tmp.Sub("grandchild") + "; exec /bin/sleep 60"},
                          .log_file = log});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid();
  ASSERT_GT(pid, 0);
  pid_t grandchild = 0;
  for (int i = 0; i < 250 && grandchild == 0; ++i) {
    grandchild = ReadPid(tmp.Sub("grandchild"));
    if (grandchild == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(grandchild), pid);
  EXPECT_TRUE(child->Running());
  // ls wrote before the grandchild's pid file existed.
  auto fds = ReadFile(log, 4096);
  ASSERT_TRUE(fds);
  EXPECT_EQ(Lines(*fds), (std::vector<std::string>{"0", "1", "2", "3"})) << *fds;

  { Child dropped = std::move(*child); }  // the handle goes: so does the group
  EXPECT_EQ(child->pid(), 0);
  // Reaped: not even a zombie is left of the child.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(EventuallyGone(grandchild));

  // A child that exits by itself is reaped by Running.
  auto quick = Start(Spec{.argv = {"/bin/true"}});
  ASSERT_TRUE(quick) << quick.error().message();
  const pid_t quick_pid = quick->pid();
  bool running = true;
  for (int i = 0; i < 250 && running; ++i) {
    running = quick->Running();
    if (running) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(::kill(quick_pid, 0), -1);

  // A released child outlives its handle, which is empty afterwards.
  auto kept = Start(Spec{.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(kept) << kept.error().message();
  const pid_t kept_pid = kept->pid();
  {
    Child released = std::move(*kept);
    released.Release();
    EXPECT_EQ(released.pid(), 0);
  }
  EXPECT_EQ(::kill(kept_pid, 0), 0) << "still running";
  { Child adopted(kept_pid); }  // and ended by a handle of its pid
  EXPECT_EQ(::kill(kept_pid, 0), -1);

  struct Refused {
    Spec spec;
    std::string error;
  };
  const Refused refused[] = {
      {Spec{}, "exec: no command"},
      {Spec{.argv = {"cat"}, .stdin_data = "x"}, "exec: a started child reads no input"},
      {Spec{.argv = {"nv-no-such-program"}},
       "exec: \"nv-no-such-program\": executable file not found in $PATH"},
      {Spec{.argv = {"/bin/true"}, .log_file = tmp.Sub("gone/x.log")},
       "open " + tmp.Sub("gone/x.log") + ": no such file or directory"},
  };
  for (const auto& r : refused) {
    auto c = Start(r.spec);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), r.error);
  }
}

// The fake tests use: installed programs only, the longest matching command
// line answers (whole words), every run recorded.
TEST(ExecFakeRunner, AnswersByLongestLine) {
  FakeRunner fake;
  fake.Install("nft", "/usr/sbin/nft")
      .Answer("nft list", FakeRunner::Exited(0, "short"))
      .Answer("nft list ruleset", FakeRunner::Exited(0, "long"))
      .Answer("nft -f", [](const Context&, const Spec& s) { return FakeRunner::Exited(3, *s.stdin_data); })
      .Otherwise(FakeRunner::Exited(1));
  Runner& r = fake;
  EXPECT_EQ(r.Find("nft"), "/usr/sbin/nft");
  EXPECT_EQ(r.Find("ipset"), std::nullopt);
  struct Case {
    Spec spec;
    std::string out, error;
  };
  const Case cases[] = {
      {Spec{.argv = {"nft", "list", "ruleset"}}, "long", ""},
      {Spec{.argv = {"nft", "list", "tables"}}, "short", ""},
      {Spec{.argv = {"nft", "listing"}}, "", "exit status 1"},
      {Spec{.argv = {"nft", "-f", "-"}, .stdin_data = "flush ruleset"}, "flush ruleset",
       "exit status 3"},
  };
  for (const auto& c : cases) {
    Output o = r.Run(Context().WithTimeout(5s), c.spec);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.error ? o.error->message() : "", c.error);
  }
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list ruleset", "nft list tables",
                                                    "nft listing", "nft -f -"}));
  EXPECT_LE(fake.Calls()[0].remaining, 5s);
  EXPECT_GT(fake.Calls()[0].remaining, 0s);

  auto started = r.Start(Spec{.argv = {"csync2", "-ii", "-l"}});
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->Running());
  fake.FailStart(Error("no"));
  EXPECT_FALSE(r.Start(Spec{.argv = {"csync2"}}));
  EXPECT_EQ(fake.Starts().size(), 2u);
  EXPECT_TRUE(DefaultRunner().Run(Context(), Spec{.argv = {"true"}}).ok());
  EXPECT_EQ(DefaultRunner().Find("sh"), FindProgram("sh"));
}

// A stand-in that writes on both streams is captured as a real child would
// be: stderr joins the output only when the run combines them.
TEST(ExecFakeRunner, WroteIsCapturedAsTheSpecAsks) {
  FakeRunner fake;
  fake.Answer("p", FakeRunner::Wrote("out\n", "err\n", 2));
  struct Case {
    Capture capture;
    std::size_t max_output;
    std::string out, err_out;
    bool out_cut, err_cut;
  };
  const Case cases[] = {
      {Capture::kCombined, 100, "out\nerr\n", "", false, false},
      {Capture::kCombined, 6, "out\ner", "", true, false},
      {Capture::kSeparate, 100, "out\n", "err\n", false, false},
      {Capture::kSeparate, 3, "out", "err", true, true},
      {Capture::kDiscard, 100, "", "", false, false},
  };
  for (const Case& c : cases) {
    Output o = fake.Run(Context(), Spec{.argv = {"p"}, .capture = c.capture, .max_output = c.max_output});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err_out, c.err_out);
    EXPECT_EQ(o.out_truncated, c.out_cut);
    EXPECT_EQ(o.err_out_truncated, c.err_cut);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.error ? o.error->message() : "", "exit status 2");
  }
}

}  // namespace
}  // namespace nv::exec
