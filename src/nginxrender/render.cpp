// The render driver: which files the tree holds and in which order.
#include "nginxrender/render.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "nginxrender/internal.h"
#include "nginxrender/lua_texts.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {

Options DefaultOptions(const paths::Paths& paths, const std::string& summary_file,
                       const std::string& events_file) {
  Options o;
  o.ActiveGeneratedDir = paths.ActiveGeneratedDir();
  o.CertsDir = paths.CertsDir();
  o.AcmeWebroot = paths.AcmeWebrootDir();
  o.SummaryFile = summary_file;
  o.EventsFile = events_file;
  return o;
}

namespace {

// Two rendered sites with one slug would share their maintenance page, rule
// file, log directory and $norvale_app_id: refuse rather than let one
// silently overwrite the other.
Status CheckSlugs(const Policy& p) {
  std::map<std::string, const Site*> seen;
  for (const Site* s : RenderedSites(p)) {
    std::string slug = siteMaintSlug(*s);
    auto [it, fresh] = seen.emplace(slug, s);
    if (!fresh) {
      const Site* first = it->second;
      return Fail(Errorf("nginxrender: sites {} and {} share the slug {}",
                         Quote(first->id.empty() ? first->name : first->id),
                         Quote(s->id.empty() ? s->name : s->id), Quote(slug)));
    }
  }
  return {};
}

}  // namespace

Result<Artifacts> Render(const nginxpolicy::Policy* policy, const Options& options) {
  static const Policy kEmpty;
  const Policy& p = policy ? *policy : kEmpty;
  if (auto st = CheckSlugs(p); !st) return Fail(st.error());

  RenderState st(p, options);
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
  return a;
}

}  // namespace nv::nginxrender
