/*
 * Counts parsed requests into four rings of time buckets (live per second, minute, hour, day),
 * each bucket holding totals, a visitor estimate and one TopK counter per panel. An observation is
 * first reduced to a PreparedObservation, whose panel keys are picked, replaced with "-" when
 * empty, skipped for shed panels and hashed once. The same keys then feed the matching bucket of
 * every ring. A Ring is a circular array of bucket slots addressed by floor(time / width): newer
 * times move the head forward and clear slots, older ones reuse slots still within reach, and the
 * rest are counted as late. RingSet takes single observations, or batches that it gathers per
 * second in a SecondDelta and applies once to each ring; it also expires the live ring and
 * restores buckets from a loaded set.
 */
#include "webstats/counters/rings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>

#include "webstats/counters/saturate.h"

namespace nv::webstats {
namespace {

// Fixed places of the panel counters: the catalog order, then the hidden one.
enum FixedPanel : int {
  kOverall = 0,
  kRequests,
  kStatusCodes,
  kNotFound,
  kVHosts,
  kVisitTime,
  kVisitors,
  kStaticRequests,
  kHosts,
  kGeolocation,
  kASN,
  kBrowsers,
  kOS,
  kReferrers,
  kReferringSites,
  kMimeType,
  kTLSType,
  kUTMCampaigns,
  kRemoteUser,
  kCacheStatus,
  kHiddenVHostNotFound,
};

// Indexed by FixedPanel, so this order must match the enum's; FixedIndex turns an id into this
// position, which then serves as the panel's slot in PanelCounters and its bit in a shed mask.
const char* const kFixedIDs[PanelCounters::kFixed] = {
    "overall",
    "requests",
    "status_codes",
    "not_found",
    "vhosts",
    "visit_time",
    "visitors",
    "static_requests",
    "hosts",
    "geolocation",
    "asn",
    "browsers",
    "os",
    "referrers",
    "referring_sites",
    "mime_type",
    "tls_type",
    "utm_campaigns",
    "remote_user",
    "cache_status",
    "__vhost_not_found",
};

bool Bounded(int fixed) {
  switch (fixed) {
    case kOS:
    case kVHosts:
    case kBrowsers:
    case kTLSType:
    case kVisitors:
    case kMimeType:
    case kVisitTime:
    case kGeolocation:
    case kCacheStatus:
    case kStatusCodes:
      return true;
    default:
      return false;
  }
}

// The hidden panel and the panels listed in Bounded get K 1024 and capacity 4096, and the hidden
// panel never tracks visitors; every other panel takes the configured topK (500 when not positive)
// with four times that as capacity, e.g. topK 200 gives 800. NormalizeTopKOptions has the last
// word on all of these.
TopKOptions FixedTopKOptions(const BucketOptions& o, int fixed) {
  TopKOptions t;
  t.VisitorPrecision = o.visitorPrecision;
  t.TrackVisitors = o.trackVisitors;
  if (fixed == kHiddenVHostNotFound) {
    t.K = 1024;
    t.Capacity = 4096;
    t.TrackVisitors = false;
  } else if (Bounded(fixed)) {
    t.K = 1024;
    t.Capacity = 4096;
  } else {
    t.K = o.topK <= 0 ? 500 : o.topK;
    t.Capacity = SatMul(4, t.K);
  }
  return NormalizeTopKOptions(t);
}

// Rounds toward negative infinity, unlike C++ division: -1 / 1000 is 0 in C++ but FloorDiv gives
// -1, so an instant just before the epoch falls into the bucket that starts before it.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The position in RingKinds and in rings_; an unknown kind gives -1.
int KindIndex(std::string_view kind) {
  if (kind == kRingLive) return 0;
  if (kind == kRingMinute) return 1;
  if (kind == kRingHour) return 2;
  if (kind == kRingDay) return 3;
  return -1;
}

}  // namespace

// The fixed panels a shed set names, one bit each.
static uint32_t ShedMask(const BucketOptions& o) {
  // Ids that are not fixed panels have no bit, so they are silently ignored here.
  uint32_t mask = 0;
  for (const auto& id : o.shed) {
    int i = PanelCounters::FixedIndex(id);
    if (i >= 0) mask |= 1u << i;
  }
  return mask;
}

// Keys that outlive any record: hours of the day and the usual statuses.
constexpr char kHourTexts[] = "000102030405060708091011121314151617181920212223";
constexpr int kStatusTexts = 1000;

// The table is allocated once and never freed, so the returned views stay valid for the life of
// the program; the caller must keep status within 0..999.
std::string_view StatusText(int status) {
  static const auto* texts = [] {
    auto* t = new std::array<std::string, kStatusTexts>;
    for (int i = 0; i < kStatusTexts; ++i) (*t)[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  return (*texts)[static_cast<std::size_t>(status)];
}

// The panel keys of one observation, computed and hashed once for all rings.
struct PreparedObservation {
  // A transient key points into status_text and must be copied by anything that keeps it longer
  // than this object, as PanelDelta::Add does.
  struct Key {
    int fixed;
    std::string_view key;  // into the record, a static text or status_text
    uint64_t hash;
    bool transient = false;  // in status_text: dies with this object
  };
  const Observation* obs = nullptr;
  double rt = 0;
  uint32_t shed_mask = 0;
  // Twenty is what the constructor can add: eight direct Add calls plus twelve from its text
  // table; kOverall never gets a key.
  std::array<Key, 20> keys;
  int n = 0;
  // Room for any int in decimal with its sign, at most eleven characters.
  char status_text[16];  // a status outside the table of texts

  PreparedObservation(const BucketOptions& o, const Observation& b)
      : PreparedObservation(b, ShedMask(o)) {}
  PreparedObservation(const Observation& b, uint32_t shed);
  // A copy would hold transient keys that still point into the source's status_text.
  PreparedObservation(const PreparedObservation&) = delete;
  PreparedObservation& operator=(const PreparedObservation&) = delete;

 private:
  // The shed bit is tested before anything else, so a shed panel gets no key; the hash is filled
  // in later by HashKeys.
  void Add(int fixed, std::string_view key) {
    if (shed_mask & (1u << fixed)) return;
    if (key.empty()) key = "-";
    keys[static_cast<std::size_t>(n++)] = Key{fixed, key, 0, false};
  }
  void HashKeys();
};

// Duplicates are found by address and length, not by content: a not-found request passes the same
// URI view for requests and not_found, and the same host view for vhosts and the hidden panel, so
// each is hashed once and the shared hash reaches every key. At most twenty distinct texts exist,
// so an index fits in uint8_t.
void PreparedObservation::HashKeys() {
  // The same text often serves several panels (the URI, the host): hash it
  // once.
  std::array<std::string_view, 20> texts;
  std::array<uint64_t, 20> hashes;
  std::array<uint8_t, 20> which;
  std::size_t m = 0;
  for (int i = 0; i < n; ++i) {
    std::string_view k = keys[static_cast<std::size_t>(i)].key;
    std::size_t j = 0;
    while (j < m && !(texts[j].data() == k.data() && texts[j].size() == k.size())) ++j;
    if (j == m) texts[m++] = k;
    which[static_cast<std::size_t>(i)] = static_cast<uint8_t>(j);
  }
  HLLHashMany(texts.data(), hashes.data(), m);
  for (int i = 0; i < n; ++i) {
    keys[static_cast<std::size_t>(i)].hash = hashes[which[static_cast<std::size_t>(i)]];
  }
}

PreparedObservation::PreparedObservation(const Observation& b, uint32_t shed)
    : obs(&b), shed_mask(shed) {
  static const Record kEmpty;
  const Record& r = b.rec ? *b.rec : kEmpty;
  // RequestTime is in seconds and is scaled to milliseconds here, with Finite applied before and
  // after the scaling.
  rt = Finite(1000 * Finite(r.RequestTime));
  Add(kRequests, r.URI);
  // Statuses 0..999 use the shared table; anything else, such as 1234 or -1, is formatted into
  // status_text and marked transient.
  if (r.Status >= 0 && r.Status < kStatusTexts) {
    Add(kStatusCodes, StatusText(r.Status));
  } else {
    auto st = std::to_chars(status_text, status_text + sizeof status_text, r.Status);
    Add(kStatusCodes,
        std::string_view(status_text, static_cast<std::size_t>(st.ptr - status_text)));
    keys[static_cast<std::size_t>(n - 1)].transient = true;
  }
  Add(kVHosts, r.Host);
  // An hour outside 0..23, such as the default -1, adds no visit_time key.
  if (b.hour >= 0 && b.hour < 24) {
    Add(kVisitTime, std::string_view(kHourTexts + 2 * b.hour, 2));
  }
  // A not-found request counts its URI under not_found and its host under the hidden panel that
  // Bucket::Shed drops together with vhosts.
  if (b.notFound) {
    Add(kNotFound, r.URI);
    Add(kHiddenVHostNotFound, r.Host);
  }
  if (b.isStatic) Add(kStaticRequests, r.URI);
  // An empty address is skipped here instead of being counted as "-" by Add.
  if (!r.RemoteAddr.empty() && r.RemoteAddr != "-") Add(kHosts, r.RemoteAddr);
  const std::pair<int, const std::string*> texts[] = {
      {kVisitors, &b.visitorDay},
      {kGeolocation, &b.country},
      {kASN, &b.asn},
      {kBrowsers, &b.browser},
      {kOS, &b.os},
      {kReferrers, &b.referrer},
      {kReferringSites, &b.refSite},
      {kMimeType, &b.mime},
      {kTLSType, &b.tls},
      {kUTMCampaigns, &b.utm},
      {kRemoteUser, &b.remoteUser},
      {kCacheStatus, &b.cacheStatus},
  };
  // Derived texts that are empty are skipped entirely, so only the URI and the host can end up
  // counted as "-".
  for (const auto& [fixed, text] : texts) {
    if (!text->empty()) Add(fixed, *text);
  }
  HashKeys();
}

// The order live, minute, hour, day is the order of KindIndex and of a RingSet's rings_.
const std::vector<RingKind>& RingKinds() {
  static const std::vector<RingKind> kinds = {std::string(kRingLive), std::string(kRingMinute),
                                              std::string(kRingHour), std::string(kRingDay)};
  return kinds;
}

// Any kind that is not minute, hour or day gets the one-second width of the live ring.
std::chrono::nanoseconds Width(std::string_view kind) {
  if (kind == kRingMinute) return std::chrono::minutes(1);
  if (kind == kRingHour) return std::chrono::hours(1);
  if (kind == kRingDay) return std::chrono::hours(24);
  return std::chrono::seconds(1);
}

TopKOptions PanelTopKOptions(const BucketOptions& o, std::string_view panel) {
  int fixed = PanelCounters::FixedIndex(panel);
  // A panel that is not fixed gets the options of requests, that is the configured topK path.
  return FixedTopKOptions(o, fixed < 0 ? kRequests : fixed);
}

std::string HourKey(int hour) { return fmt::format("{:02d}", hour); }

// ---- PanelCounters ----

int PanelCounters::FixedIndex(std::string_view id) {
  for (int i = 0; i < kFixed; ++i) {
    if (id == kFixedIDs[i]) return i;
  }
  return -1;
}

// A fixed id whose slot has never been filled also gives nullptr, since fixed_ holds a null
// pointer there.
const TopK* PanelCounters::Find(std::string_view id) const {
  int i = FixedIndex(id);
  if (i >= 0) return fixed_[static_cast<std::size_t>(i)].get();
  auto it = other_.find(id);
  return it == other_.end() ? nullptr : &it->second;
}

TopK* PanelCounters::Find(std::string_view id) {
  // The non-const lookup reuses the const one and only removes const from its result.
  return const_cast<TopK*>(static_cast<const PanelCounters*>(this)->Find(id));
}

// Replaces any counter already stored under the id.
void PanelCounters::Put(std::string_view id, TopK t) {
  int i = FixedIndex(id);
  if (i >= 0) {
    fixed_[static_cast<std::size_t>(i)] = std::make_unique<TopK>(std::move(t));
    return;
  }
  other_.insert_or_assign(std::string(id), std::move(t));
}

// Erasing an id that is not present does nothing.
void PanelCounters::Erase(std::string_view id) {
  int i = FixedIndex(id);
  if (i >= 0) {
    fixed_[static_cast<std::size_t>(i)].reset();
    return;
  }
  auto it = other_.find(id);
  if (it != other_.end()) other_.erase(it);
}

// Counts only fixed slots that hold a counter, plus every entry in other_.
std::size_t PanelCounters::size() const {
  std::size_t n = other_.size();
  for (const auto& t : fixed_) n += t ? 1 : 0;
  return n;
}

// Fixed panels come first in catalog order, then the other panels in map order.
std::vector<std::pair<std::string, const TopK*>> PanelCounters::List() const {
  std::vector<std::pair<std::string, const TopK*>> out;
  for (int i = 0; i < kFixed; ++i) {
    if (fixed_[static_cast<std::size_t>(i)]) {
      out.emplace_back(kFixedIDs[i], fixed_[static_cast<std::size_t>(i)].get());
    }
  }
  for (const auto& [id, t] : other_) out.emplace_back(id, &t);
  return out;
}

int64_t PanelCounters::MemoryBytes() const {
  int64_t n = 0;
  for (const auto& t : fixed_) {
    if (t) n += t->MemoryBytes();
  }
  for (const auto& [id, t] : other_) n += t.MemoryBytes();
  return n;
}

// ---- Bucket ----

void Bucket::Observe(const BucketOptions& o, const Observation& b) {
  // Prepares keys for this one bucket; RingSet::Observe prepares once and shares the result across
  // its rings.
  PreparedObservation p(o, b);
  Observe(o, p);
}

void Bucket::Observe(const BucketOptions& o, const PreparedObservation& p) {
  static const Record kEmpty;
  const Observation& b = *p.obs;
  const Record& r = b.rec ? *b.rec : kEmpty;
  Hits = SatAdd(Hits, 1);
  Bytes = SatAdd(Bytes, r.Bytes);
  RespTimeSumMs = FiniteAdd(RespTimeSumMs, p.rt);
  if (p.rt > RespTimeMaxMs) RespTimeMaxMs = p.rt;
  if (b.failed) {
    Failed = SatAdd(Failed, 1);
  } else {
    Valid = SatAdd(Valid, 1);
  }
  if (b.notFound) NotFound = SatAdd(NotFound, 1);
  if (b.isStatic) Static = SatAdd(Static, 1);
  // Status 0 is not counted in the status map, though it still counts as a hit and as valid or
  // failed.
  if (r.Status != 0) {
    int64_t& n = Status[r.Status];
    n = SatAdd(n, 1);
  }
  if (b.hour >= 0 && b.hour < 24) {
    auto& n = VisitTime[static_cast<std::size_t>(b.hour)];
    n = SatAdd(n, 1);
  }
  // The visitor counter is created at the first nonzero visitor hash, with the configured
  // precision.
  if (b.visitorHash != 0) {
    if (!Visitors) Visitors = NewHLLPrecision(o.hllPrecision);
    Visitors->AddHash(b.visitorHash);
  }
  for (int i = 0; i < p.n; ++i) {
    const auto& k = p.keys[static_cast<std::size_t>(i)];
    auto& slot = Panels.AtFixed(k.fixed);
    // Panel counters are also created on first use, with the options of their fixed place.
    if (!slot) slot = std::make_unique<TopK>(FixedTopKOptions(o, k.fixed));
    slot->ObserveHashed(k.key, k.hash, r.Bytes, b.visitorHash, p.rt);
  }
}

void Bucket::Shed(std::string_view panel) {
  Panels.Erase(panel);
  // Shedding vhosts also drops the hidden not-found-by-host counter, which has no id of its own to
  // shed.
  if (panel == "vhosts") Panels.Erase(kVHostNotFoundPanel);
}

int64_t Bucket::MemoryBytes() const {
  // An estimate: a flat 200 plus 24 per status code held, e.g. three codes give 272, before the
  // visitor counter and panels are added.
  int64_t n = 200 + 24 * static_cast<int64_t>(Status.size());
  if (Visitors) n += Visitors->MemoryBytes();
  return n + Panels.MemoryBytes();
}

// ---- Ring ----

Ring::Ring(std::string_view kind, int64_t slots) : kind_(kind), width_(Width(kind)) {
  // A count of zero or less still gives one slot, so indexing and SlotFor never divide by zero.
  slots_.resize(static_cast<std::size_t>(slots <= 0 ? 1 : slots));
}

// The bucket number is floor(time / width): 90 s past the epoch in a minute ring gives index 1,
// whose start is 60 s.
std::optional<int64_t> Ring::IndexOf(TimePoint t) const {
  const int64_t w = width_.count();
  int64_t idx = FloorDiv(t.time_since_epoch().count(), w);
  // The start idx * w must itself be a representable instant.
  if (idx < std::numeric_limits<int64_t>::min() / w) return std::nullopt;
  return idx;
}

TimePoint Ring::StartOf(int64_t index) const {
  return TimePoint(TimePoint::duration(index * width_.count()));
}

// Before the first write there is no head, so there is no start to report.
std::optional<TimePoint> Ring::HeadStart() const {
  if (!written_) return std::nullopt;
  return StartOf(head_index_);
}

// The slot that lies back buckets behind the head, wrapping around: with 60 slots and the head in
// slot 2, back 5 gives (2 - 5) % 60 = -3, then 57.
std::size_t Ring::SlotFor(int64_t back) const {
  int64_t n = static_cast<int64_t>(slots_.size());
  int64_t i = (static_cast<int64_t>(head_) - back) % n;
  if (i < 0) i += n;
  return static_cast<std::size_t>(i);
}

// Callers pass an index beyond the head. Each step clears the slot it reaches, so with 4 slots and
// the head in slot 1 at index 10, advancing to 12 clears slots 2 and 3 and leaves the head in 3; a
// jump of a whole ring or more clears every slot and restarts at slot 0.
void Ring::AdvanceTo(int64_t index) {
  int64_t n = index - head_index_;
  if (n < static_cast<int64_t>(slots_.size())) {
    for (int64_t i = 0; i < n; ++i) {
      head_ = (head_ + 1) % slots_.size();
      slots_[head_].reset();
    }
  } else {
    for (auto& s : slots_) s.reset();
    head_ = 0;
  }
  head_index_ = index;
}

Bucket* Ring::BucketFor(TimePoint t) {
  auto idx = IndexOf(t);
  if (!idx) return nullptr;
  auto fresh = [&] {
    auto b = std::make_unique<Bucket>();
    b->Start = StartOf(*idx);
    return b;
  };
  // The first write anchors the ring: its index becomes the head's, in slot 0.
  if (!written_) {
    written_ = true;
    head_ = 0;
    head_index_ = *idx;
    slots_[0] = fresh();
    return slots_[0].get();
  }
  if (*idx == head_index_) {
    if (!slots_[head_]) slots_[head_] = fresh();
    return slots_[head_].get();
  }
  // A newer time moves the head and always starts a fresh bucket there, since AdvanceTo left the
  // slot cleared.
  if (*idx > head_index_) {
    AdvanceTo(*idx);
    slots_[head_] = fresh();
    return slots_[head_].get();
  }
  // An older time reuses its slot only while it is within the ring; otherwise nullptr, which
  // callers count as late.
  int64_t back = head_index_ - *idx;
  if (back >= static_cast<int64_t>(slots_.size())) return nullptr;
  auto& slot = slots_[SlotFor(back)];
  // A slot holding a bucket with another start, left from an earlier lap, is replaced rather than
  // added to.
  if (!slot || slot->Start != StartOf(*idx)) slot = fresh();
  return slot.get();
}

void Ring::Observe(const BucketOptions& o, const Observation& b) {
  PreparedObservation p(o, b);
  Observe(o, p);
}

void Ring::Observe(const BucketOptions& o, const PreparedObservation& p) {
  // An observation without a record is timed at kNoTime.
  TimePoint t = p.obs->rec ? p.obs->rec->Time : kNoTime;
  Bucket* bucket = BucketFor(t);
  if (bucket == nullptr) {
    late_dropped_ = SatAdd(late_dropped_, 1);
    return;
  }
  bucket->Observe(o, p);
}

// Slot positions of the buckets in reach, oldest first: with 60 slots and the head at index 100,
// only starts at index 41 or later count, and empty slots are skipped.
std::vector<std::size_t> Ring::LiveSlots() const {
  std::vector<std::size_t> out;
  if (!written_) return out;
  const int64_t oldest = head_index_ - static_cast<int64_t>(slots_.size()) + 1;
  std::vector<std::pair<int64_t, std::size_t>> found;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    int64_t idx = FloorDiv(slots_[i]->Start.time_since_epoch().count(), width_.count());
    if (idx < oldest) continue;
    found.emplace_back(idx, i);
  }
  std::sort(found.begin(), found.end());
  out.reserve(found.size());
  for (const auto& [idx, i] : found) out.push_back(i);
  return out;
}

// Half-open: a bucket starting exactly at to is left out.
std::vector<const Bucket*> Ring::Range(TimePoint from, TimePoint to) const {
  std::vector<const Bucket*> out;
  for (std::size_t i : LiveSlots()) {
    const Bucket* b = slots_[i].get();
    if (b->Start >= from && b->Start < to) out.push_back(b);
  }
  return out;
}

std::vector<const Bucket*> Ring::All() const {
  std::vector<const Bucket*> out;
  for (std::size_t i : LiveSlots()) out.push_back(slots_[i].get());
  return out;
}

// Moves the buckets in reach out oldest first, discards anything else and leaves the ring as if
// never written, so the next write anchors it afresh.
std::vector<std::unique_ptr<Bucket>> Ring::TakeAll() {
  std::vector<std::unique_ptr<Bucket>> out;
  for (std::size_t i : LiveSlots()) out.push_back(std::move(slots_[i]));
  for (auto& s : slots_) s.reset();
  written_ = false;
  head_ = 0;
  head_index_ = 0;
  return out;
}

// The start is aligned down to its bucket boundary first. A bucket at or behind the head replaces
// whatever its slot holds if within reach and is dropped if not; a newer one moves the head
// forward, and the first one anchors the ring in the current head slot.
void Ring::Place(std::unique_ptr<Bucket> b) {
  if (!b) return;
  auto idx = IndexOf(b->Start);
  if (!idx) return;
  b->Start = StartOf(*idx);
  if (written_ && *idx <= head_index_) {
    int64_t back = head_index_ - *idx;
    if (back >= static_cast<int64_t>(slots_.size())) return;
    slots_[SlotFor(back)] = std::move(b);
    return;
  }
  if (written_) {
    AdvanceTo(*idx);
  } else {
    head_index_ = *idx;
    written_ = true;
  }
  slots_[head_] = std::move(b);
}

void Ring::Shed(std::string_view panel) {
  for (auto& s : slots_) {
    if (s) s->Shed(panel);
  }
}

// Returns the estimated bytes of the buckets it frees, not their number; the head is left where it
// is.
int64_t Ring::DropBefore(TimePoint t) {
  int64_t n = 0;
  for (auto& s : slots_) {
    if (s && s->Start < t) {
      n = SatAdd(n, s->MemoryBytes());
      s.reset();
    }
  }
  return n;
}

int64_t Ring::MemoryBytes() const {
  // Eight bytes per slot for its pointer, whether filled or not, plus each bucket's estimate.
  int64_t n = 8 * static_cast<int64_t>(slots_.size());
  for (const auto& s : slots_) {
    if (s) n = SatAdd(n, s->MemoryBytes());
  }
  return n;
}

// ---- RingSet ----

RingSet::RingSet(const Clock& clock) : clock_(&clock) {}

// Rings are built in RingKinds order with the given slot counts; the clock-only constructor leaves
// every ring null, and the methods below skip null rings.
RingSet::RingSet(int64_t live, int64_t minute, int64_t hour, int64_t day, const Clock& clock)
    : clock_(&clock) {
  const int64_t counts[4] = {live, minute, hour, day};
  for (int i = 0; i < 4; ++i) {
    rings_[static_cast<std::size_t>(i)] =
        std::make_unique<Ring>(RingKinds()[static_cast<std::size_t>(i)], counts[i]);
  }
}

RingSet NewRingSet(int64_t live, int64_t minute, int64_t hour, int64_t day, const Clock& clock) {
  return RingSet(live, minute, hour, day, clock);
}

Ring* RingSet::FindRing(std::string_view kind) {
  int i = KindIndex(kind);
  return i < 0 ? nullptr : rings_[static_cast<std::size_t>(i)].get();
}

const Ring* RingSet::FindRing(std::string_view kind) const {
  int i = KindIndex(kind);
  return i < 0 ? nullptr : rings_[static_cast<std::size_t>(i)].get();
}

// A ring of an unknown kind is refused and discarded.
bool RingSet::SetRing(Ring r) {
  int i = KindIndex(r.kind());
  if (i < 0) return false;
  rings_[static_cast<std::size_t>(i)] = std::make_unique<Ring>(std::move(r));
  return true;
}

void RingSet::Observe(const BucketOptions& o, const Observation& b) {
  TimePoint t = b.rec ? b.rec->Time : kNoTime;
  TimePoint now = clock_->Now();
  // The first test keeps now + kMaxFutureSkew from overflowing; when it fails, no future check is
  // made. A dropped record is counted once for the set, not once per ring.
  if (now < TimePoint::max() - kMaxFutureSkew && t > now + kMaxFutureSkew) {
    future_dropped_ = SatAdd(future_dropped_, 1);
    return;
  }
  PreparedObservation p(o, b);
  for (auto& r : rings_) {
    if (r) r->Observe(o, p);
  }
}

// ---- Batches ----

namespace {

// The occurrences of one key within one second.
struct DeltaEntry {
  // Points into the record, into a static text or into the owning PanelDelta's owned_ copy.
  std::string_view key;
  uint64_t hash = 0;
  int64_t n = 0;
  int64_t bytes = 0;
  double rtMax = 0;
  // Sums are later taken one value at a time in this order, as Bucket::Observe would take them.
  std::vector<double> rts;  // in record order
  // The visitors: encoded words appended per occurrence while they are
  // few (sorted, one per index, at the flush); past what a sparse counter
  // of the panel's precision holds they move into a counter, so that a
  // busy key costs one register update per occurrence and each ring
  // merges registers instead of taking every word.
  std::vector<uint32_t> visitor_words;
  // Keeps its storage from one second to the next and is cleared only when it is needed again.
  HLL visitor_counter;
  bool use_counter = false;
  uint32_t table_pos = 0;

  // precision: as a counter holds it (4..16).
  void AddVisitor(uint64_t visitor, uint8_t precision) {
    if (use_counter) {
      visitor_counter.AddHash(visitor);
      return;
    }
    visitor_words.push_back(HLLEncodeHash(visitor));
    if (visitor_words.size() <= HLLSparseLimit(precision)) return;
    HLLSortSparse(&visitor_words);
    // The counter is rebuilt only when the precision changed; otherwise its registers are cleared
    // in place.
    if (visitor_counter.precision() != precision) {
      visitor_counter = NewHLLPrecision(precision);
    } else {
      visitor_counter.ClearKeepingStorage();
    }
    visitor_counter.AddSortedSparse(visitor_words);
    visitor_words.clear();
    use_counter = true;
  }

  void PrepareVisitors() {
    // Most keys see one visitor in a second: a list of one is sorted.
    if (!use_counter && visitor_words.size() > 1) HLLSortSparse(&visitor_words);
  }
};

// One panel's keys within one second: a flat open-addressing table over
// entries that keep their storage from one second to the next.
class PanelDelta {
 public:
  std::size_t size() const { return used_; }
  // The limit is the panel counter's capacity, set through SetLimits at each batch.
  bool Full() const { return static_cast<int64_t>(used_) >= limit_; }
  void SetLimits(int64_t limit, uint8_t visitor_precision) {
    limit_ = limit;
    visitor_precision_ = visitor_precision;
  }

  void Add(std::string_view key, uint64_t hash, bool transient, int64_t bytes, double rt,
           uint64_t visitor) {
    DeltaEntry& e = Find(key, hash);
    if (e.n == 0) {
      // Only the first occurrence needs a copy: later ones find the entry by content. A deque
      // keeps earlier copies in place as it grows.
      if (transient) e.key = owned_.emplace_back(key);
    }
    e.n += 1;
    e.bytes = SatAdd(e.bytes, bytes);
    e.rts.push_back(rt);
    if (rt > e.rtMax) e.rtMax = rt;
    if (visitor != 0) e.AddVisitor(visitor, visitor_precision_);
  }

  // Only the first used_ entries belong to this second; the rest keep storage from earlier ones.
  std::span<DeltaEntry> Entries() { return std::span<DeltaEntry>(entries_.data(), used_); }

  // What every ring's counter of the panel takes from this second, built
  // once for all of them.
  void Prepare() {
    // The key words are the encoded key hashes, sorted once and passed with the keyed entries to
    // each ring's ObserveMany.
    keyed_.clear();
    key_words_.clear();
    for (DeltaEntry& e : Entries()) {
      e.PrepareVisitors();
      TopK::Keyed& k = keyed_.emplace_back();
      k.key = e.key;
      k.hash = e.hash;
      k.occ.n = e.n;
      k.occ.bytes = e.bytes;
      k.occ.rts = e.rts;
      k.occ.rtMax = e.rtMax;
      if (e.use_counter) {
        k.occ.visitors = &e.visitor_counter;
      } else {
        k.occ.visitorWords = e.visitor_words;
      }
      key_words_.push_back(HLLEncodeHash(e.hash));
    }
    HLLSortSparse(&key_words_);
  }
  std::span<const TopK::Keyed> Keyed() const { return keyed_; }
  const std::vector<uint32_t>& KeyWords() const { return key_words_; }

  // Only table positions in use are freed, so the cost follows the keys seen rather than the
  // table's size; the visitor counter is left for AddVisitor to clear when it is next used.
  void Clear() {
    for (std::size_t i = 0; i < used_; ++i) {
      DeltaEntry& e = entries_[i];
      table_[e.table_pos] = 0;
      e.n = 0;
      e.bytes = 0;
      e.rtMax = 0;
      e.rts.clear();
      e.visitor_words.clear();
      e.use_counter = false;
    }
    used_ = 0;
    owned_.clear();
  }

 private:
  DeltaEntry& Find(std::string_view key, uint64_t hash) {
    // The table is kept at most half full: with 32 entries in 64 slots, the next lookup grows it
    // to 128, and the very first lookup creates 64 slots.
    if ((used_ + 1) * 2 > table_.size()) Grow();
    std::size_t mask = table_.size() - 1;
    // Linear probing from the hash's low bits; the table is a power of two, so the mask stands in
    // for a modulo.
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
      uint32_t slot = table_[pos];
      if (slot == 0) {
        if (used_ == entries_.size()) entries_.emplace_back();
        DeltaEntry& e = entries_[used_++];
        e.key = key;
        e.hash = hash;
        e.table_pos = static_cast<uint32_t>(pos);
        table_[pos] = static_cast<uint32_t>(used_);
        return e;
      }
      DeltaEntry& e = entries_[slot - 1];
      if (e.hash == hash && e.key == key) return e;
    }
  }

  // Every entry is placed again and its table_pos updated, since Clear frees slots through
  // table_pos.
  void Grow() {
    std::size_t size = table_.empty() ? 64 : table_.size() * 2;
    table_.assign(size, 0);
    std::size_t mask = size - 1;
    for (std::size_t i = 0; i < used_; ++i) {
      std::size_t pos = entries_[i].hash & mask;
      while (table_[pos] != 0) pos = (pos + 1) & mask;
      table_[pos] = static_cast<uint32_t>(i + 1);
      entries_[i].table_pos = static_cast<uint32_t>(pos);
    }
  }

  int64_t limit_ = 0;
  uint8_t visitor_precision_ = 8;  // as a counter holds it (4..16)
  std::vector<uint32_t> table_;    // entry index + 1; 0 is free
  std::vector<DeltaEntry> entries_;
  std::size_t used_ = 0;
  std::deque<std::string> owned_;  // copies of keys that do not outlive the record
  std::vector<TopK::Keyed> keyed_;
  std::vector<uint32_t> key_words_;
};

}  // namespace

// Everything the records of one second add to a bucket, counted once and
// then applied to the bucket of that second in every ring.
struct RingSet::SecondDelta {
  int64_t records = 0;
  int64_t second = 0;
  TimePoint time{};
  int64_t bytes = 0;
  int64_t valid = 0;
  int64_t failed = 0;
  int64_t notFound = 0;
  int64_t isStatic = 0;
  std::vector<double> rts;
  double rtMax = 0;
  // The bucket's visitors as encoded words, sorted and one per index at
  // the flush (a sparse list that any precision can take).
  std::vector<uint32_t> visitors;
  // Status codes with their counts, searched linearly.
  std::vector<std::pair<int, int64_t>> status;
  std::array<int64_t, 24> visitTime{};
  std::array<PanelDelta, PanelCounters::kFixed> panels;

