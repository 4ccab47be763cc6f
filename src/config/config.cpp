/*
 * Reads, checks, resolves and writes the agent's YAML settings. Parse starts from Default's
 * path-derived values, lets a Decoder walk the first YAML document section by section into Config,
 * collects every type mismatch instead of stopping at the first, then enforces the endpoint URL
 * rule and interval floors; Load adds reading the file. The Resolved methods turn stored, possibly
 * sparse values into complete settings with fallbacks filled in, while Marshal writes every key
 * back out and Save replaces the file atomically.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/files.h"
#include "base/text.h"

namespace nv::config {

// Only path-derived fields are set here; every other field keeps the Config member's own
// initializer, and decoding later overwrites only the keys present in the file.
Config Default(const paths::Paths& p) {
  Config c;
  c.endpoint.trust_public_key = p.EndpointPub();
  c.identity.cert = p.NodeCert();
  c.identity.key = p.NodeKey();
  c.identity.ca = p.CACert();
  c.nginx.summary_file = JoinPath({p.TelemetryDir(), "summary.json"});
  return c;
}

namespace {

// ---- decoding ----

bool IsNullNode(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// yaml-cpp tags quoted scalars with the non-specific !, so a quoted "8" or "true" counts as not
// plain: Int and Bool refuse it and TagOf calls it a string.
bool IsPlain(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

// Accepts an optional sign then decimal digits, or any text longer than two characters starting 0x
// or 0o, whose digits Int checks later. So "+42" and "0x1F" pass, while "-" and "" fail.
bool LooksInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) return true;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs at least one digit and at least one of . e E, with + or - allowed only right after an
// exponent letter; so "1.5" and "2e-3" pass, "15" fails for lack of a mark and "e" for lack of a
// digit.
bool LooksFloat(std::string_view s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN") {
    return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digit = false, mark = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' || c == 'e' || c == 'E') {
      mark = true;
    } else if ((c == '+' || c == '-') && i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E')) {
    } else {
      return false;
    }
  }
  return digit && mark;
}

// Each word is accepted in three case forms only; anything else, such as "y" or "tRuE", gives
// nullopt, which Bool turns into a mismatch.
std::optional<bool> ParseBool(std::string_view s) {
  static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The YAML tag a value resolves to, as the decoder's messages name it.
std::string TagOf(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  if (IsNullNode(n)) return "!!null";
  if (!IsPlain(n)) return "!!str";
  const std::string& s = n.Scalar();
  // Only the true/false spellings are labelled !!bool here although ParseBool also takes yes, no,
  // on and off; the tag serves only as a label in messages.
  if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") {
    return "!!bool";
  }
  if (LooksInt(s)) return "!!int";
  if (LooksFloat(s)) return "!!float";
  return "!!str";
}

// Collects every value that does not fit its key, each named by its line,
// its key path and the type the key wants.
class Decoder {
 public:
  void Mismatch(const YAML::Node& n, std::string_view want, std::string_view note = "") {
    std::string got = TagOf(n);
    if (n.IsScalar()) {
      std::string text = n.Scalar();
      if (text.size() > 40) text = text.substr(0, 37) + "...";
      got += fmt::format(" `{}`", text);
    }
    std::string where = fmt::format("line {}: ", n.Mark().line + 1);
    if (!key_.empty()) where += key_ + ": ";
    errors_.push_back(fmt::format("{}want {}, got {}{}", where, want, got, note));
  }

  void String(const YAML::Node& n, std::string* out) {
    // A null or missing value leaves the earlier value in place; any scalar, quoted or not, is
    // taken as text, but a list or mapping is a mismatch.
    if (IsNullNode(n)) return;
    if (!n.IsScalar()) return Mismatch(n, "a string");
    *out = n.Scalar();
  }

  void Bool(const YAML::Node& n, bool* out) {
    if (IsNullNode(n)) return;
    std::optional<bool> b;
    // Only unquoted scalars are parsed, so a quoted "true" is a mismatch rather than a boolean.
    if (IsPlain(n)) b = ParseBool(n.Scalar());
    if (!b) return Mismatch(n, "a boolean");
    *out = *b;
  }

  // Unlike Bool, an explicit null clears the option back to unset. Bool reports failure only by
  // adding an error, so comparing the error count before and after decides whether b is stored.
  void OptBool(const YAML::Node& n, std::optional<bool>* out) {
    if (IsNullNode(n)) {
      out->reset();
      return;
    }
    bool b = false;
    std::size_t before = errors_.size();
    Bool(n, &b);
    if (errors_.size() == before) *out = b;
  }

  void Int(const YAML::Node& n, int64_t* out) {
    if (IsNullNode(n)) return;
    // Once LooksInt passes, s holds at least one character after any sign, so reading s[0] below
    // is in range.
    if (!IsPlain(n) || !LooksInt(n.Scalar())) return Mismatch(n, "an integer");
    std::string_view s = n.Scalar();
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    auto v = ParseDigits<uint64_t>(s, base);
    // The magnitude limit is 2^63 for negatives and 2^63-1 otherwise, so -9223372036854775808 is
    // accepted and 9223372036854775808 is out of range; 0 - *v wraps in unsigned arithmetic so the
    // cast yields the negative value.
    uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (!v || *v > limit) return Mismatch(n, "an integer", " (out of range)");
    *out = neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
  }

  // Null clears the list and a non-sequence keeps the old one. Null elements become empty strings,
  // and each non-scalar element is reported under key[i] with i its position, e.g.
  // nginx.reload_args[2].
  void Strings(const YAML::Node& n, std::vector<std::string>* out) {
    if (IsNullNode(n)) {
      out->clear();
      return;
    }
    if (!n.IsSequence()) return Mismatch(n, "a list of strings");
    std::vector<std::string> v;
    const std::string key = key_;
    std::size_t index = 0;
    for (const auto& e : n) {
      std::string s;
      if (!IsNullNode(e) && !e.IsScalar()) {
        key_ = fmt::format("{}[{}]", key, index++);
        Mismatch(e, "a string");
        key_ = key;
        continue;
      }
      ++index;
      if (!IsNullNode(e)) s = e.Scalar();
      v.push_back(std::move(s));
    }
    *out = std::move(v);
  }

  // Runs fn for each key of a mapping (a null section keeps its values);
  // the keys' paths in messages start with path.
  void Section(const YAML::Node& n, const std::string& path,
               const std::function<void(const std::string&, const YAML::Node&)>& fn) {
    if (IsNullNode(n)) return;
    if (!n.IsMap()) return Mismatch(n, "a mapping");
    for (const auto& kv : n) {
      // Non-scalar keys are skipped silently, as are unknown keys, which DecodeConfig's callbacks
      // simply do not match.
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      // key_ holds the full dotted path while fn runs, e.g. webstats.top_k, and is reset to path
      // afterwards so sibling keys and nested Section calls build on the right prefix.
      key_ = path.empty() ? k : path + "." + k;
      fn(k, kv.second);
      key_ = path;
    }
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
  std::string key_;  // the key whose value is being read, for messages
};

// Each known section is a mapping whose known keys are decoded into the matching Config field;
// unknown sections and keys are ignored, and keys absent from the file keep the values Default
// set.
void DecodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  d.Section(root, "", [&](const std::string& section, const YAML::Node& n) {
    if (section == "endpoint") {
      Endpoint& e = c.endpoint;
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "enabled")
          d.Bool(v, &e.enabled);
        else if (k == "url")
          d.String(v, &e.url);
        else if (k == "mode")
          d.String(v, &e.mode);
        else if (k == "connect_interval_seconds")
          d.Int(v, &e.connect_interval_seconds);
        else if (k == "telemetry_interval_seconds")
          d.Int(v, &e.telemetry_interval_seconds);
        else if (k == "trust_public_key")
          d.String(v, &e.trust_public_key);
        else if (k == "server_ca")
          d.String(v, &e.server_ca);
      });
    } else if (section == "identity") {
      Identity& i = c.identity;
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "cert")
          d.String(v, &i.cert);
        else if (k == "key")
          d.String(v, &i.key);
        else if (k == "ca")
          d.String(v, &i.ca);
      });
    } else if (section == "nginx") {
      Nginx& x = c.nginx;
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "bin")
          d.String(v, &x.bin);
        else if (k == "validate_args")
          d.Strings(v, &x.validate_args);
        else if (k == "reload_args")
          d.Strings(v, &x.reload_args);
        else if (k == "stub_status_url")
          d.String(v, &x.stub_status_url);
        else if (k == "summary_file")
          d.String(v, &x.summary_file);
        else if (k == "events_file")
          d.String(v, &x.events_file);
        else if (k == "access_log_path")
          d.String(v, &x.access_log_path);
        else if (k == "error_log_path")
          d.String(v, &x.error_log_path);
        else if (k == "modsecurity_audit_log")
          d.String(v, &x.modsecurity_audit_log);
        else if (k == "modsecurity_audit_format")
          d.String(v, &x.modsecurity_audit_format);
        else if (k == "modsecurity_batch_size")
          d.Int(v, &x.modsecurity_batch_size);
        else if (k == "modsecurity_max_event_bytes")
          d.Int(v, &x.modsecurity_max_event_bytes);
        else if (k == "modsecurity_spool_max_bytes")
          d.Int(v, &x.modsecurity_spool_max_bytes);
      });
    } else if (section == "acme") {
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "email") d.String(v, &c.acme.email);
      });
    } else if (section == "vhostctl") {
      // shadow_mode goes through OptBool so an absent value stays unset and ResolvedVhostctl can
      // choose its fallback from enabled.
      Vhostctl& x = c.vhostctl;
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "enabled")
          d.Bool(v, &x.enabled);
        else if (k == "shadow_mode")
          d.OptBool(v, &x.shadow_mode);
        else if (k == "drift_policy")
          d.String(v, &x.drift_policy);
        else if (k == "post_apply_probe_enabled")
          d.Bool(v, &x.post_apply_probe_enabled);
        else if (k == "post_apply_probe_command")
          d.Strings(v, &x.post_apply_probe_command);
      });
    } else if (section == "webstats") {
      Webstats& w = c.webstats;
      d.Section(n, section, [&](const std::string& k, const YAML::Node& v) {
        if (k == "enabled")
          d.Bool(v, &w.enabled);
        else if (k == "log_paths")
          d.Strings(v, &w.log_paths);
        else if (k == "parse_mode")
          d.String(v, &w.parse_mode);
        else if (k == "max_lines_per_cycle")
          d.Int(v, &w.max_lines_per_cycle);
        else if (k == "max_memory_mb")
          d.Int(v, &w.max_memory_mb);
        else if (k == "top_k")
          d.Int(v, &w.top_k);
        else if (k == "ring_live_slots")
          d.Int(v, &w.ring_live_slots);
        else if (k == "ring_minute_slots")
          d.Int(v, &w.ring_minute_slots);
        else if (k == "ring_hour_slots")
          d.Int(v, &w.ring_hour_slots);
        else if (k == "ring_day_slots")
          d.Int(v, &w.ring_day_slots);
        else if (k == "channel_mode")
          d.String(v, &w.channel_mode);
        else if (k == "channel_ping_seconds")
          d.Int(v, &w.channel_ping_seconds);
        else if (k == "channel_backoff_max_seconds")
          d.Int(v, &w.channel_backoff_max_seconds);
        else if (k == "push_interval_ms")
          d.Int(v, &w.push_interval_ms);
        else if (k == "max_concurrent_queries")
          d.Int(v, &w.max_concurrent_queries);
        else if (k == "checkpoint_enabled")
          d.OptBool(v, &w.checkpoint_enabled);
        else if (k == "anonymize_client_ip")
          d.Bool(v, &w.anonymize_client_ip);
        else if (k == "geoip_database")
          d.String(v, &w.geoip_database);
        else if (k == "asn_database")
          d.String(v, &w.asn_database);
      });
    }
  });
}

// Zero and negatives mean unset: OrDefault(0, 500) and OrDefault(-5, 500) give 500, while
// OrDefault(7, 500) gives 7.
int64_t OrDefault(int64_t v, int64_t def) { return v < 1 ? def : v; }

// "https://" in any case, then a host.
bool IsHttpsURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || LowerASCII(url.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#' && first != ' ';
}

}  // namespace

Result<Config> Parse(const paths::Paths& p, std::string_view yaml) {
  Config c = Default(p);
  std::vector<YAML::Node> docs;
  try {
    // LoadAll takes a std::string, so the view is copied; syntax errors and other exceptions both
    // become kInvalid errors, with a 1-based line when the exception carries a mark.
    docs = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Errorf(ErrorCode::kInvalid, "yaml: {}", e.msg));
    return Fail(Errorf(ErrorCode::kInvalid, "yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Errorf(ErrorCode::kInvalid, "yaml: {}", e.what()));
  }
  Decoder d;
  // Decoding is wrapped too, so any exception yaml-cpp throws while the nodes are walked becomes
  // an error result instead of leaving Parse.
  try {
    // Only the first document counts; an empty file has none.
    if (!docs.empty()) DecodeConfig(d, docs.front(), c);
  } catch (const std::exception& e) {
    return Fail(Errorf(ErrorCode::kInvalid, "yaml: {}", e.what()));
  }
  // All mismatches are reported together, joined with "; ", so one run shows every bad key.
  if (!d.errors().empty()) {
    std::string msg;
    for (const auto& e : d.errors()) msg += (msg.empty() ? "" : "; ") + e;
    return Fail(Error(msg, ErrorCode::kInvalid));
  }
  // Every request of an enabled agent would fail without a TLS address
  // of the control plane, and the statistics channel would dial localhost.
  if (c.endpoint.enabled && !IsHttpsURL(c.endpoint.url)) {
    return Fail(Errorf(ErrorCode::kInvalid,
                       "endpoint.url: want an https:// URL while endpoint.enabled is true, got {}",
                       Quote(c.endpoint.url)));
  }
  // Non-positive intervals fall back only after validation: connect_interval_seconds -3 becomes 15
  // and a telemetry interval of 0 becomes 10.
  if (c.endpoint.connect_interval_seconds <= 0) c.endpoint.connect_interval_seconds = 15;
  if (c.endpoint.telemetry_interval_seconds <= 0) c.endpoint.telemetry_interval_seconds = 10;
  return c;
}

Result<Config> Load(const paths::Paths& p) {
  const std::string path = p.EndpointYAML();
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());  // names the file already
  auto c = Parse(p, *text);
  // Decode and validation errors are wrapped with the file path so the message says which file was
  // bad.
  if (!c) return Fail(Wrap(c.error(), "config: {}", path));
  return c;
}

// ---- resolved views ----

Nginx Config::ResolvedNginx(const paths::Paths& p) const {
  // A default-constructed Nginx supplies the fallbacks; only empty strings, empty lists and values
  // below 1 are replaced, and access_log_path and error_log_path are left as configured.
  Nginx d;
  Nginx n = nginx;
  if (n.bin.empty()) n.bin = d.bin;
  if (n.validate_args.empty()) n.validate_args = d.validate_args;
  if (n.reload_args.empty()) n.reload_args = d.reload_args;
  if (n.stub_status_url.empty()) n.stub_status_url = d.stub_status_url;
  // summary_file's fallback comes from the paths object, matching what Default sets, rather than
  // from the struct's own initializer.
  if (n.summary_file.empty()) n.summary_file = JoinPath({p.TelemetryDir(), "summary.json"});
  if (n.events_file.empty()) n.events_file = d.events_file;
  if (n.modsecurity_audit_log.empty()) n.modsecurity_audit_log = d.modsecurity_audit_log;
  if (n.modsecurity_audit_format.empty()) n.modsecurity_audit_format = d.modsecurity_audit_format;
  n.modsecurity_batch_size = OrDefault(n.modsecurity_batch_size, d.modsecurity_batch_size);
  n.modsecurity_max_event_bytes =
      OrDefault(n.modsecurity_max_event_bytes, d.modsecurity_max_event_bytes);
  n.modsecurity_spool_max_bytes =
      OrDefault(n.modsecurity_spool_max_bytes, d.modsecurity_spool_max_bytes);
  return n;
}

std::pair<ResolvedVhostctlSettings, bool> Config::ResolvedVhostctl() const {
  ResolvedVhostctlSettings r;
  r.Enabled = vhostctl.enabled;
  // An unset shadow_mode means shadow when vhostctl is enabled, and a disabled vhostctl never
  // reports shadow. E.g. enabled true with no shadow_mode gives ShadowMode true and a false write
  // flag.
  r.ShadowMode = vhostctl.enabled ? vhostctl.shadow_mode.value_or(true) : false;
  std::string_view policy = TrimSpace(vhostctl.drift_policy);
  // Only the exact trimmed word keep-live selects it; any other text, including empty or
  // differently cased, resolves to overwrite.
  r.DriftPolicy = policy == "keep-live" ? "keep-live" : "overwrite";
  r.PostApplyProbeEnabled = vhostctl.post_apply_probe_enabled;
  r.PostApplyProbeCommand = vhostctl.post_apply_probe_command;
  // The returned flag is true only for enabled with shadow off; every other combination yields
  // false.
  bool write_mode = r.Enabled && !r.ShadowMode;
  return {std::move(r), write_mode};
}

ResolvedWebstatsSettings Config::ResolvedWebstats(const paths::Paths& p) const {
  const Webstats& w = webstats;
  Webstats d;
  ResolvedWebstatsSettings r;
  r.Enabled = w.enabled;
  r.LogPaths = w.log_paths;
  // Trimmed and lower-cased first, so " JSON " resolves to json; anything other than json or auto,
  // empty included, becomes json.
  r.ParseMode = LowerASCII(TrimSpace(w.parse_mode));
  if (r.ParseMode != "json" && r.ParseMode != "auto") r.ParseMode = "json";
  r.MaxLinesPerCycle = OrDefault(w.max_lines_per_cycle, d.max_lines_per_cycle);
  r.MaxMemoryMB = OrDefault(w.max_memory_mb, d.max_memory_mb);
  r.TopK = OrDefault(w.top_k, d.top_k);
  r.RingLiveSlots = OrDefault(w.ring_live_slots, d.ring_live_slots);
  r.RingMinuteSlots = OrDefault(w.ring_minute_slots, d.ring_minute_slots);
  r.RingHourSlots = OrDefault(w.ring_hour_slots, d.ring_hour_slots);
  r.RingDaySlots = OrDefault(w.ring_day_slots, d.ring_day_slots);
  // Same normalisation as parse_mode; unrecognised channel modes, empty included, become auto.
  r.ChannelMode = LowerASCII(TrimSpace(w.channel_mode));
  if (r.ChannelMode != "ws" && r.ChannelMode != "auto" && r.ChannelMode != "longpoll") {
    r.ChannelMode = "auto";
  }
  r.ChannelPingSeconds = OrDefault(w.channel_ping_seconds, d.channel_ping_seconds);
  r.ChannelBackoffMaxSeconds =
      OrDefault(w.channel_backoff_max_seconds, d.channel_backoff_max_seconds);
  r.PushIntervalMs = OrDefault(w.push_interval_ms, d.push_interval_ms);
  r.MaxConcurrentQueries = OrDefault(w.max_concurrent_queries, d.max_concurrent_queries);
  // Checkpointing is on unless the file explicitly sets checkpoint_enabled to false.
  r.CheckpointEnabled = w.checkpoint_enabled.value_or(true);
  r.AnonymizeClientIP = w.anonymize_client_ip;
  r.GeoIPDatabase = std::string(TrimSpace(w.geoip_database));
  r.ASNDatabase = std::string(TrimSpace(w.asn_database));
  // Storage locations come from the paths object, never from the config file.
  r.DataDir = p.WebStatsDir();
  r.RuntimeDir = paths::WebStatsRuntimeDir();
  r.CheckpointPath = p.WebStatsCheckpoint();
  r.LogCheckpointPath = p.WebStatsLogCheckpoint();
  return r;
}

// ---- writing ----

namespace {

void Key(YAML::Emitter& e, const char* k) { e << YAML::Key << k << YAML::Value; }
void Str(YAML::Emitter& e, const char* k, const std::string& v) {
  Key(e, k);
  // Double-quoted so a value such as yes, 12 or a path with a colon stays a YAML string, with
  // special characters escaped, for any reader.
  e << YAML::DoubleQuoted << v;
}
void Int(YAML::Emitter& e, const char* k, int64_t v) {
  Key(e, k);
  e << v;
}
void Bool(YAML::Emitter& e, const char* k, bool v) {
  Key(e, k);
  // Written as lowercase true or false, spellings ParseBool accepts on reload.
  e << YAML::TrueFalseBool << YAML::LowerCase << v;
}
void OptBool(YAML::Emitter& e, const char* k, const std::optional<bool>& v) {
  // Unset is written as an explicit null, which the decoder's OptBool reads back as unset.
  if (v) return Bool(e, k, *v);
  Key(e, k);
  e << YAML::Null;
}
void Strings(YAML::Emitter& e, const char* k, const std::vector<std::string>& v) {
  Key(e, k);
  // Empty lists are written as flow-style [] so the key still holds a sequence.
  if (v.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& s : v) e << YAML::DoubleQuoted << s;
  e << YAML::EndSeq;
}

}  // namespace

// Writes every field, including empty strings and zeros, so the file lists all keys; integers
// written as 0 read back as 0, which the Resolved methods then treat as unset.
std::string Marshal(const Config& c) {
  YAML::Emitter e;
  e.SetIndent(2);
  e << YAML::BeginMap;

  Key(e, "endpoint");
  e << YAML::BeginMap;
  Bool(e, "enabled", c.endpoint.enabled);
  Str(e, "url", c.endpoint.url);
  Str(e, "mode", c.endpoint.mode);
  Int(e, "connect_interval_seconds", c.endpoint.connect_interval_seconds);
  Int(e, "telemetry_interval_seconds", c.endpoint.telemetry_interval_seconds);
  Str(e, "trust_public_key", c.endpoint.trust_public_key);
  Str(e, "server_ca", c.endpoint.server_ca);
  e << YAML::EndMap;

  Key(e, "identity");
  e << YAML::BeginMap;
  Str(e, "cert", c.identity.cert);
  Str(e, "key", c.identity.key);
  Str(e, "ca", c.identity.ca);
  e << YAML::EndMap;

  const Nginx& n = c.nginx;
  Key(e, "nginx");
  e << YAML::BeginMap;
  Str(e, "bin", n.bin);
  Strings(e, "validate_args", n.validate_args);
  Strings(e, "reload_args", n.reload_args);
  Str(e, "stub_status_url", n.stub_status_url);
  Str(e, "summary_file", n.summary_file);
  Str(e, "events_file", n.events_file);
  Str(e, "access_log_path", n.access_log_path);
  Str(e, "error_log_path", n.error_log_path);
  Str(e, "modsecurity_audit_log", n.modsecurity_audit_log);
  Str(e, "modsecurity_audit_format", n.modsecurity_audit_format);
  Int(e, "modsecurity_batch_size", n.modsecurity_batch_size);
  Int(e, "modsecurity_max_event_bytes", n.modsecurity_max_event_bytes);
  Int(e, "modsecurity_spool_max_bytes", n.modsecurity_spool_max_bytes);
  e << YAML::EndMap;

  Key(e, "acme");
  e << YAML::BeginMap;
  Str(e, "email", c.acme.email);
  e << YAML::EndMap;

  const Vhostctl& v = c.vhostctl;
  Key(e, "vhostctl");
  e << YAML::BeginMap;
  Bool(e, "enabled", v.enabled);
  OptBool(e, "shadow_mode", v.shadow_mode);
  Str(e, "drift_policy", v.drift_policy);
  Bool(e, "post_apply_probe_enabled", v.post_apply_probe_enabled);
  Strings(e, "post_apply_probe_command", v.post_apply_probe_command);
  e << YAML::EndMap;

  const Webstats& w = c.webstats;
  Key(e, "webstats");
  e << YAML::BeginMap;
  Bool(e, "enabled", w.enabled);
  Strings(e, "log_paths", w.log_paths);
  Str(e, "parse_mode", w.parse_mode);
  Int(e, "max_lines_per_cycle", w.max_lines_per_cycle);
  Int(e, "max_memory_mb", w.max_memory_mb);
  Int(e, "top_k", w.top_k);
  Int(e, "ring_live_slots", w.ring_live_slots);
  Int(e, "ring_minute_slots", w.ring_minute_slots);
  Int(e, "ring_hour_slots", w.ring_hour_slots);
  Int(e, "ring_day_slots", w.ring_day_slots);
  Str(e, "channel_mode", w.channel_mode);
  Int(e, "channel_ping_seconds", w.channel_ping_seconds);
  Int(e, "channel_backoff_max_seconds", w.channel_backoff_max_seconds);
  Int(e, "push_interval_ms", w.push_interval_ms);
  Int(e, "max_concurrent_queries", w.max_concurrent_queries);
  OptBool(e, "checkpoint_enabled", w.checkpoint_enabled);
  Bool(e, "anonymize_client_ip", w.anonymize_client_ip);
  Str(e, "geoip_database", w.geoip_database);
  Str(e, "asn_database", w.asn_database);
  e << YAML::EndMap;

  e << YAML::EndMap;
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

Status Save(FileWriter& files, const paths::Paths& p, const Config& c) {
  // The configuration directory is created first, with mode 0755 for any directory made here, and
  // a failure returns before anything is written.
  if (auto st = MkdirAll(p.EtcDir, 0755); !st) return st;
  // Replaced whole: a crash leaves the old file or the new one, never the
  // agent's settings cut in half, and a link in its place is not written
  // through. A file the operator made keeps its owner and mode.
  WriteOptions opts;
  // 0644 is the mode a freshly created file gets.
  opts.mode = 0644;
  opts.keep_owner_and_mode = true;
  return files.WriteAtomic(p.EndpointYAML(), Marshal(c), opts);
}

}  // namespace nv::config
