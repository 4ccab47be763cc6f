#include "logmask/logmask.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logmask/internal.h"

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
      // A quoted value is a value too.
      {"upstream sent set-cookie=a=1, cookie:\"b\"",
       "upstream sent set-cookie=[REDACTED] cookie:\"[REDACTED]\""},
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
      // A string that is a status alone stays; any other value, and every
      // value that is no string, goes whole.
      {R"({"password":"incorrect","token":"EXPIRED","auth":"failed for x","secret":true})",
       R"({"auth":"[REDACTED]","password":"incorrect","secret":"[REDACTED]","token":"EXPIRED"})"},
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
      {"tokenizer", false},
      {"secretName", false},
      {"tokenizer_secret", true},
      {"secretary_token", true},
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
      // One spelling, read without the name's separators, covers each way
      // a name glues its words.
      {"sess_id", true},
      {"pass-phrase", true},
      {"x_private-key", true},
      {"accesskeyid", true},
      {"bypass", false},
      {"keyword", false},
      {"spinner", false},
      {"pi", false},
      {"user", false},
      // A word that only begins like a credential's names something else;
      // beside a credential's word the name is still one.
      {"tokenizer_mode", false},
      {"tokenizer", false},
      {"TokenizerName", false},
      {"secretary", false},
      {"tokenizer_secret", true},
      {"tokenizer.api_key", true},
      {"secretaryPassword", true},
      {"tokens", true},
      {"tokenvalue", true},
      {"tokenisation", false},
      {"tokenissuer", true},
      {"secretkey", true},
      // The last word "name" says which credential, not the credential.
      {"secretName", false},
      {"secret_names", false},
      {"secret_name_password", true},
      {"name_token", true},
      {"a://b", false},
      {"ab:://", false},
      {std::string(62, 'x') + "pwd", false},  // longer than a name is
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
      // A token sent as a URL's user name.
      {"git fetch https://ghp_x1Y2@github.com/o/r.git",
       "git fetch https://[REDACTED]@github.com/o/r.git"},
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
      // Beside a status word: what is not one word of the status set (in
      // small letters, capitals or with a capital first) goes, and so does
      // a status word that anything but a joined phrase follows.
      {"journal", "password: hunter2abc", "hunter2abc", "password: "},
      {"journal", "auth: Zq7hQx4Lw9pV2mR", "Zq7hQx4Lw9pV2mR", "auth: "},
      {"journal", "token: failedXq7Lw9p2mR", "failedXq7Lw9p2mR", "token: "},
      {"journal", "password: failed2024!", "failed2024!", "password: "},
      {"journal", "password: Success!", "Success!", "password: "},
      {"journal", "password: fAiLeD", "fAiLeD", "password: "},
      {"journal", "password: none hunter2abc", "hunter2abc", "password: "},
      {"journal", "password: 'none' hunter2abc", "hunter2abc", "password: "},
      {"journal", "password: 'none hunter2abc'", "hunter2abc", "password: "},
      {"journal", "auth: ok\n  Zq7hQx4Lw9pV2mR\nnext", "Zq7hQx4Lw9pV2mR", "\nnext"},
      {"journal", "auth: failed Zq7hQx4Lw9pV2mR for bob", "Zq7hQx4Lw9pV2mR", "auth: "},
      {"journal", "password: incorrect for bob (tried Zq7hQx4L)", "Zq7hQx4L", "password: "},
      {"journal", "the password is Zq7hQx4Lw9", "Zq7hQx4Lw9", "the password is "},
      {"journal", "app: token: ok-Zq7hQx4L now", "ok-Zq7hQx4L", " now"},
      {"journal", "token=none2&x=1", "none2", "&x=1"},
      {"journal", "token expired2024x", "expired2024x", "token "},
      {"journal", R"({"password":"incorrect-Zq7","u":1})", "incorrect-Zq7", R"("u":1)"},
      {"journal", "{'secret': 'failed for Zq7h'}", "Zq7h", "{'secret': '"},
      {"journal", "tokenizer_secret=Zq7hQx4Lw9pV2mR", "Zq7hQx4Lw9pV2mR", "tokenizer_secret="},
      {"journal", "secret_name_password=Zq7hQx4Lw9pV2mR", "Zq7hQx4Lw9pV2mR", "secret_name"},
      {"journal", "tokenizerKey: Zq7hQx4Lw9pV2mR", "Zq7hQx4Lw9pV2mR", "tokenizerKey: "},
      {"access log", "GET /o?client_secret=CS-2&x=1 HTTP/1.1", "CS-2", "&x=1 HTTP/1.1"},
      {"access log", "GET /l?pwd=PW-3 HTTP/1.1", "PW-3", "/l?pwd="},
      {"access log", "GET /l?a=1&auth=AU-4 HTTP/1.1", "AU-4", "?a=1&auth="},
      {"access log", R"("GET / HTTP/1.1" 200 5 "https://idp.example/cb?id_token=IT-5&state=s")",
       "IT-5", "&state=s"},
      {"access log", "\"https://app.example/#access_token=FR-6&expires_in=60\"", "FR-6",
       "&expires_in=60"},
      // What an authorization server or a mailed link puts in a URL.
      {"access log", "GET /oauth/cb?code=AC-12&state=st HTTP/1.1", "AC-12", "&state=st HTTP/1.1"},
      {"access log", "GET /password/reset/RT-13 HTTP/1.1", "RT-13", "GET /password/reset/"},
      {"error log", "referrer: \"https://app.example/invite/IV-14/accept\"", "IV-14", "/accept\""},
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
      // Names as programs spell them: camelCase, run together, short.
      {"journal", R"(app[1]: {"privateKey":"NM-54","user":"u"})", "NM-54", R"("user":"u")"},
      {"journal", "clientKey=NM-55 signingKey: NM-56 next", "NM-5", " next"},
      {"access log", "GET /2fa?sessionKey=NM-57&otp=NM-58&step=2 HTTP/1.1", "NM-5", "&step=2"},
      {"journal", "passcode=NM-59 privatekey=NM-60 mode=x", "NM-", " mode=x"},
      {"journal", "Environment=MYSQL_PWD=NM-61 LANG=C", "NM-61", " LANG=C"},
      // A secret member holding an object or a list of them, at any depth.
      {"audit record", R"({"password":{"value":"OB-62","n":12345},"user":"u"})", "OB-62",
       R"("user":"u")"},
      {"audit record", R"({"pin":{"n":987654}})", "987654", R"({"pin":{"n":)"},
      {"audit record", R"({"\"credentials\":[{\"s\":\"OB-63\"}]})", "OB-63", "credentials"},
      // A JSON Web Key's private members, whatever their order.
      {"audit record",
       R"({"kty":"RSA","n":"pub-n","e":"AQAB","d":"JK-64","p":"JK-65","qi":"JK-66"})", "JK-6",
       R"("n":"pub-n")"},
      {"journal", R"({"d":"JK-67","crv":"P-256","x":"pub-x","kty":"EC"})", "JK-67",
       R"("x":"pub-x")"},
      // Credentials on a command line.
      {"journal", "curl -u bob:CL-68 https://api.example/x", "CL-68", "-u bob:"},
      {"journal", "curl --user bob:CL-69 -s https://x", "CL-69", " -s https://x"},
      {"journal", "backup: mysqldump -uroot -pCL-70 shop", "CL-70", " shop"},
      {"journal", "sshpass -p 'CL-71' ssh deploy@host", "CL-71", " ssh deploy@host"},
      {"journal", "keytool -list -storepass CL-71a -keystore k.jks", "CL-71a", " -keystore k.jks"},
      {"command output", "-passout pass:CL-71b -in a.pem", "CL-71b", " -in a.pem"},
      // Percent-encoded and nginx-escaped text, as a server decodes it.
      {"audit record", "POST /login?pass%77ord=EN-72&next=%2F HTTP/1.1", "EN-72", "&next=%2F"},
      {"access log", "GET /a?q=%70assword%3DEN-73 HTTP/1.1", "EN-73", "/a?q=%70assword%3D"},
      {"access log", "GET /a?pass%2577ord=EN-74&x=1 HTTP/1.1", "EN-74", "&x=1"},
      {"audit record", "user=bob&pass%77ord=EN+75+x&otp=EN-76", "EN", "user=bob"},
      {"audit record", "h=Authorization%3A%20Bearer%20EN-77", "EN-77", "h=Authorization%3A%20"},
      {"access log", R"(body: {\x22password\x22:\x22EN-78\x22})", "EN-78", R"({\x22password)"},
      {"audit record",
       "file=x&key=-----BEGIN+PRIVATE+KEY-----%0D%0AEN79EN79%0D%0AEN80EN80%0D%0A"
       "-----END+PRIVATE+KEY-----%0D%0A&submit=1",
       "EN", "&submit=1"},
      {"audit record", R"({"pass\u0077ord":"EN-81"})", "EN-81", R"("pass\u0077ord")"},
      {"audit record", "<pre>{&quot;password&quot;:&quot;EN-82&quot;,&#34;n&#34;:1}</pre>", "EN-82",
       "<pre>{&quot;password&quot;:&quot;"},
      {"journal", "app[1]: password: 'QV-84 x' next, token: \"QV-85\" then", "QV-8",
       "next, token: "},
      {"access log", "GET /f.pdf?X-Amz-Credential=AK%2F1&X-Amz-Signature=SG-86&x=1 HTTP/1.1",
       "SG-86", "&x=1 HTTP/1.1"},
      {"access log", "GET /blob?sv=2020-08-04&sig=SG-87%3D&se=2026 HTTP/1.1", "SG-87", "&se=2026"},
      // A JSON Web Token by its shape, named or not.
      {"journal", "issued eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJKVy04MyJ9.c2lnbmF0dXJlLUpXLTgz to client",
       "eyJzdWIiOiJKVy04MyJ9", " to client"},
      // Quoted names: Lua tables and calls, PHP arrays.
      {"drift event", R"(ngx.req.set_header("X-Api-Key", "QN-82"))", "QN-82", R"(("X-Api-Key", ")"},
      {"drift event", R"(local h = { ["X-Api-Key"] = "QN-83", Authorization = "Bearer QN-84" })",
       "QN-8", R"(["X-Api-Key"] = ")"},
      {"journal", R"($cfg = array('token' => 'QN-85', 'debug' => true);)", "QN-85",
       "'debug' => true"},
      // HTML forms and pages.
      {"audit record", R"(<input type="password" name="pw" value="HT-86">)", "HT-86",
       R"(name="pw")"},
      {"audit record", R"(<input value='HT-87' autocomplete="current-password" id=x>)", "HT-87",
       "autocomplete"},
      {"audit record", R"({"body":"<input type=\"hidden\" name=\"csrf_token\" value=\"HT-88\">"})",
       "HT-88", "csrf_token"},
      {"audit record", R"(<meta name="csrf-token" content="HT-89">)", "HT-89", "csrf-token"},
      {"audit record", "<s:Body><Login><s:Password>HT-89a</s:Password><User>u</User></Login>",
       "HT-89a", "<User>u</User>"},
      {"audit record", R"(<api_key type="x">HT-89b</api_key><next/>)", "HT-89b", "<next/>"},
      // A value on the line after its name; a header folded onto the next
      // line; a YAML block.
      {"journal", "{\n  \"user\": \"u\",\n  \"password\":\n    \"ML-90\"\n}", "ML-90",
       "\"user\": \"u\""},
      {"audit record", "Authorization: Basic\r\n TUwtOTE=\r\nHost: x\r\n", "TUwtOTE", "Host: x"},
      {"journal", "Authorization:\n  Bearer ML-92\nnext", "ML-92", "\nnext"},
      {"journal", "password: |\n  ML-93\n  ML-94\nuser: u", "ML-9", "user: u"},
      {"drift event", "local api_key =\n  \"ML-95\"\nlocal x = 1", "ML-95", "local x = 1"},
      {"audit record", R"({"body":"{\n  \"password\":\n    \"ML-96\"\n}"})", "ML-96", "password"},
      {"command output",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nML97\n-----END PGP PRIVATE KEY BLOCK-----\nok",
       "ML97", "\nok"},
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
      "mkdir -p /var/run/app && ssh -p 22 host && curl -u bob https://x",
      "GET /a?passthrough=1&bypass_cache=1&keyboard=us HTTP/1.1",
      "GET /a?q=100%25+done&b=a%2Bb HTTP/1.1",
      "<input type=\"text\" name=\"user\" value=\"bob\">",
      "log(\"user\", \"bob\") and {\"fields\":[\"password\",\"user\"]}",
      "a&amp;b &#x3C;tag&#x3E; eyJshort.eyJx Tom &amp; Jerry",
      "<label for=\"pw\">Password</label><password-hint/> x - token - y",
      "ls -la /etc && tar -czf token.tgz -C / srv",
      "token isolation on; the key is missing; password is short",
      "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b4b0b822cd15d6c15b0f00a08\nDone",
      "GET /blog/how-to-reset-your-router?page=2 HTTP/1.1 read/write exit code=1",
      "GET /password/reset HTTP/1.1 and /cb?state=af0ifjsldkj",
      // A status after a credential's name: one word of a small set, alone
      // or with a phrase a joiner opens, in every form a name takes.
      "auth: failed for user bob",
      "auth: ok",
      "token: expired",
      "password: incorrect for bob",
      "Password: Invalid.",
      "API_KEY: MISSING",
      "app[7]: login password: Incorrect, user=bob",
      "token expired\nsecret none",
      "GET /a?token=expired&pwd=none&code=invalid HTTP/1.1",
      "password=none token='expired' auth=\"denied\" --api-key unset",
      "{\"password\":\"incorrect\",\"user\":\"bob\"} {'token': 'expired'}",
      "user,password\nbob,empty",
      "<input type=\"password\" value=\"required\">",
      "f(\"password\", \"none\")",
      "password:\n  rejected",
      "password: 'none'\ntoken: \"EXPIRED\"",
      "the password is incorrect; token was expired.",
      // Names judged whole.
      "tokenizer=bert secretName=my-tls-secret tokenizer: wordpiece",
      "TokenizerName: bert",
  };
  for (const auto& t : texts) EXPECT_EQ(Text(t), t);
}

