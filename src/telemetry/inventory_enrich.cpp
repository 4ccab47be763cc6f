/*
 * Adds to the telemetry inventory the sections that need the agent's paths, configuration, current
 * policy bundle, DNS resolver or ban mirror. Each enrich method writes its keys into the inventory
 * object that is passed in, while dnsPublicationSection and openRestyDefaultsSection return their
 * section for the caller to store. Files are read through ReadExcerpt, which hashes every byte but
 * keeps only a capped head. The firewall and DNS sections read the current policy the same way,
 * and the TLS, DNS and vhostctl sections take their times from the injected clock.
 */
#include "telemetry/inventory_enrich.h"
#include "telemetry/current_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>

#include "apply/apply.h"
#include "apply/defaults.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"
#include "base/x509.h"
#include "firewallrender/render.h"
#include "maint/backup.h"

namespace nv::telemetry {

using nlohmann::json;

namespace {

// Only added as "enable_hint" when the resolved vhostctl settings have Enabled false.
constexpr std::string_view kVhostctlEnableHint =
    "Set vhostctl.enabled: true in /etc/norvale/endpoint.yaml (see rollout docs).";

// Seconds and nanoseconds are summed, then cast to TimePoint's duration, which drops precision
// finer than that duration's tick.
TimePoint FromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A file read once from start to end: the SHA-256 of every byte, the first
// cap bytes and whether there were more.
struct Excerpt {
  std::string hash;  // "sha256:<hex>"
  std::string head;
  bool truncated = false;
  // Filled by fstat on the opened descriptor, so the mode and times describe the same file whose
  // bytes were hashed.
  struct stat st {};
};

// Only regular files are read: a FIFO or device at a reported path must not
// stall the telemetry cycle. no_follow refuses a symbolic link at path.
std::optional<Excerpt> ReadExcerpt(const std::string& path, std::size_t cap, bool no_follow) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, so the S_ISREG check
  // can reject it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::nullopt;
  Excerpt out;
  if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) return std::nullopt;
  crypto::Sha256Hasher hasher;
  std::string buf(64 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, and any other read error drops the whole
      // excerpt.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    hasher.Update(chunk);
    total += chunk.size();
    // Hashing continues past the cap. With a cap of 16384 and a first 65536-byte chunk, head keeps
    // 16384 bytes and later chunks add nothing.
    if (out.head.size() < cap) out.head.append(chunk.substr(0, cap - out.head.size()));
  }
  out.hash = "sha256:" + crypto::HexLower(hasher.Final());
  // A file of exactly cap bytes is not truncated.
  out.truncated = total > cap;
  return out;
}

json ActiveRuleset(const std::string& path) {
  // Symbolic links are followed here, unlike for default pages. A missing or unreadable ruleset
  // yields only {"present": false}.
  auto ex = ReadExcerpt(path, kActiveRulesetExcerptBytes, false);
  if (!ex) return json{{"present", false}};
  json r = json::object();
  r["present"] = true;
  r["path"] = path;
  r["hash"] = ex->hash;
  r["modified_at"] = FormatRFC3339(FromTimespec(ex->st.st_mtim));
  r["content"] = std::move(ex->head);
  r["truncated"] = ex->truncated;
  return r;
}

