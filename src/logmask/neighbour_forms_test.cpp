// Neighbours of forms the masker already hides: each row plants a value and
// fails while any byte of it survives the masker that guards that exit.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr const char* kNbPlanted = "Zq7hQx4Lw9pV2mR";

std::string NbJoined(const std::vector<std::string>& in) {
  std::string out;
  for (const auto& l : Lines(in)) out += l + "\n";
  return out;
}

std::string NbOutgoing(const std::string& body) {
  auto doc = json::ParseOrdered(body);
  if (!doc) return "unparsable: " + body;
  Outgoing(*doc);
  auto out = json::Encode(*doc);
  return out ? *out : "unencodable";
}

struct NbCase {
  const char* name;
  const char* planted;
  std::function<std::string()> masked;
};

TEST(NeighbourForms, PlantedValueNeverSurvives) {
  const std::string s = kNbPlanted;
  const NbCase cases[] = {
      // A whole PEM ("-----BEGIN PRIVATE KEY-----\n<body>\n-----END ...")
      // base64-encoded once, as a secret store or a Kubernetes manifest
      // holds it; the planted part is the encoded body.
      {"base64 of a whole PEM on one line", "QzdacTdoUXg0THc5cFYK",
       [] {
         return Text(
             "key_b64 "
             "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVNDQktjd"
             "2"
             "dnU2pBZ0VBQW9JQkFRQzdacTdoUXg0THc5cFYKLS0tLS1FTkQgUFJJVkFURSBLRVktLS0tLQo=");
       }},
      // JSON-lines logs: a value on the line after its name, as the text
      // layout already reads it.
      {"JSON lines: value on the line after its name", kNbPlanted,
       [s] {
         return NbJoined({R"({"msg":"password:"})", R"({"msg":")" + s + R"("})"});
       }},
      // Separators a reader skips over.
      {"tabs around the colon", kNbPlanted, [s] { return Text("password\t:\t" + s); }},
      {"no-break spaces around '='", kNbPlanted,
       [s] { return Text("api_key\xC2\xA0=\xC2\xA0" + s); }},
      // The last exit keeps "token" as the node's own member at any depth,
      // also inside objects made of data.
      {"a 'token' member inside data", kNbPlanted,
       [s] { return NbOutgoing(R"({"events":[{"request":{"args":{"token":")" + s + R"("}}}]})"); }},
      // A name and its value as two members, the value not called "value".
      {"name/val pair of a header list", kNbPlanted,
       [s] { return NbOutgoing(R"({"h":[{"name":"X-Api-Key","val":")" + s + R"("}]})"); }},
      {"k/v pair", kNbPlanted,
       [s] { return NbOutgoing(R"({"h":[{"k":"password","v":")" + s + R"("}]})"); }},
      // Lua's "\z" skips the line end and the blanks after it: the string
      // goes on.
      {"Lua string continued by \\z", kNbPlanted,
       [s] { return LuaSource("local k = \"a\\z  \n " + s + "\"\n"); }},
      // Kept configuration directives whose arguments can carry a secret.
      {"PKCS#11 pin in ssl_certificate_key", kNbPlanted,
       [s] {
         return NginxConfig(
             "ssl_certificate_key \"engine:pkcs11:pkcs11:token=web;object=k;pin-value=" + s +
             "\";\n");
       }},
      {"PKCS#11 store URI with a pin query", kNbPlanted,
       [s] {
         return NginxConfig("ssl_certificate_key \"store:pkcs11:object=k?pin-value=" + s + "\";\n");
       }},
      {"try_files target without a leading slash", kNbPlanted,
       [s] { return NginxConfig("try_files $uri index.php?token=" + s + ";\n"); }},
  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(out.find(c.planted), std::string::npos) << c.name << "\n  out: " << out;
  }
}

}  // namespace
}  // namespace nv::logmask

