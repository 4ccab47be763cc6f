#include "telemetry/log_shipping.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/json.h"
#include "endpoint/client.h"
#include "logmask/logmask.h"
#include "nginxpolicy/policy.h"
#include "nodelogs/nodelogs.h"
#include "telemetry/push_failure.h"

namespace nv::telemetry {

endpoint::ModSecurityEvent toEndpointModsecEvent(const ModsecEvent& ev) {
  endpoint::ModSecurityEvent out;
  out.event_id = ev.EventID;
  out.transaction_id = ev.TransactionID;
  out.occurred_at = FormatRFC3339Nano(ev.OccurredAt);
  out.parser_version = ev.ParserVersion;
  out.format = ev.Format;
  out.site_name = ev.SiteName;
  out.host = ev.Host;
  out.client_ip = ev.ClientIP;
  out.client_port = ev.ClientPort;
  out.server_ip = ev.ServerIP;
  out.server_port = ev.ServerPort;
  out.method = ev.Method;
  out.uri = ev.URI;
  out.http_version = ev.HTTPVersion;
  out.status = ev.Status;
  out.response_size = ev.ResponseSize;
  out.action = ev.Action;
  out.engine_mode = ev.EngineMode;
  out.highest_severity = ev.HighestSeverity;
  out.producer = ev.Producer;
  out.server_software = ev.ServerSoftware;
  out.rule_hits.reserve(ev.RuleHits.size());
  for (const auto& h : ev.RuleHits) {
    out.rule_hits.push_back(endpoint::ModSecurityRuleHit{h.RuleID, h.Message, h.Severity, h.Tags,
                                                         h.Data, h.File, h.Line, h.Disruptive});
  }
  out.messages = ev.Messages;
  out.tags = ev.Tags;
  out.raw_base64 = ev.RawBase64;
  out.raw_sha256 = ev.RawSHA256;
  out.raw_bytes = static_cast<std::int64_t>(ev.RawBytes);
  out.raw_truncated = ev.RawTruncated;
  return out;
}

std::vector<ModsecSiteAlias> managedSiteAliases(const paths::Paths& p, CurrentBundle* bundle) {
  const auto sites = currentSites(p, bundle);
  if (!sites) return {};
  std::vector<modsecurityaudit::SiteMapping> mappings;
  for (const auto& site : nginxpolicy::Items(sites->items)) {
    mappings.push_back({site.enable, site.name, nginxpolicy::Items(site.server_names)});
  }
  return modsecurityaudit::BuildSiteAliases(mappings);
}

// ---- logs ----

std::string LogShipper::hostPath(std::string_view path) const {
  if (d_.log_root.empty()) return std::string(path);
  return d_.log_root + std::string(path);
}

std::vector<endpoint::LogLine> LogShipper::toLogLines(const std::vector<std::string>& lines,
                                                      const std::string& ts,
                                                      const std::string& vhost) const {
  // The tail is masked as one text: a key or a value logged over several
  // lines shows only there.
  std::vector<std::string> masked = logmask::Lines(lines);
  std::vector<endpoint::LogLine> out;
  out.reserve(masked.size());
  for (auto& line : masked) {
    std::string line_ts = logmask::PreferTS(line, ts);
    out.push_back(endpoint::LogLine{std::move(line), std::move(line_ts), vhost});
  }
  return out;
}

void LogShipper::shipSiteLogs(const Context& ctx, const std::string& ts) {
  const std::vector<ManagedSite> sites = managedSites(d_.p, d_.bundle.get());
  shipBatchedWebappLogs(ctx, "access", ts, sites);
  shipBatchedWebappLogs(ctx, "error", ts, sites);
  tails_->EndCycle();
}

void LogShipper::shipBatchedWebappLogs(const Context& ctx, std::string_view stream,
                                       const std::string& ts,
                                       const std::vector<ManagedSite>& sites) {
  const bool access = stream == "access";
  std::vector<endpoint::LogLine> lines;
  lines.reserve(64);
  for (const auto& site : sites) {
    std::optional<nodelogs::Lines> tail = tails_->Read(hostPath(
        access ? nodelogs::WebappAccessLogPath(site.ID) : nodelogs::WebappErrorLogPath(site.ID)));
    const std::string* vhost = &site.ID;
    if (!tail && !site.Name.empty()) {
      tail = tails_->Read(hostPath(access ? nodelogs::SiteAccessLogPath(site.Name)
                                          : nodelogs::SiteErrorLogPath(site.Name)));
      vhost = &site.Name;
    }
    if (!tail) continue;
    auto chosen = toLogLines(*tail, ts, *vhost);
    std::move(chosen.begin(), chosen.end(), std::back_inserter(lines));
  }
  for (std::size_t start = 0; start < lines.size(); start += kLogBatchLines) {
    const std::size_t end = std::min(lines.size(), start + kLogBatchLines);
    endpoint::LogsRequest req{
        std::string(stream),
        std::vector<endpoint::LogLine>(std::make_move_iterator(lines.begin() + start),
                                       std::make_move_iterator(lines.begin() + end))};
    if (auto r = d_.client->PushLogs(ctx, req); !r) {
      LogPushFailure(*d_.log, fmt::format("logs push ({}) failed", stream), r.error());
      return;
    }
  }
}

std::vector<std::string> LogShipper::accessLogPaths() const {
  if (!d_.nginx.access_log_path.empty()) return {d_.nginx.access_log_path};
  std::vector<std::string> out;
  for (const auto& path : nodelogs::StandardAccessLogPaths()) out.push_back(hostPath(path));
  return out;
}

std::vector<std::string> LogShipper::errorLogPaths() const {
  if (!d_.nginx.error_log_path.empty()) return {d_.nginx.error_log_path};
  std::vector<std::string> out;
  for (const auto& path : nodelogs::StandardErrorLogPaths()) out.push_back(hostPath(path));
  return out;
}

void LogShipper::shipLogs(const Context& ctx, std::string_view stream,
                          const std::vector<std::string>& paths, const std::string& ts,
                          const std::string& vhost) {
  std::optional<nodelogs::Lines> tail = nodelogs::ReadTailFirst(paths);
  if (!tail) return;
  endpoint::LogsRequest req{std::string(stream), toLogLines(*tail, ts, vhost)};
  if (auto r = d_.client->PushLogs(ctx, req); !r) {
    LogPushFailure(*d_.log, fmt::format("logs push ({}) failed", stream), r.error());
  }
}

// ---- ModSecurity events ----

namespace {

std::size_t WireBytes(const endpoint::ModSecurityEvent& e) {
  auto text = json::Encode(e.ToJson());
  return text ? text->size() + 1 : 0;
}

// The raw copy left out: the hash and length of the whole record still
// name it.
void CutRaw(endpoint::ModSecurityEvent* e) {
  e->raw_base64.clear();
  e->raw_truncated = true;
}

}  // namespace

void LogShipper::pushModsecEvents(const Context& ctx, const std::vector<ModsecEvent>& events) {
  ModsecCollector& c = *d_.modsec;
  std::vector<endpoint::ModSecurityEvent> wire;
  std::vector<std::size_t> sizes;
  wire.reserve(events.size());
  for (const auto& ev : events) {
    wire.push_back(toEndpointModsecEvent(ev));
    if (WireBytes(wire.back()) > kModsecBatchMaxBytes) CutRaw(&wire.back());
    sizes.push_back(WireBytes(wire.back()));
  }
  // Consecutive batches within the byte cap, in peek order.
  std::deque<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t b = 0, bytes = 0, i = 0; i < wire.size(); ++i) {
    if (i > b && bytes + sizes[i] > kModsecBatchMaxBytes) {
      work.emplace_back(b, i);
      b = i;
      bytes = 0;
    }
    bytes += sizes[i];
    if (i + 1 == wire.size()) work.emplace_back(b, i + 1);
  }
  while (!work.empty()) {
    auto [b, e] = work.front();
    work.pop_front();
    std::vector<endpoint::ModSecurityEvent> batch(wire.begin() + static_cast<std::ptrdiff_t>(b),
                                                  wire.begin() + static_cast<std::ptrdiff_t>(e));
    auto reply = d_.client->PushModSecurityEvents(ctx, batch);
    if (reply) {
      std::vector<std::string> ids = reply->accepted;
      ids.insert(ids.end(), reply->duplicates.begin(), reply->duplicates.end());
      if (auto s = c.AckDelivered(ids); !s) {
        d_.log->Printf("modsecurity spool ack failed: {}", s.error());
      }
      // A rejected event would come back in every later batch and take a
      // place there until the spool's byte limit dropped it: it is set aside.
      if (!reply->rejected.empty()) {
        if (auto s = c.DeadLetterRejected(reply->rejected); !s) {
          d_.log->Printf("modsecurity spool dead-letter failed: {}", s.error());
        }
      }
      continue;
    }
    c.AddRetry();
    if (!reply.error().Is(ErrorCode::kTooLarge)) {
      // The rest stays spooled for the next cycle.
      LogPushFailure(*d_.log, "modsecurity events push failed", reply.error());
      return;
    }
    // Too large for the control plane: halves, down to one event, which
    // goes without its raw copy, and is set aside when even that is too
    // large; newer events are never held up behind it.
    if (e - b > 1) {
      std::size_t mid = b + (e - b) / 2;
      work.emplace_front(mid, e);
      work.emplace_front(b, mid);
    } else if (!wire[b].raw_base64.empty()) {
      CutRaw(&wire[b]);
      work.emplace_front(b, e);
    } else {
      d_.log->Printf("modsecurity event {} too large to send even without its raw record: {}",
                     wire[b].event_id, reply.error());
      if (auto s = c.DeadLetterRejected({wire[b].event_id}); !s) {
        d_.log->Printf("modsecurity spool dead-letter failed: {}", s.error());
      }
    }
  }
}

