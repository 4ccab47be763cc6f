// Readings of a text other than as it stands, each masked as any text, what
// is found there hiding the bytes it was read from: lookalike characters
// folded, percent-escapes and their kin decoded, Lua's decimal escapes.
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

// The names of a credential in other scripts that are read as their
// English names: a small allowed set, not every language. Password:
// Russian and Ukrainian "пароль", Spanish "contraseña", Polish "hasło",
// Chinese "密码"/"密碼"/"口令", Japanese "パスワード", Korean "비밀번호";
// token: Russian "токен", Chinese "令牌"; secret: Russian "секрет",
// Chinese "密钥". (German and French names in Latin letters are
// SecretWord's.) Cyrillic in small letters, capitalised and in capitals;
// the ASCII letters of a Latin name in any case.
struct Translation {
  std::string_view text;  // as written, its wide letters in one case
  std::size_t wide_at;    // where its first byte beyond ASCII stands
  std::string_view as;
};
// clang-format off
constexpr Translation kTranslations[] = {
    {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 0, "password"},  // пароль
    {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 0, "password"},  // Пароль
    {"\xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC", 0, "password"},  // ПАРОЛЬ
    {"\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD", 0, "token"},               // токен
    {"\xD0\xA2\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD", 0, "token"},               // Токен
    {"\xD0\xA2\xD0\x9E\xD0\x9A\xD0\x95\xD0\x9D", 0, "token"},               // ТОКЕН
    {"\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82", 0, "secret"},    // секрет
    {"\xD0\xA1\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82", 0, "secret"},    // Секрет
    {"\xD0\xA1\xD0\x95\xD0\x9A\xD0\xA0\xD0\x95\xD0\xA2", 0, "secret"},    // СЕКРЕТ
    {"contrase\xC3\xB1" "a", 8, "password"},                                       // contraseña
    {"contrase\xC3\x91" "a", 8, "password"},                                       // CONTRASEÑA
    {"has\xC5\x82o", 3, "password"},                                               // hasło
    {"HAS\xC5\x81O", 3, "password"},                                               // HASŁO
    {"\xE5\xAF\x86\xE7\xA0\x81", 0, "password"},                                 // 密码
    {"\xE5\xAF\x86\xE7\xA2\xBC", 0, "password"},                                 // 密碼
    {"\xE5\x8F\xA3\xE4\xBB\xA4", 0, "password"},                                 // 口令
    {"\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89", 0,
     "password"},                                                                     // パスワード
    {"\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8", 0, "password"},  // 비밀번호
    {"\xE4\xBB\xA4\xE7\x89\x8C", 0, "token"},                                   // 令牌
    {"\xE5\xAF\x86\xE9\x92\xA5", 0, "secret"},                                  // 密钥
};
// clang-format on

// The translated name whose first wide byte is text[i], if one is there.
const Translation* TranslatedNameAt(std::string_view text, std::size_t i) {
  for (const Translation& t : kTranslations) {
    if (i < t.wide_at || text.size() - (i - t.wide_at) < t.text.size()) continue;
    const std::string_view at = text.substr(i - t.wide_at, t.text.size());
    if (at.substr(t.wide_at) != t.text.substr(t.wide_at)) continue;
    if (std::equal(t.text.begin(), t.text.begin() + static_cast<std::ptrdiff_t>(t.wide_at),
                   at.begin(), [](char a, char b) { return Lower(a) == Lower(b); }))
      return &t;
  }
  return nullptr;
}

}  // namespace

