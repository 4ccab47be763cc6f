#include "webstats/ingest/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webstats/counters/rings.h"

namespace nv::webstats {
namespace {

struct MaskCase {
  std::string in;
  std::string want;  // what the key becomes
};

TEST(MaskURLTest, CredentialsAreHiddenAsAReaderFindsThem) {
  const std::vector<MaskCase> cases = {
      // Query parameters named as credentials.
      {"/login?password=hunter2&next=/home", "/login?password=[REDACTED]&next=/home"},
      {"/cb?access_token=ya29.a0Af&expires=3600", "/cb?access_token=[REDACTED]&expires=3600"},
      {"/api?token=abc", "/api?token=[REDACTED]"},
      {"/oauth?client_secret=s3cr3t", "/oauth?client_secret=[REDACTED]"},
      {"/app?sid=8f14e45f", "/app?sid=[REDACTED]"},
      {"/v1?api_key=AKIA1234", "/v1?api_key=[REDACTED]"},
      {"/maps?key=AIzaSyD", "/maps?key=[REDACTED]"},
      {"/reset?reset_token=r1&u=2", "/reset?reset_token=[REDACTED]&u=2"},
      {"/s3/o?X-Amz-Signature=ab12&X-Amz-Credential=AKIA%2F2024",
       "/s3/o?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]"},
      {"/blob?sv=2021&sig=Zm9v%3D", "/blob?sv=2021&sig=[REDACTED]"},
      // ";" parts a query for some readers only: a value runs on over it.
      {"/a?PASSWORD=x;token=y", "/a?PASSWORD=[REDACTED]"},
      {"/a?x=1;PASSWORD=y&z=2", "/a?x=1;PASSWORD=[REDACTED]&z=2"},
      {"/f?user[password]=pw", "/f?user[password]=[REDACTED]"},
      {"/f?user%5Bpassword%5D=pw", "/f?user%5Bpassword%5D=[REDACTED]"},
      // Names and delimiters written encoded, once or twice; "+" a blank.
      {"/l?pass%77ord=pw", "/l?pass%77ord=[REDACTED]"},
      {"/login%3Fpassword%3Dhunter2", "/login%3Fpassword%3D[REDACTED]"},
      {"/login%253Fpassword%253Dhunter2", "/login%253Fpassword%253D[REDACTED]"},
      {"/x?a=1%26token%3Dabc", "/x?a=1%26token%3D[REDACTED]"},
      {"/x?note=Bearer+eyJhbGciOi", "/x?note=[REDACTED]"},
      {"/x?q=Authorization%3A%20Basic%20dXNlcjpwdw%3D%3D", "/x?q=[REDACTED]"},
      // Fragments and path parameters.
      {"https://app.example/cb#access_token=tok&state=1",
       "https://app.example/cb#access_token=[REDACTED]&state=1"},
      {"/shop;jsessionid=0A1B2C?item=3", "/shop;jsessionid=[REDACTED]?item=3"},
      {"/shop;JSESSIONID=0A1B2C/cart", "/shop;JSESSIONID=[REDACTED]/cart"},
      // User information: absolute-form targets, Referers, bare, a Host.
      {"http://admin:PASS@origin.example/status", "http://[REDACTED]@origin.example/status"},
      {"https://user:p%40ss@site.example/", "https://[REDACTED]@site.example/"},
      {"//user:pw@cdn.example/a.js", "//[REDACTED]@cdn.example/a.js"},
      {"user:PASS@ref.example/page", "[REDACTED]@ref.example/page"},
      {"bob:pw@shop.example", "[REDACTED]@shop.example"},
      // A credential in a value or a path segment, found by the text rule.
      {"/go?next=https%3A%2F%2Fu%3Apw%40h.example%2F", "/go?next=[REDACTED]"},
      {"/go?next=/account?token=abc", "/go?next=[REDACTED]"},
      {"/reset/token=abc/done", "/reset/[REDACTED]/done"},
      // Very long: the name past the name rule's length, the secret far in.
      {"/q?" + std::string(100, 'a') + "_password=pw",
       "/q?" + std::string(100, 'a') + "_password=[REDACTED]"},
      {"/q?x=" + std::string(200000, 'x') + "&token=t",
       "/q?x=" + std::string(200000, 'x') + "&token=[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 120));
    std::string got = MaskURL(c.in);
    EXPECT_EQ(got, c.want);
    // What is hidden stays hidden when the masked key is read again.
    EXPECT_EQ(MaskURL(got), got);
  }
}

TEST(MaskURLTest, OrdinaryKeysStayAsWritten) {
  for (const std::string url :
       {"/", "/index.html", "/assets/app.9f8e.js", "/search?q=red+shoes&page=2",
        "/p?utm_campaign=spring&utm_source=news", "/keys/abc", "/authors/jane?sort=asc",
        "/a%20b/c?x=%2Fy", "https://ref.example/p3", "shop.example", "-", "",
        "/monkey?keyword=tokenless", "/download?f=x.zip", "/a;v=1/b", "/q?passage=3",
        "http://[2001:db8::1]:8080/x?id=7#top"}) {
    std::string out = "untouched";
    EXPECT_FALSE(MaskURLInto(url, &out)) << url;
    EXPECT_EQ(out, "untouched") << url;
  }
}

// Keys that differ only in the hidden value are one key afterwards.
TEST(MaskURLTest, KeysThatDifferOnlyInTheSecretMeet) {
  EXPECT_EQ(MaskURL("/l?token=aaa&x=1"), MaskURL("/l?token=bbbbbb&x=1"));
  EXPECT_EQ(MaskURL("http://a:1@h/"), MaskURL("http://b:2@h/"));
}

TEST(MaskURLTest, RequestKeysOfARecord) {
  Record r;
  r.URI = "/cb?code=1&state=s&access_token=t0k";
  r.Path = "/cb";
  r.Query = "code=1&state=s&access_token=t0k";
  r.Referer = "https://u:pw@ref.example/x?password=p";
  r.Host = "user:pw@shop.example";
  r.UserAgent = "agent/1";
  MaskRequestKeys(&r);
  // An authorization code is a credential until it is spent; the state is
  // no secret and stays.
  EXPECT_EQ(r.URI, "/cb?code=[REDACTED]&state=s&access_token=[REDACTED]");
  EXPECT_EQ(r.Path, "/cb");
  EXPECT_EQ(r.Query, "code=[REDACTED]&state=s&access_token=[REDACTED]");
  EXPECT_EQ(r.Referer, "https://[REDACTED]@ref.example/x?password=[REDACTED]");
  EXPECT_EQ(r.Host, "[REDACTED]@shop.example");
  EXPECT_EQ(r.UserAgent, "agent/1");
  // A path's parameter: Path follows the URI.
  r.URI = "/a;jsessionid=S1";
  MaskRequestKeys(&r);
  EXPECT_EQ(r.Path, "/a;jsessionid=[REDACTED]");
  EXPECT_EQ(r.Query, "");
}

// Counters restored from a checkpoint written before keys were masked.
TEST(MaskURLTest, RestoredPanelKeysAreMaskedAndFolded) {
  PanelCounters panels;
  auto counter = [](std::initializer_list<std::pair<const char*, int>> keys) {
    TopK t(TopKOptions{.K = 10, .Capacity = 40, .TrackVisitors = true});
    uint64_t visitor = 1;
    for (auto [k, n] : keys)
      for (int i = 0; i < n; ++i) t.Observe(k, 100, HLLHash(std::to_string(visitor++)), 5);
    return t;
  };
  panels.Put("requests", counter({{"/l?token=a", 2},
                                  {"/l?token=b", 3},
                                  {"/l?token=[REDACTED]", 1},
                                  // Masked before an escaped separator ended a value no more.
                                  {"/l?token=[REDACTED]%26tail", 1},
                                  {"/plain", 4}}));
  panels.Put("referring_sites", counter({{"user:pw@ref.example", 2}, {"ref.example", 1}}));
  panels.Put("utm_campaigns", counter({{"password=hunter2", 1}, {"spring", 1}}));
  // A family with a version's shape stays; any other agent key is hidden.
  panels.Put("browsers", counter({{"token=1", 1}, {"Chrome 120", 1}, {"Chrome OS", 1}}));
  panels.Put("remote_user", counter({{"alice", 1}, {"sk_live_51HZq7hQx4Lw9pV2mRabcdefgh", 1}}));
  EXPECT_EQ(MaskPanelKeys(panels), 3 + 1 + 1 + 1 + 1);
  auto req = panels.Find("requests")->Top(0);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].Key, "/l?token=[REDACTED]");
  EXPECT_EQ(req[0].Hits, 7);
  EXPECT_EQ(req[0].Bytes, 700);
  EXPECT_EQ(req[0].Visitors, 7u);
  EXPECT_EQ(req[1].Key, "/plain");
  auto sites = panels.Find("referring_sites")->Top(0);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Key, "ref.example");
  EXPECT_EQ(sites[0].Hits, 3);
  EXPECT_TRUE(panels.Find("utm_campaigns")->Lookup("[REDACTED]").has_value());
  EXPECT_FALSE(panels.Find("browsers")->Lookup("token=1").has_value());
  EXPECT_TRUE(panels.Find("browsers")->Lookup("[REDACTED]").has_value());
  EXPECT_TRUE(panels.Find("browsers")->Lookup("Chrome 120").has_value());
  EXPECT_TRUE(panels.Find("browsers")->Lookup("Chrome OS").has_value());
  EXPECT_TRUE(panels.Find("remote_user")->Lookup("alice").has_value());
  EXPECT_TRUE(panels.Find("remote_user")->Lookup("[REDACTED]").has_value());
  EXPECT_EQ(MaskPanelKeys(panels), 0);
}

}  // namespace
}  // namespace nv::webstats
