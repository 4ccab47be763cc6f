// What the agent needs to know about the nginx it drives, beyond the tree it
// renders: where the running master writes its pid and its error log, and
// which modules the main configuration loads. Read from the build options
// (`nginx -V`), the command-line flags the node passes nginx, and the main
// configuration's top level with its includes, so nothing runs `nginx -T`
// (which loads the whole tree and costs as much as a configuration test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "config/config.h"
#include "nginxrender/nginx_runner.h"

namespace nv::apply {

struct NginxLayout {
  std::string prefix;     // -p, else --prefix
  std::string conf;       // -c, else --conf-path
  std::string pid_file;   // top-level pid, else --pid-path; empty when unknown
  std::string error_log;  // -e, else the first top-level error_log file, else --error-log-path;
                          // empty when nginx logs to stderr or syslog
  std::vector<std::string> load_modules;  // top-level load_module paths, includes followed
};

// version_output is the text of `nginx -V`; args are the flags the node
// passes nginx (its validate or reload arguments).
NginxLayout ReadLayout(std::string_view version_output, const std::vector<std::string>& args);

// The one check of the arguments the node passes nginx, shared with every
// other place that runs it.
using nginxrender::CheckNginxVerb;
using nginxrender::NginxFlags;

// What nginx's pid file says of its master.
enum class MasterState {
  kRunning,    // it names a running nginx process
  kNoPidFile,  // none (or empty): nginx never ran, or its master exited and removed it
  kStale,      // it names no running nginx: the master died without exiting
};
// A master is the process whose title nginx gave its master; with bin, it
// must also run that program where the kernel says which it runs.
MasterState ReadMasterState(const std::string& pid_file);
MasterState ReadMasterState(const std::string& pid_file, const std::string& bin);

// Whether the nginx at bin has a master as a change begins (one that died
// without removing its pid file counts: it was not stopped on purpose);
// none when no nginx is found (empty bin) or its pid file is not known.
std::optional<bool> MasterRan(const NginxLayout& layout, const std::string& bin);

// The systemd unit that runs the nginx binary at bin: OpenResty's for its
// builds, Debian's otherwise.
std::string NginxUnitFor(std::string_view bin);

// Whether nginx has the ModSecurity module: built in (`nginx -V` names it)
// or loaded by the main configuration, as Debian's dynamic module is (-V
// does not mention it). The one answer for every render of the node's tree.
struct ModSecurityCheck {
  bool available = false;
  bool ran = false;            // nginx -V ran and succeeded
  std::string version_output;  // its output when it ran
};
ModSecurityCheck DetectModSecurity(const Context& ctx, const config::Nginx& nginx,
                                   exec::Runner& runner);
bool ModSecurityInBuild(std::string_view version_output, const std::vector<std::string>& args);

// Top-level directives of an nginx configuration file, with top-level
// includes expanded (globs, relative to the file's directory); blocks are
// skipped. Unreadable files yield nothing.
struct Directive {
  std::string name;
  std::vector<std::string> args;
};
std::vector<Directive> TopLevelDirectives(const std::string& conf_path);

// Watches one reload: nginx answers `-s reload` with exit 0 even when the
// master keeps its old configuration (a bind failure, a Lua init error), so
// a reload counts only once the master has started workers that were not
// there before, and no new line of its error log tells of a failed load
// ([emerg], [alert], or the Lua module's failed initialisation).
class ReloadWatch {
 public:
  // Notes the master, its children and the error log's length, before the
  // reload is sent.
  static ReloadWatch Before(const NginxLayout& layout);

  // Whether there is a master to watch (a pid file naming a live process).
  bool Watching() const { return master_ > 0; }

  // After the reload command succeeded: waits (within ctx, and limit on
  // clock) for the new workers. Without a master to watch there is nothing
  // to confirm. A refusal returns once the error log has gone quiet, so the
  // master is done with the refused configuration before anything else is
  // sent.
  Status Confirm(const Context& ctx, std::chrono::milliseconds limit, const Clock& clock) const;

 private:
  pid_t master_ = 0;
  std::set<pid_t> children_;
  std::string error_log_;
  std::uint64_t log_offset_ = 0;
};

}  // namespace nv::apply
