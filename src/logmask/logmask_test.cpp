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
      // Every name that holds a credential word is one, in a query as in a
      // JSON member; names that only look alike stay.
      {"/x?tokens=1&mytoken=2", "/x?tokens=[REDACTED]&mytoken=[REDACTED]"},
      {"/x?page=1&author=me&keyword=k&bypass=1", "/x?page=1&author=me&keyword=k&bypass=1"},
      {"\"GET /login?password=hunter2 HTTP/1.1\" 200",
       "\"GET /login?password=[REDACTED] HTTP/1.1\" 200"},
      // Headers.
      {"Cookie: sid=abc; theme=dark", "Cookie: [REDACTED]"},
      {"upstream sent set-cookie=a=1, cookie:\"b\"",
       "upstream sent set-cookie=[REDACTED] cookie:\"b\""},
      {"Authorization: Bearer eyJhbGciOi.J9.sig==", "Authorization: [REDACTED]"},
      {"authorization = Basic dXNlcjpwYXNz, next", "authorization = [REDACTED], next"},
      {"header AUTHORIZATION:", "header AUTHORIZATION:"},  // nothing to hide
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
      {R"({"pwd":"p1","jwt":2,"x-auth":"a","author":"me"})",
       R"({"author":"me","jwt":"[REDACTED]","pwd":"[REDACTED]","x-auth":"[REDACTED]"})"},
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

