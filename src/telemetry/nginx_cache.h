// The nginx runs of the inventory (`-V` for the ModSecurity check, the
// validation, the `-T` dump) between cycles. Loading a tree of a thousand
// sites costs nginx most of a second of CPU per run, yet what each run says
// depends only on the binary and the files the configuration reads: the
// three keep their last answer while the binary's identity and that of every
// file the last dump named stay the same (with the directories they and the
// include patterns live in, so a file added next to them is seen, and the
// certificates the configuration names, which the validation loads).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "nginxrender/nginx_runner.h"
#include "nodeops/section_cache.h"

namespace nv::telemetry {

// The files and directories whose identity decides an nginx answer, read
// from an `nginx -T` dump: each "# configuration file" it names and that
// file's directory, the directory of every include pattern, and the files of
// the ssl_* directives that load certificates, keys and parameters. Relative
// paths are taken from the directory of the first file (the main
// configuration), as nginx does; sorted, without repeats.
std::vector<std::string> NginxDumpInputs(std::string_view dump);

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
  // Records the files of a fresh dump; a failed dump forgets them, so the
  // runs are made every cycle until a dump succeeds again.
  void SetDump(const std::optional<std::string>& dump);

  nodeops::SectionCache<bool> modsecurity;                    // -V
  nodeops::SectionCache<nginxrender::NginxRunResult> validate;  // the validation
  nodeops::SectionCache<NginxVhostsResult> vhosts;              // -T

 private:
  std::optional<std::vector<std::string>> inputs_;
};

}  // namespace nv::telemetry
