// A site's custom rule file judged by ModSecurity's own parser, in a child
// process: the parser is not safe against every text a customer can write
// (some operator arguments corrupt its heap), and a rule it refuses would fail
// nginx's check of the whole tree, every tenant's apply with it.
#include <fcntl.h>
#include <modsecurity/rules_set.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/exec.h"
#include "base/text.h"
#include "nginxrender/internal.h"

namespace nv::nginxrender {
namespace {

// Longest parser message kept in a warning: it may quote the whole rule.
constexpr std::size_t kMaxMessage = 300;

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

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child: one verdict per entry from `from` on, each judged after the
// entries kept before it (the file is one parse, so a rule is judged with
// the rules above it: a repeated id or a second default for a phase).
[[noreturn]] void JudgeChild(int out, const std::string& header,
                             const std::vector<std::string>& entries, const std::vector<bool>& kept,
                             std::size_t from) {
  // The parser's own complaints (a heap check's abort) are not the agent's.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  std::string text = header;
  for (std::size_t i = 0; i < from; ++i) {
    if (kept[i]) text += entries[i];
  }
  for (std::size_t i = from; i < entries.size(); ++i) {
    std::string with = text + entries[i];
    std::string why = Parse(with);
    if (why.empty()) text = std::move(with);
    const uint32_t size = static_cast<uint32_t>(why.size());
    std::string record(sizeof size, '\0');
    std::memcpy(record.data(), &size, sizeof size);
    if (!WriteAll(out, record + why)) ::_exit(1);
  }
  ::_exit(0);
}

// The parser's message on one line, without the placeholder it gives a
// text that came from no file.
std::string Tidy(std::string why) {
  for (std::string_view noise : {"File: <<reference missing or not informed>>. "}) {
    for (std::size_t at = why.find(noise); at != std::string::npos; at = why.find(noise)) {
      why.erase(at, noise.size());
    }
  }
  for (char& c : why) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  why = std::string(TrimSpace(why));
  if (why.size() > kMaxMessage) why = why.substr(0, kMaxMessage) + "...";
  return why;
}

}  // namespace

std::vector<std::string> JudgeModSecurityRuleFile(const std::string& header,
                                                  const std::vector<std::string>& entries,
                                                  std::chrono::milliseconds per_rule) {
  std::vector<std::string> verdicts(entries.size());
  std::vector<bool> kept(entries.size(), false);
  std::size_t next = 0;
  while (next < entries.size()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      for (std::size_t i = next; i < entries.size(); ++i) {
        verdicts[i] = fmt::format("the rule could not be checked: pipe: {}", std::strerror(errno));
      }
      break;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      for (std::size_t i = next; i < entries.size(); ++i) {
        verdicts[i] = fmt::format("the rule could not be checked: fork: {}", std::strerror(err));
      }
      break;
    }
    if (pid == 0) {
      ::close(fds[0]);
      JudgeChild(fds[1], header, entries, kept, next);
    }
    ::close(fds[1]);
    // Read verdicts until the child has given them all, ends or runs out of
    // time on one rule.
    std::string buf;
    bool timed_out = false;
    for (;;) {
      while (buf.size() >= sizeof(uint32_t) && next < entries.size()) {
        uint32_t size = 0;
        std::memcpy(&size, buf.data(), sizeof size);
        if (buf.size() < sizeof size + size) break;
        verdicts[next] = Tidy(buf.substr(sizeof size, size));
        kept[next] = size == 0;
        buf.erase(0, sizeof size + size);
        ++next;
      }
      if (next == entries.size()) break;
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(per_rule.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timed_out = true;
        break;
      }
      char chunk[4096];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (next == entries.size()) break;
    // The rule the child was judging is refused; the next child goes on
    // after it.
    if (timed_out) {
      verdicts[next] =
          fmt::format("the rule parser took longer than {} ms on it", per_rule.count());
    } else if (WIFSIGNALED(status)) {
      verdicts[next] =
          fmt::format("the rule parser stopped on it ({})", exec::SignalName(WTERMSIG(status)));
    } else {
      verdicts[next] = fmt::format("the rule parser stopped on it (exit status {})",
                                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    ++next;
  }
  return verdicts;
}

}  // namespace nv::nginxrender
