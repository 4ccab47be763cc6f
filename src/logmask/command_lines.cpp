// Command lines: flags with a secret name, the one-letter password flags
// of the programs that read them so (a table), and the programs that take
// a password as one of their words.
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

// "--api-key X", "--password 'X'": a command line's flag with a secret name
// and the word after it ("--api-key=X" is FormFields'); "--user name:X"
// and "--proxy-user name:X" (curl's) hide what follows the colon. Flags of
// one dash and a word ("-storepass X", "-passout pass:X") are read the
// same way; those of one letter are ShortFlags'.
void CommandFlags(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("CommandFlags");
  NextStop word_at(text, " \t\r\n\"'`;&|"), eol_at(text, "\n");
  // After a blank, as a command line spells them, or opening the text (an
  // argument list on its own).
  for (std::size_t at = text.starts_with("-") ? 0 : Find(text, " -"); at != std::string_view::npos;
       at = Find(text, " -", at + 1)) {
    if (text[at] == ' ') ++at;
    const bool long_flag = at + 1 < text.size() && text[at + 1] == '-';
    std::size_t n = at + (long_flag ? 2 : 1), ne = n;
    while (ne < text.size() && ne - n <= 64 && TokenChar(text[ne])) ++ne;
    if (ne == n || ne >= text.size() || (!long_flag && ne - n < 2)) continue;
    std::string_view flag = text.substr(n, ne - n);
    const bool user = long_flag && (flag == "user" || flag == "proxy-user");
    if (!Blank(text[ne]) && !(user && text[ne] == '=')) continue;
    if (!user && !IsSecretName(flag)) continue;
    std::size_t v = ne + (text[ne] == '=' ? 1 : 0);
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size() || text[v] == '-') continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    if (!value) value = Span{v, word_at.From(v)};
    if (user) {
      std::size_t colon = text.substr(value->begin, value->end - value->begin).find(':');
      if (colon == std::string_view::npos) continue;
      value->begin += colon + 1;
    }
    PushValue(text, *value, spans);
  }
}

namespace {

// The one-letter flags that carry a password, by the program that reads
// them so: a table, since the same letter is a port, a path or a switch to
// other programs. The program stands earlier on the flag's line (its name
// or a longer one that holds it: "mysqldump", "ldapsearch", "mosquitto_pub").
// How a program reads its flag's value: attached ("-pX"), apart ("-p X"),
// or either, as getopt reads every flag that takes one.
enum class FlagValue { kAttached, kApart, kEither };
struct FlagProgram {
  char flag;
  FlagValue value;
  std::string_view program;
};
// clang-format off
constexpr FlagProgram kFlagPrograms[] = {
    {'p', FlagValue::kEither, "mysql"},
    {'p', FlagValue::kEither, "mariadb"},
    {'p', FlagValue::kAttached, "7z"},
    {'p', FlagValue::kEither, "sshpass"},
    {'p', FlagValue::kEither, " login"},  // a registry's: docker, podman, helm registry login -p X
    {'a', FlagValue::kApart, "redis-cli"},
    {'w', FlagValue::kEither, "ldap"},
    {'k', FlagValue::kApart, "openssl"},  // attached, "-keyform" and its kin
    {'P', FlagValue::kApart, "zip"},
    {'P', FlagValue::kApart, "mosquitto_"},
    {'P', FlagValue::kApart, "sqlcmd"},
    {'P', FlagValue::kEither, "ipmitool"},
    {'p', FlagValue::kEither, "mongo"},  // mongosh, mongodump, mongorestore
    {'p', FlagValue::kApart, "rabbitmqadmin"},
    {'p', FlagValue::kAttached, "unrar"},
};
// clang-format on

}  // namespace

