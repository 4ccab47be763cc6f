#include "webstats/engine/engine.h"

#include <malloc.h>

#include <algorithm>
#include <set>

#include "nodelogs/nodelogs.h"
#include "webstats/counters/checkpoint.h"
#include "webstats/ingest/mask.h"

namespace nv::webstats {
namespace {

// One pass's records are counted in chunks of this many records or line
// bytes, so a pass full of long lines never holds more than this at once.
constexpr std::size_t kChunkRecords = 1024;
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
// Records whose line was longer than this get fresh storage after their
// chunk, so a few long lines do not pin memory in the reused batch.
constexpr std::size_t kLargeLine = 8192;
// Expired live buckets of at least this many bytes (by the estimate) are
// handed back to the system at once.
constexpr int64_t kReleaseAfterExpiry = int64_t{8} << 20;

nv::Logger& StandardLogger() {
  static nv::Logger* l = new nv::Logger();
  return *l;
}

int64_t OrDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }

// The writer of an engine given none: nothing reaches the disk behind the
// caller's back, and every write reports why.
class NoFileWriter : public FileWriter {
 public:
  using FileWriter::WriteAtomic;
  Status WriteAtomic(const std::string& path, std::string_view, const WriteOptions&) override {
    return Refuse(path);
  }
  Status WriteAtomicFrom(const std::string& path, const WriteOptions&, const FillFn&) override {
    return Refuse(path);
  }

 private:
  static Status Refuse(const std::string& path) {
    return Fail(
        Errorf(ErrorCode::kUnavailable, "write {}: the engine was given no file writer", path));
  }
};

FileWriter& NoFiles() {
  static NoFileWriter* w = new NoFileWriter();
  return *w;
}

}  // namespace

Options OptionsFromConfig(const paths::Paths& p, const config::Config& c) {
  config::ResolvedWebstatsSettings w = c.ResolvedWebstats(p);
  Options o;
  o.Enabled = w.Enabled;
  o.LogPaths = w.LogPaths;
  o.ParseMode = w.ParseMode;
  o.AnonymizeClientIP = w.AnonymizeClientIP;
  o.MaxLinesPerCycle = w.MaxLinesPerCycle;
  o.MaxMemoryMB = w.MaxMemoryMB;
  o.TopK = w.TopK;
  o.RingLiveSlots = w.RingLiveSlots;
  o.RingMinuteSlots = w.RingMinuteSlots;
  o.RingHourSlots = w.RingHourSlots;
  o.RingDaySlots = w.RingDaySlots;
  o.PushIntervalMs = w.PushIntervalMs;
  o.MaxConcurrentQueries = w.MaxConcurrentQueries;
  o.CheckpointEnabled = w.CheckpointEnabled;
  o.GeoIPDatabase = w.GeoIPDatabase;
  o.ASNDatabase = w.ASNDatabase;
  o.DataDir = w.DataDir;
  o.RuntimeDir = w.RuntimeDir;
  o.CheckpointPath = w.CheckpointPath;
  o.LogCheckpointPath = w.LogCheckpointPath;
  return o;
}

std::vector<std::string> StandardLogPaths(const std::vector<std::string>& site_ids,
                                          const std::vector<std::string>& site_names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string p) {
    if (p.empty() || !seen.insert(p).second) return;
    out.push_back(std::move(p));
  };
  for (const auto& id : site_ids)
    if (!id.empty()) add(nodelogs::WebappAccessLogPath(id));
  for (const auto& name : site_names)
    if (!name.empty()) add(nodelogs::SiteAccessLogPath(name));
  add("/var/log/nginx/access.log");
  add("/var/log/nginx/default-access.log");
  return out;
}

