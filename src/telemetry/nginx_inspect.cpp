/*
 * Gathers nginx telemetry and inventory for a node. NginxInspector reads the summary snapshot and
 * stub_status into samples, folding WAF counters into the persisted state. It probes each distinct
 * upstream socket of the current bundle in parallel under one time budget, and builds the
 * active-config, vhosts and manual-drift sections. detectModSecurity, called from
 * activeConfigSection, stores the apply's answer in modsecurity_available_, which
 * expectedGeneratedFiles reads when rendering for the drift section. That makes the config
 * section's run a precondition for a current drift comparison.
 */
#include "telemetry/nginx_inspect.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <net/if.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <thread>

#include "apply/apply.h"
#include "apply/nginx_conf.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "logmask/logmask.h"
#include "nginxrender/nginx_runner.h"
#include "nginxrender/pow_secret.h"
#include "nginxrender/render.h"
#include "nginxvhosts/nginxvhosts.h"

namespace nv::telemetry {

namespace {

using json::Json;
using namespace std::chrono_literals;

// Minimum gap between two logs saying neither telemetry source was found, so a node without nginx
// does not log every cycle.
constexpr auto kAbsentLogEvery = std::chrono::seconds(300);
// Cap in bytes on each key file's shown content, 64 KiB.
constexpr std::size_t kKeyFileBytes = 65536;
constexpr std::size_t kDriftExcerptBytes = 8192;
constexpr std::string_view kPolicyJSON = "lua-policy/policy.json";
// The proof-of-work settings hold the secret in a form that no masking of
// text recognises: the file is never excerpted.
constexpr std::string_view kPowConfig = "lua-policy/pow_gatekeeper_config.lua";
// The files whose content the active-config section carries; any that cannot be read is left out
// of the section.
constexpr std::string_view kKeyFiles[] = {"openresty/norvale_http.conf",
                                          "openresty/norvale_server.conf", kPolicyJSON};

void Logf(Logger* log, const std::string& line) {
  if (log != nullptr) log->Print(line);
}

// Replaces only string values under keys logmask counts as sensitive; every other value is
// descended into, including an object or array under such a key. So {"pow":{"secret":"s"}} still
// masks the inner member. OrderedJson keeps member order, which lets the rewritten text keep its
// layout.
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

// The text of a generated file as it may be shown off the node.
std::string Presentable(std::string_view rel, std::string_view content) {
  // The proof-of-work configuration is always shown empty, and a policy.json that does not decode
  // is shown empty rather than unmasked.
  if (rel == kPowConfig) return "";
  if (rel == kPolicyJSON) return RedactPolicyJSON(content).value_or("");
  return logmask::Text(content);
}

// Seconds plus nanoseconds of the modification time, cast to the system clock's duration: tv_sec
// 10 with tv_nsec 500 gives 10.0000005 s after the epoch.
std::string MTime(const struct stat& st) {
  return FormatRFC3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
}

// Same rule as in the drift file: only the extension of the last path component counts.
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

// Waits until fd is writable or ctx ends; true when writable.
bool WaitWritable(int fd, const Context& ctx) {
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    // Polls in slices of at most 50 ms so cancellation is noticed: with 7 ms left the slice is 8
    // ms, and with nothing left it is 1 ms. A poll timeout (n is 0) loops back to check ctx, and
    // EINTR is retried.
    int slice = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50));
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool Connect(const Context& ctx, const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // Any colon selects IPv6, and text after a percent sign is a zone turned into the scope id by
  // interface name. The port is cast to 16 bits here; probeSocket limits it to 0..65535 first.
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::string addr = ip;
    std::string zone;
    if (auto pct = addr.find('%'); pct != std::string::npos) {
      zone = addr.substr(pct + 1);
      addr.resize(pct);
    }
    if (::inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) != 1) return false;
    if (!zone.empty()) a6->sin6_scope_id = ::if_nametoindex(zone.c_str());
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  // Non-blocking so the wait below is bounded by ctx rather than by the kernel's own connect
  // timeout.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS && WaitWritable(fd, ctx)) {
    int err = 0;
    socklen_t el = sizeof err;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool IsIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // Drops any zone suffix before parsing; the buffer is sized for the larger IPv6 address.
  std::string h = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

NginxInspector::NginxInspector(NginxInspectorDeps deps) : deps_(std::move(deps)) {}

// ---- Status and summary ----

void FoldWAFCounters(const nginxtelemetry::EventsBlock& events, state::State& st) {
  auto fold = [](std::int64_t current, std::int64_t last, std::int64_t& total) {
    // Adds the increase since the last snapshot. A counter below the snapshot is taken as
    // restarted and counts whole: last 100 and current 130 adds 30, while last 100 and current 20
    // adds 20.
    total += current >= last ? current - last : current;
  };
  fold(events.waf_events_total, st.NginxWAFSnapshot, st.WAFEventsTotal);
  st.NginxWAFSnapshot = events.waf_events_total;
  // A host seen for the first time starts from 0, so its whole count is added; hosts absent from
  // this snapshot keep their stored snapshot untouched.
  for (const auto& [host, current] : events.waf_events_total_by_host) {
    auto it = st.NginxWAFSnapshotByHost.find(host);
    std::int64_t last = it == st.NginxWAFSnapshotByHost.end() ? 0 : it->second;
    fold(current, last, st.WAFEventsTotalByHost[host]);
    st.NginxWAFSnapshotByHost[host] = current;
  }
}

NginxTelemetry NginxInspector::collectNginxTelemetry(const Context& ctx, const std::string& ts,
                                                     state::State& st) {
  nginxtelemetry::Collector c{deps_.nginx.summary_file, deps_.nginx.stub_status_url, deps_.fetch};
  std::optional<nginxtelemetry::Snapshot> snap;
  // Either source may fail on its own. Each failure is logged every cycle, and samples are built
  // from whatever was read.
  if (auto r = c.ReadSnapshot()) {
    snap = std::move(*r);
  } else {
    Logf(deps_.log, "nginx telemetry: read snapshot: " + r.error().message());
  }
  std::optional<nginxtelemetry::StubStatus> stub;
  if (auto r = c.ReadStubStatus(ctx)) {
    stub = *r;
  } else {
    Logf(deps_.log, "nginx telemetry: read stub_status: " + r.error().message());
  }
  // Only the case with neither source is throttled, through last_absent_log_, to one log per
  // kAbsentLogEvery.
  if (!snap && !stub) {
    auto now = clock().Now();
    if (now - last_absent_log_ >= kAbsentLogEvery) {
      last_absent_log_ = now;
      Logf(deps_.log,
           fmt::format("nginx telemetry: no stub_status at {} and no summary snapshot at "
                       "{} — emitting 0 nginx samples (is openresty running and a "
                       "config applied?)",
                       Quote(logmask::WithoutUserInfo(c.StubStatusURL)), Quote(c.SnapshotPath)));
    }
  }
  NginxTelemetry out;
  // WAF counters are folded only from a snapshot, never from stub_status alone.
  if (snap) FoldWAFCounters(snap->events, st);
  out.samples = nginxtelemetry::BuildSamples(snap, stub, ts);
  if (snap) {
    const auto& sum = snap->summary;
    // The summary is reported only when it names at least one uri or collect entry.
    if ((sum.uri && !sum.uri->empty()) || (sum.collect && !sum.collect->empty())) {
      out.has_summary = true;
      out.summary_type = "long";
      out.uri = sum.uri;
      out.collect = sum.collect;
    }
  }
  return out;
}

// ---- Upstream probes ----

std::string upstreamAddress(const nginxpolicy::ProxyNode& node) {
  if (node.host.empty()) return "";
  // With no port, https defaults to 443 and anything else to 80. A host holding a colon is
  // bracketed, so host ::1 over http gives [::1]:80.
  std::int64_t port = node.port ? *node.port : (node.scheme == "https" ? 443 : 80);
  if (node.host.find(':') != std::string::npos) {
    return "[" + node.host + "]:" + std::to_string(port);
  }
  return node.host + ":" + std::to_string(port);
}

UpstreamProbe probeSocket(const Context& ctx, const std::string& address,
                          std::chrono::milliseconds limit, const dnscheck::ResolveAddrs& resolve) {
  const auto start = std::chrono::steady_clock::now();
  Context pctx = ctx.WithTimeout(limit);
  std::string host, port_text;
  // Splits the form upstreamAddress builds. An address without a port, or a port that is not
  // wholly digits within 0..65535, returns the default probe.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return {};
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return {};
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return {};
  }
  // A literal address is tried as is. A name is resolved under the probe's timeout, and a failed
  // lookup returns the default probe.
  std::vector<std::string> ips;
  if (IsIP(host)) {
    ips.push_back(host);
  } else {
    auto r = resolve ? resolve(pctx, host) : dnscheck::DefaultResolveAddrs(pctx, host);
    if (!r) return {};
    ips = std::move(*r);
  }
  // Addresses are tried in order and the first that connects wins. Latency runs from the start, so
  // it includes resolution and earlier failed attempts.
  for (const auto& ip : ips) {
    if (pctx.Done()) break;
    if (Connect(pctx, ip, port)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      // Whole microseconds converted to milliseconds: 1,234,567 ns becomes 1234 µs, then 1.234 ms.
      return {true, static_cast<double>(ns / 1000) / 1000.0};
    }
  }
  return {};
}

