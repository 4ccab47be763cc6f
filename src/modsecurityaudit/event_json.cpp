#include "base/json.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {
namespace {

using json::OrderedJson;
using json::OrderedObjectReader;

template <typename T>
void Put(OrderedJson& o, const char* key, const T& v, bool omit_empty) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
    if (omit_empty && v.empty()) return;
  } else {
    if (omit_empty && v == T{}) return;
  }
  o[key] = v;
}

OrderedJson HitJSON(const RuleHit& h) {
  OrderedJson o = OrderedJson::object();
  Put(o, "rule_id", h.RuleID, true);
  Put(o, "message", h.Message, true);
  Put(o, "severity", h.Severity, true);
  Put(o, "tags", h.Tags, true);
  Put(o, "data", h.Data, true);
  Put(o, "file", h.File, true);
  Put(o, "line", h.Line, true);
  Put(o, "disruptive", h.Disruptive, true);
  return o;
}

}  // namespace

Result<std::string> EncodeEvent(const Event& e) {
  OrderedJson o = OrderedJson::object();
  Put(o, "event_id", e.EventID, false);
  Put(o, "transaction_id", e.TransactionID, false);
  o["occurred_at"] = FormatRFC3339Nano(e.OccurredAt);
  Put(o, "parser_version", e.ParserVersion, false);
  Put(o, "format", e.Format, false);
  Put(o, "site_name", e.SiteName, true);
  Put(o, "host", e.Host, true);
  Put(o, "client_ip", e.ClientIP, true);
  Put(o, "client_port", e.ClientPort, true);
  Put(o, "server_ip", e.ServerIP, true);
  Put(o, "server_port", e.ServerPort, true);
  Put(o, "method", e.Method, true);
  Put(o, "uri", e.URI, true);
  Put(o, "http_version", e.HTTPVersion, true);
  Put(o, "status", e.Status, true);
  Put(o, "response_size", e.ResponseSize, true);
  Put(o, "action", e.Action, false);
  Put(o, "engine_mode", e.EngineMode, true);
  Put(o, "highest_severity", e.HighestSeverity, true);
  Put(o, "producer", e.Producer, true);
  Put(o, "server_software", e.ServerSoftware, true);
  if (!e.RuleHits.empty()) {
    OrderedJson hits = OrderedJson::array();
    for (const auto& h : e.RuleHits) hits.push_back(HitJSON(h));
    o["rule_hits"] = std::move(hits);
  }
  Put(o, "messages", e.Messages, true);
  Put(o, "tags", e.Tags, true);
  Put(o, "raw_base64", e.RawBase64, true);
  Put(o, "raw_sha256", e.RawSHA256, false);
  Put(o, "raw_bytes", e.RawBytes, false);
  Put(o, "raw_truncated", e.RawTruncated, false);
  return json::Encode(o);
}

Result<Event> DecodeEvent(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(Errorf("modsecurityaudit: event is a JSON {}", json::KindName(*doc)));
  }
  OrderedObjectReader r(*doc, "Event");
  Event e;
  std::string occurred;
  Status st;
  auto get = [&](const char* name, auto* out) {
    if (st) st = r.Get(name, out);
  };
  get("event_id", &e.EventID);
  get("transaction_id", &e.TransactionID);
  get("occurred_at", &occurred);
  get("parser_version", &e.ParserVersion);
  get("format", &e.Format);
  get("site_name", &e.SiteName);
  get("host", &e.Host);
  get("client_ip", &e.ClientIP);
  get("client_port", &e.ClientPort);
  get("server_ip", &e.ServerIP);
  get("server_port", &e.ServerPort);
  get("method", &e.Method);
  get("uri", &e.URI);
  get("http_version", &e.HTTPVersion);
  get("status", &e.Status);
  get("response_size", &e.ResponseSize);
  get("action", &e.Action);
  get("engine_mode", &e.EngineMode);
  get("highest_severity", &e.HighestSeverity);
  get("producer", &e.Producer);
  get("server_software", &e.ServerSoftware);
  get("messages", &e.Messages);
  get("tags", &e.Tags);
  get("raw_base64", &e.RawBase64);
  get("raw_sha256", &e.RawSHA256);
  get("raw_bytes", &e.RawBytes);
  get("raw_truncated", &e.RawTruncated);
  if (st) {
    st = r.GetObjects("rule_hits", "RuleHit",
                      [&](std::size_t, const OrderedObjectReader& h) -> Status {
                        RuleHit hit;
                        Status s;
                        auto hget = [&](const char* name, auto* out) {
                          if (s) s = h.Get(name, out);
                        };
                        hget("rule_id", &hit.RuleID);
                        hget("message", &hit.Message);
                        hget("severity", &hit.Severity);
                        hget("tags", &hit.Tags);
                        hget("data", &hit.Data);
                        hget("file", &hit.File);
                        hget("line", &hit.Line);
                        hget("disruptive", &hit.Disruptive);
                        if (s) e.RuleHits.push_back(std::move(hit));
                        return s;
                      });
  }
  if (!st) return Fail(st.error());
  if (e.EventID.empty()) return Fail(Errorf("modsecurityaudit: event without event_id"));
  auto t = ParseRFC3339(occurred);
  if (!t) return Fail(Wrap(t.error(), "modsecurityaudit: occurred_at"));
  e.OccurredAt = *t;
  return e;
}

}  // namespace nv::modsecurityaudit