std::shared_ptr<Engine> New(const Clock& clock, Options o) {
  o.MaxLinesPerCycle = OrDefault(o.MaxLinesPerCycle, 50000);
  o.MaxMemoryMB = OrDefault(o.MaxMemoryMB, 128);
  o.TopK = OrDefault(o.TopK, 500);
  o.RingLiveSlots = OrDefault(o.RingLiveSlots, 300);
  o.RingMinuteSlots = OrDefault(o.RingMinuteSlots, 180);
  o.RingHourSlots = OrDefault(o.RingHourSlots, 168);
  o.RingDaySlots = OrDefault(o.RingDaySlots, 31);
  o.PushIntervalMs = OrDefault(o.PushIntervalMs, 2000);
  o.MaxConcurrentQueries = OrDefault(o.MaxConcurrentQueries, 4);
  if (o.ParseMode.empty()) o.ParseMode = "json";
  if (o.IngestInterval <= std::chrono::nanoseconds::zero())
    o.IngestInterval = std::chrono::seconds(2);
  if (o.SnapshotInterval <= std::chrono::nanoseconds::zero())
    o.SnapshotInterval = std::chrono::seconds(5);
  if (o.CheckpointInterval <= std::chrono::nanoseconds::zero())
    o.CheckpointInterval = std::chrono::seconds(60);
  if (o.SnapshotWindows.empty()) o.SnapshotWindows = {"live", "24h"};
  if (o.Logger == nullptr) o.Logger = &StandardLogger();
  if (o.Files == nullptr) o.Files = &NoFiles();

  std::shared_ptr<Engine> e(new Engine(clock, std::move(o)));
  if (e->opts_.CheckpointEnabled && !e->opts_.CheckpointPath.empty()) {
    if (auto s = e->restoreRings(); !s)
      e->log_->Printf("webstats: ring checkpoint not restored: {}", s.error());
  }
  return e;
}

Engine::Engine(const Clock& clock, Options o)
    : opts_(std::move(o)),
      log_(opts_.Logger),
      clock_(clock),
      reader_(clock, *opts_.Files),
      parser_(NewParser(opts_.ParseMode, opts_.AnonymizeClientIP)),
      rings_(opts_.RingLiveSlots, opts_.RingMinuteSlots, opts_.RingHourSlots, opts_.RingDaySlots,
             clock) {
  OpenedGeo g = OpenGeo(opts_.GeoIPDatabase, opts_.ASNDatabase);
  geo_ = std::move(g.db);
  if (!g.opened)
    log_->Printf("webstats: geoip databases not loaded (geo/ASN panels empty): {}",
                 g.opened.error());
  reader_.CheckpointPath = opts_.LogCheckpointPath;
  reader_.MaxLinesPerCycle = opts_.MaxLinesPerCycle;
  reader_.MaxLineBytes = kEngineMaxLineBytes;
  reader_.MaxBytesPerPass = kEngineMaxBytesPerPass;
  reader_.StartAtBeginning = opts_.ReplayExisting;
  sem_free_ = opts_.MaxConcurrentQueries;
  health_.Enabled = opts_.Enabled;
  health_.EngineVersion = std::string(kEngineVersion);
  health_.MaxMemoryBytes = opts_.MaxMemoryMB * 1048576;
}

Engine::~Engine() { Close(); }

Status Engine::restoreRings() {
  auto loaded = LoadRings(opts_.CheckpointPath, clock_, clock_.Now() + kMaxFutureSkew);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return {};
  int64_t masked = 0;
  {
    std::lock_guard lk(mu_);
    // A checkpoint written before keys were masked may hold credentials:
    // they are hidden as a new record's are, and the file written again.
    rings_.Restore(std::move(**loaded), [&](Bucket& b) { masked += MaskPanelKeys(b.Panels); });
    std::lock_guard hk(health_mu_);
    health_.CheckpointLoaded = true;
  }
  if (masked > 0) saveCheckpoint();
  return {};
}

void Engine::saveCheckpoint() {
  if (!opts_.CheckpointEnabled || opts_.CheckpointPath.empty()) return;
  Status s;
  {
    std::lock_guard lk(mu_);
    s = SaveRings(*opts_.Files, opts_.CheckpointPath, &rings_, kRingCheckpointLimit);
  }
  if (!s) {
    log_->Printf("webstats: checkpoint save: {}", s.error());
    return;
  }
  std::lock_guard hk(health_mu_);
  health_.CheckpointSavedAt = clock_.Now();
}

