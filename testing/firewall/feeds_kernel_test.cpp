// The feeds and the blocklist against the real kernel, one namespace per
// row, judged by connections from a peer outside the namespace: a
// connection counts only when it reads the listener's banner. An allow feed
// is judged by what it opens as a whole; an IPv4-mapped address blocks the
// IPv4 client it maps, in every list.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/log.h"
#include "botfeeds/syncer.h"
#include "ctifeeds/syncer.h"
#include "firewall/firewall_apply.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using json::Json;
using ::testing::HasSubstr;

constexpr std::string_view kFeedsBanner = "SSH-2.0-feeds-judge\r\n";

// A TCP listener on both families that greets every connection it accepts
// with kFeedsBanner; Serve() answers what is waiting, for at most 20 ms.
class BannerListener {
 public:
  explicit BannerListener(int port) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int zero = 0, one = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0;
  }
  ~BannerListener() { close(fd_); }
  bool ok() const { return ok_; }
  void Serve() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) return;
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      (void)!write(c, kFeedsBanner.data(), kFeedsBanner.size());
      close(c);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// From the peer outside (10.0.0.2, fd00::2) to this namespace's address
// `to` (10.0.0.1 or fd00::1): how many fresh connections in a row read the
// banner, up to `attempts`, stopping at the first that does not. A
// connection refused, dropped or silent counts as not made.
int BannerReads(const std::string& to, int port, int attempts,
                const std::vector<const BannerListener*>& listeners) {
  const int got = testing::RunOutsidePeer(
      {},
      [&] {
        int n = 0;
        for (; n < attempts; ++n) {
          sockaddr_storage ss{};
          socklen_t len = 0;
          auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
          auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
          if (inet_pton(AF_INET, to.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v4;
          } else if (inet_pton(AF_INET6, to.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v6;
          } else {
            return 250;
          }
          const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
          (void)!connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
          std::string read;
          pollfd p{fd, POLLIN, 0};
          // A second is plenty on a veth pair; a drop never answers.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (read.size() < kFeedsBanner.size() && std::chrono::steady_clock::now() < until) {
            if (poll(&p, 1, 50) != 1) continue;
            char buf[64];
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            read.append(buf, static_cast<std::size_t>(r));
          }
          close(fd);
          if (read != kFeedsBanner) break;
        }
        return n;
      },
      [&] {
        for (const BannerListener* l : listeners) l->Serve();
      });
  return got <= attempts ? got : -1;
}

commands::CommandResult FeedsApply(const paths::Paths& p, const testing::TempDir& dir,
                                   const Json& document, exec::Runner* runner = nullptr) {
  const std::string bundle =
      dir.Write("current.json", R"({"config_version":"v","bundle":)" + document.dump() +
                                    R"(,"signature":"","issued_at":""})");
  firewall::FirewallApplyEnv env{.runner = runner != nullptr ? *runner : exec::DefaultRunner(),
                                 .poll_interval = std::chrono::milliseconds(20),
                                 .clock = WallClock(),
                                 .files = nv::DiskWriter()};
  return firewall::FirewallApplySafe(Context::Background(), p, "", bundle, nullptr, env);
}

// One forced sync of one twin's section of doc, every download answered
// with body; the feed's record.
template <auto NewSyncer, auto ParseSection>
ipfeeds::FeedMeta FeedsSync(const paths::Paths& p, const Json& doc, std::string body,
                            const std::string& key) {
  Logger log("", [](std::string_view) {});
  auto s = NewSyncer(p, log, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return {};
  (*s)->SetClient(
      [body = std::move(body)](const Context&,
                               const endpoint::HttpRequest&) -> Result<endpoint::HttpResponse> {
        endpoint::HttpResponse r;
        r.status = 200;
        r.body = body;
        return r;
      });
  (*s)->SetConfig(*ParseSection(doc).value());
  auto synced = (*s)->SyncForced(Context::Background());
  (*s)->Close();
  EXPECT_TRUE(synced) << synced.error().message();
  return synced ? synced->at(key) : ipfeeds::FeedMeta{};
}

std::string AddLines(int n, const std::function<std::string(int)>& entry) {
  std::string body;
  for (int i = 0; i < n; ++i) body += "add x " + entry(i) + "\n";
  return body;
}

// Port 5555 is opened by no rule of the policy; only the allow feed's sets
// can let the peer in. Each row first loads a list of crawler ranges (not
// the peer's), then the row's list: a list refused as a whole leaves the
// crawler ranges in place and 5555 closed; an admitted one that covers the
// peer opens it, which shows the judge sees an opening.
TEST(FeedsKernel, AllowFeedsAreJudgedByWhatTheyOpenTogether) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  const Json doc = {{"firewall", {{"rules", {{{"name", "ssh"}, {"ports", {22}}}}}}},
                    {"bot_feeds",
                     {{"enable", true},
                      {"base_url", "https://feeds.invalid"},
                      {"feeds", {{{"id", "crawler"}, {"enable", true}}}}}}};
  const std::string crawlers = "add x 66.249.64.0/19\nadd x 2001:4860:4801::/48\n";
  struct Case {
    const char* name;
    std::string body;
    const char* peer;  // the address the peer connects to
    bool opens;
  } cases[] = {
      {"every IPv4 /8", AddLines(256, [](int i) { return fmt::format("{}.0.0.0/8", i); }),
       "10.0.0.1", false},
      {"every IPv6 /16", AddLines(65536, [](int i) { return fmt::format("{:x}::/16", i); }),
       "fd00::1", false},
      {"two halves of IPv4", "add x 0.0.0.0/1\nadd x 128.0.0.0/1\n", "10.0.0.1", false},
      {"0.0.0.0/0 beside the crawlers", "add x 0.0.0.0/0\n" + crawlers, "10.0.0.1", false},
      {"the mapped IPv4 space", "add x ::ffff:0:0/96\n", "10.0.0.1", false},
      {"the peer's /24 (within the bound)", "add x 10.0.0.0/24\n" + crawlers, "10.0.0.1", true},
      {"the peer's /64 (within the bound)", "add x fd00::/64\n" + crawlers, "fd00::1", true},
  };
  constexpr int kAttempts = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NV_RUN_IN_NETNS({
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      BannerListener closed(5555);
      ASSERT_TRUE(closed.ok());
      commands::CommandResult r = FeedsApply(p, dir, doc);
      ASSERT_TRUE(r.success) << r.detail.dump();
      ipfeeds::FeedMeta good =
          FeedsSync<botfeeds::NewSyncer, botfeeds::ParseDocument>(p, doc, crawlers, "crawler");
      ASSERT_EQ(good.LastError, "");

      ipfeeds::FeedMeta row =
          FeedsSync<botfeeds::NewSyncer, botfeeds::ParseDocument>(p, doc, c.body, "crawler");
      if (c.opens) {
        EXPECT_EQ(row.LastError, "");
        EXPECT_EQ(BannerReads(c.peer, 5555, kAttempts, {&closed}), kAttempts);
      } else {
        EXPECT_THAT(row.LastError, HasSubstr("an allow list may open"));
        EXPECT_EQ(BannerReads(c.peer, 5555, kAttempts, {&closed}), 0);
        // The last good list is what the kernel holds.
        EXPECT_EQ(row.CountV4, 1);
      }
    });
  }
}

