// Answers the gateway's query frames: one result frame per query.
#include <fmt/format.h>

#include <system_error>

#include "base/text.h"
#include "webstats/channel/channel_session.h"
#include "webstats/counters/catalog.h"

namespace nv::webstats {

namespace {

// Prefix of the message ErrInvalidKind builds: kind "chart" gives "invalid query kind: chart".
constexpr std::string_view kInvalidKind = "invalid query kind";

// A row's key as its cell. A spreadsheet would run a cell starting with
// one of "=+-@" as a formula: such a key is written after a "'".
std::string CSVKeyCell(std::string_view key) {
  // Only the first byte is tested, so "-5" becomes "'-5" while "a-5" is left as it is; an empty
  // key goes straight to CSVCell.
  if (!key.empty() && (key[0] == '=' || key[0] == '+' || key[0] == '-' || key[0] == '@'))
    return CSVCell("'" + std::string(key));
  return CSVCell(key);
}

// "unsupported window %q". Its code is what the gateway's answer names it by.
Error ErrUnsupportedWindow(std::string_view window) {
  return Error("unsupported window " + Quote(window), ErrorCode::kUnsupported);
}

// "invalid query kind: <kind>".
Error ErrInvalidKind(std::string_view kind) {
  return Error(fmt::format("{}: {}", kInvalidKind, kind), ErrorCode::kInvalid);
}

// Carries the wire query over to the engine: the window is the engine name, not the wire name.
// Page and PerPage are narrowed to int. Without Sort or Filters the Query keeps its own defaults,
// and sort text goes through ParseSortKey and ParseSortOrder, so an unknown key is sorted by
// "hits".
Query queryFromFrame(const std::string& engine_window, bool series, const QueryFrame& f) {
  Query q;
  q.Panel = f.Panel;
  q.Window = engine_window;
  q.IncludeSeries = series;
  q.Page = static_cast<int>(f.Page);
  q.PerPage = static_cast<int>(f.PerPage);
  if (f.Sort) {
    q.Sort = ParseSortKey(f.Sort->Key);
    q.Order = ParseSortOrder(f.Sort->Direction);
  }
  if (f.Filters) {
    q.Filters.VHost = f.Filters->VHost;
    q.Filters.StatusClass = f.Filters->StatusClass;
    q.Filters.Search = f.Filters->Search;
  }
  return q;
}

// Each point takes one counter, chosen by series name: "visitors", "status" (the failed count) or
// "bytes". Any other name, "hits" or unknown, gives hits. The body names the window by its wire
// name.
TimeseriesBody timeseriesPayload(const std::string& series, QueryWindow window, const Result& r) {
  TimeseriesBody b;
  b.Series = series;
  b.Window = std::string(WireName(window));
  for (const SeriesPoint& p : r.Series) {
    double v = static_cast<double>(p.Hits);
    if (series == "visitors")
      v = static_cast<double>(p.Visitors);
    else if (series == "status")
      v = static_cast<double>(p.Failed);
    else if (series == "bytes")
      v = static_cast<double>(p.Bytes);
    b.Points.push_back(TimeseriesPoint{FrameTimestamp(p.TS), v});
  }
  return b;
}

// One header line, then one line per row with times and percent at three decimals: key "/a", 3
// hits, 2 visitors, 100 bytes, 1.5 ms, 25 percent gives "/a,3,2,100,1.500,25.000". The whole CSV
// is then JSON-encoded as one string value.
nv::Result<std::string> resultCSV(const Result& r) {
  std::string csv = "key,hits,visitors,bytes,avg_time_ms,percent\n";
  for (const Row& row : r.Rows) {
    csv += CSVKeyCell(row.Key);
    csv += fmt::format(",{},{},{},{:.3f},{:.3f}\n", row.Hits, row.Visitors, row.Bytes,
                       row.AvgTimeMs, row.Percent);
  }
  return json::Encode(json::Json(csv));
}

// The gateway's code for a failed query, by the code of the error where it
// was made; any other error is "internal".
struct QueryErrorCode {
  ErrorCode code;
  std::string_view wire;
};
// Scanned in order, and the first code the error Is() wins; a cancelled and a timed-out query both
// answer "engine_busy".
constexpr QueryErrorCode kQueryErrorCodes[] = {
    {ErrorCode::kUnavailable, "engine_unavailable"},  // ErrEngineDisabled
    {ErrorCode::kNotFound, "unknown_panel"},          // ErrPanelUnknown
    {ErrorCode::kUnsupported, "unsupported_window"},  // ErrUnsupportedWindow
    {ErrorCode::kCancelled, "engine_busy"},           // the query's context ended
    {ErrorCode::kTimeout, "engine_busy"},
};

// Returns the wire code and message; with no error at all the answer is "internal" with "unknown
// error".
std::pair<std::string, std::string> mapQueryError(const std::optional<Error>& err) {
  if (!err) return {"internal", "unknown error"};
  for (const auto& c : kQueryErrorCodes) {
    if (err->Is(c.code)) return {std::string(c.wire), err->message()};
  }
  return {"internal", err->message()};
}

// Keeps the leading half of "rows" on each pass until measure fits the ceiling: 10 rows tries 5,
// 2, 1, then 0. If even 0 rows is too large, the next pass returns nullopt. Also nullopt when the
// payload is not an object with a "rows" array, or when encoding or measuring fails. Every attempt
// sets "truncated" to true.
std::optional<std::string> shrinkJSONPayload(
    std::string_view payload, int64_t ceiling,
    const std::function<nv::Result<int64_t>(const std::string&)>& measure) {
  auto doc = json::Parse(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("rows");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  // The rows are moved out once, because doc's "rows" is overwritten on every pass; each pass
  // copies its prefix from this saved array.
  json::Json rows = std::move(*it);
  std::size_t n = rows.size();
  for (;;) {
    if (n == 0) return std::nullopt;
    n /= 2;
    json::Json kept = json::Json::array();
    for (std::size_t i = 0; i < n; ++i) kept.push_back(rows[i]);
    (*doc)["rows"] = std::move(kept);
    (*doc)["truncated"] = true;
    auto enc = json::Encode(*doc);
    if (!enc) return std::nullopt;
    auto len = measure(*enc);
    if (!len) return std::nullopt;
    if (*len <= ceiling) return std::move(*enc);
  }
}

}  // namespace

// Fits the encoded frame, envelope included, under the channel's maxFrameBytes. A frame that fails
// to encode or already fits is returned unchanged. An oversized error frame becomes a short "frame
// too large" error that keeps its code. Any other frame has its rows cut by shrinkJSONPayload,
// which measures a whole encoded copy of the frame each time.
ResultFrame Session::fitResultFrame(ResultFrame f) {
  int64_t ceiling = ch_.maxFrameBytes();
  auto line = EncodeFrame(f);
  if (!line || static_cast<int64_t>(line->size()) <= ceiling) return f;
  if (f.Error) return NewResultErrorFrame(f.ID, Now(), f.Error->Code, "frame too large");
  auto smaller =
      shrinkJSONPayload(f.Payload, ceiling, [&](const std::string& p) -> nv::Result<int64_t> {
        ResultFrame c = f;
        c.Payload = p;
        auto l = EncodeFrame(c);
        if (!l) return Fail(l.error());
        return static_cast<int64_t>(l->size());
      });
  // Reached when rows cannot be cut enough, or when the payload has no "rows" array, as with
  // overview, timeseries or CSV export payloads.
  if (!smaller)
    return NewResultErrorFrame(f.ID, Now(), "panel_shed", "result exceeds frame size ceiling");
  f.Payload = std::move(*smaller);
  return f;
}

// The wire window is translated first: an unknown one fails with kUnsupported, which mapQueryError
// names "unsupported_window". Each kind that succeeds yields a single chunk frame with sequence 0
// marked final.
nv::Result<ResultFrame> Session::executeQuery(const Context& ctx, const QueryFrame& f) {
  auto window = WindowFromWireName(f.Window);
  if (!window) return Fail(ErrUnsupportedWindow(f.Window));
  const std::string ew(EngineName(*window));
  auto& engine = *ch_.options().Engine;
  std::string payload;
  if (f.Kind == "panel" || f.Kind == "export") {
    auto r = engine.Resolve(ctx, queryFromFrame(ew, false, f));
    if (!r) return Fail(r.error());
    // A shed panel is returned as a successful error frame, so it is sent as the answer rather
    // than passing through mapQueryError.
    if (r->Shed)
      return NewResultErrorFrame(f.ID, Now(), "panel_shed", "panel shed under memory ceiling");
    // CSV only for an "export" asking for format "csv"; any other export is encoded like a panel.
    auto enc = (f.Kind == "export" && f.Format == "csv") ? resultCSV(*r) : EncodeResult(*r);
    if (!enc) return Fail(enc.error());
    payload = std::move(*enc);
  } else if (f.Kind == "overview") {
    auto overall = engine.Overview(ctx, ew);
    if (!overall) return Fail(overall.error());
    auto enc = json::Encode(OverallJSON(*overall));
    if (!enc) return Fail(enc.error());
    payload = std::move(*enc);
  } else if (f.Kind == "timeseries") {
    // Timeseries ignores the frame's panel and always resolves "overall" with series; f.Series
    // only picks the counter.
    Query q;
    q.Panel = "overall";
    q.Window = ew;
    q.IncludeSeries = true;
    auto r = engine.Resolve(ctx, std::move(q));
    if (!r) return Fail(r.error());
    auto enc = EncodeTimeseriesBody(timeseriesPayload(f.Series, *window, *r));
    if (!enc) return Fail(enc.error());
    payload = std::move(*enc);
  } else {
    return Fail(ErrInvalidKind(f.Kind));
  }
  return NewResultChunkFrame(f.ID, Now(), 0, true, std::move(payload));
}

// compare_exchange_weak reloads used when it fails, so the loop re-checks the cap before each try
// and the count never passes slots_.
bool Session::TryAcquireSlot() {
  int used = slots_used_.load();
  while (used < slots_) {
    if (slots_used_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

void Session::ReleaseSlot() { slots_used_.fetch_sub(1); }

void Session::handleQuery(const Context& ctx, QueryFrame f) {
  auto refuse = [this, &ctx](const std::string& id) {
    (void)SendFrame(ctx,
                    NewResultErrorFrame(id, Now(), "engine_busy", "too many concurrent queries"));
  };
  if (!TryAcquireSlot()) return refuse(f.ID);
  // The id is copied before f is moved into the task, so the catch can still refuse by id.
  std::string id = f.ID;
  try {
    StartQuery([this, ctx, f = std::move(f)] { answerQuery(ctx, f); });
  } catch (const std::system_error&) {
    // No worker to be had: the slot was not used after all.
    ReleaseSlot();
    refuse(id);
  }
}

// Validation comes first, then execution; errors go out as error frames with mapped codes. A
// failed send is only logged, since nothing else is left to tell.
void Session::answerQuery(const Context& ctx, const QueryFrame& f) {
  // Once the session has ended nothing of the answer can leave: a query
  // still waiting for a worker is not worked on, and one that was is not
  // encoded, so a stop does not wait for the answers a peer never read.
  if (ctx.Done()) return;
  auto send_error = [&](std::string code, std::string message) {
    (void)SendFrame(ctx, NewResultErrorFrame(f.ID, Now(), std::move(code), std::move(message)));
  };
  if (auto v = f.Validate(); !v) {
    send_error("invalid_query", v.error().message());
    return;
  }
  auto r = executeQuery(ctx, f);
  if (!r) {
    auto [code, message] = mapQueryError(r.error());
    send_error(std::move(code), std::move(message));
    return;
  }
  // The context is checked again after execution, so a result is not fitted or encoded once the
  // session has ended; that case is logged with the context's error, or CanceledError when it has
  // none.
  Status sent = ctx.Done() ? Status(Fail(ctx.Err().value_or(Context::CanceledError())))
                           : SendFrame(ctx, fitResultFrame(std::move(*r)));
  if (!sent) ch_.log().Printf("webstats channel: result send failed: {}", sent.error().message());
}

}  // namespace nv::webstats
