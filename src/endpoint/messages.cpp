/*
 * Turns the control-plane request structs into ordered JSON documents and decodes reply bodies
 * into response structs. Requests go through ToJson, where the PutIf helpers leave out empty
 * strings, zero integers, unset optionals and empty lists or maps, while List and Entries write
 * null for an empty collection. Replies pass through DecodeRecord, which parses the body, checks
 * the top level and hands an ObjectReader to a per-record fill lambda. HeartbeatResponse and
 * EnrollResponse then search the raw body a second time with json::RawMember, so that some members
 * keep the exact bytes the control plane sent; that second pass runs only after the fill step
 * succeeds.
 */
#include "endpoint/messages.h"

namespace nv::endpoint {

using json::Json;
using json::ObjectReader;
using json::OrderedJson;

namespace {

OrderedJson Object() { return OrderedJson::object(); }

// An empty string is left out; members that must always be sent are assigned directly instead of
// going through PutIf.
void PutIf(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Zero counts as unset, so a zero value is omitted; the int members of the ModSecurity records are
// widened to this overload.
void PutIf(OrderedJson& o, const char* key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
// An engaged optional is written even when it holds 0, which is how a heartbeat sends a zero total
// (the test checks apply_success_total:0).
void PutIf(OrderedJson& o, const char* key, const std::optional<std::int64_t>& v) {
  if (v) o[key] = *v;
}
void PutIf(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

// The std::map iterates its keys in byte order, so the object comes out sorted whatever order the
// keys were inserted in; each value keeps its own member order.
OrderedJson Any(const AnyMap& m) {
  OrderedJson o = Object();
  for (auto& [k, v] : m) o[k] = v;
  return o;
}
void PutIf(OrderedJson& o, const char* key, const AnyMap& m) {
  if (!m.empty()) o[key] = Any(m);
}

// A list that is always written: null when empty, as an absent list reads.
template <typename T>
OrderedJson List(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  // Each element supplies its own ToJson; an element whose members are all omitted encodes as {}.
  for (auto& it : items) a.push_back(it.ToJson());
  return a;
}

// Same null-on-empty rule as List, for the summary maps; keys are written in map (byte) order.
OrderedJson Entries(const std::map<std::string, SummaryEntry>& m) {
  if (m.empty()) return nullptr;
  OrderedJson o = Object();
  for (auto& [k, v] : m) o[k] = v.ToJson();
  return o;
}

// Parses a reply body and hands a reader over it to fill; a top level that is
// not an object (other than null) is a type error.
template <typename T, typename Fill>
Result<T> DecodeRecord(std::string_view body, const char* record, Fill fill) {
  auto doc = json::Parse(body);
  // A parse failure is passed on as the parser reported it.
  if (!doc) return Fail(doc.error());
  // A top-level null is accepted and yields a default record; WhoamiResponse::Decode("null")
  // succeeds with empty fields.
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Errorf(ErrorCode::kInvalid, "json: want an object, got {}", json::KindName(*doc)));
  }
  // Value-initialised, so any member the reply leaves out keeps its default.
  T out{};
  ObjectReader r(*doc, record);
  // The first member that fails stops decoding, and its error becomes the result.
  if (auto s = fill(r, out); !s) return Fail(s.error());
  return out;
}

// The byte spans of the elements of a JSON array text (which must be valid).
Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  std::vector<std::string_view> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '[') {
    return Fail(Errorf(ErrorCode::kInvalid, "json: not an array"));
  }
  ++i;
  for (;;) {
    while (i < text.size() && is_space(text[i])) ++i;
    // Running out of text before ']' means the input was cut off.
    if (i >= text.size()) return Fail(Errorf(ErrorCode::kInvalid, "unexpected end of JSON input"));
    if (text[i] == ']') return out;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    auto end = json::ScanValue(text, i);
    if (!end) return Fail(end.error());
    out.push_back(text.substr(i, *end - i));
    i = *end;
  }
}

}  // namespace

