/*
 * Runs the bot feed download and syncer against a control plane started in the test over mutual
 * TLS, with nft calls answered by a scripted runner and time driven by a manual clock. The fixture
 * records every nft script and `nft get` lookup, captures log lines, and lets a test change the
 * boot id or make loads fail. The tests then check requests, cached state, the loaded scripts and
 * the inventory after each sync.
 */
#include "botfeeds/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/exec_fake.h"
#include "endpoint/http.h"
#include "endpoint/tls.h"
#include "fakecp/feeds.h"
#include "fakecp/server.h"
#include "testing/temp_root.h"

namespace nv::botfeeds {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class BotFeedsTest : public ::testing::Test {
 protected:
  // Requests are made with a certificate issued for node-1 by the control plane's CA, through a
  // client whose server roots come from that CA's certificate.
  void SetUp() override {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    feeds_ = std::make_unique<fakecp::FeedRoutes>(*cp_);
    auto pair = cp_->IssueNodeCertificate("node-1");
    ASSERT_TRUE(pair);
    auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
    ASSERT_TRUE(roots);
    http_ = std::make_shared<endpoint::HttpClient>(
        endpoint::TLSConfig{pair->cert_pem, pair->key_pem, *roots}, 5s);
    // The doer captures the shared client by value, so every copy of it, including the one given
    // to the syncer, keeps the client alive.
    doer_ = [http = http_](const Context& ctx, const endpoint::HttpRequest& req) {
      return http->Do(ctx, req);
    };
  }
  void TearDown() override {
    // The syncer is closed before the control plane it requests from.
    if (syncer_) syncer_->Close();
    if (cp_) cp_->Close();
  }

  Syncer& NewTestSyncer() {
    // nft exists and succeeds unless told to fail; the kernel is asked
    // through `nft get element`.
    runner_.Install("nft").Answer("nft -f", [this](const Context&, const exec::Spec&) {
      return exec::FakeRunner::Exited(fail_ ? 1 : 0);
    });
    // The host's third member reads boot_ under the lock; SetBoot changes it to mimic a reboot,
    // after which the syncer reloads its sets.
    ipfeeds::Host host{runner_, clock_,
                       [this] {
                         std::lock_guard lk(lines_mu_);
                         return boot_;
                       },
                       nullptr};
    auto s = NewSyncer(paths::Paths{root_.etc(), root_.var()}, log_, std::move(host));
    EXPECT_TRUE(s) << s.error().message();
    syncer_ = std::move(*s);
    syncer_->SetClient(doer_);
    // The trailing slash is trimmed like any base URL's.
    syncer_->SetDefaultBaseURL(cp_->URL() + "/");
    return *syncer_;
  }
  void Configure(std::string_view section) {
    // The section is wrapped into a whole bundle so it goes through the same Parse as real
    // documents.
    auto cfg = Parse(std::string(R"({"bot_feeds":)") + std::string(section) + "}");
    ASSERT_TRUE(cfg) << cfg.error().message();
    syncer_->SetConfig(*cfg);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(lines_mu_);
    return lines_;
  }
  void SetBoot(std::string boot) {
    std::lock_guard lk(lines_mu_);
    boot_ = std::move(boot);
  }
  // The scripts loaded, in order.
  std::vector<std::string> Scripts() {
    // Only calls whose line is exactly "nft -f -" count, and the script is the stdin each was
    // given.
    std::vector<std::string> out;
    for (const auto& c : runner_.Calls()) {
      if (c.line == "nft -f -") out.push_back(c.spec.stdin_data.value_or(""));
    }
    return out;
  }
  // The element asked of each live check.
  std::vector<std::string> Gets() {
    std::vector<std::string> out;
    // The element is the last argument of each "nft get" call.
    for (const auto& c : runner_.Calls()) {
      if (c.line.starts_with("nft get ")) out.push_back(c.spec.argv.back());
    }
    return out;
  }

