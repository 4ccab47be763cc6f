#include "dnscheck/dnscheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "testing/dns_stub.h"
#include "testing/netns.h"

namespace nv::dnscheck {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using testing::DnsStub;
using K = DnsStub::Kind;

std::vector<DnsStub::Answer> A(Strings addrs) { return {DnsStub::Addresses(std::move(addrs))}; }

std::map<std::string, std::vector<DnsStub::Answer>> StubTable() {
  return {
      {"www.example.test", A({"10.0.0.2", "10.0.0.1", "10.0.0.2"})},
      {"one.example.test", A({"10.0.0.1"})},
      {"other.example.test", A({"192.0.2.7"})},
      {"nodata.example.test", {{K::kNoData}}},
      {"fail.example.test", {{K::kServFail}}},
      {"silent.example.test", {DnsStub::Silent()}},
  };
}

TEST(CheckARecords, AgainstTheLoopbackServer) {
  DnsStub stub(StubTable());
  auto results = CheckARecords(Context::Background(),
                               {" WWW.Example.TEST. ", "", "  ", "nx.example.test",
                                "nodata.example.test", "fail.example.test"},
                               NewResolveA(stub.server()));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].name, "www.example.test");
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].addrs, (Strings{"10.0.0.2", "10.0.0.1"}));  // answer order, no duplicate
  EXPECT_EQ(results[0].error, "");

  EXPECT_FALSE(results[1].ok);
  EXPECT_TRUE(results[1].addrs.empty());
  EXPECT_EQ(results[1].error, "lookup nx.example.test on " + stub.server() + ": no such host");
  EXPECT_EQ(results[2].error, "no A records");
  EXPECT_EQ(results[3].error,
            "lookup fail.example.test on " + stub.server() + ": server misbehaving");

  EXPECT_EQ(ResolvedNames(results), (Strings{"www.example.test"}));
  EXPECT_EQ(ExcludedNames(results),
            (Strings{"nx.example.test", "nodata.example.test", "fail.example.test"}));
  EXPECT_GE(stub.QueryCount(), 4);
}

TEST(CheckARecords, HostsFileComesBeforeTheServer) {
  DnsStub stub({{"localhost", A({"10.9.9.9"})}});
  auto results = CheckARecords(Context::Background(), {"localhost"}, NewResolveA(stub.server()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].addrs, (Strings{"127.0.0.1"}));
  EXPECT_EQ(stub.QueryCount(), 0);
}

// The caller's deadline ends the lookups still waiting; the names answered
// meanwhile (they are looked up together) keep their answers.
TEST(CheckARecords, SilentServerEndsWithTheCallersDeadline) {
  DnsStub stub(StubTable());
  Context ctx = Context::Background().WithTimeout(1s);
  auto results =
      CheckARecords(ctx, {"silent.example.test", "www.example.test"}, NewResolveA(stub.server()));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "lookup silent.example.test: context deadline exceeded");
  EXPECT_TRUE(results[1].ok) << results[1].error;
  EXPECT_EQ(stub.NamesAsked().size(), 2u);
}

TEST(CheckARecords, CancelledContextSendsNothing) {
  DnsStub stub(StubTable());
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  int calls = 0;
  ResolveAddrs counting = [&](const Context& c, const std::string& h) {
    ++calls;
    return NewResolveA(stub.server())(c, h);
  };
  auto results = CheckARecords(ctx, {"www.example.test", "one.example.test"}, counting);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "lookup " + r.name + ": context canceled");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stub.QueryCount(), 0);
}

TEST(CheckARecords, EachLookupHasItsOwnLimit) {
  std::vector<Context::Duration> limits;
  ResolveAddrs probe = [&](const Context& c, const std::string&) -> nv::Result<Strings> {
    limits.push_back(c.Remaining());
    return Strings{" 10.0.0.1 ", "", "10.0.0.1", "  "};
  };
  auto results = CheckARecords(Context::Background(), {"a.test", "b.test"}, probe);
  ASSERT_EQ(limits.size(), 2u);
  for (auto l : limits) {
    EXPECT_LE(l, kLookupTimeout);
    EXPECT_GT(l, kLookupTimeout - 1s);
  }
  EXPECT_EQ(results[0].addrs, (Strings{"10.0.0.1"}));  // trimmed, blanks and duplicates gone
}

