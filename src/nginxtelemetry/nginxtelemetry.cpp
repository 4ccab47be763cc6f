#include "nginxtelemetry/nginxtelemetry.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/text.h"

namespace nv::nginxtelemetry {

namespace {

using json::Json;
using json::ObjectReader;

// The workers' summary holds counters keyed by bounded sets of URIs and
// collectors: far below this; more is not theirs.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{64} << 20;

// Every value of an object member, each decoded as a 64-bit count with the
// reader's integer rules (so 1.5 or 1e3 fails the whole document).
Status GetCounts(const ObjectReader& r, std::string_view name, Counts* out) {
  return r.GetWith(name, [&](const Json& v, const std::string& path) -> Status {
    if (!v.is_object()) return Fail(json::UnmarshalTypeError(json::KindName(v), path, "map"));
    ObjectReader inner(v, r.record(), path);
    Counts counts;
    for (const auto& [key, _] : v.items()) {
      std::int64_t n = 0;
      if (auto s = inner.Get(key, &n); !s) return s;
      counts[key] = n;
    }
    *out = std::move(counts);
    return {};
  });
}

Status GetCountsByHost(const ObjectReader& r, std::string_view name, CountsByHost* out) {
  return r.GetWith(name, [&](const Json& v, const std::string& path) -> Status {
    if (!v.is_object()) return Fail(json::UnmarshalTypeError(json::KindName(v), path, "map"));
    ObjectReader inner(v, r.record(), path);
    CountsByHost by_host;
    for (const auto& [host, _] : v.items()) {
      Counts counts;
      if (auto s = GetCounts(inner, host, &counts); !s) return s;
      by_host[host] = std::move(counts);
    }
    *out = std::move(by_host);
    return {};
  });
}

Status GetSummaryMap(const ObjectReader& r, std::string_view name, std::optional<SummaryMap>* out) {
  if (!r.Has(name)) return {};
  SummaryMap m;
  auto s = r.GetObjectMap(name, "SummaryEntry",
                          [&](const std::string& key, const ObjectReader& e) -> Status {
                            endpoint::SummaryEntry entry;
                            if (auto st = e.Get("count", &entry.count); !st) return st;
                            if (auto st = e.Get("size", &entry.size); !st) return st;
                            if (auto st = e.Get("time", &entry.time); !st) return st;
                            Counts status;
                            if (auto st = GetCounts(e, "status", &status); !st) return st;
                            entry.status = std::move(status);
                            m[key] = std::move(entry);
                            return {};
                          });
  if (!s) return s;
  *out = std::move(m);
  return {};
}

Status DecodeStatus(const ObjectReader& r, StatusBlock* b) {
  if (auto s = GetCounts(r, "requests_total", &b->requests_total); !s) return s;
  if (auto s = GetCountsByHost(r, "requests_total_by_host", &b->requests_total_by_host); !s)
    return s;
  if (auto s = r.Get("request_success_total", &b->request_success_total); !s) return s;
  if (auto s = r.Get("traffic_read_bytes", &b->traffic_read_bytes); !s) return s;
  if (auto s = r.Get("traffic_write_bytes", &b->traffic_write_bytes); !s) return s;
  if (auto s = r.Get("response_time_seconds_total", &b->response_time_seconds_total); !s) return s;
  return r.GetObject("connections", "Connections", [&](const ObjectReader& c) -> Status {
    Connections& k = b->connections;
    if (auto s = c.Get("active", &k.active); !s) return s;
    if (auto s = c.Get("reading", &k.reading); !s) return s;
    if (auto s = c.Get("writing", &k.writing); !s) return s;
    return c.Get("waiting", &k.waiting);
  });
}

Status DecodeEvents(const ObjectReader& r, EventsBlock* b) {
  if (auto s = GetCounts(r, "filter_blocked_total", &b->filter_blocked_total); !s) return s;
  if (auto s = GetCountsByHost(r, "filter_blocked_total_by_host", &b->filter_blocked_total_by_host);
      !s)
    return s;
  if (auto s = GetCounts(r, "rate_limited_total", &b->rate_limited_total); !s) return s;
  for (auto [name, field] : {
           std::pair{"browser_verify_challenged_total", &b->browser_verify_challenged_total},
           std::pair{"anti_ddos_challenged_total", &b->anti_ddos_challenged_total},
           std::pair{"anti_ddos_verified_total", &b->anti_ddos_verified_total},
           std::pair{"anti_ddos_rate_limited_total", &b->anti_ddos_rate_limited_total},
           std::pair{"waf_events_total", &b->waf_events_total},
       }) {
    if (auto s = r.Get(name, field); !s) return s;
  }
  return GetCounts(r, "waf_events_total_by_host", &b->waf_events_total_by_host);
}

// A decimal integer, or 0 when the field is not one.
std::int64_t IntOrZero(std::string_view s) { return ParseInt<std::int64_t>(s).value_or(0); }

}  // namespace

endpoint::TelemetrySample Sample(std::string name, double value, const std::string& ts,
                                 endpoint::AnyMap labels) {
  endpoint::TelemetrySample s;
  s.name = std::move(name);
  s.value = value;
  s.ts = ts;
  s.labels = std::move(labels);
  return s;
}

Result<Snapshot> DecodeSnapshot(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  ObjectReader r(*doc, "Snapshot");
  if (auto s = r.Check(); !s) return Fail(s.error());
  Snapshot snap;
  if (auto s = r.GetObject("status", "StatusBlock",
                           [&](const ObjectReader& b) { return DecodeStatus(b, &snap.status); });
      !s)
    return Fail(s.error());
  if (auto s = r.GetObject("events", "EventsBlock",
                           [&](const ObjectReader& b) { return DecodeEvents(b, &snap.events); });
      !s)
    return Fail(s.error());
  if (auto s = r.GetObject("summary", "SummaryBlock",
                           [&](const ObjectReader& b) -> Status {
                             if (auto st = GetSummaryMap(b, "uri", &snap.summary.uri); !st)
                               return st;
                             return GetSummaryMap(b, "collect", &snap.summary.collect);
                           });
      !s)
    return Fail(s.error());
  return snap;
}

Result<std::optional<Snapshot>> Collector::ReadSnapshot() const {
  if (SnapshotPath.empty()) return std::optional<Snapshot>();
  // The workers write it into a directory of theirs and rename it into
  // place: whatever else stands at its name (a pipe that would hold the
  // loop, a link to a file of root's) is refused, not read.
  auto text = ReadFileNoFollow(SnapshotPath, kMaxSnapshotBytes, LinkAtEnd::kRefused);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return std::optional<Snapshot>();
    return Fail(Wrap(text.error(), "nginxtelemetry: read snapshot"));
  }
  auto snap = DecodeSnapshot(*text);
  if (!snap) {
    return Fail(Wrap(snap.error(), "nginxtelemetry: decode snapshot"));
  }
  return std::optional<Snapshot>(std::move(*snap));
}

