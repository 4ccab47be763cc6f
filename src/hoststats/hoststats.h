// Host metrics for telemetry: processor use, memory, root file-system space,
// load, processor count, network traffic and uptime, read from a /proc tree
// and the file-system statistics of a path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::hoststats {

struct Sample {
  std::string Name;
  double Value = 0;
};

// Parsers over the text of one /proc file. Every number they return is finite.
struct CPUTimes {
  double idle = 0;   // idle + iowait
  double total = 0;  // sum of every field
};
nv::Result<CPUTimes> ParseCPUStat(std::string_view stat);

struct MemInfo {
  double total_kib = 0;
  double available_kib = 0;
};
nv::Result<MemInfo> ParseMeminfo(std::string_view meminfo);

nv::Result<std::array<double, 3>> ParseLoadavg(std::string_view loadavg);

struct NetTotals {
  double rx_bytes = 0;
  double tx_bytes = 0;
};
// Sums over every interface but "lo".
nv::Result<NetTotals> ParseNetDev(std::string_view netdev);

nv::Result<double> ParseUptime(std::string_view uptime);

// Space of a file system; reserved blocks count as used.
struct DiskUsage {
  double used_bytes = 0;
  double total_bytes = 0;
};
DiskUsage DiskUsageFromBlocks(std::uint64_t blocks, std::uint64_t blocks_available,
                              std::uint64_t block_size);
nv::Result<DiskUsage> StatDisk(const std::string& path);

// Logical processors this process may run on (its affinity mask); at least 1.
int CPUCores();

// Keeps the previous processor reading, since use is a difference between two
// readings. Not safe for concurrent use.
class Collector {
 public:
  // procDir defaults to "/proc", rootPath to "/".
  explicit Collector(std::string procDir = "", std::string rootPath = "");

  // One pass; a source that cannot be read or parsed leaves out its samples.
  std::vector<Sample> Collect();

 private:
  std::string procDir_;
  std::string rootPath_;
  double prevIdle_ = 0;
  double prevTotal_ = 0;
  bool haveCPU_ = false;
};

Collector New();

}  // namespace nv::hoststats
