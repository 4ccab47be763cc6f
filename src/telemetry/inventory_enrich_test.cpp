#include "telemetry/inventory_enrich.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "bans/fail2ban_mirror.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/time.h"
#include "base/x509.h"
#include "commands/host.h"
#include "maint/backup.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using json::Json;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const TimePoint kNow = ParseRFC3339("2026-12-15T12:00:00Z").value();

class InventoryEnrichTest : public ::testing::Test {
 protected:
  InventoryEnrichTest() : p_{root_.etc(), root_.var()}, clock_(kNow) {}

  InventoryEnricherDeps Deps() {
    InventoryEnricherDeps d{.clock = clock_};
    d.p = p_;
    d.cfg = config::Default(p_);
    d.resolver = [this](const Context& ctx,
                        const std::string& host) -> Result<std::vector<std::string>> {
      std::unique_lock lk(lookups_mu_);
      lookups_.push_back(host);
      lookups_cv_.notify_all();
      // Names are looked up together: a resolver that answers only once
      // that many are waiting sees them all at once.
      lookups_cv_.wait_for(lk, seconds(30),
                           [&] { return lookups_.size() >= answer_when_waiting_ || ctx.Done(); });
      auto it = dns_.find(host);
      if (it == dns_.end()) return Fail(Error("lookup " + host + ": no such host"));
      return it->second;
    };
    return d;
  }
  InventoryEnricher Enricher() { return InventoryEnricher(Deps()); }

  void WriteBundle(const std::string& policy) {
    root_.Write("var/bundles/current.json",
                R"({"config_version":"v1","bundle":)" + policy + R"(,"signature":""})");
  }
  // A blocklist of n counted entries 10.x.y.z/32 plus the given extra items.
  static std::string Blocklist(std::size_t n, const std::string& extra = "") {
    std::string items;
    for (std::size_t i = 0; i < n; ++i) {
      if (!items.empty()) items += ",";
      items += fmt::format(R"({{"enable":true,"cidr":"10.{}.{}.{}/32"}})", (i >> 16) & 255,
                           (i >> 8) & 255, i & 255);
    }
    if (!extra.empty()) items += (items.empty() ? "" : ",") + extra;
    return R"({"blocklists":{"enable":true,"items":[)" + items + "]}}";
  }

  testing::TempRoot root_;
  paths::Paths p_;
  ManualClock clock_;
  std::map<std::string, std::vector<std::string>> dns_;
  std::mutex lookups_mu_;  // guards lookups_
  std::condition_variable lookups_cv_;
  std::vector<std::string> lookups_;
  std::size_t answer_when_waiting_ = 0;
};

// ---- firewall: the active ruleset ----

