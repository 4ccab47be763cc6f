// The host a command handler acts on (its clock, its program runner, the
// programs and files it reaches) and the splitting of program output that
// the handlers of several packages share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/exec.h"
#include "base/host.h"

namespace nv::commands {

// The host programs and files the handlers reach, so that tests can point
// them at fakes; every default of a location is the real host's.
struct Host {
  nv::Host os;  // the clock, and the runner that finds and runs programs
  std::string meminfo = "/proc/meminfo";
  // Present as a directory when systemd manages the host's services.
  std::string systemd_run_dir = "/run/systemd/system";
  // Tests only: called with each file's path while a backup archives it,
  // after its size was taken and before its content is read.
  std::function<void(const std::string&)> backup_before_read{};

  const Clock& Time() const { return os.clock; }
  exec::Runner& Runner() const { return os.runner; }
};

}  // namespace nv::commands