namespace nv::logmask {
namespace {

// Neighbours of the forms above, each in a spelling or an exit of its own.
TEST(NeighbourForms, VariationsNeverSurvive) {
  const std::string s = kNbPlanted;
  const NbCase cases[] = {
      {"base64 of an EC key on one line", "SUJacTdoUXg0THc5cFYy",
       [] {
         return Text(
             "data: "
             "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUJacTdoUXg0THc5cFYybVJhYmNkZWZna"
             "G"
             "lqa2xtbm9wcXJzdHV2d3h5egotLS0tLUVORCBFQyBQUklWQVRFIEtFWS0tLS0tCg==");
       }},
      {"JSON lines: 'message' ends with '='", kNbPlanted,
       [s] {
         return NbJoined({R"({"level":"info","message":"api_key ="})",
                          R"({"level":"info","message":")" + s + R"("})"});
       }},
      {"no-break spaces around ':'", kNbPlanted,
       [s] { return Text("password\xC2\xA0:\xC2\xA0" + s); }},
      {"zero-width joiner inside the name", kNbPlanted,
       [s] { return Text("to\xE2\x80\x8Dken=" + s); }},
      {"byte-order mark before a header name", kNbPlanted,
       [s] { return Text("\xEF\xBB\xBFX-Api-Key: " + s); }},
      {"Cyrillic o and e in a JSON line's member name", kNbPlanted,
       [s] {
         return Line(R"({"t)"
                     "\xD0\xBE"
                     "k"
                     "\xD0\xB5"
                     R"(n":")" +
                     s + R"("})");
       }},
      {"fullwidth name of a member", kNbPlanted,
       [s] {
         return Line(R"({")"
                     "\xEF\xBD\x90\xEF\xBD\x97\xEF\xBD\x84"
                     R"(":")" +
                     s + R"("})");
       }},
      {"percent-encoded Cyrillic a in a query", kNbPlanted,
       [s] { return Text("GET /login?user=a&p%D0%B0ssword=" + s + " HTTP/1.1"); }},
      {"overlong '=' in a query", kNbPlanted,
       [s] { return Text("GET /login?password%C0%BD" + s + " HTTP/1.1"); }},
      {"redis-cli -a as an argument list", kNbPlanted,
       [s] {
         return NbOutgoing(R"({"argv":["redis-cli","-h","cache","-a",")" + s + R"(","ping"]})");
       }},
      {"AWS temporary key id and its secret after a colon", kNbPlanted,
       [s] {
         return Text("creds ASIAIOSFODNN7EXAMPLE:" + s + "wJalrXUtnFEMIK7MDENGbPxRfiCY0123");
       }},
      {"Vault batch token", kNbPlanted,
       [s] { return Text("token hvb.AAAAAQ" + s + "abcdefghijklmnopqrstuvwxyz"); }},
      {"SendGrid key in a JSON string", kNbPlanted,
       [s] {
         return Line(R"({"msg":"sending with SG.abcdefghijklmnopqrstuv.)" + s +
                     R"(abcdefghijklmnopqrstuvwxyz01234"})");
       }},
      {"Discord webhook on the older host, with a query", kNbPlanted,
       [s] { return Text("https://discordapp.com/api/webhooks/987654321/" + s + "?wait=true"); }},
      {"Slack webhook in a JSON line", kNbPlanted,
       [s] {
         return Line(R"({"url":"https://hooks.slack.com/services/T0ABC/B0DEF/)" + s + R"("})");
       }},
      {"Telegram token with a method after it", kNbPlanted,
       [s] {
         return Text("POST https://api.telegram.org/bot987654321:AAH" + s +
                     "abcdefghijklmn/getUpdates");
       }},
      {"Google key inside a URL's path", kNbPlanted,
       [s] { return Text("GET /static/AIzaSyA1b2C3d4E5f6G7h8" + s + "abcdefgh/map.js"); }},
      {"Hugging Face token in quotes", kNbPlanted,
       [s] { return Text("hub='hf_" + s + "abcdefghijklmnopqrst'"); }},
      {"engine key URI in single quotes", kNbPlanted,
       [s] {
         return NginxConfig("ssl_certificate_key 'engine:pkcs11:id=1;pin-value=" + s + "';\n");
       }},
      {"store URI on ssl_certificate", kNbPlanted,
       [s] { return NginxConfig("ssl_certificate \"store:file:/etc/k?pin=" + s + "\";\n"); }},
      {"error_page to a relative target with a query", kNbPlanted,
       [s] { return NginxConfig("error_page 404 missing.html?token=" + s + ";\n"); }},
      {"Lua \\z in a single-quoted string", kNbPlanted,
       [s] { return LuaSource("local k = 'a\\z\n\t\t" + s + "'\n"); }},
      {"Lua escaped line break", kNbPlanted,
       [s] { return LuaSource("local k = \"a\\\n" + s + "\"\n"); }},
      {"a header pair named 'header'", kNbPlanted,
       [s] {
         return NbOutgoing(R"({"set":[{"header":"Authorization","content":")" + s + R"("}]})");
       }},
      {"a 'token' member below an acknowledgement's detail", kNbPlanted,
       [s] { return NbOutgoing(R"({"detail":{"args":{"token":")" + s + R"("}}})"); }},
  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(out.find(c.planted), std::string::npos) << c.name << "\n  out: " << out;
  }
}

