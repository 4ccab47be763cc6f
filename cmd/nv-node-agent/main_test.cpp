// The built daemon with node roots of its own: its command line as an
// operator types it (asking for help or mistyping an argument answers at once
// and leaves the machine as it was; only a bare start runs the daemon), and
// what it makes whole before it reads the node.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/files.h"
#include "enroll/enroll.h"
#include "paths/paths.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out, err;
};

// The node's roots lie below dir, which the daemon finds empty.
std::vector<std::string> RootsBelow(const testing::TempDir& dir) {
  return {"NV_ETC_DIR=" + dir.Sub("etc"), "NV_VAR_DIR=" + dir.Sub("var")};
}

Ran Agent(const testing::TempDir& dir, const std::vector<std::string>& args) {
  exec::Spec spec;
  spec.argv = {NV_AGENT_BIN};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_extra = RootsBelow(dir);
  spec.capture = exec::Capture::kSeparate;
  // A daemon started by mistake would run until this ends it.
  exec::Output o = exec::Run(Context::Background().WithTimeout(30s), spec);
  return Ran{o.exit_code, o.out, o.err_out};
}

// The daemon started without arguments; its log is dir's agent.log.
Result<exec::Child> StartDaemon(const testing::TempDir& dir) {
  exec::Spec spec;
  spec.argv = {NV_AGENT_BIN};
  spec.env_extra = RootsBelow(dir);
  spec.log_file = dir.Sub("agent.log");
  return exec::Start(spec);
}

// The daemon's log once it holds needle (or as it is after a long wait).
std::string LogWith(const testing::TempDir& dir, std::string_view needle) {
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    log = ReadFile(dir.Sub("agent.log")).value_or("");
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return log;
}

bool Empty(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

TEST(AgentCommandLine, HelpVersionAndUnknownArgumentsCreateNothing) {
  const std::string usage = Agent(testing::TempDir(), {"--help"}).out;
  ASSERT_EQ(usage.rfind("nv-node-agent - Norvale node agent\n\nUsage:\n", 0), 0u) << usage;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string version = Agent(testing::TempDir(), {"version"}).out;
  ASSERT_EQ(version.rfind("nv-node-agent ", 0), 0u) << version;
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"--bogus"}, 2, "", "nv-node-agent: unknown argument \"--bogus\"\n" + usage},
      {{"-help"}, 2, "", "nv-node-agent: unknown argument \"-help\"\n" + usage},
      {{"run"}, 2, "", "nv-node-agent: unknown argument \"run\"\n" + usage},
      {{""}, 2, "", "nv-node-agent: unknown argument \"\"\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testing::TempDir dir;
    Ran r = Agent(dir, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(Empty(dir.path())) << "created below " << dir.path();
  }
}

// Without arguments the daemon runs: it takes its lock under the node's
// roots and stays until it is told to stop.
TEST(AgentCommandLine, NoArgumentsRunTheDaemon) {
  testing::TempDir dir;
  auto child = StartDaemon(dir);
  ASSERT_TRUE(child) << child.error().message();
  const std::string log = LogWith(dir, "startup error: ");
  EXPECT_TRUE(FileExists(dir.Sub("var/state/agent.lock"))) << log;
  EXPECT_TRUE(child->Running());
  EXPECT_NE(log.find("startup error: "), std::string::npos) << log;
  const pid_t pid = child->pid();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  child->Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An enrolment killed while it switched the node's files left some new
// beside some old: the agent's start puts the old ones back before it reads
// any of them.
TEST(AgentCommandLine, AnEnrolmentCutShortIsUndoneBeforeTheAgentReadsTheNode) {
  testing::TempDir dir;
  const paths::Paths p{dir.Sub("etc"), dir.Sub("var")};
  const std::string old_yaml = "endpoint:\n  enabled: false\n";
  dir.Write("etc/endpoint.yaml", old_yaml);
  ASSERT_TRUE(MkdirAll(p.StateDir(), 0755));
  pid_t child = ::fork();
  if (child == 0) {
    testhooks::SetAtStep([&](std::string_view step, const std::string& path) {
      if (step == "rename" && path == p.StateFile()) ::raise(SIGKILL);
      return true;
    });
    StagedFiles set(enroll::JournalPath(p));
    (void)set.Add(p.EndpointYAML(), "endpoint:\n  enabled: true\n", WriteOptions{});
    (void)set.Add(p.StateFile(), "{}", WriteOptions{});
    (void)set.Commit();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(ReadFile(p.EndpointYAML()).value_or(""), old_yaml);

  auto agent = StartDaemon(dir);
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string log = LogWith(dir, "idle: ");
  EXPECT_NE(log.find("an enrolment was cut short before it switched the node's files; the "
                     "earlier ones are back"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("idle: agent: endpoint is disabled"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(p.EndpointYAML()).value_or(""), old_yaml);
  EXPECT_FALSE(FileExists(p.StateFile()));
  EXPECT_FALSE(FileExists(enroll::JournalPath(p)));
}

}  // namespace
}  // namespace nv
