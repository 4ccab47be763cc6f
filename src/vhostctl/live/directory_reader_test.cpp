/*
 * Tests for the readers that turn a tree of nginx config files into a Snapshot of live sites. The
 * DirectoryReader tests write a temporary tree and check which files become sites, under which
 * ids, and with what hash. The table tests pin down the helpers behind those ids and lists:
 * extractUnknownDirectives, resolveSiteID and blockAppID. SnapshotOfTree is checked on in-memory
 * files for how it groups blocks by app id. TreeReader is checked against an expected snapshot so
 * that only added directives are reported. Each test builds its own TempDir and clock, so no test
 * depends on another.
 */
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
  // shop.conf holds two server blocks for one site. The test expects the later block alone to
  // define the entry, so the hash covers only `second` and the old server name is gone.
  t.Write("tree/shop.conf", "server {\n  server_name old.shop.test;\n}\n" + second);
  // Under openresty, norvale_sites.conf is expected to take the fingerprint id. norvale_http.conf
  // keeps its file stem, which matches what the ResolveSiteID table shows for these names.
  t.Write("tree/openresty/norvale_sites.conf", "server {\n  listen 8080;\n}\n");
  t.Write("tree/openresty/norvale_http.conf", "server {\n  server_name status;\n}\n");
  // A file named just ".conf" has an empty stem, so it too is expected under a fingerprint id.
  t.Write("tree/.conf", "server {\n  server_name dot;\n}\n");
  // Neither skip.conf.bak nor skip.nginx is expected to appear, because neither ends in .conf.
  // empty.conf has no server block, so it adds no site.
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
  // The fingerprint is built from the file, its server names and its listen list. The sites file
  // listens on 8080 and names no server.
  auto sites_id = nginxvhosts::Fingerprint(t.Sub("tree/openresty/norvale_sites.conf"), {},
                                           {{8080, false, false}});
  // The dot file has no listen directive, yet its expected fingerprint uses port 80, so a block
  // without listen counts as port 80.
  auto dot_id = nginxvhosts::Fingerprint(t.Sub("tree/.conf"), {"dot"}, {{80, false, false}});
  std::vector<std::string> want = {"norvale_http", "shop", sites_id, dot_id};
  // Sites is a std::map, so the collected ids come out sorted; the wanted list is sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // The second block of shop.conf replaced the first.
  const SiteSnapshot& shop = snap->Sites.at("shop");
  EXPECT_EQ(shop.Hash, crypto::Sha256Hex(second));
  EXPECT_EQ(shop.File, t.Sub("tree/shop.conf"));
  EXPECT_EQ(shop.ServerNames, (std::vector<std::string>{"shop.test"}));
  // server_name is not reported, while gzip and index are kept in file order with their
  // semicolons.
  EXPECT_EQ(shop.UnknownDirectives, (std::vector<std::string>{"gzip on;", "index index.html;"}));
  EXPECT_TRUE(shop.Managed);
  EXPECT_TRUE(snap->Sites.at(sites_id).ServerNames.empty());
  EXPECT_TRUE(snap->Streams.empty());

  // Explicit ids by server name win over the file name.
  DirectoryReader named(t.Sub("tree"), {{"shop.test", "S1"}}, clock);
  EXPECT_EQ(named.Read(Context())->Sites.count("S1"), 1u);
}

