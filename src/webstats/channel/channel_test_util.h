// Test doubles for the channel: an in-memory transport and an engine whose
// answers the test decides.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "webstats/channel/channel.h"

namespace nv::webstats::testutil {

// What the gateway side of an in-memory connection sees and controls.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbound;   // chunks the node reads
  std::vector<std::string> written;  // frames the node wrote
  bool closed = false;
  bool stall_writes = false;
  int write_attempts = 0;
  bool honor_deadline = true;  // false: reads wait as long as it takes
  std::optional<Error> read_error;
  std::optional<Error> write_error;

  void Push(std::string chunk) {
    std::lock_guard lk(mu);
    inbound.push_back(std::move(chunk));
    cv.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  // Waits until pred(written) holds; the limit only keeps a broken test
  // from hanging, so it is generous for loaded and sanitized runs.
  bool WaitWritten(const std::function<bool(const std::vector<std::string>&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(written); });
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return closed; });
  }
};

class MemTransport : public Transport {
 public:
  explicit MemTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  Status Write(const Context&, std::string_view frame) override {
    std::unique_lock lk(w_->mu);
    ++w_->write_attempts;
    w_->cv.notify_all();
    w_->cv.wait(lk, [&] { return w_->closed || !w_->stall_writes; });
    if (w_->closed) return Fail(Error("write: use of closed network connection"));
    if (w_->write_error) return Fail(*w_->write_error);
    w_->written.emplace_back(frame);
    w_->cv.notify_all();
    return {};
  }
  nv::Result<std::string> Read(const Context&, std::chrono::nanoseconds timeout) override {
    std::unique_lock lk(w_->mu);
    auto ready = [&] { return w_->closed || w_->read_error || !w_->inbound.empty(); };
    bool ok = true;
    if (w_->honor_deadline)
      ok = w_->cv.wait_for(lk, timeout, ready);
    else
      w_->cv.wait(lk, ready);
    if (!ok) return Fail(Error("read: i/o timeout", ErrorCode::kTimeout));
    if (w_->closed) return Fail(Error("read: use of closed network connection"));
    if (w_->inbound.empty()) return Fail(*w_->read_error);
    std::string s = std::move(w_->inbound.front());
    w_->inbound.pop_front();
    return s;
  }
  void Close() override {
    std::lock_guard lk(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<Wire> w_;
};

class FakeEngine : public ChannelEngine {
 public:
  bool enabled = true;
  webstats::Health health;
  std::function<nv::Result<webstats::Result>(const Context&, const Query&)> resolve;
  std::function<nv::Result<Overall>(const Context&, const Window&)> overview;

  std::mutex mu;  // guards queries, subs, detached
  std::vector<Query> queries;
  std::vector<std::shared_ptr<Subscription>> subs;
  int detached = 0;
  std::optional<Error> subscribe_error;

  bool Enabled() const override { return enabled; }
  webstats::Health Health() override { return health; }
  int64_t TopK() const override { return 500; }
  std::chrono::milliseconds PushInterval() const override { return {}; }
  nv::Result<webstats::Result> Resolve(const Context& ctx, Query q) override {
    {
      std::lock_guard lk(mu);
      queries.push_back(q);
    }
    if (resolve) return resolve(ctx, q);
    webstats::Result r;
    r.Panel = q.Panel;
    r.Window = q.Window;
    return r;
  }
  nv::Result<Overall> Overview(const Context& ctx, const Window& w) override {
    if (overview) return overview(ctx, w);
    Overall o;
    o.Window = w;
    o.TotalRequests = 7;
    return o;
  }
  // Tests offer snapshots to the subscriptions themselves.
  nv::Result<Snapshot> buildSnapshot(const Window& w, const std::vector<PanelID>&) override {
    Snapshot s;
    s.Window = w;
    return s;
  }
  nv::Result<uint64_t> AddPushTarget(std::shared_ptr<PushTarget> t) override {
    std::lock_guard lk(mu);
    if (subscribe_error) return Fail(*subscribe_error);
    subs.push_back(std::dynamic_pointer_cast<Subscription>(t));
    return subs.size();
  }
  void detach(uint64_t) override {
    std::lock_guard lk(mu);
    ++detached;
  }
  std::shared_ptr<Subscription> LastSub() {
    std::lock_guard lk(mu);
    return subs.empty() ? nullptr : subs.back();
  }
};

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  nv::Logger logger{"", [this](std::string_view l) {
                      std::lock_guard lk(mu);
                      lines.emplace_back(l);
                    }};
  bool Has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

// The threads of this process (entries of /proc/self/task).
inline int ProcessThreads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The resident set of this process in bytes (VmRSS).
inline int64_t ProcessRSSBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// The highest thread count and resident set seen while it lives, sampled on
// a thread of its own (one more thread than the process would have).
class PeakSampler {
 public:
  PeakSampler() : runner_([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    if (!runner_.joinable()) return;
    runner_.request_stop();
    runner_.join();
    Sample();
  }
  int Threads() const { return threads_.load(); }
  int64_t RSS() const { return rss_.load(); }

 private:
  void Sample() {
    int t = ProcessThreads();
    int64_t r = ProcessRSSBytes();
    if (t > threads_.load()) threads_.store(t);
    if (r > rss_.load()) rss_.store(r);
  }
  std::atomic<int> threads_{0};
  std::atomic<int64_t> rss_{0};
  std::jthread runner_;
};

}  // namespace nv::webstats::testutil
