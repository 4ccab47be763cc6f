/*
 * Checks the renderer against exact texts. BundleRenderer turns a model Bundle into nginx server
 * blocks, modsecurity stubs and stream blocks, and a ManualClock keeps the header timestamps
 * fixed. The OnlyText helper returns the first artifact's content. Other cases cover artifact
 * order and metadata, the null-bundle error, and agreement between BundleRenderer's own digests
 * and the base Renderer's digests. The rest cover ContentHash dropping a header's generated_at
 * line, how nginxrender paths are classified, and RenderPolicy wrapping nginxrender output with
 * the caller's clock.
 */
#include "vhostctl/render/render.h"

#include <gtest/gtest.h>

// Records are built by naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "base/crypto.h"

namespace nv::vhostctl::render {
namespace {

using model::Backend;
using model::Bundle;
using model::Site;
using model::Stream;

// Every ManualClock here starts at this instant, so generated_at lines and GeneratedAt values can
// be compared exactly.
const TimePoint kT0 = FromUnixSeconds(1700000000);

// Renders one bundle with a fixed clock and returns only the first artifact's text. The option
// fields are the directory names for the vhost, stream and modsecurity classes, then whether
// headers are written.
std::string OnlyText(const model::Bundle& b, bool headers = false) {
  ManualClock clock(kT0);
  BundleRenderer r(Options{"vhost", "stream", "modsecurity", headers}, clock);
  auto out = r.RenderBundle(Context(), &b);
  // EXPECT rather than ASSERT, so a failed render yields "" and the caller's comparison still
  // reports the case.
  EXPECT_TRUE(out);
  EXPECT_FALSE(out->Artifacts.empty());
  return out->Artifacts.empty() ? "" : out->Artifacts.front().Content;
}

TEST(BundleRenderer, SiteTexts) {
  struct Case {
    std::string name;
    Site site;
    std::string want;
  };
  // A site without server names gets the catch-all server_name _. Certificate hostnames alone
  // already add the 443 ssl listener. In the full case only the first upstream is rendered, and an
  // empty scheme gives http. Snippets come out sorted by name (aa before zz); a trailing newline
  // in a snippet line is not doubled, and an empty line is kept as a bare indent.
  std::vector<Case> cases = {
      {"bare site without names", Site{.ID = "a", .Enabled = true},
       "server {\n    listen 80;\n    server_name _;\n}\n"},
      {"host names without certificate name",
       Site{.ID = "a",
            .Enabled = true,
            .ServerNames = {"a.example", "b.example"},
            .Certificate = {.Hostnames = {"a.example"}}},
       "server {\n    listen 80;\n    listen 443 ssl;\n    server_name a.example b.example;\n}\n"},
      {"everything",
       Site{.ID = "shop",
            .Enabled = true,
            .ServerNames = {"shop.example"},
            .Upstreams = {{"app_backend", 0, ""}, {"ignored", 1, "https"}},
            .Certificate = {"imported", "shop", {}},
            .Maintenance = {.Enabled = true},
            .CustomSnippets = {{"zz", {"add_header X-Z 1;"}}, {"aa", {"gzip on;\n", ""}}}},
       "server {\n    listen 80;\n    listen 443 ssl;\n    server_name shop.example;\n"
       "    # certificate_ref shop\n    set $nv_maintenance 1;\n"
       "    location / {\n        proxy_pass http://app_backend:0;\n    }\n"
       "    # custom_snippet:aa\n    gzip on;\n    \n"
       "    # custom_snippet:zz\n    add_header X-Z 1;\n}\n"},
  };
  // Each case is a one-site bundle rendered without headers, so the text is only the server block.
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyText(Bundle{.Sites = {c.site}}), c.want) << c.name;
  }
}

