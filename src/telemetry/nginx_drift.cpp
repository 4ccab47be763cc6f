/*
 * Builds the nginx_manual_drift section. It renders the current bundle in memory as the last apply
 * committed it, then walks the active generated tree and reports each .lua, .conf or .json file
 * whose SHA-256 differs from the rendering or that the render does not produce. ManualDriftSection
 * either scans directly or goes through a SectionCache. The cache's stamp covers the ModSecurity
 * answer, the bundle, the render's side inputs and every file of the tree, so an unchanged tree
 * skips both the render and the hashing.
 */
#include "telemetry/nginx_drift.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "apply/committed_render.h"
#include "apply/nginx_conf.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/listing.h"
#include "base/time.h"
#include "nginxrender/pow_secret.h"
#include "nginxrender/render.h"
#include "telemetry/current_policy.h"
#include "telemetry/nginx_config_section.h"

namespace nv::telemetry {
namespace {

using json::Json;

// Cap in bytes on each excerpt, applied to the masked text of both the found and the expected
// file.
constexpr std::size_t kDriftExcerptBytes = 8192;

// Judges only the last path component. "lua-policy/x.lua" gives ".lua" and matches, "x.conf.bak"
// gives ".bak" and does not, a name with no dot such as "README" is skipped, and a dot in a
// directory name never counts.
bool HasDriftExtension(std::string_view rel) {
  std::string_view base =
      rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = base.substr(dot);
  return ext == ".lua" || ext == ".conf" || ext == ".json";
}

// Lexical order, directories entered, links to directories not followed;
// unreadable directories are passed over.
void WalkFiles(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  // fn only ever sees non-directory entries; a directory whose listing fails contributes nothing
  // and raises no error.
  auto entries = ReadDirSorted(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.is_dir)
      WalkFiles(path, fn);
    else
      fn(path);
  }
}

}  // namespace

std::map<std::string, std::string> ExpectedGeneratedFiles(const NginxSeams& s,
                                                          bool modsecurity_available) {
  // held stays a named local so that the reference below, which points into it, remains valid for
  // the rest of the function.
  const auto held = CurrentPolicy(s.p.CurrentBundle(), s.bundle.get());
  const Result<nginxpolicy::Policy>& policy = *held;
  // No usable policy means no expected files, so every file of the tree would then report as
  // manual.
  if (!policy) return {};
  // No lookups or host reads of its own (a name that does not resolve would
  // cost the cycle seconds, and drift is a change from what was written):
  // the last apply's answers and exclusion decide what is left out.
  auto art = apply::RenderAsCommitted(*policy, s.p, s.nginx, modsecurity_available, s.host.clock);
  if (!art) return {};
  std::map<std::string, std::string> out;
  // Keyed by the render's relative path, the same form ScanDrift cuts from each walked path; a
  // later file with a repeated path replaces the earlier one.
  for (auto& f : art->Files) out[f.Path] = std::move(f.Content);
  return out;
}

// Hashes the relative path together with the raw content digest and keeps the first 12 bytes,
// giving "nginx-drift-" plus 24 hex characters. The same file with the same content keeps its id
// from cycle to cycle, while any edit or move yields a new one.
std::string manualDriftID(const std::string& rel, std::string_view sha256_raw) {
  std::string digest = crypto::Sha256(rel + std::string(sha256_raw));
  return "nginx-drift-" + crypto::HexLower(digest.substr(0, 12));
}

