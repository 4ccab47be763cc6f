#include "firewall/firewall_investigate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exec_fake.h"
#include "testing/fake_program.h"

namespace nv::firewall {
namespace {

using Calls = std::vector<std::vector<std::string>>;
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
  // The fake programs run for real; nft and ipset are found only when asked.
  exec::Runner& Only(bool nft, bool ipset) {
    runner_.Install("fail2ban-client", fake_.Path("fail2ban-client"));
    if (nft) runner_.Install("nft", fake_.Path("nft"));
    if (ipset) runner_.Install("ipset", fake_.Path("ipset"));
    runner_.Otherwise([](const Context& ctx, const exec::Spec& s) { return exec::Run(ctx, s); });
    return runner_;
  }
  testing::FakeBin fake_;
  exec::FakeRunner runner_;
};

TEST_F(InvestigateTest, MappedAddressInTheV4Places) {
  // nft holds the address in the fail2ban set and one feed set; the bot set
  // is never asked.
  fake_.Add("nft",
            {.run = "case \"$*\" in\n"
                    "'-j list sets table inet norvale_filter') echo "
                    "'{\"nftables\":[{\"metainfo\":{}},{\"set\":{\"name\":\"nv_cti_x_v4\"}},"
                    "{\"set\":{\"name\":\"nv_cti_x_v6\"}},{\"set\":{\"name\":\"nv_bot_g_v4\"}},"
                    "{\"set\":{\"name\":\"\"}}]}' ;;\n"
                    "*nv_fail2ban4*192.0.2.7*|*nv_cti_x_v4*192.0.2.7*) exit 0 ;;\n"
                    "*) exit 1 ;;\n"
                    "esac"});
  fake_.Add("ipset", {.run = "case \"$*\" in\n"
                             "'list -name') printf 'nv_cti_y_v4\\nnv_fail2ban4 nv_bot_g_v4\\n' ;;\n"
                             "'test nv_cti_y_v4 192.0.2.7') exit 0 ;;\n"
                             "*) exit 1 ;;\n"
                             "esac"});
  fake_.Add("fail2ban-client",
            {.run = "case \"$*\" in\n"
                    "status) echo '`- Jail list: sshd, web' ;;\n"
                    "'status sshd') echo '`- Banned IP list: ::ffff:192.0.2.7' ;;\n"
                    "'status web') echo '`- Banned IP list: 192.0.2.70 ::ffff:192.0.2.7' ;;\n"
                    "esac"});
  commands::CommandResult r =
      FirewallInvestigate(Context(), "c", R"({"ip":" ::ffff:192.0.2.7 "})", Only(true, true));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.detail, nlohmann::json({{"ip", "::ffff:192.0.2.7"},
                                      {"nft_sets", Names{"nv_fail2ban4", "nv_cti_x_v4"}},
                                      {"ipset_sets", Names{"nv_cti_y_v4"}},
                                      {"fail2ban_jails", Names{"sshd", "web"}}}));
  const Calls nft = fake_.Calls("nft");
  ASSERT_EQ(nft.size(), 4u);
  EXPECT_EQ(nft[1], (std::vector<std::string>{"get", "element", "inet", "norvale_filter",
                                              "norvale_blocklist4", "{", "192.0.2.7", "}"}));
  EXPECT_EQ(fake_.Calls("ipset").size(), 4u);
}

TEST_F(InvestigateTest, NothingInstalledStillSucceeds) {
  fake_.Add("fail2ban-client", {.exit = 255});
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
}

TEST_F(InvestigateTest, UndecodableListingExaminesTheFixedSets) {
  fake_.Add("nft", {.out = "not json", .exit = 0});
  fake_.Add("fail2ban-client", {.out = "Status\n"});
  commands::CommandResult r =
      FirewallInvestigate(Context(), "c", R"({"ip":"2001:db8::1"})", Only(true, false));
  EXPECT_EQ(r.detail["nft_sets"], (Names{"norvale_blocklist6", "nv_fail2ban6"}));
  EXPECT_EQ(fake_.Calls("nft").size(), 3u);
}

}  // namespace
}  // namespace nv::firewall
