/*
 * Checks policy conversion end to end: site and stream fields, certificate paths in the metadata,
 * names that resolve no paths, and how the validator judges the results. It also covers the loose
 * host and port split, and checks that only sites the renderer renders give tree keys. Each policy
 * is parsed from JSON text.
 */
#include "vhostctl/from_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

// Records are built by naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

namespace nv::vhostctl {
namespace {

// A parse failure is recorded as a failed expectation, and the case goes on with an empty policy
// instead of dereferencing an error.
nginxpolicy::Policy PolicyOf(std::string_view doc) {
  auto p = nginxpolicy::Parse(doc);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nginxpolicy::Policy{};
}

TEST(BundleFromPolicy, Sites) {
  // The sites section itself is disabled, yet all three items come out below, because conversion
  // ignores the section's flag. The shop site has a location without an upstream ahead of two
  // proxied ones.
  auto policy = PolicyOf(R"({"sites":{"enable":false,"items":[
    {"enable":true,"id":" shop ","name":"Shop","server_names":["shop.example","www.shop.example"],
     "tls":{"enable":true,"certificate":" shop "},
     "maintenance":true,"maintenance_page":{"retry_after":120},
     "locations":[{"path":"/","handler":"static"},{"path":"/api","handler":"proxy","upstream":"  app_backend "},
                  {"path":"/x","handler":"proxy","upstream":"other"}]},
    {"enable":false,"name":" blog ","tls":{"enable":true,"certificate":""}},
    {"enable":true,"tls":{"enable":false,"certificate":"ignored"}}
  ]}})");
  // The doubled and trailing slashes of the directory do not reach the expected paths below.
  model::Bundle b = BundleFromPolicy(&policy, "/etc/norvale//certs/");
  ASSERT_EQ(b.Sites.size(), 3u);
  // A bundle built from policy carries no node, version or desired time.
  EXPECT_TRUE(b.NodeID.empty());
  EXPECT_TRUE(b.Version.empty());
  EXPECT_FALSE(b.DesiredAt);

  const auto& shop = b.Sites[0];
  EXPECT_EQ(shop.ID, "shop");
  EXPECT_EQ(shop.Name, "Shop");
  EXPECT_EQ(shop.Kind, "http");
  EXPECT_TRUE(shop.Enabled);
  EXPECT_EQ(shop.ServerNames, (std::vector<std::string>{"shop.example", "www.shop.example"}));
  EXPECT_TRUE(shop.Maintenance.Enabled);
  EXPECT_EQ(shop.Maintenance.RetryAfterSeconds, 120);
  EXPECT_EQ(shop.Certificate.Source, "imported");
  EXPECT_EQ(shop.Certificate.Name, "shop");
  EXPECT_EQ(shop.Certificate.Hostnames, shop.ServerNames);
  // The upstream comes from the second location, trimmed; the third location's upstream is
  // ignored.
  ASSERT_EQ(shop.Upstreams.size(), 1u);
  EXPECT_EQ(shop.Upstreams[0].Host, "app_backend");
  EXPECT_EQ(shop.Upstreams[0].Port, 0);
  EXPECT_EQ(shop.Upstreams[0].Scheme, "http");
  auto [crt, key] = CertPathsForSite(&b, "shop");
  EXPECT_EQ(crt, "/etc/norvale/certs/shop.crt");
  EXPECT_EQ(key, "/etc/norvale/certs/shop.key");

  const auto& blog = b.Sites[1];
  // The id falls back to the trimmed name, while Name keeps its spaces.
  EXPECT_EQ(blog.ID, "blog");
  EXPECT_EQ(blog.Name, " blog ");
  EXPECT_FALSE(blog.Enabled);
  // An empty certificate name still marks the source, but it yields no paths.
  EXPECT_EQ(blog.Certificate.Source, "imported");
  EXPECT_EQ(blog.Certificate.Name, "");
  EXPECT_EQ(CertPathsForSite(&b, "blog"), (std::pair<std::string, std::string>{}));

  // Neither id nor name: an empty id that the validator refuses.
  EXPECT_EQ(b.Sites[2].ID, "");
  // The third site's tls is disabled, so its certificate name never reaches the model.
  EXPECT_EQ(b.Sites[2].Certificate.Source, "");
  // Only shop's crt and key entries exist.
  EXPECT_EQ(b.Metadata.size(), 2u);

  model::NopValidator v;
  auto r = v.ValidateBundle(Context(), &b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Valid);
  ASSERT_FALSE(r->Issues.empty());
  // Issue fields name sites by index: blog has no server names, and the third site has no id.
  EXPECT_EQ(r->Issues[0].Field, "sites[1].server_names");
  EXPECT_EQ(r->Issues[1].Field, "sites[2].id");
}

