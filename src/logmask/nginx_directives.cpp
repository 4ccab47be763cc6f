// nginx directives that carry a credential: a header, parameter or
// variable set to one (a table), a signing secret.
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

// The nginx directives that carry a credential, and which of their
// arguments it is; more_set_headers and the like take "Name: value" and are
// ColonPairs'.
enum class Carries {
  kNamedValue,  // a header, parameter or variable name, then its value
  kAll,         // every argument: a signing secret inside an expression
  kSecond,      // the second argument: an HMAC's key
};
struct Directive {
  std::string_view name;
  Carries carries;
};
constexpr Directive kDirectives[] = {
    {"proxy_set_header", Carries::kNamedValue}, {"grpc_set_header", Carries::kNamedValue},
    {"fastcgi_param", Carries::kNamedValue},    {"uwsgi_param", Carries::kNamedValue},
    {"scgi_param", Carries::kNamedValue},       {"add_header", Carries::kNamedValue},
    {"add_trailer", Carries::kNamedValue},      {"set", Carries::kNamedValue},
    {"secure_link_md5", Carries::kAll},         {"secure_link_secret", Carries::kAll},
    {"set_hmac_sha1", Carries::kSecond},        {"set_hmac_sha256", Carries::kSecond},
};

}  // namespace

std::optional<Arg> NginxArg(std::string_view text, std::size_t i) {
  while (i < text.size() && (Blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i >= text.size() || In(";{}", text[i])) return std::nullopt;
  if (text[i] == '"' || text[i] == '\'') {
    char q = text[i];
    std::size_t e = i + 1;
    while (e < text.size() && text[e] != q) e += text[e] == '\\' ? 2 : 1;
    e = std::min(e, text.size());
    return Arg{i + 1, e, std::min(e + 1, text.size())};
  }
  std::size_t e = i;
  while (e < text.size() && !In(" \t;\r\n", text[e])) e += text[e] == '\\' ? 2 : 1;
  e = std::min(e, text.size());
  return Arg{i, e, e};
}

// Whether a directive's name can stand at at: after a delimiter (also a
// quote, as nginx's own messages quote a directive) and before a blank or a
// line break.
bool DirectiveAt(std::string_view text, std::size_t at, std::size_t len) {
  if (at > 0 && !std::strchr(" \t\r\n;{}\"'", text[at - 1])) return false;
  std::size_t after = at + len;
  return after < text.size() && (Blank(text[after]) || text[after] == '\r' || text[after] == '\n');
}

// proxy_set_header Authorization "Basic ..."; set $api_token "..."; and
// their kind: the value argument, and everything else up to the
// directive's end on the value's line when the value is left unquoted.
void HeaderDirectives(std::string_view text, unsigned triggers, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("HeaderDirectives");
  // Each directive but "set" has a "_" followed by "se", "pa", "he", "tr",
  // "li" or "hm": most texts have few "_".
  bool any = false;
  for (std::size_t u = text.find('_'); !any && u != std::string_view::npos;
       u = text.find('_', u + 1)) {
    std::string_view next = text.substr(u + 1, 2);
    any = next == "se" || next == "pa" || next == "he" || next == "tr" || next == "li" ||
          next == "hm";
  }
  for (const auto& d : kDirectives) {
    // A directive is looked for where its trigger is: a secret name for the
    // named values, "set " for set, the signing directives' own names.
    bool set = d.name == "set";
    unsigned need = set ? (kSet | kName) : d.carries == Carries::kNamedValue ? kName : kSigning;
    if ((triggers & need) != need || (!set && !any)) continue;
    NextStop directive_end(text, ";\r\n"), statement_end(text, ";{}");
    for (std::size_t at = Find(text, d.name); at != std::string_view::npos;
         at = Find(text, d.name, at + d.name.size())) {
      if (!DirectiveAt(text, at, d.name.size())) continue;
      std::size_t after = at + d.name.size();
      if (d.carries == Carries::kAll) {
        auto first = NginxArg(text, after);
        if (!first) continue;
        std::size_t end = statement_end.From(first->begin);
        while (end > first->begin && In(" \t\r\n\"'", text[end - 1])) --end;
        if (end > first->begin) spans.push_back({first->begin, end});
        continue;
      }
      auto name = NginxArg(text, after);
      if (!name) continue;
      std::string_view n = text.substr(name->begin, name->end - name->begin);
      if (d.carries == Carries::kSecond) {
        auto key = NginxArg(text, name->next);
        if (key && key->end > key->begin) spans.push_back({key->begin, key->end});
        continue;
      }
      if (d.name == "set") {
        if (!n.starts_with('$')) continue;
        n.remove_prefix(1);
      }
      if (!IsSecretName(n)) continue;
      auto value = NginxArg(text, name->next);
      if (!value) continue;
      std::size_t end = value->end;
      if (value->begin == value->next) {  // unquoted: up to the ";" on its line
        end = std::max(end, directive_end.From(end));
        while (end > value->begin && Blank(text[end - 1])) --end;
      }
      if (end > value->begin) spans.push_back({value->begin, end});
    }
  }
}

}  // namespace nv::logmask::internal
