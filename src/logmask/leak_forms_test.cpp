// Forms that still leave the node unmasked: each row plants a value and
// fails while any byte of it survives the masker that guards that exit.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "logmask/form_rows.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using rows::kMIMELine;
using rows::kOpenSSHLine;
using rows::kShortLastLine;

constexpr const char* kPlanted = "Zq7hQx4Lw9pV2mR";
// The head of a JSON Web Token; the planted value ends its signature.
constexpr const char* kJWTHead =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r";
constexpr const char* kKeyBody =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV2mR";

std::string JoinedLines(const std::vector<std::string>& in) {
  std::string out;
  for (const auto& l : Lines(in)) out += l + "\n";
  return out;
}

std::string OutgoingOf(const std::string& body) {
  auto doc = json::ParseOrdered(body);
  if (!doc) return "unparsable: " + body;
  Outgoing(*doc);
  auto out = json::Encode(*doc);
  return out ? *out : "unencodable";
}

struct LeakCase {
  const char* name;
  std::function<std::string()> masked;
};

TEST(LeakForms, PlantedValueNeverSurvives) {
  const std::string s = kPlanted;
  const LeakCase cases[] = {
      // A tail window that starts inside a key logged one line per line.
      {"key body below the window's first line",
       [] {
         return JoinedLines({std::string("Dec 15 10:00:01 web01 app[7]: ") + kKeyBody,
                             "Dec 15 10:00:01 web01 app[7]: -----END PRIVATE KEY-----"});
       }},
      {"key body without any marker", [] { return JoinedLines({kKeyBody}); }},
      // A JSON-lines log keeps each line apart.
      {"key logged over JSON lines",
       [] {
         return JoinedLines({R"({"msg":"-----BEGIN PRIVATE KEY-----"})",
                             std::string(R"({"msg":")") + kKeyBody + R"("})",
                             R"({"msg":"-----END PRIVATE KEY-----"})"});
       }},
      // Lines leaves a line's prefix unread where Line reads it.
      {"credential where a journal line's ident stands",
       [s] { return JoinedLines({"Dec 15 10:00:01 web01 X-Api-Key: " + s}); }},
      {"escaped first letter of a JSON member name",
       [s] { return Text(R"(body {"\u0070assword":")" + s + R"("})"); }},
      {"a Python mapping's repr", [s] { return Text("params {'password': '" + s + "'}"); }},
      {"PuTTY key's private lines",
       [] {
         return Text(std::string("PuTTY-User-Key-File-3: ssh-rsa\nPrivate-Lines: 1\n") + kKeyBody +
                     "\n");
       }},
      // Multipart parts of an audit record: the name parameter read one
      // way only.
      {"multipart NAME in capitals",
       [s] {
         return Text("--b\r\nContent-Disposition: form-data; NAME=\"password\"\r\n\r\n" + s +
                     "\r\n--b--");
       }},
      {"multipart name folded onto the next line",
       [s] {
         return Text("--b\r\nContent-Disposition: form-data;\r\n name=\"password\"\r\n\r\n" + s +
                     "\r\n--b--");
       }},
      {"multipart extended name*=",
       [s] {
         return Text("--b\r\nContent-Disposition: form-data; name*=UTF-8''password\r\n\r\n" + s +
                     "\r\n--b--");
       }},
      {"multipart percent-encoded name",
       [s] {
         return Text("--b\r\nContent-Disposition: form-data; name=\"pass%77ord\"\r\n\r\n" + s +
                     "\r\n--b--");
       }},
      {"SQL password clause", [s] { return Text("ALTER USER app WITH PASSWORD '" + s + "';"); }},
      {"SQL identified by", [s] { return Text("CREATE USER a IDENTIFIED BY '" + s + "'"); }},
      {"SQL set password for an account",
       [s] { return Text("SET PASSWORD FOR 'a'@'%' = '" + s + "';"); }},
      {"docker login's password flag",
       [s] { return Text("docker login -u bob -p " + s + " reg.example"); }},
      {"multipart name in a JSON string",
       [s] {
         return Text(R"({"body":"Content-Disposition: form-data; name=\"Pass%77ord\"\r\n\r\n)" + s +
                     R"(\r\n--b--"})");
       }},
      // Configuration kept as written although it holds a URL's query.
      {"error_page URL query",
       [s] { return NginxConfig("error_page 401 https://x.example/login?token=" + s + ";"); }},
      {"auth_request URI query", [s] { return NginxConfig("auth_request /auth?key=" + s + ";"); }},
      {"proxy_set_body's only argument is the body",
       [s] { return NginxConfig("proxy_set_body \"client_secret=" + s + "\";"); }},
      {"more_set_headers -t takes the header along",
       [s] { return NginxConfig("more_set_headers -t \"X-Api-Key: " + s + "\";"); }},
      {"Lua hex literal", [] { return LuaSource("local k = 0xdeadbeefcafebabe"); }},
      {"JSON config member name",
       [s] { return JSONConfig("{\"" + s + "\": 1, \"name\": \"x\"}"); }},
      {"JSON config long number", [] { return JSONConfig(R"({"seed": 7312904418827361})"); }},
      {"JSON config certificate member holding a bare key",
       [] { return JSONConfig(std::string(R"({"certificate": ")") + kKeyBody + "\"}"); }},
      // The exit of every body does not hide members by their names.
      {"body member named password", [s] { return OutgoingOf(R"({"password":")" + s + "\"}"); }},
      {"body member named privateKey",
       [s] { return OutgoingOf(R"({"a":{"privateKey":")" + s + "\"}}"); }},
      {"header pair as an array",
       [s] { return OutgoingOf(R"({"h":[["X-Api-Key",")" + s + "\"]]}"); }},
      {"argv array", [s] { return OutgoingOf(R"({"argv":["mysql","-p",")" + s + "\"]}"); }},
      {"JWK other primes",
       [s] { return OutgoingOf(R"({"kty":"RSA","oth":[{"r":"x","d":")" + s + "\"}]}"); }},
      // An object that describes a credential with more members than a
      // name and a value, in any order.
      {"name-value object with a third string member",
       [s] { return OutgoingOf(R"({"param":"password","value":")" + s + R"(","type":"string"})"); }},
      {"secret's name last, its value under another key",
       [s] { return OutgoingOf(R"({"type":"string","data":")" + s + R"(","field":"api_token"})"); }},
      {"variable object of four members",
       [s] {
         return OutgoingOf(R"({"scope":"env","content":")" + s +
                           R"(","variable":"DB_PASSWORD","kind":"secret"})");
       }},
      {"header object with a note",
       [s] {
         return OutgoingOf(R"({"header":"X-Api-Key","in":"header","val":")" + s +
                           R"(","required":true})");
       }},
      // A credential's name in another language.
      {"Russian name", [s] { return Text("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C=" + s); }},
      {"Russian name capitalised",
       [s] { return Text("\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C: " + s); }},
      {"Spanish name", [s] { return Text("contrase\xC3\xB1" "a: " + s); }},
      {"French name", [s] { return Text("mot_de_passe=" + s); }},
      {"German names", [s] { return Text("Passwort: " + s); }},
      {"German name after another field", [s] { return Text("user=bob Kennwort=" + s); }},
      {"Chinese name", [s] { return Text("\xE5\xAF\x86\xE7\xA0\x81=" + s); }},
      {"Chinese name as a JSON member",
       [s] { return Text("{\"user\":\"bob\",\"\xE5\xAF\x86\xE7\xA0\x81\":\"" + s + "\"}"); }},
      {"Russian token in a JSON line",
       [s] { return Line("{\"msg\":\"\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD: " + s + "\"}"); }},
      // Pretty-printed: the colon on the line after the name.
      {"colon on the line after a JSON member's name",
       [s] { return Text("{\n  \"password\"\n    : \"" + s + "\"\n}"); }},
      {"colon on the line after the name, lines shipped together",
       [s] { return JoinedLines({"{", "  \"password\"", "  : \"" + s + "\"", "}"}); }},
      {"name alone on its line, colon and value on the next",
       [s] { return Text("password\n: " + s + "\nnext"); }},
      // A token wrapped at a fixed width.
      {"JSON Web Token wrapped in a journal message",
       [s] {
         const std::string jwt = std::string(kJWTHead) + s;
         return JoinedLines({"Dec 15 10:00:01 web01 app[7]: session " + jwt.substr(0, 64),
                             "Dec 15 10:00:01 web01 app[7]: " + jwt.substr(64)});
       }},
      {"JSON Web Token wrapped inside its header part",
       [s] {
         const std::string jwt = std::string(kJWTHead) + s;
         return Text("got " + jwt.substr(0, 30) + "\n" + jwt.substr(30) + "\ndone");
       }},
      {"JSON Web Token wrapped inside a JSON string",
       [s] {
         const std::string jwt = std::string(kJWTHead) + s;
         return Line(R"({"msg":")" + jwt.substr(0, 64) + "\\n" + jwt.substr(64) + "\"}");
       }},
      {"JSON Web Token wrapped inside a raw JSON string",
       [s] {
         const std::string jwt = std::string(kJWTHead) + s;
         return Text(R"(body {"msg":")" + jwt.substr(0, 40) + "\\n" + jwt.substr(40) + "\"}");
       }},
      {"key body wrapped at 64 columns",
       [] {
         const std::string body = std::string(kKeyBody) + "AbC9" + kKeyBody;
         return JoinedLines({body.substr(0, 64), body.substr(64)});
       }},
      // A credential told in a sentence.
      {"password is", [s] { return Text("for bob the password is " + s + ", do not share"); }},
      {"password was", [s] { return Text("Your password was '" + s + "'."); }},
      {"passphrase is", [s] { return Text("The passphrase is: " + s); }},
      {"token is", [s] { return Text("TOKEN IS " + s); }},
      {"secret is", [s] { return Text("the shared secret is " + s + "."); }},
      {"api key is", [s] { return Text("Your API key is " + s + " (keep it safe)"); }},
      // A cache's password where its command stands one step aside from a
      // console's line: its monitor's quoted words, a log line's prefix, an
      // older console prompt, the handshake that authenticates, a comment.
      {"cache monitor's quoted command",
       [s] { return Text(R"(1702771200.123456 [0 127.0.0.1:50312] "AUTH" ")" + s + R"(")"); }},
      {"cache command after a log line's prefix",
       [s] { return Text("2026-12-17T01:00:00Z redis: AUTH " + s); }},
      {"cache command after an older console prompt", [s] { return Text("redis 127.0.0.1:6379> AUTH " + s); }},
      {"cache handshake with a password", [s] { return Text("HELLO 3 AUTH default " + s); }},
      {"cache command with a comment after it", [s] { return Text("AUTH default " + s + " # ops"); }},
      // Mail protocols' own password commands.
      {"mail PASS command", [s] { return Text("USER bob\nPASS " + s); }},
      {"mail LOGIN command", [s] { return Text("a001 LOGIN bob " + s); }},
  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    const std::string planted =
        std::string(c.name).find("hex") != std::string::npos           ? "deadbeefcafebabe"
        : std::string(c.name).find("long number") != std::string::npos ? "7312904418827361"
                                                                       : s;
    EXPECT_EQ(out.find(planted), std::string::npos) << c.name << "\n  out: " << out;
  }
}

