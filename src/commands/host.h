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

namespace nv::commands {

// The host programs and files the handlers reach, so that tests can point
// them at fakes; every default is the real host.
struct Host {
  const Clock* clock = nullptr;    // WallClock() when null
  exec::Runner* runner = nullptr;  // exec::DefaultRunner() when null
  // Looked up in order; a bare name on PATH, an absolute path as it stands.
  std::vector<std::string> auditctl{"auditctl", "/usr/sbin/auditctl", "/sbin/auditctl"};
  std::vector<std::string> nft{"nft", "/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};
  std::string meminfo = "/proc/meminfo";
  // Present as a directory when systemd manages the host's services.
  std::string systemd_run_dir = "/run/systemd/system";
  // Tests only: called with each file's path while a backup archives it,
  // after its size was taken and before its content is read.
  std::function<void(const std::string&)> backup_before_read;

  const Clock& Time() const { return clock != nullptr ? *clock : WallClock(); }
  exec::Runner& Runner() const { return runner != nullptr ? *runner : exec::DefaultRunner(); }
};

// The first of the candidates that is an executable file (bare names on
// PATH); nullopt when none is.
std::optional<std::string> FindProgram(const std::vector<std::string>& candidates);

}  // namespace nv::commands
