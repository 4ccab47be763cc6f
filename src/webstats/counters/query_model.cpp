/*
 * Turns the query and answer records into JSON documents whose keys come out in the order they are
 * set, and clamps a query's fields to usable values. Normalize is applied to a query before it is
 * answered. RowJSON, RowSummaryJSON, OverallJSON and SeriesPointJSON build the pieces that
 * ResultJSON and SnapshotJSON nest, and EncodeResult passes a ResultJSON document to json::Encode.
 * Some zero counts, empty lists and unset optionals are left out of a document rather than written
 * as zero or empty.
 */
#include "webstats/counters/query_model.h"

#include "webstats/counters/catalog.h"

namespace nv::webstats {

void Query::Normalize() {
  if (Panel.empty()) Panel = "overall";
  // A window that ValidWindow rejects is replaced rather than refused: "2h" becomes "24h", while
  // "7d" is kept.
  if (!ValidWindow(Window)) Window = "24h";
  // Both fields are overwritten with their parsed form: in the test, "HITS " becomes "hits" and an
  // empty order becomes "desc".
  Sort = ParseSortKey(Sort);
  Order = ParseSortOrder(Order);
  if (Page < 1) Page = 1;
  if (PerPage < 1) PerPage = 50;
  // The upper clamp comes after the default, so 5000 per page becomes 1000 and 0 becomes 50.
  if (PerPage > 1000) PerPage = 1000;
  if (Limit < 0) Limit = 0;
}

namespace {
// Whole seconds print without a fraction and fractions without trailing zeros, as in
// "10:17:42.5Z"; a default TimePoint prints as "1970-01-01T00:00:00Z".
std::string TimeText(TimePoint t) { return FormatRFC3339Nano(t); }
}  // namespace

json::OrderedJson RowJSON(const Row& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["key"] = r.Key;
  j["hits"] = r.Hits;
  // hits_error appears only when it is nonzero, so a row without an error bound carries no such
  // key.
  if (r.HitsError != 0) j["hits_error"] = r.HitsError;
  j["visitors"] = r.Visitors;
  j["bytes"] = r.Bytes;
  j["avg_time_ms"] = r.AvgTimeMs;
  j["cum_time_ms"] = r.CumTimeMs;
  j["max_time_ms"] = r.MaxTimeMs;
  j["percent"] = r.Percent;
  // not_found is likewise written only when nonzero; meta only when it has entries.
  if (r.NotFound != 0) j["not_found"] = r.NotFound;
  if (!r.Meta.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    for (const auto& [k, v] : r.Meta) m[k] = v;
    j["meta"] = std::move(m);
  }
  return j;
}

json::OrderedJson RowSummaryJSON(const RowSummary& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["rows"] = s.Rows;
  j["total_hits"] = s.TotalHits;
  j["total_bytes"] = s.TotalBytes;
  j["min_hits"] = s.MinHits;
  j["max_hits"] = s.MaxHits;
  j["avg_hits"] = s.AvgHits;
  j["avg_time_ms"] = s.AvgTimeMs;
  j["max_time_ms"] = s.MaxTimeMs;
  j["cum_time_ms"] = s.CumTimeMs;
  j["total_visitors"] = s.TotalVisitor;
  return j;
}

json::OrderedJson OverallJSON(const Overall& o) {
  json::OrderedJson j = json::OrderedJson::object();
  j["window"] = o.Window;
  j["from"] = TimeText(o.From);
  j["to"] = TimeText(o.To);
  j["total_requests"] = o.TotalRequests;
  j["valid_requests"] = o.ValidRequests;
  j["failed_requests"] = o.FailedRequests;
  j["unique_visitors"] = o.UniqueVisitors;
  j["not_found"] = o.NotFound;
  j["static_requests"] = o.StaticRequests;
  j["bytes_sent"] = o.BytesSent;
  j["avg_time_ms"] = o.AvgTimeMs;
  j["max_time_ms"] = o.MaxTimeMs;
  j["requests_per_second"] = o.RequestsPerSecond;
  j["unique_vhosts"] = o.UniqueVHosts;
  j["unique_files"] = o.UniqueFiles;
  json::OrderedJson classes = json::OrderedJson::object();
  // StatusClasses is a std::map, so classes come out sorted by key ("2xx" before "5xx") whatever
  // order they were inserted in; the object is written even when it is empty.
  for (const auto& [k, v] : o.StatusClasses) classes[k] = v;
  j["status_classes"] = std::move(classes);
  j["buckets_covered"] = o.BucketsCovered;
  j["visitors_estimated"] = o.VisitorsEstimated;
  return j;
}

json::OrderedJson SeriesPointJSON(const SeriesPoint& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["ts"] = TimeText(p.TS);
  j["hits"] = p.Hits;
  j["visitors"] = p.Visitors;
  j["bytes"] = p.Bytes;
  j["valid"] = p.Valid;
  j["failed"] = p.Failed;
  return j;
}

json::OrderedJson ResultJSON(const Result& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["panel"] = r.Panel;
  j["window"] = r.Window;
  j["generated_at"] = TimeText(r.GeneratedAt);
  j["from"] = TimeText(r.From);
  j["to"] = TimeText(r.To);
  // overall appears only when the optional holds a value.
  if (r.Overall) j["overall"] = OverallJSON(*r.Overall);
  if (!r.Rows.empty()) {
    json::OrderedJson rows = json::OrderedJson::array();
    for (const Row& row : r.Rows) rows.push_back(RowJSON(row));
    j["rows"] = std::move(rows);
  }
  // The summary is always written, even when every field is zero.
  j["summary"] = RowSummaryJSON(r.Summary);
  j["total"] = r.Total;
  j["page"] = r.Page;
  j["per_page"] = r.PerPage;
  j["sort"] = r.Sort;
  j["order"] = r.Order;
  if (!r.Series.empty()) {
    json::OrderedJson series = json::OrderedJson::array();
    for (const SeriesPoint& p : r.Series) series.push_back(SeriesPointJSON(p));
    j["series"] = std::move(series);
  }
  j["approximate"] = r.Approximate;
  j["shed"] = r.Shed;
  // filter_unsupported is written as an array of strings, and only when it has entries.
  if (!r.FilterUnsupported.empty()) j["filter_unsupported"] = r.FilterUnsupported;
  j["engine_version"] = r.EngineVersion;
  return j;
}

json::OrderedJson PanelJSON(const Panel& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = p.ID;
  j["title"] = p.Title;
  j["description"] = p.Description;
  j["key_label"] = p.KeyLabel;
  j["columns"] = p.Columns;
  j["sortable"] = p.Sortable;
  j["chart_type"] = p.ChartType;
  j["implemented"] = p.Implemented;
  j["sheddable"] = p.Sheddable;
  return j;
}

nv::Result<std::string> EncodeResult(const Result& r) { return json::Encode(ResultJSON(r)); }

json::OrderedJson SnapshotJSON(const Snapshot& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["generated_at"] = FormatRFC3339Nano(s.GeneratedAt);
  j["engine_version"] = s.EngineVersion;
  j["window"] = s.Window;
  j["overall"] = OverallJSON(s.Overall);
  if (!s.Series.empty()) {
    json::OrderedJson series = json::OrderedJson::array();
    for (const auto& p : s.Series) series.push_back(SeriesPointJSON(p));
    j["series"] = std::move(series);
  }
  if (!s.Panels.empty()) {
    json::OrderedJson panels = json::OrderedJson::object();
    // Panels is a std::map, so panels appear in the order of their ids, each as a full result
    // document.
    for (const auto& [id, r] : s.Panels) panels[id] = ResultJSON(r);
    j["panels"] = std::move(panels);
  }
  // Health is set only on pushed snapshots, so the written snapshot files carry no health key.
  if (s.Health) j["health"] = HealthJSON(*s.Health);
  return j;
}

}  // namespace nv::webstats