// 1,000 other entries put the blocklist into the kernel's sets; the peer
// 10.0.0.2, listed in the IPv4-mapped spelling of its address or network,
// gets through before the apply and not after it, whichever backend
// carries the list.
TEST(FeedsKernel, MappedBlocklistEntriesBlockTheIPv4Client) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  std::vector<std::string> others;
  for (int i = 0; i < 1000; ++i) {
    others.push_back(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
  }
  struct Case {
    const char* entry;
    bool without_nft;  // the ipset fallback carries the list
  } cases[] = {
      {"::ffff:10.0.0.2", false},
      {"::ffff:10.0.0.2/127", false},
      {"::ffff:10.0.0.2", true},
  };
  const bool have_ipset = exec::FindProgram("ipset") && exec::FindProgram("iptables");
  constexpr int kAttempts = 3;
  for (const Case& c : cases) {
    if (c.without_nft && !have_ipset) GTEST_SKIP() << "ipset or iptables not installed";
    SCOPED_TRACE(fmt::format("{} ({})", c.entry, c.without_nft ? "ipset" : "nftables"));
    NV_RUN_IN_NETNS({
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      BannerListener ssh(22);
      ASSERT_TRUE(ssh.ok());
      Json items = Json::array();
      for (const std::string& e : others) items.push_back({{"enable", true}, {"cidr", e}});
      items.push_back({{"enable", true}, {"cidr", c.entry}});
      const Json doc = {{"blocklists", {{"enable", true}, {"items", items}}}};
      exec::FakeRunner no_nft;
      no_nft.UseHost({"ipset", "iptables", "ip6tables", "ip", "ss"});
      ASSERT_EQ(BannerReads("10.0.0.1", 22, kAttempts, {&ssh}), kAttempts) << "before";
      commands::CommandResult r = FeedsApply(p, dir, doc, c.without_nft ? &no_nft : nullptr);
      ASSERT_TRUE(r.success) << r.detail.dump();
      EXPECT_EQ(r.detail["blocklist_backend"], c.without_nft ? "ipset" : "nftables_set")
          << r.detail.dump();
      EXPECT_EQ(BannerReads("10.0.0.1", 22, kAttempts, {&ssh}), 0) << "after";
    });
  }
}