  // Whether adding p could take a panel past the counter's capacity.
  bool Crowded(const PreparedObservation& p) const {
    for (int i = 0; i < p.n; ++i) {
      if (panels[static_cast<std::size_t>(p.keys[static_cast<std::size_t>(i)].fixed)].Full())
        return true;
    }
    return false;
  }

  void Add(const PreparedObservation& p, const Record& r) {
    const Observation& b = *p.obs;
    records += 1;
    bytes = SatAdd(bytes, r.Bytes);
    rts.push_back(p.rt);
    if (p.rt > rtMax) rtMax = p.rt;
    if (b.failed) {
      failed += 1;
    } else {
      valid += 1;
    }
    if (b.notFound) notFound += 1;
    if (b.isStatic) isStatic += 1;
    if (r.Status != 0) {
      auto it = std::find_if(status.begin(), status.end(),
                             [&](const auto& s) { return s.first == r.Status; });
      if (it == status.end()) {
        status.emplace_back(r.Status, 1);
      } else {
        it->second += 1;
      }
    }
    if (b.hour >= 0 && b.hour < 24) visitTime[static_cast<std::size_t>(b.hour)] += 1;
    if (b.visitorHash != 0) {
      uint32_t w = HLLEncodeHash(b.visitorHash);
      // Only a repeat of the previous word is skipped here; the sort at the flush leaves one word
      // per index.
      if (visitors.empty() || visitors.back() != w) visitors.push_back(w);
    }
    for (int i = 0; i < p.n; ++i) {
      const auto& k = p.keys[static_cast<std::size_t>(i)];
      panels[static_cast<std::size_t>(k.fixed)].Add(k.key, k.hash, k.transient, r.Bytes, p.rt,
                                                    b.visitorHash);
    }
  }