// Characters a reader reads as ASCII, or does not see, folded: no-break
// and other wide spaces read as a blank; the soft hyphen, zero-width
// characters and the byte-order mark drop out; fullwidth ASCII reads as
// ASCII; an overlong encoding of an ASCII byte (what "%C0%BD" decodes to)
// reads as that byte; Cyrillic letters drawn as Latin ones read as those
// where a run of them touches a Latin letter ("p\u0430ssword"), so that
// words of Cyrillic text stay as they are; a credential's name in another
// script reads as its English name (kTranslations). The folded text, with where
// each of its bytes came from in *from (one more entry: text's end);
// nullopt when nothing folds.
std::optional<std::string> FoldLookalikes(std::string_view text, std::vector<std::size_t>* from) {
  NV_LOGMASK_PASS("FoldLookalikes");
  auto latin = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  // The Latin letter a Cyrillic one at i is drawn as, or 0.
  auto cyrillic = [&](std::size_t i) -> char {
    if (i + 1 >= text.size()) return 0;
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    if (a == 0xD0) {
      switch (b) {
        case 0x90:
          return 'A';
        case 0x92:
          return 'B';
        case 0x95:
          return 'E';
        case 0x9A:
          return 'K';
        case 0x9C:
          return 'M';
        case 0x9D:
          return 'H';
        case 0x9E:
          return 'O';
        case 0xA0:
          return 'P';
        case 0xA1:
          return 'C';
        case 0xA2:
          return 'T';
        case 0xA5:
          return 'X';
        case 0xB0:
          return 'a';
        case 0xB5:
          return 'e';
        case 0xBE:
          return 'o';
        default:
          return 0;
      }
    }
    if (a == 0xD1) {
      switch (b) {
        case 0x80:
          return 'p';
        case 0x81:
          return 'c';
        case 0x83:
          return 'y';
        case 0x85:
          return 'x';
        case 0x95:
          return 's';
        case 0x96:
          return 'i';
        case 0x98:
          return 'j';
        default:
          return 0;
      }
    }
    return 0;
  };
  // Nothing is copied before the first character that folds: most text
  // beyond ASCII holds none.
  std::string out;
  bool changed = false;
  const std::size_t n = text.size();
  auto emit = [&](char c, std::size_t at) {
    if (!changed) return;
    out.push_back(c);
    from->push_back(at);
  };
  auto start = [&](std::size_t at) {
    if (changed) return;
    changed = true;
    out.assign(text.substr(0, at));
    from->resize(at);
    for (std::size_t k = 0; k < at; ++k) (*from)[k] = k;
  };
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      emit(text[i], i);
      ++i;
      continue;
    }
    if (auto t = c >= 0xC0 ? TranslatedNameAt(text, i) : nullptr) {
      // Read as the English name it translates; the ASCII letters before
      // its first wide one were passed on already and are taken back.
      const std::size_t b = i - t->wide_at;
      if (changed) {
        out.resize(out.size() - t->wide_at);
        from->resize(from->size() - t->wide_at);
      } else {
        start(b);
      }
      for (char a : t->as) emit(a, b);
      i = b + t->text.size();
      continue;
    }
    const auto c1 = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto c2 = i + 2 < n ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (cyrillic(i) != 0) {
      // A run of lookalikes, folded when a Latin letter stands at either end.
      std::size_t e = i;
      while (cyrillic(e) != 0) e += 2;
      const bool touches = (i > 0 && latin(static_cast<unsigned char>(text[i - 1]))) ||
                           (e < n && latin(static_cast<unsigned char>(text[e])));
      if (touches) start(i);
      for (std::size_t k = i; k < e; k += 2) {
        if (touches) {
          emit(cyrillic(k), k);
        } else {
          emit(text[k], k);
          emit(text[k + 1], k + 1);
        }
      }
      i = e;
      continue;
    }
    // What the character at i reads as (-1: nothing) and its length; 0
    // when it reads as itself.
    int as = -1;
    std::size_t len = 0;
    if (c == 0xC2 && c1 == 0xA0) {
      as = ' ';
      len = 2;
    } else if (c == 0xC2 && c1 == 0xAD) {
      len = 2;
    } else if ((c == 0xC0 || c == 0xC1) && (c1 & 0xC0) == 0x80) {
      as = ((c & 1) << 6) | (c1 & 0x3F);
      len = 2;
    } else if (c == 0xE0 && c1 == 0x80 && (c2 & 0xC0) == 0x80) {
      as = c2 & 0x3F;
      len = 3;
    } else if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF)) {
      as = ' ';
      len = 3;  // the wide spaces
    } else if ((c == 0xE2 && c1 == 0x80 && c2 >= 0x8B && c2 <= 0x8D) ||
               (c == 0xE2 && c1 == 0x81 && c2 == 0xA0) || (c == 0xEF && c1 == 0xBB && c2 == 0xBF)) {
      len = 3;  // zero-width
    } else if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) {
      as = ' ';
      len = 3;
    } else if (c == 0xEF && ((c1 == 0xBC && c2 >= 0x81 && c2 <= 0xBF) ||
                             (c1 == 0xBD && c2 >= 0x80 && c2 <= 0x9E))) {
      as = 0x21 + ((c1 - 0xBC) << 6) + c2 - 0x81;
      len = 3;  // U+FF01..U+FF5E: "!".."~"
    }
    if (len == 0) {
      emit(text[i], i);
      ++i;
      continue;
    }
    start(i);
    if (as >= 0) emit(static_cast<char>(as), i);
    i += len;
  }
  if (!changed) return std::nullopt;
  from->push_back(n);
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// An HTML character reference at i ("&quot;", "&#34;", "&#x22;") for a
// character of ASCII: its length, and the character in *byte; 0 when none.
std::size_t EntityAt(std::string_view text, std::size_t i, char* byte) {
  constexpr std::size_t kMaxEntity = 8;
  const std::size_t semi = text.substr(i, kMaxEntity).find(';');
  if (semi == std::string_view::npos || semi < 3) return 0;
  std::string_view name = text.substr(i + 1, semi - 1);
  constexpr std::pair<std::string_view, char> kNamed[] = {
      {"quot", '"'}, {"apos", '\''}, {"amp", '&'},    {"lt", '<'},
      {"gt", '>'},   {"colon", ':'}, {"equals", '='}, {"sol", '/'}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      *byte = c;
      return semi + 1;
    }
  }
  if (name[0] != '#') return 0;
  unsigned code = 0;
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  for (char d : digits) {
    int v = HexDigit(d);
    if (v < 0 || (!hex && v > 9)) return 0;
    code = code * (hex ? 16 : 10) + static_cast<unsigned>(v);
  }
  if (code == 0 || code >= 0x80) return 0;
  *byte = static_cast<char>(code);
  return semi + 1;
}