// What the rules above must leave as it stands: text in other scripts,
// configuration's lists and addresses, documents' own members, public
// material.
TEST(NeighbourForms, OrdinaryFormsStay) {
  struct Keep {
    const char* name;
    std::string in;
    std::function<std::string(const std::string&)> mask;
  };
  auto text = [](const std::string& t) { return Text(t); };
  auto nginx = [](const std::string& t) { return NginxConfig(t); };
  auto outgoing = [](const std::string& t) { return NbOutgoing(t); };
  const Keep keeps[] = {
      // (Not "пароль": a credential's name in Russian is read as one.)
      {"Cyrillic words", "\xD0\xBC\xD0\xB8\xD1\x80: \xD1\x81\xD0\xB5\xD1\x80", text},
      {"a no-break space in prose", "Prix\xC2\xA0: 12\xC2\xA0\xE2\x82\xAC", text},
      {"a webhook's delivery list", "GET /api/v2/hooks/123/deliveries HTTP/1.1", text},
      {"redis-cli without a password", "redis-cli -h cache --scan -a", text},
      {"the same letters as other programs' flags",
       "curl -k -w '%{http_code}' -u bob https://x && ps -u www-data && psql -U postgres -p 5432 && "
       "openssl req -new -key site.key && zip -r a.zip /srv && ldapsearch -x -W -b dc=ex",
       text},
      {"a user list with commas outside lftp", "setfacl -u bob,alice /srv", text},
      {"quoted flags outside the programs that take a password",
       R"(["curl", "-u", "bob", "-a", "x"] a1="-p" a2="-w" "-k")", text},
      {"a password's words outside the programs that take one",
       "passwd bob && grep password /etc/app.conf && openssl x509 -in a.pem", text},
      {"a broker's commands with no password", "rabbitmqctl add_user bob && rabbitmqctl list_users",
       text},
      {"base64 of a public key on one line",
       "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUZrd0V3WUhLb1pJemowQ0FRWUlLb1pJemowREFRY0RRZ0FFWnE3aFF"
       "4N"
       "Ex3OXBWMm1SCi0tLS0tRU5EIFBVQkxJQyBLRVktLS0tLQo=",
       text},
      {"cipher list", "ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384;\n",
       nginx},
      {"session cache", "ssl_session_cache shared:SSL:10m;\n", nginx},
      {"cache path's zone", "proxy_cache_path /var/cache levels=1:2 keys_zone=one:10m;\n", nginx},
      {"IPv6 listen", "listen [::1]:443 ssl;\n", nginx},
      {"key path", "ssl_certificate_key /etc/ssl/private/site.key;\n", nginx},
      {"server_name regex", "server_name ~^(www\\.)?(?<domain>.+)$;\n", nginx},
      {"try_files with variables", "try_files $uri $uri/ /index.php?$args;\n", nginx},
      {"enrolment token and an ACME report's token",
       R"({"token":"enrol-1","detail":{"token":"acme-1","url_path":"/x"}})", outgoing},
      {"a header list of plain headers", R"({"h":[{"name":"Accept","val":"text/html"}]})",
       outgoing},
      {"a form's field that names no credential",
       R"({"f":[{"name":"username","type":"string","value":"bob","label":"User"}]})", outgoing},
  };
  for (const auto& k : keeps) EXPECT_EQ(k.mask(k.in), k.in) << k.name;
}

}  // namespace
}  // namespace nv::logmask
