// The masker's cost grows with its input and no faster, whatever the input
// repeats: for each hostile shape (a unit of text repeated, built from what
// a pass's loops look for) the work of masking n bytes and 8n bytes is
// counted (work_counter.h: steps, not time), and 8n may cost at most a
// little more than eight times n, pass by pass and in all, and no byte more
// than a fixed number of steps. A pass that scans again what it scanned
// for an earlier match fails here by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "logmask/logmask.h"
#include "work_counter.h"

namespace nv::logmask {
namespace {

// The text sizes compared: small enough for the check to be quick, large
// enough for a pass's bounded look-around (a tag, a line's context) to be
// far below them.
constexpr std::size_t kSmall = 8 << 10;
// 8n may cost this much more than eight times n (a sort of the spans
// found, a table's growth).
constexpr double kGrowth = 1.35;
// Steps a byte may cost at most: an ordinary log line costs about 20.
constexpr double kMostPerByte = 400;

// The unit over and over after the head, at least n bytes of it. The
// count of units is a multiple of 60: a pass that reads units in groups (a
// command of up to eight arguments, a list of two) ends its last group in
// a short text as in a long one.
std::string Repeat(std::string_view unit, std::size_t n, std::string_view head = {}) {
  constexpr std::size_t kGroups = 60;
  std::size_t count = (n + unit.size() - 1) / unit.size();
  count = (count + kGroups - 1) / kGroups * kGroups;
  std::string out(head);
  out.reserve(head.size() + count * unit.size());
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t b = 0;
  while (b <= text.size()) {
    const std::size_t e = std::min(text.find('\n', b), text.size());
    lines.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return lines;
}

// The masker's entries for outside text: each makes what it masks from a
// text (outside the count), and hands back the masking alone and how many
// bytes it masks (a document's as the node writes it).
struct Masking {
  std::function<void()> run;
  std::size_t bytes;
};
struct Entry {
  const char* name;
  std::function<Masking(const std::string&)> make;
};
const Entry kEntries[] = {
    {"Text",
     [](const std::string& t) {
       return Masking{[&t] { (void)Text(t); }, t.size()};
     }},
    {"Lines",
     [](const std::string& t) {
       return Masking{[lines = SplitLines(t)] { (void)Lines(lines); }, t.size()};
     }},
    // One writer's messages in nginx's error log, each unit a line of its own.
    {"Lines of one connection",
     [](const std::string& t) {
       std::vector<std::string> lines;
       for (const auto& l : SplitLines(t))
         lines.push_back("2026/12/16 10:00:00 [error] 7#7: *3 " + l);
       return Masking{[lines] { (void)Lines(lines); }, t.size()};
     }},
    {"Outgoing",
     [](const std::string& t) {
       return Masking{
           [doc = json::OrderedJson{{"detail", {{"output", t}}}}]() mutable { Outgoing(doc); },
           t.size()};
     }},
    // A document whose member names are made of data (a summary keyed by
    // URI), each line a member of its own.
    {"Outgoing, lines as member names",
     [](const std::string& t) {
       json::OrderedJson doc = json::OrderedJson::object();
       std::size_t i = 0;
       // Each name made distinct by a number of one width, so that a long
       // text's names are made as a short one's are.
       char number[16];
       for (const auto& l : SplitLines(t)) {
         std::snprintf(number, sizeof number, "%08zu", i++);
         doc[l + number] = 1;
       }
       const std::size_t bytes = json::Encode(doc).value_or("").size();
       return Masking{[doc]() mutable { Outgoing(doc); }, bytes};
     }},
    {"NginxConfig",
     [](const std::string& t) {
       return Masking{[&t] { (void)NginxConfig(t); }, t.size()};
     }},
    {"LuaSource",
     [](const std::string& t) {
       return Masking{[&t] { (void)LuaSource(t); }, t.size()};
     }},
};

struct Shape {
  const char* aim;  // the pass whose loops the shape was made from
  std::string unit;
  std::string head = {};  // written once before the units
  std::string tail = {};  // written once after them: a stop far from every unit
};

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes = {
      // A BEGIN line whose label runs on: every BEGIN looked for its END to
      // the text's end.
      {"PemBlocks", "-----BEGIN " + std::string(50, 'A')},
      {"PemBlocks", "-----BEGIN ABCDEFGHIJ-----"},
      {"PemBlocks", "-----BEGIN PGP PRIVATE KEY BLOCK-----"},
      {"PemBlocks", "-----BEGIN PRIVATE KEY-----"},
      {"PemBlocks", "-----BEGIN CERTIFICATE-----"},
      {"PemBlocks", "-----begin private key-----"},
      {"PemBlocks", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA"},
      // Public blocks kept whole, each read as DER; and one BEGIN whose
      // END stands after every unit.
      {"KeepPublicBlocks",
       "-----BEGIN PUBLIC KEY-----\n"
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsXAFPIsp7z5cSJhX1W5q0Peju3MV\n"
       "FLF46JN+oXQUU8SkrMiAqGMjSW8Zx37+p9GMvuUw7+27loHl13M7koBlsw==\n"
       "-----END PUBLIC KEY-----\n"},
      {"KeepPublicBlocks", "-----BEGIN PUBLIC KEY-----\nMFkw\n", "", "-----END PUBLIC KEY-----"},
      // A tag's attributes read up to a bound, from every "<".
      {"HtmlFields", "<input type=password value="},
      {"HtmlFields", "<a name=password value=x "},
      {"HtmlFields", "<password>"},
      {"HtmlFields", "<x "},
      {"MultipartFields", "Content-Disposition: form-data; name=password\n\nx "},
      {"MultipartFields", "Content-Disposition: form-data; name=password"},
      {"PuttyPrivateLines", "Private-Lines: 99\n"},
      {"PuttyPrivateLines", "Private-Lines: 9999 "},
      {"ProtocolCommands", "AUTH PLAIN\n"},
      {"ProtocolCommands", "C: AUTH LOGIN\nS: 334 x\n"},
      {"ProtocolCommands", "ACL SETUSER b >x "},
      {"ProtocolCommands", "MIGRATE h 1 \"\" 0 5 AUTH x KEYS k "},
      {"ProtocolCommands", "MIGRATE "},
      {"ProtocolCommands", "AUTH x ", "MIGRATE h 1 \"\" 0 5 "},
      {"ProtocolCommands", "AUTH x ", "redis-cli -h h "},
      {"ProtocolCommands", "HELLO 3 AUTH "},
      {"ProtocolCommands", "redis-cli AUTH "},
      {"ProtocolCommands", "*2\r\n$4\r\nAUTH\r\n"},
      {"ProtocolCommands", "a1 LOGIN bob {5}\n"},
      {"ProtocolCommands", "db.auth(\"x\", "},
      {"ProtocolCommands", "x.login(a, b, "},
      {"ProtocolCommands", "\"AUTH\" "},
      {"ProtocolCommands", "PASS "},
      {"ProseCredentials", "the password is "},
      {"ProseCredentials", "password set to "},
      {"NamedWords", "password aB3dE5fG7 "},
      {"NamedWords", "user,password,x\n"},
      {"NamedWords", "machine h login bob password "},
      {"NamedWords", "mysqladmin password "},
      {"NamedWords", "htpasswd -b f u "},
      {"NamedWords", "| chpasswd "},
      {"NamedWords", "password "},
      {"CommandFlags", "--password "},
      {"CommandFlags", " -password "},
      {"ShortFlags", " -p "},
      {"ShortFlags", "mysql -p"},
      {"ShortFlags", " -u a,"},
      {"ColonPairs", "password: "},
      {"ColonPairs", "password:\n"},
      {"ColonPairs", "password:\n x\n"},
      {"ColonPairs", "Authorization: Basic "},
      {"JSONMembers", "{\"password\":"},
      {"JSONMembers", "\"password\":["},
      {"JSONMembers", "\"password\":\"x"},
      {"JSONMembers", "{\"type\":\"password\",\"value\":\"x\","},
      {"JSONMembers", "{\"kty\":\"RSA\",\"d\":\"x\","},
      {"JSONMembers", "{\"d\":\"x\","},
      {"JSONMembers", "'password': '"},
      // Members of one object paired over a bound: each looked back over
      // all the members since the object opened.
      {"JSONMembers", "\"d\":\"x\",", "{\"kty\":\"RSA\","},
      {"JSONMembers", "\"value\":\"x\",", "{\"type\":\"password\","},
      {"JSONMembers", "\"p\":\"x\",\"kty\":\"RSA\","},
      {"JSONMembers", "\\\"password\\\":\\\"x"},
      {"FormFields", "password="},
      {"FormFields", "password=\"\"\""},
      {"FormFields", "password for 'u'@'h' = "},
      {"FormFields", "['password'] = "},
      {"QuotedCallPairs", "f(\"password\", "},
      {"RuleNotes", "found within REQUEST_COOKIES:a: Matched Data: x "},
      {"RuleNotes", "Matched Data: "},
      {"RuleNotes", "against variable `ARGS:password' (Value: `"},
      {"RuleNotes", "against variable `ARGS:q' (Value: `x "},
      {"RuleLiterals", "SecRule ARGS:password \""},
      {"HeaderDirectives", "proxy_set_header Authorization x "},
      {"HeaderDirectives", "set $token "},
      {"HeaderDirectives", "secure_link_md5 "},
      {"HeaderDirectives", "set_hmac_sha1 $x "},
      {"SQLPasswords", "IDENTIFIED BY '"},
      {"SQLPasswords", "PASSWORD('"},
      {"PasswordFileLines", "abcdefghij:12:abcdefghij:abc:"},
      {"PasswordFileLines", "h:1:"},
      // A host's escaped colons, and an address's groups, on one line.
      {"PasswordFileLines", "h\\:"},
      {"PasswordFileLines", "12:", "ab:"},
      {"SchemeCredentials", "Bearer "},
      {"SchemeCredentials", "basic aB3dE5fG7 "},
      {"BareJWTs", "eyJhbGciOiJIUzI1NiJ9."},
      {"BareJWTs", "eyJhbGciOiJIUzI1NiJ9 . "},
      {"Shapes", std::string(64, 'a') + "\n"},
      {"Shapes", "bob:$6$salt$aB3dE5fG7hJ9kL1mN3pQ5rS7 "},
      {"Shapes", "$6$"},
      {"Shapes", "cGFzc3dvcmQ9aHVudGVyMnh5eg== "},
      {"Shapes", "AKIAAAAAAAAAAAAAAAAA "},
      {"Shapes", "/api/webhooks/1/"},
      {"Shapes", "services/Tx/"},
      {"Shapes", "LS0tLS1CRUdJTi"},
      {"WrappedTokens", "\n"},
      {"WrappedTokens", "aaaaaaaaaa\\n"},
      {"WrappedTokens", "eyJa\nb\\nc"},
      {"URLUserInfo", "http://"},
      {"URLUserInfo", "http://u:p@"},
      {"BareUserInfo", "u:p@"},
      {"BareUserInfo", "a:b"},
      {"URLCredentialSpans", "/reset/a?code=b&"},
      {"URLCredentialSpans", "/reset/"},
      {"EncodedRuns", "password + + + + "},
      {"EncodedRuns", "%41"},
      {"EncodedRuns", "p\\xd0\\xb0ssword"},
      {"EncodedRuns", "&#61;"},
      {"DecimalEscapesRead", "\\112"},
      {"EscapedBreaksRead", "x\\npassword="},
      {"EscapedBreaksRead", "\\\\\\t"},
      {"EscapedBreaksRead", std::string(99, '\\') + "n"},
      {"EscapedBreaksRead", "#012api_key="},
      {"EscapedBreaksRead", "%0Aapi_key="},
      {"EscapedBreaksRead", "%0Aapi_key=", "", "\\nend"},
      {"EscapedBreaksRead", "api_key: a", "", "\\nend"},
      {"EscapedBreaksRead", "&#10;api_key="},
      {"EscapedBreaksRead", "&#x"},
      {"EscapedBreaksRead", "api_key=failed "},
      {"EscapedBreaksRead", "api_key=x\\ny"},
      {"EscapedBreaksRead", "password: x\\ny"},
      {"EscapedBreaksRead", "%0Aapi_key="},
      {"EscapedBreaksRead", "#0"},
      {"EscapedBreaksRead", "\x1b[1mapi_key\x1b[0m="},
      {"EscapedBreaksRead", "\x1b[" + std::string(20, '1')},
      {"EscapedBreaksRead", "\\u001b[1;31;"},
      // A value's own backslashes, read on over.
      {"FormFields", "password=a\\q"},
      {"FormFields", "password=" + std::string(60, 'a') + "\\q"},
      {"ColonPairs", "secret: a\\x5Cb\\q"},
      {"URLUserInfo", "redis://:a\\q", "", "@h"},
      {"BareUserInfo", "a:b\\q\\q\\q@h "},
      // Letters beyond ASCII escaped.
      {"EscapedBreaksRead", "\\u043f\\u0430\\u0440\\u043e\\u043b\\u044c="},
      {"EscapedBreaksRead", "\\u00e9"},
      // Markup's line breaks.
      {"EscapedBreaksRead", "<br/>api_key="},
      {"EscapedBreaksRead", "<tr "},
      // Quoting levels read one at a time.
      {"QuotingLevelRead", "\\\\\\\"password\\\\\\\":\\\\\\\"x"},
      {"QuotingLevelRead", std::string(63, '\\') + "\""},
      // Escapes inside a header's value read as it stands.
      {"EndAtEscapedBreaks", "\\x1b[0m", "Authorization: Basic x"},
      {"EndAtEscapedBreaks", "%0A", "Authorization: Basic x"},
      {"EndAtEscapedBreaks", "Authorization: Basic x&#10;"},
      {"OrphanKeyBodies", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n-----END PRIVATE KEY-----\n"},
      {"FoldLookalikes", "p\xD0\xB0ssword"},
      {"FoldLookalikes", "\xD0\xB0"},
      {"Triggers", "x"},
      {"Outgoing", "/cb?access_token=x\n"},
      {"Outgoing", "password\n"},
      // Configuration's own reader.
      {"NginxConfig", "--[["},
      {"NginxConfig", "location /a { "},
      {"NginxConfig", "map $a $b { "},
      {"NginxConfig", "set $password \""},
      {"NginxConfig", "more_set_headers \"X-Api-Key: "},
      {"NginxConfig", "${"},
      {"NginxConfig", "# password\n"},
      {"NginxConfig", "return 301 https://u:p@h/?token="},
      {"NginxConfig", "content_by_lua_block { local k = \""},
      {"LuaSource", "local t = { [\"password\"] = "},
      {"LuaSource", "[==["},
  };
  return shapes;
}

// The markers the passes start from: every needle of the first look and
// the words a pass looks for itself.
constexpr const char* kMarkers[] = {
    "auth",
    "cookie",
    "pass",
    "pwd",
    "token",
    "secret",
    "key",
    "pin",
    "jwt",
    "sess",
    "cred",
    "otp",
    "sig",
    "kty",
    "bearer",
    "basic",
    "-----BEGIN ",
    "-----END ",
    "secure_link_md5",
    "set_hmac_sha1",
    "SecRule ",
    " --",
    " -u",
    " -p",
    " -a",
    " -w",
    " -k",
    "\"-p",
    "set $",
    "eyJ",
    "Private-Lines:",
    "IDENTIFIED BY",
    "PASSWORD '",
    "PASSWORD(",
    "kennwort",
    "psk",
    "hmac",
    "SAMLResponse",
    "SAMLart",
    "refresh",
    "verifier",
    "recovery",
    "backup",
    "mfa",
    "pw",
    "login",
    "LOGIN",
    "SETUSER",
    "add_user",
    "AUTH",
    "PASS",
    "AUTHINFO",
    "MIGRATE",
    "HELLO 3",
    "masterauth",
    "found within ",
    "Matched Data: ",
    "against variable `",
    "Content-Disposition:",
    "://",
    "@",
    "<",
    "<input ",
    "</",
    "=",
    ":",
    "(",
    "'",
    "\"",
    "[[",
    "{",
    "[",
    "\\\"",
    "%",
    "%25",
    "&",
    "&#",
    "\\x",
    "\\u00",
    "\\1",
    "+",
    "$6$",
    "|",
    "<<<",
    "machine ",
    "mysqladmin",
    "htpasswd",
    "chpasswd",
    "openssl passwd",
    " is ",
    " to ",
    "/reset/",
    "?code=",
    "/bot1:",
    "api/webhooks/1/",
    "services/T",
    "ghp_",
    "AKIA",
    "hvs.",
    "SG.",
    ".atlasv1.",
    "LS0tLS1CRUdJTi",
    "MII",
    "\xD0\xB0",
    "\xEF\xBD\x90",
    "\n",
    "\\n",
    "\\r\\n",
    "\r\n",
    "\t",
    "\\t",
    "*2",
    "$4",
    "{5}",
    "334 ",
    "+ ",
    "C: ",
    "-> ",
};
// What follows a marker in a hostile unit: nothing, the delimiters its
// pass stops at, and words that keep its pass going.
constexpr const char* kAfter[] = {"",   " ",   "=", ":",   ": ",  "\"",  "'",     "(",
                                  "\n", "\\n", "x", " x ", "=\"", "\n ", "-----", ">"};

std::vector<Shape> GeneratedShapes() {
  std::vector<Shape> shapes;
  for (const char* marker : kMarkers) {
    for (const char* after : kAfter)
      shapes.push_back({"the marker's pass", std::string(marker) + after});
  }
  return shapes;
}

std::string Describe(const cost::Work& w) {
  std::string out;
  for (const auto& [pass, steps] : w.passes) out += " " + pass + "=" + std::to_string(steps);
  return out;
}

// Checks one shape through one entry at small and 8 times small bytes.
void CheckGrowth(const Shape& shape, const Entry& entry, std::size_t small_size) {
  const std::string small = Repeat(shape.unit, small_size, shape.head) + shape.tail;
  const std::string large =
      Repeat(shape.unit, 8 * (small.size() - shape.head.size() - shape.tail.size()), shape.head) +
      shape.tail;
  const Masking small_masking = entry.make(small), large_masking = entry.make(large);
  const cost::Work a = cost::Count(small_masking.run);
  const cost::Work b = cost::Count(large_masking.run);
  if (std::getenv("NV_COST_SHOW") != nullptr)
    std::printf("%8.1f %s %s |%s\n",
                static_cast<double>(b.total) / static_cast<double>(large_masking.bytes), entry.name,
                shape.unit.substr(0, 50).c_str(), Describe(b).c_str());
  std::string unit = shape.unit.substr(0, 60);
  const std::string where =
      std::string(entry.name) + " of \"" + unit + "\"... (made for " + shape.aim + ")";
  const double scale = static_cast<double>(large.size()) / static_cast<double>(small.size());
  // A pass may always spend two steps a byte of the large text: what it
  // did not do at all on the small one (a find that the cut of the last
  // unit leaves out, and the copy that hides it) is no growth.
  const double slack = 2.0 * static_cast<double>(large.size());
  EXPECT_LE(static_cast<double>(b.total), kGrowth * scale * static_cast<double>(a.total) + slack)
      << where << ": " << a.total << " steps for " << small.size() << " bytes, " << b.total
      << " for " << large.size() << "\n  small:" << Describe(a) << "\n  large:" << Describe(b);
  EXPECT_LE(static_cast<double>(b.total), kMostPerByte * static_cast<double>(large_masking.bytes))
      << where << ": " << b.total / large_masking.bytes << " steps a byte\n  " << Describe(b);
  for (const auto& [pass, steps] : b.passes) {
    const auto it = a.passes.find(pass);
    const double before = it == a.passes.end() ? 0 : static_cast<double>(it->second);
    EXPECT_LE(static_cast<double>(steps), kGrowth * scale * before + slack)
        << where << ": the pass " << pass << " took " << before << " steps for " << small.size()
        << " bytes and " << steps << " for " << large.size();
  }
}

// Runs each of the shapes on a thread of its own, a core's worth at a time.
void CheckAll(const std::vector<Shape>& shapes, const std::vector<Entry>& entries,
              std::size_t small_size) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < shapes.size(); i = next++) {
        for (const Entry& e : entries) CheckGrowth(shapes[i], e, small_size);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// The shapes made for a pass, through every entry.
TEST(MaskingCost, ShapesMadeForEachPass) {
  CheckAll(Shapes(), std::vector<Entry>(std::begin(kEntries), std::end(kEntries)), kSmall);
}

// Every marker a pass starts from, with what its loops stop at or run on
// over, through the text entry (the other entries run the same passes).
TEST(MaskingCost, EveryMarkerWithWhatFollowsIt) {
  CheckAll(GeneratedShapes(), {kEntries[0]}, kSmall / 2);
}

// A record is read up to the bound: a record four times as long costs
// what one at the bound costs, whatever it repeats.
TEST(MaskingCost, PastTheBoundNothingIsRead) {
  const std::string units[] = {"password=x ", "-----BEGIN " + std::string(50, 'A'),
                               "<input type=password value=", "order placed "};
  std::vector<std::thread> threads;
  for (const std::string& unit : units) {
    threads.emplace_back([&unit] {
      const std::string at_bound = Repeat(unit, kMaxMaskedBytes - unit.size());
      const std::string far = Repeat(unit, 4 * kMaxMaskedBytes);
      const cost::Work a = cost::Count([&] { (void)Text(at_bound); });
      const cost::Work b = cost::Count([&] { (void)Text(far); });
      // The look for where to cut, and the copy, a step a byte of the bound.
      EXPECT_LE(static_cast<double>(b.total),
                1.05 * static_cast<double>(a.total) + 2.0 * kMaxMaskedBytes)
          << unit << ": " << a.total << " steps at the bound, " << b.total << " for " << far.size()
          << " bytes";
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace nv::logmask
