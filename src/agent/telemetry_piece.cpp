#include "agent/telemetry_piece.h"

#include <climits>
#include <utility>

#include "agent/exposure.h"
#include "agent/firewall_counters.h"
#include "agent/inventory_enrich.h"
#include "modsecurityaudit/collector.h"
#include "nodeops/inventory.h"
#include "nodeops/runner.h"

namespace nv::agent {
namespace {

std::int64_t Signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The audit-log collector behind the shipping step's interface.
class AuditCollector : public ModsecCollector {
 public:
  explicit AuditCollector(modsecurityaudit::Collector c) : c_(std::move(c)) {}

  void Configure(const ModsecCollectorSettings& s) override {
    c_.SiteAliases = s.SiteAliases;
    c_.NodeHint = s.NodeHint;
    c_.LogPath = s.LogPath;
    c_.Format = s.Format;
    c_.MaxEventBytes = s.MaxEventBytes;
    c_.Spool.MaxBytes = s.SpoolMaxBytes;
  }
  void SetNodeHint(const std::string& node_id) override { c_.NodeHint = node_id; }
  Result<int> ReadNew() override { return c_.ReadNew(); }
  Result<std::vector<ModsecEvent>> Peek(int n) override { return c_.Peek(n); }
  Status AckDelivered(const std::vector<std::string>& ids) override { return c_.AckDelivered(ids); }
  Status DeadLetterRejected(const std::vector<std::string>& ids) override {
    return c_.DeadLetterRejected(ids);
  }
  ModsecCollectorStats Stats() override {
    const auto& s = c_.Stats;
    return ModsecCollectorStats{
        Signed(s.ParseErrors),     Signed(s.EventsParsed), Signed(s.EventsDropped),
        Signed(s.EventsOversized), s.SpoolDepth,           Signed(s.SpoolBytes),
        s.LastEventUnix,           s.LastReadUnix,         Signed(s.Retries)};
  }
  void AddRetry() override { c_.Stats.Retries++; }

 private:
  modsecurityaudit::Collector c_;
};

}  // namespace

std::unique_ptr<ModsecCollector> newModsecCollector(const CollaboratorInputs& in) {
  const config::Nginx nginx = in.cfg.ResolvedNginx(in.p);
  modsecurityaudit::Collector c;
  c.LogPath = nginx.modsecurity_audit_log;
  c.Format = nginx.modsecurity_audit_format;
  c.MaxEventBytes = nginx.modsecurity_max_event_bytes;
  c.CheckpointPath = in.p.ModSecurityCheckpoint();
  c.Spool.Dir = in.p.ModSecuritySpoolDir();
  c.Spool.MaxBytes = nginx.modsecurity_spool_max_bytes;
  c.NodeHint = in.node_id ? in.node_id() : "";
  c.Log = &in.log;
  return std::make_unique<AuditCollector>(std::move(c));
}

TelemetrySeams nodeTelemetrySeams(const CollaboratorInputs& in, const Collaborators& c,
                                  exec::Runner* runner, dnscheck::ResolveAddrs resolver) {
  TelemetrySeams s;
  exec::Runner& run = runner != nullptr ? *runner : exec::DefaultRunner();
  s.collect_inventory = [&run](const Context& ctx) {
    nodeops::CollectOptions opts;
    opts.runner = &run;
    return InventoryDoc(nodeops::Collect(ctx, opts));
  };
  // The exposure enrichment reads the exposure section and whether the
  // firewall section reports the managed table; it is handed only those.
  s.enrich_exposure = [p = in.p, log = &in.log](const Context&, InventoryDoc& doc) {
    auto exposure = doc.find("exposure");
    if (exposure == doc.end()) return;
    json::OrderedJson part{{"exposure", json::OrderedJson(*exposure)}};
    if (auto fw = doc.find("firewall"); fw != doc.end() && fw->is_object()) {
      if (auto m = fw->find("managed_present"); m != fw->end()) {
        part["firewall"] = {{"managed_present", json::OrderedJson(*m)}};
      }
    }
    enrichExposureSection(p, *log, part);
    *exposure = InventoryDoc(part["exposure"]);
  };
  s.packet_samples = [&run](const Context& ctx, const std::string& ts) {
    return collectFirewallPacketSamples(ctx, ts, run);
  };
  InventoryEnricherDeps deps;
  deps.p = in.p;
  deps.cfg = in.cfg;
  deps.log = &in.log;
  deps.fail2ban = c.fail2ban.get();
  deps.resolver = std::move(resolver);
  auto e = std::make_shared<const InventoryEnricher>(std::move(deps));
  s.openresty_defaults = [e](const Context&) { return e->openRestyDefaultsSection(); };
  s.enrich_firewall = [e](const Context&, InventoryDoc& doc) { e->enrichFirewallSection(doc); };
  s.enrich_backups = [e](const Context&, InventoryDoc& doc) { e->enrichBackupsSection(doc); };
  s.enrich_tls = [e](const Context&, InventoryDoc& doc) { e->enrichTLSSection(doc); };
  s.dns_publication = [e](const Context& ctx) { return e->dnsPublicationSection(ctx); };
  s.enrich_vhostctl = [e](const Context&, InventoryDoc& doc) { e->enrichVhostctlSection(doc); };
  s.enrich_fail2ban_mirror = [e](const Context&, InventoryDoc& doc) {
    e->enrichFail2banMirrorSection(doc);
  };
  return s;
}

}  // namespace nv::agent
