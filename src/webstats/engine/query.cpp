/*
 * Answers one panel query over one time window from the rings. Resolve first normalises the query.
 * It then picks the ring and the half-open range [from, to) through WindowRange and takes that
 * range's buckets. For the overall panel it builds the window totals; for other panels it merges
 * the panel's counters and runs the entries through ApplyFilters, percentages, SortRows,
 * Summarize, Paginate and Decorate, in that order. Merges start from a clone of the first bucket's
 * counters, so the rings are only read. A MergeCache, when passed, lets queries over the same ring
 * range and panel share one merge.
 */
#include "webstats/engine/query.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/text.h"
#include "webstats/counters/saturate.h"

namespace nv::webstats {
namespace {

// Division that rounds toward negative infinity instead of toward zero: FloorDiv(-7, 2) is -4,
// where -7 / 2 gives -3. WindowRange relies on this so that times before the epoch still snap down
// to the start of their bucket.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Simple case folding to lower case for the scripts host names and keys are
// written in: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
char32_t FoldRune(char32_t r) {
  // ASCII capitals shift by 32. In the ranges where capitals and small letters alternate, the
  // capital sits on the even (or odd) code point and folds to the next one. Anything not matched
  // comes back unchanged.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0) return r + 1;
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E && r % 2 == 1) return r + 1;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;  // final sigma folds with sigma
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

// Folds a UTF-8 string one rune at a time. ASCII bytes take a fast path; other sequences are
// decoded, folded and re-encoded, so the result can differ in byte length from the input.
std::string FoldLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(FoldRune(c)));
      ++i;
      continue;
    }
    char32_t r = DecodeRune(s, i, &len);
    // DecodeRune reports a bad byte as U+FFFD with length 1. A real U+FFFD in the text has length
    // 3 and goes through the fold like any other rune.
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(out, FoldRune(r));
    }
    i += len;
  }
  return out;
}

// Callers check the denominator themselves before dividing (TotalRequests > 0, secs > 0, a
// non-empty row list). Every quotient passes through Finite before it is stored.
double Ratio(double num, double den) { return Finite(num / den); }

}  // namespace

// IsPanelUnknown matches on this code rather than on the message text, which embeds the quoted
// panel and the engine version.
Error ErrPanelUnknown(std::string_view panel) {
  return Error("webstats: panel " + Quote(panel) + " is not implemented by engine " +
                   std::string(kEngineVersion),
               ErrorCode::kNotFound);
}

bool IsPanelUnknown(const Error& e) { return e.Is(ErrorCode::kNotFound); }

std::string StatusClass(int64_t code) {
  // 404 / 100 is 4, which gives "4xx". Codes of 600, 0 or below fall outside 100..599 and give
  // "unknown".
  if (code >= 100 && code <= 599) return std::to_string(code / 100) + "xx";
  return "unknown";
}

// The window ends at the end of the ring bucket that holds now and starts one window span earlier.
// Example for "1h" on the minute ring with now at 10:17:42.25: FloorDiv snaps to the 10:17
// boundary, adding one width gives to = 10:18, and from = 09:18. A now that lies exactly on a
// boundary still gets a full width added.
std::tuple<TimePoint, TimePoint, RingKind> WindowRange(std::string_view window, TimePoint now) {
  RingKind kind = WindowRing(window);
  const int64_t w = Width(kind).count();
  const int64_t span = Duration(window).count();
  int64_t n = now.time_since_epoch().count();
  int64_t to = SatAdd(SatMul(FloorDiv(n, w), w), w);
  int64_t from = SatAdd(to, -span);
  return {TimePoint(TimePoint::duration(from)), TimePoint(TimePoint::duration(to)), kind};
}

// Returns nullopt when no bucket has the panel. The first bucket that has it is cloned and the
// later ones are merged into the clone, so the buckets' own counters never change. Buckets without
// the panel are skipped.
std::optional<TopK> MergePanel(const std::vector<const Bucket*>& buckets, std::string_view panel) {
  std::optional<TopK> merged;
  for (const Bucket* b : buckets) {
    const TopK* t = b->Panels.Find(panel);
    if (t == nullptr) continue;
    if (!merged) {
      merged = t->Clone();
    } else {
      merged->Merge(*t);
    }
  }
  return merged;
}