// curl -u name:X (and -U, its proxy's; Samba's tools -U name%X, lftp's
// -u name,X), and the flags of kFlagPrograms.
void ShortFlags(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("ShortFlags");
  NextStop word_at(text, " \t\r\n\"'`;&|"), eol_at(text, "\n");
  std::optional<LastBefore> line;
  // Each program's finder, made when a flag first asks for it.
  std::array<std::optional<LastBefore>, std::size(kFlagPrograms)> programs;
  std::optional<LastBefore> lftp;
  auto on_line = [&](std::optional<LastBefore>& program, std::string_view name, std::size_t at) {
    return OnLineBefore(text, line, program, name, at);
  };
  // A flag is a word of its own: after a blank or a tab, or quoted as an
  // argument list or an audit record writes it ("-a", a2="-pX").
  for (std::size_t at = Find(text, "-"); at != std::string_view::npos;
       at = Find(text, "-", at + 1)) {
    if (at == 0 || !In(" \t\"'", text[at - 1])) continue;
    const char quote = In("\"'", text[at - 1]) ? text[at - 1] : '\0';
    std::size_t f = at + 1;
    if (f >= text.size()) break;
    const char c = text[f];
    if (!In("uUpPawk", c)) continue;
    std::size_t v = f + 1;
    const bool attached =
        v < text.size() && !Blank(text[v]) && !In("\r\n", text[v]) && text[v] != quote;
    if (!attached && quote != '\0') {
      // The list's next string: past the flag's closing quote and a comma.
      if (v >= text.size() || text[v] != quote) continue;
      ++v;
      while (v < text.size() && (Blank(text[v]) || text[v] == ',')) ++v;
      if (v >= text.size() || text[v] != quote) continue;
    }
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size() || In("-\r\n", text[v])) continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    if (!value) value = Span{v, word_at.From(v)};
    if (c == 'u' || c == 'U') {
      std::string_view word = text.substr(value->begin, value->end - value->begin);
      std::size_t cut = word.find(':');
      if (cut != std::string_view::npos && word.substr(cut).starts_with("://")) continue;
      if (cut == std::string_view::npos) cut = word.find('%');
      if (cut == std::string_view::npos) {
        cut = word.find(',');
        if (cut != std::string_view::npos && !on_line(lftp, "lftp", at))
          cut = std::string_view::npos;
      }
      if (cut == std::string_view::npos) continue;
      value->begin += cut + 1;
    } else {
      bool takes = false;
      for (std::size_t k = 0; k < std::size(kFlagPrograms) && !takes; ++k) {
        const FlagProgram& fp = kFlagPrograms[k];
        const bool form =
            fp.value == FlagValue::kEither || (fp.value == FlagValue::kAttached) == attached;
        takes = fp.flag == c && form && on_line(programs[k], fp.program, at);
      }
      if (!takes) continue;
    }
    if (value->end > value->begin) spans.push_back(*value);
  }
}

// The words of one command, from at to the end of its line, to a shell
// operator or to the close of the substitution or subshell it runs in
// ("$(openssl passwd -6 X)", "`...`"): [begin, end) of each, quotes left
// out of quoted ones.
std::vector<Span> CommandWords(std::string_view text, std::size_t at, NextStop& eol_at) {
  std::vector<Span> words;
  const std::size_t eol = eol_at.From(at);
  constexpr std::size_t kMaxWords = 32;
  while (at < eol && words.size() < kMaxWords) {
    while (at < eol && (Blank(text[at]) || text[at] == '\r')) ++at;
    if (at >= eol || In(";|&<>)`", text[at])) break;
    if (auto q = QuotedAt(text, at, eol_at)) {
      words.push_back(*q);
      at = std::min(eol, q->end + 1);
      continue;
    }
    std::size_t e = at;
    while (e < eol && !Blank(text[e]) && !In("\r;|&<>)`\"'", text[e])) ++e;
    words.push_back({at, e});
    at = e;
  }
  return words;
}

// htpasswd in batch mode ("-b", with others in one cluster: "-bc", "-nbB")
// takes the password from its command line, as the last of its words
// after the file and the user (after the user alone with "-n"): the rule
// is the program's own, so it holds whatever the words are.
void BatchPassword(std::string_view text, std::size_t after, NextStop& eol_at,
                   std::vector<Span>& spans) {
  bool batch = false;
  std::size_t positional = 0;
  Span last{0, 0};
  for (const Span& w : CommandWords(text, after, eol_at)) {
    std::string_view word = text.substr(w.begin, w.end - w.begin);
    if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
      batch |= word.find('b') != std::string_view::npos;
      continue;
    }
    ++positional;
    last = w;
  }
  if (batch && positional >= 2 && last.end > last.begin) spans.push_back(last);
}

// "user:password" lines fed to chpasswd on its command line: what an echo
// or printf before the pipe into it prints, or a here-string after it.
void ChpasswdInput(std::string_view text, std::size_t b, std::size_t e, NextStop& eol_at,
                   std::vector<Span>& spans) {
  auto after_colon = [&](Span w) {
    const std::size_t colon = text.substr(w.begin, w.end - w.begin).find(':');
    if (colon != std::string_view::npos && w.begin + colon + 1 < w.end)
      spans.push_back({w.begin + colon + 1, w.end});
  };
  std::size_t v = e;
  while (v < text.size() && Blank(text[v])) ++v;
  if (text.compare(v, 3, "<<<") == 0) {
    auto words = CommandWords(text, v + 3, eol_at);
    if (!words.empty()) after_colon(words.front());
    return;
  }
  // Back over blanks and one "|" (with "sudo" or a path before the name).
  std::size_t p = b;
  constexpr std::size_t kReach = 256;
  while (p > 0 && b - p < kReach && text[p - 1] != '|' && text[p - 1] != '\n') --p;
  if (p == 0 || text[p - 1] != '|') return;
  std::size_t line = p - 1;
  while (line > 0 && p - line < kReach && text[line - 1] != '\n') --line;
  std::optional<Span> last;
  for (const Span& w : CommandWords(text, line, eol_at)) {
    if (w.end >= p) break;
    last = w;
  }
  if (last) after_colon(*last);
}

}  // namespace nv::logmask::internal
