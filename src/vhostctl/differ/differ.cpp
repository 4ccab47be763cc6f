#include "vhostctl/differ/differ.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/crypto.h"
#include "base/text.h"

namespace nv::vhostctl::differ {
namespace {

// The file name without ".conf".
std::string_view ArtifactID(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kConf = ".conf";
  if (base.size() >= kConf.size() && base.substr(base.size() - kConf.size()) == kConf) {
    base.remove_suffix(kConf.size());
  }
  return base;
}

std::string SortedJoined(const std::vector<std::string>& names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t size = sorted.size();
  for (auto n : sorted) size += n.size();
  std::string out;
  out.reserve(size);
  for (auto n : sorted) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::vector<Change> semanticSiteDiff(const model::Site& site, const live::SiteSnapshot& live) {
  std::vector<Change> changes;
  if (!site.ServerNames.empty() && !live.ServerNames.empty()) {
    std::string want = SortedJoined(site.ServerNames);
    std::string got = SortedJoined(live.ServerNames);
    if (want != got) changes.push_back({"server_names", want, got});
  }
  for (const auto& d : live.UnknownDirectives) changes.push_back({"unknown_directive", "", d});
  return changes;
}

// normalizeHash(a) == normalizeHash(b), without the two copies.
std::string_view BareHash(std::string_view hash) {
  hash = TrimSpace(hash);
  constexpr std::string_view kPrefix = "sha256:";
  if (hash.size() >= kPrefix.size() && EqualFoldASCII(hash.substr(0, kPrefix.size()), kPrefix)) {
    hash.remove_prefix(kPrefix.size());
  }
  return hash;
}
bool SameHash(std::string_view a, std::string_view b) {
  return EqualFoldASCII(BareHash(a), BareHash(b));
}

// Hashes and compares names without regard to ASCII letter case, so that
// lookups need no lower-cased copies.
struct FoldHash {
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 1469598103934665603ull;
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
  }
};
struct FoldEqual {
  bool operator()(std::string_view a, std::string_view b) const { return EqualFoldASCII(a, b); }
};
struct ExactHash {
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct ExactEqual {
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Views of strings that outlive the table, each to a position in a list
// kept beside it. Open addressing in one allocation: with tens of thousands
// of sites a node per name costs more in cache misses than the lookups
// themselves. The first position given for a key is kept.
template <class Hash, class Equal>
class ViewIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit ViewIndex(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.resize(cap);
    mask_ = cap - 1;
  }

  static std::size_t HashOf(std::string_view key) { return Hash{}(key); }

  // Starts loading the slot a key of this hash probes first: lookups issued
  // a few steps ahead overlap their cache misses.
  void Prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  void Insert(std::string_view key, std::size_t hash, std::uint32_t pos) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s = {hash, key, pos};
        return;
      }
      if (s.hash == hash && Equal{}(s.key, key)) return;
    }
  }
  void Insert(std::string_view key, std::uint32_t pos) { Insert(key, HashOf(key), pos); }

  std::uint32_t Find(std::string_view key, std::size_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.hash == hash && Equal{}(s.key, key)) return s.pos;
    }
  }
  std::uint32_t Find(std::string_view key) const { return Find(key, HashOf(key)); }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view key;
    std::uint32_t pos = kNone;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A key to insert, its hash computed ahead so that inserts can prefetch.
struct PendingKey {
  std::string_view key;
  std::size_t hash;
  std::uint32_t pos;
};

template <class Index>
void InsertAll(Index& index, const std::vector<PendingKey>& all) {
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i + kAhead < all.size()) index.Prefetch(all[i + kAhead].hash);
    index.Insert(all[i].key, all[i].hash, all[i].pos);
  }
}

// The snapshot's sites in key order, found by key and, built on first use
// so that matching by id alone never pays for it, by server name (among
// live sites sharing a name the first in key order wins). Each remembers
// whether a model entry claimed it by its own key; claims naming some other
// key (a live site whose ID is not its key, a stream) are kept aside.
class LiveSites {
 public:
  explicit LiveSites(const live::Snapshot& snapshot) : by_key_(snapshot.Sites.size()) {
    sites_.reserve(snapshot.Sites.size());
    std::vector<PendingKey> keys;
    keys.reserve(snapshot.Sites.size());
    for (const auto& [key, site] : snapshot.Sites) {
      keys.push_back({key, by_key_.HashOf(key), static_cast<std::uint32_t>(sites_.size())});
      sites_.push_back({key, &site, false});
    }
    InsertAll(by_key_, keys);
  }

  // Starts loading what matching this site will read first.
  void Prefetch(const model::Site& site) const {
    by_key_.Prefetch(by_key_.HashOf(site.ID));
    if (by_name_ && !site.ServerNames.empty()) {
      by_name_->Prefetch(by_name_->HashOf(site.ServerNames.front()));
    }
  }