// The object stored under key, replacing whatever else was there.
json& ObjectAt(json& inv, const char* key) {
  // A non-object inventory is discarded entirely, not only the section.
  if (!inv.is_object()) inv = json::object();
  json& section = inv[key];
  if (!section.is_object()) section = json::object();
  return section;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The keys depend on how far it gets. Unreadable gives only "readable": false, a parse or
// validity-date failure gives "parse_error": true, and otherwise the parsed fields are given.
// "readable" never appears as true.
json CertificateEntry(const std::string& path, std::string name, std::string_view source,
                      TimePoint now) {
  json e = json::object();
  e["name"] = std::move(name);
  e["source"] = std::string(source);
  auto pem = ReadFile(path);
  if (!pem) {
    e["readable"] = false;
    return e;
  }
  auto cert = crypto::ParseCertificatePem(*pem);
  // The zero placeholders are never read, because the check below returns first when cert is
  // empty.
  auto not_before = cert ? crypto::CertificateNotBeforeUnix(cert->get()) : Result<int64_t>(0);
  auto not_after = cert ? crypto::CertificateNotAfterUnix(cert->get()) : Result<int64_t>(0);
  if (!cert || !not_before || !not_after) {
    e["parse_error"] = true;
    return e;
  }
  const X509* c = cert->get();
  e["subject"] = crypto::CertificateSubject(c);
  e["issuer"] = crypto::CertificateIssuer(c);
  e["not_before"] = FormatRFC3339(FromUnixSeconds(*not_before));
  e["not_after"] = FormatRFC3339(FromUnixSeconds(*not_after));
  // Whole days left, cut towards zero: 12 hours past expiry still reads 0.
  std::chrono::duration<double, std::ratio<3600>> left = FromUnixSeconds(*not_after) - now;
  // Hours are divided by 24 and truncated, so 60 hours left gives 2 and 30 hours past expiry gives
  // -1.
  e["expires_in_days"] = static_cast<std::int64_t>(std::trunc(left.count() / 24));
  e["dns_names"] = crypto::CertificateDNSNames(c);
  // "0" for a key the node does not tell apart.
  const std::string alg = crypto::CertificateKeyAlgorithm(c);
  e["public_key_algorithm"] = alg.empty() ? "0" : alg;
  return e;
}

json PublicationEntry(const dnscheck::PublicationResult& r) {
  json o = json::object();
  o["hostname"] = r.hostname;
  o["state"] = std::string(dnscheck::PublicationStateText(r.state));
  // No addresses are sent as JSON null, not an empty list. The three keys below are omitted when
  // they are empty.
  o["addrs"] = r.addrs.empty() ? json(nullptr) : json(r.addrs);
  if (!r.missing_ips.empty()) o["missing_ips"] = r.missing_ips;
  if (!r.unexpected_ips.empty()) o["unexpected_ips"] = r.unexpected_ips;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

}  // namespace

// deps holds the clock by reference, so that clock must outlive the enricher.
InventoryEnricher::InventoryEnricher(InventoryEnricherDeps deps) : deps_(std::move(deps)) {}

// The active ruleset is always refreshed. The blocklist keys are written only when the policy
// loads and its blocklists are enabled; otherwise any blocklist keys already in "firewall" stay as
// they were.
void InventoryEnricher::enrichFirewallSection(json& inv) const {
  json& fw = ObjectAt(inv, "firewall");
  fw["active_ruleset"] = ActiveRuleset(deps_.p.FirewallActiveRuleset());

  const auto held = CurrentPolicy(deps_.p.CurrentBundle(), deps_.bundle.get());
  // policy refers into held, which must stay alive while policy is used.
  const Result<nginxpolicy::Policy>& policy = *held;
  if (!policy || !policy->blocklists || !policy->blocklists->enable) return;
  std::int64_t count = 0;
  crypto::Sha256Hasher hasher;
  for (const auto& item : nginxpolicy::Items(policy->blocklists->items)) {
    if (!item.enable || item.cidr.empty()) continue;
    // Each enabled, non-empty CIDR is hashed with a trailing newline in item order, so reordering
    // items changes the hash.
    hasher.Update(item.cidr);
    hasher.Update("\n");
    ++count;
  }
  fw["blocklist_entry_count"] = count;
  fw["blocklist_hash"] = "sha256:" + crypto::HexLower(hasher.Final());
  // Small lists are reported as nginx deny directives. At or above the threshold, the backend is
  // taken from the inventory's ipset section.
  fw["blocklist_backend"] = static_cast<std::size_t>(count) < firewallrender::kBlocklistSetThreshold
                                ? std::string("nginx_deny_directives")
                                : detectBlocklistBackend(inv);
  // For example, 1000 entries give an estimate of 64000 bytes.
  fw["blocklist_estimated_memory_bytes"] = count * kBlocklistBytesPerEntry;
}

// Any shape is tolerated. Non-object sets and sets with missing or non-string names are skipped,
// and an absent or malformed ipset section falls through to "nftables_set".
std::string InventoryEnricher::detectBlocklistBackend(const json& inv) {
  if (inv.is_object()) {
    auto ipset = inv.find("ipset");
    if (ipset != inv.end() && ipset->is_object()) {
      auto sets = ipset->find("sets");
      if (sets != ipset->end() && sets->is_array()) {
        for (const json& set : *sets) {
          if (!set.is_object()) continue;
          auto name = set.find("name");
          if (name == set.end() || !name->is_string()) continue;
          const auto& n = name->get_ref<const std::string&>();
          if (n == firewallrender::kBlocklistSet4 || n == firewallrender::kBlocklistSet6)
            return "ipset";
        }
      }
    }
  }
  return "nftables_set";
}

void InventoryEnricher::enrichFail2banMirrorSection(json& inv) const {
  // The section is created even when no mirror is attached.
  json& f2b = ObjectAt(inv, "fail2ban");
  if (deps_.fail2ban != nullptr) f2b["mirror"] = deps_.fail2ban->StatusMap();
}

void InventoryEnricher::enrichBackupsSection(json& inv) const {
  json list = json::array();
  // Backups keep the order that ListBackups returns. With none, "backups" is an empty list that
  // replaces any earlier value.
  for (const auto& m : maint::ListBackups(deps_.p.BackupsDir())) {
    json o = json::object();
    o["id"] = m.ID;
    o["name"] = m.Name;
    o["size"] = m.Size;
    o["created_at"] = m.CreatedAt;
    list.push_back(std::move(o));
  }
  if (!inv.is_object()) inv = json::object();
  inv["backups"] = std::move(list);
}

// An unreadable directory gives an empty list. One clock reading is shared by all entries, so
// their expires_in_days agree.
json InventoryEnricher::scanTLSCertDir(const std::string& dir, std::string_view source) const {
  json out = json::array();
  auto entries = ReadDirSorted(dir);
  if (!entries) return out;
  const TimePoint now = clock().Now();
  for (const DirEntry& de : *entries) {
    if (de.is_dir || !de.name.ends_with(".crt")) continue;
    // The four characters of ".crt" are stripped, so "site.crt" becomes "site".
    std::string name = de.name.substr(0, de.name.size() - 4);
    out.push_back(CertificateEntry(JoinPath({dir, de.name}), std::move(name), source, now));
  }
  return out;
}

void InventoryEnricher::enrichTLSSection(json& inv) const {
  const std::string certs_dir = deps_.p.CertsDir();
  const std::string le_dir = deps_.p.LetsEncryptCertDir();
  json certs = scanTLSCertDir(certs_dir, "imported");
  for (json& e : certs) {
    // A certificate named node-fallback in the certificate directory is relabelled with its own
    // source.
    if (e["name"] == "node-fallback") e["source"] = "node-fallback";
  }
  for (json& e : scanTLSCertDir(le_dir, "letsencrypt")) certs.push_back(std::move(e));
  // The stable sort keeps an imported entry ahead of a Let's Encrypt entry with the same name,
  // since imported entries were added first. Every entry has a string name, so get_ref cannot
  // throw here.
  std::stable_sort(certs.begin(), certs.end(), [](const json& a, const json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  struct stat st {};
  json tls = json::object();
  tls["certs_dir"] = certs_dir;
  tls["le_dir"] = le_dir;
  // Both conditions are needed. Let's Encrypt certificates alone, with the certificate directory
  // missing, still give false.
  tls["present"] = ::stat(certs_dir.c_str(), &st) == 0 && !certs.empty();
  tls["certs"] = std::move(certs);
  if (!inv.is_object()) inv = json::object();
  inv["tls"] = std::move(tls);
}

// "hostnames" and "collected_at" are always set. When the policy fails to load, "error" is set and
// "hostname_count" is absent.
json InventoryEnricher::dnsPublicationSection(const Context& ctx) const {
  json out = json::object();
  out["hostnames"] = json::array();
  out["collected_at"] = FormatRFC3339(clock().Now());
  const auto held = CurrentPolicy(deps_.p.CurrentBundle(), deps_.bundle.get());
  const Result<nginxpolicy::Policy>& policy = *held;
  if (!policy) {
    out["error"] = policy.error().message();
    out["present"] = false;
    return out;
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  if (policy->sites) {
    for (const auto& site : nginxpolicy::Items(policy->sites->items)) {
      if (!site.enable) continue;
      for (const auto& raw : nginxpolicy::Items(site.server_names)) {
        std::string name = dnscheck::PrepareName(raw);
        // Names are normalised first. Empty results are skipped, and duplicates across enabled
        // sites keep only their first position.
        if (name.empty() || !seen.insert(name).second) continue;
        names.push_back(std::move(name));
      }
    }
  }
  out["hostname_count"] = names.size();
  if (names.empty()) {
    out["present"] = false;
    return out;
  }
  json counts = json::object();
  for (const auto& r : dnscheck::CheckAgainstIPs(ctx, names, {}, deps_.resolver)) {
    json& c = counts[std::string(dnscheck::PublicationStateText(r.state))];
    // A state seen for the first time starts at 1. Two results in one state and one in another
    // give counts of 2 and 1.
    c = c.is_null() ? 1 : c.get<std::int64_t>() + 1;
    out["hostnames"].push_back(PublicationEntry(r));
  }
  out["counts"] = std::move(counts);
  out["present"] = true;
  return out;
}

json InventoryEnricher::openRestyDefaultsSection() const {
  const std::string fallback_dir = paths::OpenRestyDefaultErrorDir();
  const std::string status_dir = paths::OpenRestyStatusErrorDir();
  json out = json::object();
  out["fallback_dir"] = fallback_dir;
  out["status_dir"] = status_dir;
  // "dir" repeats the fallback directory.
  out["dir"] = fallback_dir;
  out["pages"] = json::array();
  const bool present = IsDir(fallback_dir) || IsDir(status_dir);
  out["present"] = present;
  if (!present) return out;
  json pages = json::array();
  for (const auto& [key, file] : apply::ManagedDefaultPages()) {
    const std::string path = paths::OpenRestyDefaultPagePath(key, file);
    struct stat st {};
    // lstat reports a link itself, so linked pages are skipped. The O_NOFOLLOW read below refuses
    // a link that appears after this check.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    auto ex = ReadExcerpt(path, kDefaultPageExcerptBytes, true);
    if (!ex) continue;
    json page = json::object();
    page["name"] = key;
    page["file"] = file;
    page["path"] = path;
    page["location"] = key == "index" ? "fallback" : "status_error";
    page["hash"] = ex->hash;
    // mtime and size come from the lstat above, while hash and excerpt come from the later read.
    page["mtime"] = FormatRFC3339Nano(FromTimespec(st.st_mtim));
    page["size"] = static_cast<std::int64_t>(st.st_size);
    page["content_excerpt"] = std::move(ex->head);
    page["excerpt_truncated"] = ex->truncated;
    pages.push_back(std::move(page));
  }
  out["count"] = pages.size();
  out["pages"] = std::move(pages);
  return out;
}

// Depends only on its arguments. "missing_reason" and "install_hint" are always null, and
// "available" and "embedded" are always true.
json InventoryEnricher::buildVhostctlInventorySection(
    const std::pair<config::ResolvedVhostctlSettings, bool>& settings, TimePoint now) {
  const auto& [s, write_mode] = settings;
  json o = json::object();
  o["missing_reason"] = nullptr;
  o["install_hint"] = nullptr;
  o["available"] = true;
  o["embedded"] = true;
  o["enabled"] = s.Enabled;
  o["shadow_mode"] = s.ShadowMode;
  o["drift_policy"] = s.DriftPolicy;
  o["post_apply_probe_enabled"] = s.PostApplyProbeEnabled;
  o["write_mode"] = write_mode;
  o["min_agent_features"] = {"plan", "validate", "drift", "certs", "dns", "audit"};
  o["package"] = "palisor-telemetry";
  o["collected_at"] = FormatRFC3339(now);
  if (!s.Enabled) o["enable_hint"] = std::string(kVhostctlEnableHint);
  return o;
}

json InventoryEnricher::vhostctlInventorySection(TimePoint now) const {
  // The configuration is resolved again on every call.
  return buildVhostctlInventorySection(deps_.cfg.ResolvedVhostctl(), now);
}

void InventoryEnricher::enrichVhostctlSection(json& inv) const {
  // The whole "vhostctl" key is replaced on each call.
  json section = vhostctlInventorySection(clock().Now());
  if (!inv.is_object()) inv = json::object();
  inv["vhostctl"] = std::move(section);
}

}  // namespace nv::telemetry
