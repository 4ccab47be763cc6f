#include "webstats/channel/channel_session.h"

#include <algorithm>

#include "base/text.h"
#include "webstats/counters/catalog.h"

namespace nv::webstats {

namespace {
constexpr std::chrono::milliseconds kWakePeriod{50};
}  // namespace

Session::Session(Channel& ch, std::unique_ptr<Transport> transport, bool websocket,
                 const Context& parent, std::string peer)
    : ch_(ch),
      transport_(std::move(transport)),
      websocket_(websocket),
      peer_(std::move(peer)),
      ctx_(parent.WithCancel()),
      capacity_(static_cast<std::size_t>(std::max(1, ch.options().WriteBuffer))),
      slots_(std::max(1, ch.options().MaxConcurrentQueries)) {
  // Ending the session (or the agent) closes the connection at once, so a
  // blocked read or write returns instead of waiting for the peer.
  Transport* t = transport_.get();
  // Callbacks may run on a thread that holds q_mu_ (a deadline fires when it is
  // polled), so they never take it; waits on q_cv_ also wake on a short period.
  close_on_done_ = ctx_.OnDone([this, t] {
    std::lock_guard lk(cb_mu_);
    if (cb_dead_) return;
    t->Close();
    q_cv_.notify_all();
  });
}

Session::~Session() {
  ctx_.Cancel();
  ctx_.RemoveOnDone(close_on_done_);
  {
    // A cancellation on another thread may still be running the callback.
    std::lock_guard lk(cb_mu_);
    cb_dead_ = true;
  }
  if (writer_.joinable()) writer_.join();
  if (pinger_.joinable()) pinger_.join();
  closeSubscription();
  StopQueryWorkers();
  ReapTasks(true);
  transport_->Close();
}

std::size_t Session::MaxBufferBytes() const {
  return static_cast<std::size_t>(ch_.maxFrameBytes()) * 2;
}

Status Session::sendReliable(const Context& ctx, const std::string& line) {
  int64_t ceiling = ch_.maxFrameBytes();
  if (static_cast<int64_t>(line.size()) > ceiling)
    return Fail(Errorf("webstats channel: outbound frame {} bytes exceeds ceiling {}", line.size(),
                       ceiling));
  uint64_t wake = ctx.OnDone([this] { q_cv_.notify_all(); });
  std::unique_lock lk(q_mu_);
  // A deadline fires no callback by itself, so the wait also wakes to look at it.
  while (!(ctx.Done() || ctx_.Done() || queue_.size() < capacity_))
    q_cv_.wait_for(lk, std::min<Context::Duration>(ctx.Remaining(), kWakePeriod));
  if (ctx.Done() || ctx_.Done()) {
    lk.unlock();
    ctx.RemoveOnDone(wake);
    return Fail(ctx.Err().value_or(ctx_.Err().value_or(Context::CanceledError())));
  }
  queue_.push_back(line);
  lk.unlock();
  q_cv_.notify_all();
  ctx.RemoveOnDone(wake);
  return {};
}

void Session::sendDroppable(const std::string& line) {
  if (static_cast<int64_t>(line.size()) > ch_.maxFrameBytes()) {
    ch_.dropped_pushes_.fetch_add(1);
    return;
  }
  {
    std::lock_guard lk(q_mu_);
    if (queue_.size() >= capacity_ || ctx_.Done()) {
      ch_.dropped_pushes_.fetch_add(1);
      return;
    }
    queue_.push_back(line);
  }
  q_cv_.notify_all();
}

void Session::WriterLoop() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lk(q_mu_);
      while (!ctx_.Done() && queue_.empty()) q_cv_.wait_for(lk, kWakePeriod);
      if (ctx_.Done()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    q_cv_.notify_all();
    if (auto s = transport_->Write(ctx_, frame); !s) {
      transport_->Close();
      ctx_.Cancel();
      return;
    }
  }
}