// The key is ring name, from, to and panel, and the buckets are only read on a miss, so a hit
// returns the earlier merge whatever buckets are passed. A nullopt result is stored too, so a
// panel that no bucket has is not merged again. The returned pointer points into a std::map node,
// which later inserts do not move.
const TopK* MergeCache::Merged(const std::vector<const Bucket*>& buckets, std::string_view ring,
                               TimePoint from, TimePoint to, std::string_view panel) {
  auto key = std::make_tuple(std::string(ring), from, to, std::string(panel));
  auto it = merged_.find(key);
  if (it == merged_.end()) it = merged_.emplace(std::move(key), MergePanel(buckets, panel)).first;
  return it->second ? &*it->second : nullptr;
}

// Merges the requests panel itself. Resolve instead calls the other overload with a merge that it
// may share through MergeCache.
Overall BuildOverall(const std::vector<const Bucket*>& buckets, std::string_view window,
                     TimePoint from, TimePoint to) {
  std::optional<TopK> requests = MergePanel(buckets, "requests");
  return BuildOverall(buckets, window, from, to, requests ? &*requests : nullptr);
}

// Sums every bucket's counters and keeps the largest response time. Status codes are counted by
// class. Visitor sketches are merged with the same clone-then-merge pattern as MergePanel. The
// vhosts keys go into a set that compares bytes, so "Example.org" and "example.org" count as two
// hosts. BucketsCovered counts the buckets passed in, not the slots of the window.
Overall BuildOverall(const std::vector<const Bucket*>& buckets, std::string_view window,
                     TimePoint from, TimePoint to, const TopK* requests) {
  Overall o;
  o.Window = std::string(window);
  o.From = from;
  o.To = to;
  double time_sum = 0;
  std::optional<HLL> visitors;
  std::unordered_set<std::string> hosts;
  for (const Bucket* b : buckets) {
    o.TotalRequests = SatAdd(o.TotalRequests, b->Hits);
    o.ValidRequests = SatAdd(o.ValidRequests, b->Valid);
    o.FailedRequests = SatAdd(o.FailedRequests, b->Failed);
    o.NotFound = SatAdd(o.NotFound, b->NotFound);
    o.StaticRequests = SatAdd(o.StaticRequests, b->Static);
    o.BytesSent = SatAdd(o.BytesSent, b->Bytes);
    time_sum = FiniteAdd(time_sum, b->RespTimeSumMs);
    o.MaxTimeMs = std::max(o.MaxTimeMs, b->RespTimeMaxMs);
    for (const auto& [code, count] : b->Status) {
      int64_t& n = o.StatusClasses[StatusClass(code)];
      n = SatAdd(n, count);
    }
    if (b->Visitors) {
      if (!visitors) {
        visitors = b->Visitors->Clone();
      } else {
        visitors->Merge(*b->Visitors);
      }
    }
    if (const TopK* v = b->Panels.Find("vhosts")) {
      for (const auto& e : v->Top(0)) hosts.insert(e.Key);
    }
    o.BucketsCovered += 1;
  }
  // Averages over all requests: response times of 200 ms and 400 ms over 4 requests give 150 ms.
  // With zero requests the field keeps its default.
  if (o.TotalRequests > 0) o.AvgTimeMs = Ratio(time_sum, double(o.TotalRequests));
  o.UniqueVisitors = visitors ? visitors->Count() : 0;
  o.UniqueVHosts = static_cast<int64_t>(hosts.size());
  // Distinct files come from the requests counter; when no requests counter is passed the count is
  // 0.
  o.UniqueFiles = requests ? requests->Distinct() : 0;
  // A 1h window spans 3600 s, so 4 requests give 4/3600 per second. An empty or reversed range
  // leaves the rate unset.
  double secs = std::chrono::duration<double>(to - from).count();
  if (secs > 0) o.RequestsPerSecond = Ratio(double(o.TotalRequests), secs);
  return o;
}

// Produces one point per bucket passed in, in bucket order, each with that bucket's own visitor
// estimate. Slots of the window that have no bucket get no point.
std::vector<SeriesPoint> BuildSeries(const std::vector<const Bucket*>& buckets) {
  std::vector<SeriesPoint> out;
  out.reserve(buckets.size());
  for (const Bucket* b : buckets) {
    out.push_back(SeriesPoint{b->Start, b->Hits, b->Visitors ? b->Visitors->Count() : 0, b->Bytes,
                              b->Valid, b->Failed});
  }
  return out;
}

