// What a query asks and what it answers: the records that the engine's
// queries, its snapshots and the control-plane channel all trade in, and
// their JSON documents. Kept with the counters rather than with the engine so
// that the channel can build against them without the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/catalog.h"
#include "webstats/counters/health.h"
#include "webstats/counters/windows.h"

namespace nv::webstats {

inline constexpr std::string_view kEngineVersion = "1.1.0";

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

// One window's complete view of the traffic: summary, series and the first
// page of every panel.
struct Snapshot {
  TimePoint GeneratedAt{};
  std::string EngineVersion;
  webstats::Window Window;
  webstats::Overall Overall;
  std::vector<SeriesPoint> Series;
  std::map<PanelID, webstats::Result> Panels;
  std::optional<webstats::Health> Health;  // pushes only, never in the files
};

// JSON documents with the system's keys, in field order.
json::OrderedJson RowJSON(const Row& r);
json::OrderedJson RowSummaryJSON(const RowSummary& s);
json::OrderedJson OverallJSON(const Overall& o);
json::OrderedJson SeriesPointJSON(const SeriesPoint& p);
json::OrderedJson ResultJSON(const Result& r);
json::OrderedJson PanelJSON(const Panel& p);
// The compact encoding of a result through the one JSON writer.
nv::Result<std::string> EncodeResult(const Result& r);
json::OrderedJson SnapshotJSON(const Snapshot& s);

}  // namespace nv::webstats
