#include "ctifeeds/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "endpoint/http.h"
#include "endpoint/tls.h"
#include "fakecp/feeds.h"
#include "fakecp/server.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::ctifeeds {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class CTIFeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    feeds_ = std::make_unique<fakecp::FeedRoutes>(*cp_);
    auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
    ASSERT_TRUE(roots);
    // The public service needs no client certificate.
    // Generous: a loaded machine takes seconds over the larger documents.
    auto http = std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{"", "", *roots}, 60s);
    doer_ = [http](const Context& ctx, const endpoint::HttpRequest& req) {
      return http->Do(ctx, req);
    };
  }
  void TearDown() override {
    if (cp_) cp_->Close();
  }
  // A syncer on the fake's programs, downloading from the fake service.
  std::unique_ptr<Syncer> FakeSyncer(exec::FakeRunner& runner) {
    auto s =
        NewSyncer(paths::Paths{root_.etc(), root_.var()}, log_,
                  ipfeeds::Host{runner, WallClock(), [] { return std::string("boot"); }, nullptr,
                                // No control plane configured: none to spare.
                                [] { return nodeself::ControlPlane{}; }});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetClient(doer_);
    return std::move(*s);
  }

  testing::TempRoot root_;
  Logger log_{"", [](std::string_view) {}};
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::unique_ptr<fakecp::FeedRoutes> feeds_;
  ipfeeds::HTTPDoer doer_;
};

TEST_F(CTIFeedsTest, FetchUsesThePublicPathAndTheDefaultBase) {
  feeds_->PublishCTI("brute-force", "add s 192.0.2.9/24\n", "e");
  {
    testing::ScopedEnv env(kBaseURLEnv, "");
    EXPECT_EQ(Fetch(Context(), doer_, "", "brute-force", "").error->message(),
              "ctifeeds: base URL required");
  }
  testing::ScopedEnv env(kBaseURLEnv, cp_->URL() + "/");
  auto r = Fetch(Context(), doer_, " ", " brute-force ", "");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.body, "add s 192.0.2.9/24\n");
  auto reqs = cp_->RequestsTo("/public/brute-force/raw-ipset.restore");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("user-agent"), "nv-node-agent/ctifeeds");
  EXPECT_EQ(Fetch(Context(), doer_, "", "Scanner", "").error->message(),
            "ctifeeds: unknown feed type \"Scanner\"");
}

// A host of one interface and no SSH session, as the loader reads it
// before filling a drop set.
void CtiOnHost(exec::FakeRunner& runner) {
  runner.Install("ip").Install("ss");
  runner.Answer("ip", R"([{"ifname":"eth0","flags":["UP"],)"
                      R"("addr_info":[{"local":"10.9.0.5","prefixlen":24}]}])");
  runner.Answer("ss", "");
}
// The runs that load the feeds: neither the host's reads nor what a drop
// list's load adds to the table's never-drop sets before it.
std::vector<exec::FakeRunner::Call> CtiRuns(const exec::FakeRunner& runner) {
  std::vector<exec::FakeRunner::Call> out = runner.Calls();
  std::erase_if(out, [](const exec::FakeRunner::Call& c) {
    return c.line.starts_with("ip ") || c.line.starts_with("ss ") ||
           c.line.starts_with("nft -t list ") ||
           c.spec.stdin_data.value_or("").find(" nv_never4 ") != std::string::npos;
  });
  return out;
}

