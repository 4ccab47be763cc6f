// Forms an attacker tried against every exit of the masker. Each row plants
// a value and records whether it leaves today: a row marked leaks_today
// fails the day its form is masked (flip it then), any other row fails the
// day its form starts to leak.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr const char* kFresh = "Zq7hQx4Lw9pV2mR";

std::string FreshJoined(const std::vector<std::string>& in) {
  std::string out;
  for (const auto& l : Lines(in)) out += l + "\n";
  return out;
}

std::string FreshOutgoing(const std::string& body) {
  auto doc = json::ParseOrdered(body);
  if (!doc) return "unparsable: " + body;
  Outgoing(*doc);
  auto out = json::Encode(*doc);
  return out ? *out : "unencodable";
}

// Any eight bytes of the planted value are a leak: a half-masked secret
// still narrows a guess.
bool Leaks(const std::string& out, const std::string& planted) {
  if (planted.size() <= 8) return out.find(planted) != std::string::npos;
  for (std::size_t i = 0; i + 8 <= planted.size(); ++i)
    if (out.find(planted.substr(i, 8)) != std::string::npos) return true;
  return false;
}

struct FreshCase {
  const char* name;
  std::string planted;
  std::function<std::string()> masked;
  bool leaks_today;
};

TEST(FreshForms, PlantedValueLeavesOnlyWhereMarked) {
  const std::string s = kFresh;
  const FreshCase cases[] = {
      // A value on the lines after its name.
      {"TOML multi-line string", s, [s] { return Text("password = \"\"\"\n" + s + "\n\"\"\""); },
       false},
      {"TOML multi-line string over lines", s,
       [s] {
         return FreshJoined({"[db]", "password = \"\"\"", s, "\"\"\""});
       },
       false},
      {"shell line continued", s, [s] { return Text("export API_TOKEN=\\\n" + s); }, false},
      {"PHP var_dump", s,
       [s] {
         return FreshJoined({"array(2) {", "  [\"user\"]=>", "  string(3) \"bob\"",
                             "  [\"password\"]=>", "  string(15) \"" + s + "\"", "}"});
       },
       false},
      {"Python mapping, value on the next line", s,
       [s] {
         return FreshJoined({"{'user': 'bob',", " 'password':", "     '" + s + "'}"});
       },
       false},
      // Names the rule on names does not read as credentials.
      {"bind_pw", s, [s] { return Text("bind_pw=" + s); }, false},
      {"rootpw", s, [s] { return Text("rootpw=" + s); }, false},
      {"adminpass", s, [s] { return Text("adminpass=" + s); }, false},
      {"creds", s, [s] { return Text("creds=" + s); }, false},
      {"psk", s, [s] { return Text("psk=" + s); }, false},
      {"refresh (a refresh token)", s, [s] { return Text("refresh=" + s); }, false},
      {"recovery_code", s, [s] { return Text("recovery_code=" + s); }, false},
      {"code_verifier", s, [s] { return Text("code_verifier=" + s); }, false},
      {"SAMLResponse", s, [s] { return Text("SAMLResponse=" + s); }, false},
      {"JSON member rootpw", s, [s] { return FreshOutgoing(R"({"rootpw":")" + s + "\"}"); }, false},
      // Query names the statistics channel hides but the text masker does
      // not: a log line's request, a ModSecurity event's URI.
      {"session id in a logged request", s,
       [s] { return Text("\"GET /app?sid=" + s + " HTTP/1.1\" 200 512"); }, false},
      {"API key in a logged request", s,
       [s] { return Text("\"GET /v1/geo?key=" + s + " HTTP/1.1\" 200 512"); }, false},
      // The policy's kept members lose their query's values as a URL
      // member does.
      {"policy upstream with a query", s,
       [s] { return JSONConfig(R"({"upstream":"http://b/x?pw=)" + s + "\"}"); }, false},
      {"policy host with an API key", s,
       [s] { return JSONConfig(R"({"host":"api.example?key=)" + s + "\"}"); }, false},
      {"policy action with a fragment", s,
       [s] { return JSONConfig(R"({"action":"redirect#access_token=)" + s + "\"}"); }, false},
      {"policy URL member with the same query", s,
       [s] { return JSONConfig(R"({"url":"https://x.example/cb?pw=)" + s + "\"}"); }, false},
      // A name followed by words, not by a delimiter.
      {"password is", s, [s] { return Text("new password is " + s); }, false},
      {"password set to", s, [s] { return Text("password set to '" + s + "'"); }, false},
      {"API key changed to", s, [s] { return Text("API key changed to " + s + "."); }, false},
      {"Token reset to", s, [s] { return Text("Token reset to " + s); }, false},
      // Numbers under a credential's name.
      {"numeric password member", "123456789012",
       [] { return FreshOutgoing(R"({"password":123456789012})"); }, false},
      {"numeric pin member", "48291377", [] { return FreshOutgoing(R"({"pin":48291377})"); },
       false},
      // Name and value in parallel lists or neighbouring objects.
      {"parallel name and value lists", s,
       [s] {
         return FreshOutgoing(R"({"names":["user","password"],"values":["bob",")" + s + "\"]}");
       },
       false},
      // Fresh forms that do not leave today.
      {"nginx-escaped JSON body", s,
       [s] {
         return Text(R"(body={\x22user\x22:\x22bob\x22,\x22password\x22:\x22)" + s + R"(\x22})");
       },
       false},
      {"HTML-escaped JSON", s, [s] { return Text("{&quot;password&quot;:&quot;" + s + "&quot;}"); },
       false},
      {"HTML entity for '='", s, [s] { return Text("password&#61;" + s); }, false},
      {"systemd Environment", s, [s] { return Text("Environment=\"DB_PASSWORD=" + s + "\""); },
       false},
      {"Set-Cookie", s, [s] { return Text("Set-Cookie: PHPSESSID=" + s + "; path=/"); }, false},
      {"Digest response", s,
       [s] { return Text(R"(Authorization: Digest username="bob", response=")" + s + "\""); },
       false},
      {"SigV4 signature", s,
       [s] {
         return Text(
             "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/x, "
             "SignedHeaders=host, Signature=" +
             s);
       },
       false},
      {"ODBC connection string", s, [s] { return Text("Driver={ODBC};Uid=sa;Pwd=" + s + ";"); },
       false},
      {"pretty JSON, value on the line after its colon", s,
       [s] {
         return FreshJoined({"{", "  \"password\":", "    \"" + s + "\"", "}"});
       },
       false},
      {"YAML block scalar", s,
       [s] {
         return FreshJoined({"db:", "  password: |", "    " + s, "  user: bob"});
       },
       false},
      {"symmetric JSON Web Key", s,
       [s] { return FreshOutgoing(R"({"keys":[{"kty":"oct","k":")" + s + "abcdef\"}]}"); }, false},
      {"environment list", s,
       [s] { return FreshOutgoing(R"({"Env":["PATH=/usr/bin","DB_PASSWORD=)" + s + "\"]}"); },
       false},
      {"inline key for nginx", s,
       [s] {
         return NginxConfig("ssl_certificate_key \"data:-----BEGIN PRIVATE KEY-----\\nMIIEvQ" + s +
                            "\\n-----END PRIVATE KEY-----\";");
       },
       false},
      {"map entries file", s, [s] { return NginxConfig(s + " client_one;\n"); }, false},
      {"ModSecurity setvar", s,
       [s] { return NginxConfig(R"(SecAction "id:900000,pass,setvar:tx.api_key=)" + s + "\""); },
       false},
  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(Leaks(out, c.planted), c.leaks_today)
        << c.name << (c.leaks_today ? " no longer leaks: flip leaks_today" : " leaks") << "\n"
        << out;
  }
}

// The neighbours of the forms above that are mended: the same layout with
// another name, flag, quote or encoding. None of them may leave.
TEST(FreshForms, NeighboursOfMendedLayoutsDoNotLeave) {
  const std::string s = kFresh;
  const FreshCase cases[] = {
      // A JSON member whose name says credential in short.
      {"api_creds JSON in text", s, [s] { return Text(R"({"api_creds":")" + s + "\"}"); }, false},
      // Token shapes.
      // Names read by their words, in other layouts and spellings.
      {"camelCase bindPw in YAML", s, [s] { return Text("ldap:\n  bindPw: " + s); }, false},
      {"slapd rootpw, blank-separated", s, [s] { return Text("rootpw " + s); }, false},
      {"wpa_psk quoted", s, [s] { return Text("wpa_psk=\"" + s + "\""); }, false},
      {"mfaCode member", s, [s] { return FreshOutgoing(R"({"mfaCode":")" + s + "\"}"); }, false},
      {"X-Hmac header", s, [s] { return Text("X-Hmac: " + s); }, false},
      {"SAMLart in a form", s, [s] { return Text("RelayState=x&SAMLart=" + s); }, false},
      {"numeric recovery code, nested", "99817723",
       [] { return FreshOutgoing(R"({"user":{"recoveryCode":[99817723]}})"); }, false},
      // Values on the lines below their names.
      {"TOML literal multi-line string", s, [s] { return Text("api_token = '''\n" + s + "\n'''"); },
       false},
      {"shell line continued after CRLF", s, [s] { return Text("DB_PASSWORD=\\\r\n  " + s); },
       false},
      {"Ruby hash, value on the next line", s,
       [s] { return Text("{ :password =>\n    \"" + s + "\" }"); }, false},
      {"Python mapping, double-quoted value below", s,
       [s] { return Text("{'api_key':\n    \"" + s + "\"}"); }, false},
      {"PHP var_dump in one text", s,
       [s] { return Text("[\"db_pass\"]=>\n  string(15) \"" + s + "\""); }, false},
      // Names and values paired by place.
      {"keys and values lists", s,
       [s] {
         return FreshOutgoing(R"({"keys":["X-Api-Key","Accept"],"values":[")" + s +
                              R"(","text/html"]})");
       },
       false},
      {"name object, then value object", s,
       [s] { return FreshOutgoing(R"([{"key":"password"},{"value":")" + s + "\"}]"); }, false},
      // Password hashes and tables of credentials.
      {"htpasswd file line", s,
       [s] { return Text("bob:$apr1$r31Qx9Lm$" + s + "abcdefg\nalice:x"); }, false},
      {"shadow line", s,
       [s] {
         return Text("bob:$6$Qx9Lm2Wp$" + s +
                     "abcdefghijklmnopqrstuvwxyz0123456789./ABCDEFG:19700:0:99999:7:::");
       },
       false},
      {"bcrypt hash in a log", s,
       [s] {
         return Text("stored hash=$2y$10$" + s + "abcdefghijklmnopqrstuvwxyz0123456789AB for bob");
       },
       false},
      {"CSV whose header names a password column", s,
       [s] {
         return FreshJoined({"user,password,role", "bob," + s + ",admin", "carol,x,ops"});
       },
       false},
      {"lower-case armour of a key cut short", s,
       [s] { return Text("key:\n-----begin ec private key-----\nMHcCAQEEI" + s + "\n"); }, false},  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(Leaks(out, c.planted), c.leaks_today) << c.name << " leaks\n" << out;
  }
}

