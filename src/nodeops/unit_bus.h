// The service manager's unit states over its bus: one call lists every
// loaded unit, where two systemctl starts per snapshot cost more than the
// rest of the snapshot together.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sd_bus;

namespace nv::nodeops {

// One row of the manager's unit listing.
struct UnitRow {
  std::string name, description, load, active, sub;
};

// The manager's private socket, which root reaches without a bus daemon.
inline constexpr const char* kManagerPrivateSocket = "/run/systemd/private";

// A connection kept from snapshot to snapshot, dropped after any failure and
// made again at the next call. Not for concurrent use.
class UnitBus {
 public:
  // address: a D-Bus address of the manager itself ("unix:path=..."); empty:
  // the private socket when running as root and it is there, else the system
  // bus.
  explicit UnitBus(std::string address = "");
  ~UnitBus();
  UnitBus(const UnitBus&) = delete;
  UnitBus& operator=(const UnitBus&) = delete;

  // Every unit the manager has loaded, sorted by name; an error when the bus
  // cannot be reached, does not answer within half the time ctx has left
  // (and never later than kUnitBusCallLimit), or answers in another shape.
  Result<std::vector<UnitRow>> ListUnits(const Context& ctx);

 private:
  Status Connect();
  void Drop();

  std::string address_;
  sd_bus* bus_ = nullptr;
};

// The longest one call may wait whatever the caller's deadline.
inline constexpr std::chrono::seconds kUnitBusCallLimit{10};

}  // namespace nv::nodeops