  // The live site a model site stands for: same key, else a shared name.
  const live::SiteSnapshot* Match(const model::Site& site) {
    std::uint32_t at = by_key_.Find(site.ID);
    if (at == kNone) {
      if (!by_name_) BuildNames();
      for (const auto& n : site.ServerNames) {
        at = by_name_->Find(n);
        if (at != kNone) break;
      }
    }
    last_ = at;
    return at == kNone ? nullptr : sites_[at].site;
  }

  // Claims the id of what Match returned last.
  void ClaimMatched() {
    Entry& e = sites_[last_];
    if (e.site->ID == e.key) {
      e.claimed = true;
    } else {
      Claim(e.site->ID);
    }
  }

  void Claim(std::string_view id) { other_claims_.insert(id); }

  template <class F>
  void ForEachUnclaimed(F&& f) const {
    for (const auto& e : sites_) {
      if (e.claimed || (!other_claims_.empty() && other_claims_.count(e.key) != 0)) continue;
      f(e.key, *e.site);
    }
  }

 private:
  static constexpr std::uint32_t kNone = ViewIndex<ExactHash, ExactEqual>::kNone;
  struct Entry {
    std::string_view key;
    const live::SiteSnapshot* site;
    bool claimed;
  };

  void BuildNames() {
    std::vector<PendingKey> names;
    for (std::uint32_t i = 0; i < sites_.size(); ++i) {
      for (const auto& n : sites_[i].site->ServerNames) {
        names.push_back({n, ViewIndex<FoldHash, FoldEqual>::HashOf(n), i});
      }
    }
    by_name_.emplace(names.size());
    InsertAll(*by_name_, names);
  }

  std::vector<Entry> sites_;
  ViewIndex<ExactHash, ExactEqual> by_key_;
  std::optional<ViewIndex<FoldHash, FoldEqual>> by_name_;
  std::unordered_set<std::string_view> other_claims_;
  std::uint32_t last_ = kNone;
};

// Rendered vhost and stream digests by id; the last one rendered for an id
// counts.
class ExpectedHashes {
 public:
  explicit ExpectedHashes(const std::vector<render::ArtifactDigest>* digests)
      : digests_(digests), by_id_(digests ? digests->size() : 0) {
    if (digests == nullptr) return;
    // Inserted last to first: the first insert of an id is the one kept.
    std::vector<PendingKey> ids;
    ids.reserve(digests->size());
    for (std::size_t i = digests->size(); i-- > 0;) {
      const auto& a = (*digests)[i];
      if (a.Class != "vhost" && a.Class != "stream") continue;
      auto id = ArtifactID(a.Path);
      ids.push_back({id, by_id_.HashOf(id), static_cast<std::uint32_t>(i)});
    }
    InsertAll(by_id_, ids);
  }

  // Starts loading what For(_, id) will read first.
  void Prefetch(std::string_view id) const {
    if (digests_ != nullptr) by_id_.Prefetch(by_id_.HashOf(id));
  }

  std::string For(const std::string& desired, std::string_view id) const {
    if (!TrimSpace(desired).empty()) return desired;
    if (digests_ == nullptr) return "";
    auto at = by_id_.Find(id);
    if (at == ViewIndex<ExactHash, ExactEqual>::kNone) return "";
    const auto& d = (*digests_)[at].Digest;
    return crypto::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

 private:
  const std::vector<render::ArtifactDigest>* digests_;
  ViewIndex<ExactHash, ExactEqual> by_id_;
};

// Entries by ID. Every ID is "drift-" and hex digits, so the eight bytes
// after the common prefix order them nearly always on their own: sorting
// those with positions, then moving each entry once, keeps the sort off
// the entries' scattered strings.
void SortByID(std::vector<Drift>& entries) {
  constexpr std::size_t kFrom = 6;  // "drift-"
  struct Key {
    std::uint64_t head;
    std::uint32_t pos;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const std::string& id = entries[i].ID;
    std::uint64_t head = 0;
    for (std::size_t k = kFrom; k < kFrom + 8; ++k) {
      head = (head << 8) | (k < id.size() ? static_cast<unsigned char>(id[k]) : 0u);
    }
    keys.push_back({head, i});
  }
  bool common = std::all_of(entries.begin(), entries.end(), [&](const Drift& d) {
    return d.ID.compare(0, kFrom, entries.front().ID, 0, kFrom) == 0;
  });
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (common && a.head != b.head) return a.head < b.head;
    int c = entries[a.pos].ID.compare(entries[b.pos].ID);
    return c != 0 ? c < 0 : a.pos < b.pos;
  });
  // Applied in place, cycle by cycle: a second array of entries would be
  // one more large block to fill and free.
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (placed[start] || keys[start].pos == start) continue;
    Drift held = std::move(entries[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      std::size_t from = keys[at].pos;
      if (from == start) break;
      entries[at] = std::move(entries[from]);
      at = from;
    }
    entries[at] = std::move(held);
  }
}

}  // namespace

std::string StableDriftID(std::string_view id, std::string_view kind) {
  std::string input(kind.empty() ? model::kKindHTTP : kind);
  input += ':';
  input += id;
  return "drift-" + crypto::Sha256Hex(input).substr(0, 16);
}

