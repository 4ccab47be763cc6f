// A real nginx master with several workers, started from inside a test's
// own network and mount namespaces (NV_RUN_IN_NETNS_MOUNT), so the test can
// talk to it over loopback with any client library and reload it at will.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace nv::testing::nginx {

struct MasterOptions {
  std::string prefix;         // pid, error log, temp files and main.conf go here
  std::string generated_dir;  // the rendered tree
  int workers = 2;
  // Raw http-level text added after the tree's includes (origin servers).
  std::string extra_http;
  // The user and group the workers run as (the master stays root).
  std::string user = "root root";
  // A program nginx runs under (a profiler), with its arguments.
  std::vector<std::string> wrapper = {};
  // How long Start waits for nginx to listen, and Stop for it to end.
  int start_seconds = 10;
};

class Master {
 public:
  explicit Master(MasterOptions opts) : opts_(std::move(opts)) {}
  ~Master() { Stop(); }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Mounts a tmpfs over /var/log/nginx (the caller's mount namespace must be
  // private) with the tree's log directories, writes main.conf, starts nginx
  // in the foreground as a child and waits until 127.0.0.1:port accepts.
  Status Start(int port);
  // SIGHUP, then waits until the workers of the new generation run.
  Status Reload();
  // SIGQUIT and wait; safe to call twice.
  void Stop();

  // The worker processes of the running master.
  std::vector<pid_t> WorkerPids() const;

  // The master's error log followed by the site error logs of the tree.
  std::string ErrorLog() const;

 private:
  MasterOptions opts_;
  pid_t pid_ = 0;
  std::vector<std::string> site_error_logs_;
};

}  // namespace nv::testing::nginx
