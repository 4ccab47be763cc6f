// Fake host programs for tests: small /bin/sh scripts placed first on PATH
// that record each call and answer from files the test sets, for programs
// that must not run for real (apt-get, systemctl, certbot, auditctl).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_root.h"

namespace nv::testing {

struct FakeAnswer {
  std::string out{};  // written to stdout
  std::string err{};  // written to stderr
  int exit = 0;
  // Shell text run after the output is written and before exiting, e.g.
  // "sleep 30" for a program that hangs.
  std::string run{};
};

class FakeBin {
 public:
  // Creates the directory and puts it first on PATH until destruction.
  FakeBin();
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Installs (or replaces) a program that gives the same answer to every call.
  // With record_stdin, each call's stdin is read to its end and kept.
  void Add(std::string_view name, const FakeAnswer& answer = {}, bool record_stdin = false);
  // Answers by call order: call i gets answers[i]; calls past the end get the last.
  void AddSequence(std::string_view name, const std::vector<FakeAnswer>& answers,
                   bool record_stdin = false);

  // The arguments of each call so far (argv[0] left out), in call order.
  std::vector<std::vector<std::string>> Calls(std::string_view name) const;
  // What call i (from 0) read on stdin; needs record_stdin.
  std::string Stdin(std::string_view name, std::size_t call) const;

  // Absolute path of the fake, for code that takes program paths directly.
  std::string Path(std::string_view name) const;
  // The directory put first on PATH.
  std::string bin_dir() const;

 private:
  TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
};

// Parses the call log: records of "<argc>\0" followed by argc NUL-terminated
// arguments. Exposed for tests of the format.
std::vector<std::vector<std::string>> ParseFakeCalls(std::string_view log);

}  // namespace nv::testing
