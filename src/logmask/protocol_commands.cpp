// Protocol commands whose own arguments carry a credential (a table of
// commands and which argument), wherever the command stands, and the SASL
// responses after them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

namespace {

// The mechanisms an AUTH command names, and an AUTH capability lists
// ("250-AUTH PLAIN LOGIN"): names, never credentials.
bool SASLMechanism(std::string_view w) {
  constexpr std::string_view kMechanisms[] = {
      "PLAIN",       "LOGIN",         "CRAM-MD5", "DIGEST-MD5", "XOAUTH2",  "OAUTHBEARER",
      "SCRAM-SHA-1", "SCRAM-SHA-256", "GSSAPI",   "NTLM",       "EXTERNAL", "ANONYMOUS"};
  return std::find(std::begin(kMechanisms), std::end(kMechanisms), w) != std::end(kMechanisms);
}

// What a SASL mechanism still owes after its command (given: the
// responses the command line held), each a line of base64 alone: PLAIN's
// one response, a bearer token's (XOAUTH2, OAUTHBEARER), LOGIN's user and
// password; a server's prompt may stand before each ("334 ..." in mail,
// "+ ..." in IMAP and POP3). eol: where the command's line ends.
// A line may open with a mark of who speaks, as transcripts and debug
// logs write them: "C: ", "-> ", "> ", a log's prefix ending in
// "host[10.0.0.5]:25: "; the prompt or the response follows the mark. A
// server's reply ("535 5.7.8 Error: rejected") ends the exchange.
void SASLResponses(std::string_view text, std::string_view mechanism, std::size_t given,
                   std::size_t eol, std::vector<Span>& spans) {
  // A line of more words than a log's prefix, its mark and a prompt take
  // is prose.
  constexpr std::size_t kLineWords = 16;
  auto line_break = [&](std::size_t i) { return LineBreakAt(text, i); };
  auto word = [&](Span w) { return text.substr(w.begin, w.end - w.begin); };
  auto base64_word = [&](Span w) {
    return w.end - w.begin >= 4 && std::all_of(word(w).begin(), word(w).end(), [](char c) {
             return AlnumByte(c) || c == '+' || c == '/' || c == '=';
           });
  };
  // A mark of who speaks ends in ':' or is made of arrows ("->", "<~",
  // ">"): neither stands in base64.
  auto speaker = [&](Span w) {
    const std::string_view s = word(w);
    return s.back() == ':' || s.find_first_not_of("<>-~") == std::string_view::npos;
  };
  // A server's reply code ("535", "5.7.8").
  auto reply = [&](Span w) {
    const std::string_view s = word(w);
    return (s.size() == 3 || (s.size() == 5 && s[1] == '.' && s[3] == '.')) &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  };
  std::size_t owed = mechanism == "LOGIN" ? 2
                     : mechanism == "PLAIN" || mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER"
                         ? 1
                         : 0;
  owed -= std::min(owed, given);
  std::size_t prompts = owed;  // one before each response at most
  std::vector<Span> line;
  for (std::size_t l = eol; owed > 0 && l < text.size();) {
    for (std::size_t k = line_break(l); k > 0; k = line_break(l)) l += k;
    line.clear();
    // A quote ends the string the exchange was logged in.
    std::size_t i = l;
    while (i < text.size() && line_break(i) == 0 && text[i] != '"' && line.size() <= kLineWords) {
      while (i < text.size() && Blank(text[i])) ++i;
      std::size_t e = i;
      while (e < text.size() && !Blank(text[e]) && line_break(e) == 0 && text[e] != '"') ++e;
      if (e == i) break;
      line.push_back({i, e});
      i = e;
    }
    if (line.empty() || line.size() > kLineWords) break;
    const bool closed = i < text.size() && text[i] == '"';
    // Where what is said begins: past the first mark and the marks that
    // follow it ("postfix/smtp[12]: > mx[10.0.0.5]:25:"), if the line has one.
    std::size_t said = 0;
    while (said < line.size() && !speaker(line[said])) ++said;
    if (said == line.size()) said = 0;
    while (said < line.size() && speaker(line[said])) ++said;
    if (said == line.size()) break;
    const std::string_view first = word(line[said]);
    if (first == "+" || first.starts_with("334")) {
      if (prompts-- == 0 || closed) break;
      l = i;
      continue;
    }
    if (line.size() - said != 1 || !base64_word(line[said]) ||
        std::any_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(said), reply))
      break;
    spans.push_back(line[said]);
    --owed;
    if (closed) break;
    l = i;
  }
}