namespace {

// The byte an escape at i stands for ("%3D", nginx's "\x3D", "&quot;"),
// with its length; 0 when no escape starts there.
std::size_t EscapeAt(std::string_view text, std::size_t i, char* byte) {
  if (text[i] == '&') return EntityAt(text, i, byte);
  std::size_t h = 0;
  if (text[i] == '%') {
    h = i + 1;
  } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
    h = i + 2;
  } else {
    return 0;
  }
  if (h + 2 > text.size()) return 0;
  int hi = HexDigit(text[h]), lo = HexDigit(text[h + 1]);
  if (hi < 0 || lo < 0) return 0;
  *byte = static_cast<char>(hi * 16 + lo);
  return h + 2 - i;
}

// Where a run of encoded text stops: a blank, a line break, a quote, an
// angle bracket, a backslash that escapes nothing here.
bool RunStop(std::string_view text, std::size_t i) {
  char unused;
  return In(" \t\r\n\"'<>`", text[i]) || (text[i] == '\\' && EscapeAt(text, i, &unused) == 0);
}

}  // namespace

// Percent-escapes, nginx's "\xHH", HTML's character references and "+" for
// a blank, as a reader (and the server, or a browser) reads them: each run of text that holds one
// is decoded and masked as any text, and what is found there hides the bytes it was decoded from
// ("pass%77ord=x", a key uploaded as "-----BEGIN+PRIVATE+KEY-----%0D%0A...").
// A run of "+" alone is read only where the text holds something to look
// for (plus): "+" is common in base64, and without a marker nothing in the
// decoded run is found.
// blocks: the text's PEM blocks in order; their base64 is no encoded text
// ("+" is a digit of it, not a blank), and each is judged whole already.
void EncodedRuns(std::string_view text, bool plus, const Reading& r,
                 const std::vector<Span>& blocks, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("EncodedRuns");
  const char* base = text.data();
  auto next_of = [&](char c, std::size_t from) -> std::size_t {
    if (from >= text.size()) return text.size();
    const void* hit = std::memchr(base + from, c, text.size() - from);
    return hit == nullptr ? text.size() : static_cast<const char*>(hit) - base;
  };
  std::size_t pct = next_of('%', 0), bs = next_of('\\', 0), amp = next_of('&', 0);
  std::size_t pl = plus ? next_of('+', 0) : text.size();
  // Past a run or a block, each marker is looked for again only if it
  // stands behind: searched again from where it already stands ahead, a
  // text of many short runs and no '%' would be read whole for each run.
  auto move_past = [&](std::size_t from) {
    if (pct < from) pct = next_of('%', from);
    if (bs < from) bs = next_of('\\', from);
    if (amp < from) amp = next_of('&', from);
    if (plus && pl < from) pl = next_of('+', from);
  };
  std::size_t done = 0;  // runs end at or before it
  std::string decoded;
  std::vector<std::size_t> from;  // decoded byte -> its first encoded byte
  std::vector<Span> found;
  std::size_t next_block = 0;
  while (true) {
    std::size_t i = std::min({pct, bs, amp, pl});
    if (i >= text.size()) break;
    while (next_block < blocks.size() && blocks[next_block].end <= i) ++next_block;
    if (next_block < blocks.size() && blocks[next_block].begin <= i) {
      done = std::max(done, blocks[next_block].end);
      move_past(done);
      continue;
    }
    char byte;
    const bool marker = text[i] == '+' || EscapeAt(text, i, &byte) != 0;
    if (!marker || i < done) {
      if (i == pct) pct = next_of('%', i + 1);
      if (i == bs) bs = next_of('\\', i + 1);
      if (i == amp) amp = next_of('&', i + 1);
      if (i == pl) pl = next_of('+', i + 1);
      continue;
    }
    std::size_t b = i;
    while (b > done && !RunStop(text, b - 1)) --b;
    std::size_t e = i;
    const std::size_t limit = next_block < blocks.size() ? blocks[next_block].begin : text.size();
    while (e < limit && !RunStop(text, e)) {
      std::size_t len = EscapeAt(text, e, &byte);
      e += len == 0 ? 1 : len;
    }
    e = std::min(e, limit);
    decoded.clear();
    from.clear();
    for (std::size_t k = b; k < e;) {
      from.push_back(k - b);
      std::size_t len = EscapeAt(text, k, &byte);
      if (len == 0) byte = text[k] == '+' ? ' ' : text[k];
      decoded.push_back(byte);
      k += len == 0 ? 1 : len;
    }
    from.push_back(e - b);
    found.clear();
    Collect(decoded, Reading{r.decodings + 1, true, false}, found);
    for (const auto& f : found) spans.push_back({b + from[f.begin], b + from[f.end]});
    done = e;
    move_past(e);
  }
}

