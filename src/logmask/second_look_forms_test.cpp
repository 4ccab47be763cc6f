// A second look at the masker's exits with forms beside the ones already
// tabled: configuration that nginx reads one way and the masker another,
// names and keys made of data in Lua and JSON configuration, and protocols
// that carry a credential in their own words. Each row plants a value and
// records whether it leaves today: a row marked leaks_today fails the day
// its form is masked (flip it then), any other row fails the day its form
// starts to leak.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr const char* kSecondPlanted = "Zq7hQx4Lw9pV2mR";
// A password that reads as a word of prose.
constexpr const char* kWordSecret = "correcthorse";
// A key as many services hand them out: lower-case hexadecimal.
constexpr const char* kSecondHex = "3f9a2c7e1b4d8f6a0c1e";

std::string SecondJoined(const std::vector<std::string>& in) {
  std::string out;
  for (const auto& l : Lines(in)) out += l + "\n";
  return out;
}

std::string SecondOutgoing(const std::string& body) {
  auto doc = json::ParseOrdered(body);
  if (!doc) return "unparsable: " + body;
  Outgoing(*doc);
  auto out = json::Encode(*doc);
  return out ? *out : "unencodable";
}

// Any eight bytes of the planted value are a leak, also inside base64 of
// what was masked (a reader decodes what looks encoded).
bool SecondLeaks(const std::string& out, const std::string& planted) {
  auto has = [&](const std::string& hay) {
    for (std::size_t i = 0; i + 8 <= planted.size(); ++i)
      if (hay.find(planted.substr(i, 8)) != std::string::npos) return true;
    return false;
  };
  if (has(out)) return true;
  std::string word;
  for (char c : out + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
      word += c;
      continue;
    }
    if (word.size() >= 12) {
      if (auto d = base64::Decode(word); d && has(*d)) return true;
    }
    word.clear();
  }
  return false;
}

struct SecondCase {
  const char* name;
  std::string planted;
  std::function<std::string()> masked;
  bool leaks_today;
};

void ExpectSecondCases(const std::vector<SecondCase>& cases) {
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(SecondLeaks(out, c.planted), c.leaks_today)
        << c.name << (c.leaks_today ? " no longer leaks: flip leaks_today" : " leaks") << "\n"
        << out;
  }
}

