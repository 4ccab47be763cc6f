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

// Passes every run on and keeps the output of a successful `nginx -T`, and
// the run itself whatever its end.
class DumpRecorder : public exec::Runner {
 public:
  explicit DumpRecorder(exec::Runner& next) : next_(next) {}
  exec::Output Run(const Context& ctx, const exec::Spec& spec) override {
    exec::Output o = next_.Run(ctx, spec);
    const bool dump = spec.argv.size() == 2 && spec.argv[1] == "-T";
    if (!dump) return o;
    if (o.ok() && !o.out_truncated) dump_ = o.out;
    run_ = NginxDumpRun{spec.argv[0], o};
    return o;
  }
  std::optional<std::string> Find(std::string_view program) override { return next_.Find(program); }
  Result<exec::Child> Start(const exec::Spec& spec) override { return next_.Start(spec); }
  std::optional<std::string>& dump() { return dump_; }
  std::optional<NginxDumpRun>& run() { return run_; }

 private:
  exec::Runner& next_;
  std::optional<std::string> dump_;
  std::optional<NginxDumpRun> run_;
};

// Answers `<bin> -t` with the cycle's `<bin> -T`, passing every other run
// on. Only a whole dump that passed stands for a test (a dump passes only
// once the test has): a failed one runs -t for the test's own words, and one
// cut short (the deadline, a stop, the output's cap) says nothing.
class TestFromDump : public exec::Runner {
 public:
  TestFromDump(exec::Runner& next, const std::optional<NginxDumpRun>& dump)
      : next_(next), dump_(dump) {}
  exec::Output Run(const Context& ctx, const exec::Spec& spec) override {
    if (Passed(dump_) && spec.argv.size() == 2 && spec.argv[0] == dump_->bin &&
        spec.argv[1] == "-t") {
      return dump_->out;
    }
    return next_.Run(ctx, spec);
  }
  // Whether a validation with these arguments would be answered from dump.
  static bool Answers(const std::optional<NginxDumpRun>& dump,
                      const std::vector<std::string>& validate_args) {
    return Passed(dump) && validate_args == std::vector<std::string>{"-t"};
  }
  std::optional<std::string> Find(std::string_view program) override { return next_.Find(program); }
  Result<exec::Child> Start(const exec::Spec& spec) override { return next_.Start(spec); }

 private:
  static bool Passed(const std::optional<NginxDumpRun>& dump) {
    return dump && dump->out.ok() && !dump->out.out_truncated;
  }

  exec::Runner& next_;
  const std::optional<NginxDumpRun>& dump_;
};

// The key file's entry in the section: what may leave, and whether the
// file was cut.
Json KeyFileEntry(std::string_view rel, const std::string& content) {
  return {{"content", Presentable(rel, content).substr(0, kKeyFileBytes)},
          {"truncated", content.size() > kKeyFileBytes}};
}

// policy.json's part of the section. Parsing, masking and re-encoding a
// thousand sites' policy is most of the section's cost, and all of it
// follows from the file's bytes: the cycle keeps it per version.
Result<ActivePolicyFile> ReadActivePolicy(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  ActivePolicyFile f{KeyFileEntry(kPolicyJSON, *content), Json()};
  // The WAF is read from the file as written, within the bytes the section
  // reads of it.
  Json written = Json::object();
  written[std::string(kPolicyJSON)] = {{"content", content->substr(0, kKeyFileBytes)}};
  if (auto policy = activePolicyFromFiles(written); policy && policy->waf) {
    // The policy model's own form of the two lists.
    nginxpolicy::Policy only;
    only.waf = policy->waf;
    Json encoded = Json::object();
    if (auto text = nginxpolicy::EncodePolicyJSON(only)) {
      if (auto doc = json::Parse(*text)) encoded = (*doc)["waf"];
    }
    auto member = [&encoded](const char* key) {
      return encoded.is_object() && encoded.contains(key) ? encoded[key] : Json();
    };
    f.waf = {
        {"enable", policy->waf->enable},
        {"mode", policy->waf->mode},
        {"scopes", member("scopes")},
        {"modsecurity_exceptions", member("modsecurity_exceptions")},
        {"lua_filter_enforcement", policy->filter ? policy->filter->enable : false},
        {"reported_from_active_policy", true},
    };
  }
  return f;
}

}  // namespace

