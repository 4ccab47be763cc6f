/*
 * Tests applyOpenRestyDefaults against a temporary root whose two page directories are redirected
 * through environment variables. The cases cover validation order and messages, replacement with
 * backups that share one clock second, refusal of links and directories, and disabled or empty
 * sections.
 */
#include "apply/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using json::Json;

// The fixture's members are built in declaration order, so the temporary root exists before the
// environment overrides point into it, and those overrides are set before paths::Default() is
// taken.
class DefaultsTest : public ::testing::Test {
 protected:
  // Wraps the given pages array in an enabled openresty_defaults section and applies it with the
  // fixture's clock and paths.
  Result<Json> Apply(const std::string& pages_json) {
    auto policy =
        nginxpolicy::Parse(R"({"openresty_defaults":{"enable":true,"pages":)" + pages_json + "}}");
    EXPECT_TRUE(policy) << policy.error().message();
    return applyOpenRestyDefaults(DiskWriter(), p_, *policy, clock_);
  }
  std::string Page(const std::string& rel) {
    auto t = ReadFile(root_.Sub(rel));
    return t ? *t : "<none>";
  }

  testing::TempRoot root_;
  testing::ScopedEnv fallback_{"NV_OPENRESTY_DEFAULT_ERROR_DIR", root_.Sub("fallback")};
  testing::ScopedEnv status_{"NV_OPENRESTY_STATUS_ERROR_DIR", root_.Sub("status")};
  paths::Paths p_ = paths::Default();
  ManualClock clock_;
};

TEST_F(DefaultsTest, PagesAreCheckedInOrder) {
  struct Case {
    std::string pages;
    std::string error;  // empty: accepted
    std::string file;   // where the first page lands
  };
  const std::string big(kMaxDefaultPageBytes, 'x');
  // In the " Fallback " case the name is trimmed and lowercased to "fallback", which maps to
  // index.html under the fallback directory. In the "whatever" case status 404 wins over the name.
  // A body of exactly kMaxDefaultPageBytes passes, and one byte more fails.
  const std::vector<Case> cases = {
      {R"([{"name":" Fallback ","content_type":"text/html","body":"i"}])", "",
       "fallback/index.html"},
      {R"([{"name":"whatever","status":404,"content_type":" text/html ","body":"n"}])", "",
       "status/404.html"},
      {R"([{"name":"x","status":418,"content_type":"text/html","body":"b"}])",
       "unsupported default OpenResty status page 418", ""},
      {R"([{"name":"x","status":503,"content_type":"text/html; charset=UTF-8","body":"b"}])",
       "page \"x\" content_type must be text/html", ""},
      {R"([{"name":"teapot","content_type":"text/html","body":"b"}])",
       "unsupported default OpenResty page \"teapot\"", ""},
      {R"([{"name":"503","content_type":"text/html; charset=utf-8","body":")" + big + R"("}])", "",
       "status/503.html"},
      {R"([{"name":"504","content_type":"text/html","body":")" + big + R"(x"}])",
       "page \"504\" body exceeds 262144 bytes", ""},
      {R"([{"name":"502","content_type":"text/html","body":"a"},
           {"name":"y","status":502,"content_type":"text/html","body":"b"}])",
       "duplicate default OpenResty page target 502.html", "status/502.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages.substr(0, 80));
    auto r = Apply(c.pages);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // In the duplicate case the first 502 page has already landed before the second item fails, so
    // the file is checked even though an error is expected.
    if (!c.file.empty()) {
      EXPECT_NE(Page(c.file), "<none>");
    }
  }
}

TEST_F(DefaultsTest, ReplacesWithBackupsThatNeverCollide) {
  // The first write has no earlier page, so nothing is backed up.
  auto r = Apply(R"([{"name":"404","content_type":"text/html","body":"v1"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["written"], Json::array({"404.html"}));
  EXPECT_EQ((*r)["backups"], Json::array());
  EXPECT_EQ((*r)["changed"], true);

  // The same body again: nothing written, nothing saved.
  r = Apply(R"([{"name":"404","content_type":"text/html","body":"v1"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["changed"], false);
  EXPECT_EQ((*r)["written"], Json::array());

  // Two replacements within the same second keep both earlier bodies.
  r = Apply(R"([{"name":"404","content_type":"text/html","body":"v2"}])");
  ASSERT_TRUE(r);
  auto r2 = Apply(R"([{"name":"404","content_type":"text/html","body":"v3"}])");
  ASSERT_TRUE(r2);
  const std::string dir = p_.OpenRestyDefaultBackupsDir();
  EXPECT_EQ((*r)["backups"], Json::array({dir + "/404.html.20231114T221320Z.bak"}));
  EXPECT_EQ((*r2)["backups"], Json::array({dir + "/404.html.20231114T221320Z.1.bak"}));
  EXPECT_EQ(*ReadFile(dir + "/404.html.20231114T221320Z.bak"), "v1");
  EXPECT_EQ(*ReadFile(dir + "/404.html.20231114T221320Z.1.bak"), "v2");
  EXPECT_EQ(Page("status/404.html"), "v3");
  struct stat st {};
  // stat follows links, but here the page is a regular file written by the atomic replacement,
  // with mode 0644.
  ASSERT_EQ(::stat(root_.Sub("status/404.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The backup directory is created 0700, matching the 0600 backup files inside it.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DefaultsTest, RefusesLinksAndDirectories) {
  ASSERT_TRUE(MkdirAll(root_.Sub("status/403.html"), 0755));
  // The link points outside the temporary root, and the test checks that it is refused and still
  // stands as a link afterwards.
  ASSERT_EQ(::symlink("/etc/passwd", root_.Sub("status/404.html").c_str()), 0);
  auto r = Apply(R"([{"name":"404","content_type":"text/html","body":"b"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to replace symlink " + root_.Sub("status/404.html"));
  r = Apply(R"([{"name":"403","content_type":"text/html","body":"b"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to replace directory " + root_.Sub("status/403.html"));
  struct stat st {};
  ASSERT_EQ(::lstat(root_.Sub("status/404.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DefaultsTest, DisabledOrEmptySections) {
  auto policy = nginxpolicy::Parse(R"({"openresty_defaults":{"enable":false}})");
  auto r = applyOpenRestyDefaults(DiskWriter(), p_, *policy, clock_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json({{"enabled", false}, {"changed", false}}));
  // A disabled section creates neither page directory.
  EXPECT_FALSE(FileExists(root_.Sub("status")));

  r = Apply("[]");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["changed"], false);
  EXPECT_EQ((*r)["status_dir"], root_.Sub("status"));
  EXPECT_TRUE(FileExists(root_.Sub("fallback")));

  // With the override set empty, the status directory falls back to its built-in default path.
  testing::ScopedEnv empty("NV_OPENRESTY_STATUS_ERROR_DIR", "");
  EXPECT_EQ(paths::OpenRestyStatusErrorDir(), "/etc/nginx/includes/errorcodes");
}

}  // namespace
}  // namespace nv::apply