TEST_F(InventoryEnrichTest, ActiveRulesetIsReportedUpToItsCap) {
  struct Case {
    const char* name;
    std::size_t size;  // bytes of the file; 0 with dir set: a directory there
    bool dir;
    bool present;
    bool truncated;
  };
  const Case cases[] = {
      {"absent", 0, false, false, false},
      {"a directory", 0, true, false, false},
      {"empty", 0, false, true, false},
      {"exactly the cap", kActiveRulesetExcerptBytes, false, true, false},
      {"one byte over", kActiveRulesetExcerptBytes + 1, false, true, true},
      {"far over", 3 * kActiveRulesetExcerptBytes + 17, false, true, true},
  };
  const std::string path = p_.FirewallActiveRuleset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    std::string body;
    for (std::size_t i = 0; i < c.size; ++i) body.push_back(static_cast<char>('a' + i % 23));
    if (c.dir) {
      ASSERT_TRUE(MkdirAll(path, 0755));
    } else if (std::string_view(c.name) != "absent") {
      root_.Write("var/firewall/active.nft", body);
      const timespec times[2] = {{1700000000, 0}, {1765000000, 500000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Json inv = Json::object();
    Enricher().enrichFirewallSection(inv);
    const Json& ar = inv["firewall"]["active_ruleset"];
    if (!c.present) {
      EXPECT_EQ(ar, Json({{"present", false}}));
      continue;
    }
    EXPECT_EQ(ar["present"], true);
    EXPECT_EQ(ar["path"], path);
    EXPECT_EQ(ar["hash"], "sha256:" + crypto::Sha256Hex(body));
    EXPECT_EQ(ar["modified_at"], "2025-12-06T05:46:40Z");
    EXPECT_EQ(ar["content"], body.substr(0, kActiveRulesetExcerptBytes));
    EXPECT_EQ(ar["truncated"], c.truncated);
    EXPECT_EQ(ar.size(), 6u);
  }
}

TEST_F(InventoryEnrichTest, FirewallSectionIsTakenOrCreated) {
  const Json before[] = {
      Json::object(),
      Json{{"firewall", "not an object"}},
      Json{{"firewall", {{"nft_available", true}}}},
  };
  for (const Json& b : before) {
    SCOPED_TRACE(b.dump());
    Json inv = b;
    Enricher().enrichFirewallSection(inv);
    ASSERT_TRUE(inv["firewall"].is_object());
    EXPECT_EQ(inv["firewall"]["active_ruleset"]["present"], false);
    if (b.contains("firewall") && b["firewall"].is_object()) {
      EXPECT_EQ(inv["firewall"]["nft_available"], true);  // the snapshot's own keys stay
    }
  }
}

// ---- firewall: the bundle's blocklist ----

TEST_F(InventoryEnrichTest, BlocklistKeysAppearOnlyForAnEnabledBlocklist) {
  const char* const without[] = {
      "",  // no bundle at all
      R"({"blocklists":{"enable":false,"items":[{"enable":true,"cidr":"192.0.2.1"}]}})",
      R"({"sites":{"enable":true}})",
      R"({"blocklists":"not an object"})",  // the policy does not load
  };
  for (const char* policy : without) {
    SCOPED_TRACE(policy);
    ::unlink(p_.CurrentBundle().c_str());
    if (*policy != '\0') WriteBundle(policy);
    Json inv = Json::object();
    Enricher().enrichFirewallSection(inv);
    for (const char* key : {"blocklist_entry_count", "blocklist_hash", "blocklist_backend",
                            "blocklist_estimated_memory_bytes"})
      EXPECT_FALSE(inv["firewall"].contains(key)) << key;
    EXPECT_TRUE(inv["firewall"].contains("active_ruleset"));
  }
}

TEST_F(InventoryEnrichTest, BlocklistCountsAndHashesOnlyEnabledEntriesWithACidr) {
  WriteBundle(R"({"blocklists":{"enable":true,"items":[
      {"enable":true,"cidr":"198.51.100.0/24","note":"a"},
      {"enable":false,"cidr":"203.0.113.9"},
      {"enable":true,"cidr":""},
      {"enable":true},
      {"enable":true,"cidr":"2001:db8::/32"}]}})");
  Json inv = Json::object();
  Enricher().enrichFirewallSection(inv);
  const Json& fw = inv["firewall"];
  EXPECT_EQ(fw["blocklist_entry_count"], 2);
  EXPECT_EQ(fw["blocklist_hash"],
            "sha256:" + crypto::Sha256Hex("198.51.100.0/24\n2001:db8::/32\n"));
  EXPECT_EQ(fw["blocklist_backend"], "nginx_deny_directives");
  EXPECT_EQ(fw["blocklist_estimated_memory_bytes"], 128);

  WriteBundle(R"({"blocklists":{"enable":true,"items":[{"enable":false,"cidr":"192.0.2.1"}]}})");
  inv = Json::object();
  Enricher().enrichFirewallSection(inv);
  EXPECT_EQ(inv["firewall"]["blocklist_entry_count"], 0);
  EXPECT_EQ(inv["firewall"]["blocklist_hash"], "sha256:" + crypto::Sha256Hex(""));
  EXPECT_EQ(inv["firewall"]["blocklist_estimated_memory_bytes"], 0);
}

TEST_F(InventoryEnrichTest, BlocklistBackendFollowsSizeAndIpsetSection) {
  struct Case {
    std::size_t entries;
    Json ipset;  // null: no ipset section
    const char* backend;
  };
  const Json with6 = {
      {"available", true},
      {"sets", Json::array({{{"name", "other"}}, {{"name", "norvale_blocklist6"}}})}};
  const Json neither = {{"available", true}, {"sets", Json::array({{{"name", "norvale_other"}}})}};
  const Case cases[] = {
      {999, with6, "nginx_deny_directives"}, {1000, with6, "ipset"},
      {1000, neither, "nftables_set"},       {1000, Json{{"available", false}}, "nftables_set"},
      {1000, nullptr, "nftables_set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} entries, ipset {}", c.entries, c.ipset.dump()));
    // Entries that do not count must not push the total over the threshold.
    WriteBundle(
        Blocklist(c.entries, R"({"enable":false,"cidr":"192.0.2.1"},{"enable":true,"cidr":""})"));
    Json inv = Json::object();
    if (!c.ipset.is_null()) inv["ipset"] = c.ipset;
    Enricher().enrichFirewallSection(inv);
    EXPECT_EQ(inv["firewall"]["blocklist_entry_count"], c.entries);
    EXPECT_EQ(inv["firewall"]["blocklist_backend"], c.backend);
    EXPECT_EQ(inv["firewall"]["blocklist_estimated_memory_bytes"], 64 * c.entries);
  }
}

