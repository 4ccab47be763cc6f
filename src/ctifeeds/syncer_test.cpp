#include "ctifeeds/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/http.h"
#include "endpoint/tls.h"
#include "fakecp/feeds.h"
#include "fakecp/server.h"
#include "testing/temp_root.h"

namespace nv::ctifeeds {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ipset alone (no nft): the threat-intelligence sets are hash:ip.
class IpsetRunner : public ipfeeds::Runner {
 public:
  std::optional<std::string> LookPath(std::span<const std::string_view> c) override {
    if (c.front() == "ipset") return std::string("ipset");
    return std::nullopt;
  }
  exec::Output Run(const Context&, const std::string& in, std::vector<std::string> argv) override {
    runs.push_back(argv);
    stdins.push_back(in);
    exec::Output o;
    o.exit_code = 0;
    return o;
  }
  std::string BootID() override { return "boot"; }
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> stdins;
};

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
    auto http = std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{"", "", *roots}, 5s);
    doer_ = [http](const Context& ctx, const endpoint::HttpRequest& req) {
      return http->Do(ctx, req);
    };
  }
  void TearDown() override {
    if (cp_) cp_->Close();
  }

  testing::TempRoot root_;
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

TEST_F(CTIFeedsTest, SyncLoadsSingleAddressesIntoIpsets) {
  testing::ScopedEnv env(kBaseURLEnv, "");
  Logger log("", [](std::string_view) {});
  IpsetRunner runner;
  auto s = NewSyncer(paths::Paths{root_.etc(), root_.var()}, log, runner);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->SetClient(doer_);
  auto cfg = Parse(R"({"cti_feeds":{"enable":true,"base_url":")" + cp_->URL() +
                   R"(","feeds":[{"type":"spam","enable":true}]}})");
  ASSERT_TRUE(cfg);
  (*s)->SetConfig(*cfg);
  feeds_->PublishCTI("spam", "add s 192.0.2.9/24\nadd s 192.0.2.9\nadd s 2001:db8::/64\n");
  auto r = (*s)->SyncForced(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["spam"].LastError, "");
  EXPECT_EQ((*r)["spam"].CountV4, 1);
  EXPECT_EQ((*r)["spam"].CountV6, 1);
  ASSERT_GE(runner.stdins.size(), 2u);
  EXPECT_EQ(runner.stdins[1],
            "create nv_cti_spam_v4-new hash:ip family inet hashsize 1024 maxelem 2048 -exist\n"
            "add nv_cti_spam_v4-new 192.0.2.9 -exist\n");
  json::Json inv = (*s)->InventorySection();
  EXPECT_EQ(inv["base_url"], cp_->URL());
  EXPECT_EQ(inv["feeds"]["spam"]["set_v4"], "nv_cti_spam_v4");
  EXPECT_FALSE((*s)->SetConfig(*cfg));
  (*s)->Close();
  EXPECT_THAT((*s)->SyncForced(Context())->at("spam").LastError,
              HasSubstr("ctifeeds: store not open"));
}

}  // namespace
}  // namespace nv::ctifeeds
