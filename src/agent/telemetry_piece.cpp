#include "agent/telemetry_piece.h"

#include <memory>
#include <utility>

#include "base/time.h"
#include "hoststats/hoststats.h"
#include "identity/identity.h"
#include "nginxprocess/nginxprocess.h"
#include "nodeops/exposure_policy.h"
#include "nodeops/firewall_counters.h"
#include "nodeops/inventory.h"
#include "nodeops/runner.h"
#include "nodeops/section_cache.h"
#include "telemetry/inventory_enrich.h"
#include "telemetry/modsec_collector.h"

namespace nv::agent {

std::unique_ptr<telemetry::ModsecCollector> newModsecCollector(const CollaboratorInputs& in) {
  return telemetry::newModsecCollector(in.p, in.cfg, in.log, in.host.clock, in.host.files,
                                       in.node_id ? in.node_id() : "");
}

std::unique_ptr<TelemetryCycle> newTelemetryCycle(
    const CollaboratorInputs& in, Collaborators& c, telemetry::TelemetrySeams seams,
    std::unique_ptr<telemetry::ModsecCollector> modsec) {
  telemetry::TelemetryCycleDeps d{.os = in.host};
  d.p = in.p;
  d.cfg = in.cfg;
  d.log = &in.log;
  d.client = in.client;
  d.state = c.state;
  d.host = std::make_unique<hoststats::Collector>(hoststats::New());
  d.nginx_proc = std::make_unique<nginxprocess::Collector>(
      in.host.clock, "", std::vector<std::string>{}, hoststats::CPUCores());
  d.webstats = c.webstats.get();
  d.cti = c.cti.get();
  d.bot = c.bot.get();
  d.failover = c.failover.get();
  d.cert_expiry = [p = in.p] { return identity::NodeCertExpiry(p); };
  d.modsec = std::move(modsec);
  d.seams = std::move(seams);
  return std::make_unique<telemetry::Cycle>(std::move(d));
}

telemetry::TelemetrySeams nodeTelemetrySeams(const CollaboratorInputs& in, const Collaborators& c,
                                             dnscheck::ResolveAddrs resolver) {
  telemetry::TelemetrySeams s;
  s.collect_inventory = [host = in.host,
                         packages = std::make_shared<nodeops::PackageListingCache>(),
                         sections = std::make_shared<nodeops::SectionCaches>(),
                         units = std::make_shared<nodeops::UnitBus>()](const Context& ctx) {
    nodeops::CollectOptions opts;
    opts.packages = packages.get();
    opts.sections = sections.get();
    opts.units = units.get();
    return telemetry::InventoryDoc(nodeops::Collect(ctx, host, opts));
  };
  // The exposure enrichment reads the exposure section and whether the
  // firewall section reports the managed table; it is handed only those.
  s.enrich_exposure = [p = in.p, log = &in.log,
                       policies = std::make_shared<nodeops::FirewallPolicyMemo>()](
                          const Context&, telemetry::InventoryDoc& doc) {
    auto exposure = doc.find("exposure");
    if (exposure == doc.end()) return;
    json::OrderedJson part{{"exposure", json::OrderedJson(*exposure)}};
    if (auto fw = doc.find("firewall"); fw != doc.end() && fw->is_object()) {
      if (auto m = fw->find("managed_present"); m != fw->end()) {
        part["firewall"] = {{"managed_present", json::OrderedJson(*m)}};
      }
    }
    nodeops::enrichExposureSection(p, *log, part, *policies);
    *exposure = telemetry::InventoryDoc(part["exposure"]);
  };
  s.packet_samples = [host = in.host](const Context& ctx, const std::string& ts) {
    return nodeops::collectFirewallPacketSamples(ctx, ts, host.runner);
  };
  // One decoded bundle for the enrichers and the cycle's own pieces.
  s.bundle = std::make_shared<telemetry::CurrentBundle>();
  telemetry::InventoryEnricherDeps deps{.clock = in.host.clock};
  deps.bundle = s.bundle;
  deps.p = in.p;
  deps.cfg = in.cfg;
  deps.log = &in.log;
  deps.fail2ban = c.fail2ban.get();
  deps.resolver = std::move(resolver);
  auto e = std::make_shared<const telemetry::InventoryEnricher>(std::move(deps));
  s.openresty_defaults = [e](const Context&) { return e->openRestyDefaultsSection(); };
  s.enrich_firewall = [e](const Context&, telemetry::InventoryDoc& doc) {
    e->enrichFirewallSection(doc);
  };
  s.enrich_backups = [e](const Context&, telemetry::InventoryDoc& doc) {
    e->enrichBackupsSection(doc);
  };
  s.enrich_tls = [e](const Context&, telemetry::InventoryDoc& doc) { e->enrichTLSSection(doc); };
  // Each site's names are resolved: thousands of lookups on a large node,
  // whose answers no file shows. The section is kept for the common bound
  // while the bundle (the names asked about) stays the same.
  s.dns_publication =
      [e, p = in.p, host = in.host,
       cache = std::make_shared<nodeops::SectionCache<json::Json>>()](const Context& ctx) {
        const Clock& clock = host.clock;
        json::Json section = cache->Get(
            clock,
            [&](const json::Json&) {
              nodeops::InputStamp stamp;
              stamp.AddFile(p.CurrentBundle());
              return std::optional(stamp);
            },
            [&] {
              json::Json fresh = e->dnsPublicationSection(ctx);
              const bool keep = !fresh.contains("error") && !ctx.Done();
              return nodeops::Computed<json::Json>{std::move(fresh), keep};
            });
        section["collected_at"] = FormatRFC3339(clock.Now());
        return section;
      };
  s.enrich_vhostctl = [e](const Context&, telemetry::InventoryDoc& doc) {
    e->enrichVhostctlSection(doc);
  };
  s.enrich_fail2ban_mirror = [e](const Context&, telemetry::InventoryDoc& doc) {
    e->enrichFail2banMirrorSection(doc);
  };
  return s;
}

}  // namespace nv::agent
