#include "state/state.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace nv::state {

namespace {

using json::Json;
using json::ObjectReader;
using json::OrderedJson;

Status GetIntMap(const ObjectReader& r, std::string_view name,
                 std::map<std::string, int64_t>* out) {
  return r.GetWith(name, [&](const Json& v, const std::string& path) -> Status {
    if (!v.is_object()) {
      return Fail(json::UnmarshalTypeError(json::KindName(v), path, "map[string]int64"));
    }
    std::map<std::string, int64_t> tmp;
    ObjectReader entries(v, "State", path);
    for (auto it = v.begin(); it != v.end(); ++it) {
      int64_t n = 0;
      // Members are read by their exact key, which always exists here.
      if (auto st = entries.Get(it.key(), &n); !st) return st;
      tmp[it.key()] = n;
    }
    *out = std::move(tmp);
    return {};
  });
}

OrderedJson IntMap(const std::map<std::string, int64_t>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

Result<State> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Errorf(ErrorCode::kInvalid, "json: want an object, got {}", json::KindName(*doc)));
  }
  State s;
  ObjectReader r(*doc, "State");
  Status st;
  auto step = [&](Status next) {
    if (st) st = std::move(next);
  };
  step(r.Get("node_id", &s.NodeID));
  step(r.Get("applied_version", &s.AppliedVersion));
  step(r.Get("desired_version", &s.DesiredVersion));
  step(r.Get("previous_version", &s.PreviousVersion));
  step(r.Get("handled_commands", &s.HandledCommands));
  step(r.Get("apply_success_total", &s.ApplySuccessTotal));
  step(r.Get("apply_failures_total", &s.ApplyFailuresTotal));
  step(r.Get("firewall_apply_failures_total", &s.FirewallApplyFailuresTotal));
  step(r.Get("csync2_conflicts", &s.Csync2Conflicts));
  step(r.Get("csync2_last_success_unix", &s.Csync2LastSuccessUnix));
  step(r.Get("waf_events_total", &s.WAFEventsTotal));
  step(r.Get("nginx_waf_snapshot", &s.NginxWAFSnapshot));
  step(GetIntMap(r, "waf_events_total_by_host", &s.WAFEventsTotalByHost));
  step(GetIntMap(r, "nginx_waf_snapshot_by_host", &s.NginxWAFSnapshotByHost));
  step(GetIntMap(r, "acme_last_issue_unix", &s.AcmeLastIssueUnix));
  step(r.GetObjectMap("drift_acknowledgements", "DriftAck",
                      [&](const std::string& id, const ObjectReader& a) -> Status {
                        DriftAck ack;
                        if (auto e = a.Get("action", &ack.Action); !e) return e;
                        if (auto e = a.Get("target_id", &ack.TargetID); !e) return e;
                        if (auto e = a.Get("acked_at_unix", &ack.AckedAtUnix); !e) return e;
                        s.DriftAcknowledgements[id] = std::move(ack);
                        return {};
                      }));
  step(r.Get("last_heartbeat_unix", &s.LastHeartbeatUnix));
  step(r.Get("last_apply_success_unix", &s.LastApplySuccessUnix));
  if (!st) return Fail(st.error());
  return s;
}

Result<State> Load(const paths::Paths& p) {
  const std::string path = p.StateFile();
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return State{};
    return Fail(text.error());  // names the file already
  }
  auto s = Decode(*text);
  if (!s) return Fail(Wrap(s.error(), "state: {}", path));
  return s;
}

Result<std::string> Encode(const State& s) {
  OrderedJson o = OrderedJson::object();
  o["node_id"] = s.NodeID;
  o["applied_version"] = s.AppliedVersion;
  o["desired_version"] = s.DesiredVersion;
  o["previous_version"] = s.PreviousVersion;
  OrderedJson handled = OrderedJson::object();
  for (const auto& [k, v] : s.HandledCommands) handled[k] = v;
  o["handled_commands"] = std::move(handled);
  o["apply_success_total"] = s.ApplySuccessTotal;
  o["apply_failures_total"] = s.ApplyFailuresTotal;
  o["firewall_apply_failures_total"] = s.FirewallApplyFailuresTotal;
  o["csync2_conflicts"] = s.Csync2Conflicts;
  o["csync2_last_success_unix"] = s.Csync2LastSuccessUnix;
  o["waf_events_total"] = s.WAFEventsTotal;
  o["nginx_waf_snapshot"] = s.NginxWAFSnapshot;
  if (!s.WAFEventsTotalByHost.empty()) {
    o["waf_events_total_by_host"] = IntMap(s.WAFEventsTotalByHost);
  }
  if (!s.NginxWAFSnapshotByHost.empty()) {
    o["nginx_waf_snapshot_by_host"] = IntMap(s.NginxWAFSnapshotByHost);
  }
  if (!s.AcmeLastIssueUnix.empty()) o["acme_last_issue_unix"] = IntMap(s.AcmeLastIssueUnix);
  if (!s.DriftAcknowledgements.empty()) {
    OrderedJson acks = OrderedJson::object();
    for (const auto& [id, a] : s.DriftAcknowledgements) {
      OrderedJson one = OrderedJson::object();
      one["action"] = a.Action;
      if (!a.TargetID.empty()) one["target_id"] = a.TargetID;
      if (a.AckedAtUnix != 0) one["acked_at_unix"] = a.AckedAtUnix;
      acks[id] = std::move(one);
    }
    o["drift_acknowledgements"] = std::move(acks);
  }
  o["last_heartbeat_unix"] = s.LastHeartbeatUnix;
  o["last_apply_success_unix"] = s.LastApplySuccessUnix;
  return json::Encode(o, 2);
}

Status Save(FileWriter& files, const paths::Paths& p, const State& s) {
  if (auto st = MkdirAll(p.StateDir(), 0755); !st) return st;
  auto doc = Encode(s);
  if (!doc) return Fail(doc.error());
  return files.WriteAtomic(p.StateFile(), *doc, 0644);
}

}  // namespace nv::state