// A resolver that answers only once `together` lookups are waiting at the
// same time (or when its context ends): names looked up one after another
// never get there.
class Gathering {
 public:
  explicit Gathering(std::size_t together) : together_(together) {}
  ResolveAddrs Resolver() {
    return [this](const Context& ctx, const std::string& host) -> nv::Result<Strings> {
      std::unique_lock lk(mu_);
      ++waiting_;
      most_ = std::max(most_, waiting_);
      deadlines_.push_back(ctx.Deadline());
      cv_.notify_all();
      const bool met = cv_.wait_for(lk, 30s, [&] { return most_ >= together_ || ctx.Done(); });
      --waiting_;
      if (!met || most_ < together_)
        return Fail(Errorf(ErrorCode::kTimeout, "lookup {}: gave up", host));
      return Strings{"192.0.2.1"};
    };
  }
  std::size_t most() {
    std::lock_guard lk(mu_);
    return most_;
  }
  std::vector<std::optional<Context::Clock::time_point>> deadlines() {
    std::lock_guard lk(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::size_t together_, waiting_ = 0, most_ = 0;
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
};

Strings Names(int n, const std::string& suffix = ".test") {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back("origin" + std::to_string(i) + suffix);
  return out;
}

TEST(LookupAll, NamesAreLookedUpTogetherUpToTheParallelLimit) {
  struct Case {
    int names;
    std::size_t parallel, together;
  } cases[] = {{12, kLookupParallel, 12}, {40, 8, 8}, {1, 4, 1}};
  for (const auto& c : cases) {
    Gathering g(c.together);
    auto got = LookupAll(Context::Background(), Names(c.names), g.Resolver(),
                         {.budget = kLookupBudget, .parallel = c.parallel});
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.names));
    for (const auto& r : got) EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(g.most(), c.together) << c.names << " names, " << c.parallel << " at once";
  }
}

// Names a resolver never answers for share one budget: every lookup waits
// under the same deadline, and each that the budget ended says so.
TEST(LookupAll, SilentNamesCostOneBudgetAndSayWhy) {
  std::map<std::string, std::vector<DnsStub::Answer>> table;
  Strings names = Names(12, ".silent.test");
  for (const auto& n : names) table[n] = {DnsStub::Silent()};
  table["answers.test"] = A({"192.0.2.9"});
  DnsStub silent(table);
  names.push_back("answers.test");
  std::vector<std::optional<Context::Clock::time_point>> deadlines;
  std::mutex mu;
  const ResolveAddrs real = NewResolveA(silent.server());
  ResolveAddrs recording = [&](const Context& ctx, const std::string& h) {
    {
      std::lock_guard lk(mu);
      deadlines.push_back(ctx.Deadline());
    }
    return real(ctx, h);
  };
  const Context caller = Context::Background().WithCancel();
  auto got = LookupAll(caller, names, recording, {.budget = 700ms});
  ASSERT_EQ(got.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_FALSE(got[i]) << names[i];
    EXPECT_EQ(got[i].error().message(),
              "lookup " + names[i] + ": no answer within the 700ms all lookups share");
    EXPECT_EQ(got[i].error().code(), ErrorCode::kTimeout);
  }
  ASSERT_TRUE(got[12]) << got[12].error().message();
  EXPECT_EQ(*got[12], (Strings{"192.0.2.9"}));
  // Every name was asked, each under the one deadline the budget set.
  EXPECT_EQ(silent.NamesAsked().size(), 13u);
  ASSERT_EQ(deadlines.size(), 13u);
  for (const auto& d : deadlines) {
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, *deadlines.front());
  }
  EXPECT_FALSE(caller.Done());
}

// The caller's end is no budget: lookups it ended, and those it kept from
// starting, fail with its own error.
TEST(LookupAll, TheCallersEndIsItsOwnError) {
  const Context caller = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  ResolveAddrs stop_at_first = [&](const Context& ctx,
                                   const std::string& h) -> nv::Result<Strings> {
    if (calls++ == 0) caller.Cancel();
    ctx.Wait();
    return Fail(Wrap(*ctx.Err(), "lookup {}", h));
  };
  auto got = LookupAll(caller, Names(5), stop_at_first, {.parallel = 1});
  EXPECT_EQ(calls.load(), 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_FALSE(got[i]);
    EXPECT_EQ(got[i].error().message(),
              "lookup origin" + std::to_string(i) + ".test: context canceled");
    EXPECT_EQ(got[i].error().code(), ErrorCode::kCancelled);
  }
}

TEST(CheckAgainstIPs, NamesAreLookedUpTogether) {
  Gathering g(8);
  auto r = CheckAgainstIPs(Context::Background(), Names(8), {}, g.Resolver());
  ASSERT_EQ(r.size(), 8u);
  for (const auto& p : r) EXPECT_EQ(p.state, PublicationState::kPublished) << p.error;
  EXPECT_EQ(g.most(), 8u);
}