// Members are written in declaration order, each through PutIf, so a default request encodes as
// {}.
OrderedJson HeartbeatRequest::ToJson() const {
  OrderedJson o = Object();
  PutIf(o, "config_version", config_version);
  PutIf(o, "services", services);
  PutIf(o, "cert_expiry_seconds", cert_expiry_seconds);
  PutIf(o, "csync2", csync2);
  PutIf(o, "apply_success_total", apply_success_total);
  PutIf(o, "apply_failures_total", apply_failures_total);
  PutIf(o, "csync2_conflicts", csync2_conflicts);
  PutIf(o, "firewall_apply_failures_total", firewall_apply_failures_total);
  PutIf(o, "last_apply_success_at", last_apply_success_at);
  return o;
}

// Decodes in two passes: the reader fills force_pull and the typed command fields, then the raw
// commands array is scanned again to copy each command's payload bytes.
Result<HeartbeatResponse> HeartbeatResponse::Decode(std::string_view body) {
  auto resp = DecodeRecord<HeartbeatResponse>(
      body, "HeartbeatResponse", [](const ObjectReader& r, HeartbeatResponse& out) -> Status {
        if (auto s = r.Get("force_pull", &out.force_pull); !s) return s;
        // Each array element yields one Command, even a null element (the test gets an empty id
        // there), so commands[i] stays aligned with array position i for the payload pass.
        return r.GetObjects("commands", "Command",
                            [&](std::size_t, const ObjectReader& c) -> Status {
                              Command cmd;
                              if (auto s = c.Get("id", &cmd.id); !s) return s;
                              if (auto s = c.Get("type", &cmd.type); !s) return s;
                              if (auto s = c.Get("deadline", &cmd.deadline); !s) return s;
                              out.commands.push_back(std::move(cmd));
                              return {};
                            });
      });
  // The second pass is skipped when decoding failed or no command needs a payload.
  if (!resp || resp->commands.empty()) return resp;
  // The payloads stay as the bytes the control plane sent, for their handlers.
  auto list = json::RawMember(body, "commands");
  if (!list) return Fail(list.error());
  // No commands member in the raw text leaves the decoded reply as it is.
  if (!*list) return resp;
  auto elems = ArrayElements(**list);
  if (!elems) return Fail(elems.error());
  // Element i pairs with commands[i]; bounding by both sizes keeps a length mismatch from indexing
  // past either list.
  for (std::size_t i = 0; i < elems->size() && i < resp->commands.size(); ++i) {
    std::string_view e = (*elems)[i];
    // A null or other non-object element keeps an empty payload.
    if (e.empty() || e[0] != '{') continue;
    auto payload = json::RawMember(e, "payload");
    if (!payload) return Fail(payload.error());
    if (*payload) resp->commands[i].payload = std::string(**payload);
  }
  return resp;
}

// success is always written; detail only when it is set.
OrderedJson AckRequest::ToJson() const {
  OrderedJson o = Object();
  o["success"] = success;
  if (detail) o["detail"] = *detail;
  return o;
}

Result<AckResponse> AckResponse::Decode(std::string_view body) {
  return DecodeRecord<AckResponse>(body, "AckResponse",
                                   [](const ObjectReader& r, AckResponse& out) -> Status {
                                     if (auto s = r.Get("id", &out.id); !s) return s;
                                     if (auto s = r.Get("status", &out.status); !s) return s;
                                     return r.Get("already_acked", &out.already_acked);
                                   });
}

// config_version is optional; a null in the reply leaves it unset.
Result<WhoamiResponse> WhoamiResponse::Decode(std::string_view body) {
  return DecodeRecord<WhoamiResponse>(body, "WhoamiResponse",
                                      [](const ObjectReader& r, WhoamiResponse& out) -> Status {
                                        if (auto s = r.Get("node_id", &out.node_id); !s) return s;
                                        if (auto s = r.Get("hostname", &out.hostname); !s) return s;
                                        if (auto s = r.Get("status", &out.status); !s) return s;
                                        return r.Get("config_version", &out.config_version);
                                      });
}