// A CSV export leaves as one string: masking a key must not take the row's
// numbers with it.
TEST(LeakForms, CSVRowKeepsItsNumbers) {
  const std::string out = OutgoingOf(
      R"({"payload":"key,hits,visitors,bytes,avg_time_ms,percent\n/login?password=[REDACTED],12,3,4096,1.500,40.000\n"})");
  EXPECT_NE(out.find("[REDACTED],12,3,4096,1.500,40.000"), std::string::npos) << out;
}


// Lines masks every line at least as Line does: a credential whose name
// stands in the prefix Lines leaves out of the message.
TEST(Lines, EveryLineAtLeastAsLineMasksIt) {
  const std::string s = kPlanted;
  const std::string lines[] = {
      "Dec 15 10:00:01 web01 Authorization: Bearer " + s,
      "Dec 15 10:00:01 web01 password: " + s,
      "2026-12-15T10:00:01+0000 web01 X-Auth-Token: " + s,
      "Dec 15 10:00:01 web01 api_key=" + s + ": started",
      "Dec 15 10:00:01 web01 Cookie: sid=" + s,
  };
  for (const auto& l : lines) {
    ASSERT_EQ(Line(l).find(s), std::string::npos) << l;
    EXPECT_EQ(JoinedLines({l}).find(s), std::string::npos) << l;
  }
  // A prefix with nothing to look for costs nothing and keeps the line.
  const std::string plain = "Dec 15 10:00:01 web01 app[7]: started in 12 ms";
  EXPECT_EQ(JoinedLines({plain}), plain + "\n");
}

