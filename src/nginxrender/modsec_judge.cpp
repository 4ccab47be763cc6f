// A site's custom rule file judged by ModSecurity's own parser, in a child
// process: the parser is not safe against every text a customer can write,
// and a rule it refuses would fail nginx's check of the whole tree, every
// tenant's apply with it.
#include <fcntl.h>
#include <modsecurity/rules_set.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/exec.h"
#include "base/text.h"
#include "nginxrender/internal.h"

namespace nv::nginxrender {
namespace {

// Longest parser message kept in a warning: it may quote the whole rule.
constexpr std::size_t kMaxMessage = 300;
// Record index that ends a child's answer.
constexpr uint32_t kDone = UINT32_MAX;

// "" when the parser takes the text as one file; else its message.
std::string Parse(const std::string& text) {
  modsecurity::RulesSet* rules = modsecurity::msc_create_rules_set();
  const char* error = nullptr;
  const int n = modsecurity::msc_rules_add(rules, text.c_str(), &error);
  std::string why;
  if (n < 0) why = error != nullptr && *error != '\0' ? error : "refused";
  std::free(const_cast<char*>(error));
  modsecurity::msc_rules_cleanup(rules);
  return why;
}

// The line the parser names ("Line: N"), if any.
std::optional<std::size_t> ParserLine(std::string_view why) {
  constexpr std::string_view kLine = "Line: ";
  const std::size_t at = why.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + kLine.size();
  while (end < why.size() && why[end] >= '0' && why[end] <= '9') ++end;
  auto n = ParseDigits<std::size_t>(why.substr(at + kLine.size(), end - at - kLine.size()));
  return n ? n : std::nullopt;
}

std::size_t Lines(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

struct ChildOut {
  int fd;
  void Record(uint32_t index, std::string_view why) {
    const uint32_t size = static_cast<uint32_t>(why.size());
    std::string r(2 * sizeof(uint32_t), '\0');
    std::memcpy(r.data(), &index, sizeof index);
    std::memcpy(r.data() + sizeof index, &size, sizeof size);
    r += why;
    std::string_view left = r;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

enum class Mode {
  // The entries as one file, as nginx's module loads it: a rule is judged
  // with the rules above it (a repeated id, a second default for a phase).
  // One parse when all are taken; a few more for each one refused.
  kTogether,
  // Each entry alone after the header, one record each in order: finds the
  // entry the parser dies on.
  kAlone,
};

[[noreturn]] void JudgeChild(ChildOut out, Mode mode, const std::string& header,
                             const std::vector<std::string>& entries, std::vector<uint32_t> alive) {
  // The parser's own complaints (a heap check's abort) are not the agent's.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  if (mode == Mode::kAlone) {
    for (uint32_t i : alive) out.Record(i, Parse(header + entries[i]));
    out.Record(kDone, "");
    ::_exit(0);
  }
  auto text_of = [&](std::size_t count) {
    std::string t = header;
    for (std::size_t k = 0; k < count; ++k) t += entries[alive[k]];
    return t;
  };
  for (;;) {
    const std::string why = Parse(text_of(alive.size()));
    if (why.empty()) break;
    // The entry the parser names, when the prefix through it fails and the
    // one before it passes; else the shortest failing prefix, by halves.
    std::size_t culprit = alive.size();
    std::string culprit_why;
    if (auto line = ParserLine(why)) {
      std::size_t last = Lines(header);
      for (std::size_t k = 0; k < alive.size(); ++k) {
        last += Lines(entries[alive[k]]);
        if (*line > last) continue;
        std::string through = Parse(text_of(k + 1));
        if (!through.empty() && Parse(text_of(k)).empty()) {
          culprit = k;
          culprit_why = std::move(through);
        }
        break;
      }
    }
    if (culprit == alive.size()) {
      std::size_t lo = 0, hi = alive.size();  // text_of(lo) passes, text_of(hi) fails
      culprit_why = why;
      while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        std::string w = Parse(text_of(mid));
        if (w.empty()) {
          lo = mid;
        } else {
          hi = mid;
          culprit_why = std::move(w);
        }
      }
      culprit = hi - 1;
    }
    out.Record(alive[culprit], culprit_why);
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(culprit));
  }
  out.Record(kDone, "");
  ::_exit(0);
}

// The parser's message on one line, without the placeholder it gives a
// text that came from no file.
std::string Tidy(std::string why) {
  constexpr std::string_view kNoFile = "File: <<reference missing or not informed>>. ";
  for (std::size_t at = why.find(kNoFile); at != std::string::npos; at = why.find(kNoFile)) {
    why.erase(at, kNoFile.size());
  }
  for (char& c : why) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  why = std::string(TrimSpace(why));
  if (why.size() > kMaxMessage) why = why.substr(0, kMaxMessage) + "...";
  return why;
}

struct Run {
  std::string not_started;             // why no child ran
  bool done = false;                   // the child answered for every entry it was given
  bool timed_out = false;              // it ran out of time
  int status = 0;                      // its wait status
  std::optional<uint32_t> last_alone;  // kAlone: the next entry it owed
};

// Runs one child over `alive`, filling verdicts and `decided` as records
// come.
Run RunChild(Mode mode, const std::string& header, const std::vector<std::string>& entries,
             const std::vector<uint32_t>& alive, std::chrono::milliseconds limit,
             std::vector<std::string>& verdicts, std::vector<bool>& decided) {
  Run run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.not_started = fmt::format("pipe: {}", std::strerror(errno));
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.not_started = fmt::format("fork: {}", std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    JudgeChild(ChildOut{fds[1]}, mode, header, entries, alive);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t next_alone = 0;
  std::string buf;
  for (;;) {
    constexpr std::size_t kHead = 2 * sizeof(uint32_t);
    while (buf.size() >= kHead && !run.done) {
      uint32_t index = 0, size = 0;
      std::memcpy(&index, buf.data(), sizeof index);
      std::memcpy(&size, buf.data() + sizeof index, sizeof size);
      if (buf.size() < kHead + size) break;
      if (index == kDone) {
        run.done = true;
      } else if (index < entries.size()) {
        if (size > 0 || mode == Mode::kTogether) {
          verdicts[index] = Tidy(buf.substr(kHead, size));
          decided[index] = true;
        }
        ++next_alone;
      }
      buf.erase(0, kHead + size);
    }
    if (run.done) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!run.done) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  if (mode == Mode::kAlone && next_alone < alive.size()) run.last_alone = alive[next_alone];
  return run;
}

std::string HowItEnded(const Run& run, std::chrono::milliseconds limit) {
  if (run.timed_out) return fmt::format("took longer than {} ms", limit.count());
  if (WIFSIGNALED(run.status)) {
    return fmt::format("stopped ({})", exec::SignalName(WTERMSIG(run.status)));
  }
  return fmt::format("stopped (exit status {})",
                     WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1);
}

}  // namespace

std::vector<std::string> JudgeModSecurityRuleFile(const std::string& header,
                                                  const std::vector<std::string>& entries,
                                                  std::chrono::milliseconds limit) {
  std::vector<std::string> verdicts(entries.size());
  std::vector<bool> decided(entries.size(), false);
  auto undecided = [&] {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (!decided[i]) out.push_back(i);
    }
    return out;
  };
  auto refuse_rest = [&](const std::string& why) {
    for (uint32_t i : undecided()) {
      verdicts[i] = why;
      decided[i] = true;
    }
  };
  if (entries.empty()) return verdicts;
  Run run = RunChild(Mode::kTogether, header, entries, undecided(), limit, verdicts, decided);
  if (run.done) return verdicts;
  if (!run.not_started.empty()) {
    refuse_rest("the rule could not be checked: " + run.not_started);
    return verdicts;
  }
  if (run.timed_out) {
    refuse_rest("checking the site's rules " + HowItEnded(run, limit));
    return verdicts;
  }
  // The parser died on the file: find the rules it dies on alone, each
  // refused, then judge the rest together again.
  for (std::vector<uint32_t> rest = undecided(); !rest.empty();) {
    run = RunChild(Mode::kAlone, header, entries, rest, limit, verdicts, decided);
    if (run.done || run.timed_out || !run.not_started.empty() || !run.last_alone) break;
    verdicts[*run.last_alone] = "the rule parser " + HowItEnded(run, limit) + " on it";
    decided[*run.last_alone] = true;
    rest.erase(rest.begin(), std::find(rest.begin(), rest.end(), *run.last_alone) + 1);
  }
  run = RunChild(Mode::kTogether, header, entries, undecided(), limit, verdicts, decided);
  if (!run.done) {
    refuse_rest(run.not_started.empty()
                    ? "the rule parser " + HowItEnded(run, limit) + " on the site's rules"
                    : "the rule could not be checked: " + run.not_started);
  }
  return verdicts;
}

}  // namespace nv::nginxrender
