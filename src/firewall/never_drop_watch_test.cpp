#include "firewall/never_drop_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/exec_fake.h"
#include "base/log.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::firewall {
namespace {

using ::testing::HasSubstr;

// The never-drop sets are replaced in one transaction from the host as read
// now; a host that cannot be read leaves them as they are, and a node
// without the managed table has nothing to follow.
TEST(RefreshNeverDrop, FromTheHostAsReadNow) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  // The resolvers are the test's, not the machine's.
  const std::string resolv = root.Write("resolv.conf", "nameserver 192.0.2.53\n");
  ASSERT_EQ(setenv("NV_RESOLV_CONF", resolv.c_str(), 1), 0);
  const exec::Output no_table = exec::FakeRunner::Exited(1, "Error: No such file or directory");
  struct Case {
    const char* name;
    bool ip;            // the host can be read
    exec::Output load;  // nft -f -
    exec::Output list;  // nft list set ...: whether the table is there
    const char* error;  // "" when it succeeds
    bool loaded;        // nft -f - was run
  } cases[] = {
      {"the host read, the sets replaced", true, {}, {}, "", true},
      {"the host unreadable",
       false,
       {},
       {},
       "refresh the never-drop sets: read host addresses",
       false},
      {"no managed table", true, no_table, no_table, "", true},
      {"the load refused beside the table",
       true,
       exec::FakeRunner::Exited(1, "Error: Could not process rule"),
       {},
       "refresh the never-drop sets: exit status 1 (Error: Could not process rule)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec::FakeRunner r;
    r.Install("nft").Install("ss");
    if (c.ip) r.Install("ip");
    r.Answer("ip -j address show",
             R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.0.5","prefixlen":24},)"
             R"({"local":"fd09::5","prefixlen":64}]}])");
    r.Answer("ip -j -4 route show default", R"([{"dst":"default","gateway":"10.9.0.1"}])");
    r.Answer("nft -f -", c.load);
    r.Answer("nft list set", c.list);
    const Status st = RefreshNeverDrop(Context(), r, p);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
    std::string script;
    for (const auto& call : r.Calls()) {
      if (call.line == "nft -f -") script = call.spec.stdin_data.value_or("");
    }
    EXPECT_EQ(!script.empty(), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(script,
                "flush set inet norvale_filter nv_never4\n"
                "add element inet norvale_filter nv_never4 { 10.9.0.1, 10.9.0.5, 127.0.0.0/8, "
                "192.0.2.53 }\n"
                "flush set inet norvale_filter nv_never6\n"
                "add element inet norvale_filter nv_never6 { ::1, fd09::5 }\n");
    }
  }
  unsetenv("NV_RESOLV_CONF");
}

// A refresh that failed is tried again on its own: the host may not change
// again for days, and until it is read the sets may lack the node's own.
// A host whose reading fails stays failing here (no ip).
TEST(NeverDropWatcher, AFailedRefreshIsTriedAgain) {
  // A namespace of its own, where the host does not change.
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    paths::Paths p{root.etc(), root.var()};
    exec::FakeRunner r;  // no ip: the host cannot be read
    r.Install("nft").Install("ss");
    ManualClock clock;
    std::vector<std::string> logged;
    std::mutex mu;
    Logger log("", [&](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    });
    NeverDropWatcher w(p, r, clock, log);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(w.Refreshes(), 1u);
    for (std::uint64_t n = 2; n <= 3; ++n) {
      clock.Advance(NeverDropWatcher::kRetry);
      ASSERT_TRUE(clock.AwaitWaiters(1));
      EXPECT_EQ(w.Refreshes(), n);
    }
    w.Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(logged.size(), 1u) << "a failure that goes on is logged once";
  });
}

// Only a change that can move what the sets hold starts a refresh, each of
// which reads the whole host: a routing daemon or a container platform
// changing routes to networks all day long must not keep the watcher
// reading the host again and again.
TEST(NeverDropWatcher, OnlyChangesOfTheSparedWakeIt) {
  NV_RUN_IN_NETNS({
    auto sock = OpenChangeSocket();
    ASSERT_TRUE(sock) << sock.error().message();
    auto ip = [](const std::string& args) {
      return exec::Run(Context::Background(), {.argv = {"/bin/sh", "-ec", "ip " + args}}).ok();
    };
    ASSERT_TRUE(ip("link set lo up"));
    DrainChanges(*sock);
    struct Case {
      const char* change;
      bool wakes;
    } cases[] = {
        {"route add 192.0.2.0/24 dev lo", false},
        {"route del 192.0.2.0/24 dev lo", false},
        {"-6 route add 2001:db8:7::/64 dev lo", false},
        {"route add 198.51.100.0/24 dev lo table 7", false},
        {"addr add 10.7.0.1/24 dev lo", true},
        {"route add default dev lo", true},
        {"-6 route add default dev lo", true},
        {"route del default dev lo", true},
        {"link add nv-v0 type veth peer name nv-v1", true},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(ip(c.change)) << c.change;
      EXPECT_EQ(DrainChanges(*sock), c.wakes) << c.change;
    }
    close(*sock);
  });
}

}  // namespace
}  // namespace nv::firewall