// A key logged over JSON lines is read as one text, its body lines of no
// key's shape included; the records around it stay as they were.
TEST(Lines, JSONLinesAreReadTogether) {
  const auto out = Lines(std::vector<std::string>{
      R"({"msg":"loaded","ts":"t0"})",
      R"({"msg":"-----BEGIN RSA PRIVATE KEY-----","ts":"t1"})",
      std::string(R"({"msg":"body )") + kPlanted + R"(","ts":"t2"})",
      R"({"msg":"-----END RSA PRIVATE KEY-----","ts":"t3"})",
      R"({"msg":"next","ts":"t4"})",
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].find(kPlanted), std::string::npos) << out[2];
  EXPECT_EQ(out[0], R"({"msg":"loaded","ts":"t0"})");
  EXPECT_EQ(out[4], R"({"msg":"next","ts":"t4"})");
}

// The last exit hides members by name, strings only, and keeps the node's
// own members the control plane needs as built.
TEST(Outgoing, NamedMembersAndTheNodesOwn) {
  const std::string s = kPlanted;
  auto doc = json::ParseOrdered(R"({
    "token": "enrol-1", "csr": "-----BEGIN CERTIFICATE REQUEST-----\n)" +
                                std::string(kOpenSSHLine).substr(0, 64) +
                                R"(\n-----END CERTIFICATE REQUEST-----\n",
    "key_path": "/etc/k.pem", "password_set": true,
    "db": {"Password": {"value": ")" +
                                s + R"("}, "passwd_len": 12, "port": 5432,
           "auth": "failed", "secret": "none )" +
                                s + R"(", "tokenizer": "bert"},
    "args": ["curl", "--password", ")" +
                                s + R"("],
    "headers": [["Authorization", "Basic )" +
                                s + R"("], ["Accept", "*/*"]],
    "tags": ["auth", "blocked", "attack-sqli"]
  })");
  ASSERT_TRUE(doc.has_value());
  Outgoing(*doc);
  const std::string out = json::Encode(*doc).value_or("");
  EXPECT_EQ(out.find(s), std::string::npos) << out;
  EXPECT_EQ((*doc)["token"], "enrol-1");
  EXPECT_EQ((*doc)["key_path"], "/etc/k.pem");
  EXPECT_EQ((*doc)["password_set"], true);
  EXPECT_EQ((*doc)["db"]["passwd_len"], 12);
  EXPECT_EQ((*doc)["db"]["port"], 5432);
  // A status alone under a credential's name, and a name that only begins
  // like one, stay.
  EXPECT_EQ((*doc)["db"]["auth"], "failed");
  EXPECT_EQ((*doc)["db"]["tokenizer"], "bert");
  EXPECT_EQ((*doc)["headers"][1][1], "*/*");
  EXPECT_EQ((*doc)["tags"].dump(), R"(["auth","blocked","attack-sqli"])");
  EXPECT_NE((*doc)["csr"].get<std::string>().find(std::string(kOpenSSHLine).substr(0, 64)),
            std::string::npos);
}