std::string FileMTime(const struct stat& st) {
  return FormatRFC3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
}

std::string Presentable(std::string_view rel, std::string_view content) {
  if (rel == kPowConfig) return "";
  if (rel == kPolicyJSON) return RedactPolicyJSON(content).value_or("");
  // What may leave is named, not what may not: a secret in a form nobody
  // foresaw stays on the node.
  return logmask::ConfigFile(rel, content);
}

bool DetectModSecurity(const Context& ctx, const NginxSeams& s) {
  return apply::DetectModSecurity(ctx, s.nginx, s.Runner()).available;
}

std::optional<std::string> RedactPolicyJSON(std::string_view content) {
  if (!json::ParseOrdered(content)) return std::nullopt;
  return logmask::JSONConfig(content);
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
  return ActiveConfigSection(ctx, s, st, modsecurity_available, caches, std::nullopt);
}

Json ActiveConfigSection(const Context& ctx, const NginxSeams& s, const state::State& st,
                         bool& modsecurity_available, NginxCaches* caches,
                         const std::optional<NginxDumpRun>& dump) {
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
  Json waf;
  for (std::string_view rel : kKeyFiles) {
    const std::string path = JoinPath({root, rel});
    if (rel == kPolicyJSON) {
      auto active = s.bundle
                        ? s.bundle->ActivePolicy(path, &ReadActivePolicy)
                        : std::make_shared<const Result<ActivePolicyFile>>(ReadActivePolicy(path));
      if (!active->has_value()) continue;
      files[std::string(rel)] = (*active)->entry;
      waf = (*active)->waf;
      continue;
    }
    auto content = ReadFile(path);
    if (!content) continue;
    files[std::string(rel)] = KeyFileEntry(rel, *content);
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
  if (!waf.is_null()) {
    waf["modsecurity_module_available"] = modsec;
    waf["modsecurity_enforcement"] =
        modsec ? "directives-rendered" : "requires-openresty-modsecurity-module";
    o["waf"] = std::move(waf);
  }

  auto validate_run = [&] {
    TestFromDump tested(runner, dump);
    return nginxrender::RunNginxTest(ctx, s.nginx.bin, s.nginx.validate_args, tested);
  };
  // Nearing its bound, a validation the cycle's dump can answer is answered
  // now, at no cost, rather than by nginx -t started in a later cycle.
  if (caches != nullptr && TestFromDump::Answers(dump, s.nginx.validate_args) &&
      caches->validate.Nearing(s.host.clock, nodeops::kRefreshLead)) {
    caches->validate.Forget();
  }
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
  // Server blocks carry credentials in forms without end (an upstream's
  // Authorization header, a map keyed by an API key, a Lua table): what
  // leaves is what may, every other literal masked.
  for (auto& v : section.VHosts) {
    v.ContentExcerpt = logmask::NginxConfig(v.ContentExcerpt);
    for (auto& l : v.Locations) {
      if (l.Handler == "proxy") {
        l.Target = logmask::ConfigURL(l.Target);
      } else if (l.Handler == "return") {
        l.Target = logmask::NginxArguments("return", l.Target);
      } else if (l.Handler != "static") {
        l.Target = logmask::NginxArguments(l.Handler, l.Target);
      }
    }
  }
  return section.ToMap();
}

}  // namespace

Json VhostsSection(const Context& ctx, const NginxSeams& s, NginxCaches* caches) {
  return VhostsSection(ctx, s, caches, nullptr);
}

Json VhostsSection(const Context& ctx, const NginxSeams& s, NginxCaches* caches,
                   std::optional<NginxDumpRun>* ran) {
  if (caches == nullptr) {
    DumpRecorder recorder(s.Runner());
    Json section = CollectVhosts(ctx, s, recorder);
    if (ran != nullptr) *ran = std::move(recorder.run());
    return section;
  }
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
        if (ran != nullptr) *ran = std::move(recorder.run());
        return nodeops::Computed<NginxVhostsResult>{{std::move(section)}, dumped};
      });
  // A kept section says what a fresh read would say now.
  r.section["collected_at"] = FormatRFC3339(s.host.clock.Now());
  return std::move(r.section);
}

}  // namespace nv::telemetry
