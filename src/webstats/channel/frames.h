// The newline-delimited JSON frames exchanged with the control plane's
// statistics gateway: records, their encoding (compact JSON plus one line
// feed), validation of inbound queries and decoding of inbound lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/health.h"
#include "webstats/counters/windows.h"

namespace nv::webstats {

inline constexpr int kFrameVersion = 1;

using FrameType = std::string;
using FrameWindow = std::string;
using QueryKind = std::string;
using QuerySeries = std::string;
using QueryFormat = std::string;
using QuerySortDirection = std::string;

// "5m", "1h", "3h", "24h", "7d", "30d", in that order.
const std::vector<FrameWindow>& FrameWindows();
// True for the six wire windows (exact comparison).
bool ValidFrameWindow(std::string_view w);
// "5m" -> "live", the other wire windows unchanged; nullopt for anything else.
std::optional<std::string> FrameToEngineWindow(std::string_view w);
// "live" -> "5m", the other engine windows unchanged.
std::string EngineToFrameWindow(std::string_view w);

// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string FrameTimestamp(TimePoint t);

struct Frame {
  int Version = kFrameVersion;
  FrameType Type;
};

struct PingFrame : Frame {
  std::string Ts;
};
struct PongFrame : Frame {
  std::string Ts;
};

struct HealthPayload {
  int64_t ParseLagLines = 0;
  int64_t ParseErrorsTotal = 0;
  int64_t RingsMemoryBytes = 0;
  std::vector<std::string> PanelsShed;
  std::optional<std::string> LastSnapshotAt;
  int64_t LogFilesWatched = 0;

  // Null for the zero instant, the frame timestamp otherwise.
  void SetLastSnapshotAt(TimePoint t);
};
HealthPayload HealthPayloadFrom(const Health& h);

struct FrameCapabilities {
  std::vector<FrameWindow> Windows;
  std::vector<std::string> Panels;
  int64_t TopK = 0;
  std::vector<QueryFormat> ExportFormats;
  int64_t PushIntervalMsMin = 0;
};

struct HelloFrame : Frame {
  std::string NodeID;
  std::string AgentVersion;
  std::string EngineVersion;
  int64_t PanelCatalogVersion = 0;
  FrameCapabilities Capabilities;
  HealthPayload Health;
};

struct HealthFrame : Frame {
  std::string GeneratedAt;
  HealthPayload Health;
};

struct QuerySort {
  std::string Key;
  QuerySortDirection Direction;
};

struct QueryFilters {
  std::string VHost;
  std::string SiteID;
  std::string StatusClass;
  std::optional<bool> IncludeCrawlers;
  std::string Search;
};

struct QueryFrame : Frame {
  std::string ID;
  QueryKind Kind;
  FrameWindow Window;
  std::string Panel;
  QuerySeries Series;
  std::optional<QuerySort> Sort;
  int64_t Page = 0;
  int64_t PerPage = 0;
  std::optional<QueryFilters> Filters;
  QueryFormat Format;
  // False when the id as sent was not valid UTF-8 (decoding replaced bytes
  // with U+FFFD): an answer could never carry the id the gateway knows.
  bool IDIntact = true;

  // The checks in their fixed order; the first failure decides the message.
  Status Validate() const;
};

struct ResultError {
  std::string Code;
  std::string Message;
};

struct ResultFrame : Frame {
  std::string ID;
  std::string GeneratedAt;
  int64_t Seq = 0;
  bool Final = false;
  std::string Payload;  // raw JSON, copied verbatim; omitted when empty
  std::optional<ResultError> Error;
};

struct SubscribeFrame : Frame {
  std::vector<FrameWindow> Windows;
  int64_t IntervalMs = 0;
};
struct UnsubscribeFrame : Frame {};

struct PushFrame : Frame {
  FrameWindow Window;
  std::string GeneratedAt;
  std::string Payload;  // raw JSON: one engine snapshot
};

struct TimeseriesPoint {
  std::string TS;
  double Value = 0;
};
struct TimeseriesBody {
  QuerySeries Series;
  FrameWindow Window;
  std::vector<TimeseriesPoint> Points;
};

ResultFrame NewResultChunkFrame(std::string id, TimePoint t, int64_t seq, bool final,
                                std::string payload);
ResultFrame NewResultErrorFrame(std::string id, TimePoint t, std::string code, std::string message);

// Compact JSON with "v" and "type" first, then the record's keys in field
// order, followed by one line feed.
nv::Result<std::string> EncodeFrame(const PingFrame& f);
nv::Result<std::string> EncodeFrame(const PongFrame& f);
nv::Result<std::string> EncodeFrame(const HelloFrame& f);
nv::Result<std::string> EncodeFrame(const HealthFrame& f);
nv::Result<std::string> EncodeFrame(const QueryFrame& f);
nv::Result<std::string> EncodeFrame(const ResultFrame& f);
nv::Result<std::string> EncodeFrame(const SubscribeFrame& f);
nv::Result<std::string> EncodeFrame(const UnsubscribeFrame& f);
nv::Result<std::string> EncodeFrame(const PushFrame& f);
// Compact JSON of a time-series payload (no line feed).
nv::Result<std::string> EncodeTimeseriesBody(const TimeseriesBody& b);

// One CSV cell as written (RFC 4180): enclosed in double quotes, a double
// quote inside doubled, when it holds a comma, a double quote, a carriage
// return or a line feed, begins with white space, or is "\.".
std::string CSVCell(std::string_view text);

// CSV text (records ended by line feeds) with each cell masked on its own,
// so a hidden value never takes the cells after it: every record keeps its
// cells, a cell the masker left alone keeps its bytes, and a masked one is
// written again by CSVCell. nullopt when the text is no well-formed CSV (a
// quote left open, a quoted cell followed by more than a delimiter).
std::optional<std::string> MaskCSV(std::string_view text);

// The envelope alone; a version other than 1 (absent counts as 0) is an error
// that still reports the version and type read.
struct FrameEnvelope {
  int64_t Version = 0;
  FrameType Type;
};
nv::Result<FrameEnvelope> DecodeFrameEnvelope(std::string_view line);

// Whether a JSON string literal (quotes included) decodes without loss: its
// bytes are UTF-8 and every surrogate escape is half of a pair.
bool LiteralDecodesExactly(std::string_view literal);

// One line from the gateway: exactly one of the frames is set. A ping whose
// ts does not decode exactly is refused (its pong could not echo it); a
// query whose id does not is decoded with IDIntact false.
struct InboundFrame {
  FrameType Type;
  std::optional<QueryFrame> Query;
  std::optional<SubscribeFrame> Subscribe;
  std::optional<UnsubscribeFrame> Unsubscribe;
  std::optional<PingFrame> Ping;
  std::optional<PongFrame> Pong;
};
nv::Result<InboundFrame> DecodeFrameInbound(std::string_view line);

}  // namespace nv::webstats