// A certificate request leaves whole, whatever its base64 holds: a line
// that starts with "+" or holds several is no form-encoded text to decode.
TEST(Outgoing, CertificateRequestsLeaveWhole) {
  const std::string csrs[] = {
      "-----BEGIN CERTIFICATE REQUEST-----\n"
      "MIHLMHMCAQAwETEPMA0GA1UEAwwGbm9kZTM2MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
      "AQcDQgAEUN1vQUwLk0ZrimrpicTyDWA6I/jmoSkp7QWlux6cU+rnxgdM6zknxZ3t\n"
      "+JFczSg15x2tHzvY2q19EIISk0REwqAAMAoGCCqGSM49BAMCA0gAMEUCIQDn3GDM\n"
      "Xt1gvHxdVv4yZIjqKq/L3PRZhzZgvUpWtKrhGAIgNtZEgec/6fzI9EA7BCSiy4br\n"
      "TyCc0T6A9s+s+M0WsL0=\n"
      "-----END CERTIFICATE REQUEST-----\n",
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+k0REwqAAMAoGCCqGSM49BAMCA0gA\n"
      "+s+M0WsL0+JFczSg15x2tHzvY2q19EIISk0REwqAAMAoGCCqGSM49BAMCA0gAMEU=\n"
      "-----END PUBLIC KEY-----\n",
  };
  for (const auto& csr : csrs) {
    json::OrderedJson doc;
    doc["csr"] = csr;
    doc["hostname"] = "node1";
    Outgoing(doc);
    EXPECT_EQ(doc["csr"], csr);
    EXPECT_EQ(Text(csr), csr);
  }
}