Result<std::optional<StubStatus>> Collector::ReadStubStatus(const Context& ctx) const {
  if (StubStatusURL.empty()) return std::optional<StubStatus>();
  auto reply = Client ? Client(ctx, StubStatusURL) : FetchPage(ctx, StubStatusURL, kFetchTimeout);
  if (!reply) {
    if (reply.error().Is(ErrorCode::kInvalid)) return Fail(reply.error());
    return Fail(Wrap(reply.error(), "nginxtelemetry: fetch stub_status"));
  }
  if (reply->status != 200) {
    return Fail(Errorf("nginxtelemetry: stub_status HTTP {}", reply->status));
  }
  auto stub = ParseStubStatus(reply->body);
  if (!stub) return Fail(stub.error());
  return std::optional<StubStatus>(*stub);
}

Result<StubStatus> ParseStubStatus(std::string_view page) {
  std::vector<std::string_view> lines;
  std::string_view rest = TrimSpace(page);
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 4) {
    return Fail(Errorf("nginxtelemetry: unexpected stub_status ({} lines)", lines.size()));
  }
  StubStatus st;
  // Scanned as a format: an optional sign, digits, and whatever follows is
  // left alone.
  constexpr std::string_view kActive = "Active connections: ";
  std::string_view first = TrimSpace(lines[0]);
  if (first.substr(0, kActive.size()) != kActive) {
    return Fail(Errorf("nginxtelemetry: parse active connections: input does not match format"));
  }
  std::string_view num = first.substr(kActive.size());
  // The scan skips spaces before the number, as a format's %d does.
  while (!num.empty() && (num.front() == ' ' || num.front() == '\t')) num.remove_prefix(1);
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  const std::size_t sign = !num.empty() && num.front() == '-' ? 1 : 0;
  std::size_t len = sign;
  while (len < num.size() && num[len] >= '0' && num[len] <= '9') ++len;
  if (len == sign) {
    return Fail(Errorf("nginxtelemetry: parse active connections: expected integer"));
  }
  auto active = ParseInt<decltype(st.Active)>(num.substr(0, len));
  if (!active) return Fail(Errorf("nginxtelemetry: parse active connections: value out of range"));
  st.Active = *active;
  auto third = Fields(TrimSpace(lines[2]));
  if (third.size() == 3) {
    st.Accepts = IntOrZero(third[0]);
    st.Handled = IntOrZero(third[1]);
    st.Requests = IntOrZero(third[2]);
  }
  auto fourth = Fields(TrimSpace(lines[3]));
  for (std::size_t i = 0; i + 1 < fourth.size(); i += 2) {
    std::string_view name = fourth[i];
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    std::int64_t v = IntOrZero(fourth[i + 1]);
    if (name == "Reading")
      st.Reading = v;
    else if (name == "Writing")
      st.Writing = v;
    else if (name == "Waiting")
      st.Waiting = v;
  }
  return st;
}

