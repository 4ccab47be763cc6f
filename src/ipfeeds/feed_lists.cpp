#include "ipfeeds/feed_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace nv::ipfeeds {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t AddSaturated(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}

void AppendDecimal(unsigned v, std::string& out) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// The bytes of an item after its first `bits` cleared: whether it lies in
// the network `outer`.
template <std::size_t N>
bool Within(const typename Entries<N>::Item& inner, const typename Entries<N>::Item& outer) {
  const int bits = outer[N];
  if (inner[N] < bits) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int keep = std::clamp(bits - static_cast<int>(8 * i), 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((inner[i] & mask) != outer[i]) return false;
  }
  return true;
}

}  // namespace

template <std::size_t N>
void Entries<N>::Add(const IPPrefix& p) {
  Item it{};
  const std::uint8_t* bytes = N == 4 ? p.addr.V4() : p.addr.bytes.data();
  std::copy(bytes, bytes + N, it.begin());
  it[N] = static_cast<std::uint8_t>(form_ == EntryForm::kAddress ? 8 * N : p.bits);
  items_.push_back(it);
}

template <std::size_t N>
IPPrefix Entries<N>::At(std::size_t i) const {
  const Item& it = items_[i];
  IPPrefix p;
  if constexpr (N == 4) {
    p.addr.bytes[10] = p.addr.bytes[11] = 0xff;
    std::copy(it.begin(), it.begin() + 4, p.addr.bytes.begin() + 12);
    p.addr.written_v4 = true;
  } else {
    std::copy(it.begin(), it.begin() + 16, p.addr.bytes.begin());
  }
  p.bits = it[N];
  return p;
}

template <std::size_t N>
void Entries<N>::AppendText(std::size_t i, std::string& out) const {
  const Item& it = items_[i];
  if constexpr (N == 4) {
    for (std::size_t b = 0; b < 4; ++b) {
      if (b > 0) out += '.';
      AppendDecimal(it[b], out);
    }
  } else {
    out += FormatIP(At(i).addr);
  }
  if (form_ == EntryForm::kNetwork) {
    out += '/';
    AppendDecimal(it[N], out);
  }
}

template <std::size_t N>
std::string Entries<N>::Text(std::size_t i) const {
  std::string s;
  AppendText(i, s);
  return s;
}

template <std::size_t N>
void Entries<N>::Normalize() {
  // Lexicographic order of (address, length) puts a network right before
  // everything inside it.
  std::sort(items_.begin(), items_.end());
  if (form_ == EntryForm::kAddress) {
    items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
  } else {
    std::size_t w = 0;
    for (std::size_t r = 0; r < items_.size(); ++r) {
      if (w > 0 && Within<N>(items_[r], items_[w - 1])) continue;
      items_[w++] = items_[r];
    }
    items_.resize(w);
  }
  items_.shrink_to_fit();
}

template <std::size_t N>
std::uint64_t Entries<N>::Coverage() const {
  std::uint64_t sum = 0;
  for (const Item& it : items_) {
    const int host_bits = N == 4 ? 32 - it[N] : 64 - it[N];
    std::uint64_t size = 1;
    if (host_bits >= 64) {
      size = kSaturated;
    } else if (host_bits > 0) {
      size = std::uint64_t{1} << host_bits;
    }
    sum = AddSaturated(sum, size);
  }
  return sum;
}

template class Entries<4>;
template class Entries<16>;

void FeedLists::Add(const IPPrefix& p) {
  if (p.IsV4()) {
    v4.Add(p);
  } else {
    v6.Add(p);
  }
}

void FeedLists::Normalize() {
  v4.Normalize();
  v6.Normalize();
}

Result<FeedLists> ListsFromTexts(EntryForm form, const std::vector<std::string>& v4,
                                 const std::vector<std::string>& v6) {
  FeedLists out(form);
  for (const auto* list : {&v4, &v6}) {
    for (const std::string& text : *list) {
      auto p = ParsePrefix(text);
      if (!p) return Fail(Errorf(ErrorCode::kInvalid, "not an address or network: {}", text));
      out.Add(*p);
    }
  }
  out.Normalize();
  return out;
}

Status JudgeFeed(const FeedBounds& bounds, std::string_view package, std::string_view key,
                 const FeedLists& lists) {
  if (bounds.max_entries > 0 && lists.size() > bounds.max_entries) {
    return Fail(Errorf(ErrorCode::kTooLarge,
                       "{}: feed {} holds {} entries, more than the {} a feed may hold", package,
                       key, lists.size(), bounds.max_entries));
  }
  if (bounds.max_v4_addresses > 0) {
    if (const std::uint64_t n = lists.v4.Coverage(); n > bounds.max_v4_addresses) {
      return Fail(Errorf(ErrorCode::kTooLarge,
                         "{}: feed {} covers {} IPv4 addresses, more than the {} (1/{} of the "
                         "address space) an allow list may open",
                         package, key, n, bounds.max_v4_addresses,
                         (std::uint64_t{1} << 32) / bounds.max_v4_addresses));
    }
  }
  if (bounds.max_v6_64s > 0) {
    if (const std::uint64_t n = lists.v6.Coverage(); n > bounds.max_v6_64s) {
      const std::string covered = n == kSaturated ? "all" : fmt::format("{}", n);
      return Fail(Errorf(ErrorCode::kTooLarge,
                         "{}: feed {} covers {} IPv6 /64 networks, more than the {} (1/{} of the "
                         "address space) an allow list may open",
                         package, key, covered, bounds.max_v6_64s,
                         kSaturated / bounds.max_v6_64s + 1));
    }
  }
  return {};
}

Status JudgeFeedTogether(const FeedBounds& bounds, std::string_view package, std::string_view key,
                         const FeedLists& lists, const std::vector<FeedLists>& others) {
  if (bounds.max_v4_addresses == 0 && bounds.max_v6_64s == 0) return {};
  FeedLists together;
  auto add = [&together](const FeedLists& l) {
    for (std::size_t i = 0; i < l.v4.size(); ++i) together.v4.Add(l.v4.At(i));
    for (std::size_t i = 0; i < l.v6.size(); ++i) together.v6.Add(l.v6.At(i));
  };
  add(lists);
  for (const FeedLists& o : others) add(o);
  together.Normalize();
  if (bounds.max_v4_addresses > 0) {
    if (const std::uint64_t n = together.v4.Coverage(); n > bounds.max_v4_addresses) {
      return Fail(Errorf(ErrorCode::kTooLarge,
                         "{}: feed {} refused: with the other allow feeds it would open {} IPv4 "
                         "addresses, more than the {} (1/{} of the address space) the allow "
                         "feeds may open together",
                         package, key, n, bounds.max_v4_addresses,
                         (std::uint64_t{1} << 32) / bounds.max_v4_addresses));
    }
  }
  if (bounds.max_v6_64s > 0) {
    if (const std::uint64_t n = together.v6.Coverage(); n > bounds.max_v6_64s) {
      const std::string covered = n == kSaturated ? "all" : fmt::format("{}", n);
      return Fail(Errorf(ErrorCode::kTooLarge,
                         "{}: feed {} refused: with the other allow feeds it would open {} IPv6 "
                         "/64 networks, more than the {} (1/{} of the address space) the allow "
                         "feeds may open together",
                         package, key, covered, bounds.max_v6_64s,
                         kSaturated / bounds.max_v6_64s + 1));
    }
  }
  return {};
}

}  // namespace nv::ipfeeds
