// A site's custom rule file judged by ModSecurity's own parser, in a child
// process: the parser is not safe against every text a customer can write,
// and a rule it refuses would fail nginx's check of the whole tree, every
// tenant's apply with it.
#include <fcntl.h>
#include <malloc.h>
#include <modsecurity/rules_set.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(NV_ADDRESS_SANITIZER)
#define NV_ADDRESS_SANITIZER 1
#endif
#if NV_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

#include "base/exec.h"
#include "base/path_guard.h"
#include "base/text.h"
#include "nginxrender/internal.h"

namespace nv::nginxrender {
namespace {

// Longest parser message kept in a warning: it may quote the whole rule.
constexpr std::size_t kMaxMessage = 300;
// Record index that ends a child's answer.
constexpr uint32_t kDone = UINT32_MAX;

// What a site's rules may hold once loaded: nginx's master keeps them (twice
// during a reload), and the library builds some operators' tables at a
// couple of hundred times their text (a phrase list). A site's rules past
// it are refused, so one tenant's rules cannot take the node's memory.
constexpr std::size_t kSiteRuleMemory = std::size_t{64} << 20;
// Room the child's address space has above what it inherits: a parse that
// runs away ends in the child, not in the node's memory.
constexpr std::size_t kChildHeadroom = std::size_t{1} << 30;

// Bytes the process's allocations hold now, from whichever allocator serves
// them (a sanitizer's replaces glibc's, whose counts then stay at zero).
std::size_t HeapInUse() {
#if NV_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// "" when the parser takes the text as one file; else its message. held:
// the heap the parsed rules hold.
std::string Parse(const std::string& text, std::size_t* held = nullptr) {
  const std::size_t before = HeapInUse();
  modsecurity::RulesSet* rules = modsecurity::msc_create_rules_set();
  const char* error = nullptr;
  const int n = modsecurity::msc_rules_add(rules, text.c_str(), &error);
  if (held != nullptr) {
    const std::size_t after = HeapInUse();
    *held = after > before ? after - before : 0;
  }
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

// From here on the calling process opens no file and runs no program. A
// rule that makes the parser read one (an Include, wherever on a line the
// parser takes it; anything else naming a file) then fails to parse and is
// refused, and nothing such a file holds reaches the parser's message.
bool OpenNothing() {
  static constexpr long kOpens[] = {
#ifdef __NR_open
      __NR_open,   __NR_creat,
#endif
      __NR_openat, __NR_openat2, __NR_open_by_handle_at, __NR_execve, __NR_execveat,
  };
  return static_cast<bool>(exec::DenyCalls(kOpens, EACCES));
}

struct ChildOut {
  int fd;
  void Record(uint32_t file, uint32_t index, std::string_view why) {
    const uint32_t head[3] = {file, index, static_cast<uint32_t>(why.size())};
    std::string r(sizeof head, '\0');
    std::memcpy(r.data(), head, sizeof head);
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

// One file's entries still to judge.
struct Job {
  uint32_t file;
  std::vector<uint32_t> alive;
};

void JudgeTogether(ChildOut& out, uint32_t file, const ModSecurityRuleFile& f,
                   std::vector<uint32_t> alive) {
  // An entry the parser refuses on its own is refused without the others:
  // one small parse each, where finding it among the rest costs parses of
  // every rule kept above it. An entry is a whole rule: one that parses
  // only as the rest of the entry before it (a chain's later rules), or
  // that leaves its rule open for the next entry to join (a chain or a line
  // continuation at its end), is refused too. The rule after it in that
  // parse has the last id of the node's own range, which no entry may use.
  const std::string next =
      fmt::format("SecRule REMOTE_ADDR \"@unconditionalMatch\" \"id:{},phase:1,pass,nolog\"\n",
                  kFirstGeneratedModSecRuleId + kGeneratedModSecRuleIds - 1);
  std::size_t base = 0;
  (void)Parse(f.header + next, &base);
  std::size_t total = 0;
  // The kept entries that set a phase's default actions, which the parser
  // refuses a second time for a phase and applies to the rules after them:
  // each entry is judged after them, so a second default costs one small
  // parse too.
  std::string defaults;
  std::erase_if(alive, [&](uint32_t i) {
    std::size_t held = 0;
    if (Parse(f.header + defaults + f.entries[i] + next, &held).empty()) {
      const std::size_t cost = held > base ? held - base : 0;
      if (total + cost <= kSiteRuleMemory) {
        total += cost;
        if (LowerASCII(f.entries[i]).find("\nsecdefaultaction") != std::string::npos) {
          defaults += f.entries[i];
        }
        return false;
      }
      out.Record(file, i,
                 fmt::format("loaded, it would hold {} MiB, and the site's rules above it {} MiB "
                             "of the {} MiB a site's rules may hold",
                             (cost + (1 << 20) - 1) >> 20, (total + (1 << 20) - 1) >> 20,
                             kSiteRuleMemory >> 20));
      return true;
    }
    std::string why = Parse(f.header + defaults + f.entries[i]);
    if (why.empty()) why = "it leaves its rule open (a chain or a line continuation at its end)";
    out.Record(file, i, why);
    return true;
  });
  auto text_of = [&](std::size_t count) {
    std::string t = f.header;
    for (std::size_t k = 0; k < count; ++k) t += f.entries[alive[k]];
    return t;
  };
  for (;;) {
    const std::string why = Parse(text_of(alive.size()));
    if (why.empty()) return;
    // The entry the parser names, when the file through it fails and the
    // file before it passes; else the shortest failing prefix, by halves.
    std::size_t culprit = alive.size();
    std::string culprit_why;
    if (auto line = ParserLine(why)) {
      std::size_t last = Lines(f.header);
      for (std::size_t k = 0; k < alive.size(); ++k) {
        last += Lines(f.entries[alive[k]]);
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
    out.Record(file, alive[culprit], culprit_why);
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(culprit));
  }
}

[[noreturn]] void JudgeChild(ChildOut out, Mode mode, const std::vector<ModSecurityRuleFile>& files,
                             const std::vector<Job>& jobs) {
  // The parser's own output (it prints some rule texts) and complaints (a
  // heap check's abort) are not the agent's.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // Room above the address space the child inherits (the agent's
  // mappings): a parse that runs away fails in the child, whose files'
  // rules are then refused, not in the node's memory.
  if (const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[64] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    const auto pages = n > 0 ? ParseDigits<std::size_t>(
                                   std::string_view(buf).substr(0, std::string_view(buf).find(' ')))
                             : std::nullopt;
    if (pages) {
      const rlim_t cap =
          *pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + kChildHeadroom;
      const rlimit limit{cap, cap};
      ::setrlimit(RLIMIT_AS, &limit);
    }
  }
  // A child that cannot hold that judges nothing: its files' rules are
  // refused.
  if (!OpenNothing()) ::_exit(3);
  for (const Job& job : jobs) {
    const ModSecurityRuleFile& f = files[job.file];
    if (mode == Mode::kAlone) {
      for (uint32_t i : job.alive) out.Record(job.file, i, Parse(f.header + f.entries[i]));
    } else {
      JudgeTogether(out, job.file, f, job.alive);
    }
    out.Record(job.file, kDone, "");
  }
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
  bool done = false;                   // the child answered for every job
  bool timed_out = false;              // it ran out of time on a job
  int status = 0;                      // its wait status
  std::size_t current = 0;             // the job it was on when it ended
  std::optional<uint32_t> last_alone;  // kAlone: the next entry it owed
};

using Verdicts = std::vector<std::vector<std::string>>;
using Decided = std::vector<std::vector<bool>>;

// Runs one child over the jobs, filling verdicts and `decided` as records
// come. Each job has `limit`.
Run RunChild(Mode mode, const std::vector<ModSecurityRuleFile>& files, const std::vector<Job>& jobs,
             std::chrono::milliseconds limit, Verdicts& verdicts, Decided& decided) {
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
    JudgeChild(ChildOut{fds[1]}, mode, files, jobs);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t next_alone = 0;
  std::string buf;
  for (;;) {
    constexpr std::size_t kHead = 3 * sizeof(uint32_t);
    while (buf.size() >= kHead && !run.done) {
      uint32_t head[3];
      std::memcpy(head, buf.data(), sizeof head);
      const auto [file, index, size] = head;
      if (buf.size() < kHead + size) break;
      if (file < files.size() && index == kDone) {
        ++run.current;
        next_alone = 0;
        run.done = run.current == jobs.size();
        deadline = std::chrono::steady_clock::now() + limit;
      } else if (file < files.size() && index < files[file].entries.size()) {
        if (size > 0 || mode == Mode::kTogether) {
          verdicts[file][index] = Tidy(buf.substr(kHead, size));
          decided[file][index] = true;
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
  if (mode == Mode::kAlone && run.current < jobs.size() &&
      next_alone < jobs[run.current].alive.size()) {
    run.last_alone = jobs[run.current].alive[next_alone];
  }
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

std::vector<std::vector<std::string>> JudgeModSecurityRuleFiles(
    const std::vector<ModSecurityRuleFile>& files, std::chrono::milliseconds limit) {
  Verdicts verdicts;
  Decided decided;
  std::vector<Job> jobs;
  for (uint32_t f = 0; f < files.size(); ++f) {
    verdicts.emplace_back(files[f].entries.size());
    decided.emplace_back(files[f].entries.size(), false);
    if (files[f].entries.empty()) continue;
    Job job{f, {}};
    for (uint32_t i = 0; i < files[f].entries.size(); ++i) job.alive.push_back(i);
    jobs.push_back(std::move(job));
  }
  auto undecided = [&](uint32_t f) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < files[f].entries.size(); ++i) {
      if (!decided[f][i]) out.push_back(i);
    }
    return out;
  };
  auto refuse_rest = [&](uint32_t f, const std::string& why) {
    for (uint32_t i : undecided(f)) {
      verdicts[f][i] = why;
      decided[f][i] = true;
    }
  };
  // The parser died on a file: find the rules it dies on alone, each
  // refused, then judge the file's other rules together again.
  auto recover = [&](uint32_t f) {
    for (std::vector<uint32_t> rest = undecided(f); !rest.empty();) {
      Run run = RunChild(Mode::kAlone, files, {Job{f, rest}}, limit, verdicts, decided);
      if (run.done || run.timed_out || !run.not_started.empty() || !run.last_alone) break;
      verdicts[f][*run.last_alone] = "the rule parser " + HowItEnded(run, limit) + " on it";
      decided[f][*run.last_alone] = true;
      rest.erase(rest.begin(), std::find(rest.begin(), rest.end(), *run.last_alone) + 1);
    }
    Run run = RunChild(Mode::kTogether, files, {Job{f, undecided(f)}}, limit, verdicts, decided);
    if (!run.done) {
      refuse_rest(f, run.not_started.empty()
                         ? "the rule parser " + HowItEnded(run, limit) + " on the site's rules"
                         : "the rule could not be checked: " + run.not_started);
    }
  };
  while (!jobs.empty()) {
    Run run = RunChild(Mode::kTogether, files, jobs, limit, verdicts, decided);
    if (run.done) break;
    if (!run.not_started.empty()) {
      for (const Job& j : jobs)
        refuse_rest(j.file, "the rule could not be checked: " + run.not_started);
      break;
    }
    const uint32_t f = jobs[run.current].file;
    if (run.timed_out) {
      refuse_rest(f, "checking the site's rules " + HowItEnded(run, limit));
    } else {
      recover(f);
    }
    // The jobs after it were not begun.
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(run.current) + 1);
  }
  return verdicts;
}

}  // namespace nv::nginxrender