void LogShipper::shipModSecurityEvents(const Context& ctx, const std::string& node_id) {
  if (d_.modsec == nullptr) return;
  ModsecCollector& c = *d_.modsec;
  c.Configure(ModsecCollectorSettings{
      managedSiteAliases(d_.p, d_.bundle.get()), node_id, d_.nginx.modsecurity_audit_log,
      d_.nginx.modsecurity_audit_format, d_.nginx.modsecurity_max_event_bytes,
      d_.nginx.modsecurity_spool_max_bytes});
  // The read failing must not hold back what the spool already has.
  if (auto n = c.ReadNew(); !n) d_.log->Printf("modsecurity audit read failed: {}", n.error());
  const auto batch = static_cast<int>(
      std::clamp<std::int64_t>(d_.nginx.modsecurity_batch_size, INT32_MIN, INT32_MAX));
  auto events = c.Peek(batch);
  if (!events) {
    d_.log->Printf("modsecurity spool peek failed: {}", events.error());
    return;
  }
  if (!events->empty()) pushModsecEvents(ctx, *events);
  emitModsecCollectorTelemetry(ctx);
}

void LogShipper::emitModsecCollectorTelemetry(const Context& ctx) {
  if (d_.modsec == nullptr) return;
  const ModsecCollectorStats st = d_.modsec->Stats();
  const std::string ts = FormatRFC3339(clock().Now());
  // Unsigned counts past the signed range read as its top.
  auto sample = [&ts](const char* name, auto v) {
    const std::int64_t n =
        std::in_range<std::int64_t>(v) ? static_cast<std::int64_t>(v) : INT64_MAX;
    return endpoint::TelemetrySample{name, static_cast<double>(n), ts, {}};
  };
  std::vector<endpoint::TelemetrySample> samples{
      sample("norvale_modsec_parse_errors_total", st.ParseErrors),
      sample("norvale_modsec_events_parsed_total", st.EventsParsed),
      sample("norvale_modsec_events_dropped_total", st.EventsDropped),
      sample("norvale_modsec_events_oversized_total", st.EventsOversized),
      sample("norvale_modsec_spool_depth", st.SpoolDepth),
      sample("norvale_modsec_spool_bytes", st.SpoolBytes),
      sample("norvale_modsec_last_event_timestamp", st.LastEventUnix),
      sample("norvale_modsec_last_read_timestamp", st.LastReadUnix),
      sample("norvale_modsec_push_retries_total", st.Retries),
      sample("norvale_modsec_events_dead_lettered_total", st.EventsDeadLettered),
  };
  if (auto r = d_.client->PushTelemetry(ctx, samples); !r) {
    LogPushFailure(*d_.log, "modsecurity collector telemetry push failed", r.error());
  }
}

}  // namespace nv::telemetry