TEST(BundleRenderer, StreamTexts) {
  struct Case {
    Stream stream;
    std::string want;
  };
  // A udp protocol is appended to the listen line, and a listen address comes out as address:port.
  // With several backends only the first becomes proxy_pass; streams without backends get no
  // proxy_pass line.
  for (const auto& c : std::vector<Case>{
           {Stream{.ID = "dns", .Enabled = true, .Protocol = "udp", .ListenPort = 5353},
            "server {\n    listen 5353 udp;\n}\n"},
           {Stream{.ID = "dns",
           .Enabled = true,
           .Protocol = "udp",
           .ListenAddress = "10.0.0.1",
           .ListenPort = 5353},
            "server {\n    listen 10.0.0.1:5353 udp;\n}\n"},
           {Stream{.ID = "db",
           .Enabled = true,
           .ListenPort = 5432,
           .Backends = {{"10.0.0.2", 6432, ""}, {"x", 1, ""}}},
            "server {\n    listen 5432;\n    proxy_pass 10.0.0.2:6432;\n}\n"},
       }) {
    // The cases have no names, so a failure prints the expected text.
    EXPECT_EQ(OnlyText(Bundle{.Streams = {c.stream}}), c.want) << c.want;
  }
}

TEST(BundleRenderer, ArtifactOrderHeaderAndMetadata) {
  // Disabled site off and disabled stream t produce nothing. Sites of kind http or empty kind get
  // a vhost then a modsecurity stub, kind other gets only a vhost, and streams come after all
  // sites.
  Bundle b{
      .NodeID = "node-1",
      .Version = "v7",
      .Sites = {Site{.ID = "a", .Kind = "http", .Enabled = true},
                Site{.ID = "off", .Enabled = false}, Site{.ID = "b", .Kind = "", .Enabled = true},
                Site{.ID = "c", .Kind = "other", .Enabled = true}},
      .Streams = {Stream{.ID = "s", .Enabled = true, .ListenPort = 1},
                  Stream{.ID = "t", .Enabled = false}}};
  ManualClock clock(kT0);
  // NewBundleRenderer is given empty vhost and modsecurity names, yet paths still land under
  // vhost/ and modsecurity/, and the trailing slash of custom/streams/ is not doubled.
  BundleRenderer r = NewBundleRenderer(Options{"", "custom/streams/", "", true}, clock);
  auto out = r.RenderBundle(Context(), &b);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> got;
  for (const auto& a : out->Artifacts) got.push_back(a.Class + " " + a.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"vhost vhost/a.conf", "modsecurity modsecurity/a.conf",
                                           "vhost vhost/b.conf", "modsecurity modsecurity/b.conf",
                                           "vhost vhost/c.conf", "stream custom/streams/s.conf"}));
  // artifact_count counts all six artifacts, the two stubs included.
  EXPECT_EQ(out->Metadata, (std::map<std::string, std::string>{{"renderer", "vhostctl.bundle"},
                                                               {"version", "v7"},
                                                               {"node_id", "node-1"},
                                                               {"artifact_count", "6"}}));
  // GeneratedAt is read from the clock passed to the renderer.
  EXPECT_EQ(out->GeneratedAt, kT0);
  // The header names every site as http, whatever its kind.
  EXPECT_EQ(out->Artifacts[4].Content,
            "# managed-by: norvale-vhostctl\n# app_id: c\n# kind: http\n# bundle_version: v7\n"
            "# generated_at: 2023-11-14T22:13:20Z\n\n"
            "server {\n    listen 80;\n    server_name _;\n}\n");
  // The stub carries no managed-by header even though headers are on.
  EXPECT_EQ(out->Artifacts[1].Content, "# vhostctl modsecurity stub for a\nSecRuleEngine Off\n");
  EXPECT_EQ(out->Artifacts[5].Content,
            "# managed-by: norvale-vhostctl\n# app_id: s\n# kind: stream\n# bundle_version: v7\n"
            "# generated_at: 2023-11-14T22:13:20Z\n\nserver {\n    listen 1;\n}\n");
}

