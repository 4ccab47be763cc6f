/*
 * Sets up fake programs for tests: the constructor makes bin and data directories in a temporary
 * directory and puts bin first on PATH, and the destructor puts PATH back. AddSequence writes each
 * answer into numbered files under data/<name> and writes a /bin/sh script into bin. Each run of
 * the script bumps a shared counter, appends its arguments to a NUL-separated log, can save its
 * stdin, and then replays the answer picked by the counter. Calls reads that log back through
 * ParseFakeCalls, and Stdin reads the saved stdin files.
 */
#include "testing/fake_program.h"

#include <cstdlib>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"

namespace nv::testing {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so the shell reads it literally; it's becomes 'it'\''s'.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Turns a failed Status into an exception with its message, so a setup failure ends the test
// instead of leaving a half-built fake.
void Check(const Status& st) {
  if (!st) throw std::runtime_error(st.error().message());
}

// Rejects names that are empty or would leave the bin and data directories: "", "a/b", "." and
// "..".
void CheckName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    throw std::invalid_argument("fake program: bad name " + Quote(name));
  }
}

}  // namespace

FakeBin::FakeBin() {
  Check(MkdirAll(dir_.Sub("bin"), 0755));
  Check(MkdirAll(dir_.Sub("data"), 0755));
  if (const char* p = std::getenv("PATH")) {
    had_path_ = true;
    old_path_ = p;
  }
  // An unset or empty PATH gets a default list after the fake directory, so ordinary tools still
  // resolve; unset PATH gives "<bin>:/usr/sbin:/usr/bin:/sbin:/bin".
  std::string rest = had_path_ && !old_path_.empty() ? old_path_ : "/usr/sbin:/usr/bin:/sbin:/bin";
  ::setenv("PATH", (bin_dir() + ":" + rest).c_str(), 1);
}

FakeBin::~FakeBin() {
  // A variable that was set but empty is restored as empty, not removed.
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string FakeBin::bin_dir() const { return dir_.Sub("bin"); }

std::string FakeBin::Path(std::string_view name) const {
  return JoinPath({dir_.path(), "bin", name});
}

void FakeBin::Add(std::string_view name, const FakeAnswer& answer, bool record_stdin) {
  // A one-answer sequence: the script clamps every later call to the last answer, so every call
  // gets this one.
  AddSequence(name, {answer}, record_stdin);
}

void FakeBin::AddSequence(std::string_view name, const std::vector<FakeAnswer>& answers,
                          bool record_stdin) {
  CheckName(name);
  if (answers.empty()) throw std::invalid_argument("fake program: no answers");
  // Files already left here by an earlier Add for the same name, such as the count file and the
  // call log, stay in place.
  std::string data = JoinPath({dir_.path(), "data", name});
  Check(MkdirAll(data, 0755));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Numbered from 1 to match the shell counter, which is 1 on the first call.
    std::string a = data + "/answer." + std::to_string(i + 1);
    Check(MkdirAll(a, 0755));
    Check(WriteFileAtomic(a + "/out", answers[i].out, 0644));
    Check(WriteFileAtomic(a + "/err", answers[i].err, 0644));
    // The trailing newline gives the shell's read a complete line.
    Check(WriteFileAtomic(a + "/exit", std::to_string(answers[i].exit) + "\n", 0644));
    Check(WriteFileAtomic(a + "/run", answers[i].run + "\n", 0644));
  }
  // Only shell built-ins and absolute paths, so fakes of common tools on the
  // same PATH do not disturb each other. The lock keeps the call counter and
  // the log consistent when calls overlap; it is dropped before answering so
  // a slow answer does not hold up other calls.
  std::string script = "#!/bin/sh\n";
  script += "d=" + ShQuote(data) + "\n";
  script += "answers=" + std::to_string(answers.size()) + "\n";
  // printf repeats its format for each argument, so every record is argc and then each argument,
  // all NUL-terminated, the layout ParseFakeCalls expects; closing fd 9 releases the lock.
  script +=
      "if [ -x /usr/bin/flock ]; then exec 9>>\"$d/lock\"; /usr/bin/flock 9; fi\n"
      "n=0\n"
      "if [ -f \"$d/count\" ]; then read n < \"$d/count\"; fi\n"
      "n=$((n + 1))\n"
      "echo \"$n\" > \"$d/count\"\n"
      "printf '%s\\0' \"$#\" \"$@\" >> \"$d/calls\"\n"
      "exec 9>&-\n";
  // Saved under this call's number after the lock is dropped, so Stdin(name, 0) reads stdin.1.
  if (record_stdin) script += "/bin/cat > \"$d/stdin.$n\"\n";
  // With two answers, calls 1, 2 and 3 get answer.1, answer.2 and answer.2.
  script +=
      "i=$n\n"
      "if [ \"$i\" -gt \"$answers\" ]; then i=$answers; fi\n"
      "a=\"$d/answer.$i\"\n"
      "/bin/cat \"$a/out\"\n"
      "/bin/cat \"$a/err\" >&2\n"
      ". \"$a/run\"\n"
      "read code < \"$a/exit\"\n"
      "exit \"$code\"\n";
  // Written after the answer files, so the program only appears once its answers are in place.
  Check(WriteFileAtomic(Path(name), script, 0755));
}

std::vector<std::vector<std::string>> FakeBin::Calls(std::string_view name) const {
  CheckName(name);
  auto log = ReadFile(JoinPath({dir_.path(), "data", name, "calls"}));
  // No log file means no call yet, so the result is empty.
  if (!log) return {};
  return ParseFakeCalls(*log);
}

std::string FakeBin::Stdin(std::string_view name, std::size_t call) const {
  CheckName(name);
  auto got = ReadFile(JoinPath({dir_.path(), "data", name, "stdin." + std::to_string(call + 1)}));
  return got ? *got : std::string();
}

// "2\0a\0b\0" parses to {{"a","b"}}; a non-numeric count or too few arguments stops parsing and
// keeps the complete records before it.
std::vector<std::vector<std::string>> ParseFakeCalls(std::string_view log) {
  std::vector<std::vector<std::string>> calls;
  std::size_t pos = 0;
  auto next = [&](std::string* field) {
    std::size_t nul = log.find('\0', pos);
    if (nul == std::string_view::npos) return false;
    *field = std::string(log.substr(pos, nul - pos));
    pos = nul + 1;
    return true;
  };
  std::string count;
  while (pos < log.size() && next(&count)) {
    char* end = nullptr;
    unsigned long argc = std::strtoul(count.c_str(), &end, 10);
    // strtoul on "" parses 0 with end at the terminator, so the emptiness test is what rejects an
    // empty count.
    if (count.empty() || *end != '\0') break;  // a torn record ends the log
    std::vector<std::string> args(argc);
    bool whole = true;
    for (auto& a : args) {
      if (!next(&a)) {
        whole = false;
        break;
      }
    }
    if (!whole) break;
    calls.push_back(std::move(args));
  }
  return calls;
}

}  // namespace nv::testing