TEST_F(CTIFeedsTest, SyncLoadsSingleAddressesIntoIpsets) {
  testing::ScopedEnv env(kBaseURLEnv, "");
  // ipset alone (no nft): the threat-intelligence sets are hash:ip.
  exec::FakeRunner runner;
  runner.Install("ipset");
  CtiOnHost(runner);
  auto s = FakeSyncer(runner);
  ASSERT_TRUE(s);
  auto cfg = Parse(R"({"cti_feeds":{"enable":true,"base_url":")" + cp_->URL() +
                   R"(","feeds":[{"type":"spam","enable":true}]}})");
  ASSERT_TRUE(cfg);
  s->SetConfig(*cfg);
  feeds_->PublishCTI("spam", "add s 192.0.2.9/24\nadd s 192.0.2.9\nadd s 2001:db8::/64\n");
  auto r = s->SyncForced(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["spam"].LastError, "");
  EXPECT_EQ((*r)["spam"].CountV4, 1);
  EXPECT_EQ((*r)["spam"].CountV6, 1);
  const auto calls = CtiRuns(runner);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].spec.stdin_data,
            "create nv_cti_spam_v4-new hash:ip family inet hashsize 1024 maxelem 2048 -exist\n"
            "add nv_cti_spam_v4-new 192.0.2.9 -exist\n");
  json::Json inv = s->InventorySection();
  EXPECT_EQ(inv["base_url"], cp_->URL());
  EXPECT_EQ(inv["feeds"]["spam"]["set_v4"], "nv_cti_spam_v4");
  EXPECT_FALSE(s->SetConfig(*cfg));
  s->Close();
  EXPECT_THAT(s->SyncForced(Context())->at("spam").LastError,
              HasSubstr("ctifeeds: store not open"));
}

// A document of more entries than a feed may hold is refused, before its
// entries pile up: the cache keeps the last good list and the kernel is not
// asked to load anything.
TEST_F(CTIFeedsTest, AFeedBeyondTheEntryBoundKeepsTheLastGoodList) {
  exec::FakeRunner runner;
  runner.Install("nft");
  CtiOnHost(runner);
  auto s = FakeSyncer(runner);
  ASSERT_TRUE(s);
  // The body must hold one entry past the bound, some 18 MB: its download
  // gets the time a loaded machine needs, so that what refuses it is the
  // bound and never the client's clock.
  auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
  ASSERT_TRUE(roots);
  auto patient = std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{"", "", *roots}, 5min);
  s->SetClient([patient](const Context& ctx, const endpoint::HttpRequest& req) {
    return patient->Do(ctx, req);
  });
  s->SetConfig(*Parse(R"({"cti_feeds":{"enable":true,"base_url":")" + cp_->URL() +
                      R"(","feeds":[{"type":"scanner","enable":true}]}})"));
  feeds_->PublishCTI("scanner", "add s 192.0.2.9\n", "\"good\"");
  ASSERT_EQ(s->SyncForced(Context())->at("scanner").LastError, "");
  ASSERT_EQ(CtiRuns(runner).size(), 1u);

  std::string big;
  big.reserve((kBlockListBounds.max_entries + 1) * 20);
  for (std::uint32_t i = 0; i <= kBlockListBounds.max_entries; ++i) {
    const std::uint32_t a = 0x0a000000u + i;
    big += fmt::format("add s {}.{}.{}.{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  }
  feeds_->PublishCTI("scanner", std::move(big), "\"big\"");
  auto r = s->SyncForced(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("scanner").LastError, "ctifeeds: feed holds more than 1000000 entries");
  EXPECT_EQ(r->at("scanner").ETag, "\"good\"");
  EXPECT_EQ(r->at("scanner").CountV4, 1);
  EXPECT_EQ(CtiRuns(runner).size(), 1u) << "the refused list reached the kernel";
  s->Close();
}

// A feed service, a syncer on the real nft and the managed table with the
// scanner feed's two sets, all inside the test's network namespace.
struct RealNode {
  testing::TempRoot root;
  std::unique_ptr<fakecp::FakeControlPlane> cp;
  std::unique_ptr<fakecp::FeedRoutes> feeds;
  Logger log{"", [](std::string_view) {}};
  std::unique_ptr<Syncer> syncer;

  static constexpr const char* kPath = "/public/scanner/raw-ipset.restore";

  bool Start() {
    auto table = Nft({"-f", "-"},
                     "table inet norvale_filter {\n"
                     " set nv_cti_scanner_v4 { type ipv4_addr; flags interval; }\n"
                     " set nv_cti_scanner_v6 { type ipv6_addr; flags interval; }\n}\n");
    EXPECT_TRUE(table.ok()) << table.out;
    auto started = fakecp::FakeControlPlane::Start();
    EXPECT_TRUE(started) << started.error().message();
    if (!table.ok() || !started) return false;
    cp = std::move(*started);
    feeds = std::make_unique<fakecp::FeedRoutes>(*cp);
    auto roots = endpoint::ServerRoots(cp->ca().cert_pem());
    auto http = std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{"", "", *roots}, 5min);
    auto s = NewSyncer(paths::Paths{root.etc(), root.var()}, log,
                       ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return false;
    syncer = std::move(*s);
    syncer->SetClient([http](const Context& ctx, const endpoint::HttpRequest& req) {
      return http->Do(ctx, req);
    });
    syncer->SetConfig(*Parse(R"({"cti_feeds":{"enable":true,"base_url":")" + cp->URL() +
                             R"(","feeds":[{"type":"scanner","enable":true}]}})"));
    // Loopback sorts first in both families: a drop set holds it like any
    // entry, the table sparing it.
    feeds->PublishCTI("scanner",
                      "add s 127.0.0.1\nadd s 192.0.2.9\nadd s 198.51.100.1\nadd s ::1\n"
                      "add s 2001:db8::9\n",
                      "\"e1\"");
    return true;
  }
  ~RealNode() {
    if (syncer) syncer->Close();
    if (cp) cp->Close();
  }

  static exec::Output Nft(std::vector<std::string> args, std::string in = "") {
    exec::Spec spec;
    spec.argv = {"nft"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (!in.empty()) spec.stdin_data = std::move(in);
    return exec::Run(Context(), spec);
  }
  static std::string Set(const std::string& family) {
    return Nft({"list", "set", "inet", "norvale_filter", "nv_cti_scanner_" + family}).out;
  }
};

