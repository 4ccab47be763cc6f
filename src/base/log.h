// The process log: plain text lines on standard error,
//   "nv-node-agent 2026/01/02 15:04:05 message"
// with the time in UTC and no levels. One call writes exactly one line:
// control characters in the message (which often carries outside input) are
// escaped so they cannot end a line early or forge another.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace nv {

class Logger {
 public:
  // Receives one complete line, newline included. Calls are serialised.
  using Sink = std::function<void(std::string_view line)>;

  static constexpr std::string_view kDefaultPrefix = "nv-node-agent ";

  // Standard error, the default prefix, the wall clock.
  Logger();
  // clock must outlive the logger; nullptr means the wall clock.
  Logger(std::string prefix, Sink sink, const Clock* clock = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // log.Printf("heartbeat failed (will retry): {}", err)
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes msg as one line (a single trailing newline is dropped, as the line
  // gets its own).
  void Print(std::string_view msg);

  // The line Print would write at time t, for tests and for callers that
  // format once and write elsewhere.
  std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view msg) const;

 private:
  std::string prefix_;
  Sink sink_;
  const Clock* clock_;
  std::mutex sink_mu_;  // guards calls into sink_
};

// msg with \n, \r, \t as escapes and other control characters (C0, DEL, C1,
// U+2028/U+2029) and invalid UTF-8 bytes as \xNN / \uNNNN.
std::string EscapeLogText(std::string_view msg);

// A sink that writes each line to a descriptor with one write call.
Logger::Sink FdSink(int fd);

}  // namespace nv
