/*
 * Tests both routes to the firewall totals. The number conversion and the listing parser are
 * checked against hand-built listings. collectFirewallPacketSamples is checked with a fake runner
 * and stub readers. An end-to-end case loads a real ruleset in a private network namespace and
 * compares the netlink reading with nft's listing. Rule, Listing and Counter build listing text in
 * pieces, and kNoNetlinkCounters forces the listing path.
 */
#include "nodeops/firewall_counters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::Json;

// Each case pins an edge: negatives and non-numbers give 0, fractions truncate, 2^63 passes as an
// unsigned value beyond int64, and 1e30 saturates.
TEST(FirewallCounters, JsonNumbers) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"-1", 0},
      {"7.9", 7},
      {"-0.5", 0},
      {"18446744073709551615", UINT64_MAX},
      {"9223372036854775808", 9223372036854775808ull},
      {"9.3e18", 9300000000000000000ull},
      {"1e30", UINT64_MAX},
      {R"("12")", 0},
      {"null", 0},
      {"true", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(jsonNumberToUint64(*v), c.want) << c.text;
  }
  // A default-constructed Json, which is null, also gives 0.
  EXPECT_EQ(jsonNumberToUint64(Json()), 0u);
}

// A rule of the managed table in `nft -j -t list ruleset` with the given statements.
std::string Rule(std::string_view stmts, std::string_view family = "inet",
                 std::string_view table = "norvale_filter") {
  // stmts is spliced raw into the expr array, so callers pass statement objects already joined by
  // commas.
  return R"({"rule":{"family":")" + std::string(family) + R"(","table":")" + std::string(table) +
         R"(","chain":"input","handle":7,"expr":[)" + std::string(stmts) + "]}}";
}
// The leading metainfo object is neither a table nor a rule, so the parser skips it; with_table
// false leaves only rules to mark the table found.
std::string Listing(std::initializer_list<std::string> objects, bool with_table = true) {
  std::string s = R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}})";
  if (with_table) s += R"(,{"table":{"family":"inet","name":"norvale_filter","handle":1}})";
  for (const auto& o : objects) s += "," + o;
  return s + "]}";
}
// Bytes are included but only packets are read, so a wrong bytes figure could not affect a result.
std::string Counter(int packets) {
  return R"({"counter":{"packets":)" + std::to_string(packets) + R"(,"bytes":)" +
         std::to_string(packets * 60) + "}}";
}
// A statement with neither counter nor verdict, placed before the counter to show that other
// statements leave the totals alone.
constexpr std::string_view kMatch =
    R"({"match":{"op":"==","left":{"meta":{"key":"iif"}},"right":"lo"}})";