namespace {

// A terminal's control sequence after its introducer ("ESC ["), as
// ECMA-48 shapes it: parameters, intermediates and one final byte. Its
// length from i, 0 when none stands there; colour codes are short.
std::size_t ControlSequenceAt(std::string_view text, std::size_t i) {
  constexpr std::size_t kMaxSequence = 24;
  if (i >= text.size() || text[i] != '[') return 0;
  for (std::size_t k = i + 1; k < text.size() && k - i < kMaxSequence; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x40 && c <= 0x7E) return k + 1 - i;
    if (c < 0x20 || c > 0x3F) return 0;
  }
  return 0;
}

bool StartsWithNoCase(std::string_view text, std::size_t i, std::string_view with) {
  if (text.size() - i < with.size()) return false;
  for (std::size_t k = 0; k < with.size(); ++k) {
    char c = text[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != with[k]) return false;
  }
  return true;
}

// The length of a tag that parts lines in a page at i ("<br>", "<br />",
// "</p>", "<td>", in any case, with no attributes), 0 when none stands
// there: a small set of HTML's, not every tag (an XML element's "<value>"
// is part of its document's shape).
std::size_t MarkupBreakAt(std::string_view text, std::size_t i) {
  std::size_t k = i + 1;
  if (k < text.size() && text[k] == '/') ++k;
  for (std::string_view name : {"br", "p", "div", "pre", "li", "tr", "td", "th"}) {
    if (!StartsWithNoCase(text, k, name)) continue;
    std::size_t e = k + name.size();
    if (e < text.size() && text[e] == ' ') ++e;
    if (e < text.size() && text[e] == '/') ++e;
    if (e < text.size() && text[e] == '>') return e + 1 - i;
  }
  return 0;
}