TEST(Outgoing, EveryStringOfADocumentAndNothingElse) {
  auto doc = json::OrderedJson::parse(
      R"({"lines":[{"line":"GET /?token=a1 HTTP/1.1","ts":"t"}],"detail":{"out":"pw: x\n)"
      R"(password=b2"},"password_set":true,"n":3,"token":"acme-token","key_path":"/k.pem"})");
  Outgoing(doc);
  // The node's own member names and their values stay (an ACME token is
  // public, a path is a path); strings are masked by what they hold.
  EXPECT_EQ(doc.dump(),
            R"({"lines":[{"line":"GET /?token=[REDACTED] HTTP/1.1","ts":"t"}],)"
            R"("detail":{"out":"pw: [REDACTED]\npassword=[REDACTED]"},"password_set":true,"n":3,)"
            R"("token":"acme-token","key_path":"/k.pem"})");
}

// Names made of data (the engine's summary keyed by $uri) are masked like
// values; names that are one once masked merge, their counts added; an
// object's shape hides what it holds.
TEST(Outgoing, NamesAndShapes) {
  auto doc = json::OrderedJson::parse(R"({
    "uri": {
      "/app;jsessionid=NS-1": {"count": 2, "time": 0.5, "status": {"200": 2}},
      "/app;jsessionid=NS-2": {"count": 3, "time": 0.25, "status": {"200": 1, "500": 2}},
      "/cb?access_token=NS-3": {"count": 1, "time": 0.1, "status": {"302": 1}},
      "/plain": {"count": 7, "time": 1, "status": {}}
    },
    "jwk": {"kty": "oct", "k": "NS-4", "alg": "HS256"},
    "fields": [{"type": "password", "value": "NS-5"}, {"type": "text", "value": "bob"}],
    "sample": {"name": "norvale_node_up", "value": 1},
    "packages": [{"name": "passwd", "version": "1:4.13+dfsg1-1+deb12u2"},
                 {"name": "python3-jwt", "version": "2.6.0-1+deb12u1", "arch": "all"}],
    "described": {"name": "db_password", "version": "2", "value": "NS-6"}
  })");
  Outgoing(doc);
  const std::string out = doc.dump();
  for (const char* secret : {"NS-1", "NS-2", "NS-3", "NS-4", "NS-5", "NS-6"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
  EXPECT_EQ(doc["uri"].dump(),
            R"({"/app;jsessionid=[REDACTED]":{"count":5,"time":0.75,"status":{"200":3,"500":2}},)"
            R"("/cb?access_token=[REDACTED]":{"count":1,"time":0.1,"status":{"302":1}},)"
            R"("/plain":{"count":7,"time":1,"status":{}}})");
  EXPECT_EQ(doc["jwk"]["alg"], "HS256");
  EXPECT_EQ(doc["fields"][1]["value"], "bob");
  EXPECT_EQ(doc["sample"]["value"], 1);
  // A package or unit named like a credential is described, not held: what
  // tells about it stays.
  EXPECT_EQ(doc["packages"].dump(),
            R"([{"name":"passwd","version":"1:4.13+dfsg1-1+deb12u2"},)"
            R"({"name":"python3-jwt","version":"2.6.0-1+deb12u1","arch":"all"}])");
  EXPECT_EQ(doc["described"]["version"], "2");
}

// What one ngx.log call per line writes to a site's error log, as the real
// module writes it: each line's message between the Lua chunk and
// nginx's ", client: ..." context.
std::string LuaErrorLine(int connection, std::string_view message,
                         std::string_view request = "GET /k HTTP/1.1") {
  return "2026/12/16 11:40:43 [error] 310#310: *" + std::to_string(connection) +
         " [lua] content_by_lua(site.conf:16):3: " + std::string(message) +
         ", client: 127.0.0.1, server: shop.test, request: \"" + std::string(request) +
         "\", host: \"shop.test\"";
}

// Lines shipped together are read one after another, each writer's on
// their own: a key logged a line at a time, a value on the line after its
// name, a folded header. Other writers' lines and the lines' prefixes stay.
TEST(Lines, ReadAcrossTheLinesOfOneWriter) {
  std::vector<std::string> key_body;
  for (int i = 0; i < 12; ++i) key_body.push_back("KEYLINE" + std::to_string(i) + "MIIEvQIBADAN");
  std::vector<std::string> in;
  std::vector<std::string> secrets;
  in.push_back(LuaErrorLine(1, "-----BEGIN PRIVATE KEY-----", "GET /k?token=LN-0 HTTP/1.1"));
  secrets.push_back("LN-0");
  for (std::size_t i = 0; i < key_body.size(); ++i) {
    in.push_back(LuaErrorLine(1, key_body[i]));
    secrets.push_back(key_body[i]);
    if (i == 5) in.push_back(LuaErrorLine(2, "another request's line"));
  }
  in.push_back(LuaErrorLine(1, "-----END PRIVATE KEY-----"));
  in.push_back(LuaErrorLine(1, R"(  "password":)"));
  in.push_back(LuaErrorLine(1, R"(    "LN-1")"));
  in.push_back(LuaErrorLine(1, "Authorization: Basic"));
  in.push_back(LuaErrorLine(1, "  TE4tMg=="));
  secrets.insert(secrets.end(), {"LN-1", "TE4tMg"});
  const std::vector<std::string> ssh = {
      "-----BEGIN OPENSSH PRIVATE KEY-----",
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
      "QyNTUxOQAAACBLN3SSHLNlc3Rrb1N5aHNleQAAAAtzc2gtZWQyNTUxOQAAACBLN3SS",
      "AAAEDLN3SSHrestOfTheKeyAAAAAAAAAAAAAAAAAAAAA==",
      "-----END OPENSSH PRIVATE KEY-----",
  };
  for (std::size_t i = 0; i < ssh.size(); ++i) {
    in.push_back("Dec 15 10:00:0" + std::to_string(i) + " node backup[77]: " + ssh[i]);
    if (i == 2) in.push_back("Dec 15 10:00:02 node cron[5]: job done");
  }
  secrets.insert(secrets.end(), {"b3BlbnNzaC1r", "QyNTUxOQAAACBLN3SS", "AAAEDLN3SSH"});
  in.push_back(R"({"ts":"2026-12-16T11:40:43Z","uri":"/cb?token=LN-3","pwd":"LN-4"})");
  secrets.insert(secrets.end(), {"LN-3", "LN-4"});

  const std::vector<std::string> out = Lines(in);
  ASSERT_EQ(out.size(), in.size());
  std::string all;
  for (const auto& l : out) all += l + "\n";
  for (const auto& secret : secrets)
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  EXPECT_EQ(out[7], in[7]) << "another connection's line";
  EXPECT_EQ(out[out.size() - 4], "Dec 15 10:00:02 node cron[5]: job done");
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // Every line keeps its time stamp, and nginx's context its place.
    EXPECT_EQ(out[i].substr(0, 6), in[i].substr(0, 6)) << out[i];
    if (in[i].find(", client: ") != std::string::npos) {
      EXPECT_NE(out[i].find(", client: 127.0.0.1, server: shop.test"), std::string::npos) << out[i];
    }
  }
  EXPECT_NE(out[0].find("request: \"GET /k?token=[REDACTED] HTTP/1.1\""), std::string::npos)
      << out[0];
  EXPECT_EQ(out.back(),
            R"({"pwd":"[REDACTED]","ts":"2026-12-16T11:40:43Z","uri":"/cb?token=[REDACTED]"})");
  // One line alone is masked as Line masks it.
  for (const std::string line : {"GET /?token=LN-5 HTTP/1.1", "  \t", R"({"password":"LN-6"})"}) {
    EXPECT_EQ(Lines(std::vector<std::string>{line}), std::vector<std::string>{Line(line)}) << line;
  }
}