// Configuration: kept arguments that are URLs lose their query values;
// options of more_set_headers keep only what options hold; numbers.
TEST(Config, KeptURLsOptionsAndNumbers) {
  const std::string s = kPlanted;
  struct {
    std::string in, planted, kept;
  } cases[] = {
      {"error_page 404 https://u:" + s + "@x.example/e?a=1#" + s + ";", s,
       "error_page 404 https://"},
      {"auth_request /auth?key=" + s + "&v=1;", s, "/auth?key="},
      {"more_set_headers -s 404 -t text/html \"X-Token: " + s + "\";", s, "-t text/html"},
      {"location /search?q {", "", "location /search?q {"},
      {"try_files $uri /index.php?$args;", "", "/index.php?$args"},
      {"proxy_set_body $request_body;", "", "proxy_set_body $request_body;"},
  };
  for (const auto& c : cases) {
    const std::string out = NginxConfig(c.in);
    if (!c.planted.empty()) {
      EXPECT_EQ(out.find(c.planted), std::string::npos) << out;
    }
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  }
  EXPECT_EQ(LuaSource("local a, b = 0x1f, 0XDEADBEEF"), "local a, b = 0x1f, [REDACTED]");
  const std::string json =
      JSONConfig(R"({"rate_limit": 100000, "client_max_body_size": 10485760, "seed": 123456,)"
                 R"( "hosts": {"shop.example": 1}, "keys": {"Ab3dEf9hIj": 1}})");
  EXPECT_NE(json.find("100000"), std::string::npos) << json;
  EXPECT_NE(json.find("10485760"), std::string::npos) << json;
  EXPECT_EQ(json.find("123456"), std::string::npos) << json;
  EXPECT_NE(json.find("shop.example"), std::string::npos) << json;
  EXPECT_EQ(json.find("Ab3dEf9hIj"), std::string::npos) << json;
}

}  // namespace
}  // namespace nv::logmask