void Session::PingLoop() {
  auto every = ch_.options().PingInterval.count() > 0
                   ? ch_.options().PingInterval
                   : std::chrono::nanoseconds(std::chrono::seconds(ch_.options().PingSeconds));
  const Clock& clock = ch_.now();
  auto next = clock.SteadyNow() + every;
  for (;;) {
    if (clock.WaitUntil(ctx_, next)) return;
    next += every;
    PingFrame p;
    p.Type = "ping";
    p.Ts = FrameTimestamp(Now());
    (void)SendFrame(ctx_, p);
    int64_t n = pings_.fetch_add(1) + 1;
    if (n % 3 == 0) {
      HealthFrame h;
      h.Type = "health";
      h.GeneratedAt = FrameTimestamp(Now());
      h.Health = HealthPayloadFrom(ch_.options().Engine->Health());
      (void)SendFrame(ctx_, h);
    }
  }
}

Status Session::Feed(std::string_view bytes) {
  // What earlier reads left holds no line feed: only the new bytes are
  // searched, so a line that arrives a byte a read costs its length once,
  // never its square.
  std::size_t searched = rbuf_.size();
  rbuf_.append(bytes);
  std::size_t start = 0;
  sub_change_.reset();
  drops_in_read_ = 0;
  for (;;) {
    std::size_t nl = rbuf_.find('\n', std::max(start, searched));
    if (nl == std::string::npos) break;
    std::string_view line = TrimSpace(std::string_view(rbuf_).substr(start, nl - start));
    start = nl + 1;
    if (!line.empty()) handleLine(line);
  }
  rbuf_.erase(0, start);
  if (drops_in_read_ > 1) {
    ch_.log().Printf("webstats channel: drop inbound frame: {} more in the same read",
                     drops_in_read_ - 1);
  }
  // Each change registers with the engine and starts a forwarder: a read
  // that repeats them pays for the last one only.
  if (sub_change_) {
    if (*sub_change_)
      handleSubscribe(**sub_change_);
    else
      closeSubscription();
    sub_change_.reset();
  }
  if (rbuf_.size() > MaxBufferBytes())
    return Fail(Errorf("webstats channel: inbound line exceeds {} bytes without a line feed",
                       MaxBufferBytes()));
  return {};
}

Status Session::ReaderLoop() {
  auto every = ch_.options().PingInterval.count() > 0
                   ? ch_.options().PingInterval
                   : std::chrono::nanoseconds(std::chrono::seconds(ch_.options().PingSeconds));
  for (;;) {
    if (ctx_.Done()) return Fail(*ctx_.Err());
    auto bytes = transport_->Read(ctx_, every * 3);
    if (!bytes) {
      if (ctx_.Done()) return Fail(*ctx_.Err());
      return Fail(bytes.error());
    }
    if (bytes->empty()) continue;
    if (auto s = Feed(*bytes); !s) return s;
  }
}

void Session::handleLine(std::string_view line) {
  auto in = DecodeFrameInbound(line);
  if (!in) {
    if (drops_in_read_++ == 0)
      ch_.log().Printf("webstats channel: drop inbound frame: {}", in.error().message());
    return;
  }
  if (in->Ping) {
    PongFrame p;
    p.Type = "pong";
    p.Ts = in->Ping->Ts;
    (void)SendFrame(ctx_, p);
  } else if (in->Query) {
    handleQuery(ctx_, std::move(*in->Query));
  } else if (in->Subscribe) {
    sub_change_.emplace(std::move(*in->Subscribe));
  } else if (in->Unsubscribe) {
    sub_change_.emplace(std::nullopt);
  }
}

void Session::StartTask(std::function<void()> fn) {
  ReapTasks(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasks_mu_);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Session::StartQuery(std::function<void()> job) {
  {
    std::lock_guard lk(work_mu_);
    work_.push_back(std::move(job));
    // Jobs and running workers never exceed the slots, nor then do workers.
    if (workers_.size() - busy_ < work_.size()) {
      try {
        workers_.emplace_back([this] { QueryWorker(); });
      } catch (...) {
        work_.pop_back();
        throw;
      }
    }
  }
  work_cv_.notify_one();
}

void Session::QueryWorker() {
  std::unique_lock lk(work_mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stop_workers_ || !work_.empty(); });
    if (work_.empty()) return;
    auto job = std::move(work_.front());
    work_.pop_front();
    ++busy_;
    lk.unlock();
    job();
    lk.lock();
    // The slot goes only once this worker counts as free again, so a query
    // that takes it finds a free worker rather than starting another.
    --busy_;
    ReleaseSlot();
  }
}

