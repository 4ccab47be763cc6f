#include "nodeops/unit_bus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host.h"
#include "nodeops/inventory.h"
#include "nodeops/sections_test_util.h"
#include "testing/manager_bus.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::OrderedJson;

using testing::ManagerAnswer;

// The rows a small host's manager lists, out of order on purpose.
const std::vector<testing::ManagerUnit> kBusRows = {
    {"ssh.service", "OpenBSD Secure Shell server", "loaded", "active", "running"},
    {"nv-csync2.service", "cluster sync", "loaded", "active", "running"},
    {"csync2.socket", "csync2 socket", "loaded", "inactive", "dead"},
    {"nginx.service", "A high performance web server", "loaded", "failed", "failed"},
    {"nv-cluster-sync.timer", "cluster sync timer", "loaded", "active", "waiting"},
    {"apt-daily.service", "Daily apt download activities", "loaded", "inactive", "dead"},
};

// A stand-in manager on a socket in dir.
struct BusManager : testing::StandInManager {
  BusManager(const testing::TempDir& dir, ManagerAnswer answer)
      : StandInManager(dir.Sub("bus"), answer, kBusRows) {
    EXPECT_TRUE(listening());
  }
};

TEST(UnitBus, ListsTheManagersUnitsSorted) {
  testing::TempDir dir;
  BusManager manager(dir, ManagerAnswer::kRows);
  UnitBus bus(manager.address());
  for (int round = 0; round < 2; ++round) {
    auto rows = bus.ListUnits(Context::Background());
    ASSERT_TRUE(rows) << rows.error().message();
    std::string got;
    for (const UnitRow& u : *rows) got += u.name + " " + u.active + " " + u.sub + "\n";
    EXPECT_EQ(got,
              "apt-daily.service inactive dead\n"
              "csync2.socket inactive dead\n"
              "nginx.service failed failed\n"
              "nv-cluster-sync.timer active waiting\n"
              "nv-csync2.service active running\n"
              "ssh.service active running\n");
  }
  // The connection is kept from call to call.
  EXPECT_EQ(manager.connections(), 1);
}

// A manager that never answers, or answers in another shape, is a failure
// bounded by the call's limit; the connection is made again next time.
TEST(UnitBus, SilentOrMisshapenManagerFailsWithinTheLimit) {
  for (const auto mode : {ManagerAnswer::kSilent, ManagerAnswer::kGarbage}) {
    testing::TempDir dir;
    BusManager manager(dir, mode);
    UnitBus bus(manager.address());
    const auto deadline = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto rows = bus.ListUnits(Context::Background().WithTimeout(deadline));
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().message().find("ListUnits /org/freedesktop/systemd1: "),
              std::string::npos)
        << rows.error().message();
    // Generous: the call's own timeout is what ends it, not the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(bus.ListUnits(Context::Background().WithTimeout(deadline)));
    EXPECT_EQ(manager.connections(), 2);
  }
}

// The manager's socket can take a connection that its end never serves:
// a manager busy elsewhere leaves it in the listen queue, or one that
// accepted says nothing before the greeting. The call's limit holds from
// the connect on, not only once the manager has answered the greeting.
TEST(UnitBus, ManagerThatNeverGreetsFailsWithinTheLimit) {
  struct Case {
    const char* name;
    bool accept;  // else the connection stays queued
  };
  for (const Case& c : {Case{"queued", false}, Case{"accepted, never greeted", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("bus");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    std::atomic<bool> stop = false;
    std::thread server([&] {
      std::vector<UniqueFd> held;
      while (c.accept && !stop) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) == 1)
          held.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
    });
    UnitBus bus("unix:path=" + path);
    const auto start = std::chrono::steady_clock::now();
    auto rows = bus.ListUnits(Context::Background().WithTimeout(std::chrono::milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    server.join();
    EXPECT_FALSE(rows);
    // Generous: the manager's own greeting limit is tens of seconds.
    EXPECT_LT(took, std::chrono::seconds(8));
  }
}

TEST(UnitBus, NoBusIsAnError) {
  testing::TempDir dir;
  UnitBus bus("unix:path=" + dir.Sub("none"));
  auto rows = bus.ListUnits(Context::Background());
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("connect unix:path="), std::string::npos);
}

// The snapshot takes both the services and the cluster-sync unit states from
// one bus call; whatever stops the bus from answering leaves them to
// systemctl, as without a bus.
TEST(UnitBus, SnapshotTakesUnitStatesFromTheBusElseSystemctl) {
  struct Case {
    const char* name;
    std::optional<ManagerAnswer> mode;  // none: no socket at all
    bool from_bus;
  } cases[] = {
      {"answering manager", ManagerAnswer::kRows, true},
      {"silent manager", ManagerAnswer::kSilent, false},
      {"misshapen answer", ManagerAnswer::kGarbage, false},
      {"no manager", std::nullopt, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::optional<BusManager> manager;
    if (c.mode) manager.emplace(dir, *c.mode);
    UnitBus bus(manager ? manager->address() : "unix:path=" + dir.Sub("none"));
    exec::FakeRunner run{kUnscripted};
    run.Install("systemctl").Install("/usr/bin/systemctl");
    run.Answer("systemctl list-units --type=service --all --no-legend --plain",
               "cron.service loaded active running Regular background program\n");
    run.Answer(
        "/usr/bin/systemctl is-active -- nv-csync2.service nv-cluster-sync.timer csync2.socket",
        "inactive\nactive\nactive\n", 3);
    ManualClock clock;
    nv::Host host{run, clock, DiskWriter()};
    CollectOptions opts;
    opts.proc_root = "/nonexistent-proc";
    opts.interfaces = []() -> Result<std::vector<RawInterface>> {
      return std::vector<RawInterface>{};
    };
    opts.units = &bus;
    OrderedJson snap =
        Collect(Context::Background().WithTimeout(std::chrono::milliseconds(500)), host, opts);
    std::string services;
    for (const auto& s : snap["services"]) {
      services += s["name"].get<std::string>() + ":" + s["active"].get<std::string>() + " ";
    }
    const auto& cs = snap["csync2"];
    const std::string active =
        fmt::format("{} {} {}", cs["service_active"].get<bool>(), cs["timer_active"].get<bool>(),
                    cs["socket_active"].get<bool>());
    const auto lines = run.Lines();
    const bool systemctl_ran = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("systemctl ") || l.starts_with("/usr/bin/systemctl ");
    });
    if (c.from_bus) {
      EXPECT_EQ(services,
                "apt-daily.service:inactive nginx.service:failed nv-csync2.service:active "
                "ssh.service:active ")
          << c.name;
      EXPECT_EQ(active, "true true false") << c.name;
      EXPECT_EQ(snap["diagnostics"]["services_failed"], 2) << "nginx failed, apt-daily inactive";
      EXPECT_FALSE(systemctl_ran) << c.name;
    } else {
      EXPECT_EQ(services, "cron.service:active ") << c.name;
      EXPECT_EQ(active, "false true true") << c.name;
      EXPECT_TRUE(systemctl_ran) << c.name;
    }
    EXPECT_EQ(snap["services_source"], "units") << c.name;
  }
}

}  // namespace
}  // namespace nv::nodeops