// A key's body whose BEGIN line fell before a tail: its lines above the END
// go, and the line above them, no key line, stays.
TEST(Lines, KeyBodyWithoutItsBeginLine) {
  const std::vector<std::string> in = {
      "starting the key reload",
      "Lw9pV2mRZq7hQx4Lw9pV2mR8a7b6c5d4e3f2g1h0i9j8k7l6m5n",
      "AAAEDLN3SSHrestOfTheKeyAAAAAAAA==",
      "-----END EC PRIVATE KEY-----",
      "reloaded",
  };
  EXPECT_EQ(Lines(in),
            (std::vector<std::string>{"starting the key reload", "[REDACTED]", "[REDACTED]",
                                      "-----END EC PRIVATE KEY-----", "reloaded"}));
}

// nginx writes a message as it was given: a key logged in one call goes
// over several lines, only the first with the log's prefix, and nginx's
// context after the last. The lines without a prefix are the connection's
// message, the key is hidden whole, and the connection's later messages
// (another request's, an hour later) stay as they were written.
TEST(Lines, AKeyNginxLoggedHidesTheKeyNotTheConnectionsLaterMessages) {
  const std::string prefix = "2026/12/16 10:00:00 [error] 7#7: *3 [lua] loader.lua:3: ";
  const std::string context =
      ", client: 127.0.0.1, server: shop.test, request: \"GET /k HTTP/1.1\"";
  // A body of a key's width, and one of short lines that no shape of a
  // key's line hides alone: only the block around them tells.
  const std::vector<std::string> wide = {
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV",
      "2mRk3jL8sT5vW1yB4nD6fH9aQ0cE2gI4kM6oP8rS0uV2xZ4bD6fH8jK0mN2pR4", "tV6xZ8bD0fH2jL4n=="};
  const std::vector<std::string> short_lines = {"LN7Gq2", "Zq7hQx", "k3jL8s"};
  for (const auto& [body, ended] :
       {std::pair{wide, true}, std::pair{wide, false}, std::pair{short_lines, true}}) {
    std::vector<std::string> in = {prefix + "loaded -----BEGIN PRIVATE KEY-----"};
    for (const auto& l : body) in.push_back(l);
    if (ended) {
      in.push_back("-----END PRIVATE KEY-----" + context);
    } else {
      in.back() += context;  // the message cut at the writer's limit
    }
    for (int i = 0; i < 20; ++i)
      in.push_back("2026/12/16 11:00:0" + std::to_string(i % 10) +
                   " [error] 7#7: *3 [lua] app.lua:9: order " + std::to_string(i) + " placed" +
                   context);
    const std::vector<std::string> out = Lines(in);
    ASSERT_EQ(out.size(), in.size());
    std::string all;
    for (const auto& l : out) all += l + "\n";
    for (const auto& l : body) EXPECT_EQ(all.find(l.substr(0, 12)), std::string::npos) << all;
    for (std::size_t i = 1; i <= body.size(); ++i)
      EXPECT_EQ(out[i].find(body[i - 1]), std::string::npos);
    EXPECT_EQ(out[0].substr(0, prefix.size() + 7), prefix + "loaded ") << out[0];
    for (std::size_t i = body.size() + (ended ? 2 : 1); i < in.size(); ++i)
      EXPECT_EQ(out[i], in[i]) << (ended ? "after the key: " : "after the cut key: ") << i;
  }
}

