/*
 * Reads generated certificates back through OpenSSL to check their names, SANs, validity window,
 * key usages, key type and self-signature. It runs table cases of EnsurePlaceholderLECerts over
 * single-site policies, and checks file-system behaviour: kept and replaced pairs, file modes,
 * failure order and symlinks at pair names. A ManualClock pinned at kNow makes validity dates
 * exact, and WallClock is used where time does not matter.
 */
#include "nginxrender/certs.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "base/x509.h"
#include "nginxpolicy/policy.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

using std::chrono::seconds;

constexpr int64_t kNow = 1790000000;  // 2026-09-21
constexpr int64_t kDay = 86400;

ManualClock ClockAt(int64_t unix) {
  return ManualClock(std::chrono::system_clock::time_point(seconds(unix)));
}

// Both lists come from the subjectAltName extension. IP entries are compared as raw address bytes
// rather than text.
struct Sans {
  std::vector<std::string> dns;
  std::vector<std::string> ip;  // raw bytes
};

Sans ReadSans(const X509* cert) {
  Sans out;
  // X509_get_ext_d2i returns a new stack, freed below. A certificate without the extension gives
  // empty lists.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      // ASN.1 strings carry their own length and need not be NUL-terminated; IP bytes may hold
      // zeros, so the length is passed explicitly.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                           ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      out.ip.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                          ASN1_STRING_length(gn->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CommonName(const X509* cert) {
  // 512 bytes holds the 103-character host used below. The buffer stays empty when there is no CN.
  char buf[512] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string SerialHex(const X509* cert) {
  // The serial is converted to a BIGNUM for hex printing, and both allocations are released before
  // returning.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

struct Pair {
  crypto::X509Ptr cert;
  crypto::Pkey key;
};

// Parses both PEM texts, insisting on the labels the pair must carry.
Pair ParsePair(const std::string& cert_pem, const std::string& key_pem) {
  Pair p;
  auto cb = crypto::DecodePem(cert_pem);
  auto kb = crypto::DecodePem(key_pem);
  EXPECT_TRUE(cb && kb);
  if (!cb || !kb) return p;
  EXPECT_EQ(cb->type, "CERTIFICATE");
  EXPECT_EQ(kb->type, "EC PRIVATE KEY");
  auto cert = crypto::ParseCertificateDer(cb->bytes);
  auto key = crypto::ParsePrivateKeyDer(kb->bytes);
  EXPECT_TRUE(cert.has_value());
  EXPECT_TRUE(key.has_value());
  if (cert) p.cert = std::move(*cert);
  if (key) p.key = std::move(*key);
  return p;
}

Pair ReadPair(const std::string& crt_path, const std::string& key_path) {
  auto c = ReadFile(crt_path);
  auto k = ReadFile(key_path);
  EXPECT_TRUE(c && k) << crt_path;
  if (!c || !k) return {};
  return ParsePair(*c, *k);
}

// Uses lstat, so a link reports its own mode. Only the permission bits are returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct HostCase {
  const char* host;
  std::string cn;
  std::vector<std::string> dns;
  std::vector<std::string> ip;
};

TEST(PlaceholderPEMs, CertificateContentsReadBack) {
  // 90 letters plus ".example.test" makes 103 characters.
  const std::string long_host = std::string(90, 'a') + ".example.test";
  const HostCase cases[] = {
      {"node1.example.test", "node1.example.test", {"node1.example.test"}, {}},
      {"", "localhost", {"localhost"}, {}},
      {"192.0.2.7", "192.0.2.7", {}, {std::string("\xc0\x00\x02\x07", 4)}},
      {"2001:db8::1",
       "2001:db8::1",
       {},
       {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}},
      // Longer than the 64 characters X.500 suggests for a CN.
      {long_host.c_str(), long_host, {long_host}, {}},
  };
  auto clock = ClockAt(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto pems = generatePlaceholderPEMs(c.host, clock);
    ASSERT_TRUE(pems) << pems.error().message();
    Pair p = ParsePair(pems->cert_pem, pems->key_pem);
    ASSERT_TRUE(p.cert && p.key);
    const X509* cert = p.cert.get();

    EXPECT_EQ(CommonName(cert), c.cn);
    // Self-signed: subject and issuer names compare equal.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    Sans sans = ReadSans(cert);
    EXPECT_EQ(sans.dns, c.dns);
    EXPECT_EQ(sans.ip, c.ip);

    // One hour before kNow, and 365 days after it.
    EXPECT_EQ(*crypto::CertificateNotBeforeUnix(cert), kNow - 3600);
    EXPECT_EQ(*crypto::CertificateNotAfterUnix(cert), kNow + 365 * kDay);

    // Key usage: digital signature only, critical; server authentication; no
    // basic constraints.
    EXPECT_EQ(X509_get_key_usage(const_cast<X509*>(cert)),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    int ku = X509_get_ext_by_NID(cert, NID_key_usage, -1);
    ASSERT_GE(ku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, ku)), 1);
    EXPECT_EQ(X509_get_extended_key_usage(const_cast<X509*>(cert)),
              static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), -1);
    // X509_get_version is zero-based, so 2 means a version 3 certificate.
    EXPECT_EQ(X509_get_version(cert), 2);

    // P-256 key that belongs to the certificate and signed it.
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(p.key.get(), group, sizeof group, &len), 1);
    // "prime256v1" is the OpenSSL name of the P-256 curve.
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(cert)));
    // Verifying with the pair's own key shows the certificate signed itself.
    EXPECT_EQ(X509_verify(const_cast<X509*>(cert), p.key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  }
}

