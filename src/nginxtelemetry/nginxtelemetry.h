// How OpenResty is doing, from two local sources: the stub status page of the
// generated status server and the summary snapshot file that the Lua engine
// rewrites every few seconds. Both become telemetry samples; the engine's
// per-URI and per-collect summary is handed on as it was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "endpoint/messages.h"

namespace nv::nginxtelemetry {

using Counts = std::map<std::string, std::int64_t>;
using CountsByHost = std::map<std::string, Counts>;

struct Connections {
  std::optional<std::int64_t> active;
  std::optional<std::int64_t> reading;
  std::optional<std::int64_t> writing;
  std::optional<std::int64_t> waiting;
};

struct StatusBlock {
  Counts requests_total;
  CountsByHost requests_total_by_host;
  std::int64_t request_success_total = 0;
  std::int64_t traffic_read_bytes = 0;
  std::int64_t traffic_write_bytes = 0;
  double response_time_seconds_total = 0;
  Connections connections;
};

struct EventsBlock {
  Counts filter_blocked_total;
  CountsByHost filter_blocked_total_by_host;
  Counts rate_limited_total;
  std::int64_t browser_verify_challenged_total = 0;
  std::int64_t anti_ddos_challenged_total = 0;
  std::int64_t anti_ddos_verified_total = 0;
  std::int64_t anti_ddos_rate_limited_total = 0;
  std::int64_t waf_events_total = 0;
  Counts waf_events_total_by_host;
};

using SummaryMap = std::map<std::string, endpoint::SummaryEntry>;

struct SummaryBlock {
  // Absent when the document has no such member (or null), so the summary
  // can be sent on as it was read.
  std::optional<SummaryMap> uri;
  std::optional<SummaryMap> collect;
};

// The summary snapshot file's document (unknown members are ignored).
struct Snapshot {
  StatusBlock status;
  EventsBlock events;
  SummaryBlock summary;
};

struct StubStatus {
  std::int64_t Active = 0;
  std::int64_t Reading = 0;
  std::int64_t Writing = 0;
  std::int64_t Waiting = 0;
  std::int64_t Accepts = 0;
  std::int64_t Handled = 0;
  std::int64_t Requests = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;
};
// One GET of a status page. An error in building the request carries
// ErrorCode::kInvalid and is returned as it is; any other error is a
// transport failure.
using Fetcher = std::function<Result<HttpReply>(const Context&, const std::string& url)>;

// Plain HTTP GET on libcurl: no proxy, no redirects, an overall limit, a
// capped body (what arrived before a read failure is kept).
Result<HttpReply> FetchPage(const Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kFetchTimeout{5000};

struct Collector {
  std::string SnapshotPath;
  std::string StubStatusURL;
  Fetcher Client;  // FetchPage with kFetchTimeout when empty

  // No path or a missing file: nullopt without an error.
  Result<std::optional<Snapshot>> ReadSnapshot() const;
  // No URL: nullopt without an error.
  Result<std::optional<StubStatus>> ReadStubStatus(const Context& ctx) const;
};

Result<Snapshot> DecodeSnapshot(std::string_view json_text);
Result<StubStatus> ParseStubStatus(std::string_view page);

struct Gauges {
  std::int64_t active = 0, reading = 0, writing = 0, waiting = 0;
};
std::optional<Gauges> connections(const std::optional<Snapshot>& snap,
                                  const std::optional<StubStatus>& stub);

std::vector<endpoint::TelemetrySample> BuildSamples(const std::optional<Snapshot>& snap,
                                                    const std::optional<StubStatus>& stub,
                                                    const std::string& ts);

}  // namespace nv::nginxtelemetry