// Filters run in a fixed order: search, then status, then vhost. The names of filters the panel
// cannot apply are appended in that same order. Search works on any panel, status only on
// status_codes and vhost only on vhosts. Removal through remove_if keeps the surviving rows in
// their order.
std::vector<std::string> ApplyFilters(std::vector<Row>& rows, std::string_view panel,
                                      const Filters& f) {
  std::vector<std::string> unsupported;
  if (f.Empty()) return unsupported;
  auto keep = [&rows](auto pred) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return !pred(r); }),
               rows.end());
  };
  // Case-folded substring match, so "ADMIN" finds "/Admin/Login".
  if (!f.Search.empty()) {
    std::string needle = FoldLower(f.Search);
    keep([&](const Row& r) { return FoldLower(r.Key).find(needle) != std::string::npos; });
  }
  if (!f.StatusClass.empty() || f.Status != 0) {
    if (panel == "status_codes") {
      // Keys that do not parse as integers are dropped. A given status and a given class must both
      // match, so status 404 with class "5xx" keeps nothing.
      keep([&](const Row& r) {
        auto code = ParseInt<int64_t>(r.Key);
        if (!code) return false;
        if (f.Status != 0 && *code != f.Status) return false;
        if (!f.StatusClass.empty() && StatusClass(*code) != f.StatusClass) return false;
        return true;
      });
    } else {
      unsupported.push_back("status");
    }
  }
  if (!f.VHost.empty()) {
    if (panel == "vhosts") {
      std::string want = FoldLower(f.VHost);
      // Exact match after folding both sides, so "école.EXAMPLE" keeps "ÉCOLE.example".
      keep([&](const Row& r) { return FoldLower(r.Key) == want; });
    } else {
      unsupported.push_back("vhost");
    }
  }
  return unsupported;
}

// Splits at the first space: "Windows 10" gives ("Windows", "10") and "Mac OS X" gives ("Mac", "OS
// X"). A key with no space becomes the whole name with an empty version.
std::pair<std::string, std::string> SplitNameVersion(std::string_view k) {
  auto sp = k.find(' ');
  if (sp == std::string_view::npos) return {std::string(k), ""};
  return {std::string(k.substr(0, sp)), std::string(k.substr(sp + 1))};
}

// Splits at the first " / " and skips its three characters. "TLSv1.2" has no separator and gets an
// empty cipher.
std::pair<std::string, std::string> SplitTLS(std::string_view k) {
  auto sep = k.find(" / ");
  if (sep == std::string_view::npos) return {std::string(k), ""};
  return {std::string(k.substr(0, sep)), std::string(k.substr(sep + 3))};
}

// Fills Meta with fields per panel, taken only from the key. Panels that are not listed, such as
// vhosts, get no fields. Only the listed names are assigned, so other entries already in Meta
// stay.
void Decorate(std::string_view panel, std::vector<Row>& rows) {
  for (Row& r : rows) {
    const std::string& k = r.Key;
    auto& m = r.Meta;
    if (panel == "os" || panel == "browsers") {
      auto [name, version] = SplitNameVersion(k);
      m[panel == "os" ? "os" : "browser"] = name;
      m["version"] = version;
    } else if (panel == "asn") {
      m["asn"] = k;
    } else if (panel == "hosts") {
      m["host"] = k;
    } else if (panel == "tls_type") {
      auto [protocol, cipher] = SplitTLS(k);
      m["protocol"] = protocol;
      m["cipher"] = cipher;
      m["tls"] = k;
    } else if (panel == "visitors") {
      m["date"] = k;
    } else if (panel == "requests" || panel == "not_found" || panel == "static_requests") {
      m["request"] = k;
    } else if (panel == "mime_type") {
      m["mime"] = k;
      m["content_type"] = k;
    } else if (panel == "referrers") {
      m["referrer"] = k;
    } else if (panel == "referring_sites") {
      m["site"] = k;
    } else if (panel == "visit_time") {
      // A key of "09" gives the label "09:00".
      m["label"] = k + ":00";
      m["hour"] = k;
    } else if (panel == "geolocation") {
      m["country"] = k;
      m["code"] = k;
    } else if (panel == "remote_user") {
      m["user"] = k;
    } else if (panel == "cache_status") {
      m["cache_status"] = k;
      m["status"] = k;
    } else if (panel == "status_codes") {
      // Status keys that do not parse get no fields at all.
      if (auto code = ParseInt<int64_t>(k)) {
        m["class"] = StatusClass(*code);
        m["status"] = k;
      }
    } else if (panel == "utm_campaigns") {
      m["campaign"] = k;
      m["utm_campaign"] = k;
    }
  }
}

