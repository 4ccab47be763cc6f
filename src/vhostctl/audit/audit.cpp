#include "vhostctl/audit/audit.h"

namespace nv::vhostctl::audit {

void to_json(json::OrderedJson& j, const Event& v) {
  j = json::OrderedJson::object();
  if (!v.Type.empty()) j["type"] = v.Type;
  j["timestamp"] = FormatRFC3339Nano(v.Timestamp);
  auto put = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  put("actor", v.Actor);
  put("actor_type", v.ActorType);
  put("source_ip", v.SourceIP);
  put("request_id", v.RequestID);
  put("app_id", v.AppID);
  put("result", v.Result);
  if (!v.Details.empty()) j["details"] = v.Details;
}

}  // namespace nv::vhostctl::audit