namespace {

// What the section is computed from: the bundle and what the comparing
// render reads besides it, and every file of the active tree.
nodeops::InputStamp StampDrift(const NginxSeams& s, bool modsecurity_available) {
  nodeops::InputStamp stamp;
  // The ModSecurity answer changes what the render produces, so a flipped answer invalidates the
  // cache even when no file changed.
  stamp.AddValue("modsecurity", modsecurity_available ? "1" : "0");
  stamp.AddFile(s.p.CurrentBundle());
  stamp.AddFile(nginxrender::PowSecretFile(s.p));
  stamp.AddFile(nginxrender::HostDecisionsFile(s.p));
  stamp.AddFile(apply::NeverDenyFile(s.p));
  stamp.AddFile(s.p.CertsDir());
  const std::string root = s.p.ActiveGeneratedDir();
  // The root itself is stamped as well as each file the walk yields, since the walk never hands
  // over directories.
  stamp.AddFile(root);
  WalkFiles(root, [&](const std::string& path) { stamp.AddFile(path); });
  return stamp;
}

// Declared ahead so ManualDriftSection can call it; the definition follows below.
Json ScanDrift(const NginxSeams& s, bool modsecurity_available);

}  // namespace

Json ManualDriftSection(const NginxSeams& s, bool modsecurity_available,
                        nodeops::SectionCache<Json>* cache) {
  // Without a cache, every call renders and hashes the whole tree.
  if (cache == nullptr) return ScanDrift(s, modsecurity_available);
  // The stamp callback ignores the previous value and stamps afresh each time; the compute
  // callback runs the full scan.
  return cache->Get(
      s.host.clock,
      [&](const Json&) { return std::optional(StampDrift(s, modsecurity_available)); },
      [&] { return nodeops::Computed<Json>{ScanDrift(s, modsecurity_available)}; });
}

namespace {

Json ScanDrift(const NginxSeams& s, bool modsecurity_available) {
  const std::string root = s.p.ActiveGeneratedDir();
  Json o = Json::object();
  o["scan_root"] = root;
  Json events = Json::array();
  // Rendered before the root is checked, so even a missing tree costs one render.
  auto expected = ExpectedGeneratedFiles(s, modsecurity_available);
  struct stat sb {};
  // A missing root (ENOENT) is reported only as present false, while any other stat failure also
  // carries its error; this early return leaves out count.
  if (::stat(root.c_str(), &sb) != 0) {
    int err = errno;
    o["present"] = false;
    if (err != ENOENT) o["error"] = SysError("stat", root, err).message();
    o["events"] = events;
    return o;
  }
  o["present"] = true;
  WalkFiles(root, [&](const std::string& path) {
    if (path.size() <= root.size() + 1) return;
    std::string rel = path.substr(root.size() + 1);
    if (!HasDriftExtension(rel)) return;
    struct stat st {};
    // lstat describes a link itself rather than its target, so mtime and size belong to the tree
    // entry. Files that fail lstat or reading are skipped without an event.
    if (::lstat(path.c_str(), &st) != 0) return;
    auto content = ReadFile(path);
    if (!content) return;
    std::string sum = crypto::Sha256(*content);
    auto want = expected.find(rel);
    bool generated = want != expected.end();
    // A generated file whose hash equals the rendering is in step and yields no event. A differing
    // generated file gets origin generated, and a file the render never produces gets manual.
    if (generated && crypto::Sha256(want->second) == sum) return;
    std::string shown = Presentable(rel, *content);
    Json e = Json::object();
    e["id"] = manualDriftID(rel, sum);
    e["path"] = path;
    e["relative_path"] = rel;
    e["origin"] = generated ? "generated" : "manual";
    e["hash"] = "sha256:" + crypto::HexLower(sum);
    e["mtime"] = FileMTime(st);
    e["size"] = static_cast<std::int64_t>(st.st_size);
    e["content_excerpt"] = shown.substr(0, kDriftExcerptBytes);
    e["excerpt_truncated"] = st.st_size > static_cast<off_t>(kDriftExcerptBytes);
    if (generated) {
      std::string expected_shown = Presentable(rel, want->second);
      e["expected_excerpt"] = expected_shown.substr(0, kDriftExcerptBytes);
      e["expected_truncated"] = want->second.size() > kDriftExcerptBytes;
    }
    events.push_back(std::move(e));
  });
  // Once the root exists, count is always the number of events, zero included.
  o["count"] = events.size();
  o["events"] = std::move(events);
  return o;
}

}  // namespace

}  // namespace nv::telemetry
