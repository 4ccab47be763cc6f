#include "ipfeeds/restore.h"

#include <optional>

#include "base/netaddr.h"
#include "base/text.h"

namespace nv::ipfeeds {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The last of at least three white-space separated fields; nullopt with fewer.
std::optional<std::string_view> ThirdOrLastField(std::string_view line) {
  int fields = 0;
  std::string_view last;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) i++;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) i++;
    last = line.substr(start, i - start);
    fields++;
  }
  if (fields < 3) return std::nullopt;
  return last;
}

// An entry as a list of the form holds it: the network, or for single
// addresses the address written before a valid length.
std::optional<IPPrefix> ParseEntry(std::string_view entry, EntryForm form) {
  auto p = ParsePrefix(entry);
  if (!p || form == EntryForm::kNetwork) return p;
  auto ip = ParseIP(entry.substr(0, entry.find('/')));
  return IPPrefix{*ip, ip->IsV4() ? 32 : 128};
}

}  // namespace

Result<RestoreLists> ParseRestore(std::string_view body, EntryForm form, std::string_view package,
                                  std::size_t max_entries) {
  RestoreLists out{FeedLists(form), 0};
  FeedLists& lists = out.lists;
  // Repeats are dropped whenever twice the bound has piled up, so a
  // document of repeats still parses in bounded memory.
  const std::size_t compact_at = max_entries > 0 ? 2 * max_entries : 0;
  auto over = [&]() -> Status {
    lists.Normalize();
    if (max_entries > 0 && lists.size() > max_entries) {
      return Fail(Errorf(ErrorCode::kTooLarge, "{}: feed holds more than {} entries", package,
                         max_entries));
    }
    return {};
  };
  std::size_t line_no = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMaxRestoreLine) {
      return Fail(Errorf(ErrorCode::kTooLarge, "{}: restore line {} is {} bytes or longer", package,
                         line_no, kMaxRestoreLine));
    }
    line = TrimSpace(line);
    if (!line.starts_with("add ")) continue;
    auto entry = ThirdOrLastField(line);
    auto p = entry ? ParseEntry(*entry, form) : std::nullopt;
    if (!p) {
      out.skipped++;
      continue;
    }
    lists.Add(*p);
    if (compact_at > 0 && lists.size() >= compact_at) {
      if (auto st = over(); !st) return Fail(st.error());
    }
  }
  if (auto st = over(); !st) return Fail(st.error());
  return out;
}

}  // namespace nv::ipfeeds
