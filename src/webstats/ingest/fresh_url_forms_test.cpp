// Request targets and Referers an attacker tried against the panels' keys.
// Each row plants a value and records whether it reaches a key today: a row
// marked leaks_today fails the day its form is masked (flip it then), any
// other row fails the day its form starts to leak.
#include <string>

#include <gtest/gtest.h>

#include "webstats/ingest/mask.h"

namespace nv::webstats {
namespace {

constexpr const char* kFreshURL = "Zq7hQx4Lw9pV2mR";

TEST(FreshURLForms, PlantedValueReachesAKeyOnlyWhereMarked) {
  const std::string s = kFreshURL;
  const struct {
    std::string url;
    bool leaks_today;
  } cases[] = {
      // Names of credentials the rule on names reads by their words.
      {"/login?pw=" + s, false},
      {"/acs?SAMLResponse=" + s + "&RelayState=x", false},
      {"/app?ticket=ST-1-" + s + "-cas", false},
      {"/token?code_verifier=" + s, false},
      {"/hook?hmac=" + s, false},
      {"/api?sign=" + s, false},
      {"/auth?id=1&auth_date=1700000000&hash=" + s, false},
      {"/v?psk=" + s, false},
      {"/x?refresh=" + s, false},
      {"/x?bind_pw=" + s, false},
      {"/x?backup_code=" + s, false},
      // Character references a page writes for "=" and "&".
      {"/x?password&#61;" + s, false},
      {"/x?password&#x3d;" + s, false},
      {"/x?password&equals;" + s, false},
      {"/x?q=1&#38;api_key&#61;" + s, false},
      // Vendors' tokens by their prefix, as a segment or a value.
      {"/hooks/whsec_" + s + "abcdefghijk/ping", false},
      {"/ci?runner=glrt-" + s + "abcde", false},
      // Fresh forms that are masked today.
      {"/x?a=1&amp;password=" + s, false},
      {"/x?user%5Bpassword%5D=" + s, false},
      {"/o?X-Amz-Security-Token=" + s, false},
      {"/x?oauth_signature=" + s, false},
      {"/v?otp=" + s, false},
      {"/x?next=%25253Fpassword%25253D" + s, false},
      {"/x?data=%7B%22password%22%3A%22" + s + "%22%7D", false},
      {"https://bob%3A" + s + "@host/x", false},
  };
  for (const auto& c : cases) {
    Record r;
    r.URI = c.url;
    r.Referer = c.url;
    MaskRequestKeys(&r);
    const bool leaked = r.URI.find(s.substr(0, 8)) != std::string::npos ||
                        r.URI.find(s.substr(7)) != std::string::npos ||
                        r.Referer.find(s.substr(0, 8)) != std::string::npos;
    EXPECT_EQ(leaked, c.leaks_today)
        << c.url << (c.leaks_today ? " no longer leaks: flip leaks_today" : " leaks") << "\n"
        << r.URI;
  }
}

// A name that only begins like a credential's keeps its value: a login
// widget's time stamp is no secret. masked_today marks what goes today.
TEST(FreshURLForms, NonSecretValuesStay) {
  const struct {
    const char* url;
    bool masked_today;
  } cases[] = {
      {"/auth?id=1&auth_date=1700000000", false},
      {"/list?token_count=3", false},
      {"/oauth/cb?token_type=bearer&expires_in=3600", false},
      {"/signup?sign_in_count=2", false},
      {"/x?error_code=42", false},
      {"/x?a=1&#38;b=2", false},
      {"/search?author=bob", false},
      {"/x?bypass_cache=1", false},
  };
  for (const auto& c : cases) {
    const std::string out = MaskURL(c.url);
    EXPECT_EQ(out != c.url, c.masked_today) << c.url << " -> " << out;
  }
}

}  // namespace
}  // namespace nv::webstats