bool HasBlockingDrift(const Result& result) {
  return std::any_of(result.Entries.begin(), result.Entries.end(),
                     [](const Drift& d) { return d.State == kLiveChangedManualDrift; });
}

std::string normalizeHash(std::string_view hash) {
  std::string h = LowerASCII(TrimSpace(hash));
  constexpr std::string_view kPrefix = "sha256:";
  if (h.compare(0, kPrefix.size(), kPrefix) == 0) h.erase(0, kPrefix.size());
  return h;
}

nv::Result<Result> HashEngine::Diff(const Context& ctx, const model::Bundle* bundle,
                                    const live::Snapshot* snapshot) {
  Result result;
  result.GeneratedAt = clock_.Now();
  if (bundle == nullptr) return result;

  std::optional<std::vector<render::ArtifactDigest>> rendered;
  if (Renderer) {
    auto out = Renderer->RenderDigests(ctx, bundle);
    if (!out) return Fail(Wrap(out.error(), "vhostctl/differ: render for hash"));
    rendered = std::move(*out);
  }
  ExpectedHashes expected(rendered ? &*rendered : nullptr);

  std::optional<LiveSites> live_sites;
  if (snapshot != nullptr) live_sites.emplace(*snapshot);
  result.Entries.reserve(bundle->Sites.size() + bundle->Streams.size());

  constexpr std::size_t kAhead = 4;
  const auto& sites = bundle->Sites;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto& site = sites[i];
    if (i + kAhead < sites.size()) {
      expected.Prefetch(sites[i + kAhead].ID);
      if (live_sites) live_sites->Prefetch(sites[i + kAhead]);
    }
    Drift& d = result.Entries.emplace_back();
    d.ID = StableDriftID(site.ID, site.Kind);
    d.TargetID = site.ID;
    d.ExpectedHash = expected.For(site.DesiredHash, site.ID);
    const live::SiteSnapshot* match = live_sites ? live_sites->Match(site) : nullptr;
    if (match != nullptr && (!match->Hash.empty() || !match->File.empty())) {
      live_sites->ClaimMatched();
      d.LiveHash = match->Hash;
      d.SemanticChanges = semanticSiteDiff(site, *match);
      bool both = !d.ExpectedHash.empty() && !d.LiveHash.empty();
      bool drifted =
          !d.SemanticChanges.empty() || (both && !SameHash(d.ExpectedHash, d.LiveHash));
      d.State = drifted ? kLiveChangedManualDrift : kInSync;
    } else {
      d.State = kJSONChangedPendingRender;
    }
  }

  for (const auto& stream : bundle->Streams) {
    Drift d;
    d.ID = StableDriftID(stream.ID, model::kKindStream);
    d.TargetID = stream.ID;
    d.ExpectedHash = expected.For(stream.DesiredHash, stream.ID);
    d.State = kJSONChangedPendingRender;
    if (snapshot != nullptr) {
      auto it = snapshot->Streams.find(stream.ID);
      if (it != snapshot->Streams.end()) {
        live_sites->Claim(it->second.ID);
        d.LiveHash = it->second.Hash;
        if (!d.ExpectedHash.empty() && !d.LiveHash.empty() &&
            SameHash(d.ExpectedHash, d.LiveHash)) {
          d.State = kInSync;
        } else if (!d.LiveHash.empty()) {
          d.State = kLiveChangedManualDrift;
        }
      }
    }
    result.Entries.push_back(std::move(d));
  }

  if (live_sites) {
    live_sites->ForEachUnclaimed([&](std::string_view key, const live::SiteSnapshot& site) {
      Drift d;
      d.ID = StableDriftID(key, "unmanaged");
      d.TargetID = key;
      d.State = kLiveChangedManualDrift;
      d.LiveHash = site.Hash;
      d.SemanticChanges.push_back({"managed", "", "false"});
      result.Entries.push_back(std::move(d));
    });
  }

  SortByID(result.Entries);
  return result;
}

void to_json(json::OrderedJson& j, const Change& v) {
  j = json::OrderedJson::object();
  j["field"] = v.Field;
  if (!v.Expected.empty()) j["expected"] = v.Expected;
  if (!v.Actual.empty()) j["actual"] = v.Actual;
}

void to_json(json::OrderedJson& j, const Drift& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  j["target_id"] = v.TargetID;
  j["state"] = v.State;
  if (!v.ExpectedHash.empty()) j["expected_hash"] = v.ExpectedHash;
  if (!v.LiveHash.empty()) j["live_hash"] = v.LiveHash;
  if (!v.SemanticChanges.empty()) {
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& c : v.SemanticChanges) arr.push_back(c);
    j["semantic_changes"] = std::move(arr);
  }
}

void to_json(json::OrderedJson& j, const Result& v) {
  j = json::OrderedJson::object();
  j["generated_at"] = FormatRFC3339Nano(v.GeneratedAt);
  if (!v.Entries.empty()) {
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& d : v.Entries) arr.push_back(d);
    j["entries"] = std::move(arr);
  }
}

}  // namespace nv::vhostctl::differ
