// A name and its value apart by blanks alone (netrc, listings,
// configuration lines), and a CSV table's credential columns.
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

// A CSV header on the line that starts at line: the columns it names a
// credential, hidden in the rows below it as long as they have the
// header's number of fields. Returns where the last row it read ends (the
// header's end when none), so that no line is read twice.
std::size_t CSVColumns(std::string_view text, std::size_t line, NextStop& eol_at,
                       std::vector<Span>& spans) {
  constexpr std::size_t kMaxHeader = 1024;
  const std::size_t end = eol_at.From(line);
  std::string_view header = text.substr(line, end - line);
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (header.size() > kMaxHeader || header.find(',') == std::string_view::npos) return end;
  auto field_char = [](char c) { return AlnumChar(c) || In("_- ", c); };
  if (!std::all_of(header.begin(), header.end(), [&](char c) { return c == ',' || field_char(c); }))
    return end;
  std::vector<std::size_t> columns;
  std::size_t fields = 0;
  for (std::size_t fb = 0; fb <= header.size(); ++fields) {
    const std::size_t fe = std::min(header.find(',', fb), header.size());
    if (IsSecretName(header.substr(fb, fe - fb))) columns.push_back(fields);
    fb = fe + 1;
  }
  if (columns.empty()) return end;
  std::size_t row = end + 1, last = end;
  for (; row < text.size(); row = last + 1) {
    const std::size_t row_end = eol_at.From(row);
    std::string_view r = text.substr(row, row_end - row);
    if (r.ends_with('\r')) r.remove_suffix(1);
    if (static_cast<std::size_t>(std::count(r.begin(), r.end(), ',')) + 1 != fields) break;
    std::size_t column = 0;
    for (std::size_t fb = 0; fb <= r.size(); ++column) {
      const std::size_t fe = std::min(r.find(',', fb), r.size());
      if (std::find(columns.begin(), columns.end(), column) != columns.end())
        PushValue(text, {row + fb, row + fe}, spans);
      fb = fe + 1;
    }
    last = row_end;
  }
  return last;
}

// A password's name glued to what it opens, which prose does not write
// ("rootpw", "bindpwd", "adminpass"; "bypass" is prose).
bool GluedPassword(std::string_view name) {
  const std::string k = LowerCopy(name);
  return k.size() > 4 && (k.ends_with("pw") || k.ends_with("pwd") || k.ends_with("pass")) &&
         internal::JudgeNameWords(k) == internal::NameWords::kCredential;
}

}  // namespace