  void SortVisitors() { HLLSortSparse(&visitors); }

  // Each field is applied as Bucket::Observe would have applied its records one by one; panel
  // counters and the visitor counter are created on first use in the same way.
  void ApplyTo(const BucketOptions& o, Bucket& bk) {
    bk.Hits = SatAdd(bk.Hits, records);
    bk.Bytes = SatAdd(bk.Bytes, bytes);
    double sum = bk.RespTimeSumMs;
    for (double rt : rts) sum = FiniteAdd(sum, rt);
    bk.RespTimeSumMs = sum;
    if (rtMax > bk.RespTimeMaxMs) bk.RespTimeMaxMs = rtMax;
    bk.Failed = SatAdd(bk.Failed, failed);
    bk.Valid = SatAdd(bk.Valid, valid);
    bk.NotFound = SatAdd(bk.NotFound, notFound);
    bk.Static = SatAdd(bk.Static, isStatic);
    for (const auto& [code, n] : status) {
      int64_t& c = bk.Status[code];
      c = SatAdd(c, n);
    }
    for (std::size_t h = 0; h < 24; ++h) {
      if (visitTime[h] != 0) bk.VisitTime[h] = SatAdd(bk.VisitTime[h], visitTime[h]);
    }
    if (!visitors.empty()) {
      if (!bk.Visitors) bk.Visitors = NewHLLPrecision(o.hllPrecision);
      bk.Visitors->AddSortedSparse(visitors);
    }
    for (int fixed = 0; fixed < PanelCounters::kFixed; ++fixed) {
      PanelDelta& pd = panels[static_cast<std::size_t>(fixed)];
      if (pd.size() == 0) continue;
      auto& slot = bk.Panels.AtFixed(fixed);
      if (!slot) slot = std::make_unique<TopK>(FixedTopKOptions(o, fixed));
      slot->ObserveMany(pd.Keyed(), &pd.KeyWords());
    }
  }

