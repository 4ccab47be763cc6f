#include "telemetry/nginx_config_section.h"

#include <sys/stat.h>

#include "apply/apply.h"
#include "apply/nginx_conf.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "logmask/logmask.h"
#include "nginxrender/nginx_runner.h"
#include "nginxvhosts/nginxvhosts.h"

namespace nv::telemetry {
namespace {

using json::Json;

constexpr std::size_t kKeyFileBytes = 65536;
constexpr std::string_view kPolicyJSON = "lua-policy/policy.json";
// The proof-of-work settings hold the secret in a form that no masking of
// text recognises: the file is never excerpted.
constexpr std::string_view kPowConfig = "lua-policy/pow_gatekeeper_config.lua";
constexpr std::string_view kKeyFiles[] = {"openresty/norvale_http.conf",
                                          "openresty/norvale_server.conf", kPolicyJSON};

void RedactMembers(json::OrderedJson& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string() && logmask::IsSensitiveKey(it.key())) {
        it.value() = std::string(logmask::kRedacted);
      } else {
        RedactMembers(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) RedactMembers(e);
  }
}

// Passes every run on and keeps the output of a successful `nginx -T`.
class DumpRecorder : public exec::Runner {
 public:
  explicit DumpRecorder(exec::Runner& next) : next_(next) {}
  exec::Output Run(const Context& ctx, const exec::Spec& spec) override {
    exec::Output o = next_.Run(ctx, spec);
    const bool dump = spec.argv.size() == 2 && spec.argv[1] == "-T";
    if (dump && o.ok() && !o.out_truncated) dump_ = o.out;
    return o;
  }
  std::optional<std::string> Find(std::string_view program) override {
    return next_.Find(program);
  }
  Result<exec::Child> Start(const exec::Spec& spec) override { return next_.Start(spec); }
  std::optional<std::string>& dump() { return dump_; }

 private:
  exec::Runner& next_;
  std::optional<std::string> dump_;
};


}  // namespace

std::string FileMTime(const struct stat& st) {
  return FormatRFC3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
}

std::string Presentable(std::string_view rel, std::string_view content) {
  if (rel == kPowConfig) return "";
  if (rel == kPolicyJSON) return RedactPolicyJSON(content).value_or("");
  return logmask::Text(content);
}

bool DetectModSecurity(const Context& ctx, const NginxSeams& s) {
  return apply::DetectModSecurity(ctx, s.nginx, s.Runner()).available;
}

std::optional<std::string> RedactPolicyJSON(std::string_view content) {
  auto doc = json::ParseOrdered(content);
  if (!doc) return std::nullopt;
  RedactMembers(*doc);
  auto text = json::Encode(*doc, 2);
  if (!text) return std::nullopt;
  return *text + "\n";
}

std::optional<nginxpolicy::Policy> activePolicyFromFiles(const Json& files) {
  if (!files.is_object()) return std::nullopt;
  auto it = files.find(std::string(kPolicyJSON));
  if (it == files.end() || !it->is_object()) return std::nullopt;
  auto content = it->find("content");
  if (content == it->end() || !content->is_string() ||
      content->get_ref<const std::string&>().empty())
    return std::nullopt;
  auto p = nginxpolicy::Parse(content->get_ref<const std::string&>());
  if (!p) return std::nullopt;
  return std::move(*p);
}

