#include "nginxvhosts/nginxvhosts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/exec_fake.h"
#include "testing/temp_root.h"

namespace nv::nginxvhosts {
namespace {

std::string Ports(const VHost& v) {
  std::string out;
  for (const auto& l : v.Listen) {
    if (!out.empty()) out += ",";
    out += std::to_string(l.Port) + (l.SSL ? "s" : "") + (l.DefaultServer ? "d" : "");
  }
  return out;
}

std::string Locs(const VHost& v) {
  std::string out;
  for (const auto& l : v.Locations) {
    if (!out.empty()) out += "|";
    out += l.Path + " " + l.Handler + (l.Target.empty() ? "" : " " + l.Target);
  }
  return out;
}

std::string Names(const VHost& v) {
  std::string out;
  for (const auto& n : v.ServerNames) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(ParseConfigText, Blocks) {
  struct Case {
    std::string name;
    std::string text;
    // One line per vhost: "names ; ports ; locations ; cert".
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one-line block", "server { listen 8080; }\n", {" ; 8080 ;  ; "}},
      {"stream servers are blocks too",
       "stream {\n  server {\n    listen 5353 udp;\n    proxy_pass dns;\n  }\n}\n",
       {" ; 5353 ;  ; "}},
      {"quoted and commented braces do not count",
       "server {\n  server_name a.test;\n  location / {\n    return 200 \"}\";\n  }\n"
       "  # }\n  add_header X '}';\n}\nserver {\n  server_name b.test;\n}\n",
       {"a.test ; 80 ; / return 200 \"}\" ; ", "b.test ; 80 ;  ; "}},
      {"listen only, ssl and default_server",
       "server {\n listen [::]:443 ssl default_server;\n}\n",
       {" ; 443sd ;  ; "}},
      {"neither names nor listen: dropped", "server {\n  root /srv;\n}\n", {}},
      {"server_name lines accumulate, _ kept",
       "server {\n server_name a b;\n server_name _;\n listen 127.0.0.1:8080;\n"
       " listen *:80 default;\n listen ssl;\n listen unix:/run/x.sock;\n"
       " ssl_certificate /c1.pem;\n ssl_certificate /c2.pem k;\n}\n",
       {"a,b,_ ; 8080,80d,80s,80 ;  ; /c2.pem"}},
      {"locations",
       "server {\n server_name l;\n"
       "  location = /x {\n    return 301 /new;\n  }\n"
       "  location ~ {\n    return 404;\n  }\n"
       "  location /next\n  {\n    return 410;\n  }\n"
       "  location /one { return 302 /o; }\n"
       "  location ^~ /both {\n    root /srv;\n    proxy_pass http://up;\n  }\n"
       "  location /alias {\n    alias /data/;\n  }\n"
       "  location /nested {\n    location /nested/in {\n      proxy_pass http://in;\n    }\n  }\n"
       "  location /none {\n    add_header X y;\n  }\n"
       "  if ($x) {\n    listen 81;\n  }\n"
       "}\n",
       {"l ; 81 ; /x return 301 /new|/both proxy http://up|/alias static /data/|/nested proxy "
        "http://in ; "}},
      {"an unclosed block at the end is dropped",
       "server {\n server_name ok;\n}\nserver {\n server_name open;\n",
       {"ok ; 80 ;  ; "}},
      {"not openers", "servers {\n}\nserver_name x;\nserver{listen 1;}\n", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseConfigText(c.text, "/f.conf");
    std::vector<std::string> lines;
    for (const auto& v : got) {
      lines.push_back(Names(v) + " ; " + Ports(v) + " ; " + Locs(v) + " ; " + v.TLSCertificate);
      EXPECT_EQ(v.File, "/f.conf");
      EXPECT_FALSE(v.Managed);
    }
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

TEST(ParseConfigText, RecordFields) {
  const std::string block =
      "  server {\r\n\tserver_name beta alpha;\n listen 443 ssl;\n listen 80;\n}";
  auto got = ParseConfigText("# head\n" + block + "\n# tail\n", "/etc/nginx/sites-enabled/a.conf");
  ASSERT_EQ(got.size(), 1u);
  // The block text keeps each line as it was, carriage return included, and
  // ends every line with a newline.
  const std::string text = block + "\n";
  EXPECT_EQ(got[0].ContentExcerpt, text);
  EXPECT_FALSE(got[0].ExcerptTruncated);
  EXPECT_EQ(got[0].Hash, "sha256:" + crypto::Sha256Hex(text));
  EXPECT_EQ(
      got[0].ID,
      "vhost-" + crypto::Sha256Hex("/etc/nginx/sites-enabled/a.conf\nalpha\nbeta\n80:false:false\n"
                                   "443:true:false\n")
                     .substr(0, 12));
  EXPECT_EQ(got[0].ID, Fingerprint("/etc/nginx/sites-enabled/a.conf", {"alpha", "beta"},
                                   {{443, true, false}, {80, false, false}}));
  // The same block in another file has another identity.
  EXPECT_NE(ParseConfigText(block, "/b.conf")[0].ID, got[0].ID);

  std::string big = "server {\n server_name big;\n";
  while (big.size() < 10000) big += " add_header X-Pad 0123456789012345678901234567890123456789;\n";
  big += "}\n";
  auto b = ParseConfigText(big, "");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].ContentExcerpt, big.substr(0, 8192));
  EXPECT_TRUE(b[0].ExcerptTruncated);
  EXPECT_EQ(b[0].Hash, HashContent(big));
}

TEST(ParseNginxTDump, MarkersNameTheFiles) {
  const std::string dump =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "server { listen 1; }\n"  // before the first marker: ignored
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http {\n  include /etc/nginx/sites-enabled/*;\n}\n\n"
      "# configuration file /etc/nginx/sites-enabled/a:b.conf:  \n"
      "server {\n  server_name a;\n}\n"
      "# configuration file /etc/nginx/conf.d/c.conf:\n"
      "server {\n  server_name c;\n}\nserver {\n  server_name d;\n}\n";
  auto got = ParseNginxTDump(dump);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].File, "/etc/nginx/sites-enabled/a:b.conf");
  EXPECT_EQ(Names(got[0]), "a");
  EXPECT_EQ(got[1].File, "/etc/nginx/conf.d/c.conf");
  EXPECT_EQ(got[2].File, "/etc/nginx/conf.d/c.conf");

  auto bare = ParseNginxTDump("server {\n server_name x;\n}\n");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].File, "");
}

TEST(Helpers, Table) {
  EXPECT_EQ(braceDelta("a { b { c } # }"), 1);
  EXPECT_EQ(braceDelta(R"(return 200 "\"}";)"), 0);
  EXPECT_EQ(braceDelta(R"(x '{' "}" })"), -1);
  EXPECT_EQ(braceDelta(R"(x "#" {)"), 0);  // the comment cut ignores quotes

  EXPECT_TRUE(isServerOpen("server {"));
  EXPECT_TRUE(isServerOpen("server{"));
  EXPECT_TRUE(isServerOpen("server   { listen 80;"));
  EXPECT_FALSE(isServerOpen("server 10.0.0.1:80;"));
  EXPECT_FALSE(isServerOpen("server x {"));
  EXPECT_FALSE(isServerOpen("server{ listen 1; }"));

  EXPECT_EQ(locationPath("location = /x {"), "/x");
  EXPECT_EQ(locationPath("location /y{"), "/y");
  EXPECT_EQ(locationPath("location ~"), std::nullopt);
  EXPECT_EQ(locationPath("location {"), std::nullopt);

  auto d = splitDirective("  listen 80 ssl ; # c");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "listen");
  EXPECT_EQ(d->Args, (std::vector<std::string>{"80", "ssl"}));
  EXPECT_FALSE(splitDirective("} # x"));
  EXPECT_FALSE(splitDirective("   ;"));

  EXPECT_EQ(extractIncludes("include a/*.conf;\n  # include no;\ninclude /b; include c;\n"
                            "includes x;\ninclude;\n"),
            (std::vector<std::string>{"a/*.conf", "/b;"}));
}

TEST(IsManaged, Table) {
  struct Case {
    std::string file;
    std::vector<std::string> prefixes;
    bool want;
  };
  const std::string active = "/srv/nv/active/generated";
  const std::vector<Case> cases = {
      {active + "/openresty/norvale_http.conf", {active}, true},
      {active + "/x.conf", {active + "/"}, true},
      {active, {active}, true},
      {active + "-old/x.conf", {active}, false},
      {"/etc/nginx/conf.d/norvale_sites.conf", {}, true},
      {"/etc/nginx/conf.d/norvale_server.conf", {}, false},
      {"/etc/nginx/conf.d/norvale_server.conf", {active}, true},
      {"/etc/nginx/conf.d/norvale_server.conf", {""}, false},
      {"/opt/norvale/x.conf", {}, true},
      {"/etc/nginx/sites-enabled/default", {active}, false},
      {"", {active}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isManaged(c.file, c.prefixes), c.want) << c.file;
}

TEST(WalkDirs, IncludesLinksAndFilters) {
  testing::TempDir t;
  const std::string block = "server {\n server_name %;\n}\n";
  auto server = [&](std::string name) {
    std::string b = block;
    return b.replace(b.find('%'), 1, name);
  };
  t.Write("en/a.conf", server("a") + "include inc/*.conf;\ninclude /nowhere/*.conf;\n");
  t.Write("en/b.nginx", server("b"));
  t.Write("en/plain", server("plain"));
  t.Write("en/skip.conf.bak", server("bak"));
  t.Write("en/inc/i.conf", server("inc"));
  t.Write("av/real.conf", server("linked"));
  ASSERT_EQ(::symlink(t.Sub("av/real.conf").c_str(), t.Sub("en/z-link.conf").c_str()), 0);
  ASSERT_EQ(::symlink(t.Sub("en/inc").c_str(), t.Sub("en/dirlink.conf").c_str()), 0);

  auto [got, err] = WalkDirs({t.Sub("missing"), t.Sub("av"), t.Sub("en")});
  ASSERT_FALSE(err) << err->message();
  std::vector<std::string> files;
  for (const auto& v : got) files.push_back(Names(v) + "@" + v.File.substr(t.path().size()));
  // The link to av/real.conf is the same file: parsed once under the first
  // path met; the link to a directory counts as a file that cannot be read.
  EXPECT_EQ(files,
            (std::vector<std::string>{"linked@/av/real.conf", "a@/en/a.conf", "inc@/en/inc/i.conf",
                                      "b@/en/b.nginx", "plain@/en/plain"}));

  if (::geteuid() != 0) {
    ::chmod(t.Sub("av").c_str(), 0);
    auto [partial, e2] = WalkDirs({t.Sub("en"), t.Sub("av")});
    ::chmod(t.Sub("av").c_str(), 0755);
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->message(), "open " + t.Sub("av") + ": permission denied");
  }
  auto [none, e3] = WalkDirs({t.Write("file-not-dir", "x")});
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->message(), "open " + t.Sub("file-not-dir") + ": not a directory");
}

// What every run of the fake nginx answers.
exec::Output Reply(std::string out, std::optional<Error> err) {
  exec::Output o;
  o.out = std::move(out);
  o.error = std::move(err);
  return o;
}

TEST(Collect, SourcesAndFailures) {
  testing::TempDir t;
  t.Write("en/a.conf", "server {\n server_name walked;\n}\n");
  const std::string bin = "/usr/sbin/nginx";  // the fake runner finds and answers it
  Context ctx;
  ManualClock clock;
  {
    std::string dump = "# configuration file /etc/nginx/conf.d/norvale_sites.conf:\n";
    for (int i = 0; i < 250; ++i) dump += "server {\n server_name s" + std::to_string(i) + ";\n}\n";
    for (int i = 0; i < 5; ++i) dump += "server {\n server_name s0;\n}\n";  // duplicates
    exec::FakeRunner r(Reply(dump, std::nullopt));
    r.Install(bin);
    auto s = Collect(ctx, {bin, "/etc/nginx", {t.Sub("en")}, {}}, r, clock);
    EXPECT_EQ(r.Calls().at(0).spec.argv, (std::vector<std::string>{bin, "-T"}));
    EXPECT_EQ(s.Source, "nginx -T");
    EXPECT_TRUE(s.Available && s.Readable);
    EXPECT_EQ(s.Count, 200u);
    EXPECT_TRUE(s.Truncated);
    EXPECT_EQ(s.CollectedAt, "2023-11-14T22:13:20Z");
    EXPECT_TRUE(s.VHosts[0].Managed);
    EXPECT_EQ(Names(s.VHosts[199]), "s199");
  }
  {
    exec::FakeRunner r(Reply("nginx: [emerg] unknown directive \"x\"\n", Error("exit status 1")));
    r.Install(bin);
    auto s = Collect(ctx, {bin, "/etc/nginx", {t.Sub("en")}, {t.path()}}, r, clock);
    EXPECT_EQ(s.Source, "walk");
    EXPECT_TRUE(s.Available && s.Readable);
    EXPECT_EQ(s.Error, "nginx: [emerg] unknown directive \"x\"\n");
    ASSERT_EQ(s.Count, 1u);
    EXPECT_TRUE(s.VHosts[0].Managed);
  }
  {
    exec::FakeRunner r(Reply("", Error("signal: killed")));
    r.Install(bin);
    auto s = Collect(ctx, {bin, "", {}, {}}, r, clock);
    EXPECT_EQ(s.Error, "signal: killed");
    EXPECT_EQ(s.Source, "none");
    EXPECT_TRUE(s.Available);
  }
  {
    exec::FakeRunner r(Reply(" \n", std::nullopt));  // a blank dump: the walk is used, no error
    r.Install(bin);
    auto s = Collect(ctx, {bin, "", {t.Sub("nowhere")}, {}}, r, clock);
    EXPECT_EQ(s.Source, "walk");
    EXPECT_TRUE(s.Readable);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Count, 0u);
  }
  {
    exec::FakeRunner r(Reply("", std::nullopt));
    r.Install(bin);
    auto s = Collect(ctx, {"/nonexistent/nginx", "", {}, {}}, r, clock);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_EQ(s.Source, "none");
    EXPECT_FALSE(s.Available || s.Readable);
    EXPECT_EQ(s.Count, 0u);
    EXPECT_EQ(json::Encode(s.ToJson()).value(),
              R"({"source":"none","available":false,"readable":false,"parse_error":false,)"
              R"("config_root":"","collected_at":"2023-11-14T22:13:20Z","count":0,)"
              R"("truncated":false,"vhosts":[]})");
    // Without the executable a non-empty directory makes it available.
    auto w = Collect(ctx, {"/nonexistent/nginx", "", {t.Sub("en")}, {}}, r, clock);
    EXPECT_EQ(w.Source, "walk");
    EXPECT_TRUE(w.Available && w.Readable);
    EXPECT_EQ(w.Count, 1u);
    auto e = Collect(ctx, {"/nonexistent/nginx", "", {t.Write("f", "")}, {}}, r, clock);
    EXPECT_EQ(e.Error, "open " + t.Sub("f") + ": not a directory");
    EXPECT_FALSE(e.Readable);
    EXPECT_EQ(e.Source, "none");
  }
}

TEST(Section, MapAndRecordForms) {
  Section s;
  s.Source = "walk";
  s.Error = "boom";
  VHost v;
  v.ID = "vhost-0123456789ab";
  v.Listen = {{443, true, false}};
  v.Locations = {{"/", "proxy", ""}};
  v.TLSCertificate = "/c.pem";
  s.VHosts = {v};
  s.Count = 1;
  EXPECT_EQ(
      json::Encode(s.ToMap()).value(),
      R"({"available":false,"collected_at":"","config_root":"","count":1,"error":"boom",)"
      R"("parse_error":false,"readable":false,"source":"walk","truncated":false,)"
      R"("vhosts":[{"content_excerpt":"","excerpt_truncated":false,"file":"","hash":"",)"
      R"("id":"vhost-0123456789ab","listen":[{"default_server":false,"port":443,"ssl":true}],)"
      R"("locations":[{"handler":"proxy","path":"/"}],"managed":false,"server_names":[],)"
      R"("tls_certificate":"/c.pem"}]})");
  EXPECT_EQ(json::Encode(v.ToJson()).value(),
            R"({"id":"vhost-0123456789ab","server_names":[],"listen":[{"port":443,"ssl":true,)"
            R"("default_server":false}],"file":"","managed":false,"tls_certificate":"/c.pem",)"
            R"("locations":[{"path":"/","handler":"proxy"}],"hash":"","content_excerpt":"",)"
            R"("excerpt_truncated":false})");
}

}  // namespace
}  // namespace nv::nginxvhosts
