#include "vhostctl/certs/certs.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/x509.h"
#include "testing/temp_root.h"

namespace nv::vhostctl::certs {
namespace {

const int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;

struct Pair {
  std::string cert_pem;
  std::string key_pem;
  crypto::X509Ptr cert;
};

Pair MakePair(std::vector<std::string> dns, int64_t not_after, std::string cn = "site",
              std::vector<std::string> ips = {}) {
  auto key = crypto::GenerateEcP256();
  EXPECT_TRUE(key);
  crypto::CertificateTemplate t;
  t.common_name = std::move(cn);
  t.not_before_unix = kNow - 30 * kDay;
  t.not_after_unix = not_after;
  t.dns_names = std::move(dns);
  t.ip_addresses = std::move(ips);
  t.digital_signature = true;
  t.server_auth = true;
  auto cert = crypto::CreateCertificate(t, key->get());
  EXPECT_TRUE(cert) << cert.error().message();
  Pair p;
  p.cert_pem = *crypto::CertificatePem(cert->get());
  p.key_pem = *crypto::PrivateKeyPem(key->get());
  p.cert = std::move(*cert);
  return p;
}

FileValidator At(int64_t now) {
  // One clock per instant, alive for the whole test program.
  static std::map<int64_t, ManualClock> clocks;
  return NewFileValidator(clocks.try_emplace(now, FromUnixSeconds(now)).first->second);
}

struct Want {
  std::string status;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

void Expect(const Report& r, const Want& w, const std::string& name) {
  EXPECT_EQ(r.Status, w.status) << name;
  EXPECT_EQ(r.Errors, w.errors) << name;
  EXPECT_EQ(r.Warnings, w.warnings) << name;
}

TEST(FileValidator, PemCases) {
  Pair good = MakePair({"shop.example", "www.shop.example"}, kNow + 90 * kDay);
  Pair other = MakePair({"shop.example"}, kNow + 90 * kDay);
  Pair expired = MakePair({"shop.example"}, kNow - kDay);
  Pair wildcard = MakePair({"*.shop.example"}, kNow + 90 * kDay);
  Pair cn_only = MakePair({}, kNow + 90 * kDay, "shop.example");
  Pair ip = MakePair({"shop.example"}, kNow + 90 * kDay, "site", {"192.0.2.7", "2001:db8::7"});
  Pair d10 = MakePair({"shop.example"}, kNow + 10 * kDay);
  Pair d15h23 = MakePair({"shop.example"}, kNow + 15 * kDay + 23 * 3600);
  Pair d16 = MakePair({"shop.example"}, kNow + 16 * kDay);
  Pair d20 = MakePair({"shop.example"}, kNow + 20 * kDay);
  Pair d0 = MakePair({"shop.example"}, kNow);

  struct Case {
    std::string name;
    const Pair* cert;
    std::string key_pem;
    std::vector<std::string> hosts;
    Want want;
  };
  std::vector<Case> cases = {
      {"good", &good, good.key_pem, {"shop.example", "WWW.Shop.Example."}, {"valid", {}, {}}},
      {"key of another certificate",
       &good,
       other.key_pem,
       {"shop.example"},
       {"key_mismatch", {"private key does not match certificate public key"}, {}}},
      {"expired",
       &expired,
       expired.key_pem,
       {"shop.example"},
       {"expired", {"certificate expired at 2023-11-13T22:13:20Z"}, {}}},
      {"expired and names not covered",
       &expired,
       expired.key_pem,
       {"other.example"},
       {"hostname_mismatch",
        {"certificate SAN/CN does not match names: other.example",
         "certificate expired at 2023-11-13T22:13:20Z"},
        {}}},
      {"10 days left",
       &d10,
       d10.key_pem,
       {},
       {"expires_soon", {}, {"certificate expires in 10 days"}}},
      {"15 days 23 hours left",
       &d15h23,
       d15h23.key_pem,
       {},
       {"expires_soon", {}, {"certificate expires in 15 days"}}},
      {"16 days left", &d16, d16.key_pem, {}, {"valid", {}, {}}},
      {"20 days left", &d20, d20.key_pem, {}, {"valid", {}, {}}},
      {"expiring now is not expired",
       &d0,
       d0.key_pem,
       {},
       {"expires_soon", {}, {"certificate expires in 0 days"}}},
      {"wildcard covers one label",
       &wildcard,
       wildcard.key_pem,
       {"a.shop.example", "b.shop.example"},
       {"valid", {}, {}}},
      {"wildcard: not the parent, not two labels below",
       &wildcard,
       wildcard.key_pem,
       {"shop.example", "a.b.shop.example", "a.shop.example"},
       {"hostname_mismatch",
        {"certificate SAN/CN does not match names: shop.example, a.b.shop.example"},
        {}}},
      {"common name when there are no SANs",
       &cn_only,
       cn_only.key_pem,
       {"Shop.Example"},
       {"valid", {}, {}}},
      {"IP SANs matched as addresses",
       &ip,
       ip.key_pem,
       {"192.0.2.7", "2001:DB8:0:0::7", "[2001:db8::7]", "192.0.2.8", "shop.example"},
       {"hostname_mismatch", {"certificate SAN/CN does not match names: 192.0.2.8"}, {}}},
      {"no material",
       nullptr,
       "",
       {},
       {"invalid_chain", {"certificate material missing", "private key material missing"}, {}}},
      {"garbage certificate", &good, good.key_pem, {}, {}},  // filled below
  };
  cases.back().want = {"invalid_chain",
                       {"certificate/key pair does not parse: tls: failed to find any PEM data in "
                        "certificate input"},
                       {}};
  FileValidator v = At(kNow);
  for (const auto& c : cases) {
    Request req;
    req.AppID = "shop";
    req.Hosts = c.hosts;
    req.CertPEM = c.cert ? c.cert->cert_pem : "";
    if (c.name == "garbage certificate") req.CertPEM = "not a certificate";
    req.KeyPEM = c.key_pem;
    auto r = v.Validate(Context(), req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->AppID, "shop");
    EXPECT_EQ(r->CheckedAt, FromUnixSeconds(kNow));
    Expect(*r, c.want, c.name);
  }
}

TEST(FileValidator, FilesAndKeyModes) {
  testing::TempDir dir;
  Pair p = MakePair({"shop.example"}, kNow + 90 * kDay);
  std::string crt = dir.Write("shop.crt", p.cert_pem, 0644);
  std::string key = dir.Write("shop.key", p.key_pem, 0600);
  FileValidator v = At(kNow);
  struct Case {
    unsigned mode;
    Want want;
  };
  for (const auto& c : std::vector<Case>{
           {0600, {"valid", {}, {}}},
           {0400, {"valid", {}, {}}},
           {0644,
            {"invalid_chain",
             {"private key permissions must not be group/world accessible: " + key +
              " (mode 0644)"},
             {}}},
           {0640,
            {"invalid_chain",
             {"private key permissions must not be group/world accessible: " + key +
              " (mode 0640)"},
             {}}},
       }) {
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto r = v.Validate(Context(), Request{"shop", {"shop.example"}, crt, key, "", ""});
    ASSERT_TRUE(r);
    Expect(*r, c.want, fmt::format("mode {:o}", c.mode));
    ASSERT_TRUE(r->ExpiresAt);
    EXPECT_EQ(*r->ExpiresAt, FromUnixSeconds(kNow + 90 * kDay));
  }

  // Without the permission check a loose mode passes.
  FileValidator lax = At(kNow);
  lax.RequirePrivateKeySafePermissions = false;
  auto r = lax.Validate(Context(), Request{"shop", {}, crt, key, "", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "valid");

  // PEM text wins over the path: the missing certificate file is never read,
  // but the key path's mode is still checked.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  auto pem =
      v.Validate(Context(), Request{"shop", {}, dir.Sub("missing.crt"), key, p.cert_pem, ""});
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->Status, "valid") << (pem->Errors.empty() ? "" : pem->Errors[0]);

  auto missing = v.Validate(Context(), Request{"shop", {}, dir.Sub("missing.crt"), key, "", ""});
  ASSERT_TRUE(missing);
  Expect(*missing, {"invalid_chain", {"certificate file not found: " + dir.Sub("missing.crt")}, {}},
         "missing certificate");
  EXPECT_FALSE(missing->ExpiresAt);
  auto nokey = v.Validate(Context(), Request{"shop", {}, crt, dir.Sub("missing.key"), "", ""});
  ASSERT_TRUE(nokey);
  Expect(*nokey, {"invalid_chain", {"private key file not found: " + dir.Sub("missing.key")}, {}},
         "missing key");
}

// Statuses come from what each check found, never from the words of an
// error: a key path that holds the words of other findings leaves a loose
// mode an "invalid_chain", a certificate that does not parse is a chain
// fault whatever OpenSSL says of it, and every failure of the key is the key's.
TEST(FileValidator, StatusesComeFromFindingsNotWords) {
  testing::TempDir dir;
  Pair p = MakePair({"shop.example"}, kNow + 90 * kDay);
  Pair other = MakePair({"shop.example"}, kNow + 90 * kDay);
  FileValidator v = At(kNow);
  const std::string junk_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string junk_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string what;
    std::string key_dir;  // the key is written there with mode 0644 when set
    std::string cert_pem, key_pem;
    std::string status;
    std::string first_error;  // its beginning
  };
  const Case cases[] = {
      {"expired in the path", "expired", p.cert_pem, p.key_pem, "invalid_chain",
       "private key permissions must not be group/world accessible: "},
      {"SAN/CN in the path", "SAN/CN", p.cert_pem, p.key_pem, "invalid_chain",
       "private key permissions must not be group/world accessible: "},
      {"key words in the path", "private key does not match", p.cert_pem, p.key_pem,
       "invalid_chain", "private key permissions must not be group/world accessible: "},
      {"unparsable certificate", "", junk_cert, p.key_pem, "invalid_chain",
       "certificate/key pair does not parse: x509: parse certificate: "},
      {"no certificate block", "", p.key_pem, p.key_pem, "invalid_chain",
       "certificate/key pair does not parse: tls: failed to find \"CERTIFICATE\" PEM block"},
      {"another certificate's key", "", p.cert_pem, other.key_pem, "key_mismatch",
       "private key does not match certificate public key"},
      {"unparsable key", "", p.cert_pem, junk_key, "key_mismatch",
       "private key does not match certificate public key"},
      {"a certificate for a key", "", p.cert_pem, p.cert_pem, "key_mismatch",
       "private key does not match certificate public key"},
  };
  for (const auto& c : cases) {
    Request req{"shop", {"shop.example"}, "", "", c.cert_pem, c.key_pem};
    if (!c.key_dir.empty()) {
      req.KeyPath = dir.Write(c.key_dir + "/shop.key", c.key_pem, 0644);
      req.KeyPEM.clear();
    }
    auto r = v.Validate(Context(), req);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Status, c.status) << c.what;
    ASSERT_FALSE(r->Errors.empty()) << c.what;
    EXPECT_EQ(r->Errors.size(), 1u) << c.what;
    EXPECT_EQ(r->Errors[0].rfind(c.first_error, 0), 0u) << c.what << ": " << r->Errors[0];
  }
}

// MatchHostname follows the rules OpenSSL applies to a certificate holding
// the pattern as its only DNS name.
TEST(MatchHostname, AgreesWithOpenSSL) {
  struct Case {
    std::string pattern, host;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"shop.example", "shop.example", true},
           {"Shop.Example.", "shop.example", true},
           {"*.shop.example", "a.shop.example", true},
           {"*.shop.example", "A.SHOP.EXAMPLE", true},
           {"*.shop.example", "shop.example", false},
           {"*.shop.example", "a.b.shop.example", false},
           {"*.example", "shop.example", false},  // a wildcard needs two labels after it
           {"a*.shop.example", "ab.shop.example", false},
           {"*b.shop.example", "ab.shop.example", false},
           {"*.*.example", "a.b.example", false},
           {"shop.example", "other.example", false},
       }) {
    EXPECT_EQ(MatchHostname(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
    std::string san = std::string(TrimSpace(c.pattern));
    if (!san.empty() && san.back() == '.') san.pop_back();
    Pair p = MakePair({san}, kNow + kDay);
    EXPECT_EQ(CertCoversHost(p.cert.get(), c.host), c.match) << c.pattern << " " << c.host;
  }
  EXPECT_FALSE(MatchHostname("", "a"));
  EXPECT_FALSE(MatchHostname("a", " "));
}

TEST(HostsNotCovered, NormalisesAndSkipsEmpty) {
  Pair p = MakePair({"shop.example"}, kNow + kDay);
  EXPECT_EQ(HostsNotCovered(p.cert.get(), {" Shop.Example. ", "", "  ", "Other.Example."}),
            std::vector<std::string>{"other.example"});
  EXPECT_EQ(HostsNotCovered(nullptr, {" A. "}), std::vector<std::string>{" A. "});
}

TEST(Report, JSONForm) {
  Report r{"shop", "valid", FromUnixSeconds(kNow), std::nullopt, {}, {}};
  EXPECT_EQ(*json::Encode(json::OrderedJson(r)),
            R"({"app_id":"shop","status":"valid","checked_at":"2023-11-14T22:13:20Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z"})");
  Request q{"", {"a"}, "/c", "", "SECRET PEM", "SECRET KEY"};
  EXPECT_EQ(*json::Encode(json::OrderedJson(q)), R"({"hosts":["a"],"cert_path":"/c"})");
}

}  // namespace
}  // namespace nv::vhostctl::certs
