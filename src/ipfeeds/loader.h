// Putting a feed's two lists into its pair of kernel sets: nftables sets in
// the managed table (declared by the firewall) when nft exists, otherwise
// ipsets of the loader's own, matched by an iptables chain per package.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "ipfeeds/feed_lists.h"
#include "nodeself/nodeself.h"

namespace nv::ipfeeds {

// The kernel's answer to a lookup of one element of set in the managed
// table (nf_tables' "get element" over netlink, in the caller's network
// namespace); nullopt when the question could not be put.
std::optional<bool> KernelHasNFTElement(const std::string& set, std::string_view entry);

// The same question put to `nft get element`. nft 1.0 first fetches every
// element of the table's sets (seconds for a large feed), so the kernel is
// asked directly where it can be.
bool NFTHasElement(const Context& ctx, exec::Runner& runner, const std::string& nft,
                   const std::string& set, const std::string& entry);

// Changes at every boot of the kernel; "" when unknown.
std::string ReadBootID();

// The host as the loader and the syncer see it: programs through the runner
// (each run for at most 600 seconds), the clock the syncer waits on and the
// cache stamps its records from, and two answers of the kernel. Tests
// substitute each.
struct Host {
  exec::Runner& runner;
  const Clock& clock;
  std::function<std::string()> boot_id = ReadBootID;
  // Empty, or nullopt from it: `nft get element` answers.
  std::function<std::optional<bool>(const std::string& set, std::string_view entry)> kernel_lookup =
      KernelHasNFTElement;
  // What is known of the control plane's addresses, asked where a drop list
  // must be kept off them; unset, they are not known and such a list is
  // not loaded.
  std::function<nodeself::ControlPlane()> control_plane{};
};

// What tells the twins' loaders apart.
struct LoaderKind {
  std::string_view package;     // starts the messages
  std::string_view ipset_type;  // "hash:net" or "hash:ip"
  std::string_view chain;       // the package's iptables chain
  std::string_view verdict;     // of the chain's set rules
  std::string (*set_name)(std::string_view key, std::string_view family);
  EntryForm form = EntryForm::kNetwork;
  // What one feed may hold as a whole; every load is judged by it, whether
  // its lists were downloaded or come from the cache.
  FeedBounds bounds{};
};

inline constexpr std::string_view kTable = "norvale_filter";
inline constexpr std::size_t kEntriesPerLine = 4000;

// What the last load of a feed put into the kernel, as the cache records it
// to decide whether the kernel must be loaded again: the kernel is compared
// with what went into it (a drop list without the node's own entries), never
// with the cached lists before that filter.
struct CachedFeed {
  std::int64_t count_v4 = 0, count_v6 = 0;
  std::string first_v4{}, first_v6{};
  std::string loaded_marker{};  // the boot id recorded at the last load of these lists
  // The node's own addresses the load kept out of a drop list, as a
  // fingerprint: when they change, so does what the sets may hold.
  std::string guard{};
};

// The store's record of a load (LoadedMarker); a record that does not read
// back (one written before counts were kept) has no loaded_marker.
std::string EncodeLoadRecord(const CachedFeed& loaded);
CachedFeed DecodeLoadRecord(std::string_view record);

struct ApplyOutcome {
  std::string backend;  // "nftables", "ipset", or "" when neither program exists
  std::optional<Error> error;
  // Entries of a drop list kept out because they would drop the node itself.
  std::size_t self_refused = 0;
  // What went into the kernel (loaded_marker left empty).
  CachedFeed loaded{};
};

// Replaces the contents of the feed's two sets with the lists, or refuses
// them whole (no backend, nothing loaded) when they are beyond kind.bounds.
// In the managed table the lists load whole: every drop of a set there
// spares the node's own addresses. When ipsets drop (verdict DROP, no nft),
// what would drop the node itself (nodeself::NeverDrop of the host as
// runner reads it) is left out; when the host cannot be read, nothing is
// loaded and the error says what could not be read.
ApplyOutcome ApplyFeed(const Context& ctx, exec::Runner& runner, const LoaderKind& kind,
                       const std::string& key, FeedLists lists,
                       const std::function<nodeself::ControlPlane()>& control_plane = {});

// True when the kernel sets must be loaded again from the cache. The answer
// comes from the cache's record of the last load (these lists, this boot of
// the kernel, for a drop list the same guard of the node's own addresses); where nft is used the
// kernel is then asked for the first cached entry of each family (`nft get element`, a lookup:
// listing a large set costs seconds), and ipsets for their entry count, which costs nothing.
bool LiveFeedNeedsApply(const Context& ctx, const Host& host, const LoaderKind& kind,
                        const std::string& key, const CachedFeed& cached);

// ipset's maxelem for n entries: twice the size below 100,000, a tenth more from there.
std::int64_t IpsetMaxElem(std::int64_t n);

// The nft script that replaces both sets, each list in its (numeric) order.
std::string NFTScript(const std::string& set_v4, const V4Entries& v4, const std::string& set_v6,
                      const V6Entries& v6);

// Output with surrounding white space removed, cut to 512 bytes + "…".
std::string Excerpt(std::string_view output);

}  // namespace nv::ipfeeds