// The protocol commands whose own arguments carry a credential, with no
// name before it to go by, and which of their arguments that is.
enum class CommandSecret {
  kAuth,        // SASL's "AUTH PLAIN <b64>", or a cache's "AUTH [user] <password>"
  kSASL,        // "AUTHENTICATE <mechanism> [<response>]"
  kUserThenPw,  // "<command> <user> <password>": IMAP's LOGIN, a cache's AUTH2, a broker's add_user
  kAfterPass,   // news's "AUTHINFO PASS <password>"
  kAll,         // "PASS <password>": every word, since a password may hold blanks
  kOnly,        // "masterauth <password>": the one argument, or the first after "CONFIG SET"
  kSecondOfTwo,  // "auth-pass <master> <password>", or the first after "SENTINEL SET <master>"
  kACLRules,     // "ACL SETUSER <user> ... ><password> #<sha256> ..."
};
struct Command {
  std::string_view word;  // lower case
  CommandSecret secret;
  bool plain_word;  // the word reads as prose too: it must stand where a command does;
                    // otherwise the word alone tells the command
  bool capitals;    // outside a session's own marks, only in capitals
};
constexpr Command kCommands[] = {
    {"auth", CommandSecret::kAuth, true, false},
    {"authenticate", CommandSecret::kSASL, true, false},
    {"auth2", CommandSecret::kUserThenPw, false, false},
    {"login", CommandSecret::kUserThenPw, true, true},
    {"pass", CommandSecret::kAll, true, true},
    {"masterauth", CommandSecret::kOnly, false, false},
    {"requirepass", CommandSecret::kOnly, false, false},
    {"sentinel-pass", CommandSecret::kOnly, false, false},
    {"auth-pass", CommandSecret::kSecondOfTwo, false, false},
    {"setuser", CommandSecret::kACLRules, false, false},
    {"authinfo", CommandSecret::kAfterPass, false, false},
    {"add_user", CommandSecret::kUserThenPw, false, false},
    {"changeuserpassword", CommandSecret::kUserThenPw, false, false},
    {"change_password", CommandSecret::kUserThenPw, false, false},
    {"authenticate_user", CommandSecret::kUserThenPw, false, false},
};