// The first look for anything to hide, and the passes' looks for their
// markers, go over the text in blocks: each kind of secret is found
// wherever it starts and whatever follows it.
TEST(MaskSecrets, FoundAtEveryOffset) {
  const std::string_view secrets[] = {
      "password=hunter2",
      "PWD=hunter2",
      "Cookie: hunter2",
      "X-Auth-Token: hunter2",
      "Token=hunter2",
      "client_secret=hunter2",
      "API_KEY=hunter2",
      "credentials=hunter2",
      "PIN=hunter2",
      "{\"a\":1,\"password\":\"hunter2\"}",
      "ftp://bob:hunter2@files.example/",
      "svc:hunter2@10.0.0.5:8080",
      "sent Bearer hunter2",
      "sent BEARER hunter2",
      "sent basic hunter2",
      "proxy_set_header X-Api-Key hunter2;",
      "secure_link_md5 \"hunter2$uri\";",
      "SecRule ARGS:password \"@streq hunter2\"",
      "run --api-key hunter2",
      "-----BEGIN PRIVATE KEY-----\nhunter2\n-----END PRIVATE KEY-----",
      "Matched Data: hunter2 found within REQUEST_COOKIES:sid: x",
      "Content-Disposition: form-data; name=\"pwd\"\r\n\r\nhunter2\r\n--b",
  };
  for (auto secret : secrets) {
    for (std::size_t before = 0; before < 80; ++before) {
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

// Each form a credential takes in what leaves the node, by the output it
// travels in: the secret goes, the text around it (kept) stays.
TEST(Text, FormsOfEveryOutput) {
  struct Form {
    const char* output;
    std::string in, secret, kept;
  };
  const Form forms[] = {
      {"access log", "GET /cb?access_token=AT-1 HTTP/1.1", "AT-1", "/cb?access_token="},
      {"access log", "GET /o?client_secret=CS-2&x=1 HTTP/1.1", "CS-2", "&x=1 HTTP/1.1"},
      {"access log", "GET /l?pwd=PW-3 HTTP/1.1", "PW-3", "/l?pwd="},
      {"access log", "GET /l?a=1&auth=AU-4 HTTP/1.1", "AU-4", "?a=1&auth="},
      {"access log", R"("GET / HTTP/1.1" 200 5 "https://idp.example/cb?id_token=IT-5&state=s")",
       "IT-5", "&state=s"},
      {"access log", "\"https://app.example/#access_token=FR-6&expires_in=60\"", "FR-6",
       "&expires_in=60"},
      {"error log", "upstream: \"https://user:UP-7@backend.example/x\"", "UP-7",
       "@backend.example/x"},
      {"access log", R"({"ts":"t","pwd":"JP-8","uri":"/a"})", "JP-8", R"("uri":"/a")"},
      {"access log", R"({"uri":"/cb?token=JU-9&x=1","status":200})", "JU-9", "&x=1"},
      {"error log",
       "[error] 1#1: *1 request: \"GET /?jwt=EJ-10 HTTP/1.1\", referrer: "
       "\"https://a.example/?q=1#id_token=EJ-11\"",
       "EJ-1", "?q=1#id_token="},
      {"nginx -t",
       "nginx: [emerg] invalid port in upstream \"svc:NT-12@10.0.0.5:8080\" in a.conf:3", "NT-12",
       "@10.0.0.5:8080\" in a.conf:3"},
      {"vhost excerpt", "upstream u {\n  server svc:NT-13@10.0.0.5:8080;\n}", "NT-13",
       "@10.0.0.5:8080;"},
      {"error log", "connect to :NT-14@cache.internal:6379 failed", "NT-14", "@cache.internal"},
      {"vhost excerpt", "proxy_set_header Authorization\n      \"Bearer CF-15\";", "CF-15",
       "proxy_set_header Authorization\n"},
      {"vhost excerpt", "proxy_set_header\n    X-Api-Key\n    CF-16;\nproxy_pass http://u;",
       "CF-16", ";\nproxy_pass http://u;"},
      {"vhost excerpt", "set $api_token \"CF-17\";\nset $page 2;", "CF-17", "set $page 2;"},
      {"drift event", "content_by_lua_block {\n  local api_key = \"CF-18\"\n}", "CF-18",
       "local api_key = \""},
      {"drift event", "ngx.var.client_secret = 'CF-19' -- set", "CF-19", "' -- set"},
      {"vhost excerpt", "secure_link_md5 \"$secure_link_expires$uri CF-20\";\nlocation /", "CF-20",
       "location /"},
      {"vhost excerpt", "return 302 https://app.example/login?jwt=CF-21;", "CF-21", "/login?jwt="},
      {"drift event", "map $host $up_auth {\n  default \"Basic Q0YtMjI6eA==\";\n}", "Q0YtMjI6eA",
       "default \"Basic "},
      {"drift event", "map $host $up_auth {\n  b.example Bearer CF-23;\n}", "CF-23", "}"},
      {"vhost excerpt", "password = \"CF-24\"\nuser = \"bob\"", "CF-24", "user = \"bob\""},
      {"vhost excerpt", "password=\"CF-25\" token='CF-26' mode=\"x\"", "CF-2", "mode=\"x\""},
      {"vhost excerpt", "set_hmac_sha1 $sig CF-27 $uri;", "CF-27", "$uri;"},
      {"vhost excerpt", "secure_link_secret CF-28;", "CF-28", "secure_link_secret "},
      {"drift event", "local secret = [[CF-29]]", "CF-29", "]]"},
      {"drift event", "fastcgi_param\n  DB_PASSWORD\n  CF-30;", "CF-30", "DB_PASSWORD"},
      {"audit record", "user%5Bname%5D=bob&user%5Bpassword%5D=MS-31&x=1", "MS-31", "&x=1"},
      {"audit record", R"({"body":"{\"user%5Bpwd%5D\":\"MS-32\"}"})", "MS-32", "user%5Bpwd%5D"},
      {"audit record", "X-Auth-Key: MS-33\r\nX-Auth: MS-34\r\nAccept: */*\r\n", "MS-3",
       "Accept: */*"},
      {"audit record", R"({"headers":{"X-Auth-Key":"MS-35","X-Auth":"MS-36","Host":"h"}})", "MS-3",
       R"("Host":"h")"},
      {"audit event", "Matched Data: MS-37 found within REQUEST_HEADERS:X-Auth-Key: MS-37\"",
       "MS-37", "found within REQUEST_HEADERS:X-Auth-Key: "},
      {"audit event", "/api?jwt=MS-38", "MS-38", "/api?jwt="},
      {"audit record", "Referer: https://a.example/cb#access_token=MS-39\r\n", "MS-39",
       "Referer: https://a.example/cb#access_token="},
      {"audit record", "Location: /app#state=1&access_token=MS-40\r\n", "MS-40", "#state=1&"},
      {"audit record", R"({"fields":[{"type":"password","value":"MS-41"},{"value":"v"}]})", "MS-41",
       R"({"value":"v"})"},
      {"audit record", R"("body":"{\"value\":\"MS-42\",\"name\":\"new-password\"}")", "MS-42",
       R"(\"name\":\"new-password\")"},
      {"audit record", "SecRule ARGS:password \"@streq MS-43\" \"id:1001,deny\"", "MS-43",
       "\"id:1001,deny\""},
      {"audit record", "SecRule REQUEST_HEADERS:X-Api-Key|ARGS:q \"!@pm MS-44\" \"id:2\"", "MS-44",
       "\"!@pm "},
      {"audit record", "SecAction \"id:3,setvar:tx.api_key=MS-45,pass\"", "MS-45",
       "id:3,setvar:tx.api_key="},
      {"journal", "Environment=DB_PASSWORD=DG-46 LANG=C", "DG-46", " LANG=C"},
      {"journal", "app[1]: connecting with password=\"DG-47\" now", "DG-47", "\" now"},
      {"journal", "ExecStart=/usr/bin/app --api-key DG-48 --verbose", "DG-48", " --verbose"},
      {"command output", "run --password 'DG-49' --user bob", "DG-49", " --user bob"},
      {"acknowledgement", "--token DG-49b --v", "DG-49b", " --v"},
      {"journal", "PGPASSWORD=DG-50 psql -h db", "DG-50", " psql -h db"},
      {"command output", "key.pem:\n-----BEGIN RSA PRIVATE KEY-----\nDG51\nMII", "DG51",
       "key.pem:\n"},
      {"journal", "curl -H \"Authorization: Basic REc1Mg==\" x", "REc1Mg", "\" x"},
      {"journal", "curl -H \"X-Auth-Token: DG-53\" https://x", "DG-53", "\" https://x"},
  };
  for (const auto& f : forms) {
    std::string out = Text(f.in);
    EXPECT_EQ(out.find(f.secret), std::string::npos) << f.output << ": " << f.in << "\n-> " << out;
    EXPECT_NE(out.find(f.kept), std::string::npos) << f.output << ": " << f.in << "\n-> " << out;
    EXPECT_NE(out.find(kRedacted), std::string::npos) << f.output << ": " << out;
    // Masking what was masked changes nothing: outputs that pass the masker
    // on their way and again when sent come out as from one pass.
    EXPECT_EQ(Text(out), out) << f.output << ": " << f.in;
  }
}

// Forms that hold no credential come back byte for byte.
TEST(Text, LeavesLookAlikes) {
  const std::string texts[] = {
      "Basic authentication failed for user bob",
      "see mailto:ops@example.com and git@host:repo",
      "GET /a?author=me&session_expire_seconds=60 HTTP/1.1",
      ":authority: shop.test",
      "if ($token = \"\") { return 403; }",
      "if token == nil then return end",
      "nginx: [emerg] invalid port in upstream \"10.0.0.5:80x\" in a.conf:3",
      "12:00:00 user@example.com logged in",
      "SecRule ARGS:q \"@rx union\" \"id:1\"",
      "set $page 2; proxy_set_header Host $host;",
      "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----",
  };
  for (const auto& t : texts) EXPECT_EQ(Text(t), t);
}

TEST(Outgoing, EveryStringOfADocumentAndNothingElse) {
  auto doc = json::OrderedJson::parse(
      R"({"lines":[{"line":"GET /?token=a1 HTTP/1.1","ts":"t"}],"detail":{"out":"pw: x\n)"
      R"(password=b2"},"password_set":true,"n":3,"token=c3":"k"})");
  Outgoing(doc);
  EXPECT_EQ(doc.dump(),
            R"({"lines":[{"line":"GET /?token=[REDACTED] HTTP/1.1","ts":"t"}],)"
            R"("detail":{"out":"pw: x\npassword=[REDACTED]"},"password_set":true,"n":3,)"
            R"("token=c3":"k"})");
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
