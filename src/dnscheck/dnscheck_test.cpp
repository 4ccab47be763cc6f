#include "dnscheck/dnscheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "testing/netns.h"

namespace nv::dnscheck {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A DNS server on 127.0.0.1 (ephemeral port) that answers from a table:
// A records, NXDOMAIN, an empty answer, SERVFAIL, or silence.
class DnsStub {
 public:
  enum class Kind { kA, kNxDomain, kNoData, kServFail, kDrop };
  struct Answer {
    Kind kind = Kind::kNxDomain;
    Strings addrs;
  };

  explicit DnsStub(std::map<std::string, Answer> table) : table_(std::move(table)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~DnsStub() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      ++queries_;
      std::string reply = Reply(std::string(reinterpret_cast<char*>(buf), n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }

  std::string Reply(const std::string& q) const {
    std::size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      std::size_t len = static_cast<unsigned char>(q[pos]);
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, len);
      pos += len + 1;
    }
    pos += 1;
    if (pos + 4 > q.size()) return "";
    int qtype = (static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]);
    std::string question = q.substr(12, pos + 4 - 12);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    Answer a;
    if (auto it = table_.find(name); it != table_.end()) a = it->second;
    if (a.kind == Kind::kDrop) return "";
    int rcode = a.kind == Kind::kNxDomain ? 3 : a.kind == Kind::kServFail ? 2 : 0;
    Strings addrs = (a.kind == Kind::kA && qtype == 1) ? a.addrs : Strings{};

    std::string r;
    auto u16 = [&r](int v) {
      r += static_cast<char>((v >> 8) & 0xff);
      r += static_cast<char>(v & 0xff);
    };
    r += q.substr(0, 2);                                                       // id
    u16(0x8000 | (static_cast<unsigned char>(q[2]) & 1) << 8 | 0x80 | rcode);  // QR RD RA
    u16(1);
    u16(static_cast<int>(addrs.size()));
    u16(0);
    u16(0);
    r += question;
    for (const auto& addr : addrs) {
      u16(0xC00C);  // the question's name
      u16(1);       // A
      u16(1);       // IN
      u16(0);
      u16(60);  // TTL
      u16(4);
      in_addr ia{};
      ::inet_pton(AF_INET, addr.c_str(), &ia);
      r.append(reinterpret_cast<const char*>(&ia), 4);
    }
    return r;
  }

  std::map<std::string, Answer> table_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

using K = DnsStub::Kind;

DnsStub::Answer A(Strings addrs) { return {K::kA, std::move(addrs)}; }

std::map<std::string, DnsStub::Answer> StubTable() {
  return {
      {"www.example.test", A({"10.0.0.2", "10.0.0.1", "10.0.0.2"})},
      {"one.example.test", A({"10.0.0.1"})},
      {"other.example.test", A({"192.0.2.7"})},
      {"nodata.example.test", {K::kNoData, {}}},
      {"fail.example.test", {K::kServFail, {}}},
      {"silent.example.test", {K::kDrop, {}}},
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
  EXPECT_GE(stub.queries(), 4);
}

TEST(CheckARecords, HostsFileComesBeforeTheServer) {
  DnsStub stub({{"localhost", A({"10.9.9.9"})}});
  auto results = CheckARecords(Context::Background(), {"localhost"}, NewResolveA(stub.server()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].addrs, (Strings{"127.0.0.1"}));
  EXPECT_EQ(stub.queries(), 0);
}

TEST(CheckARecords, SilentServerEndsWithTheCallersDeadline) {
  DnsStub stub(StubTable());
  Context ctx = Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto results =
      CheckARecords(ctx, {"silent.example.test", "www.example.test"}, NewResolveA(stub.server()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "lookup silent.example.test: context deadline exceeded");
  // The deadline has passed: the next name fails at once, without a query.
  EXPECT_EQ(results[1].error, "lookup www.example.test: context deadline exceeded");
  EXPECT_LT(took, 3s);
  EXPECT_GE(stub.queries(), 1);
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
  EXPECT_EQ(stub.queries(), 0);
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
  Context ctx = Context::Background().WithTimeout(200ms);
  auto r = CheckAgainstIPs(ctx, {"silent.example.test", "", "WWW.example.test."}, {"10.0.0.1"},
                           NewResolveA(stub.server()));
  ASSERT_EQ(r.size(), 2u);
  for (const auto& p : r) {
    EXPECT_EQ(p.state, PublicationState::kNotPublished);
    EXPECT_EQ(p.missing_ips, (Strings{"10.0.0.1"}));
    EXPECT_EQ(p.error, "lookup " + p.hostname + ": context deadline exceeded");
  }
  EXPECT_EQ(r[1].hostname, "www.example.test");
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

}  // namespace
}  // namespace nv::dnscheck