  // second and time are not reset; they are set again when the next record arrives into an empty
  // delta.
  void Clear() {
    records = 0;
    bytes = valid = failed = notFound = isStatic = 0;
    rts.clear();
    rtMax = 0;
    visitors.clear();
    status.clear();
    visitTime.fill(0);
    for (auto& pd : panels) pd.Clear();
  }
};

// Defined here because SecondDelta is a complete type only in this file, and the unique_ptr that
// holds it needs that to move and destroy it.
RingSet::RingSet(RingSet&&) noexcept = default;
RingSet& RingSet::operator=(RingSet&&) noexcept = default;
RingSet::~RingSet() = default;

void RingSet::Flush(const BucketOptions& o, SecondDelta& d) {
  // An empty delta touches no ring, so no bucket is created for it.
  if (d.records == 0) return;
  d.SortVisitors();
  for (auto& pd : d.panels) pd.Prepare();
  for (auto& r : rings_) {
    if (!r) continue;
    Bucket* bucket = r->BucketFor(d.time);
    // A ring with no bucket for this second counts every record of the delta as late.
    if (bucket == nullptr) {
      r->late_dropped_ = SatAdd(r->late_dropped_, d.records);
      continue;
    }
    d.ApplyTo(o, *bucket);
  }
  d.Clear();
}

// Records are gathered per second and applied once per ring: records at 10.2 s, 10.7 s and 11.1 s
// give one flush for the first two and one at the end for the third. The final flush leaves no
// delta behind between calls.
void RingSet::ObserveBatch(const BucketOptions& o, std::span<const Observation> batch) {
  if (batch.empty()) return;
  if (!delta_) delta_ = std::make_unique<SecondDelta>();
  SecondDelta& d = *delta_;
  for (int fixed = 0; fixed < PanelCounters::kFixed; ++fixed) {
    // Limits are set again on every call, so changed options take effect at the next batch.
    TopKOptions t = FixedTopKOptions(o, fixed);
    d.panels[static_cast<std::size_t>(fixed)].SetLimits(
        t.Capacity, NewHLLPrecision(t.VisitorPrecision).precision());
  }

  const uint32_t shed = ShedMask(o);
  const TimePoint now = clock_->Now();
  const bool bounded = now < TimePoint::max() - kMaxFutureSkew;
  constexpr int64_t kSecond =
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(1)).count();
  static const Record kEmpty;
  for (const Observation& b : batch) {
    const Record& r = b.rec ? *b.rec : kEmpty;
    TimePoint t = b.rec ? b.rec->Time : kNoTime;
    if (bounded && t > now + kMaxFutureSkew) {
      future_dropped_ = SatAdd(future_dropped_, 1);
      continue;
    }
    PreparedObservation p(b, shed);
    int64_t second = FloorDiv(t.time_since_epoch().count(), kSecond);
    // A new second, or a panel at its limit, closes the current delta before the record is added.
    if (d.records > 0 && (second != d.second || d.Crowded(p))) Flush(o, d);
    if (d.records == 0) {
      d.second = second;
      // The first record's time stands for the whole second; every ring's width is a whole number
      // of seconds, so all records of the delta share one bucket per ring.
      d.time = t;
    }
    d.Add(p, r);
  }
  Flush(o, d);
}

