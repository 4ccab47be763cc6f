/*
 * Decodes command payloads. Depending on the parser, an absent or null payload is either accepted
 * with defaults or refused. Anything present must be one JSON object, whose members are read into
 * typed fields. Errors from decoding and reading are wrapped with the payload's name.
 */
#include "commands/payloads.h"

namespace nv::commands {

bool IsEmptyPayload(std::string_view payload) { return payload.empty() || payload == "null"; }

Result<json::Json> ParsePayloadObject(std::string_view payload) {
  auto doc = json::Parse(payload);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Errorf("json: want an object, got {}", json::KindName(*doc)));
  }
  return doc;
}

Result<json::Json> ParseRequiredPayload(std::string_view type, std::string_view payload) {
  // An empty payload is refused before decoding, so the error can name the type.
  if (IsEmptyPayload(payload)) return Fail(Errorf("commands: empty {} payload", type));
  auto doc = ParsePayloadObject(payload);
  if (!doc) return Fail(Wrap(doc.error(), "commands: invalid {} payload", type));
  return doc;
}

Result<std::string> ParseVersionPayload(std::string_view payload) {
  if (IsEmptyPayload(payload)) return std::string();
  auto doc = ParsePayloadObject(payload);
  if (!doc) return Fail(Wrap(doc.error(), "commands: invalid version payload"));
  VersionPayload v;
  json::ObjectReader r(*doc, "VersionPayload");
  // A null version reads as empty and "VERSION" matches too; a number fails.
  if (auto s = r.Get("version", &v.version); !s) {
    return Fail(Wrap(s.error(), "commands: invalid version payload"));
  }
  return v.version;
}

Result<FirewallApplyPayload> ParseFirewallApplyPayload(std::string_view payload) {
  FirewallApplyPayload p;
  if (IsEmptyPayload(payload)) return p;
  auto doc = ParsePayloadObject(payload);
  if (!doc) return Fail(Wrap(doc.error(), "commands: invalid firewall payload"));
  json::ObjectReader r(*doc, "FirewallApplyPayload");
  // Reading stops at the first member that fails, so the error tells of that member only.
  Status s = r.Get("profile", &p.profile);
  if (s) s = r.Get("rollback_timeout_seconds", &p.rollback_timeout_seconds);
  if (s) s = r.Get("acknowledge_no_ssh_path", &p.acknowledge_no_ssh_path);
  if (!s) return Fail(Wrap(s.error(), "commands: invalid firewall payload"));
  // The bounds apply only when a time-out is present: 0 and negatives fail, and 3601 exceeds the
  // 3600 maximum.
  if (p.rollback_timeout_seconds) {
    const std::int64_t t = *p.rollback_timeout_seconds;
    if (t <= 0) return Fail(Errorf("commands: rollback_timeout_seconds must be > 0, got {}", t));
    if (t > kMaxRollbackTimeoutSeconds) {
      return Fail(Errorf("commands: rollback_timeout_seconds {} exceeds max {}", t,
                         kMaxRollbackTimeoutSeconds));
    }
  }
  return p;
}

}  // namespace nv::commands
