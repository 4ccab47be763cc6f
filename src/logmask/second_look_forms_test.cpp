// A second look at the masker's exits with forms beside the ones already
// tabled: configuration that nginx reads one way and the masker another,
// names and keys made of data in Lua and JSON configuration, tails cut
// inside a form, calls and substitutions (the protocols' own words are
// protocol_commands_test.cpp's). Each row plants a value and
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
#include "logmask/form_rows.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr const char* kSecondPlanted = "Zq7hQx4Lw9pV2mR";
// A password that reads as a word of prose.
constexpr const char* kWordSecret = "correcthorse";
// A key as many services hand them out: lower-case hexadecimal.
constexpr const char* kSecondHex = "3f9a2c7e1b4d8f6a0c1e";

using rows::ExpectRows;
using rows::JoinedLines;
using rows::LeaksAny;
using rows::OutgoingText;

// Configuration as nginx -T prints it (each text was checked with nginx -t)
// and the policy's JSON.
TEST(SecondLookForms, ConfigurationForms) {
  const std::string s = kSecondPlanted;
  const std::string hex = kSecondHex;
  ExpectRows({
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

// A log's tail is its last 64 KiB and last 200 lines: its first line may
// begin anywhere in a line, and a text logged over lines may begin before
// it. What the tail holds is all a reader of it has. The tail's reader
// leaves out a first line its window cut, so the first two rows below
// never reach the masker from a tail; given to it, they still leave.
TEST(SecondLookForms, TailCutForms) {
  const std::string s = kSecondPlanted;
  const std::string prefix = "2026/12/16 10:00:00 [error] 7#7: *3 [lua] key.lua:3: ";
  ExpectRows({
      {"first line cut inside the name before its value", s,
       [s] {
         return JoinedLines({"ssword=" + s + " HTTP/1.1\" 200 512 \"-\" \"curl/8\"",
                              "10.0.0.2 - - [16/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200"});
       },
       true},
      {"first line cut inside a bearer credential's scheme", s,
       [s] { return JoinedLines({"er " + s + "abc\", client: 10.0.0.1"}); }, true},
      {"key lines under a writer's prefix, the first one before the tail", s,
       [s, prefix] {
         return JoinedLines({prefix + s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q1r0s9t8u7v6w5x4y3z2",
                              prefix + "-----END PRIVATE KEY-----"});
       },
       false},

      {"two key lines under a writer's prefix with line ends of CRLF", s,
       [s, prefix] {
         return JoinedLines({prefix + "kq3TaNab" + s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q\r",
                              prefix + "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw" + s + "\r",
                              prefix + "-----END RSA PRIVATE KEY-----\r"});
       },
       false},

      // Neighbours that hold.
      {"key lines without a prefix, the first one before the tail", s,
       [s] {
         return JoinedLines({"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + s,
                              s + "8a7b6c5d4e3f2g1h0i9j8k7l6m5n4o3p2q1r0s9t8u7v6w5x4y3z2",
                              "-----END PRIVATE KEY-----"});
       },
       false},
      {"first line cut after the name", s,
       [s] { return JoinedLines({"?password=" + s + " HTTP/1.1\" 200 512"}); }, false},
  });
}

// A third look, one step aside from the rules on protocol commands,
// program flags and status words: a call whose user is a variable, a
// command inside a substitution, a phrase after a status that names the
// credential it goes on with, an id that is the credential.
TEST(SecondLookForms, CallsSubstitutionsAndPhrases) {
  const std::string s = kSecondPlanted, w = kWordSecret;
  ExpectRows({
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
       [s] { return OutgoingText(R"({"role_id":"675a50e7","secret_id":")" + s + R"("})"); }, false},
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