  testing::TempRoot root_;
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::unique_ptr<fakecp::FeedRoutes> feeds_;
  std::shared_ptr<endpoint::HttpClient> http_;
  ipfeeds::HTTPDoer doer_;
  exec::FakeRunner runner_;
  ManualClock clock_;
  std::atomic<bool> fail_ = false;
  std::mutex lines_mu_;  // guards lines_ and boot_
  std::string boot_ = "boot-1";
  std::vector<std::string> lines_;
  Logger log_{"", [this](std::string_view l) {
                std::lock_guard lk(lines_mu_);
                // Each line arrives with a trailing newline and a 20-character prefix; both are
                // cut so tests compare the message alone.
                lines_.emplace_back(l.substr(0, l.size() - 1).substr(20));
              }};
  std::unique_ptr<Syncer> syncer_;
};

TEST_F(BotFeedsTest, FetchSendsAConditionalRequest) {
  // The base carries extra slashes and the id surrounding spaces. Both are normalized: the id is
  // trimmed and percent-encoded as Search%20Bot in the path.
  feeds_->PublishBot("Search Bot", "add s 10.0.0.1\n", "\"v1\"");
  auto r = Fetch(Context(), doer_, cp_->URL() + "//", " Search Bot ", "");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "add s 10.0.0.1\n");
  EXPECT_EQ(r.etag, "\"v1\"");
  auto reqs = cp_->RequestsTo("/v1/botfeeds/Search%20Bot/raw-ipset.restore");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("accept"), "application/octet-stream, */*");
  EXPECT_EQ(reqs[0].Header("user-agent"), "nv-node-agent/botfeeds");
  // An empty etag sends no conditional header.
  EXPECT_FALSE(reqs[0].HasHeader("if-none-match"));

  // The padded etag is trimmed before it is sent, and the matching 304 gives not_modified with an
  // empty body.
  auto same = Fetch(Context(), doer_, cp_->URL(), "Search Bot", "  \"v1\" ");
  ASSERT_FALSE(same.error);
  EXPECT_TRUE(same.not_modified);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(
      cp_->RequestsTo("/v1/botfeeds/Search%20Bot/raw-ipset.restore")[1].Header("if-none-match"),
      "\"v1\"");

  // A 304 without an ETag keeps the tag that was sent.
  cp_->ScriptReply("GET", "/v1/botfeeds/x/raw-ipset.restore", fakecp::Reply::Text(304, "", ""));
  // The tag " t " comes back trimmed as "t".
  auto bare = Fetch(Context(), doer_, cp_->URL(), "x", " t ");
  EXPECT_TRUE(bare.not_modified);
  EXPECT_EQ(bare.etag, "t");
}