struct PubCase {
  std::string name;
  Strings expected;
  PublicationState state;
  Strings addrs, missing, unexpected;
  std::string error;
};

TEST(CheckAgainstIPs, StatesAgainstTheLoopbackServer) {
  DnsStub stub(StubTable());
  const std::string nx = "lookup nx.example.test on " + stub.server() + ": no such host";
  const PubCase cases[] = {
      {"www.example.test",
       {"10.0.0.1"},
       PublicationState::kPublished,
       {"10.0.0.1", "10.0.0.2"},
       {},
       {"10.0.0.2"},
       ""},
      {"www.example.test",
       {"::ffff:10.0.0.1", " 10.0.0.2 ", ""},
       PublicationState::kPublished,
       {"10.0.0.1", "10.0.0.2"},
       {},
       {},
       ""},
      {"one.example.test",
       {"10.0.0.1", "10.0.0.3"},
       PublicationState::kPartial,
       {"10.0.0.1"},
       {"10.0.0.3"},
       {},
       ""},
      {"other.example.test",
       {"10.0.0.1"},
       PublicationState::kUnexpected,
       {"192.0.2.7"},
       {"10.0.0.1"},
       {"192.0.2.7"},
       ""},
      {"nx.example.test",
       {"10.0.0.3", "10.0.0.1"},
       PublicationState::kNotPublished,
       {},
       {"10.0.0.1", "10.0.0.3"},
       {},
       nx},
      {"nodata.example.test",
       {"10.0.0.1"},
       PublicationState::kNotPublished,
       {},
       {"10.0.0.1"},
       {},
       "no addresses"},
      {"other.example.test", {}, PublicationState::kPublished, {"192.0.2.7"}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto r =
        CheckAgainstIPs(Context::Background(), {c.name}, c.expected, NewResolveA(stub.server()));
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].hostname, c.name);
    EXPECT_EQ(PublicationStateText(r[0].state), PublicationStateText(c.state)) << c.name;
    EXPECT_EQ(r[0].addrs, c.addrs) << c.name;
    EXPECT_EQ(r[0].missing_ips, c.missing) << c.name;
    EXPECT_EQ(r[0].unexpected_ips, c.unexpected) << c.name;
    EXPECT_EQ(r[0].error, c.error) << c.name;
  }
}

TEST(CheckAgainstIPs, SilentServerAndCancellationAreNotPublished) {
  DnsStub stub(StubTable());
  Context ctx = Context::Background().WithTimeout(1s);
  auto r = CheckAgainstIPs(ctx, {"silent.example.test", "", "WWW.example.test."}, {"10.0.0.1"},
                           NewResolveA(stub.server()));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].state, PublicationState::kNotPublished);
  EXPECT_EQ(r[0].missing_ips, (Strings{"10.0.0.1"}));
  EXPECT_EQ(r[0].error, "lookup silent.example.test: context deadline exceeded");
  // Asked together with the silent one, it was answered before the end.
  EXPECT_EQ(r[1].hostname, "www.example.test");
  EXPECT_EQ(r[1].state, PublicationState::kPublished) << r[1].error;
}

TEST(CheckAgainstIPs, AnswersAreNormalisedAndSorted) {
  ResolveAddrs fake = [](const Context&, const std::string&) -> nv::Result<Strings> {
    return Strings{"2001:DB8:0:0:0:0:0:1", "10.0.0.9", "::ffff:10.0.0.9", "not-an-ip", " "};
  };
  auto r = CheckAgainstIPs(Context::Background(), {"x.test"}, {"2001:db8::1"}, fake);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, PublicationState::kPublished);
  EXPECT_EQ(r[0].addrs, (Strings{"10.0.0.9", "2001:db8::1", "not-an-ip"}));
  EXPECT_EQ(r[0].unexpected_ips, (Strings{"10.0.0.9", "not-an-ip"}));
}

