#include "testing/manager_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace nv::testing {

namespace {

constexpr const char* kManagerRow = "(ssssssouso)";

int ListUnitsHandler(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const auto& manager = *static_cast<const StandInManager*>(userdata);
  if (manager.answer() == ManagerAnswer::kSilent) return 1;  // never answered
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  if (manager.answer() == ManagerAnswer::kGarbage) {
    r = sd_bus_message_append(reply, "a(ss)", 1, "ssh.service", "active");
  } else {
    r = sd_bus_message_open_container(reply, 'a', kManagerRow);
    for (const ManagerUnit& u : manager.units()) {
      if (r < 0) break;
      r = sd_bus_message_append(reply, kManagerRow, u.name.c_str(), u.description.c_str(),
                                u.load.c_str(), u.active.c_str(), u.sub.c_str(), "",
                                "/org/freedesktop/systemd1/unit/x", 0u, "", "/");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", ListUnitsHandler, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

StandInManager::StandInManager(std::string socket_path, ManagerAnswer answer,
                               std::vector<ManagerUnit> units)
    : answer_(answer), units_(std::move(units)), path_(std::move(socket_path)) {
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (listen_ < 0 || path_.size() >= sizeof a.sun_path) {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    return;
  }
  std::memcpy(a.sun_path, path_.c_str(), path_.size());
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0) {
    ::close(listen_);
    listen_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

StandInManager::~StandInManager() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(path_.c_str());
  }
}

// Every wait is a slice of at most 100 ms, so the stop flag ends the thread
// promptly.
void StandInManager::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    ServeOne(fd);
  }
}

void StandInManager::ServeOne(int fd) {
  sd_bus* bus = nullptr;
  sd_id128_t id{};
  int r = sd_id128_randomize(&id);
  if (r >= 0) r = sd_bus_new(&bus);
  if (r < 0) {
    ::close(fd);
    return;
  }
  r = sd_bus_set_fd(bus, fd, fd);
  if (r >= 0) r = sd_bus_set_server(bus, 1, id);
  if (r >= 0) r = sd_bus_set_anonymous(bus, 1);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", kManagerVtable, this);
  }
  if (r >= 0) r = sd_bus_start(bus);
  while (r >= 0 && !stop_) {
    r = sd_bus_process(bus, nullptr);
    if (r > 0) continue;
    if (r == 0) r = sd_bus_wait(bus, 100'000);
  }
  sd_bus_close_unref(bus);
}

}  // namespace nv::testing