// A record is read up to a bound, so its cost is bounded as it is linear:
// past the bound it leaves as one [REDACTED], cut where a word ends before
// the bound so that no part of a word past it shows. Every exit holds the
// bound: text, a shipped line, a string of a document.
TEST(MaskSecrets, ARecordPastTheBoundLeavesHiddenPastIt) {
  const std::string head = "GET /shop HTTP/1.1 200 ";
  std::string words;
  while (words.size() + 40 < kMaxMaskedBytes) words += "order placed ";
  // A name whose value straddles the bound, a token and a key past it.
  std::string text = head + words + "password=Zq7hQx4Lw9pV2mRk3jL8sT5vW1yB";
  ASSERT_GT(text.size(), kMaxMaskedBytes);
  text += " ghp_1SkHbn88HxjSI6bWHtP3fS2qHx6kwXoIIXGv -----BEGIN PRIVATE KEY-----\nMIIEvQ";
  const std::string out = Text(text);
  EXPECT_LE(out.size(), kMaxMaskedBytes + kRedacted.size());
  EXPECT_TRUE(out.starts_with(head + words.substr(0, 1000)));
  EXPECT_TRUE(out.ends_with("order placed [REDACTED]")) << out.substr(out.size() - 100);
  for (const char* part : {"Zq7hQx4L", "pV2mRk3j", "1SkHbn88", "MIIEvQ", "BEGIN"})
    EXPECT_EQ(out.find(part), std::string::npos) << part;
  // One word past the bound: nothing of it shows.
  EXPECT_EQ(Text(std::string(kMaxMaskedBytes + 1, 'a')), "[REDACTED]");
  // At the bound a text is read whole.
  const std::string whole = std::string(kMaxMaskedBytes - 10, 'a') + " token=x";
  EXPECT_EQ(Text(whole), std::string(kMaxMaskedBytes - 10, 'a') + " token=[REDACTED]");
  // A shipped line and a document's string alike; the other lines stay.
  const std::vector<std::string> lines = {"first line", text, "last line"};
  const std::vector<std::string> shipped = Lines(lines);
  EXPECT_EQ(shipped[0], "first line");
  EXPECT_EQ(shipped[1], out);
  EXPECT_EQ(shipped[2], "last line");
  json::OrderedJson doc = {{"detail", {{"output", text}}}};
  Outgoing(doc);
  EXPECT_EQ(doc["detail"]["output"], out);
}