// A name and its value apart by blanks alone ("machine h login bob
// password S" in a netrc file, "aws_secret_access_key S" in a listing,
// "  password S" on a configuration line). Prose writes words after these
// names too, so a blank pair counts where a reader takes it for one: the
// name is a credential word or an identifier that names a credential
// (with a "_", "-" or digit in it, no word of prose), and the value is
// all that follows the name on its line, or follows netrc's words, or has
// the mix of a secret. Also the commands whose password is one of their
// words (htpasswd in batch mode, chpasswd's input) and a CSV table's
// credential column.
// names: where the first scan saw a word of a secret name.
void NamedWords(std::string_view text, const std::vector<std::size_t>& names,
                std::vector<Span>& spans) {
  NV_LOGMASK_PASS("NamedWords");
  NextStop eol_at(text, "\n"), word_at(text, " \t\r\n\"'`");
  // Finders that only move on, as names do: made when first asked.
  std::optional<LastBefore> line_at, machine_at, login_at, mysqladmin_at;
  auto on_line = [&](std::optional<LastBefore>& word, std::string_view spelling, std::size_t b) {
    return OnLineBefore(text, line_at, word, spelling, b);
  };
  std::size_t done = 0;      // the end of the last name judged
  std::size_t csv_done = 0;  // lines before it were read as a table's
  auto equal_fold = [](std::string_view w, std::string_view lower) {
    return w.size() == lower.size() && std::equal(w.begin(), w.end(), lower.begin(),
                                                  [](char a, char b) { return Lower(a) == b; });
  };
  for (std::size_t at : names) {
    if (at < done) continue;
    // A run of dashes ("KEY-----") ends a name.
    const std::size_t stop = std::min(text.size(), at + 64);
    std::size_t e = at;
    while (e < stop && NameWordChar(text[e])) {
      if (text[e] == '-' && e + 1 < stop && text[e + 1] == '-') break;
      ++e;
    }
    done = e;
    // "name=", "name:", "name = " and the like are other passes'.
    const bool blank = e < text.size() && Blank(text[e]);
    if (!blank && e < text.size() && text[e] != ',' && text[e] != '\r' && text[e] != '\n') continue;
    std::size_t v = e;
    while (v < text.size() && Blank(text[v])) ++v;
    if (blank && (v >= text.size() || text[v] == '=' || text[v] == ':')) continue;
    // A flag after the name ("--password --verbose") is CommandFlags', but
    // for the programs below ("htpasswd -b", both end in "passwd").
    const bool passwd = text.substr(at, e - at) == "passwd";
    if (blank && text[v] == '-' && !passwd) continue;
    std::size_t b = at;
    while (b > 0 && at - b <= 64 && NameWordChar(text[b - 1])) --b;
    if (b > 0 && !In(" \t\r\n\"'`([{,;/", text[b - 1])) continue;
    if (text[b] == '-') continue;  // a flag is CommandFlags'
    const std::string_view name = text.substr(b, e - b);
    if (passwd && (equal_fold(name, "htpasswd") || equal_fold(name, "mosquitto_passwd"))) {
      BatchPassword(text, e, eol_at, spans);
      continue;
    }
    // "openssl passwd -6 -salt s X" hashes X, its last word; "mysqladmin
    // ... password X" sets X.
    if (blank && (equal_fold(name, "passwd") || equal_fold(name, "password"))) {
      std::size_t p = b;
      while (p > 0 && Blank(text[p - 1])) --p;
      constexpr std::string_view kOpenssl = "openssl";
      bool ran = false;
      if (passwd) {
        ran = p >= kOpenssl.size() && text.substr(p - kOpenssl.size(), kOpenssl.size()) == kOpenssl;
      } else {
        ran = on_line(mysqladmin_at, "mysqladmin", b);
      }
      if (ran) {
        std::optional<Span> last;
        for (const Span& w : CommandWords(text, e, eol_at)) {
          if (text[w.begin] == '-' && passwd) continue;
          last = w;
          if (!passwd) break;  // mysqladmin's password is the next word
        }
        if (last && last->end > last->begin) spans.push_back(*last);
        continue;
      }
    }
    if (passwd && equal_fold(name, "chpasswd")) {
      ChpasswdInput(text, b, e, eol_at, spans);
      continue;
    }
    if (!blank) {
      if ((b == 0 || text[b - 1] == '\n' || text[b - 1] == ',') && b >= csv_done) {
        std::size_t line = b;
        while (line > 0 && b - line < 1024 && text[line - 1] != '\n') --line;
        if (line == 0 || text[line - 1] == '\n') csv_done = CSVColumns(text, line, eol_at, spans);
      }
      continue;
    }
    const bool word = equal_fold(name, "password") || equal_fold(name, "passwd") ||
                      equal_fold(name, "passphrase") || equal_fold(name, "secret") ||
                      equal_fold(name, "token") || GluedPassword(name);
    const bool identifier = !word && !name.ends_with('-') && !Contains(name, "--") &&
                            std::any_of(name.begin(), name.end(), [](char c) {
                              return c == '_' || c == '-' || (c >= '0' && c <= '9');
                            });
    if (!word && !identifier) continue;
    if (In("-\r\n", text[v])) continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    const std::size_t value_end = value ? std::min(value->end + 1, text.size()) : word_at.From(v);
    if (!value) value = Span{v, value_end};
    if (value->end <= value->begin) continue;
    // An nginx directive's argument (";" ends it), a variable and an
    // address are configuration, judged by the directives' own passes.
    const std::string_view shown = text.substr(value->begin, value->end - value->begin);
    if (shown.ends_with(';') || shown.starts_with('$') || Contains(shown, "://")) continue;
    // The line around the pair.
    std::size_t line = b;
    while (line > 0 && Blank(text[line - 1])) --line;
    const bool opens_line = line == 0 || text[line - 1] == '\n';
    std::size_t rest = value_end;
    while (rest < text.size() && (Blank(text[rest]) || text[rest] == '\r')) ++rest;
    const bool ends_line = rest == text.size() || text[rest] == '\n';
    bool pair = (opens_line && ends_line) || SecretShaped(shown);
    if (!pair) {
      // netrc's words before it on its line ("machine h login bob").
      pair = on_line(machine_at, "machine ", b) || on_line(login_at, "login ", b);
    }
    if (pair && IsSecretName(name)) PushValue(text, *value, spans);
  }
}

}  // namespace nv::logmask::internal