std::vector<std::string> Engine::logPaths() const {
  if (!opts_.LogPaths.empty()) return opts_.LogPaths;
  if (opts_.DiscoverLogPaths) return opts_.DiscoverLogPaths();
  return StandardLogPaths({}, {});
}

void Engine::observeRecord(const Record& r, Observation* out) const {
  BuildObservationInto(r, geo_.get(), out);
}

BucketOptions Engine::bucketOptionsLocked() const {
  BucketOptions bo;
  bo.topK = opts_.TopK;
  bo.trackVisitors = true;
  bo.visitorPrecision = 8;
  bo.hllPrecision = 12;
  bo.shed = shed_;
  return bo;
}

void Engine::ObserveChunk(std::vector<Record>& records, std::size_t n, const BucketOptions& bo,
                          std::vector<Observation>* obs) {
  if (n == 0) return;
  if (obs->size() < n) obs->resize(n);
  for (std::size_t i = 0; i < n; ++i) observeRecord(records[i], &(*obs)[i]);
  bool future = false;
  TimePoint after;
  {
    std::lock_guard lk(mu_);
    int64_t before = rings_.FutureDropped();
    rings_.ObserveBatch(bo, std::span<const Observation>(obs->data(), n));
    future = rings_.FutureDropped() != before;
    after = rings_.clock().Now();
  }
  if (future) LogFutureRecords(records, n, after);
}

// The rings took their time during the batch, before now: a record beyond
// now's limit is certain to have been dropped, so no line names a record
// that was counted.
void Engine::LogFutureRecords(const std::vector<Record>& records, std::size_t n, TimePoint now) {
  if (now >= TimePoint::max() - kMaxFutureSkew) return;
  TimePoint limit = now + kMaxFutureSkew;
  for (std::size_t i = 0; i < n; ++i) {
    const Record& r = records[i];
    if (r.Time <= limit || !future_logged_.insert(r.Source).second) continue;
    log_->Printf(
        "webstats: {}: dropped a record dated {}, more than {} minutes ahead of the clock ({}); "
        "further ones are counted in health only",
        r.Source, FormatRFC3339Nano(r.Time), kMaxFutureSkew.count(), FormatRFC3339Nano(now));
  }
}

IngestStats Engine::IngestOnce(const Context& ctx) {
  TimePoint start = clock_.Now();
  auto steady_start = std::chrono::steady_clock::now();
  std::vector<std::string> paths = logPaths();
  BucketOptions bo;
  {
    std::lock_guard lk(mu_);
    bo = bucketOptionsLocked();
  }
  IngestStats st;
  std::vector<Record> records(kChunkRecords);
  std::vector<Observation> obs;  // reused from chunk to chunk, as the records are
  std::vector<std::size_t> large;
  std::size_t n = 0, chunk_bytes = 0;
  auto flush = [&] {
    ObserveChunk(records, n, bo, &obs);
    for (std::size_t i : large) {
      records[i] = Record{};
      if (i < obs.size()) obs[i] = Observation{};
    }
    large.clear();
    n = 0;
    chunk_bytes = 0;
  };
  const ReadStats rs = reader_.Read(
      paths,
      [&](std::string_view line, const std::string& path) {
        ++st.Lines;
        Record& r = records[n];
        auto s = parser_.ParseLineInto(line, &r);
        if (line.size() > kLargeLine) large.push_back(n);
        if (!s) {
          if (IsSkipLine(s.error()))
            ++st.Skipped;
          else
            ++st.ParseErrors;
          return;
        }
        if (r.Time == kNoTime) {
          ++st.Dropped;
          return;
        }
        // The keys leave the node and stay in the rings: no credential enters.
        MaskRequestKeys(&r);
        r.Source = path;
        ++st.Parsed;
        ++n;
        chunk_bytes += line.size();
        if (n == kChunkRecords || chunk_bytes >= kChunkBytes) {
          flush();
          // Everything read so far is counted: an ended context may stop the
          // pass here, and the next pass goes on from this line.
          if (ctx.Done()) reader_.EndPass();
        }
      },
      &ctx);
  if (auto saved = reader_.Save(); !saved) log_->Printf("webstats: reader: {}", saved.error());
  flush();
  int64_t newly_refused = 0;
  for (const RefusedFile& f : rs.Refused) {
    if (!refusal_logged_.insert(f.Path).second) continue;
    ++newly_refused;
    log_->Print(f.Reason);
  }
  if (!refusal_logged_.empty() || !future_logged_.empty()) {
    // A file that leaves the list and comes back later is a new file.
    std::set<std::string_view> followed(paths.begin(), paths.end());
    auto gone = [&](const std::string& p) { return followed.count(p) == 0; };
    std::erase_if(refusal_logged_, gone);
    std::erase_if(future_logged_, gone);
  }
  st.Read = rs;
  int64_t expired = 0;
  {
    std::lock_guard lk(mu_);
    expired = rings_.ExpireLive(clock_.Now());
  }
  // Freed buckets leave pages glibc keeps for later unless asked; a burst's
  // worth goes back to the system (a few seconds' buckets are not worth the
  // walk over the heap).
  if (expired >= kReleaseAfterExpiry) malloc_trim(0);
  enforceMemoryCeiling();
  st.Duration = std::chrono::steady_clock::now() - steady_start;
  {
    std::lock_guard hk(health_mu_);
    health_.LinesParsedTotal += st.Parsed;
    health_.ParseErrorsTotal += st.ParseErrors;
    health_.LinesDroppedTotal += st.Dropped;
    health_.ParseLagLines = rs.LagLines;
    health_.LogFilesWatched = rs.Files;
    health_.Rotations += rs.Rotations;
    health_.Truncations += rs.Truncations;
    health_.LogFilesRefusedTotal += newly_refused;
    health_.LastIngestAt = start;
    health_.LastIngestMs =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(st.Duration).count()) /
        1000.0;
  }
  return st;
}