TEST_F(BotFeedsTest, FetchFailures) {
  const std::string path = "/v1/botfeeds/x/raw-ipset.restore";
  // Replies for one path are scripted in order. The four fetches below get a 204, a 500 with a
  // body of a space and 2000 bytes, a 200 cut short with filler still owed, and a 200 delayed 10
  // seconds.
  cp_->ScriptReply("GET", path, fakecp::Reply::Text(204, ""));
  cp_->ScriptReply("GET", path, fakecp::Reply::Text(500, " " + std::string(2000, 'e')));
  fakecp::Reply cut = fakecp::Reply::Text(200, "add s 10.0.0.1\n", "text/plain");
  cut.filler_bytes = 100000;
  cut.cut_short = true;
  cp_->ScriptReply("GET", path, cut);
  fakecp::Reply slow = fakecp::Reply::Text(200, "add s 10.0.0.1\n");
  slow.delay = 10s;
  cp_->ScriptReply("GET", path, slow);

  // A 204 is a failure here; its empty body shows as "()".
  EXPECT_EQ(Fetch(Context(), doer_, cp_->URL(), "x", "").error->message(),
            "botfeeds: fetch x: HTTP 204 ()");
  auto big = Fetch(Context(), doer_, cp_->URL(), "x", "");
  EXPECT_EQ(big.status, 500);
  // The quoted body loses its leading space and is cut to 511 bytes.
  EXPECT_EQ(big.error->message(), "botfeeds: fetch x: HTTP 500 (" + std::string(511, 'e') + ")");
  auto short_body = Fetch(Context(), doer_, cp_->URL(), "x", "");
  ASSERT_TRUE(short_body.error);
  EXPECT_THAT(short_body.error->message(), HasSubstr("botfeeds: read body: "));
  auto t0 = std::chrono::steady_clock::now();
  // The context's 300ms deadline ends the fetch long before the 10-second delay. No response
  // arrived, so status is 0.
  auto late = Fetch(Context().WithTimeout(300ms), doer_, cp_->URL(), "x", "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.status, 0);
  EXPECT_THAT(late.error->message(), HasSubstr("botfeeds: fetch x: "));

  struct Case {
    std::string base, id, message;
  } refused[] = {
      {cp_->URL(), "../config", "botfeeds: unknown service \"../config\""},
      {cp_->URL(), "a/b", "botfeeds: unknown service \"a/b\""},
      {" / ", "x", "botfeeds: base URL required"},
      {"not a url", "x", "botfeeds: build url: "},
  };
  // None of these may reach the network: ids with "/" or "..", a base that trims to nothing, and a
  // base that is not a URL all fail before a request.
  const std::size_t before = cp_->Requests().size();
  for (const auto& c : refused) {
    auto r = Fetch(Context(), doer_, c.base, c.id, "");
    ASSERT_TRUE(r.error) << c.id;
    EXPECT_EQ(r.error->message().substr(0, c.message.size()), c.message);
  }
  EXPECT_EQ(cp_->Requests().size(), before);
}

TEST_F(BotFeedsTest, SyncCachesThenLoadsAndConfirmsUnchangedFeeds) {
  Syncer& s = NewTestSyncer();
  // A new syncer has no enabled section, so a forced sync fails with kDisabledError.
  EXPECT_EQ(s.SyncForced(Context()).error().message(),
            "botfeeds: bot_feeds disabled in desired config");
  // SetConfig reports whether the config changed, so the identical second call returns false.
  EXPECT_TRUE(s.SetConfig(Parse(R"({"bot_feeds":{"enable":true,"feeds":[
      {"id":"crawler","enable":true},{"id":"missing","enable":true},{"id":"off","enable":false}]}})")
                              .value()));
  EXPECT_FALSE(s.SetConfig(Parse(R"({"bot_feeds":{"enable":true,"feeds":[
      {"id":"crawler","enable":true},{"id":"missing","enable":true},{"id":"off","enable":false}]}})")
                               .value()));
  feeds_->PublishBot("crawler", "add s 10.0.0.1\nadd s 2001:db8::1\nadd s bogus\n", "\"e1\"");

  // Two results, since "off" is disabled. "missing" fails with 404 and loads nothing, so only
  // crawler's script reaches nft.
  auto first = s.SyncAll(Context(), false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["crawler"].CountV4, 1);
  EXPECT_EQ(first["crawler"].ETag, "\"e1\"");
  EXPECT_EQ(first["crawler"].LastError, "");
  EXPECT_THAT(first["missing"].LastError, HasSubstr("botfeeds: fetch missing: HTTP 404"));
  EXPECT_FALSE(first["missing"].Enabled && first["missing"].CountV4 != 0);
  ASSERT_EQ(Scripts().size(), 1u);
  EXPECT_THAT(Scripts()[0], HasSubstr("add element inet norvale_filter "
                                      "nv_bot_crawler_v4 { 10.0.0.1/32 }"));
  EXPECT_THAT(Lines(), ElementsAre("bot feed crawler: skipped 1 invalid entries",
                                   "bot feed crawler synced: v4=1 v6=1 backend=nftables",
                                   ::testing::StartsWith("bot feed missing sync failed: ")));

  // Unchanged: one conditional request, one lookup per family, no load.
  auto second = s.SyncAll(Context(), false);
  // ETagMatched marks the 304. Instead of reloading, the syncer looks up one loaded element of
  // each family in the kernel.
  EXPECT_TRUE(second["crawler"].ETagMatched);
  EXPECT_EQ(Scripts().size(), 1u);
  EXPECT_THAT(Gets(), ElementsAre("{ 10.0.0.1/32 }", "{ 2001:db8::1/128 }"));
  // After a reboot the same answer refills the sets from the cache.
  SetBoot("boot-2");
  // After a new boot id the 304 still applies, but the sets are refilled from the cache with the
  // same script as the first load.
  s.SyncAll(Context(), false);
  ASSERT_EQ(Scripts().size(), 2u);
  EXPECT_EQ(Scripts()[1], Scripts()[0]);

  // A forced sync downloads in full even when unchanged.
  auto forced = s.SyncForced(Context());
  ASSERT_TRUE(forced);
  EXPECT_EQ(Scripts().size(), 3u);
  auto reqs = cp_->RequestsTo("/v1/botfeeds/crawler/raw-ipset.restore");
  // The forced request sends no If-None-Match, while the second request carried the cached tag.
  EXPECT_FALSE(reqs.back().HasHeader("if-none-match"));
  EXPECT_EQ(reqs[1].Header("if-none-match"), "\"e1\"");
}

