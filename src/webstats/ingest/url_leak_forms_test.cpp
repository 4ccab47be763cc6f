// A credential whose value holds an escaped separator leaves its tail in
// the panels' keys: the text is decoded before it is parted.
#include <string>

#include <gtest/gtest.h>

#include "logmask/logmask.h"
#include "webstats/ingest/enrich.h"
#include "webstats/ingest/mask.h"

namespace nv::webstats {
namespace {

TEST(URLLeakForms, EscapedSeparatorInsideASecretValue) {
  const std::string long_value(100000, 'v');
  const struct {
    std::string url;
    const char* tail;
    const char* kept = "";  // what follows the secret's written part and stays
  } cases[] = {
      {"/login?password=hunter2%26Xq9tailPart", "Xq9tailPart"},
      {"/login?password=hunter2%23Xq9tailPart", "Xq9tailPart"},
      {"/cb#access_token=ya29.first%26Xq9tailPart", "Xq9tailPart"},
      {"/login?token=first;Xq9tailPart", "Xq9tailPart"},
      // Other escapes of a delimiter, once or twice, and "+" for a blank.
      {"/login?password=hunter2%3BXq9tailPart&next=%2Fhome", "Xq9tailPart", "&next=%2Fhome"},
      {"/login?password=hunter2%2526Xq9tailPart&page=2", "Xq9tailPart", "&page=2"},
      {"/login?password=hunter2%252526Xq9tailPart", "Xq9tailPart"},
      {"/login?password=hunter2+Xq9tailPart&page=2", "Xq9tailPart", "&page=2"},
      {"/login?password=hunter2%20Xq9tailPart", "Xq9tailPart"},
      {"/l?pass%77ord=hunter2%26Xq9tailPart&page=2", "Xq9tailPart", "&page=2"},
      // Path parameters: the value runs to the segment's end as written.
      {"/shop;jsessionid=AB12%3BXq9tailPart/cart", "Xq9tailPart", "/cart"},
      {"/shop;jsessionid=AB12%2FXq9tailPart/cart", "Xq9tailPart", "/cart"},
      {"/shop;jsessionid=AB12;Xq9tailPart/cart", "Xq9tailPart", "/cart"},
      {"/login%3Fpassword%3Dhunter2%26Xq9tailPart/next", "Xq9tailPart"},
      {"/reset/token=abc%2FXq9tailPart/done", "Xq9tailPart", "/done"},
      // Fragments, a client-side route's query among them.
      {"/cb#access_token=a%23Xq9tailPart", "Xq9tailPart"},
      {"/app#/cb?access_token=abc%26Xq9tailPart&state=1", "Xq9tailPart", "&state=1"},
      {"/app#/cb?access_token=Xq9tailPart", "Xq9tailPart"},
      // User information with an escaped "@" or "/".
      {"https://user:p%40Xq9tailPart@site.example/x", "Xq9tailPart", "@site.example/x"},
      {"https://user:p%2FXq9tailPart@site.example/x", "Xq9tailPart", "@site.example/x"},
      {"https://Xq9tailPart%40@site.example/x", "Xq9tailPart", "@site.example/x"},
      {"http://user:pw%40Xq9tailPart.example/x", "Xq9tailPart"},
      // IPv6 hosts.
      {"http://u:Xq9tailPart@[2001:db8::1]:8080/x", "Xq9tailPart", "@[2001:db8::1]:8080/x"},
      {"http://[2001:db8::1]:8080/x?token=a%26Xq9tailPart&b=1", "Xq9tailPart", "&b=1"},
      // A nested URL that holds the credential.
      {"/go?next=%2Fcb%3Ftoken%3Dabc%2526Xq9tailPart&page=2", "Xq9tailPart", "&page=2"},
      {"/cb?code=1&state=s%26token%3Dabc%2FXq9tailPart&page=2", "Xq9tailPart", "&page=2"},
      // Very long.
      {"/q?token=" + long_value + "%26Xq9tailPart&page=2", "Xq9tailPart", "&page=2"},
  };
  for (const auto& c : cases) {
    const std::string out = MaskURL(c.url);
    const std::string shown = c.url.substr(0, 120);
    EXPECT_EQ(out.find(c.tail), std::string::npos) << shown << " -> " << out.substr(0, 200);
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << shown;
    if (*c.kept != '\0') {
      EXPECT_TRUE(out.ends_with(std::string("[REDACTED]") + c.kept))
          << shown << " -> " << out.substr(0, 200);
    }
    EXPECT_EQ(MaskURL(out), out) << shown;
  }
}

}  // namespace
}  // namespace nv::webstats