// Every field except key ranks largest first, key ranks in ascending order, and an unknown field
// falls back to hits. Ties break on key ascending. "asc" reverses the whole list, ties included:
// "b" and "c" with 5 hits each come out b, c under "desc" and c, b under "asc". For key, "asc"
// therefore means descending key order.
void SortRows(std::vector<Row>& rows, std::string_view sort, std::string_view order) {
  // primary(a, b) < 0: a comes first; > 0: b comes first; 0: tie.
  auto primary = [sort](const Row& a, const Row& b) -> int {
    auto desc = [](auto x, auto y) { return x > y ? -1 : (x < y ? 1 : 0); };
    if (sort == "visitors") return desc(a.Visitors, b.Visitors);
    if (sort == "bytes") return desc(a.Bytes, b.Bytes);
    if (sort == "avg_time") return desc(a.AvgTimeMs, b.AvgTimeMs);
    if (sort == "cum_time") return desc(a.CumTimeMs, b.CumTimeMs);
    if (sort == "max_time") return desc(a.MaxTimeMs, b.MaxTimeMs);
    if (sort == "key") return a.Key < b.Key ? -1 : (b.Key < a.Key ? 1 : 0);
    return desc(a.Hits, b.Hits);
  };
  // The key tie-break makes the order total for distinct keys; stable_sort keeps rows with equal
  // keys in their input order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    int c = primary(a, b);
    if (c != 0) return c < 0;
    return a.Key < b.Key;
  });
  if (order == "asc") std::reverse(rows.begin(), rows.end());
}

// An empty list returns the default summary. MinHits and MaxHits are seeded from the first row, so
// they are only set when a first row exists.
RowSummary Summarize(const std::vector<Row>& rows) {
  RowSummary s;
  if (rows.empty()) return s;
  s.Rows = static_cast<int64_t>(rows.size());
  s.MinHits = rows[0].Hits;
  s.MaxHits = rows[0].Hits;
  for (const Row& r : rows) {
    s.TotalHits = SatAdd(s.TotalHits, r.Hits);
    s.TotalBytes = SatAdd(s.TotalBytes, r.Bytes);
    // Adds visitor counts in uint64 and stops at the maximum instead of wrapping around.
    s.TotalVisitor = r.Visitors > std::numeric_limits<uint64_t>::max() - s.TotalVisitor
                         ? std::numeric_limits<uint64_t>::max()
                         : s.TotalVisitor + r.Visitors;
    s.CumTimeMs = FiniteAdd(s.CumTimeMs, r.CumTimeMs);
    s.MinHits = std::min(s.MinHits, r.Hits);
    s.MaxHits = std::max(s.MaxHits, r.Hits);
    s.MaxTimeMs = std::max(s.MaxTimeMs, r.MaxTimeMs);
  }
  // Rows is at least 1 here. For example, 120 rows with 240 hits give 2.
  s.AvgHits = Ratio(double(s.TotalHits), double(s.Rows));
  if (s.TotalHits > 0) s.AvgTimeMs = Ratio(s.CumTimeMs, double(s.TotalHits));
  return s;
}

// Pages count from 1. Page 3 at 50 per page gives offset 100, and with 120 rows the end is
// min(150, 120), so 20 rows. Page 4 gives offset 150, past the end, and page 0 gives a negative
// offset; both return no rows. The vector is taken by value so its rows can be moved out.
std::vector<Row> Paginate(std::vector<Row> rows, int page, int per_page) {
  int64_t offset = SatMul(int64_t{page} - 1, per_page);
  if (offset < 0 || offset >= static_cast<int64_t>(rows.size())) return {};
  int64_t end = std::min<int64_t>(SatAdd(offset, per_page), static_cast<int64_t>(rows.size()));
  return std::vector<Row>(std::make_move_iterator(rows.begin() + offset),
                          std::make_move_iterator(rows.begin() + end));
}

