// The lock-out guard against policies drawn at random, each loaded into the
// kernel and judged by real connections, so that a class of lock-out cannot
// hide between the named rows: what locks the node out is refused, and what
// the guard refuses locks it out, but for the classes it refuses on purpose
// (below). The draw is seeded; NV_GUARD_SEED picks another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/exec.h"
#include "base/json.h"
#include "firewallpolicy/judge.h"
#include "firewallrender/render.h"
#include "ipfeeds/loader.h"
#include "nodeself/nodeself.h"
#include "testing/firewall/ssh_judge.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using json::Json;
using testing::ConnectionJudge;

struct Drawn {
  Json firewall;
  std::vector<std::string> blocklist;
  bool loopback = true;  // the node's own traffic over loopback is allowed
  // Refused on purpose though a quick look may find SSH open: a meter that
  // SSH meets, with a byte rate below a connection's first packet or
  // meeting every packet of the session (three connections in a row may
  // not spend its burst, a session's traffic will); SSH limited to some of
  // the node's interfaces (the judge's peer reaches only one of them).
  bool meter_no_path = false;
  bool zoned = false;
  // A blocklist of a whole family: no outside address of it is left, which
  // the judge's peers, whose own addresses the list holds, cannot show.
  bool whole_family = false;
};

class Draw {
 public:
  explicit Draw(std::uint32_t seed) : rng_(seed) {}