// Configuration as nginx -T prints it (each text was checked with nginx -t)
// and the policy's JSON.
TEST(SecondLookForms, ConfigurationForms) {
  const std::string s = kSecondPlanted;
  const std::string hex = kSecondHex;
  ExpectSecondCases({
      // nginx ends a word at a blank, ";" or "{" only: a "}" inside a word
      // is one of its bytes. Read as a block's end, the map is left early
      // and its next key is shown as a directive's name.
      {"map value holding a closing brace", hex,
       [hex] {
         return NginxConfig("map $http_x_api_key $client {\n    default x};\n    " + hex +
                            " bob;\n}\n");
       },
       false},
      // "${" opens a variable only up to the word's end in nginx; read up
      // to the next "}" anywhere, it swallows the statements between as one
      // variable, which is kept.
      {"env words between an unclosed ${ and a later brace", s,
       [s] { return NginxConfig("env ${;\nenv DB_PASSWORD=" + s + ";\nenv a};\n"); }, false},
      // Lua names stay, and a table of keys written as names is data.
      {"Lua table keyed by API keys written as names", s,
       [s] {
         return NginxConfig("access_by_lua_block {\n  local keys = { " + s +
                            " = \"bob\" }\n  if not keys[ngx.var.http_x_api_key] then "
                            "ngx.exit(403) end\n}\n");
       },
       false},
      // A piped audit log runs a command line, not a path.
      {"audit log piped to a command with a user's password", s,
       [s] {
         return NginxConfig("SecAuditLog \"|/usr/bin/curl -u bob:" + s +
                            " https://siem.example/in\"\n");
       },
       false},
      // A capability URL: the path is the credential.
      {"location of a secret webhook path", s,
       [s] { return NginxConfig("location = /hooks/" + s + " { proxy_pass http://b; }"); }, true},
      {"return to a capability URL", s,
       [s] { return NginxConfig("return 302 https://files.example/share/" + s + ";"); }, true},
      // Member names of the policy made of data: the shape rule reads a name
      // with capitals and digits as data, not one of small letters and
      // digits, nor one of letters alone.
      {"policy object keyed by a lower-case hex key", hex,
       [hex] { return JSONConfig(R"({"clients":{")" + hex + R"(":{"name":"bob"}}})"); }, false},
      {"policy object keyed by a passphrase of letters", "correcthorsebatterystaple",
       [] { return JSONConfig(R"({"api_keys":{"correcthorsebatterystaple":"bob"}})"); }, false},

      // Neighbours that hold.
      {"map value quoted with a closing brace, hex key after it", hex,
       [hex] {
         return NginxConfig("map $http_x_api_key $client {\n    default \"x}\";\n    " + hex +
                            " bob;\n}\n");
       },
       false},
      {"map value quoted with an escaped quote and a brace, hex key after it", hex,
       [hex] {
         return NginxConfig("map $http_x_api_key $client {\n    default \"x\\\"}\";\n    " +
                            hex + " bob;\n}\n");
       },
       false},
      {"map value with an escaped semicolon and a brace, hex key after it", hex,
       [hex] {
         return NginxConfig("map $http_x_api_key $client {\n    default x\\;};\n    " + hex +
                            " bob;\n}\n");
       },
       false},
      {"map value ending in a brace before a blank", hex,
       [hex] {
         return NginxConfig("map $http_x_api_key $client {\n    default x} ;\n    " + hex +
                            " bob;\n}\n");
       },
       false},
      {"a word where a directive stands right after a block", hex,
       [hex] { return NginxConfig("map $a $b {\n    default x;}\n" + hex + " bob;\n"); }, false},
      {"variable closed inside its word, a secret after", s,
       [s] { return NginxConfig("set $k ${host}x};\nenv DB_PASSWORD=" + s + ";\n"); }, false},
      {"quoted text that reads as a variable without being one", s,
       [s] { return NginxConfig("set $k \"${ " + s + " }\";\n"); }, false},
      {"ModSecurity line with a semicolon and braces", hex,
       [hex] {
         return NginxConfig("SecRuleRemoveById 1;}{\nSecRule ARGS:k \"@streq " + hex +
                            "\" \"id:9,deny\"\n");
       },
       false},
      {"Lua name of hex digits", hex, [hex] { return LuaSource("local t = { k" + hex + " = 1 }"); },
       false},
      {"policy object keyed by a mixed key", s,
       [s] { return JSONConfig(R"({"clients":{")" + s + R"(":{"name":"bob"}}})"); }, false},
      {"map value holding a closing brace, mixed-case key after it", s,
       [s] {
         return NginxConfig("map $http_x_api_key $client {\n    default x};\n    " + s +
                            " bob;\n}\n");
       },
       false},
      {"Lua table keyed by API keys written as strings", s,
       [s] {
         return NginxConfig("access_by_lua_block { local keys = { [\"" + s + "\"] = true } }");
       },
       false},
      {"webhook token in proxy_pass's path", s,
       [s] {
         return NginxConfig("proxy_pass https://hooks.example/services/T0123ABCD/B0456EFGH/" + s +
                            "kq3TaNab;");
       },
       false},
      {"bot token in proxy_pass's path", s,
       [s] {
         return NginxConfig("proxy_pass https://api.example/bot123456789:" + s +
                            "_abcdefghijklmnopq/sendMessage;");
       },
       false},
      {"syslog tag of an access log", s,
       [s] { return NginxConfig("access_log syslog:server=10.0.0.1:514,tag=" + s + " main;"); },
       false},
      {"error page's target with a key", s,
       [s] {
         return NginxConfig("error_page 403 https://login.example/?next=$uri&key=" + s + ";");
       },
       false},
      {"number of eight digits set", "48291377", [] { return NginxConfig("set $pin 48291377;"); },
       false},
      {"Lua number with a fraction", "48291377", [] { return LuaSource("local pin = 0.48291377"); },
       false},
  });
}