// Normalize runs first, so every later check sees the normalised panel, window, paging and sort.
// An unknown or unimplemented panel fails with the panel-unknown error; a missing ring fails with
// a plain formatted error.
nv::Result<Result> Resolve(const RingSet& rings, TimePoint now, const std::set<PanelID>& shed,
                           Query q, MergeCache* cache) {
  q.Normalize();
  auto panel = PanelByID(q.Panel);
  if (!panel || !panel->Implemented) return Fail(ErrPanelUnknown(q.Panel));
  auto [from, to, kind] = WindowRange(q.Window, now);
  const Ring* ring = rings.FindRing(kind);
  if (ring == nullptr) return Fail(Errorf("webstats: no {} ring configured", kind));
  std::vector<const Bucket*> buckets = ring->Range(from, to);
  // A panel's counters merged over the buckets: from the cache when there is
  // one, else into own.
  auto merged = [&, ring_kind = kind, range_from = from, range_to = to](
                    std::optional<TopK>& own, std::string_view panel) -> const TopK* {
    // The caller's own optional holds an uncached merge, so the returned pointer lives as long as
    // that optional. A cached merge is keyed by this query's ring and range.
    if (cache != nullptr) return cache->Merged(buckets, ring_kind, range_from, range_to, panel);
    own = MergePanel(buckets, panel);
    return own ? &*own : nullptr;
  };

  Result res;
  res.Panel = q.Panel;
  res.Window = q.Window;
  res.GeneratedAt = now;
  res.From = from;
  res.To = to;
  res.Page = q.Page;
  res.PerPage = q.PerPage;
  res.Sort = q.Sort;
  res.Order = q.Order;
  // The overall branch returns before the shed check, so a shed overall panel is still answered in
  // full with only the flag set.
  res.Shed = shed.count(q.Panel) > 0;
  res.EngineVersion = std::string(kEngineVersion);

  if (q.IncludeSeries || q.Panel == "overall") res.Series = BuildSeries(buckets);
  if (q.Panel == "overall") {
    // Only the overall panel reports these totals; building them merges the
    // requests counter of every bucket, so other panels skip it.
    std::optional<TopK> own;
    const TopK* requests = merged(own, "requests");
    Overall overall = BuildOverall(buckets, q.Window, from, to, requests);
    // The summary of the overall panel is copied from the totals: Rows is the number of buckets,
    // and fields such as MinHits keep their defaults.
    res.Summary.Rows = overall.BucketsCovered;
    res.Summary.TotalHits = overall.TotalRequests;
    res.Summary.TotalBytes = overall.BytesSent;
    res.Summary.TotalVisitor = overall.UniqueVisitors;
    res.Summary.AvgTimeMs = overall.AvgTimeMs;
    res.Summary.MaxTimeMs = overall.MaxTimeMs;
    res.Overall = std::move(overall);
    return res;
  }
  // A shed panel returns the fields set above, with no rows and a Total of 0.
  if (res.Shed) return res;
  std::optional<TopK> own_panel, own_nf;
  const TopK* panel_counts = merged(own_panel, q.Panel);
  // A panel that no bucket has gives an empty result, not an error.
  if (panel_counts == nullptr) return res;
  res.Approximate = panel_counts->Overflowed();
  // Only vhosts rows get a NotFound column. It is looked up by the same host key in a separate
  // counter; hosts missing there keep 0.
  const TopK* nf = q.Panel == "vhosts" ? merged(own_nf, kVHostNotFoundPanel) : nullptr;

  std::vector<Row> rows;
  // A limit below 1 asks for Top(0), the same call BuildOverall uses to list every tracked host.
  for (const TopKEntry& e : panel_counts->Top(q.Limit < 1 ? 0 : q.Limit)) {
    Row r;
    r.Key = e.Key;
    r.Hits = e.Hits;
    r.HitsError = e.HitsError;
    r.Visitors = e.Visitors;
    r.Bytes = e.Bytes;
    r.CumTimeMs = e.RespTimeSumMs;
    r.MaxTimeMs = e.RespTimeMaxMs;
    if (e.Hits > 0) r.AvgTimeMs = Ratio(e.RespTimeSumMs, double(e.Hits));
    if (nf != nullptr) {
      if (auto x = nf->Lookup(e.Key)) r.NotFound = x->Hits;
    }
    rows.push_back(std::move(r));
  }
  // Percentages divide by the counter's Total over all observations, not by the sum of the kept
  // rows. After filtering, or with an overflowed counter, the rows therefore add up to less than
  // 100. Example: 20 of 40 hits give 50.
  res.FilterUnsupported = ApplyFilters(rows, q.Panel, q.Filters);
  if (panel_counts->Total() > 0) {
    for (Row& r : rows) r.Percent = Ratio(double(r.Hits) * 100, double(panel_counts->Total()));
  }
  // Sorting, the summary and Total cover every filtered row, and only Paginate cuts the list down
  // to the page. Total and Summary are therefore the same on every page.
  SortRows(rows, q.Sort, q.Order);
  res.Summary = Summarize(rows);
  res.Total = static_cast<int64_t>(rows.size());
  res.Rows = Paginate(std::move(rows), q.Page, q.PerPage);
  // Only the rows of the page carry their details.
  Decorate(q.Panel, res.Rows);
  return res;
}

}  // namespace nv::webstats
