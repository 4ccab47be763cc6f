// A rendered tree goes through the whole switch with a real `nginx -t` run
// through the runner while the candidate stands at the live path: the
// placeholder and fallback pairs must load, a rejected candidate must leave
// the live tree alone and come back with nginx's own words.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/certs.h"
#include "nginxrender/nginx_runner.h"
#include "nginxrender/render.h"
#include "nginxrender/tree.h"
#include "testing/netns.h"
#include "testing/nginx/nginx_harness.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPolicy = R"({"sites":{"enable":true,"items":[
  {"enable":true,"id":"shop","server_names":["shop.test"],"tls":{"enable":true},
   "ssl_failover":true,"listen":[8443]},
  {"enable":true,"id":"blog","server_names":["blog.test"],"tls":{"enable":true,"certificate":"absent"},
   "listen":[8443]}]}})";

// Directories of the log files the tree names, created inside the tmpfs over
// /var/log/nginx so nginx can open them.
void MakeLogDirs(const Artifacts& a) {
  static const std::regex kLog(R"((/var/log/nginx/\S+)/[^/\s;]+)");
  for (const auto& f : a.Files) {
    for (std::sregex_iterator it(f.Content.begin(), f.Content.end(), kLog), end; it != end; ++it) {
      ASSERT_TRUE(MkdirAll((*it)[1].str(), 0755));
    }
  }
}

TEST(TreeSwitchNginx, CandidateCheckedByRealNginxThenActivated) {
  std::string why;
  if (!testing::nginx::Harness::Available(&why)) GTEST_SKIP() << why;
  testing::TempRoot root;
  paths::Paths paths = paths::Default();
  testing::nginx::Harness h;
  // The harness includes its generated directory: make that the live tree.
  ASSERT_EQ(::rmdir(h.GeneratedDir().c_str()), 0);
  ASSERT_EQ(::symlink(paths.ActiveGeneratedDir().c_str(), h.GeneratedDir().c_str()), 0);
  const std::vector<std::string> test_args = {
      "-t", "-p", h.prefix(), "-c", h.prefix() + "/main.conf", "-e", h.prefix() + "/error.log"};

  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("nv-test", "/var/log/nginx", "tmpfs", 0, "mode=0755"), 0);
    auto policy = nginxpolicy::Parse(kPolicy);
    ASSERT_TRUE(policy);
    Options opts = DefaultOptions(paths, h.Sub("summary.json"), h.Sub("events.log"), WallClock());
    opts.PowFallbackSecret = "test-secret";
    auto art = Render(*policy, opts);
    ASSERT_TRUE(art) << art.error().message();
    MakeLogDirs(*art);

    ASSERT_TRUE(WritePending(DiskWriter(), paths, *art));
    ASSERT_TRUE(EnsureNodeFallbackCert(DiskWriter(), paths.CertsDir(), "node1.test", WallClock()));
    ASSERT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), paths.CertsDir(), &*policy, "node1.test",
                                         WallClock()));
    ASSERT_TRUE(FileExists(paths.CertsDir() + "/le/shop.key"));

    NginxRunResult run;
    testing::nginx::CheckResult harness;
    auto check = [&]() -> Status {
      harness = h.Test();  // also writes the main configuration the runner uses
      run = RunNginx(Context::Background(), "", test_args, exec::DefaultRunner());
      if (run.Err) return Fail(*run.Err);
      return {};
    };

    auto st = WithPendingIncludes(DiskWriter(), paths, check);
    ASSERT_TRUE(st) << st.error().message() << "\nharness: " << harness.output;
    EXPECT_TRUE(harness.ok) << harness.output;
    EXPECT_TRUE(run.Ok());
    EXPECT_FALSE(run.Bin.empty());
    EXPECT_NE(run.Output.find("test is successful"), std::string::npos) << run.Output;
    EXPECT_FALSE(FileExists(paths.ActiveGeneratedDir()));

    ASSERT_TRUE(Activate(paths));
    ASSERT_TRUE(CommitActivate(paths));
    run = RunNginx(Context::Background(), "nginx", test_args, exec::DefaultRunner());
    EXPECT_TRUE(run.Ok()) << run.Output;
    std::string live_http = *ReadFile(paths.ActiveGeneratedDir() + "/openresty/norvale_http.conf");

    // A candidate nginx rejects: its complaint is the error, the live tree stays.
    Artifacts bad = *art;
    for (auto& f : bad.Files) {
      if (f.Path == "openresty/norvale_http.conf") f.Content += "nv_bogus_directive on;\n";
    }
    ASSERT_TRUE(WritePending(DiskWriter(), paths, bad));
    st = WithPendingIncludes(DiskWriter(), paths, check);
    ASSERT_FALSE(st);
    ASSERT_TRUE(run.Err.has_value());
    EXPECT_FALSE(run.Ok());
    EXPECT_EQ(run.Err->message(), run.Output);
    EXPECT_EQ(st.error().message(), run.Output);
    EXPECT_NE(run.Output.find("unknown directive \"nv_bogus_directive\""), std::string::npos)
        << run.Output;
    EXPECT_FALSE(harness.ok);
    EXPECT_EQ(*ReadFile(paths.ActiveGeneratedDir() + "/openresty/norvale_http.conf"), live_http);

    // A deadline that ends before nginx is done.
    run = RunNginx(Context::Background().WithTimeout(1ms), "", test_args, exec::DefaultRunner());
    ASSERT_TRUE(run.Err.has_value());
    EXPECT_TRUE(run.Err->Is(ErrorCode::kTimeout)) << run.Err->message();
  });
}

}  // namespace
}  // namespace nv::nginxrender