OrderedJson EnrollRequest::ToJson() const {
  OrderedJson o = Object();
  o["token"] = token;
  o["csr"] = csr;
  o["hostname"] = hostname;
  o["machine_id"] = machine_id;
  return o;
}

// The typed members are read first; initial_config is then taken from the raw body and handed to
// bundle::Decode as the exact text received.
Result<EnrollResponse> EnrollResponse::Decode(std::string_view body) {
  auto out = DecodeRecord<EnrollResponse>(
      body, "EnrollResponse", [](const ObjectReader& r, EnrollResponse& e) -> Status {
        if (auto s = r.Get("node_id", &e.node_id); !s) return s;
        if (auto s = r.Get("node_certificate", &e.node_certificate); !s) return s;
        if (auto s = r.Get("ca_certificate", &e.ca_certificate); !s) return s;
        return r.Get("endpoint_public_key", &e.endpoint_public_key);
      });
  if (!out) return out;
  // The bundle's bytes must stay as sent: its signature covers them.
  auto raw = json::RawMember(body, "initial_config");
  if (!raw) return Fail(raw.error());
  // An absent member or a null value leaves initial_config at its default; any other value must
  // decode as a bundle or the whole reply fails.
  if (*raw && **raw != "null") {
    auto sc = bundle::Decode(**raw);
    if (!sc) return Fail(sc.error());
    out->initial_config = std::move(*sc);
  }
  return out;
}

// name and value are always written; ts and labels only when non-empty.
OrderedJson TelemetrySample::ToJson() const {
  OrderedJson o = Object();
  o["name"] = name;
  o["value"] = value;
  PutIf(o, "ts", ts);
  PutIf(o, "labels", labels);
  return o;
}

OrderedJson TelemetryRequest::ToJson() const {
  OrderedJson o = Object();
  o["samples"] = List(samples);
  return o;
}

Result<TelemetryResponse> TelemetryResponse::Decode(std::string_view body) {
  return DecodeRecord<TelemetryResponse>(body, "telemetryResponse",
                                         [](const ObjectReader& r, TelemetryResponse& out) {
                                           return r.Get("ingested", &out.ingested);
                                         });
}

// count, size and time are always written, zero included; an empty status map becomes null, a
// non-empty one an object with keys in byte order.
OrderedJson SummaryEntry::ToJson() const {
  OrderedJson o = Object();
  o["count"] = count;
  o["size"] = size;
  o["time"] = time;
  if (status.empty()) {
    o["status"] = nullptr;
  } else {
    OrderedJson s = Object();
    for (auto& [k, v] : status) s[k] = v;
    o["status"] = std::move(s);
  }
  return o;
}

OrderedJson SummaryRequest::ToJson() const {
  OrderedJson o = Object();
  o["type"] = type;
  o["uri"] = Entries(uri);
  o["collect"] = Entries(collect);
  return o;
}

Result<SummaryResponse> SummaryResponse::Decode(std::string_view body) {
  return DecodeRecord<SummaryResponse>(
      body, "summaryResponse",
      [](const ObjectReader& r, SummaryResponse& out) { return r.Get("stored", &out.stored); });
}

OrderedJson InventoryRequest::ToJson() const {
  OrderedJson o = Object();
  // The explicit OrderedJson(nullptr) gives both branches of the conditional the same type.
  o["sections"] = sections.empty() ? OrderedJson(nullptr) : Any(sections);
  return o;
}

Result<InventoryResponse> InventoryResponse::Decode(std::string_view body) {
  return DecodeRecord<InventoryResponse>(
      body, "inventoryResponse",
      [](const ObjectReader& r, InventoryResponse& out) { return r.Get("stored", &out.stored); });
}

// line is always written; ts and vhost only when non-empty.
OrderedJson LogLine::ToJson() const {
  OrderedJson o = Object();
  o["line"] = line;
  PutIf(o, "ts", ts);
  PutIf(o, "vhost", vhost);
  return o;
}

OrderedJson LogsRequest::ToJson() const {
  OrderedJson o = Object();
  o["stream"] = stream;
  o["lines"] = List(lines);
  return o;
}