// A set emptied behind the syncer's back (by hand, or by a firewall change)
// is refilled by the next normal sync although the feed answers "not
// modified"; a set that still holds the feed is left alone.
TEST(CTIFeedsKernel, NotModifiedFeedRefillsAnEmptiedSet) {
  if (!exec::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    RealNode n;
    ASSERT_TRUE(n.Start());
    ASSERT_EQ(n.syncer->SyncAll(Context(), false)["scanner"].LastError, "");
    ASSERT_THAT(n.Set("v4"), HasSubstr("198.51.100.1"));

    struct Case {
      const char* name;
      std::vector<std::string> change;  // nft arguments run before the sync
      bool reloaded;                    // the marker element is gone after it
    };
    const std::vector<Case> cases = {
        {"untouched", {}, false},
        {"v4 set flushed", {"flush", "set", "inet", "norvale_filter", "nv_cti_scanner_v4"}, true},
        {"v6 set flushed", {"flush", "set", "inet", "norvale_filter", "nv_cti_scanner_v6"}, true},
    };
    for (const Case& c : cases) {
      // An element the feed does not hold: only a load from the cache removes it.
      ASSERT_TRUE(RealNode::Nft({"add", "element", "inet", "norvale_filter", "nv_cti_scanner_v4",
                                 "{ 203.0.113.77 }"})
                      .ok());
      if (!c.change.empty()) {
        ASSERT_TRUE(RealNode::Nft(c.change).ok()) << c.name;
      }
      const std::size_t asked = n.cp->RequestsTo(RealNode::kPath).size();
      auto r = n.syncer->SyncAll(Context(), false);
      EXPECT_EQ(r["scanner"].LastError, "") << c.name;
      EXPECT_TRUE(r["scanner"].ETagMatched) << c.name;
      auto reqs = n.cp->RequestsTo(RealNode::kPath);
      ASSERT_EQ(reqs.size(), asked + 1) << c.name;
      EXPECT_EQ(reqs.back().Header("if-none-match"), "\"e1\"") << c.name;
      const std::string v4 = n.Set("v4"), v6 = n.Set("v6");
      EXPECT_THAT(v4, HasSubstr("192.0.2.9")) << c.name;
      EXPECT_THAT(v4, HasSubstr("198.51.100.1")) << c.name;
      EXPECT_THAT(v6, HasSubstr("2001:db8::9")) << c.name;
      EXPECT_EQ(v4.find("203.0.113.77") == std::string::npos, c.reloaded) << c.name << v4;
      // The feed's list loads whole: every drop of the set spares the node
      // (its loopback included), so nothing is left out of the set.
      EXPECT_THAT(v4, HasSubstr("127.0.0.1")) << c.name;
      EXPECT_THAT(v6, ContainsRegex(R"([ {]::1[ ,}\n])")) << c.name << v6;
    }

    // The node takes an address the feed lists: the set is not loaded
    // again for it (the table's exemption follows the node's addresses),
    // and the next sync leaves it as it is.
    exec::Spec add{.argv = {"ip", "address", "add", "198.51.100.1/32", "dev", "lo"}};
    ASSERT_TRUE(exec::Run(Context(), add).ok());
    ASSERT_TRUE(RealNode::Nft({"add", "element", "inet", "norvale_filter", "nv_cti_scanner_v4",
                               "{ 203.0.113.77 }"})
                    .ok());
    EXPECT_EQ(n.syncer->SyncAll(Context(), false)["scanner"].LastError, "");
    const std::string v4 = n.Set("v4");
    EXPECT_THAT(v4, HasSubstr("198.51.100.1"));
    EXPECT_THAT(v4, HasSubstr("203.0.113.77")) << "loaded again without need";
  });
}

