#include "commands/host.h"

namespace nv::commands {

std::optional<std::string> FindProgram(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (auto found = exec::LookPath(c)) return *found;
  }
  return std::nullopt;
}

}  // namespace nv::commands