std::optional<Gauges> connections(const std::optional<Snapshot>& snap,
                                  const std::optional<StubStatus>& stub) {
  if (stub) return Gauges{stub->Active, stub->Reading, stub->Writing, stub->Waiting};
  if (!snap) return std::nullopt;
  const Connections& c = snap->status.connections;
  if (!c.active && !c.reading && !c.writing && !c.waiting) return std::nullopt;
  return Gauges{c.active.value_or(0), c.reading.value_or(0), c.writing.value_or(0),
                c.waiting.value_or(0)};
}

std::vector<endpoint::TelemetrySample> BuildSamples(const std::optional<Snapshot>& snap,
                                                    const std::optional<StubStatus>& stub,
                                                    const std::string& ts) {
  std::vector<endpoint::TelemetrySample> out;
  auto d = [](std::int64_t v) { return static_cast<double>(v); };
  if (snap) {
    const StatusBlock& s = snap->status;
    const EventsBlock& e = snap->events;
    for (const auto& [cls, n] : s.requests_total) {
      out.push_back(Sample("norvale_nginx_requests_total", d(n), ts, {{"status_class", cls}}));
    }
    for (const auto& [host, counts] : s.requests_total_by_host) {
      for (const auto& [cls, n] : counts) {
        out.push_back(Sample("norvale_nginx_requests_total", d(n), ts,
                             {{"status_class", cls}, {"host", host}}));
      }
    }
    out.push_back(Sample("norvale_nginx_request_success_total", d(s.request_success_total), ts));
    out.push_back(Sample("norvale_nginx_traffic_read_bytes", d(s.traffic_read_bytes), ts));
    out.push_back(Sample("norvale_nginx_traffic_write_bytes", d(s.traffic_write_bytes), ts));
    out.push_back(
        Sample("norvale_nginx_response_time_seconds_total", s.response_time_seconds_total, ts));
    for (const auto& [rule, n] : e.filter_blocked_total) {
      out.push_back(Sample("norvale_filter_blocked_total", d(n), ts, {{"rule", rule}}));
    }
    for (const auto& [host, counts] : e.filter_blocked_total_by_host) {
      for (const auto& [rule, n] : counts) {
        out.push_back(
            Sample("norvale_filter_blocked_total", d(n), ts, {{"rule", rule}, {"host", host}}));
      }
    }
    for (const auto& [rule, n] : e.rate_limited_total) {
      out.push_back(Sample("norvale_rate_limited_total", d(n), ts, {{"rule", rule}}));
    }
    out.push_back(Sample("norvale_browser_verify_challenged_total",
                         d(e.browser_verify_challenged_total), ts));
    out.push_back(
        Sample("norvale_anti_ddos_challenged_total", d(e.anti_ddos_challenged_total), ts));
    out.push_back(Sample("norvale_anti_ddos_verified_total", d(e.anti_ddos_verified_total), ts));
    out.push_back(
        Sample("norvale_anti_ddos_rate_limited_total", d(e.anti_ddos_rate_limited_total), ts));
  }
  if (auto g = connections(snap, stub)) {
    out.push_back(Sample("norvale_nginx_connections_active", d(g->active), ts));
    out.push_back(Sample("norvale_nginx_connections_reading", d(g->reading), ts));
    out.push_back(Sample("norvale_nginx_connections_writing", d(g->writing), ts));
    out.push_back(Sample("norvale_nginx_connections_waiting", d(g->waiting), ts));
  }
  if (stub) {
    out.push_back(Sample("norvale_nginx_connections_accepted_total", d(stub->Accepts), ts));
    out.push_back(Sample("norvale_nginx_connections_handled_total", d(stub->Handled), ts));
  }
  return out;
}

}  // namespace nv::nginxtelemetry