TEST_F(BotFeedsTest, AFailedFeedKeepsItsPreviousList) {
  Syncer& s = NewTestSyncer();
  Configure(R"({"enable":true,"feeds":[{"id":"a","enable":true}]})");
  feeds_->PublishBot("a", "add s 192.0.2.1\n", "\"1\"");
  ASSERT_EQ(s.SyncAll(Context(), true)["a"].LastError, "");

  // An overlong line fails the download; nothing is cached or loaded.
  feeds_->PublishBot("a", "add s 192.0.2.2\n" + std::string(ipfeeds::kMaxRestoreLine, '#'),
                     "\"2\"");
  auto r = s.SyncForced(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"].LastError, "botfeeds: restore line 2 is 1048576 bytes or longer");
  EXPECT_EQ((*r)["a"].ETag, "\"1\"");
  EXPECT_EQ(Scripts().size(), 1u);

  // A kernel that refuses the load leaves the new list in the cache only; the
  // next unforced sync sees it never reached the kernel and loads it.
  feeds_->PublishBot("a", "add s 192.0.2.3\n", "\"3\"");
  fail_ = true;
  // The download of "3" succeeded and was cached, but the load failed.
  EXPECT_THAT(s.SyncAll(Context(), false)["a"].LastError, HasSubstr("botfeeds: nft apply a: "));
  fail_ = false;
  // The next sync gets a 304 for "3", yet since those entries never reached the kernel it loads
  // them as the third script.
  auto again = s.SyncAll(Context(), false);
  EXPECT_TRUE(again["a"].ETagMatched);
  EXPECT_EQ(again["a"].LastError, "");
  ASSERT_EQ(Scripts().size(), 3u);
  EXPECT_THAT(Scripts()[2], HasSubstr("{ 192.0.2.3/32 }"));

  json::Json inv = s.InventorySection();
  // The inventory shows only the section's own base, "" here even though the syncer has a default
  // base. The interval resolves to 60.
  EXPECT_EQ(inv["base_url"], "");
  EXPECT_EQ(inv["sync_interval_minutes"], 60);
  EXPECT_EQ(inv["feeds"]["a"]["count_v4"], 1);
  EXPECT_EQ(inv["feeds"]["a"]["etag"], "\"3\"");
  EXPECT_EQ(inv["feeds"]["a"]["set_v6"], "nv_bot_a_v6");
  EXPECT_EQ(inv["feeds"]["a"]["enabled"], true);
}

// An allow list is judged by what it opens as a whole. Beyond its share of
// the address space, or its number of entries, it is refused whole, however
// narrow each entry: the cache and the kernel keep the last good list,
// which a refill loads again.
TEST_F(BotFeedsTest, AFeedOpeningTooMuchIsRefusedWhole) {
  Syncer& s = NewTestSyncer();
  Configure(R"({"enable":true,"feeds":[{"id":"a","enable":true}]})");
  // The good list holds one IPv4 /19 and one IPv6 /48, hence CountV4 1 later.
  feeds_->PublishBot("a", "add s 66.249.64.0/19\nadd s 2001:4860:4801::/48\n", "\"good\"");
  ASSERT_EQ(s.SyncAll(Context(), true)["a"].LastError, "");

  // Builds n "add s" lines, fmt_one(i) giving the i-th entry.
  auto lines = [](int n, auto fmt_one) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "add s " + fmt_one(i) + "\n";
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"every IPv4 /8", lines(256, [](int i) { return fmt::format("{}.0.0.0/8", i); }),
       "botfeeds: feed a covers 4294967296 IPv4 addresses, more than the 16777216 (1/256 of the "
       "address space)"},
      {"every IPv6 /16", lines(65536, [](int i) { return fmt::format("{:x}::/16", i); }),
       "botfeeds: feed a covers all IPv6 /64 networks, more than the 281474976710656 (1/65536 of "
       "the address space)"},
      {"0.0.0.0/0 beside real ranges", "add s 0.0.0.0/0\nadd s 66.249.64.0/19\n",
       "covers 4294967296 IPv4 addresses"},
      {"the mapped IPv4 space", "add s ::ffff:0:0/96\n", "covers 4294967296 IPv4 addresses"},
      {"a /8 and two /9s of another",
       "add s 10.0.0.0/8\nadd s 10.0.0.0/9\nadd s 11.0.0.0/9\nadd s 11.128.0.0/9\n",
       "covers 33554432 IPv4 addresses"},
      // Narrow enough, but more entries than an allow list may hold.
      {"one entry beyond the bound",
       lines(static_cast<int>(kAllowListBounds.max_entries) + 1,
             [](int i) { return fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255); }),
       "botfeeds: feed holds more than 250000 entries"},
  };
  // Each bad list is forced and refused whole: the etag stays "good", the count stays 1, and no
  // script is loaded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feeds_->PublishBot("a", c.body, "\"bad\"");
    auto r = s.SyncForced(Context());
    ASSERT_TRUE(r);
    EXPECT_THAT((*r)["a"].LastError, HasSubstr(c.error));
    EXPECT_EQ((*r)["a"].ETag, "\"good\"");
    EXPECT_EQ((*r)["a"].CountV4, 1);
    EXPECT_EQ(Scripts().size(), 1u) << "the refused list reached the kernel";
  }
  // The refill loads the last good list from the cache again.
  ASSERT_TRUE(s.RepopulateFromCache(Context()));
  ASSERT_EQ(Scripts().size(), 2u);
  EXPECT_EQ(Scripts()[1], Scripts()[0]);
  EXPECT_THAT(Scripts()[1], HasSubstr("{ 66.249.64.0/19 }"));
}