TEST(DetectBlocklistBackend, ReadsOnlyObjectsOfTheSetsList) {
  struct Case {
    const char* inv;
    const char* want;
  };
  const Case cases[] = {
      {R"({"ipset":{"sets":[{"name":"norvale_blocklist4"}]}})", "ipset"},
      {R"({"ipset":{"sets":["norvale_blocklist4",7,{"name":"norvale_blocklist6"}]}})", "ipset"},
      {R"({"ipset":{"sets":["norvale_blocklist4"]}})", "nftables_set"},
      {R"({"ipset":{"sets":[{"name":["norvale_blocklist4"]}]}})", "nftables_set"},
      {R"({"ipset":{"sets":{"norvale_blocklist4":{}}}})", "nftables_set"},
      {R"({"ipset":{"sets":[{"set":"norvale_blocklist4"}]}})", "nftables_set"},
      {R"({"ipset":[{"name":"norvale_blocklist4"}]})", "nftables_set"},
      {R"({"ipset":{"sets":[{"name":"NORVALE_BLOCKLIST4"}]}})", "nftables_set"},
      {R"({})", "nftables_set"},
      {R"([])", "nftables_set"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InventoryEnricher::detectBlocklistBackend(Json::parse(c.inv)), c.want) << c.inv;
  }
}

// ---- fail2ban mirror ----

TEST_F(InventoryEnrichTest, MirrorStatusComesFromTheAgentsMirror) {
  root_.Write("var/firewall/fail2ban-mirror-status.json",
              R"({"pending_count":3,"last_rebuild_at":"2026-12-15T11:00:00Z","last_error":"",)"
              R"("member_count_v4":12,"member_count_v6":1})");
  // The real mirror, as the agent holds it.
  struct Mirror : BanMirrorStatus {
    explicit Mirror(const paths::Paths& p) : m(p, host) { m.LoadPending(); }
    Json StatusMap() override { return m.StatusMap(); }
    TestHost host;  // nothing runs
    bans::Fail2banBanMirror m;
  };
  auto mirror = std::make_unique<Mirror>(p_);
  const Json want_mirror = {
      {"pending_count", 3},       {"set_v4", "nv_fail2ban4"},
      {"set_v6", "nv_fail2ban6"}, {"member_count_v4", 12},
      {"member_count_v6", 1},     {"last_rebuild_at", "2026-12-15T11:00:00Z"}};

  struct Case {
    Json before;
    Json want;
  };
  const Case cases[] = {
      {Json::object(), {{"fail2ban", {{"mirror", want_mirror}}}}},
      {{{"fail2ban", "broken"}}, {{"fail2ban", {{"mirror", want_mirror}}}}},
      {{{"fail2ban", {{"available", true}}}},
       {{"fail2ban", {{"available", true}, {"mirror", want_mirror}}}}},
  };
  InventoryEnricherDeps d = Deps();
  d.fail2ban = mirror.get();
  InventoryEnricher e(d);
  for (const Case& c : cases) {
    Json inv = c.before;
    e.enrichFail2banMirrorSection(inv);
    EXPECT_EQ(inv, c.want) << c.before.dump();
  }

  // Without a mirror the section is still there, but says nothing about one.
  Json inv = Json::object();
  Enricher().enrichFail2banMirrorSection(inv);
  EXPECT_EQ(inv, Json({{"fail2ban", Json::object()}}));
}

// ---- backups ----