namespace nv::webstats {
namespace {

// Credentials in request data that reach a panel's key by a field or a
// layout the masker does not read.
TEST(URLLeakForms, NeighbourFormsReachNoPanelKey) {
  const std::string s = "Zq7hQx4Lw9pV2mR";
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"a JSON Web Token in a path segment",
       "/verify/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." + s +
           "dBjftJeZ4CVPmB92K27uhbUJU1p1r"},
      {"lookalike name, Cyrillic a", "/login?p\xD0\xB0ssword=" + s},
      {"percent-encoded lookalike", "/login?p%D0%B0ssword=" + s},
      {"overlong '=' after a secret name", "/login?password%C0%BD" + s},
  };
  for (const auto& c : cases) {
    const std::string out = MaskURL(c.url);
    EXPECT_EQ(out.find(s), std::string::npos) << c.name << ": " << c.url << " -> " << out;
  }
}

// The remote_user panel is keyed by the Basic user name, which APIs use
// for their keys ("curl -u sk_live_...:").
TEST(URLLeakForms, BasicUserNameHoldingAKey) {
  Record r;
  r.URI = "/v1/charges";
  r.Path = "/v1/charges";
  r.RemoteUser = "sk_live_51HZq7hQx4Lw9pV2mRabcdefghijklmnop";
  MaskRequestKeys(&r);
  const Observation o = BuildObservation(r, nullptr);
  EXPECT_EQ(o.remoteUser.find("Zq7hQx4Lw9pV2mR"), std::string::npos) << o.remoteUser;
}

}  // namespace
}  // namespace nv::webstats

namespace nv::webstats {
namespace {

// A token in a path segment is hidden by the URL masker wherever the text
// masker hides it in a request line: one rule decides a token's shape.
TEST(URLLeakForms, TokenSegmentsMaskedAsTheTextMaskerMasksThem) {
  const std::string tokens[] = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r",
      "ghp_Zq7hQx4Lw9pV2mRabcdefghijklmnopqrstu",
      "AKIAZQ7HQX4LW9PV2MRA",
      "glpat-Zq7hQx4Lw9pV2mRabcde",
  };
  for (const std::string& t : tokens) {
    ASSERT_EQ(logmask::MaskSecrets("token " + t).find(t), std::string::npos) << t;
    EXPECT_EQ(MaskURL("/files/" + t + "/raw"), "/files/[REDACTED]/raw") << t;
    EXPECT_EQ(MaskURL("/files/" + t), "/files/[REDACTED]") << t;
  }
  // A host is no hiding place: a Host header or a Referer's host.
  EXPECT_EQ(MaskURL("ghp_Zq7hQx4Lw9pV2mRabcdefghijklmnopqrstu"), "[REDACTED]");
  EXPECT_EQ(MaskURL(tokens[0] + ".example:443"), "[REDACTED]");
  EXPECT_EQ(MaskURL("https://" + tokens[1] + ".example/x"), "https://[REDACTED]/x");
  for (const char* host : {"shop.example", "www.a-rather-long-subdomain-name.example:8443",
                           "https://hooks.slack.com/"}) {
    EXPECT_EQ(MaskURL(host), host);
  }
  // Ordinary long segments stay.
  for (const char* path : {"/assets/bootstrap.bundle.min.js", "/blog/2024/an-ordinary-long-title",
                           "/u/0b3c9a4e-8d1f-4f7a-9e2b-5c6d7e8f9a0b"}) {
    EXPECT_EQ(MaskURL(path), path);
  }
}

// Hooks and bots are addressed by their secret.
TEST(URLLeakForms, HookAndBotAddressesKeepNoSecret) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"https://hooks.slack.com/services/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",
       "https://hooks.slack.com/services/T0AB12CDE/B0FG34HIJ/[REDACTED]"},
      {"/api/webhooks/112233445566778899/Zq7hQx4Lw9pV2mR-t8sK1yU3n_aB5cD7eF9gH",
       "/api/webhooks/112233445566778899/[REDACTED]"},
      {"/hooks/Zq7hQx4Lw9pV2mRt", "/hooks/[REDACTED]"},
      {"/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
       "/bot123456789:[REDACTED]/sendMessage"},
      // Nothing secret-shaped after a hook's name, nor a hook's name before.
      {"/api/webhooks/112233445566778899/settings", "/api/webhooks/112233445566778899/settings"},
      {"/services/T0AB12CDE/B0FG34HIJ/status", "/services/T0AB12CDE/B0FG34HIJ/status"},
      {"/robots.txt", "/robots.txt"},
      {"/bottom:line", "/bottom:line"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.url), c.want) << c.url;
}