// A download that stalls halfway through its body holds neither the refill
// that follows a firewall apply nor the kernel: the refill loads the cached
// list while the download still hangs, and the failed download changes
// nothing.
TEST(CTIFeedsKernel, StalledDownloadDoesNotHoldTheRefill) {
  if (!exec::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    RealNode n;
    ASSERT_TRUE(n.Start());
    ASSERT_EQ(n.syncer->SyncAll(Context(), false)["scanner"].LastError, "");
    // The firewall apply re-created the sets empty.
    ASSERT_TRUE(
        RealNode::Nft({"flush", "set", "inet", "norvale_filter", "nv_cti_scanner_v4"}).ok());

    fakecp::Reply stalled = fakecp::Reply::Text(200, "add s 192.0.2.200\n", "text/plain");
    stalled.filler_bytes = 1 << 20;
    stalled.stall = true;
    n.cp->ScriptReply("GET", RealNode::kPath, stalled);
    const std::size_t asked = n.cp->RequestsTo(RealNode::kPath).size();
    auto sync = std::async(std::launch::async, [&] { return n.syncer->SyncForced(Context()); });
    for (int i = 0; i < 600 && n.cp->RequestsTo(RealNode::kPath).size() == asked; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(n.cp->RequestsTo(RealNode::kPath).size(), asked + 1);

    auto refill =
        std::async(std::launch::async, [&] { return n.syncer->RepopulateFromCache(Context()); });
    ASSERT_EQ(refill.wait_for(60s), std::future_status::ready);
    Status st = refill.get();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_THAT(RealNode::Set("v4"), HasSubstr("198.51.100.1"));
    // The download is still hanging: the refill did not wait for it.
    EXPECT_EQ(sync.wait_for(0s), std::future_status::timeout);

    n.cp->Close();
    ASSERT_EQ(sync.wait_for(120s), std::future_status::ready);
    auto r = sync.get();
    ASSERT_TRUE(r);
    EXPECT_THAT((*r)["scanner"].LastError, HasSubstr("ctifeeds: read body: "));
    const std::string v4 = RealNode::Set("v4");
    EXPECT_THAT(v4, HasSubstr("198.51.100.1"));
    EXPECT_EQ(v4.find("192.0.2.200"), std::string::npos) << v4;
  });
}

}  // namespace
}  // namespace nv::ctifeeds