void Engine::enforceMemoryCeiling() {
  int64_t limit = opts_.MaxMemoryMB * 1048576;
  if (limit <= 0) return;
  std::lock_guard lk(mu_);
  int64_t est = rings_.MemoryBytes();
  std::vector<PanelID> order = SheddablePanels();
  if (est > limit) {
    for (const PanelID& p : order) {
      if (est <= limit) break;
      if (shed_.count(p) > 0) continue;
      shed_.insert(p);
      rings_.Shed(p);
      log_->Printf("webstats: memory ceiling {} MB exceeded ({} bytes) — shedding panel {}",
                   opts_.MaxMemoryMB, est, p);
      est = rings_.MemoryBytes();
    }
    return;
  }
  if (est < limit / 2) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (shed_.erase(*it) > 0) {
        log_->Printf("webstats: memory recovered — resuming panel {}", *it);
        return;
      }
    }
  }
}

nv::Result<webstats::Result> Engine::Resolve(const Context& ctx, Query q) {
  if (!opts_.Enabled) return Fail(ErrEngineDisabled());
  {
    std::unique_lock lk(sem_mu_);
    while (sem_free_ <= 0) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(Context::CanceledError()));
      sem_cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    --sem_free_;
  }
  nv::Result<webstats::Result> r;
  {
    std::lock_guard lk(mu_);
    r = webstats::Resolve(rings_, clock_.Now(), shed_, std::move(q));
  }
  {
    std::lock_guard lk(sem_mu_);
    ++sem_free_;
  }
  sem_cv_.notify_one();
  return r;
}

nv::Result<Overall> Engine::Overview(const Context& ctx, const Window& window) {
  Query q;
  q.Panel = "overall";
  q.Window = window;
  auto r = Resolve(ctx, std::move(q));
  if (!r) return Fail(r.error());
  return r->Overall.value_or(Overall{});
}

webstats::Health Engine::Health() {
  webstats::Health h;
  {
    std::lock_guard hk(health_mu_);
    h = health_;
  }
  {
    std::lock_guard lk(mu_);
    h.RingsMemoryBytes = rings_.MemoryBytes();
    h.LinesFutureDroppedTotal = rings_.FutureDropped();
    h.PanelsShed.assign(shed_.begin(), shed_.end());
  }
  std::sort(h.PanelsShed.begin(), h.PanelsShed.end());
  h.Subscribers = Subscribers();
  return h;
}

