// A logger for tests that keeps each line without its time stamp and line
// feed.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace nv::testing {

class CapturedLog {
 public:
  Logger& logger() { return log_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  Logger log_{"", [this](std::string_view l) {
                std::lock_guard lk(mu_);
                l.remove_prefix(std::min<std::size_t>(l.size(), 20));
                if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
                lines_.emplace_back(l);
              }};
};

}  // namespace nv::testing