std::vector<endpoint::TelemetrySample> NginxInspector::upstreamHealthSamples(
    const Context& ctx, const std::string& ts) {
  auto policy = loadPolicy(deps_.p.CurrentBundle());
  if (!policy || !policy->proxy || !policy->proxy->upstreams) return {};
  struct Job {
    std::string address, upstream;
    UpstreamProbe result;
  };
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const auto& [name, up] : *policy->proxy->upstreams) {
    for (const auto& node : nginxpolicy::Items(up.nodes)) {
      std::string addr = upstreamAddress(node);
      // Deduplicates by address across all upstreams, so a socket shared by two upstreams is
      // probed once and labelled with the first upstream met.
      if (addr.empty() || !seen.insert(addr).second) continue;
      jobs.push_back({addr, name, {}});
    }
  }
  if (jobs.empty()) return {};

  Context budget = ctx.WithTimeout(deps_.upstream_budget);
  UpstreamProber probe = deps_.probe ? deps_.probe : [](const Context& c, const std::string& a) {
    return probeSocket(c, a);
  };
  // Workers claim indices from this shared counter, so each job is written by exactly one thread
  // and no lock is needed.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      // A probe that the budget leaves no time for counts as down.
      if (!budget.Done()) jobs[i].result = probe(budget, jobs[i].address);
    }
  };
  {
    // At least one thread and at most one per job. upstream_parallel 0 runs everything on the
    // calling thread, while 8 with 3 jobs starts 2 extra threads. The calling thread works too,
    // and the jthreads join at the end of this block, before results are read.
    std::size_t n = std::min(std::max<std::size_t>(deps_.upstream_parallel, 1), jobs.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  std::vector<endpoint::TelemetrySample> out;
  for (const Job& j : jobs) {
    endpoint::AnyMap labels{{"socket", j.address}, {"upstream", j.upstream}};
    // Every job yields an up sample; a latency sample follows only when the probe succeeded.
    out.push_back(nginxtelemetry::Sample("norvale_upstream_up", j.result.up ? 1 : 0, ts, labels));
    if (j.result.up) {
      out.push_back(
          nginxtelemetry::Sample("norvale_upstream_latency_ms", j.result.latency_ms, ts, labels));
    }
  }
  return out;
}

// ---- Policy, render and nginx ----

Result<nginxpolicy::Policy> NginxInspector::loadPolicy(const std::string& path) const {
  auto raw = ReadFile(path);
  // Read and decode failures are wrapped with the bundle path; a parse error is returned as Parse
  // gives it.
  if (!raw) return Fail(Wrap(raw.error(), "read bundle {}", path));
  auto sc = bundle::Decode(*raw);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", path));
  return nginxpolicy::Parse(sc->bundle);
}

bool NginxInspector::detectModSecurity(const Context& ctx) {
  // The apply's own detection: a different answer here would show every
  // site that uses ModSecurity as drift.
  modsecurity_available_ = apply::DetectModSecurity(ctx, deps_.nginx, runner()).available;
  // The member now holds the answer expectedGeneratedFiles renders with, until the next detection.
  return modsecurity_available_;
}

std::map<std::string, std::string> NginxInspector::expectedGeneratedFiles() {
  auto policy = loadPolicy(deps_.p.CurrentBundle());
  if (!policy) return {};
  // No lookups of its own (a name that does not resolve would cost the cycle
  // seconds): the last apply's answers decide what is left out.
  const nginxrender::HostDecisions hosts = nginxrender::LoadHostDecisions(deps_.p);
  // Renders with modsecurity_available_ as last detected and the stored host decisions, so the
  // comparison follows the last apply.
  auto opts = apply::ComparingRenderOptions(deps_.p, deps_.nginx, modsecurity_available_, &hosts);
  auto art = nginxrender::Render(*policy, opts);
  if (!art) return {};
  std::map<std::string, std::string> out;
  for (auto& f : art->Files) out[f.Path] = std::move(f.Content);
  return out;
}

// ---- Inventory sections ----

std::optional<std::string> RedactPolicyJSON(std::string_view content) {
  // Ordered parsing keeps member order, and re-encoding with two-space indent plus a final newline
  // writes the text back in its own layout. A failed parse or encode gives nullopt.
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
  // Expects files in the section's shape: a member named by the policy path holding an object with
  // a non-empty content string.
  if (it == files.end() || !it->is_object()) return std::nullopt;
  auto content = it->find("content");
  if (content == it->end() || !content->is_string() ||
      content->get_ref<const std::string&>().empty())
    return std::nullopt;
  auto p = nginxpolicy::Parse(content->get_ref<const std::string&>());
  if (!p) return std::nullopt;
  return std::move(*p);
}

Json NginxInspector::activeConfigSection(const Context& ctx, const state::State& st) {
  Json o = Json::object();
  o["active_version"] = st.AppliedVersion;
  o["desired_version"] = st.DesiredVersion;
  const std::string root = deps_.p.ActiveGeneratedDir();
  struct stat sb {};
  // generated_at is the tree root's own modification time, set only when the root exists.
  if (::stat(root.c_str(), &sb) == 0) {
    o["present"] = true;
    o["generated_at"] = MTime(sb);
  } else {
    o["present"] = false;
  }
  Json files = Json::object();
  for (std::string_view rel : kKeyFiles) {
    auto content = ReadFile(JoinPath({root, rel}));
    if (!content) continue;
    // Content is masked first, then cut to kKeyFileBytes; truncated compares the masked length,
    // not the file's size.
    std::string shown = Presentable(rel, *content);
    files[std::string(rel)] = {{"content", CutText(shown, kKeyFileBytes, "")},
                               {"truncated", shown.size() > kKeyFileBytes}};
  }
  if (!files.empty()) o["files"] = files;

  // This call also refreshes modsecurity_available_, which the drift render reads.
  const bool modsec = detectModSecurity(ctx);
  // The WAF view is parsed from the policy.json content as masked and cut above. A policy without
  // a waf block, or a text that does not parse, leaves waf out.
  if (auto policy = activePolicyFromFiles(files); policy && policy->waf) {
    // The policy model's own form of the two lists.
    nginxpolicy::Policy only;
    only.waf = policy->waf;
    Json written = Json::object();
    // Encoding a policy that holds only the WAF gives scopes and exceptions in the model's written
    // form; if encoding or parsing fails, both come out null.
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

  auto run = nginxrender::RunNginx(ctx, deps_.nginx.bin, deps_.nginx.validate_args, runner());
  Json validate = Json::object();
  // A skipped run reports only its status. Otherwise bin is always reported, and the output only
  // on error.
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

Json NginxInspector::vhostsSection(const Context& ctx) {
  nginxvhosts::CollectOptions opts{
      deps_.nginx.bin,
      paths::NginxConfigRoot(),
      {paths::NginxSitesEnabledDir(), paths::NginxSitesAvailableDir(), paths::NginxConfDDir()},
      {deps_.p.ActiveGeneratedDir()},
  };
  auto section = nginxvhosts::Collect(ctx, opts, runner(), deps_.clock);
  // Server blocks can carry credentials (an upstream's Authorization header,
  // an inline key, an upstream URL with a password): what leaves the node
  // is masked.
  for (auto& v : section.VHosts) {
    // The excerpt is masked as text and each location target with MaskSecrets; the rest of the
    // section goes out as collected.
    v.ContentExcerpt = logmask::Text(v.ContentExcerpt);
    for (auto& l : v.Locations) l.Target = logmask::MaskSecrets(l.Target);
  }
  return section.ToMap();
}

std::string manualDriftID(const std::string& rel, std::string_view sha256_raw) {
  std::string digest = crypto::Sha256(rel + std::string(sha256_raw));
  return "nginx-drift-" + crypto::HexLower(digest.substr(0, 12));
}

// Same scan as ScanDrift in the drift file, uncached, rendering against the ModSecurity answer
// last held in modsecurity_available_.
Json NginxInspector::manualNginxDriftSection() {
  const std::string root = deps_.p.ActiveGeneratedDir();
  Json o = Json::object();
  o["scan_root"] = root;
  Json events = Json::array();
  auto expected = expectedGeneratedFiles();
  struct stat sb {};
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
    if (::lstat(path.c_str(), &st) != 0) return;
    auto content = ReadFile(path);
    if (!content) return;
    std::string sum = crypto::Sha256(*content);
    auto want = expected.find(rel);
    bool generated = want != expected.end();
    // A generated file whose hash equals its rendering is in step and produces no event.
    if (generated && crypto::Sha256(want->second) == sum) return;
    std::string shown = Presentable(rel, *content);
    Json e = Json::object();
    e["id"] = manualDriftID(rel, sum);
    e["path"] = path;
    e["relative_path"] = rel;
    e["origin"] = generated ? "generated" : "manual";
    e["hash"] = "sha256:" + crypto::HexLower(sum);
    e["mtime"] = MTime(st);
    e["size"] = static_cast<std::int64_t>(st.st_size);
    e["content_excerpt"] = CutText(shown, kDriftExcerptBytes, "");
    // excerpt_truncated compares the file's size on disk with the cap, while expected_truncated
    // below uses the rendered content's size.
    e["excerpt_truncated"] = st.st_size > static_cast<off_t>(kDriftExcerptBytes);
    if (generated) {
      std::string expected_shown = Presentable(rel, want->second);
      e["expected_excerpt"] = CutText(expected_shown, kDriftExcerptBytes, "");
      e["expected_truncated"] = want->second.size() > kDriftExcerptBytes;
    }
    events.push_back(std::move(e));
  });
  o["count"] = events.size();
  o["events"] = std::move(events);
  return o;
}

}  // namespace nv::telemetry
