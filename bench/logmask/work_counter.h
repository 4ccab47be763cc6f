// Counting the masker's work: see work_counter.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace nv::logmask::cost {

struct Work {
  std::uint64_t total = 0;
  // By the pass that did it (its own work, not its inner passes').
  std::map<std::string, std::uint64_t> passes;
};

// The steps run takes on this thread.
Work Count(const std::function<void()>& run);

}  // namespace nv::logmask::cost
