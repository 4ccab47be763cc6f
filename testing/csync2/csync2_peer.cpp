// One peer's side of the csync2 end-to-end test, run inside that peer's
// namespaces:
//   csync2_peer run          payload on stdin; prints {"success", "detail"}
//   csync2_peer status       prints the inventory's csync2 section
//   csync2_peer connect SRC HOST PORT MS
//                            exit 0 when a TCP connection from SRC succeeds
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "commands/cluster_sync.h"
#include "nodeops/csync2_status.h"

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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect" && argc == 6)
    return Connect(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  if (mode == "status") {
    std::cout << *nv::json::Encode(nv::nodeops::CollectCsync2(nv::Context()), 0) << "\n";
    return 0;
  }
  if (mode != "run") return 64;
  const std::string payload((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
  auto host = nv::commands::DefaultClusterSyncHost();
  // The test host may run systemd; the peers must never touch its units.
  host.systemd_live = [](const nv::Context&) { return false; };
  auto r = nv::commands::ClusterSync(nv::Context(), nv::paths::Default(), "e2e", payload, host);
  std::cout << *nv::json::Encode(nlohmann::json{{"success", r.success}, {"detail", r.detail}}, 0)
            << "\n";
  return 0;
}