TEST_F(BotFeedsTest, RepopulateAndInventoryOfRemovedFeeds) {
  Syncer& s = NewTestSyncer();
  // With no config the inventory is disabled with no feeds.
  EXPECT_EQ(json::Encode(s.InventorySection()).value(), R"({"enabled":false,"feeds":{}})");
  Configure(R"({"enable":true,"feeds":[{"id":"a","enable":true},{"id":"b","enable":true}]})");
  feeds_->PublishBot("a", "add s 192.0.2.1\n");
  // "a" is published without an etag; the sync is forced.
  s.SyncAll(Context(), true);
  const std::size_t synced = Scripts().size();
  // b has no cache yet: its sets are loaded empty.
  EXPECT_TRUE(s.RepopulateFromCache(Context()));
  const auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), synced + 2);
  EXPECT_THAT(scripts[synced], HasSubstr("nv_bot_a_v4 { 192.0.2.1/32 }"));
  EXPECT_EQ(
      scripts[synced + 1],
      "flush set inet norvale_filter nv_bot_b_v4\nflush set inet norvale_filter nv_bot_b_v6\n");
  fail_ = true;
  // With loads failing, "b" is still tried after "a" fails: the returned error is a's, and b's
  // failure is logged.
  auto failed = s.RepopulateFromCache(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "botfeeds: nft apply a: exit status 1 ()");
  EXPECT_EQ(Lines().back(),
            "bot feed b repopulate failed: botfeeds: nft apply b: exit status 1 ()");

  Configure(
      R"({"enable":true,"base_url":"https://cp.example/","feeds":[{"id":"c","enable":true}]})");
  // After reconfiguring to only "c", the cached "a" and "b" stay in the inventory as disabled and
  // "a" keeps its count. "c" has no cache, so it shows zero counts and no etag.
  json::Json inv = s.InventorySection();
  EXPECT_EQ(inv["base_url"], "https://cp.example");
  EXPECT_EQ(inv["feeds"]["a"]["enabled"], false);
  EXPECT_EQ(inv["feeds"]["a"]["count_v4"], 1);
  EXPECT_EQ(inv["feeds"]["b"]["enabled"], false);
  EXPECT_EQ(json::Encode(inv["feeds"]["c"]).value(),
            R"({"count_v4":0,"count_v6":0,"enabled":true,"set_v4":"nv_bot_c_v4",)"
            R"("set_v6":"nv_bot_c_v6"})");
}