void RingSet::Shed(std::string_view panel) {
  for (auto& r : rings_) {
    if (r) r->Shed(panel);
  }
}

int64_t RingSet::MemoryBytes() const {
  int64_t n = 0;
  for (const auto& r : rings_) {
    if (r) n = SatAdd(n, r->MemoryBytes());
  }
  return n;
}

// Drops live buckets older than what the ring would keep with its head at now's bucket: with 300
// slots and now at index 1000, buckets starting before index 701 are freed. Returns the estimated
// bytes freed.
int64_t RingSet::ExpireLive(TimePoint now) {
  Ring* live = rings_[0].get();
  if (!live || !live->written_) return 0;
  auto idx = live->IndexOf(now);
  if (!idx) return 0;
  // The oldest start the ring keeps once its head is at now's bucket.
  const int64_t oldest = SatAdd(*idx, 1 - static_cast<int64_t>(live->slot_count()));
  // A bound too low for StartOf to represent drops nothing.
  if (oldest <= std::numeric_limits<int64_t>::min() / live->width().count()) return 0;
  return live->DropBefore(live->StartOf(oldest));
}

// Buckets starting past now + kMaxFutureSkew (or past now, when that sum would overflow) are
// skipped; each is shown to the callback before it is placed. Rings present on only one side are
// skipped, and every ring taken from loaded is left empty.
void RingSet::Restore(RingSet&& loaded, const std::function<void(Bucket&)>& each) {
  TimePoint now = clock_->Now();
  TimePoint limit = now < TimePoint::max() - kMaxFutureSkew ? now + kMaxFutureSkew : now;
  for (std::size_t i = 0; i < rings_.size(); ++i) {
    if (!rings_[i] || !loaded.rings_[i]) continue;
    for (auto& b : loaded.rings_[i]->TakeAll()) {
      if (b->Start > limit) continue;
      if (each) each(*b);
      rings_[i]->Place(std::move(b));
    }
  }
}

}  // namespace nv::webstats
