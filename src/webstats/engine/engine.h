// The statistics engine: follows the node's access logs, counts every request
// into the rings under a memory ceiling, writes runtime snapshot files and
// the ring checkpoint on its timers, and answers queries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "paths/paths.h"
#include "webstats/counters/channel_engine.h"
#include "webstats/counters/health.h"
#include "webstats/counters/rings.h"
#include "webstats/engine/query.h"
#include "webstats/engine/snapshot.h"
#include "webstats/ingest/enrich.h"
#include "webstats/ingest/parser.h"
#include "webstats/ingest/reader.h"

namespace nv::webstats {

inline constexpr int64_t kRingCheckpointLimit = 33554432;  // 32 MiB
inline constexpr int64_t kEngineMaxLineBytes = 262144;
inline constexpr int64_t kEngineMaxBytesPerPass = 8388608;
// How long Close waits for Run to end (on the engine's clock): a step that
// does not end when asked must not hold the agent's stop.
inline constexpr std::chrono::seconds kEngineCloseWait{3};

struct Options {
  bool Enabled = true;
  std::vector<std::string> LogPaths;  // empty: discover
  // Lists the managed sites' log files; set by the agent.
  std::function<std::vector<std::string>()> DiscoverLogPaths;
  std::string ParseMode;  // "json" or "auto"
  bool AnonymizeClientIP = false;
  int64_t MaxLinesPerCycle = 0;
  int64_t MaxMemoryMB = 0;
  int64_t TopK = 0;
  int64_t RingLiveSlots = 0;
  int64_t RingMinuteSlots = 0;
  int64_t RingHourSlots = 0;
  int64_t RingDaySlots = 0;
  int64_t PushIntervalMs = 0;
  int64_t MaxConcurrentQueries = 0;
  bool CheckpointEnabled = true;
  std::string GeoIPDatabase;
  std::string ASNDatabase;
  bool ReplayExisting = false;
  std::string DataDir;
  std::string RuntimeDir;
  std::string CheckpointPath;
  std::string LogCheckpointPath;
  std::chrono::nanoseconds IngestInterval{0};
  std::chrono::nanoseconds SnapshotInterval{0};
  std::chrono::nanoseconds CheckpointInterval{0};
  std::vector<Window> SnapshotWindows;
  nv::Logger* Logger = nullptr;  // the process's standard logger when null
  // Where the ring checkpoint, the log cursors and the runtime files are
  // written (the host's writer, given by the agent). Without one, each of
  // those writes fails and says so.
  nv::FileWriter* Files = nullptr;
};

// The engine's options from the resolved configuration; discovery, logger,
// intervals and windows are left for the caller and New.
Options OptionsFromConfig(const paths::Paths& p, const config::Config& c);

// The access logs to follow: each id's web-application log, each name's
// site log, then the two shared nginx logs; empty paths and repeats skipped.
std::vector<std::string> StandardLogPaths(const std::vector<std::string>& site_ids,
                                          const std::vector<std::string>& site_names);

struct IngestStats {
  int64_t Lines = 0;
  int64_t Parsed = 0;
  int64_t ParseErrors = 0;
  int64_t Skipped = 0;
  int64_t Dropped = 0;
  std::chrono::nanoseconds Duration{0};
  ReadStats Read;
};

class Engine : public ChannelEngine, public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Returns at once when disabled or closed; otherwise ingests at once and
  // then works on its timers until ctx ends or Close is called, writing a
  // final ring checkpoint before it returns. The engine lives at least as
  // long as Run.
  void Run(const Context& ctx);
  // Ends Run (once): the step in progress is asked to stop (an ingest pass
  // ends after its chunk of records) and Run is awaited for at most
  // kEngineCloseWait, after which Close goes on without it (and says so).
  // Then closes every subscription and the geo databases.
  void Close();
  bool Enabled() const override { return opts_.Enabled; }
  int64_t TopK() const override { return opts_.TopK; }
  std::chrono::milliseconds PushInterval() const override {
    return std::chrono::milliseconds(opts_.PushIntervalMs);
  }

  nv::Result<webstats::Result> Resolve(const Context& ctx, Query q) override;
  nv::Result<Overall> Overview(const Context& ctx, const Window& window) override;
  webstats::Health Health() override;

  // One pass over the logs. Once ctx has ended, the pass stops after the
  // chunk of records in progress, or before the next file or read of a file
  // where no record comes (lines passed over); the next pass goes on from
  // there.
  IngestStats IngestOnce(const Context& ctx);
  std::vector<std::string> logPaths() const;
  // Into *out, reusing its strings' storage.
  void observeRecord(const Record& r, Observation* out) const;
  void enforceMemoryCeiling();
  Status restoreRings();
  void saveCheckpoint();
  void writeRuntimeSnapshots();
  nv::Result<Snapshot> buildSnapshot(const Window& window,
                                     const std::vector<PanelID>& panels) override;

  // Subscriptions: at most kMaxSubscribers; the id counts up from 1.
  static constexpr int kMaxSubscribers = 32;
  nv::Result<uint64_t> AddPushTarget(std::shared_ptr<PushTarget> t) override;
  void detach(uint64_t id) override;
  int Subscribers() const;
  void broadcast();

  const Options& options() const { return opts_; }
  const Clock& clock() const { return clock_; }

 private:
  friend std::shared_ptr<Engine> New(const Clock& clock, Options o);
  Engine(const Clock& clock, Options o);
  BucketOptions bucketOptionsLocked() const;
  void ObserveChunk(std::vector<Record>& records, std::size_t n, const BucketOptions& bo,
                    std::vector<Observation>* obs);
  void LogFutureRecords(const std::vector<Record>& records, std::size_t n, TimePoint now);

  Options opts_;
  nv::Logger* log_;
  const Clock& clock_;
  Reader reader_;
  Parser parser_;
  std::unique_ptr<GeoDB> geo_;

  mutable std::mutex mu_;  // guards rings_ and shed_
  RingSet rings_;
  std::set<PanelID> shed_;

  mutable std::mutex health_mu_;  // guards health_
  webstats::Health health_;

  // The files already named in a log line for a refused link or a record
  // ahead of the clock: each file once, not on every pass. The ingest pass
  // alone uses them.
  std::set<std::string> refusal_logged_;
  std::set<std::string> future_logged_;

  mutable std::mutex subs_mu_;  // guards subs_ and next_id_
  std::map<uint64_t, std::shared_ptr<PushTarget>> subs_;
  uint64_t next_id_ = 0;

  // The query semaphore: free places, waited on with ctx.
  std::mutex sem_mu_;
  std::condition_variable sem_cv_;
  int64_t sem_free_ = 0;

  // done: closed by Close; run_*: Run's presence, so Close can wait for it.
  std::mutex run_mu_;
  bool done_ = false;
  Context run_wait_;   // the running loop's waits end with it
  Context run_ended_;  // ended by Run as it returns
  bool running_ = false;
  std::thread::id run_thread_;
};

// The engine with the options' defaults filled, keeping its time (records'
// ages, timers, checkpoint stamps) on clock; never fails (geo databases or a
// ring checkpoint that cannot be read are logged).
std::shared_ptr<Engine> New(const Clock& clock, Options o);

}  // namespace nv::webstats