// A log's lines inside another text (a command's output, a unit's status,
// a report) are read as the log exit reads them: each program's lines as
// one text, prefixes left out. A key a program logged one line per entry,
// its BEGIN line before the output's first line, leaves no line of its body.
TEST(Text, LogLinesInAnOutputAreReadAsTheLogExitReadsThem) {
  const std::vector<std::string> body = {
      "QIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV2mRk",
      "2mRk3jL8sT5vW1yB4nD6fH9aQ0cE2gI4kM6oP8rS0uV2xZ4bD6fH8jK0mN2pR4", "tV6xZ8bD0fH2=="};
  std::string status =
      "* app.service - App\n     Loaded: loaded (/etc/systemd/system/app.service)\n"
      "     Active: failed (Result: exit-code)\n\n";
  int pid = 4001;
  for (const auto& l : body)
    status += "Dec 16 10:00:01 node keytool[" + std::to_string(pid++) + "]: " + l + "\n";
  status += "Dec 16 10:00:01 node keytool[" + std::to_string(pid++) +
            "]: -----END PRIVATE KEY-----\nDec 16 10:00:02 node systemd[1]: app.service: Failed\n";
  const std::string out = Text(status);
  for (const auto& l : body) EXPECT_EQ(out.find(l), std::string::npos) << l << "\n" << out;
  EXPECT_NE(out.find("Active: failed (Result: exit-code)"), std::string::npos) << out;
  EXPECT_NE(out.find("systemd[1]: app.service: Failed"), std::string::npos) << out;
  json::OrderedJson doc = {{"detail", {{"output", status}}}};
  Outgoing(doc);
  EXPECT_EQ(doc["detail"]["output"], out);
  // A text without a log's lines is read as it was.
  const std::string plain = "line one\n" + body.back() + "\nline three";
  EXPECT_EQ(Text(plain), plain);
}