TEST(BundleFromPolicy, NoCertsDirNoMetadata) {
  auto policy =
      PolicyOf(R"({"sites":{"items":[{"id":"a","tls":{"enable":true,"certificate":"c"}}]}})");
  // Without a certificates directory the name is kept but nothing is resolved. A null bundle gives
  // two empty paths.
  model::Bundle b = BundleFromPolicy(&policy, "");
  EXPECT_TRUE(b.Metadata.empty());
  EXPECT_EQ(b.Sites[0].Certificate.Name, "c");
  EXPECT_EQ(CertPathsForSite(nullptr, "a"), (std::pair<std::string, std::string>{}));
}

// A certificate name that is no single file name resolves to no file: the
// paths would otherwise leave the certificates directory.
TEST(BundleFromPolicy, UnsafeCertificateNameResolvesNoPaths) {
  // A parent-directory climb, a slash and a space each fail the single-file-name check.
  for (const char* name : {"../../root/key", "a/b", "sp ace"}) {
    // To fmt, doubled braces are literal braces; only "{}" takes the name.
    auto policy = PolicyOf(fmt::format(
        R"({{"sites":{{"items":[{{"id":"a","tls":{{"enable":true,"certificate":"{}"}}}}]}}}})",
        name));
    model::Bundle b = BundleFromPolicy(&policy, "/etc/norvale/certs");
    EXPECT_EQ(b.Sites[0].Certificate.Name, name);
    EXPECT_TRUE(b.Metadata.empty()) << name;
  }
}

TEST(BundleFromPolicy, Streams) {
  // Covers an unnamed stream, a disabled one with a padded name and protocol, a non-numeric port
  // and a bracketed IPv6 host.
  auto policy = PolicyOf(R"({"streams":{"items":[
    {"enable":true,"listen":8443,"protocol":"UDP","upstream":" 10.0.0.5:6379 "},
    {"enable":false,"name":" redis ","listen":6379,"protocol":" tcp","upstream":"cache"},
    {"name":"x","listen":1,"upstream":"cache:port"},
    {"name":"y","listen":2,"upstream":"[::1]:53"}
  ]}})");
  model::Bundle b = BundleFromPolicy(&policy, "/c");
  ASSERT_EQ(b.Streams.size(), 4u);
  // There is no name, so the id comes from the listen port.
  EXPECT_EQ(b.Streams[0].ID, "stream-8443");
  EXPECT_EQ(b.Streams[0].Protocol, "udp");
  EXPECT_EQ(b.Streams[0].ListenPort, 8443);
  EXPECT_EQ(b.Streams[0].ListenAddress, "");
  ASSERT_EQ(b.Streams[0].Backends.size(), 1u);
  EXPECT_EQ(b.Streams[0].Backends[0].Host, "10.0.0.5");
  EXPECT_EQ(b.Streams[0].Backends[0].Port, 6379);
  EXPECT_EQ(b.Streams[0].Backends[0].Scheme, "");
  EXPECT_EQ(b.Streams[1].ID, "redis");
  EXPECT_FALSE(b.Streams[1].Enabled);
  // Lower-casing does not trim. This leading space is the one issue the validator reports below.
  EXPECT_EQ(b.Streams[1].Protocol, " tcp");
  EXPECT_EQ(b.Streams[1].Backends[0].Host, "cache");
  EXPECT_EQ(b.Streams[1].Backends[0].Port, 0);
  // "port" is not a number, so the whole text stays host, with port 0.
  EXPECT_EQ(b.Streams[2].Backends[0].Host, "cache:port");
  EXPECT_EQ(b.Streams[3].Backends[0].Host, "[::1]");
  EXPECT_EQ(b.Streams[3].Backends[0].Port, 53);

  model::NopValidator v;
  auto r = v.ValidateBundle(Context(), &b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Valid);
  ASSERT_EQ(r->Issues.size(), 1u);
  EXPECT_EQ(r->Issues[0].Field, "streams[1].protocol");
}

