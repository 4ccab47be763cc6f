#include "logmask/logmask.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nv::logmask {
namespace {

struct Case {
  std::string in, want;
};

constexpr const char* kCert =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\nZm9vYmFy\n-----END CERTIFICATE-----";
constexpr const char* kKey =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg\nAwEHoUQDQgAE\n-----END EC PRIVATE KEY-----";

TEST(MaskPlain, Table) {
  const Case cases[] = {
      // Query strings: only the secret's value goes, the rest stays.
      {"GET /a?token=abc123&page=2 HTTP/1.1", "GET /a?token=[REDACTED]&page=2 HTTP/1.1"},
      {"/x?page=1&API-KEY=k1&apikey=k2&api_key=k3&sessionid=s&SESSION=t&passwd=p&Password=q"
       "&secret=z",
       "/x?page=1&API-KEY=[REDACTED]&apikey=[REDACTED]&api_key=[REDACTED]&sessionid=[REDACTED]"
       "&SESSION=[REDACTED]&passwd=[REDACTED]&Password=[REDACTED]&secret=[REDACTED]"},
      {"/x?tokens=1&mytoken=2", "/x?tokens=1&mytoken=2"},
      {"\"GET /login?password=hunter2 HTTP/1.1\" 200",
       "\"GET /login?password=[REDACTED] HTTP/1.1\" 200"},
      // Headers.
      {"Cookie: sid=abc; theme=dark", "Cookie: [REDACTED]"},
      {"upstream sent set-cookie=a=1, cookie:\"b\"",
       "upstream sent set-cookie=[REDACTED], cookie:\"b\""},
      {"Authorization: Bearer eyJhbGciOi.J9.sig==", "Authorization: [REDACTED]"},
      {"authorization = Basic dXNlcjpwYXNz, next", "authorization = [REDACTED], next"},
      {"header AUTHORIZATION:", "header AUTHORIZATION:[REDACTED]"},
      {"token is bearer abc-def/ghi+jkl= end", "token is bearer [REDACTED] end"},
      {"unbearer abc", "unbearer abc"},  // no word boundary
      {"bearer", "bearer"},
      // A byte that is not UTF-8 does not end a secret early.
      {"cookie: abc\xff"
       "def",
       "cookie: [REDACTED]"},
      // Blocks over several lines of one text, each replaced on its own.
      {std::string("cert=") + kCert + " key=" + kKey + " end",
       "cert=[REDACTED] key=[REDACTED] end"},
      {std::string("a ") + kCert + " b " + kCert + " c", "a [REDACTED] b [REDACTED] c"},
      {"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----", "[REDACTED]"},
      {"-----BEGIN CERTIFICATE----- no end", "-----BEGIN CERTIFICATE----- no end"},
      {"-----begin certificate-----x-----end certificate-----",
       "-----begin certificate-----x-----end certificate-----"},  // case matters for blocks
      {"plain error: upstream timed out (110) while reading",
       "plain error: upstream timed out (110) while reading"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPlain(c.in), c.want) << c.in;
}

TEST(Line, Table) {
  const Case cases[] = {
      {"   \t ", "   \t "},  // blank: unchanged, white space included
      {"", ""},
      {"  Cookie: a=1  ", "  Cookie: [REDACTED]"},  // text keeps its leading blanks
      {R"({"Password": 5, "msg": "Bearer abc.def", "b": 1})",
       R"({"Password":"[REDACTED]","b":1,"msg":"Bearer [REDACTED]"})"},
      {R"(  {"z":"/p?token=t&x=1","a":null}  )",
       R"({"a":null,"z":"/p?token=[REDACTED]\u0026x=1"})"},
      // Nested objects and lists are masked as well.
      {R"({"req":{"headers":{"Authorization":"Basic x","X-Api-Token":["t"],"accept":"*/*"}},)"
       R"("list":[{"cookie":{"a":1}},"?secret=s",3],"client_secret":7,"set_cookie":true})",
       R"({"client_secret":"[REDACTED]","list":[{"cookie":"[REDACTED]"},"?secret=[REDACTED]",3],)"
       R"("req":{"headers":{"Authorization":"[REDACTED]","X-Api-Token":"[REDACTED]","accept":"*/*"}},)"
       R"("set_cookie":"[REDACTED]"})"},
      {R"({"key_pem":"x","CERT_PEM":"y","private_key":"z","passwd":"p","secret":"s"})",
       R"({"CERT_PEM":"[REDACTED]","key_pem":"[REDACTED]","passwd":"[REDACTED]",)"
       R"("private_key":"[REDACTED]","secret":"[REDACTED]"})"},
      // Encoding: <, > and & escaped, numbers in their shortest form.
      {R"({"m":"<a&b>","n":1.50,"e":1e3,"big":1e21,"f":0.0000001})",
       R"({"big":1e+21,"e":1000,"f":1e-7,"m":"\u003ca\u0026b\u003e","n":1.5})"},
      {R"({"pem":"-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----"})",
       R"({"pem":"[REDACTED]"})"},
      // Not one JSON object: masked as text.
      {"{not json cookie: x}", "{not json cookie: [REDACTED]}"},
      {R"({"a":"cookie: x"} trailing)", R"({"a":"cookie: [REDACTED]"} trailing)"},
      {R"(["?token=1"])", R"(["?token=[REDACTED]"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.in), c.want) << c.in;
}

TEST(IsSensitiveKey, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"Authorization", true},
      {"proxy_authorization", true},
      {"COOKIE", true},
      {"Set-Cookie", true},
      {"set_cookie", true},
      {"password", true},
      {"db_passwd", true},
      {"PassWord2", true},
      {"secret", true},
      {"clientSecret", true},
      {"private_key", true},
      {"key_pem", true},
      {"cert_pem", true},
      {"access_token", true},
      {"X-Api-Key", true},
      {"api_key", true},
      {"ApiKey", true},
      {"msg", false},
      {"ts", false},
      {"request_time", false},
      {"http_user_agent", false},
      {"key", false},
      {"pem", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsSensitiveKey(key), want) << key;
}

TEST(PreferTS, Table) {
  struct TSCase {
    std::string line, want;
  };
  const TSCase cases[] = {
      {R"({"ts":" 2026-12-14T10:00:00Z ","a":1})", "2026-12-14T10:00:00Z"},
      {R"(  {"ts":"x"}  )", "x"},
      {R"({"ts":1765706400})", "fallback"},
      {R"({"ts":"   "})", "fallback"},
      {R"({"TS":"x"})", "fallback"},  // the member's exact name only
      {R"({"ts":null})", "fallback"},
      {R"({"ts":"x"} extra)", "fallback"},
      {R"(["ts"])", "fallback"},
      {"2026/12/14 10:00:00 [error] 1#1: oops", "fallback"},
      {"", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(PreferTS(c.line, "fallback"), c.want) << c.line;
}

TEST(Line, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        if (Line("GET /?token=" + std::to_string(i)) != "GET /?token=[REDACTED]") ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace nv::logmask
