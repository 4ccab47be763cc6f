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
#include <unordered_map>
#include <vector>

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

// PuTTY's key file names how many lines its private part takes. The lines
// of one are read once: a marker among the lines an earlier one hid goes on
// from where that one stopped.
void PuttyPrivateLines(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("PuttyPrivateLines");
  constexpr std::string_view kMarker = "Private-Lines:";
  NextBreak break_at(text);
  NextStop quote_at(text, "\"");
  std::size_t done = 0;  // the end of the last line hidden
  for (std::size_t at = Find(text, kMarker); at != std::string_view::npos;
       at = Find(text, kMarker, at + kMarker.size())) {
    std::size_t p = at + kMarker.size();
    while (p < text.size() && Blank(text[p])) ++p;
    std::size_t count = 0, d = p;
    while (d < text.size() && d - p < 4 && text[d] >= '0' && text[d] <= '9')
      count = count * 10 + static_cast<std::size_t>(text[d++] - '0');
    if (d == p) continue;
    std::size_t line = std::max(break_at.From(d), done);
    for (std::size_t k = 0; k < count && line < text.size(); ++k) {
      const std::size_t b = line + BreakAt(text, line);
      std::size_t e = std::min(break_at.From(b), quote_at.From(b));
      if (e > b) spans.push_back({b, e});
      line = done = e;
      if (line < text.size() && text[line] == '"') break;
    }
  }
}

namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
// The longest label an armour line holds ("ENCRYPTED PRIVATE KEY", "PGP
// PRIVATE KEY BLOCK").
constexpr std::size_t kMaxLabel = 64;

bool ArmourLabel(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

// The text's END lines, found in one look, by their label: a block finds
// its END by a lookup, not by a search of the rest of the text (a text of
// many BEGIN lines and no END searched the whole text from each).
class EndLines {
 public:
  explicit EndLines(std::string_view text) {
    for (std::size_t at = Find(text, kEnd); at != std::string_view::npos;
         at = Find(text, kEnd, at + 1)) {
      const std::size_t label = at + kEnd.size();
      const std::size_t close =
          Find(text.substr(0, std::min(text.size(), label + kMaxLabel)), kDashes, label);
      if (close == std::string_view::npos) continue;
      const std::string_view name = text.substr(label, close - label);
      const Span line{at, close + kDashes.size()};
      by_label_[name].push_back(line);
      if (name.ends_with("PRIVATE KEY")) private_keys_.push_back(line);
    }
  }
  // The first END line of label at or after from.
  std::optional<Span> Of(std::string_view label, std::size_t from) const {
    const auto it = by_label_.find(label);
    return it == by_label_.end() ? std::nullopt : First(it->second, from);
  }
  // The first END line of any private key ("RSA PRIVATE KEY", "PRIVATE
  // KEY") at or after from.
  std::optional<Span> OfPrivateKey(std::size_t from) const { return First(private_keys_, from); }

 private:
  static std::optional<Span> First(const std::vector<Span>& lines, std::size_t from) {
    const auto it = std::lower_bound(lines.begin(), lines.end(), from,
                                     [](const Span& s, std::size_t f) { return s.begin < f; });
    if (it == lines.end()) return std::nullopt;
    return *it;
  }
  std::unordered_map<std::string_view, std::vector<Span>> by_label_;
  std::vector<Span> private_keys_;
};

}  // namespace

// Private key blocks and certificates. A key block cut short (an excerpt's
// end) is hidden to the end of the text: its first lines are as secret as
// the rest.
// blocks: every block BEGIN to END, in order, those hidden and the public
// ones (a certificate request, a public key) that stay.
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks) {
  NV_LOGMASK_PASS("PemBlocks");
  std::optional<EndLines> ends;  // looked for once, when a BEGIN needs them
  for (std::size_t at = Find(text, kBegin); at != std::string_view::npos;
       at = Find(text, kBegin, at + 1)) {
    const std::size_t label = at + kBegin.size();
    const std::size_t close =
        Find(text.substr(0, std::min(text.size(), label + kMaxLabel)), kDashes, label);
    if (close == std::string_view::npos) continue;
    const std::string_view name = text.substr(label, close - label);
    const std::size_t body = close + kDashes.size();
    if (!ends) ends.emplace(text);
    std::optional<Span> end_line;
    const bool key = ArmourLabel(name) && Contains(name, "PRIVATE KEY");
    if (key && name.ends_with("PRIVATE KEY")) {
      // Closed by the first END line of a private key of any label.
      end_line = ends->OfPrivateKey(body);
    } else {
      end_line = ends->Of(name, body);
    }
    if (!key) {
      // A certificate is hidden, other public material kept (its base64 is
      // no key's body); neither without its END line.
      if (!end_line) continue;
      if (name == "CERTIFICATE") spans.push_back({at, end_line->end});
      blocks.push_back({at, end_line->end});
      at = end_line->end - 1;
      continue;
    }
    const std::size_t end = end_line ? end_line->end : text.size();
    spans.push_back({at, end});
    blocks.push_back({at, end});
    at = std::max(at, end - 1);
  }
}

}  // namespace nv::logmask::internal