TEST(BundleFromPolicy, EmptyAndNull) {
  // A null policy and an empty one both give empty bundles. The empty bundle still validates, with
  // a single warning.
  model::Bundle none = BundleFromPolicy(nullptr, "/c");
  EXPECT_TRUE(none.Sites.empty());
  nginxpolicy::Policy empty;
  model::Bundle b = BundleFromPolicy(&empty, "/c");
  EXPECT_TRUE(b.Sites.empty());
  EXPECT_TRUE(b.Streams.empty());
  model::NopValidator v;
  auto r = v.ValidateBundle(Context(), &b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Valid);
  ASSERT_EQ(r->Issues.size(), 1u);
  EXPECT_EQ(r->Issues[0].Message, "bundle has no sites or streams");
  EXPECT_EQ(r->Issues[0].Severity, "warning");
}

TEST(SplitHostPortLoose, Table) {
  struct Case {
    std::string in;
    std::string host;
    int64_t port;
  };
  // A single sign is accepted ("h:+80", "h:-1") but a doubled one is not. An empty or overflowing
  // port leaves the text whole. An unbracketed IPv6 address splits at its last colon.
  for (const auto& c : std::vector<Case>{{"", "", 0},
                                         {"  ", "", 0},
                                         {"10.0.0.5:6379", "10.0.0.5", 6379},
                                         {"cache", "cache", 0},
                                         {"cache:redis", "cache:redis", 0},
                                         {"h:+80", "h", 80},
                                         {"h:-1", "h", -1},
                                         {"h:+-1", "h:+-1", 0},
                                         {"h:", "h:", 0},
                                         {"h:99999999999999999999", "h:99999999999999999999", 0},
                                         {"[2001:db8::1]:443", "[2001:db8::1]", 443},
                                         {"2001:db8::1", "2001:db8:", 1}}) {
    auto [host, port] = splitHostPortLoose(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// The keys of a tree's server blocks come from the sites the renderer
// renders: a site left out for its slug, a disabled site, and every site
// while the sites section is off claim no block and no name.
TEST(TreeKeysFromPolicy, OnlyRenderedSitesClaimBlocksAndNames) {
  struct Case {
    const char* name;
    std::string policy;
    std::map<std::string, std::string> app_ids, by_name;
  };
  // "x_y" and "x/y" share the slug "x_y", so whichever comes second is not rendered. In the first
  // case the owner's slug equals its id, so there is no app id entry. In the second the slug maps
  // back to "x/y". Server names come out lower-cased.
  const std::vector<Case> cases = {
      {"left out after its owner",
       R"({"sites":{"enable":true,"items":[{"enable":true,"id":"x_y","server_names":["A.test"]},
         {"enable":true,"id":"x/y","server_names":["b.test"]}]}})",
       {},
       {{"a.test", "x_y"}}},
      {"owner left out after the first",
       R"({"sites":{"enable":true,"items":[{"enable":true,"id":"x/y","server_names":["b.test"]},
         {"enable":true,"id":"x_y","server_names":["a.test"]}]}})",
       {{"x_y", "x/y"}},
       {{"b.test", "x/y"}}},
      {"disabled site",
       R"({"sites":{"enable":true,"items":[{"enable":false,"id":"off","server_names":["o.test"]}]}})",
       {},
       {}},
      {"sites off",
       R"({"sites":{"enable":false,"items":[{"enable":true,"id":"s","server_names":["s.test"]}]}})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed with ASSERT here, so a broken case stops instead of running on an empty policy.
    auto policy = nginxpolicy::Parse(c.policy);
    ASSERT_TRUE(policy) << policy.error().message();
    live::TreeKeys keys = TreeKeysFromPolicy(*policy);
    EXPECT_EQ(keys.AppIDs, c.app_ids);
    EXPECT_EQ(keys.SiteByName, c.by_name);
  }
}

}  // namespace
}  // namespace nv::vhostctl