// The mixed case totals three rules: 4 accepted, 3 rejected, and 2 dropped from a rule whose
// counter follows its drop. The jump, the bare accept, the named counter and both other tables add
// nothing, giving {4, 2, 3}.
TEST(FirewallCounters, ParseTotals) {
  // The bare 3 statement spoils only its rule; with no table entry nothing sets found. The bare 7
  // element instead rejects the whole listing, so even the matching table is not found.
  struct Case {
    const char* name;
    std::string text;
    FirewallPacketCounters want;
  } cases[] = {
      {"table without rules", Listing({}), {0, 0, 0, true}},
      {"counter, log and drop",
       Listing({Rule(Counter(7) + R"(,{"log":{"prefix":"x "}},{"drop":null})")}),
       {0, 7, 0, true}},
      {"every verdict; jump, no counter and other tables not counted",
       Listing({Rule(std::string(kMatch) + "," + Counter(4) + R"(,{"accept":null})"),
                Rule(Counter(3) + R"(,{"reject":{"type":"icmpx","expr":"port-unreachable"}})"),
                Rule(Counter(5) + R"(,{"jump":{"target":"extra"}})"), Rule(R"({"accept":null})"),
                Rule(Counter(9) + R"(,{"drop":null})", "ip", "other"),
                Rule(Counter(9) + R"(,{"drop":null})", "inet", "other"),
                Rule(R"({"counter":"named"},{"drop":null})"),
                Rule(R"({"drop":null},)" + Counter(2))}),
       {4, 2, 3, true}},
      {"the last counter of a rule counts",
       Listing({Rule(Counter(1) + "," + Counter(6) + R"(,{"accept":null})")}),
       {6, 0, 0, true}},
      {"a rule of the table marks it found",
       Listing({Rule(Counter(2) + R"(,{"accept":null})")}, false),
       {2, 0, 0, true}},
      {"a rule that does not decode is skipped",
       Listing({Rule(Counter(2) + R"(,3,{"accept":null})")}, false),
       {0, 0, 0, false}},
      {"another table only",
       R"({"nftables":[{"table":{"family":"ip","name":"norvale_filter"}}]})",
       {0, 0, 0, false}},
      {"a listing that does not decode",
       R"({"nftables":[{"table":{"family":"inet","name":"norvale_filter"}},7]})",
       {0, 0, 0, false}},
      {"not JSON", "Error: No such file or directory", {0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    const FirewallPacketCounters got = ParseFirewallPacketCounters(c.text);
    EXPECT_EQ(got.accepted, c.want.accepted) << c.name;
    EXPECT_EQ(got.dropped, c.want.dropped) << c.name;
    EXPECT_EQ(got.rejected, c.want.rejected) << c.name;
    EXPECT_EQ(got.found, c.want.found) << c.name;
  }
}

// Used where nft is installed without a path; the case that installs /usr/sbin/nft answers under
// that full path instead.
constexpr const char* kListCommand = "nft -j -t list ruleset";

// A node where the kernel cannot be asked: the listing answers.
const PacketCounterReader kNoNetlinkCounters = [] {
  return std::optional<FirewallPacketCounters>();
};

TEST(FirewallCounters, Samples) {
  // With nft not installed there are no samples and the runner reports no lines.
  exec::FakeRunner missing;
  EXPECT_TRUE(collectFirewallPacketSamples(Context(), "t", missing, kNoNetlinkCounters).empty());
  EXPECT_TRUE(missing.Lines().empty());

  exec::FakeRunner failing;
  failing.Install("nft");
  // Exit status 1 with a valid listing of the table still gives nothing.
  failing.Answer(kListCommand, Listing({}), 1);
  EXPECT_TRUE(collectFirewallPacketSamples(Context(), "t", failing, kNoNetlinkCounters).empty());

  exec::FakeRunner absent;
  absent.Install("nft");
  // A listing without the managed table leaves found false, hence no samples.
  absent.Answer(kListCommand, R"({"nftables":[{"metainfo":{}}]})");
  EXPECT_TRUE(collectFirewallPacketSamples(Context(), "t", absent, kNoNetlinkCounters).empty());

  exec::FakeRunner run;
  run.Install("nft", "/usr/sbin/nft");
  run.Answer(
      "/usr/sbin/nft -j -t list ruleset",
      Listing({Rule(Counter(4) + R"(,{"accept":null})"), Rule(Counter(7) + R"(,{"drop":null})"),
               Rule(Counter(1) + R"(,{"reject":null})")}));
  const auto samples =
      collectFirewallPacketSamples(Context(), "2026-01-02T03:04:05Z", run, kNoNetlinkCounters);
  // The four samples come in a fixed order: accepted, dropped, rejected, then the total, here 4 +
  // 7 + 1 = 12.
  ASSERT_EQ(samples.size(), 4u);
  const std::pair<const char*, double> want[] = {
      {"norvale_firewall_packets_accepted_total", 4},
      {"norvale_firewall_packets_dropped_total", 7},
      {"norvale_firewall_packets_rejected_total", 1},
      {"norvale_firewall_packets_total", 12},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(samples[i].name, want[i].first);
    EXPECT_EQ(samples[i].value, want[i].second) << want[i].first;
    EXPECT_EQ(samples[i].ts, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(samples[i].labels.empty());
  }

  // An empty managed table still gives the four samples, all zero.
  exec::FakeRunner empty;
  empty.Install("nft");
  empty.Answer(kListCommand, Listing({}));
  const auto zeros = collectFirewallPacketSamples(Context(), "t", empty, kNoNetlinkCounters);
  ASSERT_EQ(zeros.size(), 4u);
  for (const auto& s : zeros) EXPECT_EQ(s.value, 0) << s.name;
}

// What the kernel answers is the figure, table loaded or not: nft is not
// started, whatever it would list.
TEST(FirewallCounters, KernelAnswerStartsNoProgram) {
  // Whether the kernel reports the table found or not, nft is never started; the listing's 99
  // accepted packets would show if it were.
  for (const bool loaded : {true, false}) {
    exec::FakeRunner run;
    run.Install("nft");
    run.Answer(kListCommand, Listing({Rule(Counter(99) + R"(,{"accept":null})")}));
    const auto samples = collectFirewallPacketSamples(Context(), "t", run, [&] {
      return std::optional<FirewallPacketCounters>({5, 6, 7, loaded});
    });
    EXPECT_TRUE(run.Lines().empty()) << loaded;
    ASSERT_EQ(samples.size(), loaded ? 4u : 0u);
    if (loaded) {
      // The total sample is 5 + 6 + 7 = 18.
      EXPECT_EQ(samples[3].value, 18);
    }
  }
}

// Sends count one-byte datagrams to the loopback address on port; a failed ASSERT returns from
// this helper only.
void SendUDP(int port, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  ::close(fd);
}

// The real nft inside a network namespace of the test's own, with counters
// that have seen loopback datagrams: the kernel's answer over netlink and
// nft's listing give the same totals, for every form of rule here (a
// verdict after the counter, none, a jump, a counter inside a meter, a
// named counter, another table's rule).
TEST(FirewallCounters, RealTableInNamespace) {
  // Both the bare name and the usual full path are looked up before skipping.
  if (!exec::LookPath("nft") && !exec::LookPath("/usr/sbin/nft")) {
    GTEST_SKIP() << "nft not installed";
  }
  testing::TempDir dir;
  // Expected totals: port 40001 gives 2 accepted, 40002 gives 3 dropped and 40003 gives 1
  // rejected. The jump, the named counter, the meter's counter, the extra chain and the other
  // table add nothing, so the sum is 6.
  const std::string rules = dir.Write("rules.nft",
                                      "table inet norvale_filter {\n"
                                      "  counter named { }\n"
                                      "  chain input {\n"
                                      "    type filter hook input priority 0; policy accept;\n"
                                      "    udp dport 40001 counter accept\n"
                                      "    udp dport 40002 counter drop\n"
                                      "    udp dport 40003 counter reject\n"
                                      "    udp dport 40004 counter jump extra\n"
                                      "    udp dport 40005 counter name named accept\n"
                                      "    udp dport 40006 meter m { ip saddr counter } accept\n"
                                      "  }\n"
                                      "  chain extra { counter; }\n"
                                      "}\n"
                                      "table ip other {\n"
                                      "  chain input {\n"
                                      "    type filter hook input priority -1; policy accept;\n"
                                      "    udp dport 40001 counter accept\n"
                                      "  }\n"
                                      "}\n");
  // value_or with found true makes a failed netlink read fail the first expectation too; only a
  // real "table not found" answer passes.
  NV_RUN_IN_NETNS({
    exec::Runner& run = exec::DefaultRunner();
    EXPECT_EQ(ReadNftPacketCounters().value_or(FirewallPacketCounters{1, 1, 1, true}).found, false)
        << "no table, no counters";
    EXPECT_TRUE(collectFirewallPacketSamples(Context(), "t", run).empty())
        << "no samples before the table exists";
    ASSERT_EQ(std::system(("nft -f " + rules).c_str()), 0);
    const std::pair<int, int> sends[] = {{40001, 2}, {40002, 3}, {40003, 1},
                                         {40004, 4}, {40005, 5}, {40006, 6}};
    for (const auto& [port, n] : sends) SendUDP(port, n);
    // Loopback delivers within the send as a rule, but wait for all six
    // counted packets rather than rely on it.
    std::optional<FirewallPacketCounters> kernel;
    for (int i = 0; i < 100; ++i) {
      // Polls up to 100 times, 50 ms apart (about five seconds), until all six counted packets
      // show.
      kernel = ReadNftPacketCounters();
      if (kernel && kernel->accepted + kernel->dropped + kernel->rejected >= 6) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(kernel.has_value());
    EXPECT_TRUE(kernel->found);
    EXPECT_EQ(kernel->accepted, 2u);
    EXPECT_EQ(kernel->dropped, 3u);
    EXPECT_EQ(kernel->rejected, 1u);
    const auto samples = collectFirewallPacketSamples(Context(), "t", run);
    const auto listed = collectFirewallPacketSamples(Context(), "t", run, kNoNetlinkCounters);
    ASSERT_EQ(samples.size(), 4u);
    ASSERT_EQ(listed.size(), 4u);
    const double want[] = {2, 3, 1, 6};
    for (std::size_t i = 0; i < 4; ++i) {
      // Both routes must agree with each other and with the expected 2, 3, 1 and total 6.
      EXPECT_EQ(samples[i].value, want[i]) << samples[i].name;
      EXPECT_EQ(listed[i].value, want[i]) << listed[i].name;
    }
  });
}

}  // namespace
}  // namespace nv::nodeops