// Words after a credential's name in prose, and around the commands read
// above, stay readable: an operator needs to know what happened.
TEST(FreshForms, ProseAroundMendedLayoutsStays) {
  const std::string cases[] = {
      "password reset requested for bob",
      "token expired for user bob at 10:00",
      "api_key missing in request from 10.0.0.5",
      "secret rotation finished in 3s",
      "password set to expire in 90 days for bob",
      "token reset to default by operator",
      "htpasswd -D /etc/nginx/.htpasswd bob",
      "htpasswd /etc/nginx/.htpasswd bob",
      "proxy_pass http://backend:8080/api;",
      "against variable `ARGS:q' (Value: `1' OR '1'='1' )",
      "against variable `XML:/*' (Value: `<script>alert(document.cookie)</script>' )",
      "eyJhbGciOiJIUzI1NiJ9 is the header of every token we issue",
      "aGVsbG8gd29ybGQsIHRoaXMgaXMgcGxhaW4gdGV4dA==",
      "user,role,comment\nbob,admin,has a password\ncarol,ops,none",
      "price $5$ per unit, ref $6$abcdefghijklmnopqrstuv unknown",
      "npm_config_cache=/var/cache/npm_build_artifacts_2026 set",
      "AGE-SECRET-KEY-1 opens every identity age writes",
      "printf '\\101\\102' and sed 's/a\\(b\\)/\\1/'",
      "00:11:22:33:44:55\nfe80:0:0:0:1\n2026:12:16:10:00\nDec 16 10:00:01 db:5432 up",
      "std::chrono::seconds:x\nhost:80:a:b:",
      // A record the node masked before encoding it.
      "raw " +
          base64::Encode("POST /login\nCookie: [REDACTED]\n\nuser%5Bpassword%5D=[REDACTED]&x=1"),
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c), c);
}

