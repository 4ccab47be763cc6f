// The nginx runs of the inventory (`-V` for the ModSecurity check, the
// validation, the `-T` dump) between cycles. Loading a tree of a thousand
// sites costs nginx most of a second of CPU per run, yet what each run says
// depends only on the binary and the files loading the configuration reads:
// the three keep their last answer while the binary's identity and that of
// every path the last dump named stay the same, whatever directive named it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "nginxrender/nginx_runner.h"
#include "nodeops/section_cache.h"

namespace nv::telemetry {

// The paths an `nginx -T` dump names, as written there. Relative paths are
// taken from the directory of the first file (the main configuration), as
// nginx does; sorted, without repeats.
struct NginxDumpNames {
  // Read while the configuration loads: each "# configuration file" and its
  // directory, and every path argument of a directive that is not below.
  std::vector<std::string> read;
  // Written or served while nginx runs (logs, pid, temporary and cache
  // directories, web roots, locations): only whether each is there counts.
  std::vector<std::string> present;
  // Include patterns with wildcards.
  std::vector<std::string> patterns;
  // ModSecurity rules files, which name more files of their own.
  std::vector<std::string> modsecurity;
};
NginxDumpNames NginxDumpPaths(std::string_view dump);

// What decides the nginx answers, from a dump and the disk as it is now:
// the read paths that exist, with their directories (a file put in place by
// rename shows there); for each include pattern, the directory where its
// wildcards start and every directory its wildcards match, so that a file
// or a directory added where it looks is seen; every file the ModSecurity
// rules files include, with their directories (the data files they load live
// beside them); the host's name service and account files, which loading
// reads to resolve upstream names and the workers' user. present: the
// present-only paths that exist.
struct NginxInputs {
  std::vector<std::string> read;
  std::vector<std::string> present;
};
NginxInputs NginxDumpInputs(std::string_view dump);

struct NginxVhostsResult {
  json::Json section;  // the nginx_vhosts section
};

class NginxCaches {
 public:
  // bin: the configured setting; args: the arguments of the run the stamp is
  // for (the stamp of one run never serves another's). Nothing while no
  // dump has been read: without it the configuration's files are unknown.
  std::optional<nodeops::InputStamp> Stamp(const std::string& bin,
                                           const std::vector<std::string>& args,
                                           exec::Runner& runner) const;
  // Records the inputs of a fresh dump; a failed dump forgets them, so the
  // runs are made every cycle until a dump succeeds again.
  void SetDump(const std::optional<std::string>& dump);

  // Starts a cycle: its stamps share one reading of the configuration's
  // files (thousands of them on a node of many sites), taken at the first
  // stamp, so a change is seen by the next cycle's. Without cycles, every
  // stamp reads the files. The pacer grants this cycle's refresh by age.
  void NewCycle();

  // Spreads the refreshes by age of the runs and of the sections the cycle
  // keeps beside them (see nodeops::RefreshPacer).
  nodeops::RefreshPacer pacer;
  nodeops::SectionCache<bool> modsecurity{nodeops::kSectionMaxAge, &pacer};  // -V
  // The validation is not paced: nearing its bound, it is answered from the
  // cycle's dump when there is one (see ActiveConfigSection).
  nodeops::SectionCache<nginxrender::NginxRunResult> validate;
  nodeops::SectionCache<NginxVhostsResult> vhosts{nodeops::kSectionMaxAge, &pacer};  // -T

 private:
  // The binary's and the files' part of a stamp.
  nodeops::InputStamp ReadFiles(const std::string& bin, exec::Runner& runner) const;

  std::optional<NginxInputs> inputs_;
  bool in_cycle_ = false;
  // This cycle's reading, for the binary setting it was taken for.
  mutable std::optional<std::pair<std::string, nodeops::InputStamp>> files_;
};

}  // namespace nv::telemetry
