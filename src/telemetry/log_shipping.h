// What the telemetry cycle ships after the inventory: the recent lines of
// every managed site's logs, the ModSecurity audit events of the collector's
// spool (acknowledged once the control plane has them) with the collector's
// counters, and the recent lines of the node-wide nginx logs.
//
// Log shipping keeps no read position: every cycle sends the current tail of
// every log again (a log that did not change gives the lines it gave, without
// being read again). Audit events are sent until the control plane confirms
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "modsecurityaudit/audit.h"
#include "modsecurityaudit/collector.h"
#include "nodelogs/nodelogs.h"
#include "paths/paths.h"
#include "telemetry/managed_sites.h"

namespace nv::endpoint {
class Client;
}

namespace nv::telemetry {

// ---- The ModSecurity collector as the shipping step sees it ----

// The parsed audit event and its parts, as the collector's spool holds them.
using ModsecRuleHit = modsecurityaudit::RuleHit;
using ModsecEvent = modsecurityaudit::Event;
// One host name of a managed site.
using ModsecSiteAlias = modsecurityaudit::SiteAlias;

// The collector's counters as it keeps them; the shipping step sends each.
using ModsecCollectorStats = modsecurityaudit::CollectorStats;

// The settings the shipping step hands the collector before every read, so
// that a changed endpoint.yaml or set of sites takes effect without a restart.
struct ModsecCollectorSettings {
  std::vector<ModsecSiteAlias> SiteAliases;
  std::string NodeHint;
  std::string LogPath;
  std::string Format;
  std::int64_t MaxEventBytes = 0;
  std::int64_t SpoolMaxBytes = 0;
};

// The audit-log collector with its spool. Used by the main loop only.
class ModsecCollector {
 public:
  virtual ~ModsecCollector() = default;
  virtual void Configure(const ModsecCollectorSettings& s) = 0;
  // The node id stamped on events; changed at once when the agent adopts a
  // new id at start.
  virtual void SetNodeHint(const std::string& node_id) = 0;
  // Reads, parses and spools what the log gained since the last read; the
  // number of new events.
  virtual Result<int> ReadNew() = 0;
  // Up to n spooled events (n <= 0: all) in spool order.
  virtual Result<std::vector<ModsecEvent>> Peek(int n) = 0;
  // Removes the spooled events with these ids; unknown ids are no error.
  virtual Status AckDelivered(const std::vector<std::string>& ids) = 0;
  // Moves the spooled events the control plane rejected out of the way
  // (counted by the collector), so they never hold up newer events.
  virtual Status DeadLetterRejected(const std::vector<std::string>& ids) = 0;
  virtual ModsecCollectorStats Stats() = 0;
  // Counts one failed push of a batch.
  virtual void AddRetry() = 0;
};

// The wire form of one event; the time is written with up to nine fraction
// digits, trailing zeros dropped.
endpoint::ModSecurityEvent toEndpointModsecEvent(const ModsecEvent& ev);

// For every site of the current bundle (enabled or not) that is enabled and
// named: one alias per server name other than "" and "_", then the name
// itself. Empty when the bundle's policy cannot be read.
std::vector<ModsecSiteAlias> managedSiteAliases(const paths::Paths& p,
                                                CurrentBundle* bundle = nullptr);

// ---- Shipping ----

inline constexpr std::size_t kLogBatchLines = 500;
// What one POST of audit events carries at most (its events' JSON); a
// control plane that answers 413 gets halves of it, down to single events.
inline constexpr std::size_t kModsecBatchMaxBytes = 4 << 20;

struct LogShipperDeps {
  paths::Paths p{};
  config::Nginx nginx{};  // resolved
  Logger* log = nullptr;
  const Clock& clock;
  std::shared_ptr<endpoint::Client> client{};
  ModsecCollector* modsec = nullptr;  // absent: no events, no collector samples
  // Prefix of the fixed host log locations (/var/log/nginx/...); tests point
  // it into a temporary tree. Configured log paths are used as they stand.
  std::string log_root{};
  // The cycle's decoded forms of the bundle; none: decoded afresh.
  std::shared_ptr<CurrentBundle> bundle{};
};

class LogShipper {
 public:
  explicit LogShipper(LogShipperDeps deps)
      : d_(std::move(deps)), tails_(std::make_unique<nodelogs::TailReader>()) {}

  // The "access" then the "error" stream of every managed site; the site
  // logs' reads end a cycle of the shipper's tail reader.
  void shipSiteLogs(const Context& ctx, const std::string& ts);
  void shipBatchedWebappLogs(const Context& ctx, std::string_view stream, const std::string& ts,
                             const std::vector<ManagedSite>& sites);
  // One POST of the tail of the first candidate that has lines.
  void shipLogs(const Context& ctx, std::string_view stream, const std::vector<std::string>& paths,
                const std::string& ts, const std::string& vhost);
  std::vector<std::string> accessLogPaths() const;
  std::vector<std::string> errorLogPaths() const;

  // node_id: the state's current node id, the collector's hint.
  void shipModSecurityEvents(const Context& ctx, const std::string& node_id);
  void emitModsecCollectorTelemetry(const Context& ctx);

 private:
  std::string hostPath(std::string_view path) const;
  // Posts the events in batches within kModsecBatchMaxBytes and settles
  // each reply with the collector.
  void pushModsecEvents(const Context& ctx, const std::vector<ModsecEvent>& events);
  const Clock& clock() const { return d_.clock; }
  std::vector<endpoint::LogLine> toLogLines(const std::vector<std::string>& lines,
                                            const std::string& ts, const std::string& vhost) const;

  LogShipperDeps d_;
  // The site logs' tails, kept while their files stay the same.
  std::unique_ptr<nodelogs::TailReader> tails_;
};

}  // namespace nv::telemetry
