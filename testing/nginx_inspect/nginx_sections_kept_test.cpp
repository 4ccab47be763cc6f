// The nginx sections the telemetry cycle keeps between cycles, against the
// real nginx: the dump names the files nginx read, so a hand edit of one
// site's file shows in the very next cycle, and nothing runs while no file
// changed.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "state/state.h"
#include "telemetry/nginx_cache.h"
#include "telemetry/nginx_config_section.h"
#include "testing/captured_log.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using namespace std::chrono_literals;

// The real programs, with nginx found at bin and each run counted.
class CountingRunner : public exec::Runner {
 public:
  explicit CountingRunner(std::string bin) : bin_(std::move(bin)) {}
  exec::Output Run(const Context& ctx, const exec::Spec& spec) override {
    ++runs;
    return exec::DefaultRunner().Run(ctx, spec);
  }
  std::optional<std::string> Find(std::string_view program) override {
    if (program == "nginx") return bin_;
    return exec::DefaultRunner().Find(program);
  }
  Result<exec::Child> Start(const exec::Spec& spec) override {
    return exec::DefaultRunner().Start(spec);
  }
  int runs = 0;

 private:
  std::string bin_;
};

void Age(const std::string& path) {
  const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

TEST(NginxSectionsKept, AHandEditOfASiteShowsInTheNextCycle) {
  if (!FileExists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testing::TempRoot root;
  const std::string dir = root.Sub("nginx");
  const std::string conf = root.Write(
      "nginx/nginx.conf", "pid " + dir + "/nginx.pid;\nerror_log " + dir +
                              "/error.log;\nevents {}\nhttp {\n  access_log off;\n  include " +
                              dir + "/sites/*.conf;\n}\n");
  std::string site = root.Write("nginx/sites/a.conf",
                                "server {\n  listen 127.0.0.1:18931;\n  server_name a.test;\n}\n");
  root.Write("nginx/sites/b.conf",
             "server {\n  listen 127.0.0.1:18932;\n  server_name b.test;\n}\n");
  // nginx as the node runs it, on this tree: its own prefix and file.
  const std::string bin =
      root.Write("bin/nginx",
                 "#!/bin/sh\nexec /usr/sbin/nginx -p " + dir + " -c " + conf + " \"$@\"\n", 0755);
  for (const auto& f : {bin, conf, site, root.Sub("nginx/sites/b.conf"), root.Sub("nginx/sites"),
                        dir, root.Sub("bin")}) {
    Age(f);
  }

  CountingRunner runner(bin);
  ManualClock clock{std::chrono::system_clock::now()};
  testing::CapturedLog log;
  NginxSeams s{.host = Host{runner, clock, DiskWriter()}};
  s.p = paths::Paths{root.etc(), root.var()};
  s.nginx.bin = "nginx";
  s.log = &log.logger();
  NginxCaches caches;
  state::State st;
  // One telemetry cycle, a period after the last.
  auto cycle = [&](json::Json* vhosts) {
    clock.Advance(10s);
    const int before = runner.runs;
    bool modsec = false;
    const json::Json config = ActiveConfigSection(Context::Background(), s, st, modsec, &caches);
    EXPECT_EQ(config.at("validate").value("status", ""), "ok") << config.dump();
    *vhosts = VhostsSection(Context::Background(), s, &caches);
    return runner.runs - before;
  };
  auto names = [](const json::Json& vhosts) {
    std::string out;
    for (const auto& v : vhosts.at("vhosts")) {
      for (const auto& n : v.at("server_names")) out += n.get<std::string>() + " ";
    }
    return out;
  };

  json::Json vhosts;
  EXPECT_GT(cycle(&vhosts), 0);
  EXPECT_EQ(names(vhosts), "a.test b.test ") << vhosts.dump();
  cycle(&vhosts);  // the dump now names the files
  EXPECT_EQ(cycle(&vhosts), 0) << "nothing changed: nginx is not started";
  EXPECT_EQ(names(vhosts), "a.test b.test ");

  // An operator edits one site by hand, within the same second as before.
  ASSERT_TRUE(WriteFileInPlace(
      site, "server {\n  listen 127.0.0.1:18931;\n  server_name a.test edited.test;\n}\n", 0644));
  Age(site);
  EXPECT_GT(cycle(&vhosts), 0);
  EXPECT_EQ(names(vhosts), "a.test edited.test b.test ");
}

}  // namespace
}  // namespace nv::telemetry
