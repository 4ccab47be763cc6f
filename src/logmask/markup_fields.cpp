// Markup's fields (<input type="password" value=...>, XML entries named
// as credentials) and multipart form fields with a secret name.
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

// <input type="password" value="x">, <meta name="csrf-token" content="x">:
// an element whose type, name, id or autocomplete says credential keeps
// its value (or content) attribute off the node, whatever the order. XML
// configuration names its entries the same way (<add key="DbPassword"
// value="x" />, <property name="password">x</property>, <entry
// key="db.password">x</entry>): an element a name or key attribute calls
// a credential loses its text as well, unless HTML makes it empty.
// HTML's elements that hold no text: what follows one is the page's.
bool VoidElement(std::string_view element) {
  const std::string e = LowerCopy(element);
  return e == "input" || e == "meta" || e == "param" || e == "link";
}

}  // namespace

void HtmlFields(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("HtmlFields");
  constexpr std::size_t kMaxTag = 2048;
  // Quotes and CDATA's end, each looked for once as the tags go on: an
  // unclosed quote in every tag would have each look to the window's end.
  NextStop double_quote(text, "\""), single_quote(text, "'");
  NextText escaped_quote(text, "\\\""), cdata_end(text, "]]>");
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    std::size_t i = lt + 1;
    while (i < text.size() && AlnumChar(text[i])) ++i;
    if (i == lt + 1) continue;
    // An XML element's name, its namespace's prefix left out
    // (<soap:Password>, <api_key>).
    std::size_t name_end = i;
    while (name_end < text.size() && (AlnumChar(text[name_end]) || In("-_:.", text[name_end])))
      ++name_end;
    std::string_view element = text.substr(lt + 1, name_end - lt - 1);
    element.remove_prefix(std::min(element.size(), element.rfind(':') + 1));
    const bool secret_element = IsSecretName(element);
    const std::size_t limit = std::min(text.size(), lt + kMaxTag);
    bool secret = false, named_secret = false;
    std::vector<Span> values;
    while (i < limit) {
      while (i < limit && (Blank(text[i]) || In("\r\n/", text[i]))) ++i;
      if (i < limit && text[i] == '>' && text[i - 1] != '/' &&
          (secret_element || (named_secret && !VoidElement(element)))) {
        // <password>x</password>: the element's text, up to the next tag;
        // text held as CDATA, or in a <value> child (<setting
        // name="Password"><value>x</value>), up to its end.
        std::size_t b = i + 1;
        while (b < text.size() && (Blank(text[b]) || In("\r\n", text[b]))) ++b;
        std::size_t e = std::string_view::npos;
        if (text.compare(b, 9, "<![CDATA[") == 0) {
          b += 9;
          e = cdata_end.From(b);
        } else if (b + 7 <= text.size() && LowerCopy(text.substr(b, 7)) == "<value>") {
          b += 7;
          e = text.find('<', b);
        } else {
          b = i + 1;
          e = text.find('<', b);
        }
        if (e == std::string_view::npos) e = text.size();
        PushValue(text, {b, e}, spans);
      }
      if (i >= limit || text[i] == '>' || text[i] == '<') break;
      std::size_t an = i;
      while (i < limit && (AlnumChar(text[i]) || In("-_:", text[i]))) ++i;
      if (i == an) {
        ++i;
        continue;
      }
      std::string attr = LowerCopy(text.substr(an, i - an));
      while (i < limit && Blank(text[i])) ++i;
      if (i >= limit || text[i] != '=') continue;
      ++i;
      while (i < limit && Blank(text[i])) ++i;
      Span value{i, i};
      if (text.compare(i, 2, "\\\"") == 0 && i + 2 <= limit) {  // inside a JSON string
        const std::size_t e = std::min(escaped_quote.From(i + 2), limit);
        value = {i + 2, e};
        i = std::min(value.end + 2, limit);
      } else if (i < limit && (text[i] == '"' || text[i] == '\'')) {
        NextStop& quote = text[i] == '"' ? double_quote : single_quote;
        const std::size_t e = std::min(quote.From(i + 1), limit);
        value = {i + 1, e};
        i = std::min(value.end + 1, limit);
      } else {
        // Unquoted: no blank, quote or angle bracket in it, as HTML reads
        // one; a "<" opens the next tag.
        while (i < limit && !Blank(text[i]) && !In("\r\n<>", text[i])) ++i;
        value = {value.begin, i};
      }
      if (attr == "type" || attr == "name" || attr == "id" || attr == "autocomplete" ||
          attr == "key") {
        const bool named = IsSecretName(text.substr(value.begin, value.end - value.begin));
        secret |= named;
        named_secret |= named && (attr == "name" || attr == "key");
      } else if ((attr == "value" || attr == "content") && value.end > value.begin) {
        values.push_back(value);
      }
    }
    if (secret) {
      for (const Span& value : values) PushValue(text, value, spans);
    }
  }
}