TEST_F(InventoryEnrichTest, BackupsListsTheRealBackupsNewestFirst) {
  Json inv = Json::object();
  Enricher().enrichBackupsSection(inv);
  EXPECT_EQ(inv["backups"], Json::array());  // no backups directory yet

  root_.Write("etc/endpoint.yaml", "endpoint:\n  enabled: false\n");
  WriteBundle("{}");
  ManualClock backup_clock(ParseRFC3339("2026-12-13T19:06:55Z").value());
  const commands::Host host{.os = Host{exec::DefaultRunner(), backup_clock, DiskWriter()}};
  ASSERT_TRUE(maint::BackupRun(Context::Background(), p_, "c1", "", host).success);
  backup_clock.Advance(hours(2));
  root_.Write("etc/extra.conf", std::string(5000, 'x'));
  ASSERT_TRUE(maint::BackupRun(Context::Background(), p_, "c2", "", host).success);
  root_.Write("var/backups/stray.json", "not json");

  inv = Json::object();
  Enricher().enrichBackupsSection(inv);
  const Json& list = inv["backups"];
  ASSERT_EQ(list.size(), 2u);
  const char* const ids[] = {"norvale-backup-2026-12-13T21-06-55Z",
                             "norvale-backup-2026-12-13T19-06-55Z"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    const Json& b = list[i];
    const std::string archive = p_.BackupsDir() + "/" + ids[i] + ".tar.gz";
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(b["id"], ids[i]);
    EXPECT_EQ(b["name"], std::string(ids[i]) + ".tar.gz");
    EXPECT_EQ(b["size"], static_cast<std::int64_t>(st.st_size));
    EXPECT_EQ(b["created_at"], i == 0 ? "2026-12-13T21:06:55Z" : "2026-12-13T19:06:55Z");
    EXPECT_EQ(b.size(), 4u);  // nothing of contents or excluded
  }
}

// ---- certificates ----

