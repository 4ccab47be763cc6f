// Faults on the way to the host, for tests: wrappers around a runner and a
// file writer that pass every call through except the ones a test chose to
// fail (the nth call from now, or each call of one program or one path),
// and a test host that puts them over the FakeRunner, a ManualClock and the
// disk. A test that needs a step to fail says which call fails instead of
// building a fake that fails by hand.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/host.h"

namespace nv {

class FaultyRunner : public exec::Runner {
 public:
  explicit FaultyRunner(exec::Runner& inner) : inner_(inner) {}

  // Each run of program (argv[0], or its last path element) answers out
  // instead of running.
  FaultyRunner& FailProgram(std::string program, exec::Output out);
  // The nth run from now (1: the next one) answers out instead of running.
  FaultyRunner& FailNth(std::size_t n, exec::Output out);
  // Find reports program missing, as on a host without it.
  FaultyRunner& Hide(std::string program);
  // Start of program fails with err.
  FaultyRunner& FailStart(std::string program, Error err);
  // Every fault set so far is dropped; the count of runs starts again.
  FaultyRunner& Heal();

  exec::Output Run(const Context& ctx, const exec::Spec& spec) override;
  std::optional<std::string> Find(std::string_view program) override;
  Result<exec::Child> Start(const exec::Spec& spec) override;

 private:
  exec::Runner& inner_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, exec::Output, std::less<>> programs_;
  std::map<std::size_t, exec::Output> nth_;  // by the count of runs at which it answers
  std::map<std::string, Error, std::less<>> starts_;
  std::vector<std::string> hidden_;
  std::size_t runs_ = 0;
};

class FaultyWriter : public FileWriter {
 public:
  explicit FaultyWriter(FileWriter& inner) : inner_(inner) {}

  // Each write of path fails with err and leaves the file as it was; a
  // streaming write fails before its fill runs.
  FaultyWriter& FailPath(std::string path, Error err);
  // The nth write from now (1: the next one) fails with err.
  FaultyWriter& FailNth(std::size_t n, Error err);
  FaultyWriter& Heal();
  // The paths written through (failed writes included), in order.
  std::vector<std::string> Paths() const;

  using FileWriter::WriteAtomic;
  Status WriteAtomic(const std::string& path, std::string_view bytes,
                     const WriteOptions& opts) override;
  Status WriteAtomicFrom(const std::string& path, const WriteOptions& opts,
                         const FillFn& fill) override;

 private:
  // Counts the write of path and gives the fault chosen for it, if any.
  std::optional<Error> Fault(const std::string& path);

  FileWriter& inner_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Error, std::less<>> paths_;
  std::map<std::size_t, Error> nth_;
  std::vector<std::string> written_;
  std::size_t writes_ = 0;
};

// The host tests hand to code: programs answered by `programs` (a
// FakeRunner), time from `clock`, files onto the disk; `runner` and `files`
// fail what a test tells them to.
struct TestHost {
  exec::FakeRunner programs;
  ManualClock clock;
  FaultyRunner runner{programs};
  FaultyWriter files{DiskWriter()};
  Host host{runner, clock, files};

  TestHost() = default;
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  operator const Host&() const { return host; }
};

}  // namespace nv