// A name or a delimiter in bytes the masker does not read as a name or a
// delimiter: lookalike letters, a wide "=", an overlong "=", a NUL.
TEST(URLLeakForms, NamesAndDelimitersInOtherBytes) {
  const std::string s = "Zq7hQx4Lw9pV2mR";
  const std::string cases[] = {
      "/a#p\xD0\xB0ssword=" + s,    "/a;p\xD0\xB0ssword=" + s,
      "/p\xD0\xB0ssword=" + s,      "/a?password\xEF\xBC\x9D" + s,
      "/password\xEF\xBC\x9D" + s,  "/password%EF%BC%9D" + s,
      "/a?pass%00word=" + s,        "/a?x=1&password\xC0\xBD" + s + "&y=2",
      "/password%C0%BD" + s + "/x",
  };
  for (const std::string& u : cases) {
    const std::string out = MaskURL(u);
    EXPECT_EQ(out.find(s), std::string::npos) << u << " -> " << out;
  }
  // Text in other scripts that names no credential stays.
  for (const char* kept : {"/wiki/\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                           "/search?q=caf\xC3\xA9&lang=fr", "/caf%C3%A9/menu"}) {
    EXPECT_EQ(MaskURL(kept), kept);
  }
}

// A value hidden to the end of its written segment takes the "&" that
// ended it as read: the key is read again so it masks to itself.
TEST(URLLeakForms, HiddenDelimiterLeavesAKeyThatMasksToItself) {
  for (const std::string url :
       {"http://o.example/x%3Fsid%3D1& HTTP/1.1\" 200 \"ussig=a+b\"", "/x%3Fsid%3D1&b=2/c",
        "/x%3Ftoken%3D1;sig=2/c", "/x%3Fsid%3D1 H/1&:1[0\x01/y"}) {
    const std::string once = MaskURL(url);
    EXPECT_EQ(MaskURL(once), once) << url;
  }
}

// Fields taken whole as panel keys keep only their allowed shape.
TEST(URLLeakForms, WholeFieldKeysKeepOnlyTheirShape) {
  const struct {
    std::string user;
    bool kept;
  } users[] = {
      {"alice", true},
      {"j.smith@example.com", true},
      {"svc-backup_01", true},
      {"Administrator", true},
      {"sk_live_51HZq7hQx4Lw9pV2mRabcdefghijklmnop", false},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27u", false},
      {"Zq7hQx4Lw9pV2mRt8", false},                         // a random word
      {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", false},  // a hex digest
      {"user:Zq7hQx4L", false},
      {"alice hunter2", false},
      {std::string(65, 'a'), false},
  };
  for (const auto& u : users) {
    Record r;
    r.URI = r.Path = "/";
    r.RemoteUser = u.user;
    MaskRequestKeys(&r);
    const Observation o = BuildObservation(r, nullptr);
    EXPECT_EQ(o.remoteUser, u.kept ? u.user : "[REDACTED]") << u.user;
  }
  Record r;
  r.URI = r.Path = "/";
  r.RemoteAddr = "ghp_Zq7hQx4Lw9pV2mRabcdefghijklmnopqrstu";
  r.CacheStatus = "token=Zq7hQx4L";
  r.ContentType = "text/html; charset=utf-8";
  r.SSLProtocol = "TLSv1.3";
  r.SSLCipher = "TLS_AES_128_GCM_SHA256";
  MaskRequestKeys(&r);
  Observation o = BuildObservation(r, nullptr);
  EXPECT_EQ(r.RemoteAddr, "[REDACTED]");
  EXPECT_EQ(o.cacheStatus, "[REDACTED]");
  EXPECT_EQ(o.mime, "text/html");
  EXPECT_EQ(o.tls, "TLSv1.3 / TLS_AES_128_GCM_SHA256");
  r.RemoteAddr = "2001:db8::1";
  r.CacheStatus = "HIT";
  r.ContentType = "application/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVP";
  MaskRequestKeys(&r);
  o = BuildObservation(r, nullptr);
  EXPECT_EQ(r.RemoteAddr, "2001:db8::1");
  EXPECT_EQ(o.cacheStatus, "HIT");
  EXPECT_EQ(o.mime, "[REDACTED]");
}

// A browser's or system's version is kept only as digits and dots.
TEST(URLLeakForms, AgentVersionsOnlyOfDigitsAndDots) {
  const std::string win = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 ";
  const struct {
    std::string ua, browser, os;
  } cases[] = {
      {win + "(KHTML, like Gecko) Chrome/120.0.6099.71 Safari/537.36", "Chrome 120", "Windows 10+"},
      {win + "Chrome/sk_live_51HZq7hQx4Lw9pV2mRabcdef Safari/537.36", "Chrome", "Windows 10+"},
      {win + "Chrome/1234567890123 Safari/537.36", "Chrome", "Windows 10+"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0esr", "Firefox",
       "Linux"},
      {"Mozilla/5.0 (Linux; Android Zq7hQx4Lw9pV2mR) Chrome/99.0 Mobile", "Chrome 99", "Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Version/17.1 Safari/604.1",
       "Safari 17", "iOS 17"},
      {"curl/8.4.0", "curl 8", "Unknown"},
  };
  for (const auto& c : cases) {
    Record r;
    r.UserAgent = c.ua;
    const Observation o = BuildObservation(r, nullptr);
    EXPECT_EQ(o.browser, c.browser) << c.ua;
    EXPECT_EQ(o.os, c.os) << c.ua;
  }
}

}  // namespace
}  // namespace nv::webstats