TEST(NormalizeIP, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {" 10.0.0.1 ", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:0a00:0001", "10.0.0.1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not an address: kept
      {"010.0.0.1", "010.0.0.1"},
      {"example", "example"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeIP(in), want) << in;
}

TEST(PrepareName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Shop.Example.COM.  ", "shop.example.com"},
      {"shop.example.com", "shop.example.com"},
      {"a..", "a."},  // only one dot goes
      {" . ", ""},
      {"\t\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PrepareName(in), want) << in;
}

TEST(Json, MembersAndOmissions) {
  nlohmann::ordered_json ok = Result{"a.test", true, {"10.0.0.1"}, ""};
  EXPECT_EQ(ok.dump(), R"({"name":"a.test","ok":true,"addrs":["10.0.0.1"]})");
  nlohmann::ordered_json bad = Result{"b.test", false, {}, "no A records"};
  EXPECT_EQ(bad.dump(), R"({"name":"b.test","ok":false,"addrs":null,"error":"no A records"})");

  PublicationResult p;
  p.hostname = "c.test";
  p.state = PublicationState::kNotPublished;
  p.missing_ips = {"10.0.0.1"};
  p.error = "no addresses";
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"hostname":"c.test","state":"not_published","missing_ips":["10.0.0.1"],)"
            R"("error":"no addresses"})");
  p = PublicationResult{
      "d.test", {"10.0.0.1", "10.0.0.2"}, PublicationState::kPartial, {"10.0.0.3"}, {"10.0.0.2"},
      ""};
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"hostname":"d.test","addrs":["10.0.0.1","10.0.0.2"],"state":"partial",)"
            R"("missing_ips":["10.0.0.3"],"unexpected_ips":["10.0.0.2"]})");
}

// The system resolver may ask the host's DNS servers: run it where nothing
// but loopback exists.
TEST(DefaultResolveAddrs, SystemResolverInAnEmptyNetwork) {
  NV_RUN_IN_NETNS({
    auto local = DefaultResolveAddrs(Context::Background(), "localhost");
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());

    auto v6 = DefaultResolveAddrs(Context::Background(), "2001:DB8::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, (Strings{"2001:db8::1"}));
    auto mapped = DefaultResolveAddrs(Context::Background(), "::ffff:10.0.0.1");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, (Strings{"10.0.0.1"}));

    // No server can be reached: an error, within the lookup's limit.
    auto missing = DefaultResolveAddrs(Context::Background().WithTimeout(3s), "nv-none.invalid");
    EXPECT_FALSE(missing);

    Context cancelled = Context::Background().WithCancel();
    cancelled.Cancel();
    auto c = DefaultResolveAddrs(cancelled, "localhost");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "lookup localhost: context canceled");
    EXPECT_EQ(c.error().code(), ErrorCode::kCancelled);

    auto pub = CheckAgainstIPs(Context::Background(), {"LOCALHOST."}, {"127.0.0.1"});
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0].state, PublicationState::kPublished);
  });
}

// The system resolver's lookups share one process: names a resolver never
// answers, however many, leave the other names of the same call, and of the
// next call, their own answers.
TEST(DefaultResolveAddrs, SilentNamesHoldNoOtherNamesLookup) {
  NV_RUN_IN_NETNS_MOUNT({
    // 40 silent names ahead of 1,000 that answer, and one more behind them.
    std::map<std::string, std::vector<DnsStub::Answer>> table{{"honest.test", A({"192.0.2.7"})}};
    Strings names;
    for (int i = 0; i < 40; ++i) {
      names.push_back(fmt::format("s{:02}.silent.test", i));
      table[names.back()] = {DnsStub::Silent()};
    }
    for (int i = 0; i < 1000; ++i) {
      names.push_back(fmt::format("h{}.test", i));
      table[names.back()] = A({fmt::format("192.0.2.{}", i % 200 + 1)});
    }
    names.push_back("honest.test");
    DnsStub stub(table, 53);
    ASSERT_TRUE(stub.ok()) << stub.why();
    char resolv[] = "/tmp/nv-resolv-XXXXXX";
    int fd = ::mkstemp(resolv);
    ASSERT_GE(fd, 0);
    const std::string conf = "nameserver 127.0.0.1\n";
    ASSERT_EQ(::write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    ::close(fd);
    ASSERT_EQ(::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    ::unlink(resolv);

    // The system resolver, as the render and the publication check ask it.
    auto together = LookupAll(Context::Background(), names, {});
    ASSERT_EQ(together.size(), names.size());
    for (std::size_t i = 0; i < together.size(); ++i) {
      if (i < 40) {
        ASSERT_FALSE(together[i]) << names[i];
        EXPECT_EQ(together[i].error().code(), ErrorCode::kTimeout) << together[i].error().message();
      } else {
        ASSERT_TRUE(together[i]) << together[i].error().message();
        ASSERT_EQ(together[i]->size(), 1u) << names[i];
      }
    }
    EXPECT_EQ(*together.back(), (Strings{"192.0.2.7"}));

    // The silent lookups given up on above are still unanswered.
    auto next = LookupAll(Context::Background(), {"honest.test"}, {});
    ASSERT_TRUE(next[0]) << next[0].error().message();
    EXPECT_EQ(*next[0], (Strings{"192.0.2.7"}));
  });
}

}  // namespace
}  // namespace nv::dnscheck