nv::Result<Snapshot> Engine::buildSnapshot(const Window& window,
                                           const std::vector<PanelID>& panels) {
  std::lock_guard lk(mu_);
  TimePoint t = clock_.Now();
  Query q;
  q.Panel = "overall";
  q.Window = window;
  q.IncludeSeries = true;
  // The overall totals and the requests panel merge the same counters; the
  // cache shares that one merge and holds nothing else, so a snapshot keeps
  // at most one merged panel beyond what a single query keeps.
  MergeCache requests_merge;
  auto r = webstats::Resolve(rings_, t, shed_, q, &requests_merge);
  if (!r) return Fail(r.error());
  Snapshot s;
  s.GeneratedAt = t;
  s.EngineVersion = std::string(kEngineVersion);
  s.Window = window;
  if (r->Overall) s.Overall = *r->Overall;
  s.Series = std::move(r->Series);
  for (const PanelID& id : panels) {
    if (id == "overall") continue;
    Query pq;
    pq.Panel = id;
    pq.Window = window;
    auto pr = webstats::Resolve(rings_, t, shed_, pq, id == "requests" ? &requests_merge : nullptr);
    if (pr) s.Panels[id] = std::move(*pr);
  }
  return s;
}

void Engine::writeRuntimeSnapshots() {
  if (opts_.RuntimeDir.empty()) return;
  TimePoint cycle = clock_.Now();
  std::vector<PanelID> panels = ImplementedPanels();
  for (const Window& w : opts_.SnapshotWindows) {
    auto snap = buildSnapshot(w, panels);
    if (!snap) continue;
    if (auto s = WriteRuntimeSnapshot(*opts_.Files, opts_.RuntimeDir, *snap); !s) {
      log_->Printf("webstats: snapshot write: {}", s.error());
      return;
    }
    // Not a panel file: the cycle goes on, but the failure is said.
    if (w == "24h") {
      if (auto s = WriteRuntimeOverall(*opts_.Files, opts_.RuntimeDir, snap->Overall); !s)
        log_->Printf("webstats: overall write: {}", s.error());
    }
  }
  if (auto s = WriteRuntimeHealth(*opts_.Files, opts_.RuntimeDir, Health()); !s)
    log_->Printf("webstats: health write: {}", s.error());
  std::lock_guard hk(health_mu_);
  health_.LastSnapshotAt = cycle;
}

nv::Result<uint64_t> Engine::AddPushTarget(std::shared_ptr<PushTarget> t) {
  if (!opts_.Enabled) return Fail(ErrEngineDisabled());
  std::lock_guard lk(subs_mu_);
  if (static_cast<int>(subs_.size()) >= kMaxSubscribers)
    return Fail(Error("webstats: subscriber limit reached", ErrorCode::kUnavailable));
  uint64_t id = ++next_id_;
  subs_[id] = std::move(t);
  return id;
}

void Engine::detach(uint64_t id) {
  std::lock_guard lk(subs_mu_);
  subs_.erase(id);
}

int Engine::Subscribers() const {
  std::lock_guard lk(subs_mu_);
  return static_cast<int>(subs_.size());
}

namespace {

// One broadcast's snapshots, keyed by window and panel list; a failure is
// remembered too, so nothing is built twice in one tick.
class TickSnapshots : public SnapshotSource {
 public:
  explicit TickSnapshots(Engine& e) : e_(e) {}

  std::shared_ptr<const Snapshot> Get(const Window& window,
                                      const std::vector<PanelID>& panels) override {
    std::string list;
    for (const PanelID& p : panels) list += p + ',';
    auto [it, fresh] = built_.try_emplace(std::make_pair(window, std::move(list)));
    if (!fresh) return it->second;
    auto snap = e_.buildSnapshot(window, panels);
    if (!snap) return nullptr;
    snap->Health = e_.Health();
    it->second = std::make_shared<const Snapshot>(std::move(*snap));
    return it->second;
  }

