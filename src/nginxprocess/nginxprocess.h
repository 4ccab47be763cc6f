// The running nginx (OpenResty) processes as seen through a /proc tree, and
// the worker settings of the main configuration file: process and worker
// counts, resident memory, CPU use since the previous collection. The walk of
// the /proc tree here is the node's only one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace nv::nginxprocess {

struct Sample {
  std::string Name;
  double Value = 0;
};

enum class ProcessClass { kNotNginx = 0, kMaster = 1, kWorker = 2, kOther = 3 };

class Collector {
 public:
  // Empty proc_dir means "/proc"; empty config_paths means the two usual
  // main configuration files.
  explicit Collector(const Clock& clock, std::string proc_dir = "",
                     std::vector<std::string> config_paths = {}, int num_cpu = 0);

  // Never fails: what cannot be read is left out.
  std::vector<Sample> Collect();

  // The text of the first configuration candidate that can be read.
  std::optional<std::string> readConfig() const;
  std::string proc(std::initializer_list<std::string_view> parts) const;

 private:
  std::string proc_dir_;
  std::vector<std::string> config_paths_;
  int num_cpu_;
  const Clock& clock_;
  double prev_jiffies_ = 0;
  std::chrono::system_clock::time_point prev_wall_{};
  bool have_prev_ = false;
};

// Calls fn with the name of each process directory of proc_dir ("/proc"
// when empty), in directory order; false when proc_dir cannot be opened.
bool ForEachProcess(const std::string& proc_dir, const std::function<void(const char* pid)>& fn);

// The pids whose parent is parent, from proc_dir ("/proc" when empty).
std::set<pid_t> ChildrenOf(pid_t parent, const std::string& proc_dir = "");

ProcessClass classifyCmdline(std::string_view raw);
// utime + stime of a /proc/<pid>/stat text.
std::optional<double> parseStatJiffies(std::string_view stat);
// The parent pid of a /proc/<pid>/stat text.
std::optional<std::int64_t> parseStatParent(std::string_view stat);
std::optional<double> parseStatmRSS(std::string_view statm, double page_size);
std::optional<std::string> directiveValue(std::string_view config, std::string_view name);
std::optional<std::int64_t> parseWorkerProcesses(std::string_view config, int num_cpu);
std::optional<std::int64_t> parseWorkerConnections(std::string_view config);

}  // namespace nv::nginxprocess
