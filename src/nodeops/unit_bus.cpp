#include "nodeops/unit_bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace nv::nodeops {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";
// One row of ListUnits: name, description, load, active, sub, followed,
// object path, job id, job type, job path.
constexpr const char* kRow = "(ssssssouso)";

std::string Reason(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

UnitBus::UnitBus(std::string address) : address_(std::move(address)) {}

UnitBus::~UnitBus() { Drop(); }

void UnitBus::Drop() {
  // Not flushed: a flush waits for a greeting that may never come, under
  // the library's own limit (90 s), and every call here has had its reply.
  if (bus_ != nullptr) bus_ = sd_bus_close_unref(bus_);
}

Status UnitBus::Connect() {
  if (bus_ != nullptr) return {};
  std::string address = address_;
  if (address.empty() && ::geteuid() == 0 && FileExists(kManagerPrivateSocket)) {
    address = std::string("unix:path=") + kManagerPrivateSocket;
  }
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    // The manager itself at the other end: no bus daemon to greet.
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 0);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return Fail(Errorf("connect {}: {}", address.empty() ? "system bus" : address, Reason(r)));
  }
  bus_ = bus;
  return {};
}

Result<std::vector<UnitRow>> UnitBus::ListUnits(const Context& ctx) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (auto s = Connect(); !s) return Fail(s.error());
  // Half the time left at most: a manager that does not answer must leave
  // systemctl the time to.
  const auto until = std::chrono::steady_clock::now() +
                     std::min<Context::Duration>(ctx.Remaining() / 2, kUnitBusCallLimit);
  auto usec_left = [&until] {
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                         until - std::chrono::steady_clock::now())
                                         .count());
  };
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // sd_bus_call waits for the greeting under the library's own limit (90
  // s), whatever limit the call is given: the greeting is waited for here,
  // under this call's.
  int r = 0;
  while ((r = sd_bus_is_ready(bus_)) == 0) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= until) {
      r = -ETIMEDOUT;
      break;
    }
    r = sd_bus_wait(bus_, static_cast<std::uint64_t>(usec_left()));
    if (r < 0 && r != -EINTR) break;
  }
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus_, &call, kDestination, kPath, kInterface, "ListUnits");
  }
  if (r >= 0) r = sd_bus_call(bus_, call, static_cast<std::uint64_t>(usec_left()), &err, &reply);
  sd_bus_message_unref(call);
  std::vector<UnitRow> rows;
  if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, kRow);
  while (r > 0) {
    const char *name = nullptr, *description = nullptr, *load = nullptr, *active = nullptr,
               *sub = nullptr, *followed = nullptr, *object = nullptr, *job_type = nullptr,
               *job_path = nullptr;
    std::uint32_t job_id = 0;
    r = sd_bus_message_read(reply, kRow, &name, &description, &load, &active, &sub, &followed,
                            &object, &job_id, &job_type, &job_path);
    if (r > 0) rows.push_back(UnitRow{name, description, load, active, sub});
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  sd_bus_message_unref(reply);
  if (r < 0) {
    std::string reason =
        sd_bus_error_is_set(&err) ? std::string(err.message ? err.message : err.name) : Reason(r);
    sd_bus_error_free(&err);
    // A connection that failed once is not trusted again: a late answer to
    // this call must not be read as the next one's.
    Drop();
    return Fail(Errorf("ListUnits {}: {}", kPath, reason));
  }
  sd_bus_error_free(&err);
  std::sort(rows.begin(), rows.end(),
            [](const UnitRow& a, const UnitRow& b) { return a.name < b.name; });
  return rows;
}

}  // namespace nv::nodeops