// Two calls with the same host must not share a serial or a key. The serial must also not be the
// constant 1.
TEST(PlaceholderPEMs, EveryPairHasItsOwnKeyAndSerial) {
  auto a = generatePlaceholderPEMs("same.test", WallClock());
  auto b = generatePlaceholderPEMs("same.test", WallClock());
  ASSERT_TRUE(a && b);
  Pair pa = ParsePair(a->cert_pem, a->key_pem);
  Pair pb = ParsePair(b->cert_pem, b->key_pem);
  ASSERT_TRUE(pa.cert && pb.cert);
  // Browsers refuse two certificates with one issuer and serial.
  EXPECT_NE(SerialHex(pa.cert.get()), SerialHex(pb.cert.get()));
  EXPECT_NE(SerialHex(pa.cert.get()), "01");
  EXPECT_FALSE(crypto::KeysMatch(pa.key.get(), pb.key.get()));
}

TEST(PlaceholderPEMs, NonAsciiHostIsRefused) {
  auto r = generatePlaceholderPEMs(
      "b\xc3\xbc"
      "cher.test",
      WallClock());
  // The failure comes from the certificate step, and its message carries that step's prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("nginxrender: placeholder cert: ", 0), 0u)
      << r.error().message();
}

// A certificate file <dir>/<name>.crt (with key) valid until now+days.
void WriteCustomCert(const std::string& dir, const std::string& name, int64_t days) {
  auto key = crypto::GenerateEcP256();
  ASSERT_TRUE(key);
  crypto::CertificateTemplate t;
  t.common_name = name;
  // Valid from 30 days before kNow until days after it, so the threshold for "still valid" can be
  // tested on both sides.
  t.not_before_unix = kNow - 30 * kDay;
  t.not_after_unix = kNow + days * kDay;
  auto cert = crypto::CreateCertificate(t, key->get());
  ASSERT_TRUE(cert);
  ASSERT_TRUE(MkdirAll(dir, 0755));
  ASSERT_TRUE(
      WriteFileAtomic(dir + "/" + name + ".crt", *crypto::CertificatePem(cert->get()), 0644));
  ASSERT_TRUE(WriteFileAtomic(dir + "/" + name + ".key", *crypto::PrivateKeyPem(key->get()), 0600));
}

// On a parse failure the failure is recorded and an empty Policy is returned.
nginxpolicy::Policy ParsePolicy(std::string_view json) {
  auto p = nginxpolicy::Parse(json);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nginxpolicy::Policy{};
}

struct EnsureCase {
  const char* name;
  const char* site;      // one item of sites.items
  const char* fallback;  // fallback host
  int64_t custom_days;   // > 0: a custom pair "custom" valid that many days
  bool want;             // a placeholder pair for slug "s1" is written
  std::vector<std::string> want_dns;
};