// Credentials in the words of a protocol, logged as a client or server
// wrote them.
TEST(SecondLookForms, ProtocolForms) {
  const std::string s = kSecondPlanted;
  const std::string plain = base64::Encode(std::string("\0bob\0", 5) + s);
  const std::string login = base64::Encode(s);
  ExpectSecondCases({
      {"SMTP AUTH PLAIN", s, [plain] { return Text("C: AUTH PLAIN " + plain); }, false},
      {"SMTP AUTH LOGIN over lines", s,
       [login] {
         return SecondJoined({"AUTH LOGIN", "334 VXNlcm5hbWU6", "Ym9i", login});
       },
       false},
      {"SMTP AUTH LOGIN with the user on the command, in a transcript", s,
       [login] {
         return SecondJoined({"C: AUTH LOGIN Ym9i", "S: 334 UGFzc3dvcmQ6", "C: " + login});
       },
       false},
      {"Redis AUTH", s, [s] { return Text("AUTH default " + s); }, false},
      {"Redis AUTH with the password alone, at a prompt", s,
       [s] { return Text("127.0.0.1:6379> auth " + s); }, false},
      {"Redis requirepass", s, [s] { return Text("requirepass " + s); }, false},
      // A protocol's command read as words wherever it stands: past a log's
      // prefix, in a handshake, in the monitor's quotes or the wire form.
      // Where the command is sure, a password that reads as a word goes too.
      {"cache AUTH in small letters and capitals mixed", s, [s] { return Text("Auth " + s); },
       false},
      {"cache AUTH after a bracketed writer", s, [s] { return Text("[redis] AUTH " + s); }, false},
      {"cache AUTH as a field's value", s, [s] { return Text("cmd=AUTH " + s); }, false},
      {"cache AUTH inside a JSON string", s,
       [s] { return Text(R"({"cmd":"AUTH default )" + s + R"("})"); }, false},
      {"cache AUTH in the wire form", s,
       [s] { return Text("*2\r\n$4\r\nAUTH\r\n$15\r\n" + s + "\r\n"); }, false},
      {"cache AUTH in the wire form written as escapes", s,
       [s] { return Text(R"(*3\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n$15\r\n)" + s + R"(\r\n)"); },
       false},
      {"cache AUTH2 of a MIGRATE", s,
       [s] { return Text(R"(MIGRATE 10.0.0.2 6379 "" 0 5000 AUTH2 bob )" + s + " KEYS a b"); },
       false},
      {"cache MIGRATE's AUTH in small letters, a word for a password", kWordSecret,
       [] { return Text(std::string(R"(migrate 10.0.0.2 6379 "" 0 5000 auth )") + kWordSecret + " keys a"); },
       false},
      {"cache monitor's handshake, a word for a password", kWordSecret,
       [] { return Text(std::string(R"("HELLO" "3" "AUTH" "default" ")") + kWordSecret + "\""); },
       false},
      {"cache command as a client library's list", kWordSecret,
       [] { return Text(std::string("send_command: ['AUTH', 'default', '") + kWordSecret + "'] ok"); },
       false},
      {"cache console prompt, a word for a password", kWordSecret,
       [] { return Text(std::string("127.0.0.1:6379> auth ") + kWordSecret); }, false},
      {"cache replica's password", s, [s] { return Text("config set masterauth " + s); }, false},
      {"sentinel's password for its master", s,
       [s] { return Text("sentinel auth-pass mymaster " + s); }, false},
      {"cache ACL rule adding a password", kWordSecret,
       [] { return Text(std::string("ACL SETUSER bob on >") + kWordSecret + " ~* +@all"); }, false},
      {"cache ACL rule removing a password", kWordSecret,
       [] { return Text(std::string("acl setuser bob <") + kWordSecret); }, false},
      {"FTP PASS in a client's transcript, with blanks", kWordSecret,
       [] { return Text(std::string("---> PASS ") + kWordSecret + " two words"); }, false},
      {"FTP PASS quoted by the server's log", kWordSecret,
       [] {
         return Text(std::string(R"(FTP command: Client "10.0.0.1", "PASS )") + kWordSecret + "\"");
       },
       false},
      {"IMAP LOGIN in small letters after a transcript's mark", kWordSecret,
       [] { return Text(std::string("C: a001 login bob ") + kWordSecret); }, false},
      {"IMAP LOGIN with quoted strings", s,
       [s] { return Text(R"(a001 LOGIN "bob" ")" + s + "\""); }, false},
      {"IMAP AUTHENTICATE PLAIN, the response on the next line", s,
       [plain] { return SecondJoined({"A1 AUTHENTICATE PLAIN", plain}); }, false},
      {"IMAP authenticate in small letters", s,
       [plain] { return Text("a1 authenticate plain " + plain); }, false},
      // Still left: where only a log's prefix tells a command from prose,
      // a password that reads as a word stays ("auth failed" must).
      {"cache AUTH of a word after a writer's mark", kWordSecret,
       [] { return Text(std::string("redis: AUTH ") + kWordSecret); }, true},
      // One step aside from the commands above: other marks of who speaks,
      // other prompts, other mechanisms, the cache's wire form of the
      // commands that need the words before them, and the cache's other
      // password settings.
      {"SMTP AUTH LOGIN in a transcript marked with arrows", s,
       [login] {
         return SecondJoined({" -> AUTH LOGIN", "<-  334 VXNlcm5hbWU6", " -> Ym9i",
                              "<-  334 UGFzc3dvcmQ6", " -> " + login});
       },
       false},
      {"SMTP AUTH LOGIN in a client's verbose transcript", s,
       [login] {
         return SecondJoined({"> AUTH LOGIN", "< 334 VXNlcm5hbWU6", "> Ym9i",
                              "< 334 UGFzc3dvcmQ6", "> " + login});
       },
       false},
      {"SMTP AUTH LOGIN in a mail client's debug log", s,
       [login] {
         const std::string p = "Dec 17 01:00:00 web postfix/smtp[12]: ";
         return SecondJoined({p + "> mx.example[10.0.0.5]:25: AUTH LOGIN",
                              p + "< mx.example[10.0.0.5]:25: 334 VXNlcm5hbWU6",
                              p + "> mx.example[10.0.0.5]:25: Ym9i",
                              p + "< mx.example[10.0.0.5]:25: 334 UGFzc3dvcmQ6",
                              p + "> mx.example[10.0.0.5]:25: " + login});
       },
       false},
      {"IMAP AUTHENTICATE PLAIN after the server's continuation", s,
       [plain] { return SecondJoined({"C: a1 AUTHENTICATE PLAIN", "S: +", "C: " + plain}); },
       false},
      {"SMTP AUTH XOAUTH2, the token on the line after the prompt", s,
       [s] {
         return SecondJoined(
             {"AUTH XOAUTH2", "334 ", base64::Encode("user=bob\x01" "auth=Bearer " + s + "\x01\x01")});
       },
       false},
      {"IMAP LOGIN with the password sent as a literal", kWordSecret,
       [] { return Text(std::string("a001 LOGIN bob {12}\r\n") + kWordSecret + "\r\n"); }, false},
      {"cache handshake in the wire form, a client name after it", kWordSecret,
       [] {
         return Text(std::string("*7\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n$12\r\n") +
                     kWordSecret + "\r\n$7\r\nSETNAME\r\n$3\r\ncli\r\n");
       },
       false},
      {"cache ACL rule in the wire form", kWordSecret,
       [] {
         return Text(std::string("*5\r\n$3\r\nACL\r\n$7\r\nSETUSER\r\n$3\r\nbob\r\n$2\r\non\r\n$13\r\n>") +
                     kWordSecret + "\r\n");
       },
       false},
      {"cache MIGRATE's AUTH in the wire form", kWordSecret,
       [] {
         return Text(std::string("*10\r\n$7\r\nMIGRATE\r\n$8\r\n10.0.0.2\r\n$4\r\n6379\r\n$0\r\n\r\n"
                                 "$1\r\n0\r\n$4\r\n5000\r\n$4\r\nAUTH\r\n$12\r\n") +
                     kWordSecret + "\r\n$4\r\nKEYS\r\n$1\r\na\r\n");
       },
       false},
      {"cache password set at run time, quoted with blanks", kWordSecret,
       [] { return Text(std::string("CONFIG SET requirepass \"") + kWordSecret + " two words\""); },
       false},
      {"cache password set at run time, in the monitor's quotes", kWordSecret,
       [] {
         return Text(std::string(R"(1702771200.123456 [0 127.0.0.1:52100] "CONFIG" "SET" "requirepass" ")") +
                     kWordSecret + "\"");
       },
       false},
      {"sentinel's password for its master set at run time", kWordSecret,
       [] { return Text(std::string("SENTINEL SET mymaster auth-pass ") + kWordSecret); }, false},
      {"sentinel's password for other sentinels", kWordSecret,
       [] { return Text(std::string("sentinel sentinel-pass ") + kWordSecret); }, false},
      {"cache ACL rule with many rules before the password", kWordSecret,
       [] {
         return Text(std::string("ACL SETUSER bob reset on sanitize-payload ~app:* &* resetchannels "
                                 "-@all +@read +@write >") +
                     kWordSecret);
       },
       false},
      {"cache MIGRATE's AUTH with many keys", kWordSecret,
       [] {
         return Text(std::string(R"(MIGRATE 10.0.0.2 6379 "" 0 5000 AUTH )") + kWordSecret +
                     " KEYS a b c d e f g h i");
       },
       false},
      {"cache ACL file's user line", kWordSecret,
       [] { return Text(std::string("user bob on >") + kWordSecret + " ~* +@all"); }, true},
      {"news server's SASL command", s,
       [plain] { return Text("AUTHINFO SASL PLAIN " + plain); }, true},
      {"cache AUTH from a client library's call, a user before it", kWordSecret,
       [] { return Text(std::string("r.execute_command('AUTH', 'bob', '") + kWordSecret + "')"); },
       false},
      {"IMAP exchange logged inside a JSON string", s,
       [plain] {
         return Text(R"({"log":"C: a1 AUTHENTICATE PLAIN\nS: +\nC: )" + plain + R"("})");
       },
       false},
      {"IMAP LOGIN literal inside a JSON string", kWordSecret,
       [] { return Text(std::string(R"({"msg":"a001 LOGIN bob {12}\r\n)") + kWordSecret + R"("})"); },
       false},
      {"IMAP literal after the server's continuation, in a transcript", kWordSecret,
       [] {
         return SecondJoined({"C: a001 LOGIN bob {12}", "S: + Ready for literal data",
                              std::string("C: ") + kWordSecret});
       },
       false},
      // Still left: quotes written as escapes, a mail library's debug
      // output quoting each line, and a client library's call as a
      // traceback shows it.
      {"cache monitor's line inside a JSON string", kWordSecret,
       [] {
         return Text(std::string(R"({"msg":"1702771200.1 [0 127.0.0.1:1] \"AUTH\" \"bob\" \")") +
                     kWordSecret + R"(\""})");
       },
       true},
      {"mail library's debug output of AUTH LOGIN", s,
       [login] {
         return SecondJoined({R"(send: 'AUTH LOGIN\r\n')", R"(reply: b'334 VXNlcm5hbWU6\r\n')",
                              R"(send: 'Ym9i\r\n')", R"(reply: b'334 UGFzc3dvcmQ6\r\n')",
                              "send: '" + login + R"(\r\n')"});
       },
       true},
      {"mail client library's login call in a traceback", kWordSecret,
       [] { return Text(std::string("    server.login('bob', '") + kWordSecret + "')"); }, false},
      // Left to the command-line and name rules (not this one): programs
      // that take a password as a positional argument or under a flag of
      // their own, and a subprotocol that carries a token.
      {"database admin tool setting a password", kWordSecret,
       [] { return Text(std::string("mysqladmin -u root password ") + kWordSecret); }, false},
      {"password hashed on the command line", kWordSecret,
       [] { return Text(std::string("openssl passwd -6 ") + kWordSecret); }, false},
      {"broker password file entry set in batch", kWordSecret,
       [] { return Text(std::string("mosquitto_passwd -b /etc/mosquitto/passwd bob ") + kWordSecret); },
       false},
      {"broker user's password checked", kWordSecret,
       [] { return Text(std::string("rabbitmqctl authenticate_user bob ") + kWordSecret); }, false},
      {"RADIUS shared secret of a test client", kWordSecret,
       [] { return Text(std::string("radclient 10.0.0.1 auth ") + kWordSecret); }, true},
      {"document database's password change", kWordSecret,
       [] { return Text(std::string(R"(db.changeUserPassword("bob", ")") + kWordSecret + "\")"); },
       false},
      {"directory password set by its tool", kWordSecret,
       [] {
         return Text(std::string("ldappasswd -x -D cn=admin,dc=x -W -s ") + kWordSecret + " uid=bob,dc=x");
       },
       true},
      {"SQL Server client's password flag", kWordSecret,
       [] { return Text(std::string("sqlcmd -S db -U sa -P ") + kWordSecret); }, false},
      {"BMC tool's password flag", kWordSecret,
       [] { return Text(std::string("ipmitool -I lanplus -H 10.0.0.9 -U admin -P ") + kWordSecret + " power status"); },
       false},
      {"mail tester's short password flag", kWordSecret,
       [] { return Text(std::string("swaks -a LOGIN -au bob -ap ") + kWordSecret); }, true},
      {"mail fetcher's poll line", kWordSecret,
       [] { return Text(std::string(R"(poll mail.example proto pop3 user "bob" pass ")") + kWordSecret + "\""); },
       true},
      {"broker's crash report with Erlang terms", kWordSecret,
       [] { return Text(std::string(R"([{username,<<"guest">>},{password,<<")") + kWordSecret + R"(">>}])"); },
       true},
      {"broker's client map with Erlang binaries", kWordSecret,
       [] {
         return Text(std::string(R"(clientinfo => #{username => <<"bob">>, password => <<")") + kWordSecret +
                     R"(">>})");
       },
       true},
      {"document database's SASL start with its payload", kWordSecret,
       [] {
         return Text(R"({"saslStart":1,"mechanism":"PLAIN","payload":")" +
                     base64::Encode(std::string("\0bob\0", 5) + kWordSecret) + R"("})");
       },
       true},
      {"cache console's command after its flags", s,
       [s] { return Text("redis-cli -h 10.0.0.2 AUTH " + s); }, false},
      {"cache console's command after its flags, a word for a password", kWordSecret,
       [] { return Text(std::string("redis-cli -h 10.0.0.2 -p 6380 auth default ") + kWordSecret); },
       false},
      {"token as a WebSocket subprotocol after its marker", s,
       [s] { return Text("Sec-WebSocket-Protocol: access_token, " + s); }, true},
      {"SIP URI with a password", kWordSecret,
       [] { return Text(std::string("INVITE sip:bob:") + kWordSecret + "@example.com SIP/2.0"); }, true},
      {"bearer token in a WebSocket subprotocol", s,
       [login] {
         return Text("Sec-WebSocket-Protocol: base64url.bearer.authorization.k8s.io." + login +
                     ", base64.binary.k8s.io");
       },
       false},
      {"JSON name written as UTF-16 code units", s,
       [s] {
         return Text(R"({"p\u0000a\u0000s\u0000s\u0000w\u0000o\u0000r\u0000d\u0000":")" + s +
                     "\"}");
       },
       false},

      // Neighbours that hold.
      {"name percent-encoded twice", s,
       [s] { return Text("GET /login?password%253D" + s + " HTTP/1.1"); }, false},
      {"token inside a parameter encoded twice", s,
       [s] { return Text("GET /cb?next=%252Fapp%253Faccess_token%253D" + s + " HTTP/1.1"); },
       false},
      {"percent-encoded letter in a name", s,
       [s] { return Text("GET /x?%70assword=" + s + " HTTP/1.1"); }, false},
      {"quoted-printable '='", s, [s] { return Text("password=3D" + s); }, false},
      {"XML element", s, [s] { return Text("<password>" + s + "</password>"); }, false},
      {"WS-Security password", s,
       [s] { return Text("<wsse:Password Type=\"PasswordText\">" + s + "</wsse:Password>"); },
       false},
      {"session cookie under a framework's name", s,
       [s] { return Text("Cookie: theme=dark; __Host-next-auth.session-token=" + s); }, false},
      {"id token in a fragment", s,
       [s] { return Text("Referer: https://app.example/cb#id_token=" + s + "&state=x"); }, false},
      {"GraphQL arguments", s,
       [s] { return Text("mutation { login(username: \"bob\", password: \"" + s + "\") }"); },
       false},
      {"PHP define", s, [s] { return Text("define( 'AUTH_SALT', '" + s + "' );"); }, false},
      {"container environment flag", s,
       [s] { return Text("docker run -e POSTGRES_PASSWORD=" + s + " postgres"); }, false},
      {"Redis URL with a password only", s, [s] { return Text("redis://:" + s + "@cache:6379/0"); },
       false},
      {"JDBC URL", s, [s] { return Text("jdbc:mysql://db/app?user=bob&password=" + s); }, false},
      {"password flag of a client in an argument vector", s,
       [s] { return SecondOutgoing(R"({"argv":["redis-cli","-a",")" + s + R"(","ping"]})"); },
       false},
      {"password flag of sshpass in an argument vector", s,
       [s] { return SecondOutgoing(R"({"argv":["sshpass","-p",")" + s + R"(","ssh","h"]})"); },
       false},
      {"header name and value as a pair", s,
       [s] {
         return SecondOutgoing(R"({"headers":[["X-Api-Key",")" + s + R"("],["Accept","*/*"]]})");
       },
       false},
      {"SMTP AUTH PLAIN's neighbour: a basic credential", s,
       [plain] { return Text("Authorization: Basic " + plain); }, false},
  });
}

// What the protocols' own words hold when they carry no credential: the
// commands' rules above must leave it as it stands.
TEST(SecondLookForms, ProtocolWordsStay) {
  const std::pair<const char*, std::string> keeps[] = {
      {"prose at a line's start", "auth failed"},
      {"prose after a writer's mark", "mail: AUTH failed for bob, 535 5.7.8 rejected"},
      {"AUTH inside another word", "OAUTH GitHub"},
      {"capability line that goes on", "250-AUTH PLAIN LOGIN"},
      {"last capability line", "250 AUTH LOGIN CRAM-MD5"},
      {"a mechanism alone", "C: AUTH XOAUTH2"},
      {"a mechanism in a sentence", "mail: auth login failed"},
      {"AUTH after a word of prose", "basic auth user bob"},
      {"LOGIN as a status", "LOGIN failed for bob from 10.0.0.1"},
      {"LOGIN without a tag, in small letters", "login bob correcthorse"},
      {"an IMAP server's answer", "a1 OK LOGIN completed"},
      {"PASS inside prose", "all tests PASS in 3s"},
      {"a URL's segment", "POST /login HTTP/1.1 and /auth pass"},
      {"ACL rules without a password", "ACL SETUSER bob on ~* +@all"},
      {"a directive's name alone", "masterauth is not set"},
      {"a list of tags", R"("tags":["auth", "blocked", "attack-sqli"])"},
      {"the cache's console told in a sentence", "redis-cli: auth failed for bob"},
      {"the cache's console's message", "redis-cli: auth failed"},
      {"a cache command with no credential, in the wire form", "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n"},
  };
  for (const auto& [name, in] : keeps) EXPECT_EQ(Text(in), in) << name;
  // Ordinary log lines with the commands' words in them. Each row records
  // whether the line is changed today: a row marked hidden_today fails the
  // day it stays whole (flip it then), any other row fails the day it is cut.
  struct Ordinary {
    const char* name;
    std::string in;
    bool hidden_today;
  };
  const Ordinary ordinary[] = {
      {"a JSON event named AUTH", R"({"event":"AUTH","user":"bob","ip":"10.0.0.1"})", false},
      {"a JSON status PASS", R"({"status":"PASS","check":"ocsp"})", false},
      {"a JSON action login, pretty", R"({"action": "login", "user": "bob", "ip": "10.0.0.1"})", false},
      {"a log's message AUTH and a code", R"(message="AUTH" code=535)", false},
      {"a logfmt message login", R"(level=info msg="login" user=bob ip=10.0.0.1)", false},
      // Two quoted words are the cache monitor's form of a command.
      {"two quoted words", R"("auth" "required")", true},
      // Where only the place tells a command: an address, a path, a pair, a
      // short word or a test runner's words are no password.
      {"a type field AUTH with an id", "type=AUTH id=7f3a9c2e1b4d8f6a0c1e", false},
      {"a test runner's result", " PASS  src/auth.test.js (5.1 s)", false},
      {"a check's result with counts", "result: PASS (3 of 3)", false},
      {"a health check in logfmt", "healthcheck result=PASS upstream=10.0.0.3:8080 latency=3ms", false},
      {"an HTTP status after AUTH", "[nginx] AUTH 401 /admin", false},
      {"LOGIN with an address", "LOGIN bob 10.0.0.1", false},
      {"LOGIN with a protocol's name", "LOGIN alice ssh2", false},
      // A list of words in capitals reads as a client's command; a line of
      // one word after a writer's mark reads as the response a bare SASL
      // command still owes.
      {"a JSON list of results", R"({"tests":["PASS","PASS","FAIL"]})", true},
      {"another writer's line after a bare SASL command", "AUTH PLAIN\nDec 17 web nginx: worker: started",
       true},
      // A test runner's results after a writer's mark: a test's name or a
      // relative path reads as PASS's password, and "PASS:" as a
      // credential's name.
      {"a test runner's result with one blank", "ci: PASS  src/auth/Login.test.tsx", true},
      {"a subtest's result", "ci: PASS TestAuthHandler/valid_token", true},
      {"a Go test's result line", "--- PASS: TestAuthHandler/valid_token (0.00s)", true},
      {"a key's fingerprint after AUTH", "sshd[12]: AUTH ed25519 SHA256:abc", true},
  };
  for (const auto& [name, in, hidden_today] : ordinary) {
    const std::string out = Text(in);
    EXPECT_EQ(out != in, hidden_today)
        << name << (hidden_today ? " stays whole: flip hidden_today" : " is cut") << "\n" << out;
  }
  // The server's refusal after AUTH LOGIN is no credential of the client's.
  const std::vector<std::string> refused = {"AUTH LOGIN", "535 5.7.8 Error: rejected"};
  EXPECT_EQ(Lines(refused), refused);
  // The password hidden on its line does not take the prompt's line with it.
  const std::string exchange = "AUTH LOGIN\n334 VXNlcm5hbWU6\nYm9i\n334 UGFzc3dvcmQ6\n" +
                               base64::Encode(kSecondPlanted);
  const std::string out = Text(exchange);
  EXPECT_FALSE(SecondLeaks(out, kSecondPlanted)) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

// A log's tail is its last 64 KiB and last 200 lines: its first line may
// begin anywhere in a line, and a text logged over lines may begin before
// it. What the tail holds is all a reader of it has. The tail's reader
// leaves out a first line its window cut, so the first two rows below
// never reach the masker from a tail; given to it, they still leave.
TEST(SecondLookForms, TailCutForms) {
  const std::string s = kSecondPlanted;
  const std::string prefix = "2026/12/16 10:00:00 [error] 7#7: *3 [lua] key.lua:3: ";
  ExpectSecondCases({
      {"first line cut inside the name before its value", s,
       [s] {
         return SecondJoined({"ssword=" + s + " HTTP/1.1\" 200 512 \"-\" \"curl/8\"",
                              "10.0.0.2 - - [16/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200"});
       },
       true},
      {"first line cut inside a bearer credential's scheme", s,
       [s] { return SecondJoined({"er " + s + "abc\", client: 10.0.0.1"}); }, true},
      {"key lines under a writer's prefix, the first one before the tail", s,
       [s, prefix] {
         return SecondJoined({prefix + s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q1r0s9t8u7v6w5x4y3z2",
                              prefix + "-----END PRIVATE KEY-----"});
       },
       false},

      {"two key lines under a writer's prefix with line ends of CRLF", s,
       [s, prefix] {
         return SecondJoined({prefix + "kq3TaNab" + s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q\r",
                              prefix + "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw" + s + "\r",
                              prefix + "-----END RSA PRIVATE KEY-----\r"});
       },
       false},

      // Neighbours that hold.
      {"key lines without a prefix, the first one before the tail", s,
       [s] {
         return SecondJoined({"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + s,
                              s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q1r0s9t8u7v6w5x4y3z2",
                              "-----END PRIVATE KEY-----"});
       },
       false},
      {"first line cut after the name", s,
       [s] { return SecondJoined({"?password=" + s + " HTTP/1.1\" 200 512"}); }, false},
  });
}

// A third look, one step aside from the rules on protocol commands,
// program flags and status words: a call whose user is a variable, a
// command inside a substitution, a phrase after a status that names the
// credential it goes on with, an id that is the credential.
TEST(SecondLookForms, CallsSubstitutionsAndPhrases) {
  const std::string s = kSecondPlanted, w = kWordSecret;
  ExpectSecondCases({
      {"cache client's auth call with the password alone", s,
       [s] { return Text("    r.auth(\"" + s + "\")"); }, false},
      {"mail library's login call in a traceback, the user a variable", w,
       [w] { return Text("    imap.login(USER, \"" + w + "\")"); }, false},
      {"mail library's login call, the user an attribute", w,
       [w] { return Text("    smtp.login(self.user, '" + w + "')"); }, false},
      {"login call over two lines", w,
       [w] { return Text("server.login(\"bob\",\n             \"" + w + "\")"); }, false},
      {"cache client's auth call in PHP", s, [s] { return Text("$redis->auth(\"" + s + "\");"); }, false},
      {"mail library's login call in PHP", w,
       [w] { return Text("$imap->login($user, \"" + w + "\");"); }, false},
      {"cache client's auth call with the user named after the password", s,
       [s] { return Text("    r.auth(\"" + s + "\", username=\"bob\")"); }, false},
      {"password hashed inside a command substitution", w,
       [w] { return Text("usermod -p \"$(openssl passwd -6 " + w + ")\" bob"); }, false},
      {"password hashed inside backquotes", w,
       [w] { return Text("useradd -m -p `openssl passwd -1 " + w + "` bob"); }, false},
      {"batch password file entry inside a substitution", w,
       [w] { return Text("out=$(htpasswd -nbB bob " + w + ") && echo ok"); }, false},
      {"status phrase that goes on with the password", w,
       [w] { return Text("auth: failed for bob with password " + w); }, false},
      {"status phrase that goes on with a token", w,
       [w] { return Text("X-Api-Key: invalid because token " + w + " was revoked"); }, false},
      {"login of an application role by its secret id", s,
       [s] { return Text("vault write auth/approle/login role_id=675a50e7 secret_id=" + s); }, false},
      {"application role's secret id in a document", s,
       [s] { return SecondOutgoing(R"({"role_id":"675a50e7","secret_id":")" + s + R"("})"); }, false},
      // getopt reads a flag's value attached or apart alike.
      {"sshpass with its password attached", s,
       [s] { return Text("sshpass -p" + s + " ssh host"); }, false},
      {"BMC tool with its password attached", s,
       [s] { return Text("ipmitool -I lanplus -H h -U admin -P" + s + " power status"); }, false},
      // Neighbours that hold.
      {"login call with two strings", w,
       [w] { return Text("    server.login('bob', '" + w + "')"); }, false},
      {"status phrase with a user's name", w,
       [w] { return Text("password: failed for user bob from 10.0.0.1 " + w + "Zq7hQx4L"); }, false},
      // Recorded: flags and positions of programs the tables do not know,
      // and forms the flag rule does not read.
      {"key generator's new passphrase", s,
       [s] { return Text("ssh-keygen -t ed25519 -N '" + s + "' -f /root/.ssh/id"); }, true},
      {"document database shell's password flag", s,
       [s] { return Text("mongosh -u bob -p " + s); }, false},
      {"archive tool's attached password", s, [s] { return Text("unrar x -p" + s + " x.rar"); }, false},
      {"broker admin tool's password flag", s,
       [s] { return Text("rabbitmqadmin -u bob -p " + s + " list queues"); }, false},
      {"remote desktop client's password", s,
       [s] { return Text("xfreerdp /u:bob /p:" + s + " /v:host"); }, true},
      {"Samba user and password in a long flag", s,
       [s] { return Text("smbclient //h/s --user=bob%" + s); }, true},
      {"wireless passphrase tool", s, [s] { return Text("wpa_passphrase myssid " + s); }, true},
      {"password echoed into sudo", s,
       [s] { return Text("echo " + s + " | sudo -S systemctl reload nginx"); }, true},
      {"password echoed into passwd", s,
       [s] { return Text("echo -e \"" + s + "\\n" + s + "\" | passwd bob"); }, true},
      {"password flag after a tab", s, [s] { return Text("mysql\t-uroot\t-p" + s); }, true},
      {"password flag in an audit record's arguments", s,
       [s] { return Text(R"(type=EXECVE msg=audit(1.2:3): argc=3 a0="mysql" a1="-uroot" a2="-p)" + s + "\""); },
       false},
      {"password flag in a quoted argument list", s,
       [s] { return Text(R"(["redis-cli", "-a", ")" + s + R"(", "ping"])"); }, false},
      {"cache client's auth call given a list", s,
       [s] { return Text("$redis->auth([\"bob\", \"" + s + "\"]);"); }, true},
      {"SQL password function", s,
       [s] { return Text("SET PASSWORD FOR 'bob'@'localhost' = PASSWORD('" + s + "');"); }, false},
  });
}

}  // namespace
}  // namespace nv::logmask