// Certificates made here: a CA with a three-part name signs every leaf.
class TLSFixture : public InventoryEnrichTest {
 protected:
  TLSFixture() {
    ca_key_ = crypto::GenerateEcP256().value();
    crypto::CertificateTemplate t;
    t.common_name = "Test CA";
    t.not_before_unix = UnixSeconds(kNow) - 86400;
    t.not_after_unix = UnixSeconds(kNow) + 86400 * 365;
    t.is_ca = true;
    ca_ = crypto::CreateCertificate(t, ca_key_.get()).value();
    X509_NAME* name = X509_NAME_new();
    auto add = [&](const char* field, const char* value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("C", "DE");
    add("O", "Acme, Inc.");
    add("CN", "Test CA");
    X509_set_subject_name(ca_.get(), name);
    X509_NAME_free(name);
  }

  // A leaf for key, valid until now + until (and from a day before now).
  std::string Leaf(const EVP_PKEY* key, const std::string& cn, std::chrono::seconds until,
                   std::vector<std::string> dns = {}) {
    crypto::CertificateTemplate t;
    t.common_name = cn;
    t.not_after_unix = UnixSeconds(kNow) + until.count();
    t.not_before_unix = std::min(UnixSeconds(kNow) - 86400, t.not_after_unix - 3600);
    t.dns_names = std::move(dns);
    auto cert = crypto::CreateCertificate(t, key, ca_key_.get(), ca_.get()).value();
    return crypto::CertificatePem(cert.get()).value();
  }

  crypto::Pkey ca_key_;
  crypto::X509Ptr ca_;
};

crypto::Pkey KeyOf(const char* type) {
  return crypto::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

TEST_F(TLSFixture, ScanReportsEachCertificateFileOfADirectory) {
  crypto::Pkey ec = crypto::GenerateEcP256().value();
  crypto::Pkey ed = crypto::GenerateEd25519().value();
  crypto::Pkey ed448 = KeyOf("ED448");
  crypto::Pkey rsa(EVP_RSA_gen(2048));
  ASSERT_TRUE(ed448 && rsa);
  const std::string dir = root_.Sub("scan");
  root_.Write("scan/www.crt", Leaf(rsa.get(), "www.example.test", hours(24 * 30),
                                   {"www.example.test", "example.test"}));
  root_.Write("scan/ec.crt", Leaf(ec.get(), "ec.test", hours(47)));
  root_.Write("scan/ed.crt", Leaf(ed.get(), "ed.test", -hours(12)));
  root_.Write("scan/x448.crt", Leaf(ed448.get(), "x448.test", -hours(25)));
  root_.Write("scan/keyfirst.crt",
              crypto::PrivateKeyPem(ec.get()).value() + Leaf(ec.get(), "k.test", hours(100)));
  root_.Write("scan/garbage.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  root_.Write("scan/empty.crt", "");
  root_.Write("scan/notes.txt", Leaf(ec.get(), "notes.test", hours(1)));
  ASSERT_TRUE(MkdirAll(dir + "/sub.crt", 0755));
  ASSERT_EQ(::symlink("missing-target", (dir + "/dangling.crt").c_str()), 0);

  Json got = Enricher().scanTLSCertDir(dir, "imported");
  std::vector<std::string> names;
  for (const Json& e : got) names.push_back(e["name"]);
  EXPECT_THAT(names,
              ElementsAre("dangling", "ec", "ed", "empty", "garbage", "keyfirst", "www", "x448"));
  std::map<std::string, Json> by;
  for (const Json& e : got) {
    EXPECT_EQ(e["source"], "imported");
    by[e["name"]] = e;
  }
  EXPECT_EQ(by["dangling"],
            Json({{"name", "dangling"}, {"source", "imported"}, {"readable", false}}));
  for (const char* bad : {"empty", "garbage", "keyfirst"})
    EXPECT_EQ(by[bad], Json({{"name", bad}, {"source", "imported"}, {"parse_error", true}})) << bad;

  const Json want_www = {{"name", "www"},
                         {"source", "imported"},
                         {"subject", "CN=www.example.test"},
                         {"issuer", "CN=Test CA,O=Acme\\, Inc.,C=DE"},
                         {"not_before", "2026-12-14T12:00:00Z"},
                         {"not_after", "2027-01-14T12:00:00Z"},
                         {"expires_in_days", 30},
                         {"dns_names", {"www.example.test", "example.test"}},
                         {"public_key_algorithm", "RSA"}};
  EXPECT_EQ(by["www"], want_www);

  struct Want {
    const char* name;
    const char* algorithm;
    int days;
  };
  for (const Want& w : {Want{"ec", "ECDSA", 1}, Want{"ed", "Ed25519", 0}, Want{"x448", "0", -1}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(by[w.name]["public_key_algorithm"], w.algorithm);
    EXPECT_EQ(by[w.name]["expires_in_days"], w.days);
    EXPECT_EQ(by[w.name]["dns_names"], Json::array());
  }

  EXPECT_EQ(Enricher().scanTLSCertDir(root_.Sub("nowhere"), "imported"), Json::array());
}

TEST_F(TLSFixture, SectionJoinsBothDirectoriesSortedByName) {
  Json inv = Json::object();
  Enricher().enrichTLSSection(inv);
  EXPECT_EQ(inv["tls"], Json({{"certs_dir", p_.CertsDir()},
                              {"le_dir", p_.LetsEncryptCertDir()},
                              {"present", false},
                              {"certs", Json::array()}}));

  ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
  inv = Json::object();
  Enricher().enrichTLSSection(inv);
  EXPECT_EQ(inv["tls"]["present"], false);  // the directory alone is not enough

  crypto::Pkey key = crypto::GenerateEcP256().value();
  root_.Write("etc/certs/node-fallback.crt", Leaf(key.get(), "fallback", hours(48)));
  root_.Write("etc/certs/b.crt", Leaf(key.get(), "b", hours(48)));
  root_.Write("etc/certs/le/node-fallback.crt", Leaf(key.get(), "le-fallback", hours(48)));
  root_.Write("etc/certs/le/a.crt", Leaf(key.get(), "a", hours(48)));
  root_.Write("etc/certs/le/c.crt", Leaf(key.get(), "c", hours(48)));
  inv = Json::object();
  Enricher().enrichTLSSection(inv);
  const Json& tls = inv["tls"];
  EXPECT_EQ(tls["present"], true);
  std::vector<std::string> rows;
  for (const Json& e : tls["certs"])
    rows.push_back(e["name"].get<std::string>() + " " + e["source"].get<std::string>() + " " +
                   e["subject"].get<std::string>());
  EXPECT_THAT(rows, ::testing::UnorderedElementsAre("a letsencrypt CN=a", "b imported CN=b",
                                                    "node-fallback node-fallback CN=fallback",
                                                    "node-fallback letsencrypt CN=le-fallback",
                                                    "c letsencrypt CN=c"));
  std::vector<std::string> names;
  for (const Json& e : tls["certs"]) names.push_back(e["name"]);
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "node-fallback", "node-fallback"));
}

// ---- DNS publication ----

TEST_F(InventoryEnrichTest, DNSPublicationChecksEachEnabledNameOnce) {
  WriteBundle(R"({"sites":{"enable":false,"items":[
      {"enable":true,"name":"one","server_names":["WWW.Example.test.","www.example.test"," ","api.example.test"]},
      {"enable":false,"name":"off","server_names":["off.example.test"]},
      {"enable":true,"name":"two","server_names":[" api.example.TEST ","empty.example.test"]}]}})");
  dns_["www.example.test"] = {"192.0.2.2", "192.0.2.1", "192.0.2.2"};
  dns_["empty.example.test"] = {};
  // The three are looked up together: none is answered before all are asked.
  answer_when_waiting_ = 3;
  Json got = Enricher().dnsPublicationSection(Context::Background());
  EXPECT_THAT(lookups_, ::testing::UnorderedElementsAre("www.example.test", "api.example.test",
                                                        "empty.example.test"));
  const Json want = {{"hostnames",
                      {{{"hostname", "www.example.test"},
                        {"state", "published"},
                        {"addrs", {"192.0.2.1", "192.0.2.2"}}},
                       {{"hostname", "api.example.test"},
                        {"state", "not_published"},
                        {"addrs", nullptr},
                        {"error", "lookup api.example.test: no such host"}},
                       {{"hostname", "empty.example.test"},
                        {"state", "not_published"},
                        {"addrs", nullptr},
                        {"error", "no addresses"}}}},
                     {"collected_at", "2026-12-15T12:00:00Z"},
                     {"hostname_count", 3},
                     {"counts", {{"published", 1}, {"not_published", 2}}},
                     {"present", true}};
  EXPECT_EQ(got, want);
}

