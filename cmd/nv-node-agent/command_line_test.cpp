// The daemon's command line as an operator types it: the built binary with
// node roots of its own. Asking for help or mistyping an argument answers at
// once and leaves the machine as it was; only a bare start runs the daemon.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/files.h"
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
  exec::Spec spec;
  spec.argv = {NV_AGENT_BIN};
  spec.env_extra = RootsBelow(dir);
  spec.log_file = dir.Sub("agent.log");
  auto child = exec::Start(spec);
  ASSERT_TRUE(child) << child.error().message();
  const std::string lock = dir.Sub("var/state/agent.lock");
  for (int i = 0; i < 3000 && !FileExists(lock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(FileExists(lock)) << ReadFile(spec.log_file).value_or("");
  for (int i = 0; i < 3000 && ReadFile(spec.log_file).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(child->Running());
  EXPECT_NE(ReadFile(spec.log_file).value_or("").find("startup error: "), std::string::npos)
      << ReadFile(spec.log_file).value_or("");
  const pid_t pid = child->pid();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  child->Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nv
