// The runner tests hand to code that runs programs: it finds the programs a
// test installs, answers runs from a table of command lines, records every
// run and start, and starts no process unless a handler runs the real
// program. Safe to share between threads.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace nv::exec {

class FakeRunner : public Runner {
 public:
  struct Call {
    Spec spec;
    std::string line;             // argv joined by single spaces
    Context::Duration remaining;  // what the run's Context had left when asked
  };
  using Handler = std::function<Output(const Context&, const Spec&)>;

  // A run that exited with code (0: success) after writing out.
  static Output Exited(int code, std::string out = {});
  // A program that wrote out on its standard output and err on its standard
  // error, then exited with code: captured as the run's Spec asks (both into
  // Output::out when combined, in that order; cut at its max_output).
  static Handler Wrote(std::string out, std::string err = {}, int code = 0);

  FakeRunner() = default;
  // With the answer to runs no line matches (see Otherwise).
  explicit FakeRunner(Output otherwise) { Otherwise(std::move(otherwise)); }

  // Find resolves program to path (to the name itself when path is empty),
  // and path to itself. Nothing else is found.
  FakeRunner& Install(std::string program, std::string path = {});
  // Runs whose line is `line`, or starts with `line` and a space, get the
  // answer; the longest such line wins. A handler answers as the program
  // would, and may look at the whole Spec (its stdin_data, its env).
  FakeRunner& Answer(std::string line, Output out);
  FakeRunner& Answer(std::string line, std::string out, int exit_code = 0);
  FakeRunner& Answer(std::string line, Handler handler);
  // The answer to a run no line matches; success without output unless set.
  // A handler may run the real program (exec::Run) for tests that hide some
  // programs of the host and run the others.
  FakeRunner& Otherwise(Output out);
  FakeRunner& Otherwise(Handler handler);
  // The host's own programs for tests that hide some and use the others:
  // each of these that FindProgram finds is installed at its real path, and
  // runs no line matches run for real.
  FakeRunner& UseHost(std::initializer_list<std::string_view> programs);
  // Start fails with err from now on; otherwise it records the exec::Spec it was given and
  // hands back an empty Child (one that never runs).
  FakeRunner& FailStart(Error err);

  std::vector<Call> Calls() const;
  std::vector<std::string> Lines() const;  // of the runs, in order
  std::vector<Spec> Starts() const;

  Output Run(const Context& ctx, const Spec& spec) override;
  std::optional<std::string> Find(std::string_view program) override;
  Result<Child> Start(const Spec& spec) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::string, std::less<>> installed_;
  std::map<std::string, Handler> answers_;
  Handler otherwise_;  // empty: success without output
  std::optional<Error> start_error_;
  std::vector<Call> calls_;
  std::vector<Spec> starts_;
};

}  // namespace nv::exec