TEST_F(InventoryEnrichTest, DNSPublicationWithoutNamesOrPolicy) {
  struct Case {
    const char* policy;  // "" means no bundle file
    Json want;
  };
  const std::string bundle = p_.CurrentBundle();
  const Case cases[] = {
      {"",
       {{"hostnames", Json::array()},
        {"collected_at", "2026-12-15T12:00:00Z"},
        {"error", "read bundle " + bundle + ": open " + bundle + ": no such file or directory"},
        {"present", false}}},
      {R"({"filter":{"enable":true}})",
       {{"hostnames", Json::array()},
        {"collected_at", "2026-12-15T12:00:00Z"},
        {"hostname_count", 0},
        {"present", false}}},
      {R"({"sites":{"enable":true,"items":[{"enable":false,"server_names":["a.test"]},{"enable":true}]}})",
       {{"hostnames", Json::array()},
        {"collected_at", "2026-12-15T12:00:00Z"},
        {"hostname_count", 0},
        {"present", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ::unlink(bundle.c_str());
    if (*c.policy != '\0') WriteBundle(c.policy);
    EXPECT_EQ(Enricher().dnsPublicationSection(Context::Background()), c.want);
  }
  EXPECT_TRUE(lookups_.empty());

  // A bundle that is no signed bundle: the loader's own message.
  root_.Write("var/bundles/current.json", "{");
  Json got = Enricher().dnsPublicationSection(Context::Background());
  EXPECT_THAT(got["error"].get<std::string>(),
              ::testing::StartsWith("decode bundle " + bundle + ": "));
}

// ---- default pages ----

TEST_F(InventoryEnrichTest, DefaultPagesReportsRegularFilesOnly) {
  const std::string fallback = root_.Sub("pages/default");
  const std::string status = root_.Sub("pages/status");
  testing::ScopedEnv fallback_env("NV_OPENRESTY_DEFAULT_ERROR_DIR", fallback);
  testing::ScopedEnv status_env("NV_OPENRESTY_STATUS_ERROR_DIR", status);

  Json got = Enricher().openRestyDefaultsSection();
  EXPECT_EQ(got, Json({{"fallback_dir", fallback},
                       {"status_dir", status},
                       {"dir", fallback},
                       {"pages", Json::array()},
                       {"present", false}}));

  // The status directory alone makes the section present.
  const std::string page404 = "<h1>404</h1>";
  root_.Write("pages/status/404.html", page404);
  const timespec times[2] = {{1700000000, 0}, {1765000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (status + "/404.html").c_str(), times, 0), 0);
  root_.Write("pages/status/real-500.html", "five hundred");
  ASSERT_EQ(::symlink("real-500.html", (status + "/500.html").c_str()), 0);
  ASSERT_TRUE(MkdirAll(status + "/502.html", 0755));
  root_.Write("pages/status/index.html", "index in the wrong directory");
  const std::string big(kDefaultPageExcerptBytes + 1, 'b');
  root_.Write("pages/status/503.html", big);
  const std::string exact(kDefaultPageExcerptBytes, 'e');
  root_.Write("pages/status/504.html", exact);
  got = Enricher().openRestyDefaultsSection();
  EXPECT_EQ(got["present"], true);
  EXPECT_EQ(got["count"], 3);
  std::map<std::string, Json> by;
  for (const Json& page : got["pages"]) by[page["name"]] = page;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["404"], Json({{"name", "404"},
                             {"file", "404.html"},
                             {"path", status + "/404.html"},
                             {"location", "status_error"},
                             {"hash", "sha256:" + crypto::Sha256Hex(page404)},
                             {"mtime", "2025-12-06T05:46:40.25Z"},
                             {"size", page404.size()},
                             {"content_excerpt", page404},
                             {"excerpt_truncated", false}}));
  EXPECT_EQ(by["503"]["content_excerpt"], big.substr(0, kDefaultPageExcerptBytes));
  EXPECT_EQ(by["503"]["excerpt_truncated"], true);
  EXPECT_EQ(by["503"]["size"], big.size());
  EXPECT_EQ(by["503"]["hash"], "sha256:" + crypto::Sha256Hex(big));
  EXPECT_EQ(by["504"]["content_excerpt"], exact);
  EXPECT_EQ(by["504"]["excerpt_truncated"], false);

  // The index page lives in the fallback directory.
  root_.Write("pages/default/index.html", "welcome");
  got = Enricher().openRestyDefaultsSection();
  EXPECT_EQ(got["count"], 4);
  for (const Json& page : got["pages"]) {
    if (page["name"] != "index") continue;
    EXPECT_EQ(page["path"], fallback + "/index.html");
    EXPECT_EQ(page["location"], "fallback");
    EXPECT_EQ(page["content_excerpt"], "welcome");
  }
}

TEST_F(InventoryEnrichTest, DefaultPageDirectoriesFallBackWhenTheVariablesAreEmpty) {
  testing::ScopedEnv fallback_env("NV_OPENRESTY_DEFAULT_ERROR_DIR", "");
  testing::ScopedEnv status_env("NV_OPENRESTY_STATUS_ERROR_DIR", "");
  Json got = Enricher().openRestyDefaultsSection();
  EXPECT_EQ(got["fallback_dir"], "/etc/nginx/includes/errorcodes/default");
  EXPECT_EQ(got["dir"], "/etc/nginx/includes/errorcodes/default");
  EXPECT_EQ(got["status_dir"], "/etc/nginx/includes/errorcodes");
}

// ---- vhost control ----

TEST_F(InventoryEnrichTest, VhostctlSectionFollowsTheResolvedSettings) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<bool> shadow;
    const char* drift;
    bool probe;
    bool want_shadow, want_write;
    const char* want_drift;
  };
  const Case cases[] = {
      {"disabled", false, std::nullopt, "", false, false, false, "overwrite"},
      {"disabled, shadow set", false, true, "keep-live", true, false, false, "keep-live"},
      {"enabled, shadow unset", true, std::nullopt, " keep-live ", false, true, false, "keep-live"},
      {"enabled, writing", true, false, "bogus", true, false, true, "overwrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InventoryEnricherDeps d = Deps();
    d.cfg.vhostctl.enabled = c.enabled;
    d.cfg.vhostctl.shadow_mode = c.shadow;
    d.cfg.vhostctl.drift_policy = c.drift;
    d.cfg.vhostctl.post_apply_probe_enabled = c.probe;
    d.cfg.vhostctl.post_apply_probe_command = {"/usr/local/bin/probe-secret-cmd", "--token=abc"};
    Json inv = Json::object();
    InventoryEnricher(d).enrichVhostctlSection(inv);
    Json want = {{"missing_reason", nullptr},
                 {"install_hint", nullptr},
                 {"available", true},
                 {"embedded", true},
                 {"enabled", c.enabled},
                 {"shadow_mode", c.want_shadow},
                 {"drift_policy", c.want_drift},
                 {"post_apply_probe_enabled", c.probe},
                 {"write_mode", c.want_write},
                 {"min_agent_features", {"plan", "validate", "drift", "certs", "dns", "audit"}},
                 {"package", "palisor-telemetry"},
                 {"collected_at", "2026-12-15T12:00:00Z"}};
    if (!c.enabled)
      want["enable_hint"] =
          "Set vhostctl.enabled: true in /etc/norvale/endpoint.yaml (see rollout docs).";
    EXPECT_EQ(inv["vhostctl"], want);
    EXPECT_THAT(inv.dump(), Not(HasSubstr("probe-secret-cmd")));
  }
}

// ---- secrets ----

TEST_F(TLSFixture, NoSecretReachesAnySection) {
  // Keys and secrets where a node keeps them, next to what the sections read.
  crypto::Pkey node_key = crypto::GenerateEcP256().value();
  crypto::Pkey site_key = crypto::GenerateEd25519().value();
  const std::string node_key_pem = crypto::PrivateKeyPem(node_key.get()).value();
  const std::string site_key_pem = crypto::PrivateKeyPem(site_key.get()).value();
  const std::string csync2_key = "csync2-psk-7f3a9e0b1c2d4e5f60718293a4b5c6d7";
  const std::string pow_secret = "pow-secret-91b2c3d4e5f6a7b8c9d0";
  root_.Write("etc/identity/node.key", node_key_pem, 0600);
  root_.Write("etc/identity/node.crt", Leaf(node_key.get(), "node", hours(100)));
  root_.Write("etc/certs/site.key", site_key_pem, 0600);
  root_.Write("etc/certs/site.crt", Leaf(site_key.get(), "site.test", hours(100)) + site_key_pem);
  root_.Write("etc/certs/keyfirst.crt", site_key_pem + Leaf(site_key.get(), "k.test", hours(100)));
  root_.Write("etc/certs/le/live.crt", node_key_pem + node_key_pem);
  root_.Write("csync2/palisor_cluster.key", csync2_key, 0600);
  testing::ScopedEnv csync2_env("NV_CSYNC2_DIR", root_.Sub("csync2"));
  testing::ScopedEnv fallback_env("NV_OPENRESTY_DEFAULT_ERROR_DIR", root_.Sub("pages"));
  testing::ScopedEnv status_env("NV_OPENRESTY_STATUS_ERROR_DIR", root_.Sub("pages"));
  root_.Write("pages/index.html", "hello");
  root_.Write("etc/endpoint.yaml", "vhostctl:\n  enabled: true\n");
  WriteBundle(
      R"({"anti_ddos":{"enable":true,"secret":")" + pow_secret +
      R"("},"sites":{"enable":true,"items":[{"enable":true,"server_names":["site.test"]}]},)"
      R"("blocklists":{"enable":true,"items":[{"enable":true,"cidr":"192.0.2.0/24"}]}})");
  root_.Write("var/firewall/active.nft", "table inet norvale_filter {}\n");
  const commands::Host host{.os = Host{exec::DefaultRunner(), clock_, DiskWriter()}};
  ASSERT_TRUE(maint::BackupRun(Context::Background(), p_, "c1", "", host).success);
  dns_["site.test"] = {"192.0.2.10"};

  InventoryEnricher e = Enricher();
  Json inv = Json::object();
  e.enrichFirewallSection(inv);
  e.enrichFail2banMirrorSection(inv);
  e.enrichBackupsSection(inv);
  e.enrichTLSSection(inv);
  e.enrichVhostctlSection(inv);
  inv["dns_publication"] = e.dnsPublicationSection(Context::Background());
  inv["openresty_defaults"] = e.openRestyDefaultsSection();
  const std::string text = nv::json::Encode(inv).value();

  // The sections did fill (the test would pass vacuously otherwise).
  ASSERT_EQ(inv["tls"]["certs"].size(), 3u);
  ASSERT_EQ(inv["backups"].size(), 1u);
  ASSERT_EQ(inv["dns_publication"]["present"], true);
  ASSERT_EQ(inv["openresty_defaults"]["count"], 1);
  ASSERT_TRUE(inv["firewall"]["active_ruleset"]["present"]);

  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(text, Not(HasSubstr(csync2_key)));
  EXPECT_THAT(text, Not(HasSubstr(pow_secret)));
  for (const std::string* pem : {&node_key_pem, &site_key_pem}) {
    auto block = crypto::DecodePem(*pem).value();
    std::string body = pem->substr(pem->find('\n') + 1, 40);  // the first base64 characters
    EXPECT_THAT(text, Not(HasSubstr(body)));
    EXPECT_THAT(text, Not(HasSubstr(crypto::HexLower(block.bytes).substr(0, 32))));
  }
}

}  // namespace
}  // namespace nv::telemetry