TEST(BundleRenderer, NoBundle) {
  // Nothing gets rendered, so the wall clock is enough here.
  BundleRenderer r(DefaultOptions(), WallClock());
  auto out = r.RenderBundle(Context(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "vhostctl/render: bundle is required");
  auto digests = r.RenderDigests(Context(), nullptr);
  ASSERT_FALSE(digests);
  EXPECT_EQ(digests.error().message(), "vhostctl/render: bundle is required");
}

// The renderer's own digests, made text by text, against digests of the
// whole rendered bundle, with and without headers.
TEST(BundleRenderer, DigestsAsOfTheRenderedBundle) {
  // This bundle renders seven artifacts: vhost and stub for a and dup, a vhost for raw, and the
  // streams dup and u. Site off is disabled, and site and stream dup share an ID across classes.
  Bundle b{.Version = "v2",
           .Sites = {Site{.ID = "a", .Enabled = true, .ServerNames = {"a.example"},
                          .Upstreams = {{"app", 8080, "http"}}},
                     Site{.ID = "off", .Enabled = false}, Site{.ID = "raw", .Kind = "other", .Enabled = true},
                     Site{.ID = "dup", .Enabled = true}},
           .Streams = {Stream{.ID = "dup", .Enabled = true, .ListenPort = 5432},
                       Stream{.ID = "u", .Enabled = true, .Protocol = "udp", .ListenPort = 53}}};
  // Hex-encodes each digest's bytes, so entries compare as "class path hex" and line up with
  // ContentHash's hex form.
  auto show = [](const std::vector<ArtifactDigest>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) {
      out.push_back(d.Class + " " + d.Path + " " +
                    crypto::HexLower(std::string_view(reinterpret_cast<const char*>(d.Digest.data()),
                                                      d.Digest.size())));
    }
    return out;
  };
  // Headers change the texts and so the digests, hence both settings are checked.
  for (bool headers : {false, true}) {
    ManualClock clock(kT0);
    BundleRenderer r(Options{"vhost", "stream", "modsecurity", headers}, clock);
    auto own = r.RenderDigests(Context(), &b);
    // The qualified call runs the base Renderer::RenderDigests non-virtually, giving digests of
    // the whole rendered bundle to set against the override.
    auto whole = r.Renderer::RenderDigests(Context(), &b);
    ASSERT_TRUE(own && whole);
    EXPECT_EQ(show(*own), show(*whole)) << "headers " << headers;
    auto bundle = r.RenderBundle(Context(), &b);
    ASSERT_TRUE(bundle);
    // Five is the seven artifacts minus the two modsecurity stubs.
    ASSERT_EQ(own->size(), 5u);
    // Digests are ContentHash's, and the modsecurity stubs are left out.
    EXPECT_EQ(show(*own)[0], "vhost vhost/a.conf " + ContentHash(bundle->Artifacts[0].Content));
    // The last digest belongs to stream u, which follows stream dup.
    EXPECT_EQ(show(*own)[4].substr(0, 19), "stream stream/u.con");
  }
}

