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

TEST(IsSecretName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"password", true},
      {"DB_PASSWORD", true},
      {"x-auth-token", true},
      {"pwd", true},
      {"PIN", true},
      {"pass", true},
      {"passphrase1", true},
      {"aws_access_key_id", true},
      {"credentials", true},
      {"bypass", false},
      {"keyword", false},
      {"spinner", false},
      {"pi", false},
      {"user", false},
      {"tokenizer_mode", true},
      {"a://b", false},
      {"ab:://", false},
      {std::string(61, 'x') + "pwd", false},
      {std::string(56, 'x') + "password", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsSecretName(name), want) << name;
}

TEST(MaskSecrets, Table) {
  const Case cases[] = {
      // name=value anywhere in a line; the neighbours stay.
      {"app[9]: login failed password=hunter2 user=bob",
       "app[9]: login failed password=[REDACTED] user=bob"},
      // A value runs to a blank: a comma or bracket may be part of it.
      {"cfg api_key=sk_live_4eC39Hq secret=wh,s)ec next",
       "cfg api_key=[REDACTED] secret=[REDACTED] next"},
      {"(access_key=AKIA1 private_key=pk1 pwd=p pin=1",
       "(access_key=[REDACTED] private_key=[REDACTED] pwd=[REDACTED] pin=[REDACTED]"},
      {"bypass=1&compass=2&monkey=3&keyword=x", "bypass=1&compass=2&monkey=3&keyword=x"},
      // name: value inside a line: the value's word, an auth scheme with its
      // credential, a cookie list whole.
      {"worker[3]: password: hunter3 retrying", "worker[3]: password: [REDACTED] retrying"},
      {"curl[1]: X-Api-Key: AKIAIOSFODNN7 sent", "curl[1]: X-Api-Key: [REDACTED] sent"},
      {"got Proxy-Authorization: Basic dXNlcjpw done", "got Proxy-Authorization: [REDACTED] done"},
      {"req cookie: sid=abc; theme=dark\nnext", "req cookie: [REDACTED]\nnext"},
      {"Dec 15 10:00:01 host sshd[7]: error: key: none",
       "Dec 15 10:00:01 host sshd[7]: error: key: none"},
      // Header lines: the rest of the line.
      {"Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n",
       "Authorization: [REDACTED]\r\nAccept: */*\r\n"},
      // JSON members after a prefix, also JSON inside a JSON string.
      {R"(app[1]: {"user":"u","password":"pw-in-json","n":1})",
       R"(app[1]: {"user":"u","password":"[REDACTED]","n":1})"},
      {R"({"body":"{\"api-key\":\"k\\\"q\"}"})", R"({"body":"{\"api-key\":\"[REDACTED]\"}"})"},
      // User information of URLs, whatever the scheme.
      {"dial postgres://admin:S3cretPw@db.internal:5432/app failed",
       "dial postgres://[REDACTED]@db.internal:5432/app failed"},
      {"proxy_pass https://svc:p%40ss@up.example/;", "proxy_pass https://[REDACTED]@up.example/;"},
      {"see http://example.com/a@b and mailto:x@y", "see http://example.com/a@b and mailto:x@y"},
      // nginx directives that set a credential header or parameter.
      {"  proxy_set_header Authorization \"Basic dXNlcjpwYXNz\";\n",
       "  proxy_set_header Authorization \"[REDACTED]\";\n"},
      {"proxy_set_header  X-Api-Key 'k-123';", "proxy_set_header  X-Api-Key '[REDACTED]';"},
      {"grpc_set_header x-auth-token t1; fastcgi_param DB_PASSWORD p2;",
       "grpc_set_header x-auth-token [REDACTED]; fastcgi_param DB_PASSWORD [REDACTED];"},
      {"uwsgi_param HTTP_COOKIE $http_cookie; add_header Set-Cookie \"s=1\" always;",
       "uwsgi_param HTTP_COOKIE [REDACTED]; add_header Set-Cookie \"[REDACTED]\" always;"},
      {"more_set_headers \"Authorization: Bearer abc\" 'X-Api-Key: k2';",
       "more_set_headers \"Authorization: [REDACTED]\" 'X-Api-Key: [REDACTED]';"},
      {"proxy_set_header Host $host; add_header X-Frame-Options DENY;",
       "proxy_set_header Host $host; add_header X-Frame-Options DENY;"},
      // Multipart fields with a secret name, raw and inside a JSON string.
      {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter4\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"user\"\r\n\r\nbob\r\n--b--\r\n",
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n[REDACTED]\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"user\"\r\n\r\nbob\r\n--b--\r\n"},
      {R"({"body":"--b\r\nContent-Disposition: form-data; name=\"passwd\"\r\n\r\nhunter5\r\n--b--"})",
       R"({"body":"--b\r\nContent-Disposition: form-data; name=\"passwd\"\r\n\r\n[REDACTED]\r\n--b--"})"},
      // What a rule saw in a cookie, an authorization header or a secret
      // argument; other targets stay readable.
      {"Matched Data: ' or 1=1 found within REQUEST_COOKIES:sid: ' or 1=1--c00kie",
       "Matched Data: [REDACTED] found within REQUEST_COOKIES:sid: [REDACTED]"},
      {"[data \"Matched Data: x found within REQUEST_HEADERS:Authorization: Basic x\"] [id \"1\"]",
       "[data \"Matched Data: [REDACTED] found within REQUEST_HEADERS:Authorization: "
       "[REDACTED]\"] [id \"1\"]"},
      {"against variable `ARGS:password' (Value: `' union--pw' ) [file \"r.conf\"]",
       "against variable `ARGS:password' (Value: `[REDACTED]' ) [file \"r.conf\"]"},
      {"Matched Data: <script> found within ARGS:q: <script>alert(1)",
       "Matched Data: <script> found within ARGS:q: <script>alert(1)"},
      {"", ""},
      {"nothing to see: user=bob", "nothing to see: user=bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

// The first look for anything to hide goes over the text in blocks: each
// kind of secret is found wherever it starts and whatever follows it.
TEST(MaskSecrets, FoundAtEveryOffset) {
  const std::string_view secrets[] = {
      "password=hunter2", "PWD=hunter2",
      "Cookie: hunter2",  "X-Auth-Token: hunter2",
      "Token=hunter2",    "client_secret=hunter2",
      "API_KEY=hunter2",  "credentials=hunter2",
      "PIN=hunter2",      "ftp://bob:hunter2@files.example/",
  };
  for (auto secret : secrets) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after : {0, 1, 2, 15, 16, 17, 33}) {
        std::string text = std::string(before, ' ') + std::string(secret) + std::string(after, ' ');
        EXPECT_EQ(MaskSecrets(text).find("hunter2"), std::string::npos) << "\"" << text << "\"";
      }
    }
  }
}

// Text adds the line patterns to MaskSecrets without letting them run on
// into the next line.
TEST(Text, Table) {
  const Case cases[] = {
      {"token is bearer abc.def end", "token is bearer [REDACTED] end"},
      {"x authorization= a b\ncookie: c\nnext line",
       "x authorization= [REDACTED]\ncookie: [REDACTED]\nnext line"},
      {std::string("key:\n") + kKey + "\nafter", "key:\n[REDACTED]\nafter"},
      {"GET /?session=s1&page=2\npassword=p",
       "GET /?session=[REDACTED]&page=2\npassword=[REDACTED]"},
      {"plain\n\nlines\n", "plain\n\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;
}

TEST(WithoutUserInfo, Table) {
  const Case cases[] = {
      {"http://statususer:pw@127.0.0.1/norvale_status", "http://127.0.0.1/norvale_status"},
      {"http://tok@[::1]:8080/s?x=a@b", "http://[::1]:8080/s?x=a@b"},
      {"http://127.0.0.1/s", "http://127.0.0.1/s"},
      {"u:p@host/path", "host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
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