Json ActiveConfigSection(const Context& ctx, const NginxSeams& s, const state::State& st,
                         bool& modsecurity_available, NginxCaches* caches) {
  Json o = Json::object();
  o["active_version"] = st.AppliedVersion;
  o["desired_version"] = st.DesiredVersion;
  const std::string root = s.p.ActiveGeneratedDir();
  struct stat sb {};
  if (::stat(root.c_str(), &sb) == 0) {
    o["present"] = true;
    o["generated_at"] = FileMTime(sb);
  } else {
    o["present"] = false;
  }
  Json files = Json::object();
  for (std::string_view rel : kKeyFiles) {
    auto content = ReadFile(JoinPath({root, rel}));
    if (!content) continue;
    std::string shown = Presentable(rel, *content);
    files[std::string(rel)] = {{"content", shown.substr(0, kKeyFileBytes)},
                               {"truncated", shown.size() > kKeyFileBytes}};
  }
  if (!files.empty()) o["files"] = files;

  exec::Runner& runner = s.Runner();
  const bool modsec =
      caches == nullptr
          ? DetectModSecurity(ctx, s)
          : caches->modsecurity.Get(
                s.host.clock,
                [&](const bool&) { return caches->Stamp(s.nginx.bin, {"-V"}, runner); },
                [&] {
                  // A -V that failed answers "no module" without knowing.
                  const auto c = apply::DetectModSecurity(ctx, s.nginx, runner);
                  return nodeops::Computed<bool>{c.available, c.ran};
                });
  modsecurity_available = modsec;
  if (auto policy = activePolicyFromFiles(files); policy && policy->waf) {
    // The policy model's own form of the two lists.
    nginxpolicy::Policy only;
    only.waf = policy->waf;
    Json written = Json::object();
    if (auto text = nginxpolicy::EncodePolicyJSON(only)) {
      if (auto doc = json::Parse(*text)) written = (*doc)["waf"];
    }
    auto member = [&written](const char* key) {
      return written.is_object() && written.contains(key) ? written[key] : Json();
    };
    o["waf"] = {
        {"enable", policy->waf->enable},
        {"mode", policy->waf->mode},
        {"scopes", member("scopes")},
        {"modsecurity_exceptions", member("modsecurity_exceptions")},
        {"modsecurity_module_available", modsec},
        {"modsecurity_enforcement",
         modsec ? "directives-rendered" : "requires-openresty-modsecurity-module"},
        {"lua_filter_enforcement", policy->filter ? policy->filter->enable : false},
        {"reported_from_active_policy", true},
    };
  }

  auto validate_run = [&] {
    return nginxrender::RunNginx(ctx, s.nginx.bin, s.nginx.validate_args, runner);
  };
  // A validation stopped by the deadline says nothing about the
  // configuration: it is not kept.
  auto run = caches == nullptr
                 ? validate_run()
                 : caches->validate.Get(
                       s.host.clock,
                       [&](const nginxrender::NginxRunResult&) {
                         return caches->Stamp(s.nginx.bin, s.nginx.validate_args, runner);
                       },
                       [&] {
                         auto r = validate_run();
                         const bool keep = !(r.Err && (r.Err->code() == ErrorCode::kTimeout ||
                                                      r.Err->code() == ErrorCode::kCancelled));
                         return nodeops::Computed<nginxrender::NginxRunResult>{std::move(r), keep};
                       });
  Json validate = Json::object();
  if (run.Skipped) {
    validate["status"] = "skipped";
  } else {
    validate["status"] = run.Err ? "error" : "ok";
    if (run.Err) validate["output"] = run.Output;
    validate["bin"] = run.Bin;
  }
  o["validate"] = validate;
  return o;
}

namespace {

Json CollectVhosts(const Context& ctx, const NginxSeams& s, exec::Runner& runner) {
  nginxvhosts::CollectOptions opts{
      s.nginx.bin,
      paths::NginxConfigRoot(),
      {paths::NginxSitesEnabledDir(), paths::NginxSitesAvailableDir(), paths::NginxConfDDir()},
      {s.p.ActiveGeneratedDir()},
  };
  auto section = nginxvhosts::Collect(ctx, opts, runner, s.host.clock);
  // Server blocks can carry credentials (an upstream's Authorization header,
  // an inline key, an upstream URL with a password): what leaves the node
  // is masked.
  for (auto& v : section.VHosts) {
    v.ContentExcerpt = logmask::Text(v.ContentExcerpt);
    for (auto& l : v.Locations) l.Target = logmask::MaskSecrets(l.Target);
  }
  return section.ToMap();
}

}  // namespace

Json VhostsSection(const Context& ctx, const NginxSeams& s, NginxCaches* caches) {
  if (caches == nullptr) return CollectVhosts(ctx, s, s.Runner());
  exec::Runner& runner = s.Runner();
  NginxVhostsResult r = caches->vhosts.Get(
      s.host.clock,
      [&](const NginxVhostsResult&) { return caches->Stamp(s.nginx.bin, {"-T"}, runner); },
      [&] {
        DumpRecorder recorder(runner);
        Json section = CollectVhosts(ctx, s, recorder);
        // The next stamps read the files this dump names; without a dump
        // (nginx missing or failing) the section is read afresh every cycle.
        caches->SetDump(recorder.dump());
        const bool dumped = recorder.dump().has_value();
        return nodeops::Computed<NginxVhostsResult>{{std::move(section)}, dumped};
      });
  // A kept section says what a fresh read would say now.
  r.section["collected_at"] = FormatRFC3339(s.host.clock.Now());
  return std::move(r.section);
}

}  // namespace nv::telemetry
