// A feed's entries on their way from the download to the kernel: packed
// (an address's bytes and a prefix length, 5 bytes for IPv4, 17 for IPv6),
// so that a list of a million entries costs megabytes, not the hundreds of
// megabytes of one string each; written out as text only where text is
// what the cache or the kernel's programs read. And the bounds a feed is
// judged by as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace nv::ipfeeds {

enum class EntryForm {
  // Networks "<address>/<length>" (a single address is /32 or /128).
  kNetwork,
  // Single addresses "<address>".
  kAddress,
};

// One family's entries: N address bytes (4: IPv4, 16: IPv6) and the length.
template <std::size_t N>
class Entries {
 public:
  static_assert(N == 4 || N == 16);
  using Item = std::array<std::uint8_t, N + 1>;

  explicit Entries(EntryForm form = EntryForm::kNetwork) : form_(form) {}

  EntryForm form() const { return form_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // p must be of this family (IsV4() for N == 4); an address-form list
  // keeps only its address.
  void Add(const IPPrefix& p);
  IPPrefix At(std::size_t i) const;
  // The entry as the cache keys it and the kernel's programs read it.
  void AppendText(std::size_t i, std::string& out) const;
  std::string Text(std::size_t i) const;

  // Numeric order (address, then length), no repeats, and for networks none
  // inside another of the list: an interval set refuses overlapping
  // elements, and the wider one holds them anyway. Afterwards the entries
  // are disjoint, so their sizes add up to what the list covers.
  void Normalize();

  // Removes the entries whose text (as AppendText writes it) drop says
  // to, keeping the order of the rest; how many went. One text is made at a
  // time, so a filter over a large list costs no list of strings.
  template <typename Drop>
  std::size_t EraseIf(const Drop& drop) {
    std::string text;
    std::size_t w = 0;
    for (std::size_t r = 0; r < items_.size(); ++r) {
      text.clear();
      AppendText(r, text);
      if (drop(std::string_view(text))) continue;
      items_[w++] = items_[r];
    }
    const std::size_t gone = items_.size() - w;
    items_.resize(w);
    return gone;
  }

  // What the list covers, in units of addresses for IPv4 and of /64
  // networks for IPv6 (a narrower network counts as a whole /64), at most
  // UINT64_MAX. Meaningful after Normalize.
  std::uint64_t Coverage() const;

  bool operator==(const Entries&) const = default;

 private:
  EntryForm form_;
  std::vector<Item> items_;
};

using V4Entries = Entries<4>;
using V6Entries = Entries<16>;

// Both families of one feed.
struct FeedLists {
  V4Entries v4;
  V6Entries v6;

  explicit FeedLists(EntryForm form = EntryForm::kNetwork) : v4(form), v6(form) {}
  std::size_t size() const { return v4.size() + v6.size(); }
  // To the family it belongs to (IPv4-mapped networks are IPv4).
  void Add(const IPPrefix& p);
  void Normalize();
  bool operator==(const FeedLists&) const = default;
};

// The lists of these texts (parsed with the one parser, normalised); an
// entry that is no address or network fails, named.
Result<FeedLists> ListsFromTexts(EntryForm form, const std::vector<std::string>& v4,
                                 const std::vector<std::string>& v6 = {});
// The texts of one family's entries, in list order.
template <std::size_t N>
std::vector<std::string> Texts(const Entries<N>& e) {
  std::vector<std::string> out;
  out.reserve(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) out.push_back(e.Text(i));
  return out;
}

// What a feed may hold, judged on its lists as a whole.
struct FeedBounds {
  // Entries of both families together: every entry costs the kernel's
  // programs hundreds of bytes while they load it (nft about 400 for a set
  // of addresses, 1,500 for an interval set).
  std::size_t max_entries = 0;
  // An allow list's most: the addresses it may open. 0: no bound (a block
  // list closes, it does not open).
  std::uint64_t max_v4_addresses = 0;
  std::uint64_t max_v6_64s = 0;  // in /64 networks
};

// A feed of single addresses holds at most this many entries: nft then
// needs about 400 MB to load it, and the node about 50 MB to bring it there.
inline constexpr std::size_t kMaxFeedEntries = 1'000'000;

// Fails when the (normalised) lists are beyond the bounds; package and key
// name the feed in the message.
Status JudgeFeed(const FeedBounds& bounds, std::string_view package, std::string_view key,
                 const FeedLists& lists);

// Fails when what the allow lists open together, lists with each of others
// merged into it, is beyond the bounds' address shares: the bound holds for
// the union, so one share cannot be split over many feeds. key names the
// feed refused.
Status JudgeFeedTogether(const FeedBounds& bounds, std::string_view package, std::string_view key,
                         const FeedLists& lists, const std::vector<FeedLists>& others);

}  // namespace nv::ipfeeds
