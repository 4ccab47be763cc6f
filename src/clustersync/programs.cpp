#include "clustersync/programs.h"

#include "base/text.h"

namespace nv::clustersync {

std::optional<std::string> FindSystemProgram(exec::Runner& runner, std::string_view name) {
  // A name with a slash would be looked up as it stands.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view dir : kSystemProgramDirs) {
    if (auto found = runner.Find(JoinPath({dir, name}))) return found;
  }
  return std::nullopt;
}

}  // namespace nv::clustersync