// A "\\u" escape at i of a character beyond ASCII (a surrogate's half
// excepted): the UTF-8 bytes it stands for in utf8, their count; 0 when
// none stands there.
std::size_t WideUnicodeEscapeAt(std::string_view text, std::size_t i, char* utf8) {
  if (text.size() - i < 5 || text[i] != 'u') return 0;
  unsigned code = 0;
  for (std::size_t k = i + 1; k < i + 5; ++k) {
    const char c = text[k];
    const unsigned digit = c >= '0' && c <= '9'                     ? c - '0'
                           : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                    : 16;
    if (digit == 16) return 0;
    code = code * 16 + digit;
  }
  if (code < 0x80 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | code >> 6);
    utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  utf8[0] = static_cast<char>(0xE0 | code >> 12);
  utf8[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
  utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

}  // namespace

std::size_t EscapeAfterBackslashes(std::string_view text, std::size_t i, char* byte) {
  if (i >= text.size()) return 0;
  struct Form {
    std::string_view spelling;
    char stands_for;  // 0: an escape character opening a control sequence
  };
  static constexpr Form kForms[] = {
      {"n", '\n'},     {"r", '\r'},     {"t", '\t'},   {"u000a", '\n'},
      {"u000d", '\r'}, {"u0009", '\t'}, {"x0a", '\n'}, {"x0d", '\r'},
      {"x09", '\t'},   {"012", '\n'},   {"015", '\r'}, {"011", '\t'},
      {"u001b", 0},    {"x1b", 0},      {"033", 0},    {"e", 0},
  };
  for (const Form& f : kForms) {
    if (!StartsWithNoCase(text, i, f.spelling)) continue;
    const std::size_t after = i + f.spelling.size();
    if (f.stands_for != 0) {
      *byte = f.stands_for;
      return f.spelling.size();
    }
    if (const std::size_t sequence = ControlSequenceAt(text, after)) {
      *byte = 0;
      return f.spelling.size() + sequence;
    }
  }
  return 0;
}

// Line breaks and tabs as a program wrote them into a string it printed
// (Python's repr, a JSON string, a C string, a JSON string inside one): read
// as the characters they stand for, so that a name after one is a word of
// its own, as it is to whoever reads the text ("...\\nabuseipdb_apikey=..."
// names an API key after a line break; a syslog daemon writes "#012", a
// form "%0A", markup "&#10;"). A
// terminal's colour codes are no
// text to whoever reads it, and read as nothing ("ESC[1mapi_keyESC[0m=").
// A whole run of backslashes belongs to the escape after it: each level of
// quoting doubles it. The text as it stands is read too (Collect), since a
// value may hold a backslash of its own.
std::optional<std::string> EscapedBreaksRead(std::string_view text,
                                             std::vector<EscapeMark>* marks) {
  NV_LOGMASK_PASS("EscapedBreaksRead");
  const char* base = text.data();
  const std::size_t n = text.size();
  auto next_of = [&](char c, std::size_t from) -> std::size_t {
    if (from >= n) return n;
    const void* hit = std::memchr(base + from, c, n - from);
    return hit == nullptr ? n : static_cast<const char*>(hit) - base;
  };
  std::string out;
  std::size_t copied = 0;  // text before it is in out
  auto read_as = [&](std::size_t at, std::size_t end, std::string_view as) {
    if (marks->empty()) out.reserve(n);
    out.append(text.substr(copied, at - copied));
    marks->push_back({out.size(), as.size(), at, end - at});
    out.append(as);
    copied = end;
  };
  auto read = [&](std::size_t at, std::size_t end, char byte) {
    read_as(at, end, byte != 0 ? std::string_view(&byte, 1) : std::string_view());
  };
  std::size_t bs = next_of('\\', 0), esc = next_of('\x1b', 0), hash = next_of('#', 0);
  std::size_t pct = next_of('%', 0), amp = next_of('&', 0), tag = next_of('<', 0);
  // Each finder looked for again only once it stands behind.
  auto move_past = [&](std::size_t from) {
    if (bs < from) bs = next_of('\\', from);
    if (esc < from) esc = next_of('\x1b', from);
    if (hash < from) hash = next_of('#', from);
    if (pct < from) pct = next_of('%', from);
    if (amp < from) amp = next_of('&', from);
    if (tag < from) tag = next_of('<', from);
  };
  while (true) {
    const std::size_t at = std::min({bs, esc, hash, pct, amp, tag});
    if (at >= n) break;
    std::size_t end = at + 1;  // where the look goes on
    if (at == tag) {
      // Markup's line breaks ("<br>", "</p>"): a key pasted into a page
      // keeps its lines so, a name after one is a word of its own.
      if (const std::size_t len = MarkupBreakAt(text, at)) {
        read(at, at + len, '\n');
        end = copied;
      }
    } else if (at == pct || at == amp) {
      // A break percent-encoded ("%0A") or as a character reference
      // ("&#10;"), as forms, URLs and markup carry one.
      char byte = 0;
      const std::size_t len = at == pct ? EscapeAt(text, at, &byte) : EntityAt(text, at, &byte);
      if (len != 0 && (byte == '\n' || byte == '\r' || byte == '\t')) {
        read(at, at + len, byte);
        end = copied;
      }
    } else if (at == esc) {
      if (const std::size_t sequence = ControlSequenceAt(text, at + 1)) {
        read(at, at + 1 + sequence, 0);
        end = copied;
      }
    } else if (at == hash) {
      // A syslog daemon's escape of a control character: "#012", octal.
      char byte = 0;
      const std::size_t len =
          text.compare(at + 1, 1, "0") == 0 ? EscapeAfterBackslashes(text, at + 1, &byte) : 0;
      if (len != 0) {
        read(at, at + 1 + len, byte);
        end = copied;
      }
    } else {
      std::size_t run = at;
      while (run < n && text[run] == '\\') ++run;
      char byte = 0;
      char utf8[3];
      if (const std::size_t len = EscapeAfterBackslashes(text, run, &byte)) {
        read(at, run + len, byte);
        end = copied;
      } else if (const std::size_t wide = WideUnicodeEscapeAt(text, run, utf8)) {
        // A letter beyond ASCII as JSON encoders that write ASCII only
        // escape it ("\u043f\u0430..." for a credential's name in
        // Russian): read as the letter, which the names in other scripts
        // and the lookalike folding know.
        read_as(at, run + 5, std::string_view(utf8, wide));
        end = copied;
      } else {
        end = run;
      }
    }
    move_past(end);
  }
  if (marks->empty()) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::size_t BeforeEscapesRead(const std::vector<EscapeMark>& marks, std::size_t at) {
  // The last escape read at or before at; between escapes, bytes stand
  // one for one.
  auto after = std::upper_bound(marks.begin(), marks.end(), at,
                                [](std::size_t v, const EscapeMark& m) { return v < m.read_at; });
  if (after == marks.begin()) return at;
  const EscapeMark& m = *std::prev(after);
  if (at < m.read_at + m.read_len) return m.at;
  return m.at + m.len + (at - m.read_at - m.read_len);
}

// JSON quoted inside a string that is itself quoted ("\\\"password\\\":"):
// each pass reads one level of quoting, as a reader who decodes the outer
// string does, so a member's name two levels deep is read at one: every
// backslash pair read as one backslash and a backslash before a quote as
// nothing, other escapes left as they stand. With where each of its bytes
// came from in *from (one more entry: text's end).
std::optional<std::string> QuotingLevelRead(std::string_view text, std::vector<std::size_t>* from) {
  NV_LOGMASK_PASS("QuotingLevelRead");
  if (Find(text, "\\\\\\\"") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  from->clear();
  from->reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out.push_back(text[i + 1]);
      from->push_back(i);
      i += 2;
      continue;
    }
    out.push_back(text[i]);
    from->push_back(i);
    ++i;
  }
  from->push_back(text.size());
  return out;
}

// Lua's decimal escapes ("\112assword" for "password"), each of a printable
// character (a regular expression's "\1" is none): the text with them read,
// with where each of its bytes came from in *from (one more entry: text's
// end); nullopt when none stands in text.
std::optional<std::string> DecimalEscapesRead(std::string_view text,
                                              std::vector<std::size_t>* from) {
  NV_LOGMASK_PASS("DecimalEscapesRead");
  constexpr std::size_t kMaxDigits = 3;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Most texts hold no backslash before a digit: found by memchr alone.
  std::size_t start = text.size();
  for (const void* hit = std::memchr(text.data(), '\\', text.size()); hit != nullptr;) {
    const std::size_t at = static_cast<const char*>(hit) - text.data();
    if (at + 1 < text.size() && digit(text[at + 1])) {
      start = at;
      break;
    }
    hit = std::memchr(text.data() + at + 1, '\\', text.size() - at - 1);
  }
  if (start == text.size()) return std::nullopt;
  std::string out;
  bool changed = false;
  for (std::size_t i = start; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && digit(text[i + 1])) {
      unsigned code = 0;
      std::size_t k = i + 1;
      for (; k < text.size() && k - i <= kMaxDigits && digit(text[k]); ++k)
        code = code * 10 + static_cast<unsigned>(text[k] - '0');
      if (code >= 0x20 && code < 0x7F) {
        if (!changed) {
          out.assign(text.substr(0, i));
          from->resize(i);
          for (std::size_t j = 0; j < i; ++j) (*from)[j] = j;
          changed = true;
        }
        out.push_back(static_cast<char>(code));
        from->push_back(i);
        i = k;
        continue;
      }
    }
    if (changed) {
      out.push_back(text[i]);
      from->push_back(i);
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  from->push_back(text.size());
  return out;
}

}  // namespace nv::logmask::internal