 private:
  Engine& e_;
  // By window and the panel ids each followed by ",".
  std::map<std::pair<Window, std::string>, std::shared_ptr<const Snapshot>> built_;
};

}  // namespace

void Engine::broadcast() {
  std::vector<std::shared_ptr<PushTarget>> targets;
  {
    std::lock_guard lk(subs_mu_);
    for (auto& [id, t] : subs_) targets.push_back(t);
  }
  if (targets.empty()) return;
  TimePoint now = clock_.Now();
  TickSnapshots snapshots(*this);
  for (auto& t : targets) t->Push(snapshots, now);
}

void Engine::Run(const Context& ctx) {
  if (!opts_.Enabled) return;
  // A Close that gave up waiting must not free the engine under Run.
  std::shared_ptr<Engine> self = shared_from_this();
  Context ended = Context::Background().WithCancel();
  {
    std::lock_guard lk(run_mu_);
    if (done_ || running_) return;
    running_ = true;
    run_thread_ = std::this_thread::get_id();
    run_ended_ = ended;
  }
  // Close ends the loop's waits through this context.
  Context run = ctx.WithCancel();
  {
    std::lock_guard lk(run_mu_);
    run_wait_ = run;
    if (done_) run.Cancel();
  }
  log_->Printf("webstats: engine started: rings={}/{}/{}/{} top_k={} max_memory={}MB",
               opts_.RingLiveSlots, opts_.RingMinuteSlots, opts_.RingHourSlots, opts_.RingDaySlots,
               opts_.TopK, opts_.MaxMemoryMB);
  IngestOnce(run);
  using steady = std::chrono::steady_clock;
  auto push_every = std::chrono::milliseconds(opts_.PushIntervalMs);
  auto now = clock_.SteadyNow();
  steady::time_point next_ingest = now + opts_.IngestInterval;
  steady::time_point next_snapshot = now + opts_.SnapshotInterval;
  steady::time_point next_checkpoint = now + opts_.CheckpointInterval;
  steady::time_point next_push = now + push_every;
  auto due = [](steady::time_point& next, std::chrono::nanoseconds every, steady::time_point t) {
    if (t < next) return false;
    next = t + std::chrono::duration_cast<steady::duration>(every);
    return true;
  };
  bool by_close = false;
  for (;;) {
    clock_.WaitUntil(run, std::min({next_ingest, next_snapshot, next_checkpoint, next_push}));
    {
      std::lock_guard lk(run_mu_);
      if (done_) {
        by_close = true;
        break;
      }
    }
    if (ctx.Done()) break;
    now = clock_.SteadyNow();
    if (due(next_ingest, opts_.IngestInterval, now)) IngestOnce(run);
    if (due(next_snapshot, opts_.SnapshotInterval, now)) writeRuntimeSnapshots();
    if (due(next_checkpoint, opts_.CheckpointInterval, now)) saveCheckpoint();
    if (due(next_push, push_every, now)) broadcast();
  }
  saveCheckpoint();
  if (!by_close) log_->Print("webstats: engine stopping");
  {
    std::lock_guard lk(run_mu_);
    running_ = false;
  }
  ended.Cancel();
}

void Engine::Close() {
  Context run_ended;
  bool wait = false;
  {
    std::lock_guard lk(run_mu_);
    done_ = true;
    run_wait_.Cancel();
    wait = running_ && run_thread_ != std::this_thread::get_id();
    run_ended = run_ended_;
  }
  // Run writes its final checkpoint before it returns; the databases and
  // subscriptions it uses are closed after that, or once the wait is over
  // (lookups in closed databases find nothing, a closed subscription takes
  // no snapshot).
  if (wait && !clock_.WaitUntil(run_ended, clock_.SteadyNow() + kEngineCloseWait)) {
    log_->Printf("webstats: engine did not stop within {}s; closing without waiting for it",
                 kEngineCloseWait.count());
  }
  std::map<uint64_t, std::shared_ptr<PushTarget>> subs;
  {
    std::lock_guard lk(subs_mu_);
    subs.swap(subs_);
  }
  for (auto& [id, t] : subs) t->CloseChannel();
  if (geo_) (void)geo_->Close();
}

}  // namespace nv::webstats