namespace {

// A line break as the text spells it: raw, or escaped inside a JSON string.
struct Breaks {
  std::string_view blank_line, next_part;
};
constexpr Breaks kBreaks[] = {
    {"\r\n\r\n", "\r\n--"},
    {"\n\n", "\n--"},
    {"\\r\\n\\r\\n", "\\r\\n--"},
    {"\\n\\n", "\\n--"},
};

// Whether a Content-Disposition header's field name says credential: the
// "name" parameter in any case, quoted (also as \" inside a JSON string) or
// bare, and RFC 5987's "name*=UTF-8''..."; both read through
// percent-encoding, as the server that receives the form reads them.
bool SecretDispositionName(std::string_view header) {
  for (std::size_t b = 0; b < header.size();) {
    std::size_t e = std::min(header.find(';', b), header.size());
    std::string_view param = header.substr(b, e - b);
    b = e + 1;
    while (!param.empty()) {
      if (In(" \t\r\n", param.front())) {
        param.remove_prefix(1);
      } else if (param.starts_with("\\r") || param.starts_with("\\n")) {
        param.remove_prefix(2);
      } else {
        break;
      }
    }
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = param.substr(0, eq);
    while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
    const bool extended = name.size() == 5 && name.back() == '*';
    if (extended) name.remove_suffix(1);
    if (name.size() != 4 || LowerCopy(name) != "name") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    if (value.starts_with("\\\"")) {
      value = value.substr(2, value.find("\\\"", 2) - 2);
    } else if (value.starts_with("\"")) {
      value = value.substr(1, value.find('"', 1) - 1);
    } else {
      std::size_t end = 0;
      while (end < value.size() && !In(" \t\r\n\\", value[end])) ++end;
      value = value.substr(0, end);
    }
    if (extended) {
      std::size_t q = value.find('\'');
      q = q == std::string_view::npos ? q : value.find('\'', q + 1);
      if (q != std::string_view::npos) value.remove_prefix(q + 1);
    }
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto hex = [](char c) {
        c = Lower(c);
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 &&
          hex(value[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    if (IsSecretName(decoded)) return true;
  }
  return false;
}

}  // namespace

// A multipart form field with a secret name: the part's body, from the
// blank line after its headers to the next boundary. The part's
// Content-Disposition header is read whole, lines folded onto it included.
void MultipartFields(std::string_view text, const std::vector<std::size_t>& colons,
                     std::vector<Span>& spans) {
  NV_LOGMASK_PASS("MultipartFields");
  // A part's headers are short: its blank line is looked for this far, and
  // never past the next part's header (what follows a header repeated
  // without its part is read once, not once for each).
  constexpr std::size_t kHeadersWindow = 1024;
  // The header's name before one of the text's colons, in any case.
  constexpr std::string_view kHeader = "content-disposition";
  std::vector<std::size_t> headers;  // their colons
  for (std::size_t colon : colons) {
    if (colon < kHeader.size()) continue;
    std::size_t k = 0;
    const std::size_t at = colon - kHeader.size();
    while (k < kHeader.size() && Lower(text[at + k]) == kHeader[k]) ++k;
    if (k == kHeader.size()) headers.push_back(colon);
  }
  if (headers.empty()) return;
  std::vector<NextText> next_part;
  for (const auto& b : kBreaks) next_part.emplace_back(text, b.next_part);
  Span last_cut{0, 0};  // the last body cut short inside a JSON string
  for (std::size_t k = 0; k < headers.size(); ++k) {
    const std::size_t colon = headers[k];
    const std::size_t bound =
        k + 1 < headers.size() ? headers[k + 1] - kHeader.size() : text.size();
    // The header's value, lines folded onto it included.
    const std::size_t h = colon + 1;
    const std::size_t header_limit = std::min(bound, h + kHeadersWindow);
    std::size_t header_end = h;
    while (header_end < header_limit) {
      std::size_t brk = BreakAt(text, header_end);
      if (brk == 0) {
        ++header_end;
      } else if (header_end + brk < text.size() && Blank(text[header_end + brk])) {
        header_end += brk;  // folded onto the next line
      } else {
        break;
      }
    }
    header_end = std::min(header_end, header_limit);
    if (!SecretDispositionName(text.substr(h, header_end - h))) continue;
    // The nearest blank line of any spelling ends the part's headers.
    std::size_t body = std::string_view::npos;
    const Breaks* form = nullptr;
    const std::size_t from = header_end;
    const std::string_view window =
        text.substr(from, std::min(kHeadersWindow, std::max(bound, from) - from));
    for (const auto& b : kBreaks) {
      std::size_t f = window.find(b.blank_line);
      if (f != std::string_view::npos && (body == std::string_view::npos || f < body)) {
        body = f;
        form = &b;
      }
    }
    if (form == nullptr) continue;
    std::size_t begin = from + body + form->blank_line.size();
    std::size_t end = next_part[form - kBreaks].From(begin);
    if (end == text.size() && form->blank_line.front() == '\\') {
      // Cut short (a truncated body): up to the end of the JSON string, or
      // of the text; a body that starts inside the last one ends with it.
      if (begin >= last_cut.begin && begin < last_cut.end) {
        end = last_cut.end;
      } else {
        std::size_t e = begin;
        while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
        end = std::min(e, text.size());
      }
      last_cut = {begin, end};
    }
    if (end > begin) spans.push_back({begin, end});
  }
}

}  // namespace nv::logmask::internal
