#include "vhostctl/live/directory_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/temp_root.h"

namespace nv::vhostctl::live {
namespace {

TEST(DirectoryReader, SitesByFileAndVhostID) {
  testing::TempDir t;
  const std::string second =
      "server {\n  server_name shop.test;\n  gzip on;\n  index index.html;\n}\n";
  t.Write("tree/shop.conf", "server {\n  server_name old.shop.test;\n}\n" + second);
  t.Write("tree/openresty/norvale_sites.conf", "server {\n  listen 8080;\n}\n");
  t.Write("tree/openresty/norvale_http.conf", "server {\n  server_name status;\n}\n");
  t.Write("tree/.conf", "server {\n  server_name dot;\n}\n");
  t.Write("tree/skip.conf.bak", "server {\n  server_name bak;\n}\n");
  t.Write("tree/skip.nginx", "server {\n  server_name nginx;\n}\n");
  t.Write("tree/empty.conf", "# no server block\n");
  ManualClock clock;
  DirectoryReader r(t.Sub("tree"), {}, clock);
  auto snap = r.Read(Context());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(*snap->CollectedAt, clock.Now());
  std::vector<std::string> ids;
  for (const auto& [id, _] : snap->Sites) ids.push_back(id);
  auto sites_id = nginxvhosts::Fingerprint(t.Sub("tree/openresty/norvale_sites.conf"), {},
                                           {{8080, false, false}});
  auto dot_id = nginxvhosts::Fingerprint(t.Sub("tree/.conf"), {"dot"}, {{80, false, false}});
  std::vector<std::string> want = {"norvale_http", "shop", sites_id, dot_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // The second block of shop.conf replaced the first.
  const SiteSnapshot& shop = snap->Sites.at("shop");
  EXPECT_EQ(shop.Hash, crypto::Sha256Hex(second));
  EXPECT_EQ(shop.File, t.Sub("tree/shop.conf"));
  EXPECT_EQ(shop.ServerNames, (std::vector<std::string>{"shop.test"}));
  EXPECT_EQ(shop.UnknownDirectives, (std::vector<std::string>{"gzip on;", "index index.html;"}));
  EXPECT_TRUE(shop.Managed);
  EXPECT_TRUE(snap->Sites.at(sites_id).ServerNames.empty());
  EXPECT_TRUE(snap->Streams.empty());

  // Explicit ids by server name win over the file name.
  DirectoryReader named(t.Sub("tree"), {{"shop.test", "S1"}}, clock);
  EXPECT_EQ(named.Read(Context())->Sites.count("S1"), 1u);
}

TEST(DirectoryReader, EmptyRootMissingRootAndUnreadableFile) {
  DirectoryReader empty;
  auto e = empty.Read(Context());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Sites.empty());
  EXPECT_TRUE(e->CollectedAt.has_value());

  testing::TempDir t;
  auto missing = DirectoryReader(t.Sub("nowhere")).Read(Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "vhostctl/live: walk: lstat " + t.Sub("nowhere") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // A .conf entry that is a link to a directory cannot be read: the read fails.
  t.Write("tree/a.conf", "server {\n server_name a;\n}\n");
  ASSERT_EQ(::mkdir(t.Sub("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(t.Sub("dir").c_str(), t.Sub("tree/b.conf").c_str()), 0);
  auto bad = DirectoryReader(t.Sub("tree")).Read(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("vhostctl/live: walk: ", 0), 0u) << bad.error().message();
}

TEST(ExtractUnknownDirectives, Table) {
  EXPECT_EQ(extractUnknownDirectives("server {\n"
                                     "  listen 80;\n"
                                     "  # comment\n"
                                     "  gzip on;\n"
                                     "  server 10.0.0.1:80;\n"
                                     "  location / {\n"
                                     "    proxy_pass http://x;\n"
                                     "    expires 1h;\n"
                                     "  }\n"
                                     "  {\n"
                                     "  gzip on;\n"
                                     "  return; \n"
                                     "}\n"),
            (std::vector<std::string>{"gzip on;", "expires 1h;", "gzip on;"}));
}

TEST(ResolveSiteID, Table) {
  nginxvhosts::VHost v;
  v.ID = "vhost-000000000000";
  v.ServerNames = {"A.test", "b.test"};
  struct Case {
    std::string file;
    std::map<std::string, std::string> ids;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/x/blog.conf", {}, "blog"},
      {"/x/blog.conf", {{"b.test", "B"}, {"a.test", ""}}, "B"},
      {"/x/blog.conf", {{"a.test", "A"}, {"b.test", "B"}}, "A"},
      {"/x/norvale_server.conf", {}, "vhost-000000000000"},
      {"/x/norvale_sites.conf", {}, "vhost-000000000000"},
      {"/x/plain", {}, "plain"},
      {"", {}, "vhost-000000000000"},
  };
  for (const Case& c : cases) {
    v.File = c.file;
    EXPECT_EQ(resolveSiteID(c.ids, v), c.want) << c.file;
  }
}

}  // namespace
}  // namespace nv::vhostctl::live