// Configuration leaves as an allowed set: what routes and serves stays,
// every other literal goes, however it is written.
TEST(NginxConfig, WhatStaysAndWhatGoes) {
  const std::string in = R"(# password = "NC-1"
server {
  listen 443 ssl http2;
  server_name shop.test www.shop.test;
  ssl_certificate /etc/ssl/shop.pem;
  set $api_token "NC-2";
  if ($http_x_api_key != "NC-3") { return 403; }
  if ($arg_token != NC-4) { return 401; }
  location / {
    proxy_set_header Authorization
        "Bearer NC-5";
    proxy_set_header Host $host;
    access_by_lua_block {
      local h = { ["X-Api-Key"] = "NC-6", n = 123456 } -- NC-7
      ngx.req.set_header("X-Api-Key", "NC-8")
      if ngx.var.x == 1 then ngx.exit(403) end
    }
    set_by_lua $res 'return "NC-9"';
    return 302 https://app.example/login?jwt=NC-10#t=NC-11;
    more_set_headers "X-Token: NC-12" -s 404;
  }
  location /up { proxy_pass http://u:NC-13@127.0.0.1:9/p?key=NC-14; }
  location = /ping { return 200 'NC-15'; }
}
map $http_x_api_key $ok { default 0; "NC-16" 1; }
map $host $up_auth { default "Basic NC-17"; b.example NC-18; hostnames; }
geo $blocked { default 0; 10.0.0.0/8 1; }
upstream u { server svc:NC-19@10.0.0.5:8080 weight=2; keepalive 16; }
SecRule ARGS:password "@streq NC-20" "id:1,deny"
SecRuleEngine On
NC21NotADirective;
)";
  const std::string want = R"(# [REDACTED]
server {
  listen 443 ssl http2;
  server_name shop.test www.shop.test;
  ssl_certificate /etc/ssl/shop.pem;
  set $api_token "[REDACTED]";
  if ($http_x_api_key != "[REDACTED]") { return 403; }
  if ($arg_token != [REDACTED]) { return 401; }
  location / {
    proxy_set_header Authorization
        "[REDACTED]";
    proxy_set_header Host $host;
    access_by_lua_block {
      local h = { ["[REDACTED]"] = "[REDACTED]", n = [REDACTED] } -- [REDACTED]
      ngx.req.set_header("[REDACTED]", "[REDACTED]")
      if ngx.var.x == 1 then ngx.exit(403) end
    }
    set_by_lua $res '[REDACTED]';
    return 302 https://app.example/login?jwt=[REDACTED]#t=[REDACTED];
    more_set_headers "X-Token: [REDACTED]" -s 404;
  }
  location /up { proxy_pass http://[REDACTED]@127.0.0.1:9/p?key=[REDACTED]; }
  location = /ping { return 200 '[REDACTED]'; }
}
map $http_x_api_key $ok { default 0; "[REDACTED]" 1; }
map $host $up_auth { default "[REDACTED]"; [REDACTED] [REDACTED]; hostnames; }
geo $blocked { default 0; 10.0.0.0/8 1; }
upstream u { server [REDACTED]@10.0.0.5:8080 weight=2; keepalive 16; }
SecRule ARGS:password "[REDACTED]" "[REDACTED]"
SecRuleEngine On
[REDACTED];
)";
  EXPECT_EQ(NginxConfig(in), want);
  EXPECT_EQ(NginxConfig(want), want) << "masked text masks to itself";
  // Cut anywhere (an excerpt's end), nothing of a literal is left.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    const std::string out = NginxConfig(std::string_view(in).substr(0, cut));
    EXPECT_EQ(out.find("NC-"), std::string::npos) << cut << ": " << out;
  }
}

