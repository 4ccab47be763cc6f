// The inventory's view of the active nginx tree: the nginx_config section
// (versions, key files masked, the WAF as the active policy has it, nginx's
// own validation) and the nginx_vhosts section (server blocks, masked).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/exec.h"
#include "base/json.h"
#include "nginxpolicy/policy.h"
#include "state/state.h"
#include "telemetry/nginx_cache.h"
#include "telemetry/nginx_seams.h"

namespace nv::telemetry {

// The section; modsecurity_available is set to the apply's own answer on
// whether the ModSecurity module is there, which the drift section needs to
// render the tree as the apply rendered it. With caches, nginx runs only when
// its binary or configuration changed since the last run, or that run is
// older than the caches' bound.
json::Json ActiveConfigSection(const Context& ctx, const NginxSeams& s, const state::State& st,
                               bool& modsecurity_available, NginxCaches* caches = nullptr);

// The `nginx -T` a cycle's vhosts section ran. It tests the configuration
// as `nginx -t` does and dumps it only once the test passed, so a dump that
// passed answers the configuration section's validation instead of nginx
// started again.
struct NginxDumpRun {
  std::string bin;  // the program as it ran
  exec::Output out;
};

// As above; when dump holds this cycle's `nginx -T` and the validation is
// the plain `-t`, a validation due now is answered from it.
json::Json ActiveConfigSection(const Context& ctx, const NginxSeams& s, const state::State& st,
                               bool& modsecurity_available, NginxCaches* caches,
                               const std::optional<NginxDumpRun>& dump);

// With caches, the dump's files also become the stamp of the other runs.
json::Json VhostsSection(const Context& ctx, const NginxSeams& s, NginxCaches* caches = nullptr);
// As above; ran is set to the `nginx -T` run when the section ran one.
json::Json VhostsSection(const Context& ctx, const NginxSeams& s, NginxCaches* caches,
                         std::optional<NginxDumpRun>* ran);

// The apply's own detection: a different answer here would show every site
// that uses ModSecurity as drift.
bool DetectModSecurity(const Context& ctx, const NginxSeams& s);

std::optional<nginxpolicy::Policy> activePolicyFromFiles(const json::Json& files);

// policy.json as it may leave the node: the JSON configuration's allowed
// set (names, routes and modes stay, every other string goes, the
// proof-of-work secret among them), written back in its own layout. A text
// that does not decode gives nullopt: it is not sent.
std::optional<std::string> RedactPolicyJSON(std::string_view content);

// The text of a generated file (rel: its path inside the tree) as it may be
// shown off the node.
std::string Presentable(std::string_view rel, std::string_view content);

// A file's modification time as RFC 3339 with nanoseconds.
std::string FileMTime(const struct stat& st);

}  // namespace nv::telemetry