  Drawn Policy() {
    Drawn d;
    Json& f = d.firewall;
    f["default_input_policy"] = Pick<std::string>({"drop", "drop", "reject", "accept", "accept"});
    for (const char* flag : {"allow_established", "allow_loopback", "allow_icmp"}) {
      const int v = Below(4);
      if (v == 1) f[flag] = true;
      if (v == 2 || (v == 3 && std::string(flag) != "allow_loopback")) f[flag] = false;
    }
    d.loopback = f.value("allow_loopback", true);
    f["zones"] = {{"own", {{"interfaces", {"eth0"}}}},
                  {"other", {{"interfaces", {"eth9"}}}},
                  {"pat", {{"interfaces", {"e*"}}}},
                  {"wpat", {{"interfaces", {"w*"}}}},
                  {"mixed", {{"interfaces", {"eth9", "eth0"}}}}};
    Json rules = Json::array();
    for (int i = Below(5); i > 0; --i) {
      Json r = {{"name", fmt::format("r{}", i)},
                {"protocol", Pick<std::string>({"tcp", "tcp", "udp", "icmp", "any"})},
                {"ports", Pick<Json>({Json::array(), {22}, {80}, {22, 80}, {53}})},
                {"action", Pick<std::string>({"accept", "accept", "drop", "reject"})}};
      const std::string zone =
          Pick<std::string>({"", "", "", "own", "other", "pat", "wpat", "mixed"});
      if (!zone.empty()) {
        r["source_zone"] = zone;
        d.zoned = true;
      }
      rules.push_back(r);
    }
    if (Below(5) < 3) rules.push_back({{"name", "ssh"}, {"ports", {22}}});
    f["rules"] = rules;
    if (Below(3) == 0) {
      Json meters = Json::array();
      const bool established = f.value("allow_established", true);
      for (int i = Below(2) + 1; i > 0; --i) {
        Json m = {{"name", fmt::format("m{}", i)},
                  {"protocol", Pick<std::string>({"tcp", "any", "udp"})},
                  {"ports", Pick<Json>({Json::array(), {22}, {80}})},
                  {"on_exceed", Pick<std::string>({"drop", "reject", "none"})},
                  {"match_new_only", Below(3) == 0}};
        // (rate, unit, per second, bytes)
        struct Rate {
          int rate;
          const char* unit;
          double per_second;
          bool bytes;
        };
        const Rate rate = Pick<Rate>({{1, "hour", 1.0 / 3600, false},
                                      {10, "minute", 10.0 / 60, false},
                                      {2, "second", 2, false},
                                      {1000, "second", 1000, false},
                                      {5, "kbytes", 5 * 1024.0, true},
                                      {2, "mbytes", 2 * 1048576.0, true}});
        m["rate"] = rate.rate;
        if (rate.bytes) {
          m["kind"] = "bandwidth";
          m["byte_unit"] = rate.unit;
        } else {
          m["rate_unit"] = rate.unit;
        }
        const bool meets_ssh =
            m["protocol"] != "udp" && (m["ports"].empty() || m["ports"].front() == 22);
        const bool only_new = established || m["match_new_only"].get<bool>();
        const bool below_a_syn =
            rate.bytes && rate.per_second < firewallpolicy::kMeterNewBytesPerSecond;
        d.meter_no_path = d.meter_no_path || (meets_ssh && (!only_new || below_a_syn));
        meters.push_back(m);
      }
      f["meters"] = meters;
    }
    if (Below(3) == 0) {
      const bool v6_filler = Below(2) == 0;
      for (int i = 0; i < 1000; ++i) {
        d.blocklist.push_back(v6_filler ? fmt::format("2001:db8:77::{:x}", i + 1)
                                        : fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
      }
      for (int i = Below(3) + 1; i > 0; --i) {
        d.blocklist.push_back(Pick<std::string>(
            {"0.0.0.0/0", "::/0", "10.0.0.0/24", "10.0.0.2", "::ffff:10.0.0.2", "127.0.0.1", "::1",
             "fd00::/64", "fe80::/10", "10.0.0.1", "198.51.100.2", "2001:db8:5::2",
             "198.51.100.0/24", "::ffff:198.51.100.2"}));
        d.whole_family = d.whole_family || d.blocklist.back().ends_with("/0");
      }
    }
    return d;
  }

 private:
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  T Pick(std::initializer_list<T> items) {
    return *(items.begin() + Below(static_cast<int>(items.size())));
  }

  std::mt19937 rng_;
};

// What the kernel does to the node with the policy loaded: "" when SSH gets
// in from the peer on the node's network and from the outside address, in
// each family the node has, unless a set of the table holds the peer (the
// node's neighbours are clients like any other), and the node's own traffic
// passes where the policy allows loopback; otherwise what did not get
// through.
std::string GuardLockedOut(ConnectionJudge& j, const Drawn& d, bool node_v4,
                           std::chrono::milliseconds wait) {
  constexpr int kTries = 3;
  j.ForgetNeighbours();
  using From = ConnectionJudge::From;
  for (From from : {From::kOnLink, From::kRouted}) {
    for (bool v4 : {true, false}) {
      if (v4 && !node_v4) continue;
      const std::string set = v4 ? "norvale_blocklist4" : "norvale_blocklist6";
      const std::string addr = from == From::kOnLink
                                   ? (v4 ? testing::kPeerV4 : testing::kPeerV6)
                                   : (v4 ? testing::kRoutedV4 : testing::kRoutedV6);
      const bool listed = ipfeeds::KernelHasNFTElement(set, addr).value_or(false);
      if (!listed && j.Connect(v4, kTries, from, wait) < kTries) {
        return fmt::format("SSH from {} over {}",
                           from == From::kOnLink ? "the node's network" : "outside",
                           v4 ? "IPv4" : "IPv6");
      }
    }
  }
  if (d.loopback) {
    std::vector<std::string> selves = {"::1", testing::kNodeV6};
    if (node_v4) selves.insert(selves.end(), {"127.0.0.1", testing::kNodeV4});
    for (const std::string& a : selves) {
      if (!j.SelfConnect(a, wait)) return "the node's own connection to " + a;
    }
  }
  return "";
}

// What a refusal is first waited for; one that disagrees with the guard is
// looked at again patiently, so a slow machine costs time, not a verdict.
constexpr std::chrono::milliseconds kGuardGlance{150};

// n policies drawn from seed, on a node set up as `setup`.
void GuardAgainstConnections(const testing::JudgeSetup& setup, std::uint32_t seed, int n) {
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::JudgeInNamespace(setup, [&](ConnectionJudge& j) {
    auto host = nodeself::ReadHostView(Context::Background(), exec::DefaultRunner());
    ASSERT_TRUE(host) << host.error().message();
    const nodeself::NeverDrop never(*host);
    testing::TempDir dir;
    Draw draw(seed);
    for (int i = 0; i < n; ++i) {
      const Drawn d = draw.Policy();
      SCOPED_TRACE(fmt::format(
          "seed {} policy {}: {} blocklist extra {}", seed, i, d.firewall.dump(),
          d.blocklist.size() > 1000
              ? Json(std::vector<std::string>(d.blocklist.begin() + 1000, d.blocklist.end())).dump()
              : "none"));
      auto policy = firewallpolicy::Parse(Json{{"firewall", d.firewall}}.dump());
      ASSERT_TRUE(policy && *policy);
      // The guard as the apply asks it: the policy's own check, then
      // the rendered ruleset against the host.
      std::string refusal;
      if (auto normalized = (*policy)->Normalized(); !normalized) {
        refusal = normalized.error().message();
      }
      (*policy)->AcknowledgeNoSSHPath = true;
      auto r = firewallrender::RenderWithExtras(*policy, d.blocklist, {"scanner"}, {}, never);
      ASSERT_TRUE(r) << r.error().message();
      if (refusal.empty()) {
        refusal =
            firewallpolicy::JudgeRuleset(r->script, *host, {.loopback = d.loopback}).value_or("");
      }
      const std::string file = dir.Write("p.nft", r->script);
      auto load = exec::Run(Context::Background(), {.argv = {"nft", "-f", file}});
      ASSERT_TRUE(load.ok()) << load.out;

      std::string locked = GuardLockedOut(j, d, setup.node_v4, kGuardGlance);
      const bool on_purpose =
          d.meter_no_path || d.whole_family || (d.zoned && !setup.extra_interfaces.empty());
      const bool agree = locked.empty() == refusal.empty() || (!refusal.empty() && on_purpose);
      if (!agree) {
        // A refusal seen in a brief wait is looked at again patiently.
        locked = GuardLockedOut(j, d, setup.node_v4, ConnectionJudge::kPatient);
      }
      if (refusal.empty()) {
        EXPECT_EQ(locked, "") << "the guard passed a ruleset that locks out";
      } else if (!on_purpose) {
        EXPECT_NE(locked, "") << "the guard refused a ruleset that does not lock out: " << refusal;
      }
    }
  }));
}

std::uint32_t GuardSeed() {
  const char* s = std::getenv("NV_GUARD_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 20261216u;
}

TEST(GuardRandom, PoliciesAgreeWithConnections) {
  for (const char* p : {"nft", "ip", "ss"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const std::uint32_t seed = GuardSeed();
  struct Node {
    testing::JudgeSetup setup;
    int policies;
  } nodes[] = {
      {{}, 90},
      {{.node_v4 = false}, 30},
      {{.extra_interfaces = {"wan1"}}, 30},
  };
  for (const Node& node : nodes) {
    GuardAgainstConnections(node.setup, seed + static_cast<std::uint32_t>(node.policies),
                            node.policies);
  }
}

}  // namespace
}  // namespace nv