TEST(ConfigFile, LuaJSONAndURLs) {
  struct Case {
    std::string path, in, want;
  };
  const Case cases[] = {
      {"lua-policy/x.lua",
       "local t = {secret = 'LC-1', [[LC-2]], n = 42, big = 0x1F2E3D}\n--[==[ LC-3 ]==]\nreturn "
       "t\n",
       "local t = {secret = '[REDACTED]', [[[REDACTED]]], n = 42, big = [REDACTED]}\n"
       "--[==[[REDACTED]]==]\nreturn t\n"},
      {"lua-policy/policy.json",
       R"({"sites":{"items":[{"name":"Shop","server_names":["a.test"],"port":8443,)"
       R"("matcher_value":"LC-4","pin":1234,"destination":"https://a.test/x?t=LC-5"}]}})",
       "{\n  \"sites\": {\n    \"items\": [\n      {\n        \"name\": \"Shop\",\n"
       "        \"server_names\": [\n          \"a.test\"\n        ],\n        \"port\": 8443,\n"
       "        \"matcher_value\": \"[REDACTED]\",\n        \"pin\": \"[REDACTED]\",\n"
       "        \"destination\": \"https://a.test/x?t=[REDACTED]\"\n      }\n    ]\n  }\n}\n"},
      {"extra/broken.json", R"({"secret": "LC-6)", "[REDACTED]"},
      {"extra/site.conf", "proxy_pass https://u:LC-7@up.test;\n",
       "proxy_pass https://[REDACTED]@up.test;\n"},
      {"extra/tls.conf",
       "ssl_certificate /etc/ssl/a.pem;\nssl_certificate_key \"data:-----BEGIN PRIVATE KEY-----\n"
       "LC-12\n-----END PRIVATE KEY-----\";\n",
       "ssl_certificate /etc/ssl/a.pem;\nssl_certificate_key \"[REDACTED]\";\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigFile(c.path, c.in), c.want) << c.path;

  const Case urls[] = {
      {"", "http://127.0.0.1:8080/app/", "http://127.0.0.1:8080/app/"},
      {"", "https://u:p@up.test/x?token=LC-8&page=2#frag",
       "https://[REDACTED]@up.test/x?token=[REDACTED]&page=2#[REDACTED]"},
      {"", "u:LC-9@10.0.0.5:80", "[REDACTED]@10.0.0.5:80"},
      {"", "$scheme://$host$request_uri", "$scheme://$host$request_uri"},
      {"", "unix:/run/app.sock", "unix:/run/app.sock"},
  };
  for (const auto& c : urls) EXPECT_EQ(ConfigURL(c.in), c.want) << c.in;
  EXPECT_EQ(NginxArguments("return", "302 https://a.test/?jwt=LC-10"),
            "302 https://a.test/?jwt=[REDACTED]");
  EXPECT_EQ(NginxArguments("return", "200 LC-11"), "200 [REDACTED]");
}

// One judge of names for JSON members, Lua names and nginx directives:
// the vocabulary's names stay wherever they stand, a name made of data
// goes wherever it stands.
TEST(ConfigFile, NamesOfDataGoAndTheVocabularyStays) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"server_name", true},
      {"proxy_connect_timeout", true},
      {"http2_max_concurrent_streams", true},
      {"x509_sha256", true},
      {"k8s", true},
      {"setCookieHeaderValue", true},  // no directive's shape: hidden there
      {"authentication_realm", true},
      {"3f9a2c7e1b4d8f6a0c1e", false},       // hexadecimal
      {"k1a2b3c4", false},                   // letters and digits in turn
      {"correcthorsebatterystaple", false},  // a passphrase
      {"Zq7hQx4Lw9pV2mR", false},            // capitals with digits
      {"key20261216", false},                // a long number
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    const std::string json = JSONConfig("{\"" + name + "\": true}");
    EXPECT_EQ(json.find(name) != std::string::npos, c.kept) << json;
    const std::string lua = LuaSource("local t = { " + name + " = 1 }");
    EXPECT_EQ(lua, c.kept ? lua : "local t = { [REDACTED] = 1 }") << lua;
    const std::string conf = NginxConfig(name + " on;");
    const bool directive_shape = std::none_of(name.begin(), name.end(), ::isupper);
    EXPECT_EQ(conf, c.kept && directive_shape ? name + " on;" : "[REDACTED] on;") << conf;
  }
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
