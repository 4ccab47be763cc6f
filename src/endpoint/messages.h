// The JSON records of the control-plane API. Requests are built into
// documents in member order and written by the one JSON writer; replies are
// read with the control plane's decoder rules (exact member name first, then
// case-insensitive; unknown members ignored).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bundle/bundle.h"

namespace nv::endpoint {

// An object of any values: keys sorted by bytes, each value as built.
using AnyMap = std::map<std::string, json::OrderedJson>;

struct HeartbeatRequest {
  std::string config_version;
  AnyMap services;
  std::optional<std::int64_t> cert_expiry_seconds;
  AnyMap csync2;
  std::optional<std::int64_t> apply_success_total;
  std::optional<std::int64_t> apply_failures_total;
  std::optional<std::int64_t> csync2_conflicts;
  std::optional<std::int64_t> firewall_apply_failures_total;
  std::string last_apply_success_at;

  json::OrderedJson ToJson() const;
};

struct Command {
  std::string id;
  std::string type;
  std::string payload;  // the raw JSON text as received ("" when absent)
  std::optional<std::string> deadline;
};

struct HeartbeatResponse {
  std::vector<Command> commands;
  bool force_pull = false;

  static Result<HeartbeatResponse> Decode(std::string_view body);
};

struct AckRequest {
  bool success = false;
  // nullopt leaves "detail" out; a null document writes "detail":null.
  std::optional<json::OrderedJson> detail;

  json::OrderedJson ToJson() const;
};

struct AckResponse {
  std::string id;
  std::string status;
  bool already_acked = false;

  static Result<AckResponse> Decode(std::string_view body);
};

struct WhoamiResponse {
  std::string node_id;
  std::string hostname;
  std::string status;
  std::optional<std::string> config_version;

  static Result<WhoamiResponse> Decode(std::string_view body);
};

// The enrolment call's body; all four members are always sent.
struct EnrollRequest {
  std::string token;
  std::string csr;  // PEM
  std::string hostname;
  std::string machine_id;

  json::OrderedJson ToJson() const;
};

struct EnrollResponse {
  std::string node_id;
  std::string node_certificate;     // PEM
  std::string ca_certificate;       // PEM
  std::string endpoint_public_key;  // PEM, PKIX Ed25519 whatever the block's label
  bundle::SignedConfig initial_config;

  static Result<EnrollResponse> Decode(std::string_view body);
};

struct TelemetrySample {
  std::string name;
  double value = 0;
  std::string ts;  // RFC 3339, left out when empty
  AnyMap labels;   // left out when empty

  json::OrderedJson ToJson() const;
};

struct TelemetryRequest {
  std::vector<TelemetrySample> samples;
  json::OrderedJson ToJson() const;
};

struct TelemetryResponse {
  std::int64_t ingested = 0;
  static Result<TelemetryResponse> Decode(std::string_view body);
};

struct SummaryEntry {
  std::int64_t count = 0;
  std::int64_t size = 0;
  double time = 0;
  std::map<std::string, std::int64_t> status;

  json::OrderedJson ToJson() const;
};

struct SummaryRequest {
  std::string type;
  std::map<std::string, SummaryEntry> uri;
  std::map<std::string, SummaryEntry> collect;

  json::OrderedJson ToJson() const;
};

struct SummaryResponse {
  bool stored = false;
  static Result<SummaryResponse> Decode(std::string_view body);
};

struct InventoryRequest {
  AnyMap sections;
  json::OrderedJson ToJson() const;
};

struct InventoryResponse {
  bool stored = false;
  static Result<InventoryResponse> Decode(std::string_view body);
};

struct LogLine {
  std::string line;
  std::string ts;     // left out when empty
  std::string vhost;  // left out when empty

  json::OrderedJson ToJson() const;
};

struct LogsRequest {
  std::string stream;
  std::vector<LogLine> lines;

  json::OrderedJson ToJson() const;
};

struct LogsResponse {
  std::int64_t ingested = 0;
  static Result<LogsResponse> Decode(std::string_view body);
};

struct ModSecurityRuleHit {
  std::string rule_id;
  std::string message;
  int severity = 0;
  std::vector<std::string> tags;
  std::string data;
  std::string file;
  int line = 0;
  bool disruptive = false;

  json::OrderedJson ToJson() const;
};

// One normalised WAF audit event.
struct ModSecurityEvent {
  std::string event_id;
  std::string transaction_id;
  std::string occurred_at;
  std::string parser_version;
  std::string format;
  std::string site_name;
  std::string host;
  std::string client_ip;
  int client_port = 0;
  std::string server_ip;
  int server_port = 0;
  std::string method;
  std::string uri;
  std::string http_version;
  int status = 0;
  std::int64_t response_size = 0;
  std::string action;
  std::string engine_mode;
  int highest_severity = 0;
  std::string producer;
  std::string server_software;
  std::vector<ModSecurityRuleHit> rule_hits;
  std::vector<std::string> messages;
  std::vector<std::string> tags;
  std::string raw_base64;
  std::string raw_sha256;
  std::int64_t raw_bytes = 0;
  bool raw_truncated = false;
  // The collector's own bookkeeping; never sent.
  AnyMap extra;

  json::OrderedJson ToJson() const;
};

struct ModSecurityEventsRequest {
  std::vector<ModSecurityEvent> events;
  json::OrderedJson ToJson() const;
};

struct ModSecurityEventsResponse {
  std::vector<std::string> accepted;
  std::vector<std::string> duplicates;
  std::vector<std::string> rejected;

  static Result<ModSecurityEventsResponse> Decode(std::string_view body);
};

// The control plane's error body; nullopt when body is not such an envelope.
struct ErrorEnvelope {
  std::string code;
  std::string message;
  static std::optional<ErrorEnvelope> Decode(std::string_view body);
};

}  // namespace nv::endpoint
