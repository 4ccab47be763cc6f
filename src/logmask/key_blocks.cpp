// Private key blocks and certificates, PuTTY's private lines.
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

// PuTTY's key file names how many lines its private part takes.
void PuttyPrivateLines(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("PuttyPrivateLines");
  constexpr std::string_view kMarker = "Private-Lines:";
  for (std::size_t at = Find(text, kMarker); at != std::string_view::npos;
       at = Find(text, kMarker, at + kMarker.size())) {
    std::size_t p = at + kMarker.size();
    while (p < text.size() && Blank(text[p])) ++p;
    std::size_t count = 0, d = p;
    while (d < text.size() && d - p < 4 && text[d] >= '0' && text[d] <= '9')
      count = count * 10 + static_cast<std::size_t>(text[d++] - '0');
    if (d == p) continue;
    std::size_t line = d;
    while (line < text.size() && BreakAt(text, line) == 0) ++line;
    for (std::size_t k = 0; k < count && line < text.size(); ++k) {
      std::size_t b = line + BreakAt(text, line), e = b;
      while (e < text.size() && BreakAt(text, e) == 0 && text[e] != '"') ++e;
      if (e > b) spans.push_back({b, e});
      line = e;
      if (line < text.size() && text[line] == '"') break;
    }
  }
}

// Private key blocks and certificates. A key block cut short (an excerpt's
// end) is hidden to the end of the text: its first lines are as secret as
// the rest.
// blocks: every block BEGIN to END, in order, those hidden and the public
// ones (a certificate request, a public key) that stay.
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks) {
  NV_LOGMASK_PASS("PemBlocks");
  constexpr std::string_view kBegin = "-----BEGIN ", kCert = "CERTIFICATE-----",
                             kKeyEnd = "PRIVATE KEY-----", kEnd = "-----END ";
  NextText cert_end(text, "-----END CERTIFICATE-----"), key_end(text, kKeyEnd);
  for (std::size_t at = Find(text, kBegin); at != std::string_view::npos;
       at = Find(text, kBegin, at + 1)) {
    std::size_t label = at + kBegin.size();
    std::size_t close = Find(text.substr(0, std::min(text.size(), label + 64)), "-----", label);
    if (close == std::string_view::npos) continue;
    std::string_view header = text.substr(label, close + 5 - label);
    std::size_t end = text.size();
    if (header == kCert) {
      std::size_t e = cert_end.From(close + 5);
      if (e == text.size()) continue;
      end = e + kEnd.size() + kCert.size();
    } else if (header.ends_with(kKeyEnd) &&
               std::all_of(header.begin(), header.end() - kKeyEnd.size(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
               })) {
      // The first "PRIVATE KEY-----" after the header that closes an END
      // line; with none the rest of the text.
      for (std::size_t e = key_end.From(close + 5); e < text.size(); e = key_end.From(e + 1)) {
        std::size_t b = e;
        while (b > close && e - b <= 64 && text[b - 1] != '-') --b;
        if (b >= 5 && text.compare(b - 5, kEnd.size(), kEnd) == 0) {
          end = e + kKeyEnd.size();
          break;
        }
      }
    } else if (header.size() > 5 && Contains(header, "PRIVATE KEY") &&
               std::all_of(header.begin(), header.end() - 5, [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
               })) {
      // Another label that says private key ("PGP PRIVATE KEY BLOCK"):
      // up to its own END line, or the rest of the text.
      std::string end_line = std::string(kEnd) + std::string(header);
      std::size_t e = Find(text, end_line, close + 5);
      if (e != std::string_view::npos) end = e + end_line.size();
    } else {
      // Public material: kept, and its base64 is no key's body.
      std::string end_line = std::string(kEnd) + std::string(header);
      std::size_t e = Find(text, end_line, close + 5);
      if (e == std::string_view::npos) continue;
      blocks.push_back({at, e + end_line.size()});
      at = e + end_line.size() - 1;
      continue;
    }
    spans.push_back({at, end});
    blocks.push_back({at, end});
    at = end - 1;
  }
}

}  // namespace nv::logmask::internal