// A threat feed's mapped entry lands in the IPv4 set, as the blocklist's does.
TEST(FeedsKernel, MappedThreatFeedEntryBlocksTheIPv4Client) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  const Json doc = {{"firewall", {{"rules", {{{"name", "ssh"}, {"ports", {22}}}}}}},
                    {"cti_feeds",
                     {{"enable", true},
                      {"base_url", "https://feeds.invalid"},
                      {"feeds", {{{"type", "scanner"}, {"enable", true}}}}}}};
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    BannerListener ssh(22);
    ASSERT_TRUE(ssh.ok());
    ASSERT_TRUE(FeedsApply(p, dir, doc).success);
    ASSERT_EQ(BannerReads("10.0.0.1", 22, 3, {&ssh}), 3);
    ipfeeds::FeedMeta m = FeedsSync<ctifeeds::NewSyncer, ctifeeds::ParseDocument>(
        p, doc, "add x ::ffff:10.0.0.2\n", "scanner");
    EXPECT_EQ(m.LastError, "");
    EXPECT_EQ(m.CountV4, 1);
    EXPECT_EQ(BannerReads("10.0.0.1", 22, 3, {&ssh}), 0);
  });
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// The four /10s that make up 20.0.0.0/8 (one share together) and a fifth
// /10 holding the outside peer: allow feed fN lists kSplitNets[N].
const std::vector<std::string> kSplitNets = {"20.0.0.0/10", "20.64.0.0/10", "20.128.0.0/10",
                                             "20.192.0.0/10", "10.0.0.0/10"};

// A bundle with SSH open and the allow feeds f<from> .. f<to - 1> enabled.
Json SplitFeedsDoc(std::size_t from, std::size_t to) {
  Json feeds = Json::array();
  for (std::size_t i = from; i < to; ++i) {
    feeds.push_back({{"id", fmt::format("f{}", i)}, {"enable", true}});
  }
  return {
      {"firewall", {{"rules", {{{"name", "ssh"}, {"ports", {22}}}}}}},
      {"bot_feeds", {{"enable", true}, {"base_url", "https://feeds.invalid"}, {"feeds", feeds}}}};
}

// Answers a download of feed fN with kSplitNets[N].
Result<endpoint::HttpResponse> ServeSplitFeed(const Context&, const endpoint::HttpRequest& q) {
  const auto at = q.url.find("/botfeeds/f");
  endpoint::HttpResponse a;
  a.status = 200;
  a.body = fmt::format("add x {}\n",
                       kSplitNets.at(static_cast<std::size_t>(std::atoi(q.url.c_str() + at + 11))));
  return a;
}