TEST_F(BotFeedsTest, RunSyncsSoonAndOnWakeUp) {
  Syncer& s = NewTestSyncer();
  // The same clock drives Run's waits and the cache.
  ManualClock& clock = clock_;  // the task's and the cache's
  Configure(R"({"enable":true,"feeds":[{"id":"a","enable":true}]})");
  feeds_->PublishBot("a", "add s 192.0.2.1\n", "\"1\"");
  const std::string path = "/v1/botfeeds/a/raw-ipset.restore";
  Context ctx = Context().WithCancel();
  // Run loops on its own thread until ctx is cancelled; the jthread joins on scope exit if an
  // assertion returns early.
  std::jthread task([&] { s.Run(ctx); });
  // Polls up to 200 times 50ms, about 10 seconds of real time, for at least n requests.
  auto wait_requests = [&](std::size_t n) {
    for (int i = 0; i < 200 && cp_->RequestsTo(path).size() < n; i++) {
      std::this_thread::sleep_for(50ms);
    }
    return cp_->RequestsTo(path);
  };
  // The first sync comes within two seconds of the start, on the task's clock.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(cp_->RequestsTo(path).empty());
  clock.Advance(2s);
  auto reqs = wait_requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  // A wake-up forces a full download.
  s.RequestSync();
  reqs = wait_requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  // The wake-up's download is forced, so it carries no If-None-Match.
  EXPECT_FALSE(reqs[1].HasHeader("if-none-match"));
  // Then the interval, with at most a twentieth of it added, and no sooner.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The interval is 60 minutes and a twentieth of it is 3, so the next sync falls between 60 and
  // 63 minutes. Nothing has happened at 59, and after 4 more minutes (63 in all) it must have
  // come.
  clock.Advance(59min);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(cp_->RequestsTo(path).size(), 2u);
  clock.Advance(4min);
  reqs = wait_requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  // The periodic sync is conditional and sends the cached etag.
  EXPECT_TRUE(reqs[2].HasHeader("if-none-match"));
  ctx.Cancel();
  task.join();
}

}  // namespace
}  // namespace nv::botfeeds
