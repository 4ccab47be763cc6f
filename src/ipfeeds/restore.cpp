#include "ipfeeds/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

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

// A prefix length in plain decimal (no sign, no leading zero), at most max.
std::optional<int> ParseLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto v = ParseDigits<int>(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

struct Net {
  IPAddr ip;
  int bits = 0;  // within the 128-bit (IPv4-mapped) address
};

// Clears every bit after the first `bits`.
void Mask(IPAddr& ip, int bits) {
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    ip.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
}

std::optional<Net> ParseEntry(std::string_view entry, EntryForm form) {
  std::size_t slash = entry.find('/');
  auto ip = ParseIP(entry.substr(0, slash));
  if (!ip) return std::nullopt;
  Net n{*ip, 128};
  if (slash == std::string_view::npos) return n;
  auto len = ParseLength(entry.substr(slash + 1), ip->written_v4 ? 32 : 128);
  if (!len) return std::nullopt;
  if (form == EntryForm::kAddress) return n;
  // A mapped IPv6 network is an IPv4 one only when its length reaches into
  // the IPv4 part.
  n.bits = ip->written_v4 ? *len + 96 : *len;
  if (ip->IsV4() && n.bits < 96) return std::nullopt;
  Mask(n.ip, n.bits);
  return n;
}

std::string EntryText(const Net& n, EntryForm form) {
  std::string text = FormatIP(n.ip);
  if (form == EntryForm::kAddress) return text;
  text += '/';
  text += std::to_string(n.ip.IsV4() ? n.bits - 96 : n.bits);
  return text;
}

// An entry's identity: its canonical text follows from address and length.
struct NetKey {
  std::array<std::uint8_t, 16> bytes;
  int bits;
  bool operator==(const NetKey&) const = default;
};
struct NetKeyHash {
  std::size_t operator()(const NetKey& k) const {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (std::uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>((h ^ static_cast<std::uint64_t>(k.bits)) * 1099511628211ull);
  }
};

struct Family {
  std::vector<Net> nets;
  std::vector<std::string> texts;
  std::unordered_set<NetKey, NetKeyHash> seen;
};

bool Within(const Net& inner, const Net& outer) {
  if (outer.bits > inner.bits) return false;
  IPAddr a = inner.ip;
  Mask(a, outer.bits);
  return a.bytes == outer.ip.bytes;
}

// Drops every network that lies inside another of the list, keeping order.
void DropCovered(Family& f) {
  std::vector<std::size_t> order(f.nets.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  // Wider networks sort before the ones they contain.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Net& x = f.nets[a];
    const Net& y = f.nets[b];
    if (x.ip.bytes != y.ip.bytes) return x.ip.bytes < y.ip.bytes;
    return x.bits < y.bits;
  });
  std::vector<bool> drop(f.nets.size(), false);
  const Net* cover = nullptr;
  for (std::size_t i : order) {
    if (cover != nullptr && Within(f.nets[i], *cover)) {
      drop[i] = true;
      continue;
    }
    cover = &f.nets[i];
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < f.texts.size(); i++) {
    if (drop[i]) continue;
    if (w != i) f.texts[w] = std::move(f.texts[i]);
    w++;
  }
  f.texts.resize(w);
}

bool Wider(const Net& n, MinPrefix min) {
  if (n.ip.IsV4()) return n.bits - 96 < min.v4;
  return n.bits < min.v6;
}

}  // namespace

bool TooWide(std::string_view entry, MinPrefix min) {
  if (min.v4 <= 0 && min.v6 <= 0) return false;
  auto n = ParseEntry(TrimSpace(entry), EntryForm::kNetwork);
  return !n || Wider(*n, min);
}

Result<RestoreLists> ParseRestore(std::string_view body, EntryForm form, std::string_view package,
                                  MinPrefix min) {
  Family v4, v6;
  // A feed line holds at least "add s 1.2.3.4".
  v4.seen.reserve(body.size() / 32);
  std::size_t skipped = 0, refused = 0;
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
    auto net = entry ? ParseEntry(*entry, form) : std::nullopt;
    if (!net) {
      skipped++;
      continue;
    }
    if (form == EntryForm::kNetwork && Wider(*net, min)) {
      refused++;
      continue;
    }
    Family& f = net->ip.IsV4() ? v4 : v6;
    if (!f.seen.insert(NetKey{net->ip.bytes, net->bits}).second) continue;
    f.texts.push_back(EntryText(*net, form));
    if (form == EntryForm::kNetwork) f.nets.push_back(*net);
  }
  if (form == EntryForm::kNetwork) {
    DropCovered(v4);
    DropCovered(v6);
  }
  return RestoreLists{std::move(v4.texts), std::move(v6.texts), skipped, refused};
}

}  // namespace nv::ipfeeds
