// The node-local settings in <etc>/endpoint.yaml: where the control plane is,
// how often to talk to it, where nginx and its logs are, and how vhost
// control and web statistics behave. Everything else comes from the signed
// bundle. Enrolment writes the file; the agent only reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/host.h"
#include "paths/paths.h"

namespace nv::config {

struct Endpoint {
  bool enabled = false;
  std::string url;
  std::string mode = "https";
  int64_t connect_interval_seconds = 15;
  int64_t telemetry_interval_seconds = 10;
  std::string trust_public_key;
  std::string server_ca;
};

struct Identity {
  std::string cert;
  std::string key;
  std::string ca;
};

struct Nginx {
  std::string bin = "nginx";
  std::vector<std::string> validate_args{"-t"};
  std::vector<std::string> reload_args{"-s", "reload"};
  std::string stub_status_url = "http://127.0.0.1:18101/norvale_status";
  std::string summary_file;
  std::string events_file = "/var/log/norvale/policy-events.jsonl";
  std::string access_log_path;
  std::string error_log_path;
  std::string modsecurity_audit_log = "/var/log/nginx/modsec_audit.log";
  std::string modsecurity_audit_format = "auto";
  int64_t modsecurity_batch_size = 50;
  int64_t modsecurity_max_event_bytes = 524288;
  int64_t modsecurity_spool_max_bytes = 33554432;
};

struct Acme {
  std::string email;
};

struct Vhostctl {
  bool enabled = false;
  std::optional<bool> shadow_mode;  // absent means shadow mode once resolved
  std::string drift_policy;
  bool post_apply_probe_enabled = false;
  std::vector<std::string> post_apply_probe_command;
};

struct Webstats {
  bool enabled = true;
  std::vector<std::string> log_paths;
  std::string parse_mode = "json";
  int64_t max_lines_per_cycle = 50000;
  int64_t max_memory_mb = 128;
  int64_t top_k = 500;
  int64_t ring_live_slots = 300;
  int64_t ring_minute_slots = 180;
  int64_t ring_hour_slots = 168;
  int64_t ring_day_slots = 31;
  std::string channel_mode = "auto";
  int64_t channel_ping_seconds = 20;
  int64_t channel_backoff_max_seconds = 60;
  int64_t push_interval_ms = 2000;
  int64_t max_concurrent_queries = 4;
  std::optional<bool> checkpoint_enabled;  // absent means enabled once resolved
  bool anonymize_client_ip = false;
  std::string geoip_database;
  std::string asn_database;
};

// The effective vhost control settings.
struct ResolvedVhostctlSettings {
  bool Enabled = false;
  bool ShadowMode = false;
  std::string DriftPolicy;  // "overwrite" or "keep-live"
  bool PostApplyProbeEnabled = false;
  std::vector<std::string> PostApplyProbeCommand;
};

// The effective web statistics settings.
struct ResolvedWebstatsSettings {
  bool Enabled = true;
  std::vector<std::string> LogPaths;
  std::string ParseMode;  // "json" or "auto"
  int64_t MaxLinesPerCycle = 0;
  int64_t MaxMemoryMB = 0;
  int64_t TopK = 0;
  int64_t RingLiveSlots = 0;
  int64_t RingMinuteSlots = 0;
  int64_t RingHourSlots = 0;
  int64_t RingDaySlots = 0;
  std::string ChannelMode;  // "ws", "auto" or "longpoll"
  int64_t ChannelPingSeconds = 0;
  int64_t ChannelBackoffMaxSeconds = 0;
  int64_t PushIntervalMs = 0;
  int64_t MaxConcurrentQueries = 0;
  bool CheckpointEnabled = true;
  bool AnonymizeClientIP = false;
  std::string GeoIPDatabase;
  std::string ASNDatabase;
  std::string DataDir;            // <var>/webstats
  std::string RuntimeDir;         // NV_WEBSTATS_RUN_DIR, else /run/norvale/webstats
  std::string CheckpointPath;     // <var>/webstats/rings.bin
  std::string LogCheckpointPath;  // <var>/webstats/reader.json
};

// A plain value, copied wherever it is passed. The resolved views never
// change it and never fail.
struct Config {
  Endpoint endpoint;
  Identity identity;
  Nginx nginx;
  Acme acme;
  Vhostctl vhostctl;
  Webstats webstats;

  Nginx ResolvedNginx(const paths::Paths& p) const;
  // The settings and the write-mode flag (enabled and not in shadow mode).
  std::pair<ResolvedVhostctlSettings, bool> ResolvedVhostctl() const;
  ResolvedWebstatsSettings ResolvedWebstats(const paths::Paths& p) const;
};

// The defaults, with the path defaults under p.
Config Default(const paths::Paths& p);

// Reads <etc>/endpoint.yaml over Default(p). A read error (a missing file
// included) or a document that does not decode into the record is returned
// as is; unknown keys are ignored. Non-positive intervals are repaired.
Result<Config> Load(const paths::Paths& p);

// Decodes YAML text over Default(p) as Load does (without reading a file).
Result<Config> Parse(const paths::Paths& p, std::string_view yaml);

// The whole record as YAML, every section and key in declaration order,
// defaults included (an absent optional value as null). Parse(Marshal(c))
// gives c back.
std::string Marshal(const Config& c);

// Creates <etc> (0755) when missing and replaces <etc>/endpoint.yaml with
// Marshal(c) as a whole (0644 when new; an existing file keeps its owner
// and mode).
Status Save(FileWriter& files, const paths::Paths& p, const Config& c);

}  // namespace nv::config
