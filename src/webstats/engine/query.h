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
#include "webstats/counters/query_model.h"
#include "webstats/counters/rings.h"

namespace nv::webstats {

// "webstats: panel %q is not implemented by engine 1.1.0". Its code,
// kNotFound, tells it apart: no other error of a query has it.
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

}  // namespace nv::webstats