// Text an operator needs keeps its meaning: a name that says what a
// credential is like (how long it lives, how long it must be) is no
// credential. Rows marked masked_today lose their value today.
TEST(FreshForms, AttributesOfCredentialsStay) {
  const struct {
    const char* text;
    bool masked_today;
  } cases[] = {
      {"token_expires_in=3600", false},
      {"password_min_length=12", false},
      {"auth_date=1700000000", false},
      {"key_count=3", false},
      {"authentication_method=basic", false},
      {"client_secret_expires_at=0", false},
      {"session_expire_seconds=604800", false},
      {"token_type=Bearer", false},
      {"sign_in_count=4", false},
      {"error_code=E42", false},
      {"refresh_interval=30", false},
      {"compass=north", false},
      {"session_id=abc123", true},
      {"aws_access_key_id=AKIAIOSFODNN7", true},
      {"password_hash=x1", true},
      {"backup_code=77812", true},
      {"bypass=1", false},
      {"passthrough=on", false},
      {"author=bob", false},
  };
  for (const auto& c : cases) {
    const std::string out = Text(c.text);
    EXPECT_EQ(out != c.text, c.masked_today) << c.text << " -> " << out;
  }
}

// A body's numbers under names about credentials keep their value and
// type; under a credential's own name they go, booleans stay.
TEST(FreshForms, NumbersInBodiesByTheirNames) {
  const std::string body =
      R"({"token_expires_in":3600,"key_count":3,"session_expire_seconds":604800,)"
      R"("auth_date":1700000000,"pin":4821,"otp":[123456],"password_set":true})";
  EXPECT_EQ(FreshOutgoing(body),
            R"({"token_expires_in":3600,"key_count":3,"session_expire_seconds":604800,)"
            R"("auth_date":1700000000,"pin":"[REDACTED]","otp":["[REDACTED]"],)"
            R"("password_set":true})");
}

}  // namespace
}  // namespace nv::logmask
