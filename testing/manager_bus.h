// A stand-in for the service manager's end of its bus, built with sd-bus
// itself: it exports the manager's object and answers ListUnits with the
// rows it was given (or never, or in another shape), one connection at a
// time, on a unix socket of the caller's choosing.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

struct ManagerUnit {
  std::string name, description, load, active, sub;
};

enum class ManagerAnswer { kRows, kSilent, kGarbage };

class StandInManager {
 public:
  // Listens on socket_path (which must not exist) and serves on a thread of
  // its own until destroyed.
  StandInManager(std::string socket_path, ManagerAnswer answer, std::vector<ManagerUnit> units);
  ~StandInManager();
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  bool listening() const { return listen_ >= 0; }
  std::string address() const { return "unix:path=" + path_; }
  // Connections accepted so far.
  int connections() const { return connections_; }

  // What a call is answered with; for the object's handler.
  ManagerAnswer answer() const { return answer_; }
  const std::vector<ManagerUnit>& units() const { return units_; }

 private:
  void Serve();
  void ServeOne(int fd);

  ManagerAnswer answer_;
  std::vector<ManagerUnit> units_;
  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace nv::testing
