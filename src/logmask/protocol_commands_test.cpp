// The protocol-command pass: credentials in the words of a command, wherever
// the command stands and however it is written, and the words of the same
// protocols that carry none.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "logmask/form_rows.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using namespace rows;

// A password that reads as a word of prose.
constexpr const char* kProseWordPassword = "correcthorse";

// Credentials in the words of a protocol, logged as a client or server
// wrote them.
TEST(ProtocolCommands, CredentialsInCommandsNeverLeave) {
  const std::string s = kFormPlanted;
  const std::string plain = base64::Encode(std::string("\0bob\0", 5) + s);
  const std::string login = base64::Encode(s);
  ExpectRows({
      {"SMTP AUTH PLAIN", s, [plain] { return Text("C: AUTH PLAIN " + plain); }, false},
      {"SMTP AUTH LOGIN over lines", s,
       [login] {
         return JoinedLines({"AUTH LOGIN", "334 VXNlcm5hbWU6", "Ym9i", login});
       },
       false},
      {"SMTP AUTH LOGIN with the user on the command, in a transcript", s,
       [login] {
         return JoinedLines({"C: AUTH LOGIN Ym9i", "S: 334 UGFzc3dvcmQ6", "C: " + login});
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
      {"cache MIGRATE's AUTH in small letters, a word for a password", kProseWordPassword,
       [] {
         return Text(std::string(R"(migrate 10.0.0.2 6379 "" 0 5000 auth )") + kProseWordPassword +
                     " keys a");
       },
       false},
      {"cache monitor's handshake, a word for a password", kProseWordPassword,
       [] {
         return Text(std::string(R"("HELLO" "3" "AUTH" "default" ")") + kProseWordPassword + "\"");
       },
       false},
      {"cache command as a client library's list", kProseWordPassword,
       [] {
         return Text(std::string("send_command: ['AUTH', 'default', '") + kProseWordPassword +
                     "'] ok");
       },
       false},
      {"cache console prompt, a word for a password", kProseWordPassword,
       [] { return Text(std::string("127.0.0.1:6379> auth ") + kProseWordPassword); }, false},
      {"cache replica's password", s, [s] { return Text("config set masterauth " + s); }, false},
      {"sentinel's password for its master", s,
       [s] { return Text("sentinel auth-pass mymaster " + s); }, false},
      {"cache ACL rule adding a password", kProseWordPassword,
       [] { return Text(std::string("ACL SETUSER bob on >") + kProseWordPassword + " ~* +@all"); },
       false},
      {"cache ACL rule removing a password", kProseWordPassword,
       [] { return Text(std::string("acl setuser bob <") + kProseWordPassword); }, false},
      {"FTP PASS in a client's transcript, with blanks", kProseWordPassword,
       [] { return Text(std::string("---> PASS ") + kProseWordPassword + " two words"); }, false},
      {"FTP PASS quoted by the server's log", kProseWordPassword,
       [] {
         return Text(std::string(R"(FTP command: Client "10.0.0.1", "PASS )") + kProseWordPassword +
                     "\"");
       },
       false},
      {"IMAP LOGIN in small letters after a transcript's mark", kProseWordPassword,
       [] { return Text(std::string("C: a001 login bob ") + kProseWordPassword); }, false},
      {"IMAP LOGIN with quoted strings", s,
       [s] { return Text(R"(a001 LOGIN "bob" ")" + s + "\""); }, false},
      {"IMAP AUTHENTICATE PLAIN, the response on the next line", s,
       [plain] {
         return JoinedLines({"A1 AUTHENTICATE PLAIN", plain});
       },
       false},
      {"IMAP authenticate in small letters", s,
       [plain] { return Text("a1 authenticate plain " + plain); }, false},
      // Still left: where only a log's prefix tells a command from prose,
      // a password that reads as a word stays ("auth failed" must).
      {"cache AUTH of a word after a writer's mark", kProseWordPassword,
       [] { return Text(std::string("redis: AUTH ") + kProseWordPassword); }, true},
      // One step aside from the commands above: other marks of who speaks,
      // other prompts, other mechanisms, the cache's wire form of the
      // commands that need the words before them, and the cache's other
      // password settings.
      {"SMTP AUTH LOGIN in a transcript marked with arrows", s,
       [login] {
         return JoinedLines({" -> AUTH LOGIN", "<-  334 VXNlcm5hbWU6", " -> Ym9i",
                             "<-  334 UGFzc3dvcmQ6", " -> " + login});
       },
       false},
      {"SMTP AUTH LOGIN in a client's verbose transcript", s,
       [login] {
         return JoinedLines(
             {"> AUTH LOGIN", "< 334 VXNlcm5hbWU6", "> Ym9i", "< 334 UGFzc3dvcmQ6", "> " + login});
       },
       false},
      {"SMTP AUTH LOGIN in a mail client's debug log", s,
       [login] {
         const std::string p = "Dec 17 01:00:00 web postfix/smtp[12]: ";
         return JoinedLines({p + "> mx.example[10.0.0.5]:25: AUTH LOGIN",
                             p + "< mx.example[10.0.0.5]:25: 334 VXNlcm5hbWU6",
                             p + "> mx.example[10.0.0.5]:25: Ym9i",
                             p + "< mx.example[10.0.0.5]:25: 334 UGFzc3dvcmQ6",
                             p + "> mx.example[10.0.0.5]:25: " + login});
       },
       false},
      {"IMAP AUTHENTICATE PLAIN after the server's continuation", s,
       [plain] {
         return JoinedLines({"C: a1 AUTHENTICATE PLAIN", "S: +", "C: " + plain});
       },
       false},
      {"SMTP AUTH XOAUTH2, the token on the line after the prompt", s,
       [s] {
         return JoinedLines({"AUTH XOAUTH2", "334 ",
                             base64::Encode("user=bob\x01"
                                            "auth=Bearer " +
                                            s + "\x01\x01")});
       },
       false},
      {"IMAP LOGIN with the password sent as a literal", kProseWordPassword,
       [] { return Text(std::string("a001 LOGIN bob {12}\r\n") + kProseWordPassword + "\r\n"); },
       false},
      {"cache handshake in the wire form, a client name after it", kProseWordPassword,
       [] {
         return Text(
             std::string("*7\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n$12\r\n") +
             kProseWordPassword + "\r\n$7\r\nSETNAME\r\n$3\r\ncli\r\n");
       },
       false},
      {"cache ACL rule in the wire form", kProseWordPassword,
       [] {
         return Text(
             std::string("*5\r\n$3\r\nACL\r\n$7\r\nSETUSER\r\n$3\r\nbob\r\n$2\r\non\r\n$13\r\n>") +
             kProseWordPassword + "\r\n");
       },
       false},
      {"cache MIGRATE's AUTH in the wire form", kProseWordPassword,
       [] {
         return Text(
             std::string("*10\r\n$7\r\nMIGRATE\r\n$8\r\n10.0.0.2\r\n$4\r\n6379\r\n$0\r\n\r\n"
                         "$1\r\n0\r\n$4\r\n5000\r\n$4\r\nAUTH\r\n$12\r\n") +
             kProseWordPassword + "\r\n$4\r\nKEYS\r\n$1\r\na\r\n");
       },
       false},
      {"cache password set at run time, quoted with blanks", kProseWordPassword,
       [] {
         return Text(std::string("CONFIG SET requirepass \"") + kProseWordPassword +
                     " two words\"");
       },
       false},
      {"cache password set at run time, in the monitor's quotes", kProseWordPassword,
       [] {
         return Text(
             std::string(
                 R"(1702771200.123456 [0 127.0.0.1:52100] "CONFIG" "SET" "requirepass" ")") +
             kProseWordPassword + "\"");
       },
       false},
      {"sentinel's password for its master set at run time", kProseWordPassword,
       [] { return Text(std::string("SENTINEL SET mymaster auth-pass ") + kProseWordPassword); },
       false},
      {"sentinel's password for other sentinels", kProseWordPassword,
       [] { return Text(std::string("sentinel sentinel-pass ") + kProseWordPassword); }, false},
      {"cache ACL rule with many rules before the password", kProseWordPassword,
       [] {
         return Text(
             std::string("ACL SETUSER bob reset on sanitize-payload ~app:* &* resetchannels "
                         "-@all +@read +@write >") +
             kProseWordPassword);
       },
       false},
      {"cache MIGRATE's AUTH with many keys", kProseWordPassword,
       [] {
         return Text(std::string(R"(MIGRATE 10.0.0.2 6379 "" 0 5000 AUTH )") + kProseWordPassword +
                     " KEYS a b c d e f g h i");
       },
       false},
      {"cache ACL file's user line", kProseWordPassword,
       [] { return Text(std::string("user bob on >") + kProseWordPassword + " ~* +@all"); }, true},
      {"news server's SASL command", s, [plain] { return Text("AUTHINFO SASL PLAIN " + plain); },
       true},
      {"cache AUTH from a client library's call, a user before it", kProseWordPassword,
       [] {
         return Text(std::string("r.execute_command('AUTH', 'bob', '") + kProseWordPassword + "')");
       },
       false},
      {"IMAP exchange logged inside a JSON string", s,
       [plain] { return Text(R"({"log":"C: a1 AUTHENTICATE PLAIN\nS: +\nC: )" + plain + R"("})"); },
       false},
      {"IMAP LOGIN literal inside a JSON string", kProseWordPassword,
       [] {
         return Text(std::string(R"({"msg":"a001 LOGIN bob {12}\r\n)") + kProseWordPassword +
                     R"("})");
       },
       false},
      {"IMAP literal after the server's continuation, in a transcript", kProseWordPassword,
       [] {
         return JoinedLines({"C: a001 LOGIN bob {12}", "S: + Ready for literal data",
                             std::string("C: ") + kProseWordPassword});
       },
       false},
      // Still left: quotes written as escapes, a mail library's debug
      // output quoting each line, and a client library's call as a
      // traceback shows it.
      {"cache monitor's line inside a JSON string", kProseWordPassword,
       [] {
         return Text(std::string(R"({"msg":"1702771200.1 [0 127.0.0.1:1] \"AUTH\" \"bob\" \")") +
                     kProseWordPassword + R"(\""})");
       },
       true},
      {"mail library's debug output of AUTH LOGIN", s,
       [login] {
         return JoinedLines({R"(send: 'AUTH LOGIN\r\n')", R"(reply: b'334 VXNlcm5hbWU6\r\n')",
                             R"(send: 'Ym9i\r\n')", R"(reply: b'334 UGFzc3dvcmQ6\r\n')",
                             "send: '" + login + R"(\r\n')"});
       },
       true},
      {"mail client library's login call in a traceback", kProseWordPassword,
       [] { return Text(std::string("    server.login('bob', '") + kProseWordPassword + "')"); },
       false},
      // Left to the command-line and name rules (not this one): programs
      // that take a password as a positional argument or under a flag of
      // their own, and a subprotocol that carries a token.
      {"database admin tool setting a password", kProseWordPassword,
       [] { return Text(std::string("mysqladmin -u root password ") + kProseWordPassword); },
       false},
      {"password hashed on the command line", kProseWordPassword,
       [] { return Text(std::string("openssl passwd -6 ") + kProseWordPassword); }, false},
      {"broker password file entry set in batch", kProseWordPassword,
       [] {
         return Text(std::string("mosquitto_passwd -b /etc/mosquitto/passwd bob ") +
                     kProseWordPassword);
       },
       false},
      {"broker user's password checked", kProseWordPassword,
       [] { return Text(std::string("rabbitmqctl authenticate_user bob ") + kProseWordPassword); },
       false},
      {"RADIUS shared secret of a test client", kProseWordPassword,
       [] { return Text(std::string("radclient 10.0.0.1 auth ") + kProseWordPassword); }, true},
      {"document database's password change", kProseWordPassword,
       [] {
         return Text(std::string(R"(db.changeUserPassword("bob", ")") + kProseWordPassword + "\")");
       },
       false},
      {"directory password set by its tool", kProseWordPassword,
       [] {
         return Text(std::string("ldappasswd -x -D cn=admin,dc=x -W -s ") + kProseWordPassword +
                     " uid=bob,dc=x");
       },
       true},
      {"SQL Server client's password flag", kProseWordPassword,
       [] { return Text(std::string("sqlcmd -S db -U sa -P ") + kProseWordPassword); }, false},
      {"BMC tool's password flag", kProseWordPassword,
       [] {
         return Text(std::string("ipmitool -I lanplus -H 10.0.0.9 -U admin -P ") +
                     kProseWordPassword + " power status");
       },
       false},
      {"mail tester's short password flag", kProseWordPassword,
       [] { return Text(std::string("swaks -a LOGIN -au bob -ap ") + kProseWordPassword); }, true},
      {"mail fetcher's poll line", kProseWordPassword,
       [] {
         return Text(std::string(R"(poll mail.example proto pop3 user "bob" pass ")") +
                     kProseWordPassword + "\"");
       },
       true},
      {"broker's crash report with Erlang terms", kProseWordPassword,
       [] {
         return Text(std::string(R"([{username,<<"guest">>},{password,<<")") + kProseWordPassword +
                     R"(">>}])");
       },
       true},
      {"broker's client map with Erlang binaries", kProseWordPassword,
       [] {
         return Text(std::string(R"(clientinfo => #{username => <<"bob">>, password => <<")") +
                     kProseWordPassword + R"(">>})");
       },
       true},
      {"document database's SASL start with its payload", kProseWordPassword,
       [] {
         return Text(R"({"saslStart":1,"mechanism":"PLAIN","payload":")" +
                     base64::Encode(std::string("\0bob\0", 5) + kProseWordPassword) + R"("})");
       },
       true},
      {"cache console's command after its flags", s,
       [s] { return Text("redis-cli -h 10.0.0.2 AUTH " + s); }, false},
      {"cache console's command after its flags, a word for a password", kProseWordPassword,
       [] {
         return Text(std::string("redis-cli -h 10.0.0.2 -p 6380 auth default ") +
                     kProseWordPassword);
       },
       false},
      {"token as a WebSocket subprotocol after its marker", s,
       [s] { return Text("Sec-WebSocket-Protocol: access_token, " + s); }, true},
      {"SIP URI with a password", kProseWordPassword,
       [] {
         return Text(std::string("INVITE sip:bob:") + kProseWordPassword + "@example.com SIP/2.0");
       },
       true},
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
       [s] { return OutgoingText(R"({"argv":["redis-cli","-a",")" + s + R"(","ping"]})"); }, false},
      {"password flag of sshpass in an argument vector", s,
       [s] { return OutgoingText(R"({"argv":["sshpass","-p",")" + s + R"(","ssh","h"]})"); },
       false},
      {"header name and value as a pair", s,
       [s] {
         return OutgoingText(R"({"headers":[["X-Api-Key",")" + s + R"("],["Accept","*/*"]]})");
       },
       false},
      {"SMTP AUTH PLAIN's neighbour: a basic credential", s,
       [plain] { return Text("Authorization: Basic " + plain); }, false},
  });
}

// What the protocols' own words hold when they carry no credential: the
// commands' rules above must leave it as it stands.
TEST(ProtocolCommands, WordsWithoutACredentialStay) {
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
      {"a JSON action login, pretty", R"({"action": "login", "user": "bob", "ip": "10.0.0.1"})",
       false},
      {"a log's message AUTH and a code", R"(message="AUTH" code=535)", false},
      {"a logfmt message login", R"(level=info msg="login" user=bob ip=10.0.0.1)", false},
      // Two quoted words are the cache monitor's form of a command.
      {"two quoted words", R"("auth" "required")", true},
      // Where only the place tells a command: an address, a path, a pair, a
      // short word or a test runner's words are no password.
      {"a type field AUTH with an id", "type=AUTH id=7f3a9c2e1b4d8f6a0c1e", false},
      {"a test runner's result", " PASS  src/auth.test.js (5.1 s)", false},
      {"a check's result with counts", "result: PASS (3 of 3)", false},
      {"a health check in logfmt", "healthcheck result=PASS upstream=10.0.0.3:8080 latency=3ms",
       false},
      {"an HTTP status after AUTH", "[nginx] AUTH 401 /admin", false},
      {"LOGIN with an address", "LOGIN bob 10.0.0.1", false},
      {"LOGIN with a protocol's name", "LOGIN alice ssh2", false},
      // A list of words in capitals reads as a client's command; a line of
      // one word after a writer's mark reads as the response a bare SASL
      // command still owes.
      {"a JSON list of results", R"({"tests":["PASS","PASS","FAIL"]})", true},
      {"another writer's line after a bare SASL command",
       "AUTH PLAIN\nDec 17 web nginx: worker: started", true},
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
        << name << (hidden_today ? " stays whole: flip hidden_today" : " is cut") << "\n"
        << out;
  }
  // The server's refusal after AUTH LOGIN is no credential of the client's.
  const std::vector<std::string> refused = {"AUTH LOGIN", "535 5.7.8 Error: rejected"};
  EXPECT_EQ(Lines(refused), refused);
  // The password hidden on its line does not take the prompt's line with it.
  const std::string exchange =
      "AUTH LOGIN\n334 VXNlcm5hbWU6\nYm9i\n334 UGFzc3dvcmQ6\n" + base64::Encode(kFormPlanted);
  const std::string out = Text(exchange);
  EXPECT_FALSE(LeaksAny(out, kFormPlanted)) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

// A command of a broker, of news and of a database shell, each with its
// password among its words.
TEST(ProtocolCommands, NeighboursNeverLeave) {
  const std::string s = kFormPlanted;
  ExpectRows({
      {"a broker's new user", kFormPlanted, [s] { return Text("rabbitmqctl add_user bob " + s); }},
      {"a broker's changed password", kFormPlanted,
       [s] { return Text("rabbitmqctl change_password bob " + s + " && echo done"); }},
      {"news AUTHINFO PASS", kFormPlanted,
       [s] { return Text("AUTHINFO USER bob\nAUTHINFO PASS " + s); }},
      {"a database shell's auth call", kFormPlanted,
       [s] { return Text("db.auth(\"bob\", \"" + s + "\")"); }},
  });
}

}  // namespace
}  // namespace nv::logmask
