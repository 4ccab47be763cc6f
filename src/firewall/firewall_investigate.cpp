#include "firewall/firewall_investigate.h"

#include <algorithm>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "commands/handler.h"
#include "commands/host.h"
#include "commands/payloads.h"
#include "fail2banjails/status.h"

namespace nv::firewall {
namespace {

constexpr std::chrono::seconds kInvestigateLimit{45};
constexpr std::string_view kTable = "norvale_filter";

bool IsFamilyCTISet(std::string_view name, bool v6) {
  return name.starts_with("nv_cti_") && name.ends_with(v6 ? "_v6" : "_v4");
}

void AddOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace

Result<std::string> ParseFirewallInvestigatePayload(std::string_view payload) {
  auto doc = commands::ParseRequiredPayload("firewall_investigate", payload);
  if (!doc) return Fail(doc.error());
  std::string ip;
  json::ObjectReader r(*doc, "FirewallInvestigatePayload");
  if (auto s = r.Get("ip", &ip); !s) {
    return Fail(Wrap(s.error(), "commands: invalid firewall_investigate payload"));
  }
  const std::string trimmed(TrimSpace(ip));
  if (!ParseIP(trimmed)) {
    return Fail(Errorf("commands: invalid firewall_investigate ip {}", Quote(trimmed)));
  }
  return trimmed;
}

std::vector<std::string> discoverInvestigateSets(const Context& ctx, exec::Runner& runner,
                                                 const std::string& nft, bool v6) {
  std::vector<std::string> sets{v6 ? "norvale_blocklist6" : "norvale_blocklist4",
                                std::string(v6 ? kFail2banSetV6 : kFail2banSetV4)};
  // nft 1.0.6 wants "table" before the family here.
  exec::Output r =
      RunProgram(runner, ctx, nft, {"-j", "list", "sets", "table", "inet", std::string(kTable)},
                 kInvestigateLimit);
  if (!r.ok()) return sets;
  json::Json doc = json::Json::parse(r.out, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return sets;
  for (const json::Json& obj : doc["nftables"]) {
    if (!obj.is_object() || !obj.contains("set")) continue;
    const json::Json& set = obj["set"];
    if (!set.is_object() || !set.contains("name") || !set["name"].is_string()) continue;
    const std::string name = set["name"].get<std::string>();
    if (!name.empty() && IsFamilyCTISet(name, v6)) AddOnce(sets, name);
  }
  return sets;
}

commands::CommandResult FirewallInvestigate(const Context& ctx, std::string_view command_id,
                                            std::string_view payload, exec::Runner& runner) {
  auto ip = ParseFirewallInvestigatePayload(payload);
  if (!ip) return commands::Report().Fail(ip.error());
  // The sets keep IPv4 dotted, also when it was written IPv4-mapped.
  const MirrorAddr addr = *MirrorAddress(*ip);
  const bool v6 = !addr.v4;
  Context limited = ctx.WithTimeout(kInvestigateLimit);
  auto run = [&](const std::string& bin, const std::vector<std::string>& args) {
    return RunProgram(runner, limited, bin, args, kInvestigateLimit);
  };

  // Only a refused payload fails: a place that cannot be asked says so
  // under its own key.
  commands::Report d;
  d["ip"] = *ip;

  std::vector<std::string> nft_sets;
  if (auto nft = runner.Find("nft")) {
    for (const std::string& set : discoverInvestigateSets(limited, runner, *nft, v6)) {
      if (run(*nft, {"get", "element", "inet", std::string(kTable), set, "{", addr.text, "}"})
              .ok()) {
        nft_sets.push_back(set);
      }
    }
  } else {
    d["nft_error"] = "nft not found";
  }
  d["nft_sets"] = nft_sets;

  std::vector<std::string> ipset_sets;
  if (auto ipset = runner.Find("ipset")) {
    std::vector<std::string> tested;
    auto test = [&](std::string_view set) {
      AddOnce(tested, set);
      if (run(*ipset, {"test", std::string(set), addr.text}).ok()) ipset_sets.emplace_back(set);
    };
    test(v6 ? "norvale_blocklist6" : "norvale_blocklist4");
    test(v6 ? kFail2banSetV6 : kFail2banSetV4);
    exec::Output names = run(*ipset, {"list", "-name"});
    if (names.ok()) {
      std::string text = names.out;
      std::replace(text.begin(), text.end(), '\n', ' ');
      for (std::string_view word : Fields(text)) {
        if (IsFamilyCTISet(word, v6) &&
            std::find(tested.begin(), tested.end(), word) == tested.end()) {
          test(word);
        }
      }
    }
  } else {
    d["ipset_error"] = "ipset not found";
  }
  d["ipset_sets"] = ipset_sets;

  std::vector<std::string> jails;
  if (auto client = runner.Find("fail2ban-client")) {
    exec::Output status = run(*client, {"status"});
    if (!status.ok()) {
      d["fail2ban_error"] = "status failed: " + status.error->message();
    } else {
      for (const std::string& jail :
           fail2banjails::parseFail2banJails(status.out).value_or(std::vector<std::string>{})) {
        exec::Output js = run(*client, {"status", jail});
        if (!js.ok()) continue;
        for (const std::string& banned :
             fail2banjails::parseFail2banJailStatus(jail, js.out).banned_ips) {
          if (TrimSpace(banned) == *ip) {
            jails.push_back(jail);
            break;
          }
        }
      }
    }
  } else {
    d["fail2ban_error"] =
        "fail2ban-client not found (expected with palisor-telemetry; node/package may be stripped "
        "or broken)";
  }
  d["fail2ban_jails"] = jails;
  limited.Cancel();
  return d.Result(true);
}

}  // namespace nv::firewall
