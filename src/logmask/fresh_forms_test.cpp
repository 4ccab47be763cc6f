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
  const std::string b64_named = base64::Encode("password=" + s);
  const std::string npm = s + "abcdefghijklmnopqrstu";  // 36 after the prefix
  const std::string age = "QZ7HQX4LW9PV2MRQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
  const FreshCase cases[] = {
      // Name and value apart by blanks only: configuration files and tools'
      // listings write them so.
      {"netrc entry", s, [s] { return Text("machine api.example.com login bob password " + s); },
       false},
      {"netrc over lines", s,
       [s] {
         return FreshJoined({"machine api.example.com", "  login bob", "  password " + s});
       },
       false},
      {"credentials listing, blank-separated", s,
       [s] { return Text("aws_secret_access_key " + s + "abcdefghijklmnopqrstu"); }, false},
      // Passwords as positional arguments.
      {"htpasswd -b in a command line", s,
       [s] { return Text("htpasswd -b /etc/nginx/.htpasswd bob " + s); }, false},
      {"htpasswd -b as an argument vector", s,
       [s] {
         return FreshOutgoing(R"({"argv":["htpasswd","-b","/etc/nginx/.htpasswd","bob",")" + s +
                              "\"]}");
       },
       false},
      {"pgpass line", s, [s] { return Text("db:5432:app:app:" + s); }, false},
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
      // What ModSecurity saw in an XML body: every text node, one after
      // the other, the password among them.
      {"ModSecurity note on the XML body", s,
       [s] {
         return Text(
             "Matched \"Operator `Rx' with parameter `x' against variable `XML:/*' "
             "(Value: `bob " +
             s + "' )");
       },
       false},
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
      // Encoded text read as a reader reads it.
      {"base64 of a name=value pair in text", b64_named,
       [b64_named] { return Text("payload " + b64_named); }, false},
      {"base64 of a name=value pair in a body", b64_named,
       [b64_named] { return FreshOutgoing(R"({"blob":")" + b64_named + "\"}"); }, false},
      {"Lua decimal escapes in a key", s,
       [s] { return Text(R"({ ["\112assword"] = ")" + s + "\" }"); }, false},
      {"byte-order mark escaped in a JSON name", s,
       [s] { return Text(R"({"\ufeffpassword":")" + s + "\"}"); }, false},
      // Token shapes.
      {"JSON Web Token with blanks around its dots", s,
       [s] {
         return Text("token eyJhbGciOiJIUzI1NiJ9 . eyJzdWIiOiIxMjM0NTY3ODkwIn0 . " + s +
                     "abcdefghijkl");
       },
       false},
      {"JSON Web Encryption, five parts", s,
       [s] {
         return Text("eyJhbGciOiJSU0EtT0FFUCJ9." + s +
                     "abcdefgh.48V1_ALb6US04U3b.5eym8TW_c8SuK0ltJ3rpYIzOeDQz7TALvtu6UG9oMo4v."
                     "XFBoMYUZodetZdvTiFvSkQ");
       },
       false},
      {"npm token", npm, [npm] { return Text("published with npm_" + npm); }, false},
      {"age secret key", age, [age] { return Text("AGE-SECRET-KEY-1" + age); }, false},
      {"Stripe webhook secret", s, [s] { return Text("STRIPE_WH whsec_" + s + "abcdefghijklmno"); },
       false},
      {"Google OAuth client secret", s,
       [s] { return Text("client GOCSPX-" + s + "abcdefghijklm"); }, false},
      {"GitLab runner token", s, [s] { return Text("runner glrt-" + s + "abcde"); }, false},
      {"Grafana service account token", s,
       [s] { return Text("grafana glsa_" + s + "abcdefghijklmnop_0123abcd"); }, false},
      {"Terraform API token", s,
       [s] {
         return Text("abcdefghijklmn.atlasv1." + s +
                     "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnop");
       },
       false},
      {"lower-case PEM armour", s,
       [s] {
         return Text("-----begin private key-----\nMIIEvQIBADANBgkqhkiG9w0" + s +
                     "\n-----end private key-----");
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
  const std::string b64_json = base64::Encode(R"({"user":"bob","password":")" + s + "\"}");
  std::string b64_url = base64::Encode("api_key=" + s + "&x=1");
  for (char& c : b64_url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64_url.ends_with('=')) b64_url.pop_back();
  const FreshCase cases[] = {
      // Names read by their words, in other layouts and spellings.
      {"camelCase bindPw in YAML", s, [s] { return Text("ldap:\n  bindPw: " + s); }, false},
      {"slapd rootpw, blank-separated", s, [s] { return Text("rootpw " + s); }, false},
      {"wpa_psk quoted", s, [s] { return Text("wpa_psk=\"" + s + "\""); }, false},
      {"mfaCode member", s, [s] { return FreshOutgoing(R"({"mfaCode":")" + s + "\"}"); }, false},
      {"X-Hmac header", s, [s] { return Text("X-Hmac: " + s); }, false},
      {"SAMLart in a form", s, [s] { return Text("RelayState=x&SAMLart=" + s); }, false},
      {"numeric recovery code, nested", "99817723",
       [] { return FreshOutgoing(R"({"user":{"recoveryCode":[99817723]}})"); }, false},
      // Vendors' tokens by their prefix, wherever they stand.
      {"npm token as a path segment", s,
       [s] { return Text("GET /-/npm/v1/tokens/npm_" + s + "abcdefghijklmnopqrstu HTTP/1.1"); },
       false},
      {"webhook secret in a body", s,
       [s] {
         return FreshOutgoing(R"({"endpoint":{"secret_ref":"whsec_)" + s + "abcdefghijk\"}}");
       },
       false},
      {"OAuth client secret in a command", s,
       [s] { return Text("gcloud x --client-secret-value=GOCSPX-" + s + "abcdefghijklm"); }, false},
      {"pgpass lines with a wildcard port and CRLF", s,
       [s] { return Text("# h:p:d:u:pw\r\n10.0.0.5:*:*:replicator:" + s + "\r\nx"); }, false},
      {"pgpass line after a line of prose", s,
       [s] { return Text("saved the file\nreplica.example:6432:app:bob:" + s); }, false},
      {"pgpass line in a tool's listing", s,
       [s] {
         return FreshJoined({"$ cat ~/.pgpass", "localhost:5432:app:bob:" + s + ":x"});
       },
       false},
      {"Lua decimal escapes, every letter", s,
       [s] { return Text(R"(local t = { \116\111\107\101\110 = ")" + s + "\" })"); }, false},
      {"api_creds JSON in text", s, [s] { return Text(R"({"api_creds":")" + s + "\"}"); }, false},
      // Blank-separated pairs.
      {"netrc default entry", s, [s] { return Text("default login bob password " + s); }, false},
      {"netrc entry in capitals", s,
       [s] { return Text("machine h login bob PASSWORD " + s + "x"); }, false},
      {"listing in capitals, tab-separated", s, [s] { return Text("AWS_SECRET_ACCESS_KEY\t" + s); },
       false},
      {"configuration line, name and value", s,
       [s] {
         return FreshJoined({"[smtp]", "smtp_password   " + s, "port 587"});
       },
       false},
      {"quoted value after a credential word", s,
       [s] { return Text("secret \"" + s + " with blanks\""); }, false},
      // Passwords among a command's words.
      {"htpasswd -nb", s, [s] { return Text("htpasswd -nb bob " + s); }, false},
      {"htpasswd -bc with sudo and a path", s,
       [s] { return Text("sudo /usr/bin/htpasswd -bcB /etc/nginx/.htpasswd bob '" + s + "'"); },
       false},
      {"htpasswd -nb as an argument vector", s,
       [s] { return FreshOutgoing(R"({"argv":["htpasswd","-nb","bob",")" + s + "\"]}"); }, false},
      {"chpasswd fed by echo", s, [s] { return Text("echo 'bob:" + s + "' | chpasswd"); }, false},
      {"chpasswd fed by a here-string", s,
       [s] { return Text("sudo chpasswd <<< \"bob:" + s + "\""); }, false},
      {"openssl -pass pass:", s, [s] { return Text("openssl enc -aes256 -pass pass:" + s); },
       false},
      {"openssl -passin pass:", s, [s] { return Text("openssl rsa -in k.pem -passin pass:" + s); },
       false},
      {"long password flag", s, [s] { return Text("tool --password " + s + " --verbose"); }, false},
      {"mysql -p attached", s, [s] { return Text("mysql -uroot -p" + s + " app"); }, false},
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
      // What ModSecurity saw in a body.
      {"ModSecurity matched data in a JSON body", s,
       [s] {
         return Text(
             "Message: Warning. Matched \"Operator `Rx' with parameter `x' against variable "
             "`ARGS:q' (Value: `hello' ) [data \"Matched Data: x found within REQUEST_BODY: "
             "{user: bob, pw: " +
             s + "}\"]");
       },
       false},
      {"ModSecurity note on an unnamed argument", s,
       [s] { return Text("against variable `ARGS:q' (Value: `" + s + "' )"); }, false},
      // Names and values paired by place.
      {"keys and values lists", s,
       [s] {
         return FreshOutgoing(R"({"keys":["X-Api-Key","Accept"],"values":[")" + s +
                              R"(","text/html"]})");
       },
       false},
      {"name object, then value object", s,
       [s] { return FreshOutgoing(R"([{"key":"password"},{"value":")" + s + "\"}]"); }, false},
      // Encodings.
      {"base64 of a JSON body", b64_json, [b64_json] { return Text("blob " + b64_json); }, false},
      {"base64url of a form, unpadded", b64_url,
       [b64_url] { return Text("state=" + b64_url + " next"); }, false},
      {"zero-width space escaped in a JSON name", s,
       [s] { return Text(R"({"pass\u200bword":")" + s + "\"}"); }, false},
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
       [s] { return Text("key:\n-----begin ec private key-----\nMHcCAQEEI" + s + "\n"); }, false},
      // Token shapes.
      {"JSON Web Encryption with direct encryption (empty key part)", s,
       [s] {
         return Text("eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIn0..48V1_ALb6US04U3b." + s +
                     "abcdefgh.XFBoMYUZodetZdvTiFvSkQ");
       },
       false},
  };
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
