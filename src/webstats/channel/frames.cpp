#include "webstats/channel/frames.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "logmask/logmask.h"

namespace nv::webstats {

namespace {

using OJ = json::OrderedJson;

OJ Envelope(const Frame& f) {
  OJ o = OJ::object();
  o["v"] = f.Version;
  o["type"] = f.Type;
  return o;
}

OJ StringList(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OJ HealthJSON(const HealthPayload& h) {
  OJ o = OJ::object();
  o["parse_lag_lines"] = h.ParseLagLines;
  o["parse_errors_total"] = h.ParseErrorsTotal;
  o["rings_memory_bytes"] = h.RingsMemoryBytes;
  o["panels_shed"] = StringList(h.PanelsShed);
  o["last_snapshot_at"] = h.LastSnapshotAt ? OJ(*h.LastSnapshotAt) : OJ(nullptr);
  o["log_files_watched"] = h.LogFilesWatched;
  return o;
}

// The raw payload is validated and re-read so the writer emits it compactly;
// its member order is kept as sent.
nv::Result<OJ> RawValue(std::string_view raw) {
  auto v = json::ParseOrdered(raw);
  if (!v) return Fail(Wrap(v.error(), "json: error calling MarshalJSON for type json.RawMessage"));
  return std::move(*v);
}

// A payload keeps its shape through the masker: a document's strings are
// masked each in its place, and a CSV export (the one payload that is a
// string) cell by cell, so the columns after a masked key stay.
void MaskPayload(OJ& v) {
  if (v.is_string()) {
    auto& text = v.get_ref<std::string&>();
    if (auto masked = MaskCSV(text)) {
      text = std::move(*masked);
      return;
    }
  }
  logmask::Outgoing(v);
}

// Every frame leaves the node here, so every frame passes the masker here:
// the keys were masked when counted, and whatever else a frame carries
// (payloads, exports, messages) is masked on the way out.
nv::Result<std::string> Line(OJ o) {
  auto payload = o.find("payload");
  if (payload == o.end()) {
    logmask::Outgoing(o);
  } else {
    // Taken out while the rest is masked, and put back in its place.
    OJ p = std::move(*payload);
    *payload = nullptr;
    logmask::Outgoing(o);
    MaskPayload(p);
    o["payload"] = std::move(p);
  }
  auto s = json::Encode(o);
  if (!s) return Fail(s.error());
  s->push_back('\n');
  return s;
}

}  // namespace

const std::vector<FrameWindow>& FrameWindows() { return WireWindowNames(); }

bool ValidFrameWindow(std::string_view w) { return WindowFromWireName(w).has_value(); }

std::optional<std::string> FrameToEngineWindow(std::string_view w) {
  auto window = WindowFromWireName(w);
  if (!window) return std::nullopt;
  return std::string(EngineName(*window));
}

std::string EngineToFrameWindow(std::string_view w) {
  auto window = WindowFromEngineName(w);
  return std::string(window ? WireName(*window) : w);
}

std::string FrameTimestamp(TimePoint t) { return FormatRFC3339Nano(t); }

void HealthPayload::SetLastSnapshotAt(TimePoint t) {
  if (t == TimePoint{})
    LastSnapshotAt.reset();
  else
    LastSnapshotAt = FrameTimestamp(t);
}

HealthPayload HealthPayloadFrom(const Health& h) {
  HealthPayload p;
  p.ParseLagLines = h.ParseLagLines;
  p.ParseErrorsTotal = h.ParseErrorsTotal;
  p.RingsMemoryBytes = h.RingsMemoryBytes;
  p.PanelsShed.assign(h.PanelsShed.begin(), h.PanelsShed.end());
  p.SetLastSnapshotAt(h.LastSnapshotAt.value_or(TimePoint{}));
  p.LogFilesWatched = h.LogFilesWatched;
  return p;
}

Status QueryFrame::Validate() const {
  if (Version != kFrameVersion) return Fail(Error("webstats: unsupported frame version"));
  if (Type != "query") return Fail(Error("webstats: unknown frame type"));
  if (ID.empty() || ID.size() > 64)
    return Fail(Error("webstats: query id must be 1-64 characters"));
  if (!IDIntact) return Fail(Error("webstats: query id must be valid UTF-8"));
  if (!ValidFrameWindow(Window))
    return Fail(Errorf("webstats: unknown query window {}", Quote(Window)));
  if (Kind == "panel" || Kind == "export") {
    if (Panel.empty()) return Fail(Errorf("webstats: query kind {} requires a panel", Quote(Kind)));
  } else if (Kind == "overview") {
  } else if (Kind == "timeseries") {
    if (Series != "requests" && Series != "visitors" && Series != "bytes" && Series != "status")
      return Fail(Errorf("webstats: unknown timeseries series {}", Quote(Series)));
  } else {
    return Fail(Errorf("webstats: unknown query kind {}", Quote(Kind)));
  }
  if (!Format.empty() && Format != "json" && Format != "csv")
    return Fail(Errorf("webstats: unknown export format {}", Quote(Format)));
  if (Page < 0 || Page > 100000) return Fail(Error("webstats: page out of range"));
  if (PerPage < 0 || PerPage > 1000) return Fail(Error("webstats: per_page out of range"));
  if (Sort && Sort->Direction != "asc" && Sort->Direction != "desc")
    return Fail(Errorf("webstats: unknown sort direction {}", Quote(Sort->Direction)));
  return {};
}

ResultFrame NewResultChunkFrame(std::string id, TimePoint t, int64_t seq, bool final,
                                std::string payload) {
  ResultFrame f;
  f.Type = "result";
  f.ID = std::move(id);
  f.GeneratedAt = FrameTimestamp(t);
  f.Seq = seq;
  f.Final = final;
  f.Payload = std::move(payload);
  return f;
}

ResultFrame NewResultErrorFrame(std::string id, TimePoint t, std::string code,
                                std::string message) {
  ResultFrame f;
  f.Type = "result";
  f.ID = std::move(id);
  f.GeneratedAt = FrameTimestamp(t);
  f.Seq = 0;
  f.Final = true;
  f.Error = ResultError{std::move(code), std::move(message)};
  return f;
}

nv::Result<std::string> EncodeFrame(const PingFrame& f) {
  OJ o = Envelope(f);
  o["ts"] = f.Ts;
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const PongFrame& f) {
  OJ o = Envelope(f);
  o["ts"] = f.Ts;
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const HelloFrame& f) {
  OJ o = Envelope(f);
  o["node_id"] = f.NodeID;
  o["agent_version"] = f.AgentVersion;
  o["engine_version"] = f.EngineVersion;
  o["panel_catalog_version"] = f.PanelCatalogVersion;
  OJ c = OJ::object();
  c["windows"] = StringList(f.Capabilities.Windows);
  c["panels"] = StringList(f.Capabilities.Panels);
  c["top_k"] = f.Capabilities.TopK;
  c["export_formats"] = StringList(f.Capabilities.ExportFormats);
  c["push_interval_ms_min"] = f.Capabilities.PushIntervalMsMin;
  o["capabilities"] = std::move(c);
  o["health"] = HealthJSON(f.Health);
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const HealthFrame& f) {
  OJ o = Envelope(f);
  o["generated_at"] = f.GeneratedAt;
  o["health"] = HealthJSON(f.Health);
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const QueryFrame& f) {
  OJ o = Envelope(f);
  o["id"] = f.ID;
  o["kind"] = f.Kind;
  o["window"] = f.Window;
  if (!f.Panel.empty()) o["panel"] = f.Panel;
  if (!f.Series.empty()) o["series"] = f.Series;
  if (f.Sort) o["sort"] = OJ{{"key", f.Sort->Key}, {"direction", f.Sort->Direction}};
  if (f.Page != 0) o["page"] = f.Page;
  if (f.PerPage != 0) o["per_page"] = f.PerPage;
  if (f.Filters) {
    OJ fl = OJ::object();
    if (!f.Filters->VHost.empty()) fl["vhost"] = f.Filters->VHost;
    if (!f.Filters->SiteID.empty()) fl["site_id"] = f.Filters->SiteID;
    if (!f.Filters->StatusClass.empty()) fl["status_class"] = f.Filters->StatusClass;
    if (f.Filters->IncludeCrawlers) fl["include_crawlers"] = *f.Filters->IncludeCrawlers;
    if (!f.Filters->Search.empty()) fl["search"] = f.Filters->Search;
    o["filters"] = std::move(fl);
  }
  if (!f.Format.empty()) o["format"] = f.Format;
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const ResultFrame& f) {
  OJ o = Envelope(f);
  o["id"] = f.ID;
  o["generated_at"] = f.GeneratedAt;
  o["seq"] = f.Seq;
  o["final"] = f.Final;
  if (!f.Payload.empty()) {
    auto v = RawValue(f.Payload);
    if (!v) return Fail(v.error());
    o["payload"] = std::move(*v);
  }
  if (f.Error) o["error"] = OJ{{"code", f.Error->Code}, {"message", f.Error->Message}};
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const SubscribeFrame& f) {
  OJ o = Envelope(f);
  o["windows"] = StringList(f.Windows);
  o["interval_ms"] = f.IntervalMs;
  return Line(std::move(o));
}

nv::Result<std::string> EncodeFrame(const UnsubscribeFrame& f) { return Line(Envelope(f)); }

nv::Result<std::string> EncodeFrame(const PushFrame& f) {
  OJ o = Envelope(f);
  o["window"] = f.Window;
  o["generated_at"] = f.GeneratedAt;
  auto v = RawValue(f.Payload.empty() ? std::string_view("null") : std::string_view(f.Payload));
  if (!v) return Fail(v.error());
  o["payload"] = std::move(*v);
  return Line(std::move(o));
}

nv::Result<std::string> EncodeTimeseriesBody(const TimeseriesBody& b) {
  OJ o = OJ::object();
  o["series"] = b.Series;
  o["window"] = b.Window;
  OJ pts = OJ::array();
  for (const auto& p : b.Points) pts.push_back(OJ{{"ts", p.TS}, {"value", p.Value}});
  o["points"] = std::move(pts);
  return json::Encode(o);
}

std::string CSVCell(std::string_view text) {
  const bool quote = text == "\\." ||
                     (!text.empty() && std::isspace(static_cast<unsigned char>(text[0]))) ||
                     text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> MaskCSV(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::string cell, masked;
  std::size_t i = 0;
  while (i < text.size()) {
    // One cell: [i, end) as written, its text in cell.
    const std::size_t begin = i;
    cell.clear();
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;  // a quote left open
        if (text[i] != '"') {
          cell += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n') return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') return std::nullopt;  // a quote inside a bare cell
        cell += text[i++];
      }
    }
    if (logmask::MaskSecretsInto(cell, &masked))
      out += CSVCell(masked);
    else
      out.append(text.substr(begin, i - begin));
    if (i < text.size()) out += text[i++];  // the delimiter or the record's end
  }
  return out;
}

namespace {

Status ReadEnvelope(const json::ObjectReader& r, Frame* f) {
  int64_t v = 0;
  if (auto s = r.Get("v", &v); !s) return s;
  f->Version = static_cast<int>(v);
  return r.Get("type", &f->Type);
}

Status ReadTs(const json::ObjectReader& r, std::string* ts) { return r.Get("ts", ts); }

Status ReadQuery(const json::ObjectReader& r, QueryFrame* q) {
  if (auto s = ReadEnvelope(r, q); !s) return s;
  for (auto [name, out] : {std::pair<const char*, std::string*>{"id", &q->ID},
                           {"kind", &q->Kind},
                           {"window", &q->Window},
                           {"panel", &q->Panel},
                           {"series", &q->Series},
                           {"format", &q->Format}}) {
    if (auto s = r.Get(name, out); !s) return s;
  }
  if (auto s = r.Get("page", &q->Page); !s) return s;
  if (auto s = r.Get("per_page", &q->PerPage); !s) return s;
  if (r.Has("sort")) {
    QuerySort sort;
    auto s = r.GetObject("sort", "QuerySort", [&](const json::ObjectReader& sr) -> Status {
      if (auto st = sr.Get("key", &sort.Key); !st) return st;
      return sr.Get("direction", &sort.Direction);
    });
    if (!s) return s;
    q->Sort = std::move(sort);
  }
  if (r.Has("filters")) {
    QueryFilters fl;
    auto s = r.GetObject("filters", "QueryFilters", [&](const json::ObjectReader& fr) -> Status {
      for (auto [name, out] : {std::pair<const char*, std::string*>{"vhost", &fl.VHost},
                               {"site_id", &fl.SiteID},
                               {"status_class", &fl.StatusClass},
                               {"search", &fl.Search}}) {
        if (auto st = fr.Get(name, out); !st) return st;
      }
      return fr.Get("include_crawlers", &fl.IncludeCrawlers);
    });
    if (!s) return s;
    q->Filters = std::move(fl);
  }
  return {};
}

}  // namespace

bool LiteralDecodesExactly(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (!ValidUTF8(body)) return false;
  auto surrogate_at = [&](std::size_t i) -> std::optional<unsigned> {
    if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
    auto v = ParseInt<unsigned>(body.substr(i + 2, 4), 16);
    if (!v || *v < 0xD800 || *v > 0xDFFF) return std::nullopt;
    return v;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    auto high = surrogate_at(i);
    if (!high) {
      ++i;  // the escaped character, which may itself be a backslash
      continue;
    }
    auto low = surrogate_at(i + 6);
    if (*high > 0xDBFF || !low || *low < 0xDC00) return false;
    i += 11;
  }
  return true;
}

namespace {

// The member's literal decodes exactly; true when it is absent or not a string.
bool MemberIntact(std::string_view line, std::string_view name) {
  auto raw = json::RawMember(line, name);
  if (!raw || !*raw || (*raw)->empty() || (*raw)->front() != '"') return true;
  return LiteralDecodesExactly(**raw);
}

}  // namespace

nv::Result<FrameEnvelope> DecodeFrameEnvelope(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: want an object, got {}", json::KindName(*doc)));
  json::ObjectReader r(*doc, "Frame");
  FrameEnvelope env;
  if (auto s = r.Get("v", &env.Version); !s) return Fail(s.error());
  if (auto s = r.Get("type", &env.Type); !s) return Fail(s.error());
  if (env.Version != kFrameVersion) return Fail(Error("webstats: unsupported frame version"));
  return env;
}

nv::Result<InboundFrame> DecodeFrameInbound(std::string_view line) {
  auto env = DecodeFrameEnvelope(line);
  if (!env) return Fail(env.error());
  InboundFrame in;
  in.Type = env->Type;
  const std::string& t = env->Type;
  if (t == "hello" || t == "health" || t == "result" || t == "push")
    return Fail(Error("webstats: frame is not sent gateway to agent"));
  if (t != "ping" && t != "pong" && t != "query" && t != "subscribe" && t != "unsubscribe")
    return Fail(Error("webstats: unknown frame type"));
  auto doc = json::Parse(line);  // the envelope already parsed it once
  if (!doc) return Fail(doc.error());
  Status s;
  if (t == "ping") {
    json::ObjectReader r(*doc, "PingFrame");
    PingFrame f;
    s = ReadEnvelope(r, &f);
    if (s) s = ReadTs(r, &f.Ts);
    if (s && !MemberIntact(line, "ts")) s = Fail(Error("webstats: ping ts must be valid UTF-8"));
    in.Ping = std::move(f);
  } else if (t == "pong") {
    json::ObjectReader r(*doc, "PongFrame");
    PongFrame f;
    s = ReadEnvelope(r, &f);
    if (s) s = ReadTs(r, &f.Ts);
    in.Pong = std::move(f);
  } else if (t == "query") {
    json::ObjectReader r(*doc, "QueryFrame");
    QueryFrame f;
    s = ReadQuery(r, &f);
    f.IDIntact = MemberIntact(line, "id");
    in.Query = std::move(f);
  } else if (t == "subscribe") {
    json::ObjectReader r(*doc, "SubscribeFrame");
    SubscribeFrame f;
    s = ReadEnvelope(r, &f);
    if (s) s = r.Get("windows", &f.Windows);
    if (s) s = r.Get("interval_ms", &f.IntervalMs);
    in.Subscribe = std::move(f);
  } else {
    json::ObjectReader r(*doc, "UnsubscribeFrame");
    UnsubscribeFrame f;
    s = ReadEnvelope(r, &f);
    in.Unsubscribe = std::move(f);
  }
  if (!s) return Fail(s.error());
  return in;
}

}  // namespace nv::webstats