Result<LogsResponse> LogsResponse::Decode(std::string_view body) {
  return DecodeRecord<LogsResponse>(
      body, "logsResponse",
      [](const ObjectReader& r, LogsResponse& out) { return r.Get("ingested", &out.ingested); });
}

// Every member here is optional: zero numbers and empty strings or lists drop out, and disruptive
// is written only when true, so a default hit encodes as {}.
OrderedJson ModSecurityRuleHit::ToJson() const {
  OrderedJson o = Object();
  PutIf(o, "rule_id", rule_id);
  PutIf(o, "message", message);
  PutIf(o, "severity", std::int64_t{severity});
  PutIf(o, "tags", tags);
  PutIf(o, "data", data);
  PutIf(o, "file", file);
  PutIf(o, "line", std::int64_t{line});
  if (disruptive) o["disruptive"] = true;
  return o;
}

// event_id, transaction_id, occurred_at, parser_version, format, action and the three raw_*
// members are always written; the rest drop out when empty or zero, and extra is never read.
OrderedJson ModSecurityEvent::ToJson() const {
  OrderedJson o = Object();
  o["event_id"] = event_id;
  o["transaction_id"] = transaction_id;
  o["occurred_at"] = occurred_at;
  o["parser_version"] = parser_version;
  o["format"] = format;
  PutIf(o, "site_name", site_name);
  PutIf(o, "host", host);
  PutIf(o, "client_ip", client_ip);
  PutIf(o, "client_port", std::int64_t{client_port});
  PutIf(o, "server_ip", server_ip);
  PutIf(o, "server_port", std::int64_t{server_port});
  PutIf(o, "method", method);
  PutIf(o, "uri", uri);
  PutIf(o, "http_version", http_version);
  PutIf(o, "status", std::int64_t{status});
  PutIf(o, "response_size", response_size);
  o["action"] = action;
  PutIf(o, "engine_mode", engine_mode);
  PutIf(o, "highest_severity", std::int64_t{highest_severity});
  PutIf(o, "producer", producer);
  PutIf(o, "server_software", server_software);
  // List would write null for an empty vector, so this check leaves rule_hits out altogether
  // instead.
  if (!rule_hits.empty()) o["rule_hits"] = List(rule_hits);
  PutIf(o, "messages", messages);
  PutIf(o, "tags", tags);
  PutIf(o, "raw_base64", raw_base64);
  o["raw_sha256"] = raw_sha256;
  o["raw_bytes"] = raw_bytes;
  o["raw_truncated"] = raw_truncated;
  return o;
}

OrderedJson ModSecurityEventsRequest::ToJson() const {
  OrderedJson o = Object();
  o["events"] = List(events);
  return o;
}

Result<ModSecurityEventsResponse> ModSecurityEventsResponse::Decode(std::string_view body) {
  return DecodeRecord<ModSecurityEventsResponse>(
      body, "ModSecurityEventsResponse",
      [](const ObjectReader& r, ModSecurityEventsResponse& out) -> Status {
        if (auto s = r.Get("accepted", &out.accepted); !s) return s;
        if (auto s = r.Get("duplicates", &out.duplicates); !s) return s;
        return r.Get("rejected", &out.rejected);
      });
}

// Any decode failure, including a non-JSON body or a wrongly typed member, yields nullopt rather
// than an error, so any reply body can be tried.
std::optional<ErrorEnvelope> ErrorEnvelope::Decode(std::string_view body) {
  auto env = DecodeRecord<ErrorEnvelope>(
      body, "errorEnvelope", [](const ObjectReader& r, ErrorEnvelope& out) -> Status {
        // The nested error object is read with its own reader; the test shows "Error" and "Code"
        // matched without regard to case.
        return r.GetObject("error", "errorBody", [&](const ObjectReader& e) -> Status {
          if (auto s = e.Get("code", &out.code); !s) return s;
          return e.Get("message", &out.message);
        });
      });
  if (!env) return std::nullopt;
  return *env;
}

}  // namespace nv::endpoint
