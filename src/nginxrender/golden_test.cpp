// Whole trees for a few representative policies, compared byte for byte with
// files reviewed once by eye. NV_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "nginxrender/render.h"

namespace nv::nginxrender {
namespace {

const std::string kGolden = NV_NGINXRENDER_GOLDEN_DIR;

// The Lua programs are texts of their own with their own tests.
bool Compared(const std::string& path) {
  return path != "lua-policy/norvale_policy.lua" && path != "lua-policy/pow_gatekeeper.lua";
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, TreeMatches) {
  std::string dir = kGolden + "/" + GetParam();
  auto input = ReadFile(dir + "/input.json");
  ASSERT_TRUE(input) << input.error().message();
  auto policy = nginxpolicy::Parse(*input);
  ASSERT_TRUE(policy) << policy.error().message();
  Options o;
  o.ActiveGeneratedDir = "/var/lib/norvale/active/generated";
  o.CertsDir = "/nonexistent/norvale/certs";
  o.AcmeWebroot = "/var/lib/norvale/acme-webroot";
  o.SummaryFile = "/var/lib/norvale/telemetry/summary.json";
  o.EventsFile = "/var/log/norvale/events.log";
  o.ModSecurityAvailable = true;
  o.PowFallbackSecret = "fallback";
  o.Clock = &WallClock();  // no certificate below CertsDir: the time decides nothing
  auto a = Render(*policy, o);
  ASSERT_TRUE(a) << a.error().message();
  std::string warnings;
  for (const auto& w : a->Warnings) warnings += w + "\n";

  std::vector<std::string> want_paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir + "/tree", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      want_paths.push_back(std::filesystem::relative(it->path(), dir + "/tree").string());
    }
  }
  std::sort(want_paths.begin(), want_paths.end());
  std::vector<std::string> got_paths;
  bool update = !Getenv("NV_UPDATE_GOLDEN").empty();
  for (const auto& f : a->Files) {
    if (!Compared(f.Path)) continue;
    got_paths.push_back(f.Path);
    std::string path = dir + "/tree/" + f.Path;
    if (update) {
      ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755));
      ASSERT_TRUE(WriteFileInPlace(path, f.Content, 0644));
      continue;
    }
    auto want = ReadFile(path);
    ASSERT_TRUE(want) << f.Path << " has no golden file";
    EXPECT_EQ(f.Content, *want) << f.Path;
  }
  if (!update) {
    EXPECT_EQ(got_paths, want_paths);
  }
  auto want_warnings = ReadFile(dir + "/warnings.txt");
  if (update) {
    ASSERT_TRUE(WriteFileInPlace(dir + "/warnings.txt", warnings, 0644));
  } else {
    EXPECT_EQ(warnings, want_warnings ? *want_warnings : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, Golden, ::testing::Values("empty", "full_site", "streams"));

}  // namespace
}  // namespace nv::nginxrender
