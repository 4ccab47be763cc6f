// The render driver: which files the tree holds and in which order.
#include "nginxrender/render.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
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

  RenderState st(p, options);
  // Reports the sites left out for a slug another site has.
  (void)RenderedSites(p, &st.warnings);
  WarnEngineRegexes(st);
  Artifacts a;
  auto add = [&](std::string path, std::string content) {
    a.Files.push_back(File{std::move(path), std::move(content)});
  };

  add("openresty/norvale_http.conf", renderHTTPConf(st));
  add("openresty/norvale_server.conf", renderServerConf(st));
  std::string sites = renderSitesConf(st);
  add("openresty/norvale_sites.conf", std::string(kCommonHeader) + sites);
  if (std::string streams = renderStreamsConf(st); !streams.empty()) {
    add("openresty/norvale_streams.conf", std::move(streams));
  }
  for (const Site* s : RenderedSites(p)) {
    if (s->maintenance) add(maintenanceHTMLPath(*s), defaultMaintenanceHTML(*s));
    if (options.ModSecurityAvailable && !keptCustomRules(*s, nullptr).empty()) {
      add(modsecCustomRulesRelPath(*s), buildModsecCustomRulesFile(*s));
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

std::string HostDecisionsFile(const paths::Paths& paths) {
  return JoinPath({paths.StateDir(), "upstream-hosts.json"});
}

Status SaveHostDecisions(const paths::Paths& paths, const HostDecisions& hosts) {
  json::OrderedJson doc = json::OrderedJson::object();
  for (const auto& [host, problem] : hosts) doc[host] = problem;
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  if (auto s = MkdirAll(paths.StateDir(), 0755); !s) return s;
  return WriteFileAtomic(HostDecisionsFile(paths), *text + "\n", 0644);
}

HostDecisions LoadHostDecisions(const paths::Paths& paths) {
  HostDecisions out;
  auto text = ReadFile(HostDecisionsFile(paths));
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace nv::nginxrender
