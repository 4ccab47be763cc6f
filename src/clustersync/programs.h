// Finding the programs cluster sync runs as root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/exec.h"

namespace nv::clustersync {

// The directories those programs are looked up in: the distribution's own,
// which only root writes and no csync2 include may reach. Never the search
// path: a directory early on a service's PATH (/usr/local/sbin) is one a
// synced file could land in, and what lands there would run as root.
inline constexpr std::string_view kSystemProgramDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The first of kSystemProgramDirs that holds name as an executable file,
// asked through the runner; nullopt when none does.
std::optional<std::string> FindSystemProgram(exec::Runner& runner, std::string_view name);

}  // namespace nv::clustersync