TEST(ContentHash, KnownValuesAndStableAcrossSeconds) {
  // Fixed digests for texts that carry no vhostctl header.
  EXPECT_EQ(ContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Bundle b{.Version = "v1", .Sites = {Site{.ID = "a", .Enabled = true, .ServerNames = {"a.x"}}}};
  ManualClock clock(kT0);
  BundleRenderer r(DefaultOptions(), clock);
  auto first = r.RenderBundle(Context(), &b);
  // Moving 61 seconds on changes the generated_at line of the second render.
  clock.Advance(std::chrono::seconds(61));
  auto second = r.RenderBundle(Context(), &b);
  ASSERT_TRUE(first && second);
  const std::string& t1 = first->Artifacts[0].Content;
  const std::string& t2 = second->Artifacts[0].Content;
  ASSERT_NE(t1, t2);  // the texts carry their time of rendering
  EXPECT_EQ(ContentHash(t1), ContentHash(t2));
  // The header without its time still counts: a site rendered for another
  // version or without headers hashes differently.
  EXPECT_EQ(ContentHash(t1),
            crypto::Sha256Hex("# managed-by: norvale-vhostctl\n# app_id: a\n# kind: http\n"
                              "# bundle_version: v1\n\nserver {\n    listen 80;\n"
                              "    server_name a.x;\n}\n"));
  // The same site rendered without headers lacks the header lines, so its hash differs.
  EXPECT_NE(ContentHash(t1), ContentHash(OnlyText(b)));
  // A changed server name must change the hash even though the header is otherwise alike.
  b.Sites[0].ServerNames = {"b.x"};
  auto changed = r.RenderBundle(Context(), &b);
  EXPECT_NE(ContentHash(changed->Artifacts[0].Content), ContentHash(t2));
  // A generated_at line outside a vhostctl header is content like any other.
  EXPECT_EQ(ContentHash("# generated_at: x\n"), crypto::Sha256Hex("# generated_at: x\n"));
  // Here the managed-by line does not open the text, so nothing is dropped.
  EXPECT_EQ(ContentHash("server {}\n# managed-by: norvale-vhostctl\n# generated_at: x\n"),
            crypto::Sha256Hex("server {}\n# managed-by: norvale-vhostctl\n# generated_at: x\n"));
}

TEST(Classify, NginxrenderPaths) {
  struct Case {
    std::string path, want;
  };
  // A modsecurity/ prefix wins over a .json ending, and .rules goes to modsecurity. Names with
  // neither a modsecurity nor a stream mark fall to vhost.
  for (const auto& c : std::vector<Case>{{"lua-policy/policy.json", "json"},
                                         {"modsecurity/whatever.conf", "modsecurity"},
                                         {"modsecurity/stream.json", "modsecurity"},
                                         {"custom.rules", "modsecurity"},
                                         {"stream/db.conf", "stream"},
                                         {"stream.json", "stream"},
                                         {"sites/shop.conf", "vhost"},
                                         {"pow/config", "vhost"}}) {
    EXPECT_EQ(classifyNginxrenderPath(c.path), c.want) << c.path;
  }
}

TEST(RenderPolicy, WrapsTheGeneratedTree) {
  ManualClock clock(kT0);
  // A null policy still yields an output, holding only the renderer key (no artifact_count) and
  // stamped by the clock.
  auto none = FromNginxrenderArtifacts(nullptr, clock);
  EXPECT_TRUE(none.Artifacts.empty());
  EXPECT_EQ(none.Metadata, (std::map<std::string, std::string>{{"renderer", "nginxrender"}}));
  EXPECT_EQ(none.GeneratedAt, kT0);

  auto policy = nginxpolicy::Parse(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"shop","server_names":["shop.example"],)"
      R"("locations":[{"path":"/","handler":"proxy","upstream":"app"}]}]}})");
  ASSERT_TRUE(policy) << policy.error().message();
  nginxrender::Options opts;
  opts.ActiveGeneratedDir = "/var/lib/norvale/active/generated";
  opts.CertsDir = "/etc/norvale/certs";
  opts.AcmeWebroot = "/var/lib/norvale/acme-webroot";
  opts.PowFallbackSecret = "secret";
  opts.ResolveHost = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // Options without a clock are refused, not judged by the wall clock.
  auto unclocked = RenderPolicy(&*policy, opts);
  ASSERT_FALSE(unclocked);
  EXPECT_TRUE(unclocked.error().Is(ErrorCode::kInvalid)) << unclocked.error().message();
  opts.Clock = &clock;
  // First rendered directly at kT0. After 90 seconds, RenderPolicy's output is stamped with the
  // clock as read at its own call.
  auto files = nginxrender::Render(*policy, opts);
  ASSERT_TRUE(files) << files.error().message();
  clock.Advance(std::chrono::seconds(90));
  auto out = RenderPolicy(&*policy, opts);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->GeneratedAt, kT0 + std::chrono::seconds(90));
  ASSERT_EQ(out->Artifacts.size(), files->Files.size());
  // Artifacts follow the rendered files in the same order, and each class comes from
  // classifyNginxrenderPath.
  for (std::size_t i = 0; i < files->Files.size(); ++i) {
    EXPECT_EQ(out->Artifacts[i].Path, files->Files[i].Path);
    EXPECT_EQ(out->Artifacts[i].Class, classifyNginxrenderPath(files->Files[i].Path));
  }
  EXPECT_EQ(out->Metadata.at("artifact_count"), std::to_string(files->Files.size()));
}

}  // namespace
}  // namespace nv::vhostctl::render
