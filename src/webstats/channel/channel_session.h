// One session of the statistics channel: the writer queue and its task, the
// ping task, the reader with line framing and dispatch, query tasks and the
// push forwarder. Every task a session starts is joined before Run returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "webstats/channel/channel.h"
#include "webstats/channel/frames.h"
#include "webstats/channel/subscriptions.h"

namespace nv::webstats {

class Session {
 public:
  // websocket selects the log line and the read deadline; the transport is
  // closed when parent ends, so a blocked read returns at once.
  Session(Channel& ch, std::unique_ptr<Transport> transport, bool websocket, const Context& parent,
          std::string peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hello, then the reader until the session ends; clean-up joins every task.
  Status Run();

  // Queues an encoded frame, waiting for room while ctx is live.
  Status sendReliable(const Context& ctx, const std::string& line);
  // Queues without waiting; a frame over the ceiling or a full queue is
  // dropped and counted.
  void sendDroppable(const std::string& line);
  template <typename F>
  Status SendFrame(const Context& ctx, const F& f) {
    auto line = EncodeFrame(f);
    if (!line) return Fail(line.error());
    return sendReliable(ctx, *line);
  }

  // Lines of the receive buffer: complete lines go to the dispatcher, the
  // unterminated tail waits; a tail longer than the bound ends the session.
  // What one read's frames cost the node is bounded by its bytes: the
  // subscription is changed once per read, to what its last subscribe or
  // unsubscribe asks, and its undecodable lines are logged once.
  Status Feed(std::string_view bytes);
  void handleLine(std::string_view line);

  // Queries. handleQuery runs on the reader: it takes a query slot or
  // refuses the query at once, waiting for room in the writer queue as a pong
  // does, so a peer that floods queries and reads nothing is no longer read
  // rather than given a task per query. With a slot, answerQuery runs on a
  // query worker (validation, execution, fitting, the answer), which frees
  // the slot when done. Workers start as queries need them, at most one per
  // slot, and end with the session.
  void handleQuery(const Context& ctx, QueryFrame f);
  void answerQuery(const Context& ctx, const QueryFrame& f);
  nv::Result<ResultFrame> executeQuery(const Context& ctx, const QueryFrame& f);
  ResultFrame fitResultFrame(ResultFrame f);

  // Subscriptions.
  void handleSubscribe(const SubscribeFrame& f);
  void closeSubscription();

  const Context& context() const { return ctx_; }
  TimePoint Now() const { return ch_.now().Now(); }
  int64_t pings() const { return pings_.load(); }
  std::size_t BufferedBytes() const { return rbuf_.size(); }
  // The bound on unterminated inbound bytes: twice the frame ceiling.
  std::size_t MaxBufferBytes() const;

 private:
  void WriterLoop();
  void PingLoop();
  Status ReaderLoop();
  void StartTask(std::function<void()> fn);
  void ReapTasks(bool all);
  void StartQuery(std::function<void()> job);
  void QueryWorker();
  void StopQueryWorkers();
  void forwardPushes(std::shared_ptr<Subscription> sub);
  bool TryAcquireSlot();
  void ReleaseSlot();

  Channel& ch_;
  std::unique_ptr<Transport> transport_;
  bool websocket_;
  std::string peer_;
  Context ctx_;
  uint64_t close_on_done_ = 0;
  std::mutex cb_mu_;  // guards cb_dead_ and runs of the close callback
  bool cb_dead_ = false;

  std::mutex q_mu_;  // guards queue_
  std::condition_variable q_cv_;
  std::deque<std::string> queue_;
  std::size_t capacity_;

  std::atomic<int> slots_used_{0};
  int slots_;

  std::mutex work_mu_;  // guards work_, workers_, busy_, stop_workers_
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> work_;  // at most one job per taken slot
  std::vector<std::jthread> workers_;
  std::size_t busy_ = 0;  // workers running a job
  bool stop_workers_ = false;

  std::mutex sub_mu_;  // guards sub_
  std::shared_ptr<Subscription> sub_;

  // State of the read being dispatched (reader task only): the last
  // subscription change its frames asked for (a subscribe frame, or none for
  // an unsubscribe), and its undecodable lines after the first.
  std::optional<std::optional<SubscribeFrame>> sub_change_;
  int64_t drops_in_read_ = 0;

  std::atomic<int64_t> pings_{0};
  std::string rbuf_;

  std::jthread writer_;
  std::jthread pinger_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace nv::webstats