void Session::StopQueryWorkers() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lk(work_mu_);
    stop_workers_ = true;
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  // Jobs still queued run on the way out (their sends fail on the ended
  // session) and give their slots back.
  for (auto& w : workers) w.join();
}

void Session::ReapTasks(bool all) {
  std::list<Task> finished;
  {
    std::lock_guard lk(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

void Session::handleSubscribe(const SubscribeFrame& f) {
  closeSubscription();
  SubscribeOptions opts;
  for (const auto& w : f.Windows) {
    if (auto ew = FrameToEngineWindow(w)) AddWindowOnce(&opts.Windows, *ew);
  }
  if (opts.Windows.empty()) opts.Windows = {"live"};
  opts.Interval = std::chrono::milliseconds(f.IntervalMs);
  opts.Buffer = 1;
  auto sub = Subscribe(ch_.options().Engine, std::move(opts));
  if (!sub) {
    ch_.log().Printf("webstats channel: subscribe failed: {}", sub.error().message());
    return;
  }
  {
    std::lock_guard lk(sub_mu_);
    sub_ = *sub;
  }
  StartTask([this, s = *sub] { forwardPushes(s); });
}

void Session::forwardPushes(std::shared_ptr<Subscription> sub) {
  while (auto snap = sub->Next()) {
    auto payload = json::Encode(SnapshotJSON(*snap));
    if (!payload) continue;
    PushFrame p;
    p.Type = "push";
    p.Window = EngineToFrameWindow(snap->Window);
    p.GeneratedAt = FrameTimestamp(snap->GeneratedAt);
    p.Payload = std::move(*payload);
    auto line = EncodeFrame(p);
    if (!line) continue;
    sendDroppable(*line);
  }
}

void Session::closeSubscription() {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lk(sub_mu_);
    sub.swap(sub_);
  }
  if (sub) sub->Close();
}

Status Session::Run() {
  writer_ = std::jthread([this] { WriterLoop(); });
  auto& opts = ch_.options();
  HelloFrame hello;
  hello.Type = "hello";
  hello.NodeID = ch_.NodeID();
  hello.AgentVersion = opts.AgentVersion;
  hello.EngineVersion = std::string(kEngineVersion);
  hello.PanelCatalogVersion = 1;
  for (QueryWindow w : kQueryWindows) hello.Capabilities.Windows.emplace_back(WireName(w));
  hello.Capabilities.Panels = ImplementedPanels();
  hello.Capabilities.TopK = opts.Engine->TopK();
  hello.Capabilities.ExportFormats = {"json", "csv"};
  hello.Capabilities.PushIntervalMsMin = opts.PushIntervalMsMin;
  hello.Health = HealthPayloadFrom(opts.Engine->Health());
  if (auto s = SendFrame(ctx_, hello); !s) {
    ctx_.Cancel();
    writer_.join();
    return Fail(Wrap(s.error(), "hello"));
  }
  ch_.connected_.store(true);
  if (websocket_)
    ch_.log().Printf("webstats channel: connected to {} as node {}", peer_, hello.NodeID);
  else
    ch_.log().Printf("webstats channel: long-poll connected to {} as node {}", peer_, hello.NodeID);
  pinger_ = std::jthread([this] { PingLoop(); });
  Status result = ReaderLoop();
  ctx_.Cancel();
  writer_.join();
  pinger_.join();
  ch_.connected_.store(false);
  closeSubscription();
  StopQueryWorkers();
  ReapTasks(true);
  transport_->Close();
  return result;
}

}  // namespace nv::webstats
