// The render driver: which files the tree holds and in which order.
#include "nginxrender/render.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "nginxpolicy/matching_cost.h"
#include "nginxrender/internal.h"
#include "nginxrender/lua_texts.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {

Options DefaultOptions(const paths::Paths& paths, const std::string& summary_file,
                       const std::string& events_file, const nv::Clock& clock) {
  Options o;
  o.Clock = &clock;
  o.ActiveGeneratedDir = paths.ActiveGeneratedDir();
  o.CertsDir = paths.CertsDir();
  o.AcmeWebroot = paths.AcmeWebrootDir();
  o.SummaryFile = summary_file;
  o.EventsFile = events_file;
  return o;
}

Result<Artifacts> Render(const nginxpolicy::Policy* policy, const Options& options) {
  if (options.Clock == nullptr) {
    return Fail(Error("nginxrender: render options without a clock", ErrorCode::kInvalid));
  }
  static const Policy kEmpty;
  const Policy& p = policy ? *policy : kEmpty;

  // A site served under another site's name, or a name that no request
  // carries, would have its requests served without its own protections
  // (the gate, its firewall mode, maintenance); nothing is rendered until
  // the policy names each host once per port, in the form clients send.
  if (std::string why = UnmatchableServerNameProblem(p); !why.empty()) {
    return Fail(Error("nginxrender: " + why, ErrorCode::kInvalid));
  }
  if (std::string why = ServerNameClaimProblem(p); !why.empty()) {
    return Fail(Error("nginxrender: " + why, ErrorCode::kInvalid));
  }
  // A policy whose rules the engine cannot walk within its matching bound
  // would refuse every request.
  if (std::string why = nginxpolicy::MatchingCostProblem(p); !why.empty()) {
    return Fail(Error("nginxrender: " + why, ErrorCode::kInvalid));
  }
  RenderState st(p, options);
  if (st.upstream_error) return Fail(*st.upstream_error);
  // Reports the sites left out for a slug another site has.
  (void)RenderedSites(p, &st.warnings);
  WarnEngineRegexes(st);
  Artifacts a;
  auto add = [&](std::string path, std::string content) {
    a.Files.push_back(File{std::move(path), std::move(content)});
  };

  add("openresty/norvale_http.conf", renderHTTPConf(st));
  add("openresty/norvale_server.conf", renderServerConf(st));
  // Every site's custom rules in one go: one child process for the parser.
  if (options.ModSecurityAvailable) JudgeCustomRules(st, RenderedSites(p));
  std::string sites = renderSitesConf(st);
  add("openresty/norvale_sites.conf", std::string(kCommonHeader) + sites);
  if (std::string streams = renderStreamsConf(st); !streams.empty()) {
    add("openresty/norvale_streams.conf", std::move(streams));
  }
  for (const Site* s : RenderedSites(p)) {
    if (s->maintenance) add(maintenanceHTMLPath(*s), defaultMaintenanceHTML(*s));
    if (std::string rules = buildModsecCustomRulesFile(st, *s); !rules.empty()) {
      add(modsecCustomRulesRelPath(*s), std::move(rules));
    }
  }
  add("lua-policy/norvale_policy.lua", fillPolicyTemplate(kPolicyEngineTemplate, options));
  auto json = nginxpolicy::EncodePolicyJSON(p);
  if (!json) return Fail(Wrap(json.error(), "nginxrender: marshal policy"));
  add("lua-policy/policy.json", std::move(*json));
  if (powOn(p)) {
    auto cfg = renderPowConfig(p, options);
    if (!cfg) return Fail(cfg.error());
    add("lua-policy/pow_gatekeeper.lua", std::string(kPowGatekeeperScript));
    add("lua-policy/pow_gatekeeper_config.lua", std::move(*cfg));
  }
  std::sort(a.Files.begin(), a.Files.end(),
            [](const File& x, const File& y) { return x.Path < y.Path; });
  a.Warnings = std::move(st.warnings);
  a.Hosts = std::move(st.hosts);
  return a;
}

void AddFile(Artifacts& artifacts, File file) {
  auto at = std::lower_bound(artifacts.Files.begin(), artifacts.Files.end(), file.Path,
                             [](const File& x, const std::string& path) { return x.Path < path; });
  if (at != artifacts.Files.end() && at->Path == file.Path) {
    *at = std::move(file);
  } else {
    artifacts.Files.insert(at, std::move(file));
  }
}

namespace {

Result<std::string> EncodeHostDecisions(const HostDecisions& hosts) {
  json::OrderedJson doc = json::OrderedJson::object();
  for (const auto& [host, d] : hosts) {
    json::OrderedJson entry = json::OrderedJson::object();
    if (!d.problem.empty()) entry["problem"] = d.problem;
    if (!d.addrs.empty()) entry["addrs"] = d.addrs;
    doc[host] = std::move(entry);
  }
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace

std::string HostDecisionsFile(const paths::Paths& paths) {
  return JoinPath({paths.ActiveGeneratedDir(), kHostDecisionsRecord});
}

Status AddHostDecisionsRecord(Artifacts& artifacts, const HostDecisions& hosts) {
  auto text = EncodeHostDecisions(hosts);
  if (!text) return Fail(text.error());
  AddFile(artifacts, File{std::string(kHostDecisionsRecord), std::move(*text)});
  return {};
}

Status SaveHostDecisions(FileWriter& files, const paths::Paths& paths, const HostDecisions& hosts) {
  auto text = EncodeHostDecisions(hosts);
  if (!text) return Fail(text.error());
  if (auto s = MkdirAll(paths.ActiveGeneratedDir(), 0755); !s) return s;
  return files.WriteAtomic(HostDecisionsFile(paths), *text, 0644);
}

HostDecisions LoadHostDecisions(const paths::Paths& paths) {
  HostDecisions out;
  // Read on the agent's loop (drift): only a small regular file, written by
  // rename, never through a link nor a pipe or device that could hold it.
  constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  auto text = ReadFileNoFollow(HostDecisionsFile(paths), kMaxBytes, LinkAtEnd::kRefused);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // A record an earlier version wrote holds the problem alone; a name it
    // decided resolved then has no addresses, and is compared as a name.
    if (it->is_string()) {
      out[it.key()].problem = it->get<std::string>();
      continue;
    }
    if (!it->is_object()) continue;
    HostDecision& d = out[it.key()];
    if (auto pr = it->find("problem"); pr != it->end() && pr->is_string()) {
      d.problem = pr->get<std::string>();
    }
    if (auto a = it->find("addrs"); a != it->end() && a->is_array()) {
      for (const auto& x : *a) {
        if (x.is_string()) d.addrs.push_back(x.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace nv::nginxrender
