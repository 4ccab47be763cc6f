// The nginx sections the telemetry cycle keeps between cycles, against the
// real nginx: the dump names the files nginx read, so a hand edit of one
// site's file shows in the very next cycle, and nothing runs while no file
// changed.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
  const std::string bin = root.Write(
      "bin/nginx", "#!/bin/sh\nexec /usr/sbin/nginx -p " + dir + " -c " + conf + " \"$@\"\n", 0755);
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

// Two sites in directories of their own, loaded through an include whose
// wildcard is a directory, one with a ModSecurity rules file: what `nginx
// -t` reads beside the configuration files the dump prints.
TEST(NginxSectionsKept, ARulesFileAndASiteDirectoryShowInTheNextCycle) {
  const std::string modsecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
  if (!FileExists("/usr/sbin/nginx") || !FileExists(modsecurity)) {
    GTEST_SKIP() << "nginx with the ModSecurity module is not installed";
  }
  testing::TempRoot root;
  const std::string dir = root.Sub("nginx");
  const std::string conf =
      root.Write("nginx/nginx.conf",
                 "load_module " + modsecurity + ";\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                     "/error.log;\nevents {}\nhttp {\n  access_log off;\n  include " + dir +
                     "/sites/*/site.conf;\n}\n");
  auto site = [&](const std::string& name, int port, const std::string& extra) {
    return root.Write("nginx/sites/" + name + "/site.conf",
                      "server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  server_name " +
                          name + ".test;\n" + extra + "}\n");
  };
  const std::string rules = root.Write("nginx/sites/a/rules.conf", "SecRuleEngine On\n");
  site("a", 18941, "  modsecurity on;\n  modsecurity_rules_file " + rules + ";\n");
  site("b", 18942, "");
  const std::string bin = root.Write(
      "bin/nginx", "#!/bin/sh\nexec /usr/sbin/nginx -p " + dir + " -c " + conf + " \"$@\"\n", 0755);
  // Every file and directory at one time, well before the clock: a change
  // below within that same second shows in identities alone.
  auto age_all = [&] {
    std::vector<std::string> all{root.Sub("bin"), bin, dir};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      all.push_back(e.path());
    }
    for (const auto& f : all) Age(f);
  };
  age_all();

  CountingRunner runner(bin);
  ManualClock clock{std::chrono::system_clock::now()};
  testing::CapturedLog log;
  NginxSeams s{.host = Host{runner, clock, DiskWriter()}};
  s.p = paths::Paths{root.etc(), root.var()};
  s.nginx.bin = "nginx";
  s.log = &log.logger();
  NginxCaches caches;
  state::State st;
  json::Json config, vhosts;
  auto cycle = [&] {
    clock.Advance(10s);
    const int before = runner.runs;
    bool modsec = false;
    config = ActiveConfigSection(Context::Background(), s, st, modsec, &caches);
    vhosts = VhostsSection(Context::Background(), s, &caches);
    return runner.runs - before;
  };
  auto validated = [&] { return config.at("validate").value("status", ""); };
  auto names = [&] {
    std::string out;
    for (const auto& v : vhosts.at("vhosts")) {
      for (const auto& n : v.at("server_names")) out += n.get<std::string>() + " ";
    }
    return out;
  };

  EXPECT_GT(cycle(), 0);
  cycle();  // the dump now names the files
  EXPECT_EQ(cycle(), 0) << "nothing changed: nginx is not started";
  EXPECT_EQ(validated(), "ok") << config.dump();
  EXPECT_EQ(names(), "a.test b.test ");

  // A rule the engine cannot read, written in place within the same second.
  ASSERT_TRUE(WriteFileInPlace(rules, "SecRule garbage\n", 0644));
  Age(rules);
  EXPECT_GT(cycle(), 0);
  EXPECT_EQ(validated(), "error") << config.dump();
  EXPECT_NE(config.at("validate").value("output", "").find(rules), std::string::npos)
      << config.dump();

  ASSERT_TRUE(WriteFileInPlace(rules, "SecRuleEngine On\n", 0644));
  Age(rules);
  EXPECT_GT(cycle(), 0);
  EXPECT_EQ(validated(), "ok") << config.dump();
  cycle();
  EXPECT_EQ(cycle(), 0);

  // A third site's directory where the wildcard looks, within the same
  // second too.
  const std::string third = site("c", 18943, "");
  for (const auto& f : {third, root.Sub("nginx/sites/c"), root.Sub("nginx/sites")}) Age(f);
  EXPECT_GT(cycle(), 0);
  EXPECT_EQ(validated(), "ok") << config.dump();
  EXPECT_EQ(names(), "a.test b.test c.test ") << vhosts.dump();
}

}  // namespace
}  // namespace nv::telemetry
