/*
 * Adapts modsecurityaudit::Collector to the ModsecCollector interface. newModsecCollector fills a
 * collector from the node's resolved nginx settings and paths, and AuditCollector forwards each
 * call to it. Configure changes only the fields it copies, so the checkpoint path, spool
 * directory, clock, files and log stay as construction set them.
 */
#include "telemetry/modsec_collector.h"

#include <utility>

#include "modsecurityaudit/collector.h"

namespace nv::telemetry {
namespace {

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
  // Returns the stats by value, so later reads or retries do not change a copy already taken.
  ModsecCollectorStats Stats() override { return c_.Stats; }
  void AddRetry() override { c_.Stats.Retries++; }

 private:
  modsecurityaudit::Collector c_;
};

}  // namespace

std::unique_ptr<ModsecCollector> newModsecCollector(const paths::Paths& p,
                                                    const config::Config& cfg, Logger& log,
                                                    const Clock& clock, FileWriter& files,
                                                    std::string node_hint) {
  // The resolved nginx settings give the audit log's path, format and size limits, while p gives
  // the checkpoint and spool locations.
  const config::Nginx nginx = cfg.ResolvedNginx(p);
  modsecurityaudit::Collector c(clock, files);
  c.LogPath = nginx.modsecurity_audit_log;
  c.Format = nginx.modsecurity_audit_format;
  c.MaxEventBytes = nginx.modsecurity_max_event_bytes;
  c.CheckpointPath = p.ModSecurityCheckpoint();
  c.Spool.Dir = p.ModSecuritySpoolDir();
  c.Spool.MaxBytes = nginx.modsecurity_spool_max_bytes;
  c.NodeHint = std::move(node_hint);
  // The collector keeps only a pointer to log, so the Logger must outlive the returned collector.
  c.Log = &log;
  return std::make_unique<AuditCollector>(std::move(c));
}

}  // namespace nv::telemetry
