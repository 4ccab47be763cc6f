// Answers a query for one panel over one time window from the rings: merges
// the panel's counters of the window's buckets, turns the heaviest entries
// into rows, filters, decorates, sorts, summarises and pages them, and adds
// the window's totals and, on request, a per-bucket series. Nothing in the
// rings is changed (merges work on copies).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/catalog.h"
#include "webstats/counters/rings.h"

namespace nv::webstats {

inline constexpr std::string_view kEngineVersion = "1.1.0";

using Window = std::string;

// live, 1h, 3h, 24h, 7d, 30d.
const std::vector<Window>& Windows();
// The window's span; zero for any other text.
std::chrono::nanoseconds Duration(std::string_view window);
// The ring that serves the window ("live" for any other text).
RingKind WindowRing(std::string_view window);
bool ValidWindow(std::string_view window);

struct Filters {
  std::string VHost;
  std::string StatusClass;
  int Status = 0;
  std::string Search;
  bool Empty() const {
    return VHost.empty() && StatusClass.empty() && Status == 0 && Search.empty();
  }
};

struct Query {
  PanelID Panel;
  webstats::Window Window;
  SortKey Sort;
  SortOrder Order;
  int Page = 0;
  int PerPage = 0;
  webstats::Filters Filters;
  bool IncludeSeries = false;
  int Limit = 0;

  // Defaults and clamps: "overall", "24h", sort and order parsed, page >= 1,
  // 1 <= per page <= 1000 (50 by default), limit >= 0.
  void Normalize();
};

struct Row {
  std::string Key;
  int64_t Hits = 0;
  int64_t HitsError = 0;
  uint64_t Visitors = 0;
  int64_t Bytes = 0;
  double AvgTimeMs = 0;
  double CumTimeMs = 0;
  double MaxTimeMs = 0;
  double Percent = 0;
  int64_t NotFound = 0;
  std::map<std::string, std::string> Meta;
};

struct RowSummary {
  int64_t Rows = 0;
  int64_t TotalHits = 0;
  int64_t TotalBytes = 0;
  int64_t MinHits = 0;
  int64_t MaxHits = 0;
  double AvgHits = 0;
  double AvgTimeMs = 0;
  double MaxTimeMs = 0;
  double CumTimeMs = 0;
  uint64_t TotalVisitor = 0;
};

struct Overall {
  webstats::Window Window;
  TimePoint From{};
  TimePoint To{};
  int64_t TotalRequests = 0;
  int64_t ValidRequests = 0;
  int64_t FailedRequests = 0;
  uint64_t UniqueVisitors = 0;
  int64_t NotFound = 0;
  int64_t StaticRequests = 0;
  int64_t BytesSent = 0;
  double AvgTimeMs = 0;
  double MaxTimeMs = 0;
  double RequestsPerSecond = 0;
  int64_t UniqueVHosts = 0;
  int64_t UniqueFiles = 0;
  std::map<std::string, int64_t> StatusClasses;
  int64_t BucketsCovered = 0;
  bool VisitorsEstimated = true;
};

struct SeriesPoint {
  TimePoint TS{};
  int64_t Hits = 0;
  uint64_t Visitors = 0;
  int64_t Bytes = 0;
  int64_t Valid = 0;
  int64_t Failed = 0;
};

struct Result {
  PanelID Panel;
  webstats::Window Window;
  TimePoint GeneratedAt{};
  TimePoint From{};
  TimePoint To{};
  std::optional<webstats::Overall> Overall;
  std::vector<Row> Rows;
  RowSummary Summary;
  int64_t Total = 0;
  int Page = 0;
  int PerPage = 0;
  SortKey Sort;
  SortOrder Order;
  std::vector<SeriesPoint> Series;
  bool Approximate = false;
  bool Shed = false;
  std::vector<std::string> FilterUnsupported;
  std::string EngineVersion;
};

// "webstats: panel %q is not implemented by engine 1.1.0", code kNotFound.
Error ErrPanelUnknown(std::string_view panel);
bool IsPanelUnknown(const Error& e);

// "1xx" .. "5xx", anything else "unknown".
std::string StatusClass(int64_t code);

// Panel counters merged over a ring's buckets, kept for the queries that
// follow over the same range: the overall totals and the requests panel both
// need the requests counter of every bucket merged, and a snapshot asks for
// both. Valid only while the rings do not change: the caller holds the lock
// that guards them across every query that shares the cache.
class MergeCache {
 public:
  // The panel's counters of the buckets merged (null when no bucket has
  // them); buckets must be the ring's range [from, to).
  const TopK* Merged(const std::vector<const Bucket*>& buckets, std::string_view ring,
                     TimePoint from, TimePoint to, std::string_view panel);

 private:
  std::map<std::tuple<std::string, TimePoint, TimePoint, std::string>, std::optional<TopK>,
           std::less<>>
      merged_;
};

// The query against the ring set at `now` with the engine's shed set. With a
// cache, merges are shared with the other queries that use it.
nv::Result<Result> Resolve(const RingSet& rings, TimePoint now, const std::set<PanelID>& shed,
                           Query q, MergeCache* cache = nullptr);

// The steps of Resolve, each usable on its own.
std::tuple<TimePoint, TimePoint, RingKind> WindowRange(std::string_view window, TimePoint now);
std::optional<TopK> MergePanel(const std::vector<const Bucket*>& buckets, std::string_view panel);
// requests: the buckets' requests counters merged, when the caller has
// them already.
Overall BuildOverall(const std::vector<const Bucket*>& buckets, std::string_view window,
                     TimePoint from, TimePoint to);
Overall BuildOverall(const std::vector<const Bucket*>& buckets, std::string_view window,
                     TimePoint from, TimePoint to, const TopK* requests);
std::vector<SeriesPoint> BuildSeries(const std::vector<const Bucket*>& buckets);
std::vector<std::string> ApplyFilters(std::vector<Row>& rows, std::string_view panel,
                                      const Filters& f);
void Decorate(std::string_view panel, std::vector<Row>& rows);
void SortRows(std::vector<Row>& rows, std::string_view sort, std::string_view order);
RowSummary Summarize(const std::vector<Row>& rows);
std::vector<Row> Paginate(std::vector<Row> rows, int page, int per_page);
std::pair<std::string, std::string> SplitNameVersion(std::string_view k);
std::pair<std::string, std::string> SplitTLS(std::string_view k);

// JSON documents with the system's keys, in field order.
json::OrderedJson RowJSON(const Row& r);
json::OrderedJson RowSummaryJSON(const RowSummary& s);
json::OrderedJson OverallJSON(const Overall& o);
json::OrderedJson SeriesPointJSON(const SeriesPoint& p);
json::OrderedJson ResultJSON(const Result& r);
json::OrderedJson PanelJSON(const Panel& p);
// The compact encoding of a result through the one JSON writer.
nv::Result<std::string> EncodeResult(const Result& r);

}  // namespace nv::webstats
