/*
 * Tests Logger with a ManualClock and sinks that capture lines. They cover the line layout, the
 * escaping that stops outside text from ending or forging a line, lines staying whole under
 * concurrent calls, and FdSink writing through a pipe.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::vector<std::string> lines;
  // The lambda captures this, so the Captured must outlive every logger that holds its sink.
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// 2023-11-14 22:13:20 UTC.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(Logger, LineFormat) {
  ManualClock clock(kT0 + 999ms);
  Captured got;
  Logger log(std::string(Logger::kDefaultPrefix), got.sink(), &clock);
  log.Printf("heartbeat failed (will retry): {}", Error("connection refused"));
  // Fifty days forward: 16 days reach Nov 30, 31 more reach Dec 31 and 3 more give 2024/01/03, at
  // the same time of day.
  clock.Advance(3600s * 24 * 50);
  log.Print("REJECTED config v7: bad signature\n");
  // An empty message still yields a full line, which ends with the space after the stamp.
  log.Print("");
  ASSERT_EQ(got.lines.size(), 3u);
  // The second shown is the one that has begun, never rounded up.
  EXPECT_EQ(
      got.lines[0],
      "nv-node-agent 2023/11/14 22:13:20 heartbeat failed (will retry): connection refused\n");
  EXPECT_EQ(got.lines[1], "nv-node-agent 2024/01/03 22:13:20 REJECTED config v7: bad signature\n");
  EXPECT_EQ(got.lines[2], "nv-node-agent 2024/01/03 22:13:20 \n");

  // Both loggers feed the same Captured; the prefix is written exactly as given, with no separator
  // added.
  Logger other("x: ", got.sink(), &clock);
  other.Print("m");
  EXPECT_EQ(got.lines.back(), "x: 2024/01/03 22:13:20 m\n");
}

TEST(Logger, OutsideInputCannotForgeLines) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text, ünïcode 日本 kept", "plain text, ünïcode 日本 kept"},
      {"a\nnv-node-agent 2020/01/01 00:00:00 forged",
       "a\\nnv-node-agent 2020/01/01 00:00:00 forged"},
      {"cr\rlf\n", "cr\\rlf"},  // one trailing newline belongs to the line
      {"two\n\n", "two\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 nel \xc2\x9b csi", "c1 \\u0085 nel \\u009b csi"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad \xff\xfe utf8 \xe6\x97", "bad \\xff\\xfe utf8 \\xe6\\x97"},
      {"back\\slash kept", "back\\slash kept"},
  };
  ManualClock clock(kT0);
  for (const auto& c : cases) {
    Captured got;
    Logger log("p ", got.sink(), &clock);
    log.Print(c.in);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "p 2023/11/14 22:13:20 " + c.want + "\n") << c.in;
    // Exactly one newline shows that the logger's own line end is the only one in the line.
    EXPECT_EQ(std::count(got.lines[0].begin(), got.lines[0].end(), '\n'), 1);
  }
}

TEST(Logger, ConcurrentCallsNeverInterleave) {
  // The sink itself is not thread-safe and splits each line into many small
  // writes: only the logger's serialisation keeps lines whole.
  std::string out;
  // The sink appends one character at a time and yields at each space, so other threads get a
  // chance to run in the middle of a line.
  Logger::Sink sink = [&out](std::string_view line) {
    for (char c : line) {
      out += c;
      if (c == ' ') std::this_thread::yield();
    }
  };
  ManualClock clock(kT0);
  Logger log("nv-node-agent ", sink, &clock);
  constexpr int kThreads = 8, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; ++i) log.Printf("worker {} message {} of many words", t, i);
      });
    }
  }
  std::istringstream in(out);
  // A line put together from two messages, or with one message split, fails this pattern.
  std::regex shape(R"(nv-node-agent 2023/11/14 22:13:20 worker \d message \d+ of many words)");
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  // 8 × 200 = 1600 lines: none lost and none merged.
  EXPECT_EQ(n, kThreads * kEach);
}

TEST(Logger, FdSinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ManualClock clock(kT0);
  {
    Logger log("nv-node-agent ", FdSink(fds[1]), &clock);
    log.Print("first");
    log.Print("second\nline");
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // The reads continue until end of file, which arrives only because the write end was closed.
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  EXPECT_EQ(got,
            "nv-node-agent 2023/11/14 22:13:20 first\n"
            "nv-node-agent 2023/11/14 22:13:20 second\\nline\n");
}

}  // namespace
}  // namespace nv