TEST(DirectoryReader, EmptyRootMissingRootAndUnreadableFile) {
  ManualClock clock;
  // An empty root is not an error: the read gives an empty snapshot that still carries the clock's
  // time.
  DirectoryReader empty("", {}, clock);
  auto e = empty.Read(Context());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Sites.empty());
  EXPECT_EQ(e->CollectedAt, clock.Now());

  testing::TempDir t;
  // A root that does not exist fails with the lstat message and kNotFound, not with an empty
  // snapshot.
  auto missing = DirectoryReader(t.Sub("nowhere"), {}, clock).Read(Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "vhostctl/live: walk: lstat " + t.Sub("nowhere") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // A .conf entry that is a link to a directory cannot be read: the read fails.
  t.Write("tree/a.conf", "server {\n server_name a;\n}\n");
  // b.conf is made a symlink to a directory. The whole read is expected to fail with a walk error,
  // rather than skip that entry.
  ASSERT_EQ(::mkdir(t.Sub("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(t.Sub("dir").c_str(), t.Sub("tree/b.conf").c_str()), 0);
  auto bad = DirectoryReader(t.Sub("tree"), {}, clock).Read(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("vhostctl/live: walk: ", 0), 0u) << bad.error().message();
}

TEST(ExtractUnknownDirectives, Table) {
  // Expected result: listen, server, proxy_pass, return, comments and a bare "{" line are not
  // reported. gzip and the nested expires are reported, and the repeated gzip appears twice in
  // order.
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
  // "A.test" is upper case, yet case 3 maps it through the "a.test" key, so the lookup by server
  // name ignores case.
  v.ServerNames = {"A.test", "b.test"};
  struct Case {
    std::string file;
    std::map<std::string, std::string> ids;
    std::string want;
  };
  // Cases in order: with no ids, the file stem is used. An empty explicit id ("a.test" → "") is
  // passed over for the next name's id. The first server name with an id wins. The norvale_server
  // and norvale_sites files fall back to v.ID. A name without an extension is used whole, and an
  // empty file path falls back to v.ID.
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

TEST(BlockAppID, Table) {
  struct Case {
    std::string block, want;
  };
  // The value may be double-quoted, bare or single-quoted (spaces kept). A commented-out set and a
  // map naming the variable do not count. A `return` that only reads the variable is passed over
  // for the later set.
  const std::vector<Case> cases = {
      {"server {\n    set $norvale_app_id \"shop-1\";\n}", "shop-1"},
      {"server {\n    set $norvale_app_id shop;\n}", "shop"},
      {"server { listen 80; set $norvale_app_id 'a b'; }", "a b"},
      {"server {\n    # set $norvale_app_id \"old\";\n    set $x 1;\n}", ""},
      {"server {\n    map $host $norvale_app_id {}\n}", ""},
      {"server {\n    return 200 $norvale_app_id;\n    set $norvale_app_id \"late\";\n}",
       "late"},
      {"server {\n    listen 80;\n}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blockAppID(c.block), c.want) << c.block;
}

// A generated tree, read per site: the blocks of one app id form one entry
// whose hash covers all of them, blocks without one go by server name, else
// by file.
TEST(SnapshotOfTree, BlocksGroupedPerSite) {
  // plain and tls carry the same app id "s/1", so they are expected to form one site. `other` has
  // none and is keyed by its server name, `status` by its file name, and the .html file is not
  // read at all.
  const std::string plain = "server {\n    listen 80;\n    server_name a.test;\n"
                            "    set $norvale_app_id \"s/1\";\n    return 301 x;\n}\n";
  const std::string tls = "server {\n    listen 443 ssl;\n    server_name a.test;\n"
                          "    set $norvale_app_id \"s/1\";\n    gzip on;\n}\n";
  const std::string other = "server {\n    listen 80;\n    server_name b.test c.test;\n}\n";
  const std::string status = "server {\n    listen 127.0.0.1:18101;\n    server_name _;\n}\n";
  const std::vector<TreeFile> files = {
      {"/t/openresty/norvale_sites.conf", plain + tls + other},
      {"/t/openresty/norvale_http.conf", status},
      {"/t/openresty/maintenance/x.html", "server { server_name html.test; }"},
  };
  // First map: slug to site id ("s_1" → "s/1"). Second map: server name to site id, so "c.test"
  // sends `other` to "site-b".
  TreeKeys keys{{{"s_1", "s/1"}}, {{"c.test", "site-b"}}};
  Snapshot snap = SnapshotOfTree(files, keys, TimePoint());
  std::vector<std::string> ids;
  for (const auto& [id, _] : snap.Sites) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"norvale_http", "s/1", "site-b"}));
  const SiteSnapshot& s1 = snap.Sites.at("s/1");
  // The site hash is the SHA-256 of each block's HashContent followed by "\n", with the blocks in
  // file order (plain, then tls).
  EXPECT_EQ(s1.Hash, crypto::Sha256Hex(nginxvhosts::HashContent(plain) + "\n" +
                                       nginxvhosts::HashContent(tls) + "\n"));
  // a.test appears in both blocks but is listed once.
  EXPECT_EQ(s1.ServerNames, std::vector<std::string>{"a.test"});
  // Only gzip is reported. The listen, server_name, set and return lines in the two blocks are
  // not.
  EXPECT_EQ(s1.UnknownDirectives, std::vector<std::string>{"gzip on;"});
  EXPECT_EQ(snap.Sites.at("site-b").ServerNames, (std::vector<std::string>{"b.test", "c.test"}));

  // An edit of either block of a site changes that site's hash alone.
  Snapshot edited = SnapshotOfTree(
      {{files[0].path, plain + tls.substr(0, tls.size() - 2) + "    limit_rate 1k;\n}\n" + other},
       files[1]},
      keys, TimePoint());
  EXPECT_NE(edited.Sites.at("s/1").Hash, s1.Hash);
  EXPECT_EQ(edited.Sites.at("site-b").Hash, snap.Sites.at("site-b").Hash);
  EXPECT_EQ(edited.Sites.at("norvale_http").Hash, snap.Sites.at("norvale_http").Hash);

  // An app id that is a site's slug goes to the site's id.
  Snapshot slugged = SnapshotOfTree(
      {{files[0].path, "server {\n    server_name a.test;\n    set $norvale_app_id s_1;\n}\n"}},
      keys, TimePoint());
  EXPECT_EQ(slugged.Sites.count("s/1"), 1u);
}

// The live tree read like the rendering: only directives the rendering
// lacks are reported, each as often as it was added.
TEST(TreeReader, ReportsOnlyWhatWasAdded) {
  testing::TempDir t;
  const std::string rendered =
      "server {\n    server_name a.test;\n    set $norvale_app_id \"a\";\n    gzip on;\n}\n";
  // The expected snapshot is rendered for the same path the live file is written to, so both sides
  // key the site the same way.
  Snapshot expected = SnapshotOfTree({{t.Sub("tree/sites.conf"), rendered}}, {}, TimePoint());
  struct Case {
    std::string live;
    std::vector<std::string> unknown;
    bool same_hash;
  };
  // The second case repeats gzip once and adds limit_rate. Only the surplus gzip and the new line
  // are expected, since the rendering already had one gzip; the hash then differs.
  const std::vector<Case> cases = {
      {rendered, {}, true},
      {"server {\n    server_name a.test;\n    set $norvale_app_id \"a\";\n    gzip on;\n"
       "    gzip on;\n    limit_rate 1k;\n}\n",
       {"gzip on;", "limit_rate 1k;"},
       false},
  };
  for (const auto& c : cases) {
    t.Write("tree/sites.conf", c.live);
    TreeReader r(t.Sub("tree"), {}, expected, WallClock());
    auto snap = r.Read(Context());
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->Sites.at("a").UnknownDirectives, c.unknown);
    EXPECT_EQ(snap->Sites.at("a").Hash == expected.Sites.at("a").Hash, c.same_hash);
  }
  // A missing tree fails the read, even though an expected snapshot was given.
  TreeReader missing(t.Sub("no-tree"), {}, expected, WallClock());
  EXPECT_FALSE(missing.Read(Context()));
}

}  // namespace
}  // namespace nv::vhostctl::live