// Each site is wrapped in a sites object whose enable is false. Pairs are still expected, because
// only the presence of sites is checked.
TEST(EnsurePlaceholderLECerts, WhichSitesGetAPair) {
  const EnsureCase cases[] = {
      {"failover",
       R"({"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true})",
       "node1.test",
       0,
       true,
       {"node1.test"}},
      {"fallback_host_trimmed",
       R"({"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true})",
       "  node1.test \n",
       0,
       true,
       {"node1.test"}},
      {"tls_off",
       R"({"enable":true,"id":"s1","tls":{"enable":false},"ssl_failover":true})",
       "node1.test",
       0,
       false,
       {}},
      {"no_tls", R"({"enable":true,"id":"s1","ssl_failover":true})", "node1.test", 0, false, {}},
      {"site_disabled",
       R"({"enable":false,"id":"s1","tls":{"enable":true},"ssl_failover":true})",
       "node1.test",
       0,
       false,
       {}},
      {"no_failover",
       R"({"enable":true,"id":"s1","tls":{"enable":true}})",
       "node1.test",
       0,
       false,
       {}},
      {"custom_valid_20_days",
       R"({"enable":true,"id":"s1","tls":{"enable":true,"certificate":" custom "},"ssl_failover":true})",
       "node1.test",
       20,
       false,
       {}},
      {"custom_valid_10_days",
       R"({"enable":true,"id":"s1","tls":{"enable":true,"certificate":"custom"},"ssl_failover":true})",
       "node1.test",
       10,
       true,
       {"node1.test"}},
      {"custom_missing",
       R"({"enable":true,"id":"s1","tls":{"enable":true,"certificate":"custom"},"ssl_failover":true})",
       "node1.test",
       0,
       true,
       {"node1.test"}},
      {"first_clean_server_name",
       R"({"enable":true,"id":"s1","server_names":[""," ; ","a.test","b.test"],"tls":{"enable":true},"ssl_failover":true})",
       "",
       0,
       true,
       {"a.test"}},
      {"site_name",
       R"({"enable":true,"id":"s1","name":"shop","tls":{"enable":true},"ssl_failover":true})",
       " ",
       0,
       true,
       {"shop"}},
      {"localhost",
       R"({"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true})",
       "",
       0,
       true,
       {"localhost"}},
      {"slug_from_name",
       R"({"enable":true,"name":"s1","tls":{"enable":true},"ssl_failover":true})",
       "node1.test",
       0,
       true,
       {"node1.test"}},
  };
  // Each case gets a fresh directory so no pair carries over.
  auto clock = ClockAt(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string certs = dir.Sub("certs");
    if (c.custom_days > 0) WriteCustomCert(certs, "custom", c.custom_days);
    auto policy =
        ParsePolicy(std::string(R"({"sites":{"enable":false,"items":[)") + c.site + "]}}");
    auto st = EnsurePlaceholderLECerts(DiskWriter(), certs, &policy, c.fallback, clock);
    ASSERT_TRUE(st) << st.error().message();
    std::string crt = certs + "/le/s1.crt", key = certs + "/le/s1.key";
    EXPECT_EQ(FileExists(crt), c.want);
    EXPECT_EQ(FileExists(key), c.want);
    if (!c.want) continue;
    EXPECT_EQ(ModeOf(crt), 0644u);
    EXPECT_EQ(ModeOf(key), 0600u);
    // The le directory mode is masked to its permission bits before comparison.
    EXPECT_EQ(ModeOf(certs + "/le") & 0777, 0755u);
    Pair p = ReadPair(crt, key);
    ASSERT_TRUE(p.cert && p.key);
    EXPECT_EQ(ReadSans(p.cert.get()).dns, c.want_dns);
    EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));
  }
}

TEST(EnsurePlaceholderLECerts, NothingToDo) {
  testing::TempDir dir;
  auto with_site = ParsePolicy(
      R"({"sites":{"items":[{"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true}]}})");
  auto no_sites = ParsePolicy(R"({"proxy":{"enable":true}})");
  // The three no-op inputs: an empty certificate directory, a null policy, and a policy without
  // sites.
  EXPECT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), "", &with_site, "h", WallClock()));
  EXPECT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), dir.Sub("certs"), nullptr, "h", WallClock()));
  EXPECT_TRUE(
      EnsurePlaceholderLECerts(DiskWriter(), dir.Sub("certs"), &no_sites, "h", WallClock()));
  // None of them created the directory.
  EXPECT_FALSE(FileExists(dir.Sub("certs")));
}

