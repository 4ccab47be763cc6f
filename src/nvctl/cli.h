// The operator tool's commands: the dispatch on the first argument, node
// enrolment and the endpoint status. Every command reads and writes only the
// node's local files (and, for enrolment, the control plane's enrolment call).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/host.h"
#include "enroll/enroll.h"

namespace nv::nvctl {

// What a run may reach outside its arguments; tests replace parts of it.
struct Env {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
  const Host& os;  // the programs, clock and files the commands reach
  enroll::HostFacts host = enroll::SystemHostFacts();
  enroll::RestartDeps restart{};
};

// Runs the tool with its arguments (without the program name); the exit
// status: 0 success, 1 failure, 2 usage error.
int Main(const std::vector<std::string>& args, Env& env);

}  // namespace nv::nvctl
