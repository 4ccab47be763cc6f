#include "firewall/firewall_investigate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host_fake.h"

namespace nv::firewall {
namespace {

using Names = std::vector<std::string>;

TEST(FirewallInvestigatePayloadTest, Checks) {
  EXPECT_EQ(*ParseFirewallInvestigatePayload(R"({"ip":" 192.0.2.7 "})"), "192.0.2.7");
  struct Case {
    std::string payload, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "commands: empty firewall_investigate payload"},
           {"null", "commands: empty firewall_investigate payload"},
           {"{}", "commands: invalid firewall_investigate ip \"\""},
           {R"({"ip":"192.0.2.0/24"})",
            "commands: invalid firewall_investigate ip \"192.0.2.0/24\""},
       }) {
    auto r = ParseFirewallInvestigatePayload(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

class InvestigateTest : public ::testing::Test {
 protected:
  // fail2ban-client is found; nft and ipset only when asked.
  exec::Runner& Only(bool nft, bool ipset) {
    t_.programs.Install("fail2ban-client");
    if (nft) t_.programs.Install("nft");
    if (ipset) t_.programs.Install("ipset");
    return t_.runner;
  }
  TestHost t_;
};

TEST_F(InvestigateTest, MappedAddressInTheV4Places) {
  // nft holds the address in the fail2ban set and one feed set; the bot set
  // is never asked. Every other question is answered no.
  t_.programs.Otherwise(exec::FakeRunner::Exited(1))
      .Answer("nft -j list sets table inet norvale_filter",
              R"({"nftables":[{"metainfo":{}},{"set":{"name":"nv_cti_x_v4"}},)"
              R"({"set":{"name":"nv_cti_x_v6"}},{"set":{"name":"nv_bot_g_v4"}},)"
              R"({"set":{"name":""}}]})"
              "\n")
      .Answer("nft get element inet norvale_filter nv_fail2ban4 { 192.0.2.7 }", "")
      .Answer("nft get element inet norvale_filter nv_cti_x_v4 { 192.0.2.7 }", "")
      .Answer("ipset list -name", "nv_cti_y_v4\nnv_fail2ban4 nv_bot_g_v4\n")
      .Answer("ipset test nv_cti_y_v4 192.0.2.7", "")
      .Answer("fail2ban-client status", "`- Jail list: sshd, web\n")
      .Answer("fail2ban-client status sshd", "`- Banned IP list: ::ffff:192.0.2.7\n")
      .Answer("fail2ban-client status web", "`- Banned IP list: 192.0.2.70 ::ffff:192.0.2.7\n");
  commands::CommandResult r =
      FirewallInvestigate(Context(), "c", R"({"ip":" ::ffff:192.0.2.7 "})", Only(true, true));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.detail, nlohmann::json({{"ip", "::ffff:192.0.2.7"},
                                      {"nft_sets", Names{"nv_fail2ban4", "nv_cti_x_v4"}},
                                      {"ipset_sets", Names{"nv_cti_y_v4"}},
                                      {"fail2ban_jails", Names{"sshd", "web"}}}));
  EXPECT_EQ(t_.programs.Lines(),
            (Names{"nft -j list sets table inet norvale_filter",
                   "nft get element inet norvale_filter norvale_blocklist4 { 192.0.2.7 }",
                   "nft get element inet norvale_filter nv_fail2ban4 { 192.0.2.7 }",
                   "nft get element inet norvale_filter nv_cti_x_v4 { 192.0.2.7 }",
                   "ipset test norvale_blocklist4 192.0.2.7", "ipset test nv_fail2ban4 192.0.2.7",
                   "ipset list -name", "ipset test nv_cti_y_v4 192.0.2.7", "fail2ban-client status",
                   "fail2ban-client status sshd", "fail2ban-client status web"}));
  // Each question is held to the investigation's limit.
  for (const auto& c : t_.programs.Calls()) EXPECT_LE(c.remaining, std::chrono::seconds(45));
}

TEST_F(InvestigateTest, RefusedPayloadFailsWithItsErrorAloneAndAsksNothing) {
  for (const std::string payload : {"", R"({"ip":"192.0.2.0/24"})", "[1]"}) {
    commands::CommandResult r = FirewallInvestigate(Context(), "c", payload, Only(true, true));
    EXPECT_FALSE(r.success) << payload;
    EXPECT_EQ(
        r.detail,
        nlohmann::json({{"error", ParseFirewallInvestigatePayload(payload).error().message()}}))
        << payload;
  }
  EXPECT_TRUE(t_.programs.Calls().empty());
}

TEST_F(InvestigateTest, NothingInstalledStillSucceeds) {
  t_.programs.Answer("fail2ban-client", exec::FakeRunner::Exited(255));
  commands::CommandResult r =
      FirewallInvestigate(Context(), "c", R"({"ip":"2001:db8::1"})", Only(false, false));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail, nlohmann::json({{"ip", "2001:db8::1"},
                                      {"nft_sets", Names{}},
                                      {"nft_error", "nft not found"},
                                      {"ipset_sets", Names{}},
                                      {"ipset_error", "ipset not found"},
                                      {"fail2ban_jails", Names{}},
                                      {"fail2ban_error", "status failed: exit status 255"}}));
  EXPECT_EQ(t_.programs.Lines(), (Names{"fail2ban-client status"}));
}

TEST_F(InvestigateTest, UndecodableListingExaminesTheFixedSets) {
  t_.programs.Answer("nft", "not json").Answer("fail2ban-client", "Status\n");
  commands::CommandResult r =
      FirewallInvestigate(Context(), "c", R"({"ip":"2001:db8::1"})", Only(true, false));
  EXPECT_EQ(r.detail["nft_sets"], (Names{"norvale_blocklist6", "nv_fail2ban6"}));
  EXPECT_EQ(t_.programs.Lines(),
            (Names{"nft -j list sets table inet norvale_filter",
                   "nft get element inet norvale_filter norvale_blocklist6 { 2001:db8::1 }",
                   "nft get element inet norvale_filter nv_fail2ban6 { 2001:db8::1 }",
                   "fail2ban-client status"}));
}

}  // namespace
}  // namespace nv::firewall