TEST(EnsurePlaceholderLECerts, CompletePairIsKeptIncompletePairIsReplaced) {
  testing::TempDir dir;
  std::string certs = dir.Sub("certs");
  auto policy = ParsePolicy(R"({"sites":{"items":[
      {"enable":true,"id":"kept","tls":{"enable":true},"ssl_failover":true},
      {"enable":true,"id":"nokey","tls":{"enable":true},"ssl_failover":true},
      {"enable":true,"id":"nocert","tls":{"enable":true},"ssl_failover":true}]}})");
  // A complete pair must keep its bytes, even though they are not PEM.
  dir.Write("certs/le/kept.crt", "kept cert", 0644);
  dir.Write("certs/le/kept.key", "kept key", 0600);
  // An old certificate with its own mode, and an old key that others could read.
  dir.Write("certs/le/nokey.crt", "old cert", 0640);
  // The nocert case leaves a key that others can read; it must come back as 0600.
  dir.Write("certs/le/nocert.key", "old key", 0644);

  ASSERT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), certs, &policy, "node1.test", WallClock()));

  EXPECT_EQ(*ReadFile(certs + "/le/kept.crt"), "kept cert");
  EXPECT_EQ(*ReadFile(certs + "/le/kept.key"), "kept key");
  for (const char* slug : {"nokey", "nocert"}) {
    SCOPED_TRACE(slug);
    std::string crt = certs + "/le/" + slug + ".crt", key = certs + "/le/" + slug + ".key";
    Pair p = ReadPair(crt, key);
    ASSERT_TRUE(p.cert && p.key);
    EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));
    // A private key is never left readable by others, whatever mode was there.
    EXPECT_EQ(ModeOf(key), 0600u);
  }
  // The certificate keeps the mode of the file it rewrote.
  EXPECT_EQ(ModeOf(certs + "/le/nokey.crt"), 0640u);
  // No certificate existed, so the default 0644 applies.
  EXPECT_EQ(ModeOf(certs + "/le/nocert.crt"), 0644u);
}

TEST(EnsurePlaceholderLECerts, FirstFailureEndsTheRun) {
  testing::TempDir dir;
  std::string certs = dir.Sub("certs");
  // A file where the le directory should be makes MkdirAll fail, with this exact message.
  dir.Write("certs/le", "not a directory");
  auto policy = ParsePolicy(
      R"({"sites":{"items":[{"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true}]}})");
  auto st = EnsurePlaceholderLECerts(DiskWriter(), certs, &policy, "h", WallClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nginxrender: le cert dir: mkdir " + certs + "/le: not a directory");

  // A key that cannot be written: the certificate is gone first, so what
  // is left is an incomplete pair (never a certificate beside a key that is
  // not its own), which the next run writes again.
  testing::TempDir dir2;
  std::string certs2 = dir2.Sub("certs");
  // The certificate is removed first and then the key write fails, so the test sees no
  // certificate.
  ASSERT_TRUE(MkdirAll(certs2 + "/le/s1.key", 0755));  // a directory where the key goes
  st = EnsurePlaceholderLECerts(DiskWriter(), certs2, &policy, "h", WallClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nginxrender: write placeholder key: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(FileExists(certs2 + "/le/s1.crt"));
  // Once the obstacle is gone, the next run writes a matching pair.
  ASSERT_EQ(::rmdir((certs2 + "/le/s1.key").c_str()), 0);
  ASSERT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), certs2, &policy, "h", WallClock()));
  Pair p = ReadPair(certs2 + "/le/s1.crt", certs2 + "/le/s1.key");
  ASSERT_TRUE(p.cert && p.key);
  EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));
}

// Links where a pair goes, pointing out of the certificate directory (to a
// file that exists, or nowhere): a link is no pair file, so the pair is
// written, but by replacing the link itself. The outside files keep their
// bytes and a dangling link's target is never created.
TEST(PlaceholderAndFallbackPairs, LinksAreReplacedNeverFollowed) {
  struct Case {
    const char* name;
    const char* at;     // the link, below the certificate directory
    const char* other;  // the other file of its pair, there as the agent wrote it
    bool dangling;
  };
  // Each case puts a link at one half of a pair and a regular "old half" at the other.
  const std::vector<Case> cases = {
      {"placeholder certificate to a file", "le/s1.crt", "le/s1.key", false},
      {"placeholder certificate to nowhere", "le/s1.crt", "le/s1.key", true},
      {"placeholder key to a file", "le/s1.key", "le/s1.crt", false},
      {"placeholder key to nowhere", "le/s1.key", "le/s1.crt", true},
      {"fallback certificate to a file", "node-fallback.crt", "node-fallback.key", false},
      {"fallback certificate to nowhere", "node-fallback.crt", "node-fallback.key", true},
      {"fallback key to a file", "node-fallback.key", "node-fallback.crt", false},
      {"fallback key to nowhere", "node-fallback.key", "node-fallback.crt", true},
  };
  auto policy = ParsePolicy(
      R"({"sites":{"items":[{"enable":true,"id":"s1","tls":{"enable":true},"ssl_failover":true}]}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string certs = dir.Sub("certs"), outside = dir.Sub("outside");
    dir.Write("outside", "precious\n", 0600);
    ASSERT_TRUE(MkdirAll(certs + "/le", 0755));
    const std::string target = c.dangling ? dir.Sub("nowhere") : outside;
    // The link points outside certs, either to a file that exists or to a name that does not.
    ASSERT_EQ(::symlink(target.c_str(), (certs + "/" + c.at).c_str()), 0);
    dir.Write(std::string("certs/") + c.other, "old half", 0644);

    // Both functions run on the same tree: the fallback pair sits at the root of certs, the
    // placeholder pair under le.
    ASSERT_TRUE(EnsureNodeFallbackCert(DiskWriter(), certs, "node1.test", WallClock()));
    ASSERT_TRUE(EnsurePlaceholderLECerts(DiskWriter(), certs, &policy, "node1.test", WallClock()));

    EXPECT_EQ(*ReadFile(outside), "precious\n");
    EXPECT_EQ(ModeOf(outside), 0600u);
    // The outside file keeps its bytes and mode, and nothing is created at the dangling target.
    EXPECT_FALSE(FileExists(dir.Sub("nowhere")));
    for (const char* base : {"le/s1", "node-fallback"}) {
      SCOPED_TRACE(base);
      const std::string crt = certs + "/" + base + ".crt", key = certs + "/" + base + ".key";
      // PairInPlace being true shows both names are now regular files, not links.
      EXPECT_TRUE(PairInPlace(crt, key));
      Pair p = ReadPair(crt, key);
      ASSERT_TRUE(p.cert && p.key);
      EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));
    }
  }
}

