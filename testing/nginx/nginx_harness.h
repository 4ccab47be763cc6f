// A real nginx for tests: a private prefix with a main configuration that
// loads the Debian modules by absolute path, keeps pid, error log and temp
// files inside the prefix and includes a generated tree. nginx runs inside
// `unshare -mn` with tmpfs over /var/log/nginx and /etc/nginx, so a test
// never touches the host's nginx, its logs or its network.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "nginxrender/render.h"
#include "testing/temp_root.h"

namespace nv::testing::nginx {

struct CheckResult {
  bool ok = false;
  std::string output;  // nginx's combined output, or why it could not run
};

class Harness {
 public:
  Harness();

  // Where the generated tree lies; render with ActiveGeneratedDir set to it.
  std::string GeneratedDir() const { return dir_.Sub("generated"); }
  // A directory for certificates and other per-test files.
  std::string Sub(std::string_view rel) const { return dir_.Sub(rel); }
  const std::string& prefix() const { return dir_.path(); }

  // Writes the rendered files below GeneratedDir().
  Status WriteTree(const std::vector<nginxrender::File>& files);

  // A file created inside the namespace below the tmpfs over /etc/nginx or
  // /var/log/nginx (the path must lie under one of them).
  void AddHostFile(const std::string& abs_path, std::string content);

  // Runs `nginx -t` over the tree. The log directories named by access_log
  // and error_log lines of the tree are created first.
  CheckResult Test();

  // Starts a real nginx master over the tree inside the namespace, runs the
  // client program (curl, say) there once nginx listens on 127.0.0.1:port,
  // stops nginx and returns the client's output. With log_file set, that
  // file (inside the namespace, e.g. a site's access log) is printed after
  // the client's output, following a line "==> log".
  CheckResult Serve(int port, const std::vector<std::string>& client_argv,
                    const std::string& log_file = "");

  // Whether nginx, unshare and the modules are there and namespaces work.
  static bool Available(std::string* why);

 private:
  std::string WriteMainConf() const;
  std::set<std::string> LogDirs() const;
  Status Prepare() const;
  TempDir dir_;
  std::map<std::string, std::string> host_files_;
};

// The log_format directive of the access-log format "webapp_json" exactly as
// the generated configuration declares it; empty when it is not found.
std::string GeneratedLogFormat();

// One HTTP/1.1 GET on 127.0.0.1:port with Connection: close and the given
// Host and User-Agent; the status line's code, or 0 when there is none.
int LoopbackGet(int port, const std::string& target, const std::string& host,
                const std::string& user_agent = "curl/8.1.2");

// `luajit -bl` over a Lua file: the text compiles.
CheckResult LuajitCompiles(const std::string& path);

// A self-signed certificate and key written with the openssl program, valid
// for `days` from now.
Status MakeSelfSignedPair(const std::string& cert_path, const std::string& key_path, int days);

}  // namespace nv::testing::nginx