// Where only a log's prefix tells a command from prose, whether its
// argument reads as a password: encoded-looking, and not what such a line
// goes on with instead (an address, a number, a time, a path, a
// "name=value" pair of its own: "LOGIN bob 10.0.0.1", "AUTH 401 /admin",
// "type=AUTH id=7f3a").
bool WeakCommandPassword(std::string_view w) {
  constexpr std::size_t kMinPassword = 6;  // "ssh2", "md5" are words of a line
  if (w.size() < kMinPassword || !LooksEncoded(w)) return false;
  if (std::all_of(w.begin(), w.end(),
                  [](char c) { return (c >= '0' && c <= '9') || In(".:/-", c); }))
    return false;
  if (w.front() == '/') return false;
  const std::size_t eq = w.find('=');
  if (eq != std::string_view::npos && eq > 0 && eq + 1 < w.size() &&
      std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                  [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return false;
  return true;
}

}  // namespace

// Credentials in the words of a protocol command, wherever the command
// stands in a line and however it is written:
//   as sent on a console or in a transcript: "AUTH default S",
//   "127.0.0.1:6379> AUTH S", "C: a001 LOGIN bob S", "USER bob" then
//   "PASS S", "HELLO 3 AUTH default S SETNAME x", "MIGRATE ... AUTH S KEYS k",
//   "ACL SETUSER bob on >S", "masterauth S" (a comment after it or not);
//   after a log line's own prefix ("2026-12-17T01:00:00Z redis: AUTH S",
//   "cmd=AUTH S", "FTP command: \"PASS S\"");
//   as a cache's monitor quotes its words ("\"AUTH\" \"S\"");
//   in the cache's wire form ("*2\r\n$4\r\nAUTH\r\n$1\r\nS"), with its line
//   breaks as they are or written as escapes;
//   and SASL's "AUTH PLAIN <b64>", "AUTH LOGIN" and then the user and the
//   password in base64, each alone on a line (a server's "334" prompt
//   between).
// The command's words are read as the protocol reads them: a word that
// reads as prose too ("auth", "pass", "login") counts only where a
// command stands (a line's start, past a writer's mark or a prompt, after
// a tag, a quote or "="), and a sentence ("mail: AUTH failed for bob, 535")
// has more words than the command takes. Where only a log's prefix tells
// a command from prose, the password must look encoded, or follow the
// cache's "default" user; a prompt, a tag, the monitor's quotes and the
// wire form tell a command for sure.
// at: where the first scan saw "auth", "pass", "login" or "setuser" in
// any case.
void ProtocolCommands(std::string_view text, const std::vector<std::size_t>& at_words,
                      std::vector<Span>& spans) {
  NV_LOGMASK_PASS("ProtocolCommands");
  constexpr std::size_t kMaxArgs = 8, kMaxWord = 20, kContext = 512;
  const std::size_t n = text.size();
  auto word_byte = [](char c) { return AlnumByte(c) || c == '-' || c == '_'; };
  auto line_break = [&](std::size_t i) { return LineBreakAt(text, i); };
  auto equal_lower = [&](Span w, std::string_view lower) {
    return w.end - w.begin == lower.size() &&
           std::equal(lower.begin(), lower.end(),
                      text.begin() + static_cast<std::ptrdiff_t>(w.begin),
                      [](char a, char c) { return a == Lower(c); });
  };
  // The word that ends before b on its line, past blanks and quotes.
  auto word_before = [&](std::size_t b) {
    std::size_t e = b;
    while (e > 0 && (Blank(text[e - 1]) || text[e - 1] == '"' || text[e - 1] == '\'')) --e;
    std::size_t s = e;
    while (s > 0 && e - s < kMaxWord && word_byte(text[s - 1])) --s;
    return Span{s, e};
  };
  auto all_of = [&](Span w, auto pred) {
    return w.end > w.begin && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(w.begin),
                                          text.begin() + static_cast<std::ptrdiff_t>(w.end), pred);
  };
  // Where a word that tells a command stands before it on its line:
  // "MIGRATE" (whose AUTH and AUTH2 close the command) and the cache's
  // console run with its flags ("redis-cli -h h AUTH S"). Each is looked
  // for once, the first time a command may belong to one.
  using Places = std::optional<std::vector<std::size_t>>;
  Places migrates, consoles;
  auto earlier = [&](Places& places, std::initializer_list<std::string_view> spellings,
                     std::size_t b, bool wire) {
    if (!places) {
      places.emplace();
      for (std::string_view w : spellings) {
        for (std::size_t p = Find(text, w); p != std::string_view::npos; p = Find(text, w, p + 1))
          places->push_back(p);
      }
      std::sort(places->begin(), places->end());
    }
    auto it = std::lower_bound(places->begin(), places->end(), b);
    if (it == places->begin()) return false;
    const std::size_t p = *--it;
    if (b - p > kContext || (p > 0 && word_byte(text[p - 1]))) return false;
    for (std::size_t q = p; q < b; ++q) {
      // In the wire form each word has a line of its own, and the next
      // command opens with its count of words ("*3").
      if (!wire && (text[q] == '\n' || text[q] == '\r')) return false;
      if (wire && text[q] == '*' && q > 0 &&
          (text[q - 1] == '\n' || (q >= 2 && text[q - 2] == '\\' && text[q - 1] == 'n')))
        return false;
    }
    return true;
  };
  auto in_migrate = [&](std::size_t b, bool wire) {
    return earlier(migrates, {"MIGRATE", "migrate"}, b, wire);
  };
  // In the wire form, where the "$" of the length before the word at b
  // stands ("$4\r\nAUTH"), or npos.
  auto length_before = [&](std::size_t b) -> std::size_t {
    for (std::size_t k = 1; k <= 4; k *= 2) {  // "\n", "\r\n", "\n" or "\r\n" as escapes
      if (b < k || line_break(b - k) != k) continue;
      std::size_t d = b - k;
      while (d > 0 && b - k - d < 4 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
      if (d < b - k && d > 0 && text[d - 1] == '$') return d - 1;
    }
    return std::string_view::npos;
  };
  // In the wire form, the word before the one at b, on the line before
  // its length; empty when there is none.
  auto wire_before = [&](std::size_t b) -> Span {
    const std::size_t dollar = length_before(b);
    if (dollar == std::string_view::npos) return {b, b};
    for (std::size_t k = 4; k >= 1; k /= 2) {
      if (dollar < k || line_break(dollar - k) != k) continue;
      const std::size_t e = dollar - k;
      std::size_t s = e;
      while (s > 0 && e - s <= kMaxWord && text[s - 1] != '\n' && text[s - 1] != '\r' &&
             !(s >= 2 && text[s - 2] == '\\' && In("nr", text[s - 1])))
        --s;
      return e - s <= kMaxWord ? Span{s, e} : Span{b, b};
    }
    return {b, b};
  };

  std::size_t done = 0;  // a command's words are read once
  for (std::size_t at : at_words) {
    if (at < done) continue;
    // The whole word the needle stands in: "masterauth", "AUTH2", "auth-pass".
    std::size_t b = at, e = at;
    // A line break written as an escape ends the word before ("\\nAUTH").
    while (b > 0 && at - b < kMaxWord && word_byte(text[b - 1]) &&
           !(b >= 2 && text[b - 2] == '\\' && In("nr", text[b - 1])))
      --b;
    while (e < n && e - b <= kMaxWord && word_byte(text[e])) ++e;
    const Span cmd{b, e};
    const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& k) { return equal_lower(cmd, k.word); });
    if (c == std::end(kCommands)) continue;
    const char before = b > 0 ? text[b - 1] : '\n';
    const std::size_t after_break = line_break(e);
    // The wire form: the command's length on the line before ("$4").
    const bool wire = after_break > 0 && length_before(b) != std::string_view::npos;
    // The word before another, as the command's form writes them.
    auto before_word = [&](std::size_t w) { return wire ? wire_before(w) : word_before(w); };
    // Each word in quotes: the monitor's form ("AUTH" "S"), or a client's
    // call or list ('AUTH', 'S'), not a member of an object
    // ({"event":"AUTH","user":"bob"}).
    const bool quoted = [&] {
      if ((before != '"' && before != '\'') || e >= n || text[e] != before) return false;
      std::size_t s = b - 1, z = e + 1;
      while (s > 0 && Blank(text[s - 1])) --s;
      while (z < n && Blank(text[z])) ++z;
      return !(s > 0 && text[s - 1] == ':') && !(z < n && text[z] == ':');
    }();
    // A list tells no command for sure: ["auth", "blocked", "sqli"] is tags;
    // a client library's list of a command in capitals does ('AUTH', 'S').
    const bool listed = quoted && [&] {
      std::size_t i = e + 1;
      while (i < n && Blank(text[i])) ++i;
      return i < n && text[i] == ',';
    }();
    const bool capital = all_of(cmd, [](char ch) { return ch < 'a' || ch > 'z'; });
    // A method called with the user and the password: a database shell's
    // db.auth("bob", "S") or db.changeUserPassword("bob", "S"), a mail or
    // file client library's server.login(USER, 'S'), a cache client's
    // r.auth("S"), PHP's $imap->login('bob', 'S'). The password is the
    // last argument given by place, a string; the user may be a name of the
    // program's (a variable, an attribute), arguments given by name
    // (username="bob") may follow, and a call may go on over lines.
    const bool method = before == '.' || (before == '>' && b >= 2 && text[b - 2] == '-');
    if ((c->word == "auth" || c->word == "login" || c->word == "changeuserpassword") && method &&
        e < n && text[e] == '(') {
      constexpr std::size_t kMaxCall = 256;
      std::vector<std::optional<Span>> call_args;  // a string's characters, or none for a name
      bool named = false;                          // an argument given by name came
      std::size_t i = e + 1;
      auto gap = [&] {
        while (i < n && i - e < kMaxCall && (Blank(text[i]) || text[i] == '\n' || text[i] == '\r'))
          ++i;
      };
      while (call_args.size() < 3 && i - e < kMaxCall) {
        gap();
        if (!call_args.empty()) {
          if (i >= n || text[i] != ',') break;
          ++i;
          gap();
        }
        if (i >= n) break;
        if (text[i] == '"' || text[i] == '\'') {
          const char q = text[i];
          std::size_t z = i + 1;
          while (z < n && text[z] != q && line_break(z) == 0)
            z += text[z] == '\\' && z + 1 < n ? 2 : 1;
          if (z >= n || text[z] != q) break;
          call_args.emplace_back(Span{i + 1, z});
          i = z + 1;
          continue;
        }
        std::size_t z = i;
        // A name of the program's: "USER", "self.user", PHP's "$user".
        while (z < n && z - i <= kMaxWord * 2 && (word_byte(text[z]) || In(".$", text[z]))) ++z;
        if (z == i) break;
        i = z;
        // "username=" and what it is given: not counted among the places.
        if (i < n && text[i] == '=' && !(i + 1 < n && text[i + 1] == '=')) {
          ++i;
          gap();
          if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const char q = text[i];
            std::size_t y = i + 1;
            while (y < n && text[y] != q && line_break(y) == 0)
              y += text[y] == '\\' && y + 1 < n ? 2 : 1;
            if (y >= n || text[y] != q) break;
            i = y + 1;
          } else {
            const std::size_t from = i;
            while (i < n && i - from <= kMaxWord * 2 && (word_byte(text[i]) || In(".$", text[i])))
              ++i;
          }
          named = true;
          continue;
        }
        if (named) break;  // a place after a name: not a call read this way
        call_args.emplace_back(std::nullopt);
      }
      gap();
      const bool closed = i < n && text[i] == ')';
      const bool alone = call_args.size() == 1 && c->word == "auth";
      if (closed && (call_args.size() == 2 || alone) && call_args.back())
        spans.push_back(*call_args.back());
      continue;
    }
    if (!wire && !quoted && !(e < n && Blank(text[e]))) continue;
    // Where the words of a command stand, and what tells a command for sure.
    std::size_t mark = b;
    while (mark > 0 && b - mark < 8 && Blank(text[mark - 1])) --mark;
    const char lead = mark > 0 ? text[mark - 1] : '\n';
    const Span prev = before_word(b);
    // An IMAP client's tag before its command: "a001", "A1", "7", ".".
    const bool imap = c->word == "login" || c->word == "authenticate";
    // Where a command may stand: a line's start, past a writer's mark or a
    // prompt, after a quote, "=" or a bracket.
    auto command_lead = [&](char ch) { return In("\n\r:>]\"'=|([{,;`", ch); };
    const char tag_lead = [&] {
      std::size_t s = prev.begin;
      while (s > 0 && Blank(text[s - 1])) --s;
      return s > 0 ? text[s - 1] : '\n';
    }();
    const bool tag = imap && prev.end > prev.begin && prev.end - prev.begin <= 8 &&
                     all_of(prev, [](char ch) { return AlnumByte(ch) || ch == '.'; }) &&
                     std::any_of(text.begin() + static_cast<std::ptrdiff_t>(prev.begin),
                                 text.begin() + static_cast<std::ptrdiff_t>(prev.end),
                                 [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
    // A tag that opens its line, or follows who speaks ("C:") or a prompt,
    // tells a command for sure; after a quote or "=" it stands where one may.
    const bool tagged = tag && In("\n\r:>", tag_lead);
    const bool prompt = lead == '>';
    const bool command_place = command_lead(lead) || (tag && command_lead(tag_lead)) ||
                               (mark >= 2 && text[mark - 2] == '\\' && In("nr", lead));
    const bool hello = c->secret == CommandSecret::kAuth &&
                       all_of(prev, [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                       equal_lower(before_word(prev.begin), "hello");
    const bool migrate = (c->word == "auth" || c->word == "auth2") && in_migrate(b, wire);
    // The console's own command line: its command follows its flags (not
    // a message the console wrote: "redis-cli: auth failed").
    const bool console = !wire && lead != ':' && c->secret == CommandSecret::kAuth &&
                         earlier(consoles, {"redis-cli"}, b, false);
    const bool sure = !c->plain_word || wire || (quoted && (!listed || capital)) || prompt ||
                      tagged || hello || migrate || console;
    if (c->plain_word && !sure && !command_place) continue;
    if (c->capitals && !sure && !all_of(cmd, [](char ch) { return ch < 'a' || ch > 'z'; }))
      continue;
    if (c->secret == CommandSecret::kACLRules && !equal_lower(prev, "acl")) continue;

    // The command's arguments, as the protocol reads them. A sentence has
    // more words than a command takes, but where the words before tell the
    // command, its arguments run on: an ACL rule's list, MIGRATE's keys.
    const std::size_t most =
        hello || migrate || c->secret == CommandSecret::kACLRules ? n : kMaxArgs;
    // ">" adds a password and "<" removes one, both in the clear; "#" and
    // "!" give its SHA-256.
    auto acl_rule = [&](const Span& w) {
      if (w.end - w.begin >= 2 && In("><#!", text[w.begin])) spans.push_back({w.begin + 1, w.end});
    };
    // The first arguments are kept; an ACL rule past them is read as it is met.
    std::vector<Span> args;
    std::size_t count = 0;
    bool literal = false;  // an argument sent as IMAP's literal tells the command for sure
    auto take = [&](Span w) {
      ++count;
      if (args.size() <= kMaxArgs) {
        args.push_back(w);
      } else if (c->secret == CommandSecret::kACLRules) {
        acl_rule(w);
      }
    };
    std::size_t end = e;
    if (wire) {
      for (std::size_t i = e; count <= most;) {
        const std::size_t k = line_break(i);
        if (k == 0 || i + k >= n || text[i + k] != '$') break;
        std::size_t d = i + k + 1;
        while (d < n && text[d] >= '0' && text[d] <= '9') ++d;
        const std::size_t k2 = line_break(d);
        if (d == i + k + 1 || k2 == 0) break;
        std::size_t a = d + k2, z = a;
        while (z < n && line_break(z) == 0) ++z;
        take({a, z});
        i = end = z;
      }
    } else {
      // A quote that opens before the command, or before its tag, closes
      // its words.
      const char opening = before == '"' || before == '\'' ? before : tag ? tag_lead : '\0';
      const char enclosing = !quoted && (opening == '"' || opening == '\'') ? opening : '\0';
      std::size_t i = e + (quoted ? 1 : 0);
      while (count <= most) {
        while (i < n && Blank(text[i])) ++i;
        if (quoted && i < n && text[i] == ',') {
          ++i;
          while (i < n && Blank(text[i])) ++i;
        }
        // Quoted words take quoted arguments only; one that names a member
        // says an object, not a command.
        if (quoted && (i >= n || text[i] != before)) break;
        if (i >= n || line_break(i) > 0 || text[i] == enclosing) break;
        // Quoted words end where the quotes do: "['AUTH', 'S'] sent".
        if (quoted && text[i] != '"' && text[i] != '\'') break;
        // A comment after the command: "# ", not a password that starts with "#".
        if (text[i] == '#' && !args.empty() && (i + 1 == n || Blank(text[i + 1]))) break;
        if (text[i] == '"' || text[i] == '\'') {
          const char q = text[i];
          std::size_t z = i + 1;
          while (z < n && text[z] != q && line_break(z) == 0)
            z += text[z] == '\\' && z + 1 < n ? 2 : 1;
          if (z >= n || text[z] != q) {  // unclosed: the rest of the line
            take({i + 1, z});
            i = z;
            break;
          }
          take({i + 1, z});
          i = z + 1;
          std::size_t y = i;
          while (y < n && Blank(text[y])) ++y;
          if (quoted && y < n && text[y] == ':') {
            count = 0;
            break;
          }
          continue;
        }
        std::size_t z = i;
        while (z < n && !Blank(text[z]) && line_break(z) == 0 && text[z] != enclosing) ++z;
        // A shell's operator ends the command ("add_user bob S && ...").
        const std::string_view w = text.substr(i, z - i);
        if (w == "&&" || w == "||" || w == "|" || w == ";") break;
        take({i, z});
        // IMAP's literal: "{12}" at the line's end, and its 12 bytes open
        // the next line ("{12+}" when the client does not wait). In a
        // transcript ("C: a001 LOGIN bob {12}") the server's continuation
        // may stand between ("S: + Ready"), and the bytes follow the
        // client's mark.
        i = z;
        std::size_t k = line_break(z);
        if (imap && k > 0 && tagged && tag_lead != '\n' && tag_lead != '\r') {
          auto past_mark = [&](std::size_t q) {
            std::size_t m = q;
            while (m < n && !Blank(text[m]) && line_break(m) == 0) ++m;
            const std::string_view mw = text.substr(q, m - q);
            const bool mark = !mw.empty() && (mw.back() == ':' || mw.find_first_not_of("<>-~") ==
                                                                      std::string_view::npos);
            return mark && m < n && Blank(text[m]) ? m + 1 : q;
          };
          std::size_t q = past_mark(z + k);
          if (q < n && text[q] == '+' &&
              (q + 1 >= n || Blank(text[q + 1]) || line_break(q + 1) > 0)) {
            while (q < n && line_break(q) == 0) ++q;
            q += line_break(q);
            q = past_mark(q);
          }
          k = q - z;
        }
        if (imap && k > 0 && w.size() >= 3 && w.front() == '{' && w.back() == '}') {
          const std::string_view digits = w.substr(1, w.size() - (w[w.size() - 2] == '+' ? 3 : 2));
          std::size_t bytes = 0;
          if (!digits.empty() && digits.size() <= 4 &&
              std::all_of(digits.begin(), digits.end(),
                          [](char ch) { return ch >= '0' && ch <= '9'; })) {
            for (char ch : digits) bytes = bytes * 10 + static_cast<std::size_t>(ch - '0');
          }
          if (bytes > 0 && z + k + bytes <= n) {
            args.back() = {z + k, z + k + bytes};
            i = z + k + bytes;
            literal = true;
          }
        }
      }
      end = i;
    }
    done = end;
    if (count == 0 || count > most) continue;
    auto word_of = [&](const Span& w) { return text.substr(w.begin, w.end - w.begin); };
    // Where only the place tells a command, a password reads as one.
    auto secret = [&](const Span& w, bool told) {
      if (w.end > w.begin && (sure || told || WeakCommandPassword(word_of(w)))) spans.push_back(w);
    };
    switch (c->secret) {
      case CommandSecret::kAuth:
      case CommandSecret::kSASL: {
        // A mechanism in small letters, as a client may send it, where a
        // command is sure ("a1 authenticate plain ..."), not in prose.
        std::string upper(word_of(args[0]).substr(0, kMaxWord));
        if (sure) {
          std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) {
            return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch;
          });
        }
        const std::string_view first = upper;
        if (SASLMechanism(first)) {
          if (count > 2) break;
          if (count == 2) {
            if (SASLMechanism(word_of(args[1]))) break;  // a capability
            spans.push_back(args[1]);
          }
          SASLResponses(text, first, count - 1, end, spans);
          break;
        }
        if (c->secret == CommandSecret::kSASL) break;
        if (hello) {
          if (count >= 2) spans.push_back(args[1]);
        } else if (migrate) {
          spans.push_back(args[0]);
        } else if (count <= 2) {
          secret(args.back(), count == 2 && word_of(args[0]) == "default");
        }
        break;
      }
      case CommandSecret::kUserThenPw:
        if (count == 2 || (migrate && count > 2)) secret(args[1], migrate || literal);
        break;
      case CommandSecret::kAll:
        // A password with blanks where the command is sure; where only the
        // place tells it, one word ("PASS src/a.test.js (5.1 s)" is a test
        // runner's result).
        if (count == 1 || (sure && count <= 4)) {
          for (const Span& w : args) spans.push_back(w);
        }
        break;
      case CommandSecret::kAfterPass:
        if (count >= 2 && count <= 5 && equal_lower(args[0], "pass")) {
          for (std::size_t k = 1; k < count; ++k) spans.push_back(args[k]);
        }
        break;
      // "CONFIG SET requirepass S maxmemory 1gb", "SENTINEL SET m auth-pass S":
      // a setting's value follows its name, whatever follows it.
      case CommandSecret::kOnly:
        if (count == 1 || equal_lower(prev, "set")) spans.push_back(args[0]);
        break;
      case CommandSecret::kSecondOfTwo:
        if (equal_lower(before_word(prev.begin), "set")) {
          spans.push_back(args[0]);
        } else if (count == 2) {
          spans.push_back(args[1]);
        }
        break;
      case CommandSecret::kACLRules:
        for (std::size_t k = 1; k < args.size(); ++k) acl_rule(args[k]);
        break;
    }
  }
}

}  // namespace nv::logmask::internal