TEST(EnsureNodeFallbackCert, WritesMissingPairOnly) {
  testing::TempDir dir;
  std::string certs = dir.Sub("etc/certs");
  auto clock = ClockAt(kNow);
  // The host is trimmed, so the CN is "node1.test".
  ASSERT_TRUE(EnsureNodeFallbackCert(DiskWriter(), certs, "  node1.test ", clock));
  Pair p = ReadPair(certs + "/node-fallback.crt", certs + "/node-fallback.key");
  ASSERT_TRUE(p.cert && p.key);
  EXPECT_EQ(CommonName(p.cert.get()), "node1.test");
  EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));
  EXPECT_EQ(ModeOf(certs + "/node-fallback.crt"), 0644u);
  EXPECT_EQ(ModeOf(certs + "/node-fallback.key"), 0600u);
  EXPECT_EQ(ModeOf(certs) & 0777, 0755u);

  // An existing pair is never renewed, even long after it expired.
  std::string crt_before = *ReadFile(certs + "/node-fallback.crt");
  // 800 days later and with another host, the existing pair is still left alone.
  auto later = ClockAt(kNow + 800 * kDay);
  ASSERT_TRUE(EnsureNodeFallbackCert(DiskWriter(), certs, "other.test", later));
  EXPECT_EQ(*ReadFile(certs + "/node-fallback.crt"), crt_before);

  // Either file missing is enough for a new pair.
  ASSERT_EQ(::unlink((certs + "/node-fallback.crt").c_str()), 0);
  // Whitespace-only input gives "localhost".
  ASSERT_TRUE(EnsureNodeFallbackCert(DiskWriter(), certs, " ", clock));
  p = ReadPair(certs + "/node-fallback.crt", certs + "/node-fallback.key");
  ASSERT_TRUE(p.cert && p.key);
  EXPECT_EQ(CommonName(p.cert.get()), "localhost");
  EXPECT_TRUE(crypto::KeysMatch(p.key.get(), X509_get0_pubkey(p.cert.get())));

  // An empty directory is a no-op that succeeds.
  EXPECT_TRUE(EnsureNodeFallbackCert(DiskWriter(), "", "h", WallClock()));
}

TEST(EnsureNodeFallbackCert, Failures) {
  testing::TempDir dir;
  dir.Write("file", "x");
  // A path through a regular file makes MkdirAll fail with the directory wording.
  auto st = EnsureNodeFallbackCert(DiskWriter(), dir.Sub("file/certs"), "h", WallClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nginxrender: node-fallback dir: ", 0), 0u)
      << st.error().message();

  // A directory at the certificate name is not a regular file, and unlink refuses it. WritePair
  // therefore fails at its first step with the certificate wording, before any key is written.
  ASSERT_TRUE(MkdirAll(dir.Sub("c/node-fallback.crt"), 0755));
  st = EnsureNodeFallbackCert(DiskWriter(), dir.Sub("c"), "h", WallClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nginxrender: write node-fallback cert: ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace nv::nginxrender
