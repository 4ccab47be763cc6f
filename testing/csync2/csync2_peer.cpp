// One peer's side of the csync2 end-to-end test, run inside that peer's
// namespaces:
//   csync2_peer run          payload on stdin; prints {"success", "detail"}
//   csync2_peer status       prints the inventory's csync2 section
//   csync2_peer connect SRC HOST PORT MS
//                            exit 0 when a TCP connection from SRC succeeds
//   csync2_peer agent        runs the supervisor as the agent does; once its
//                            "csync2 -x" runs, runs each payload line of
//                            stdin as a command and prints one line per
//                            command: {"success", "detail", "seconds",
//                            "sync_running"} (the supervisor's csync2 -x
//                            still there after the command)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "base/host.h"
#include "base/json.h"
#include "clustersync/cluster_sync.h"
#include "clustersync/csync2_rules.h"
#include "clustersync/csync2_status.h"

namespace {

int Connect(const char* src, const char* host, int port, int ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &d.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0) return 0;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return 1;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0 ? 0 : 2;
}

// A child of this process running "csync2 ... -x": the supervisor's sync.
bool ChildSyncRunning() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid() || state == "Z") continue;
    std::ifstream cmd("/proc/" + pid + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (all.find("csync2") != std::string::npos &&
        all.find(std::string("\0-x", 3)) != std::string::npos)
      found = true;
  }
  closedir(d);
  return found;
}

int Agent(nv::clustersync::Csync2Runtime& runtime) {
  std::vector<std::string> payloads;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) payloads.push_back(line);
  }
  const nv::Context ctx = nv::Context().WithCancel();
  nv::Logger log("", [](std::string_view line) { std::cerr << line; });
  std::jthread supervisor([&] { runtime.Supervise(ctx, log); });
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = ChildSyncRunning();
  }
  if (!running) {
    std::cerr << "the supervisor never ran csync2 -x\n";
    ctx.Cancel();
    return 1;
  }
  for (const auto& payload : payloads) {
    const auto start = std::chrono::steady_clock::now();
    auto r = runtime.Handle(nv::Context(), "e2e", payload);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << *nv::json::Encode(nlohmann::json{{"success", r.success},
                                                  {"detail", r.detail},
                                                  {"seconds", seconds},
                                                  {"sync_running", ChildSyncRunning()}},
                                   0)
              << "\n";
  }
  ctx.Cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect" && argc == 6)
    return Connect(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  // The agent-run listener starts through this program, as through the agent.
  if (mode == nv::clustersync::csync2::kListenerLauncherMode) {
    const nv::Error e = nv::clustersync::csync2::RunListenerLauncher({argv + 2, argv + argc});
    std::cerr << "csync2_peer " << mode << ": " << e.message() << "\n";
    return 1;
  }
  if (mode == "status") {
    const auto section = nv::clustersync::CollectCsync2(nv::Context(), nv::RealHost());
    std::cout << *nv::json::Encode(section, 0) << "\n";
    return 0;
  }
  auto host = nv::clustersync::DefaultClusterSyncHost();
  // The test host may run systemd; the peers must never touch its units.
  host.systemd_live = [](const nv::Context&, nv::exec::Runner&) { return false; };
  nv::clustersync::Csync2Runtime runtime(nv::paths::Default(), nv::RealHost(), host);
  if (mode == "agent") return Agent(runtime);
  if (mode != "run") return 64;
  const std::string payload((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
  auto r = runtime.Handle(nv::Context(), "e2e", payload);
  std::cout << *nv::json::Encode(nlohmann::json{{"success", r.success}, {"detail", r.detail}}, 0)
            << "\n";
  return 0;
}
