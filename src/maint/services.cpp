#include "maint/services.h"

#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "commands/handler.h"
#include "commands/payloads.h"
#include "commands/tables.h"

namespace nv::maint {

namespace {

constexpr std::size_t kMaxUnitBytes = 256;

exec::Output RunTool(const commands::Host& host, const Context& ctx,
                     std::vector<std::string> argv) {
  exec::Spec spec;
  spec.argv = std::move(argv);
  spec.capture = exec::Capture::kCombined;
  return host.Runner().Run(ctx, spec);
}

}  // namespace

std::vector<std::string> AuditdPayload::args() const {
  if (Action == "enable") return {"-e", "1"};
  if (Action == "disable") return {"-e", "0"};
  return {"-s"};
}

bool IsAgentServiceUnit(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  const std::string_view bare =
      kAgentServiceUnit.substr(0, kAgentServiceUnit.size() - kSuffix.size());
  return unit == kAgentServiceUnit || unit == bare;
}

Result<ServiceActionPayload> ParseServiceActionPayload(std::string_view payload) {
  auto doc = commands::ParseRequiredPayload("service_action", payload);
  if (!doc) return Fail(doc.error());
  ServiceActionPayload v;
  json::ObjectReader r(*doc, "ServiceActionPayload");
  Status s = r.Get("service", &v.Service);
  if (s) s = r.Get("action", &v.Action);
  if (!s) return Fail(Wrap(s.error(), "commands: invalid service_action payload"));
  if (!commands::kServiceActions.Contains(v.Action)) {
    return Fail(Errorf("commands: invalid service action {}", Quote(v.Action)));
  }
  if (v.Service.empty() || v.Service.size() >= kMaxUnitBytes) {
    return Fail(Errorf("commands: invalid service unit {}", Quote(v.Service)));
  }
  if (v.Service.starts_with('-') || v.Service.find("..") != std::string::npos) {
    return Fail(Errorf("commands: unsafe service unit {}", Quote(v.Service)));
  }
  if (!commands::kServiceUnitPattern.Matches(v.Service)) {
    return Fail(Errorf("commands: invalid service unit {}", Quote(v.Service)));
  }
  return v;
}

commands::CommandResult ServiceAction(const Context& ctx, const paths::Paths& p,
                                      std::string_view command_id, std::string_view payload,
                                      const commands::Host& host) {
  commands::Handling h(ctx, p, {"service_action", command_id, payload}, host.Runner());
  auto v = h.Payload(ParseServiceActionPayload);
  if (!v || h.TakenOver({"NV_SERVICE=" + v->Service, "NV_ACTION=" + v->Action})) {
    return h.Outcome();
  }
  commands::Report d;
  d["service"] = v->Service;
  d["action"] = v->Action;
  auto systemctl = host.Runner().Find("systemctl");
  if (!systemctl) return d.Fail("systemctl not found on this node (no service manager)");

  if (IsAgentServiceUnit(v->Service) && (v->Action == "restart" || v->Action == "stop")) {
    d["output"] = "";
    d["note"] = fmt::format(
        "{} of the agent's own service runs once this command is acknowledged", v->Action);
    commands::CommandResult r = d.Result(true);
    r.after_ack = [host, bin = *systemctl, unit = v->Service,
                   action = v->Action](const Context& c) -> Status {
      Context limited = c.WithTimeout(kServiceTimeout);
      exec::Output out = RunTool(host, limited, {bin, "--no-block", action, "--", unit});
      limited.Cancel();
      if (out.error) {
        return Fail(Errorf("systemctl {} {}: {}: {}", action, unit, out.error->message(),
                           commands::TrimAndCut(out.out)));
      }
      return {};
    };
    return r;
  }

  Context limited = ctx.WithTimeout(kServiceTimeout);
  exec::Output out = RunTool(host, limited, {*systemctl, v->Action, "--", v->Service});
  limited.Cancel();
  d["output"] = commands::TrimAndCut(out.out);
  if (out.error) return d.Fail(*out.error);
  return d.Result(true);
}

Result<std::string> ParseAuditdPayload(std::string_view payload) {
  auto doc = commands::ParseRequiredPayload("auditd_action", payload);
  if (!doc) return Fail(doc.error());
  AuditdPayload v;
  json::ObjectReader r(*doc, "AuditdPayload");
  if (auto s = r.Get("action", &v.Action); !s) {
    return Fail(Wrap(s.error(), "commands: invalid auditd_action payload"));
  }
  if (!commands::kAuditdActions.Contains(v.Action)) {
    return Fail(Errorf("commands: invalid auditd action {}", Quote(v.Action)));
  }
  return v.Action;
}

Result<std::string> lookAuditctl(const commands::Host& host) {
  if (auto found = host.Runner().Find("auditctl")) return *found;
  return Fail(Errorf(ErrorCode::kNotFound, "auditctl not found"));
}

json::Json parseAuditctlStatus(std::string_view output) {
  json::Json rec = json::Json::object();
  for (std::string_view line : SplitLines(output)) {
    auto f = Fields(line);
    if (f.size() >= 2) rec[std::string(f[0])] = std::string(f[1]);
  }
  if (rec.empty()) return nullptr;
  return rec;
}

commands::CommandResult AuditdAction(const Context& ctx, const paths::Paths& p,
                                     std::string_view command_id, std::string_view payload,
                                     const commands::Host& host) {
  commands::Handling h(ctx, p, {"auditd_action", command_id, payload}, host.Runner());
  auto action = h.Payload(ParseAuditdPayload);
  if (!action || h.TakenOver({"NV_ACTION=" + *action})) return h.Outcome();
  commands::Report d;
  d["action"] = *action;
  auto auditctl = lookAuditctl(host);
  if (!auditctl) {
    return d.Fail(
        "auditctl not found on this node (install the auditd package, e.g. apt install auditd)");
  }
  Context limited = ctx.WithTimeout(kServiceTimeout);
  std::vector<std::string> argv{*auditctl};
  const AuditdPayload v{.Action = *action};
  for (std::string& a : v.args()) argv.push_back(std::move(a));
  exec::Output out = RunTool(host, limited, std::move(argv));

  d["output"] = commands::TrimAndCut(out.out);
  if (out.error) {
    limited.Cancel();
    return d.Fail(*out.error);
  }
  if (*action == "status") {
    d["status"] = parseAuditctlStatus(out.out);
  } else {
    exec::Output st = RunTool(host, limited, {*auditctl, "-s"});
    if (!st.error) d["status"] = parseAuditctlStatus(st.out);
  }
  limited.Cancel();
  return d.Result(true);
}

}  // namespace nv::maint