// What the allow feeds open together is bounded, not what each opens: one
// /8's worth split over feeds of a /10 each. The four that make up 20.0.0.0/8
// fill the share; the fifth, which holds the outside peer, must be refused
// and port 5555 (opened by no rule) stay closed to it.
TEST(FeedsKernel, AllowFeedsSplitOverManyFeedsStayBounded) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  const Json doc = SplitFeedsDoc(0, kSplitNets.size());
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    BannerListener closed(5555);
    ASSERT_TRUE(closed.ok());
    commands::CommandResult r = FeedsApply(p, dir, doc);
    ASSERT_TRUE(r.success) << r.detail.dump();
    ASSERT_EQ(BannerReads("10.0.0.1", 5555, 1, {&closed}), 0) << "before the feeds";

    Logger log("", [](std::string_view) {});
    auto s = botfeeds::NewSyncer(
        p, log, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
    ASSERT_TRUE(s) << s.error().message();
    // Each feed within the bound on its own.
    (*s)->SetClient(ServeSplitFeed);
    (*s)->SetConfig(*botfeeds::ParseDocument(doc).value());
    auto synced = (*s)->SyncForced(Context::Background());
    (*s)->Close();
    ASSERT_TRUE(synced) << synced.error().message();
    for (const auto& [id, meta] : *synced) {
      SCOPED_TRACE(id);
      if (id == "f4") {
        EXPECT_THAT(meta.LastError, HasSubstr("feed f4 refused: with the other allow feeds it "
                                              "would open 20971520 IPv4 addresses"));
      } else {
        EXPECT_EQ(meta.LastError, "");
        EXPECT_EQ(meta.CountV4, 1);
      }
    }
    EXPECT_EQ(BannerReads("10.0.0.1", 5555, 3, {&closed}), 0)
        << "port 5555, opened by no rule, answers the outside peer";
  });
}

// The allow feeds a refill loads together (after a firewall apply
// re-created their sets, or at start) are bounded together as a sync
// bounds them: feeds cached while the others were off, each within the
// share alone, must not open more than the share once all are on again.
// The four /10s of 20.0.0.0/8 fill the share; the fifth, cached alone and
// holding the outside peer, must stay out and port 5555 closed.
TEST(FeedsKernel, AllowFeedsRefilledFromTheCacheStayBounded) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    BannerListener closed(5555);
    ASSERT_TRUE(closed.ok());
    Logger log("", [](std::string_view) {});
    auto s = botfeeds::NewSyncer(
        p, log, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
    ASSERT_TRUE(s) << s.error().message();
    (*s)->SetClient(ServeSplitFeed);
    // The first four on their own, then the fifth on its own: each sync
    // within the share.
    for (auto [from, to] : {std::pair{0, 4}, std::pair{4, 5}}) {
      const Json doc = SplitFeedsDoc(from, to);
      ASSERT_TRUE(FeedsApply(p, dir, doc).success);
      (*s)->SetConfig(*botfeeds::ParseDocument(doc).value());
      auto synced = (*s)->SyncForced(Context::Background());
      ASSERT_TRUE(synced) << synced.error().message();
      for (const auto& [id, meta] : *synced) EXPECT_EQ(meta.LastError, "") << id;
    }
    // All five on: the apply declares their sets empty and the refill
    // loads what the cache holds.
    const Json all = SplitFeedsDoc(0, kSplitNets.size());
    ASSERT_TRUE(FeedsApply(p, dir, all).success);
    (*s)->SetConfig(*botfeeds::ParseDocument(all).value());
    const Status refilled =
        (*s)->RepopulateFromCache(Context::Background(), {"f0", "f1", "f2", "f3", "f4"});
    (*s)->Close();
    EXPECT_FALSE(refilled) << "the five feeds together open two /8s' worth";
    EXPECT_EQ(BannerReads("10.0.0.1", 5555, 3, {&closed}), 0)
        << "port 5555, opened by no rule, answers the outside peer";
  });
}

}  // namespace
}  // namespace nv
