// The nginx sections the telemetry cycle keeps between cycles, against the
// real nginx: the dump names the files nginx reads, and those name more (a
// ModSecurity rules file), so a hand edit of one shows in the very next
// cycle, and nothing runs while none changed.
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

// The real nginx on a tree under root ("nginx/nginx.conf" and what it
// includes), run through a program that gives it the tree's prefix and
// file, and the nginx sections of one telemetry cycle after another.
struct KeptNginx {
  explicit KeptNginx(testing::TempRoot& r)
      : root(r),
        dir(root.Sub("nginx")),
        bin(root.Write(
            "bin/nginx",
            "#!/bin/sh\nexec /usr/sbin/nginx -p " + dir + " -c " + dir + "/nginx.conf \"$@\"\n",
            0755)),
        runner(bin) {
    s.p = paths::Paths{root.etc(), root.var()};
    s.nginx.bin = "nginx";
    s.log = &log.logger();
  }

  // Every file and directory at one time, well before the clock: a change
  // made later within that same second shows in identities alone.
  void AgeAll() {
    std::vector<std::string> all{root.Sub("bin"), bin, dir};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      all.push_back(e.path());
    }
    for (const auto& f : all) Age(f);
  }

  // One telemetry cycle, a period after the last; the programs it ran.
  int Cycle() {
    clock.Advance(10s);
    const int before = runner.runs;
    bool modsec = false;
    config = ActiveConfigSection(Context::Background(), s, st, modsec, &caches);
    vhosts = VhostsSection(Context::Background(), s, &caches);
    return runner.runs - before;
  }
  std::string Validated() const { return config.at("validate").value("status", ""); }
  std::string Names() const {
    std::string out;
    for (const auto& v : vhosts.at("vhosts")) {
      for (const auto& n : v.at("server_names")) out += n.get<std::string>() + " ";
    }
    return out;
  }

  testing::TempRoot& root;
  std::string dir, bin;
  CountingRunner runner;
  ManualClock clock{std::chrono::system_clock::now()};
  testing::CapturedLog log;
  NginxSeams s{.host = Host{runner, clock, DiskWriter()}};
  NginxCaches caches;
  state::State st;
  json::Json config, vhosts;
};

TEST(NginxSectionsKept, AHandEditOfASiteShowsInTheNextCycle) {
  if (!FileExists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testing::TempRoot root;
  KeptNginx n(root);
  root.Write("nginx/nginx.conf",
             "pid " + n.dir + "/nginx.pid;\nerror_log " + n.dir +
                 "/error.log;\nevents {}\nhttp {\n  access_log off;\n  include " + n.dir +
                 "/sites/*.conf;\n}\n");
  std::string site = root.Write("nginx/sites/a.conf",
                                "server {\n  listen 127.0.0.1:18931;\n  server_name a.test;\n}\n");
  root.Write("nginx/sites/b.conf",
             "server {\n  listen 127.0.0.1:18932;\n  server_name b.test;\n}\n");
  n.AgeAll();

  EXPECT_GT(n.Cycle(), 0);
  EXPECT_EQ(n.Names(), "a.test b.test ") << n.vhosts.dump();
  n.Cycle();  // the dump now names the files
  EXPECT_EQ(n.Cycle(), 0) << "nothing changed: nginx is not started";
  EXPECT_EQ(n.Names(), "a.test b.test ");
  EXPECT_EQ(n.Validated(), "ok") << n.config.dump();

  // An operator edits one site by hand, within the same second as before.
  ASSERT_TRUE(WriteFileInPlace(
      site, "server {\n  listen 127.0.0.1:18931;\n  server_name a.test edited.test;\n}\n", 0644));
  Age(site);
  EXPECT_GT(n.Cycle(), 0);
  EXPECT_EQ(n.Names(), "a.test edited.test b.test ");
  EXPECT_EQ(n.Validated(), "ok") << n.config.dump();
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
  KeptNginx n(root);
  root.Write("nginx/nginx.conf",
             "load_module " + modsecurity + ";\npid " + n.dir + "/nginx.pid;\nerror_log " + n.dir +
                 "/error.log;\nevents {}\nhttp {\n  access_log off;\n  include " + n.dir +
                 "/sites/*/site.conf;\n}\n");
  auto site = [&](const std::string& name, int port, const std::string& extra) {
    return root.Write("nginx/sites/" + name + "/site.conf",
                      "server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  server_name " +
                          name + ".test;\n" + extra + "}\n");
  };
  const std::string rules = root.Write("nginx/sites/a/rules.conf", "SecRuleEngine On\n");
  site("a", 18941, "  modsecurity on;\n  modsecurity_rules_file " + rules + ";\n");
  site("b", 18942, "");
  n.AgeAll();

  EXPECT_GT(n.Cycle(), 0);
  n.Cycle();  // the dump now names the files
  EXPECT_EQ(n.Cycle(), 0) << "nothing changed: nginx is not started";
  EXPECT_EQ(n.Validated(), "ok") << n.config.dump();
  EXPECT_EQ(n.Names(), "a.test b.test ");

  // A rule the engine cannot read, written in place within the same second.
  ASSERT_TRUE(WriteFileInPlace(rules, "SecRule garbage\n", 0644));
  Age(rules);
  EXPECT_GT(n.Cycle(), 0);
  EXPECT_EQ(n.Validated(), "error") << n.config.dump();
  EXPECT_NE(n.config.at("validate").value("output", "").find(rules), std::string::npos)
      << n.config.dump();

  ASSERT_TRUE(WriteFileInPlace(rules, "SecRuleEngine On\n", 0644));
  Age(rules);
  EXPECT_GT(n.Cycle(), 0);
  EXPECT_EQ(n.Validated(), "ok") << n.config.dump();
  n.Cycle();
  EXPECT_EQ(n.Cycle(), 0);

  // A third site's directory where the wildcard looks, within the same
  // second too.
  const std::string third = site("c", 18943, "");
  for (const auto& f : {third, root.Sub("nginx/sites/c"), root.Sub("nginx/sites")}) Age(f);
  EXPECT_GT(n.Cycle(), 0);
  EXPECT_EQ(n.Validated(), "ok") << n.config.dump();
  EXPECT_EQ(n.Names(), "a.test b.test c.test ") << n.vhosts.dump();
}

}  // namespace
}  // namespace nv::telemetry
