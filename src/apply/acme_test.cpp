#include "apply/acme.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "apply/acme_test_util.h"
#include "apply/journal.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/time.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using json::Json;

// PEM texts of a self-signed certificate for CN=cn that ends in days days.
std::pair<std::string, std::string> CertPem(std::string_view cn, int days,
                                            const std::string& sans = "") {
  const int64_t now = std::time(nullptr);
  return CertPemUntil(cn, now, now + days * 86400LL, false, sans);
}

class AcmeTest : public ::testing::Test {
 protected:
  AcmeTest() {
    EXPECT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    std::tie(fakes_.crt, fakes_.key) = CertPem("issued.test", 90, "DNS:b.test,DNS:*.w.test");
    issued_crt_ = fakes_.crt;
    cfg_.nginx.bin = AddAcmeFakes(host_.programs, fakes_, root_.Sub("bin"));
    // Certificates are made against the real time, so the clock starts there.
    host_.clock.Set(FromUnixSeconds(std::time(nullptr)));
    Bundle(R"({"sites":{"enable":true,"items":[
      {"enable":true,"id":"s/1","name":"one","server_names":["a.test","b.test","*.w.test"],
       "listen":[443],"tls":{"enable":true,"certificate":"custom"}},
      {"enable":true,"name":"two","server_names":["solo"],"primary_host":"","listen":[80]}]}})");
  }

  void Bundle(const std::string& b) {
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), SignedBundle(b), 0600));
  }
  void Flag(std::string_view name) { fakes_.flags.insert(std::string(name)); }

  Acme Make() {
    AcmeDeps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.resolver = [this](const Context&,
                        const std::string& host) -> Result<std::vector<std::string>> {
      if (during_lookup_) during_lookup_(host);
      if (host == "a.test") return Fail(Error("no such host"));
      return std::vector<std::string>{"192.0.2.1"};
    };
    d.stamps.set = [this](const std::string& slug, int64_t t) { stamps_[slug] = t; };
    d.stamps.save = [this] {
      ++saves_;
      return Status{};
    };
    d.certbot_limit = kCertbotLimit;  // the "hangs" case waits it out
    d.selfcheck_port = closed_port_;
    d.boot_id_file = root_.Sub("boot_id");
    return Acme(host_, std::move(d));
  }

  commands::CommandResult Issue(const Json& payload) {
    return Make().acmeIssue(Context::Background(), "c1", payload.dump());
  }
  std::vector<std::vector<std::string>> Runs(std::string_view program) const {
    return RunsOf(host_.programs, root_.Sub("bin/" + std::string(program)));
  }
  std::vector<std::string> CertbotArgs() const {
    auto calls = Runs("certbot");
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }

  static constexpr std::chrono::milliseconds kCertbotLimit{500};
  testing::TempRoot root_;
  AcmeFakes fakes_;
  TestHost host_;
  paths::Paths p_ = paths::Default();
  config::Config cfg_ = config::Default(p_);
  Logger log_{"", [](std::string_view) {}};
  std::map<std::string, int64_t> stamps_;
  int saves_ = 0;
  std::string issued_crt_;
  int closed_port_ = 9;  // discard: nothing listens on loopback here
  std::function<void(const std::string&)> during_lookup_;
};

TEST_F(AcmeTest, IssueRunsCertbotForResolvedNamesAndInstallsThePair) {
  auto r = Issue({{"site_id", "s/1"}, {"names", {"a.test", "b.test"}}});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["slug"], "s_1");
  EXPECT_EQ(r.detail["excluded"], Json({"a.test"}));
  EXPECT_EQ(r.detail["names"], Json({"b.test"}));
  const std::string var = p_.VarDir;
  EXPECT_EQ(CertbotArgs(),
            (std::vector<std::string>{
                "certonly", "--non-interactive", "--agree-tos", "--register-unsafely-without-email",
                "--webroot", "--webroot-path=" + var + "/acme-webroot",
                "--config-dir=" + var + "/letsencrypt", "--work-dir=" + var + "/letsencrypt/work",
                "--logs-dir=" + var + "/letsencrypt/logs", "--cert-name=s_1", "--expand",
                "--domains=b.test"}));
  const std::string crt = p_.CertsDir() + "/le/s_1.crt", key = p_.CertsDir() + "/le/s_1.key";
  EXPECT_EQ(*ReadFile(crt), issued_crt_);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.detail["installed_key"], key);
  EXPECT_EQ(r.detail["phase"], "reload");
  EXPECT_EQ(r.detail["reload_skipped"], false);
  EXPECT_EQ(r.detail["certbot"], root_.Sub("bin/certbot"));
  // certbot runs under its own limit.
  const auto calls = host_.programs.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_GT(calls[0].remaining, Context::Duration::zero());
  EXPECT_LE(calls[0].remaining, kCertbotLimit);
  // Where nginx keeps its pid file (whether it runs, for the journal), its
  // test and its reload.
  EXPECT_EQ(Runs("nginx"),
            (std::vector<std::vector<std::string>>{{"-V"}, {"-t"}, {"-s", "reload"}}));
  EXPECT_EQ(host_.programs.Lines().size(), 4u);  // certbot, then nginx three times
  EXPECT_EQ(stamps_.count("s_1"), 1u);
  EXPECT_EQ(saves_, 1);
}

// A stop while the names are looked up fails the command: neither certbot
// for the names that answered before it nor a skip for a custom certificate
// that covers only those.
TEST_F(AcmeTest, AStopDuringTheLookupsFailsTheIssue) {
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    if (custom) {
      auto [crt, key] = CertPem("b.test", 20);
      ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
      ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/custom.crt", crt, 0644));
    }
    Context stopping = Context::Background().WithCancel();
    during_lookup_ = [&](const std::string& host) {
      if (host == "b.test") stopping.Cancel();
    };
    auto r = Make().acmeIssue(stopping, "c1",
                              Json({{"site_id", "s/1"}, {"names", {"a.test", "b.test"}}}).dump());
    EXPECT_FALSE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail.value("phase", ""), "dns") << r.detail.dump();
    EXPECT_TRUE(Runs("certbot").empty());
    EXPECT_TRUE(stamps_.empty());
  }
}

TEST_F(AcmeTest, IssueFailures) {
  struct Case {
    std::string name;
    std::string flag;  // of the fakes; "hide": the host has no certbot
    Json payload;
    std::string phase, error_part;
    bool installed;
  };
  const Json site = {{"site_name", "one"}};
  const std::vector<Case> cases = {
      {"no site named", "", {}, "payload", "site_name or site_id required", false},
      {"unknown site",
       "",
       {{"site_id", "nope"}},
       "site",
       "site not found in applied bundle",
       false},
      {"name outside the site",
       "",
       {{"site_name", "one"}, {"names", {"evil.test"}}},
       "payload",
       "not a server name of the site",
       false},
      {"name that is no host name",
       "",
       {{"site_name", "one"}, {"names", {"b.test --x"}}},
       "payload",
       "invalid host name",
       false},
      {"e-mail with a display name",
       "",
       {{"site_name", "one"}, {"email", "A <a@b.test>"}},
       "payload",
       "plain address",
       false},
      {"nothing resolves",
       "",
       {{"site_name", "one"}, {"names", {"a.test"}}},
       "dns",
       "no hostnames resolved via A @8.8.8.8",
       false},
      {"no certbot", "hide", site, "certbot", "certbot not found on PATH", false},
      {"certbot fails", "fail", site, "certbot", "exit status 1", false},
      {"certbot hangs", "hang", site, "certbot", "killed", false},
      {"no lineage", "nolive", site, "copy", "read fullchain: ", false},
      {"nginx test fails", "fail-t", site, "nginx_t", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(p_.CertsDir() + "/le");
    fakes_.flags.clear();
    host_.runner.Heal();
    if (c.flag == "hide") {
      host_.runner.Hide("certbot");
    } else if (!c.flag.empty()) {
      Flag(c.flag);
    }
    auto r = Issue(c.payload);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], c.phase) << r.detail.dump();
    EXPECT_NE(r.detail.value("error", std::string()).find(c.error_part), std::string::npos)
        << r.detail.dump();
    EXPECT_EQ(FileExists(p_.CertsDir() + "/le/s_1.crt"), c.installed);
    if (c.flag == "nolive") {
      EXPECT_EQ(r.detail["live_dir"], p_.VarDir + "/letsencrypt/live/s_1");
    }
  }
  EXPECT_TRUE(stamps_.empty());
}

// Only a site nginx serves gets a pair. Site x/y has the slug of site x_y,
// which comes first, so the renderer leaves x/y out: an issuance for it would
// put a certificate for its names where x_y's server block finds its pair.
TEST_F(AcmeTest, IssueOnlyForSitesTheRendererRenders) {
  struct Case {
    const char* name;
    bool sites_on;
    Json payload;
  };
  const std::vector<Case> cases = {
      {"left out for its slug, by id", true, {{"site_id", "x/y"}}},
      {"left out for its slug, by name", true, {{"site_name", "other"}}},
      {"disabled site", true, {{"site_id", "off"}}},
      {"sites section off", false, {{"site_id", "x_y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle(fmt::format(R"({{"sites":{{"enable":{},"items":[
      {{"enable":true,"id":"x_y","server_names":["b.test"],"ssl_failover":true,"tls":{{"enable":true}}}},
      {{"enable":true,"id":"x/y","name":"other","server_names":["c.test"],"ssl_failover":true,
        "tls":{{"enable":true}}}},
      {{"enable":false,"id":"off","server_names":["d.test"],"tls":{{"enable":true}}}}]}}}})",
                       c.sites_on));
    root_.Write("etc/certs/le/x_y.crt", "x_y's own certificate\n");
    const std::size_t before = Runs("certbot").size();
    auto r = Issue(c.payload);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "site") << r.detail.dump();
    EXPECT_NE(r.detail.value("error", "").find("is not served by this node"), std::string::npos)
        << r.detail.dump();
    EXPECT_EQ(Runs("certbot").size(), before);
    EXPECT_EQ(*ReadFile(p_.CertsDir() + "/le/x_y.crt"), "x_y's own certificate\n");
  }
  // The site that has the slug is issued as usual.
  Bundle(R"({"sites":{"enable":true,"items":[
    {"enable":true,"id":"x_y","server_names":["b.test"],"ssl_failover":true,"tls":{"enable":true}},
    {"enable":true,"id":"x/y","server_names":["c.test"],"ssl_failover":true,"tls":{"enable":true}}]}})");
  auto r = Issue({{"site_id", "x_y"}});
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(*ReadFile(p_.CertsDir() + "/le/x_y.crt"), issued_crt_);
}

// certbot's success does not prove its lineage serves the names (a "not yet
// due" answer leaves the lineage as it was): such a pair is not installed.
TEST_F(AcmeTest, LineageThatDoesNotCoverTheNamesIsNotInstalled) {
  struct Case {
    std::string sans, payload_name;
    bool ok;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {"DNS:b.test", "b.test", true, ""},
      {"DNS:c.test", "b.test", false, "b.test"},
      // A wildcard asked for must be one in the certificate.
      {"DNS:x.w.test", "*.w.test", false, "*.w.test"},
      {"DNS:*.w.test", "*.w.test", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sans);
    std::filesystem::remove_all(p_.CertsDir() + "/le");
    std::tie(fakes_.crt, fakes_.key) = CertPem("lineage.test", 90, c.sans);
    auto r = Issue({{"site_id", "s/1"}, {"names", {c.payload_name}}});
    EXPECT_EQ(r.success, c.ok) << r.detail.dump();
    EXPECT_EQ(FileExists(p_.CertsDir() + "/le/s_1.crt"), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.detail["phase"], "copy");
      EXPECT_EQ(r.detail["error"], "lineage certificate does not cover " + c.missing);
    }
  }
}

// An issuance killed between the two files of its pair leaves the journal
// that puts the pair back, with the boot it began in: the recovery tells
// from it whether the host went down since.
TEST_F(AcmeTest, APairCutByACrashIsJournaledWithItsBoot) {
  ASSERT_TRUE(WriteFileInPlace(root_.Sub("boot_id"), "b-7\n", 0644));
  const std::string key = p_.CertsDir() + "/le/s_1.key";
  pid_t child = ::fork();
  if (child == 0) {
    testhooks::SetBeforeAtomicRename([&](const std::string& path) {
      if (path == key) ::raise(SIGKILL);
      return true;
    });
    Issue({{"site_id", "s/1"}, {"names", {"b.test"}}});
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the issuance never reached the key";
  auto journal = readApplyJournal(p_);
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ((*journal)->boot_id, "b-7");
  EXPECT_FALSE((*journal)->committed);
}

// A site without an id and a name of ".." would name a lineage outside
// certbot's live directory.
TEST_F(AcmeTest, SlugThatIsNoDirectoryNameIsRefused) {
  Bundle(R"({"sites":{"enable":true,"items":[
    {"enable":true,"name":"..","server_names":["b.test"],"listen":[80]}]}})");
  auto r = Issue({{"site_name", ".."}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "certbot") << r.detail.dump();
  EXPECT_TRUE(Runs("certbot").empty());
}

TEST_F(AcmeTest, CertbotOutputIsCut) {
  Flag("big");
  auto r = Issue({{"site_name", "one"}});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["certbot_output"], std::string(8000, 'x') + "…(truncated)");
}

TEST_F(AcmeTest, EmailAndCustomCertificate) {
  // A wildcard's lineage is named without its "*.".
  auto r = Issue({{"site_name", "one"}, {"names", {"*.w.test"}}, {"email", " ops@example.net "}});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(CertbotArgs()[3], "--email=ops@example.net");
  cfg_.acme.email = "acme@node.test";
  ASSERT_TRUE(Issue({{"site_name", "one"}}).success);
  EXPECT_EQ(CertbotArgs()[3], "--email=acme@node.test");

  for (auto [days, want_skip] : std::vector<std::pair<int, bool>>{{20, true}, {10, false}}) {
    auto [crt, key] = CertPem("b.test", days);
    ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/custom.crt", crt, 0644));
    const std::size_t before = Runs("certbot").size();
    r = Issue({{"site_name", "one"}, {"names", {"b.test"}}});
    EXPECT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["phase"] == "skip", want_skip) << days;
    EXPECT_EQ(Runs("certbot").size() == before, want_skip) << days;
    if (want_skip) {
      r = Issue({{"site_name", "one"}, {"names", {"b.test"}}, {"force", true}});
      EXPECT_EQ(Runs("certbot").size(), before + 1);
    }
  }
}

// The pair is installed under the name the site's server block reads; a
// non-ASCII character is one "_" there, not one per byte.
TEST(AcmeSlug, IsTheRenderersSlug) {
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {"shop 1", "x", "shop_1"},
      {"", "caf\xc3\xa9 bar", "caf__bar"},
      {"\xe2\x82\xac", "", "_"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    nginxpolicy::Site site;
    site.id = c.id;
    site.name = c.name;
    EXPECT_EQ(SiteSlug(site), c.want) << c.id << c.name;
  }
}

// A certificate name that is no single file name is not looked up at all,
// even where the path it spells holds a valid certificate.
TEST_F(AcmeTest, CustomCertificateNameOutsideTheDirectoryIsNotValid) {
  auto [crt, key] = CertPem("b.test", 90);
  ASSERT_TRUE(MkdirAll(p_.CertsDir() + "/sub", 0755));
  ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/custom.crt", crt, 0644));
  const int64_t now = std::time(nullptr);
  for (auto [name, valid] : std::vector<std::pair<std::string, bool>>{{"custom", true},
                                                                      {" custom ", true},
                                                                      {"sub/../custom", false},
                                                                      {"../certs/custom", false}}) {
    nginxpolicy::SiteTLS tls;
    tls.enable = true;
    tls.certificate = name;
    EXPECT_EQ(customCertValidForNames(p_.CertsDir(), tls, {"b.test"}, now), valid) << name;
  }
}

TEST_F(AcmeTest, PreflightWritesTheTokenAndChecksIt) {
  struct Case {
    std::string token, error;
  };
  const std::vector<Case> bad = {
      {"a.b", "token required (1-128 chars, no path separators or dots)"},
      {"a/b", "token required (1-128 chars, no path separators or dots)"},
      {std::string(129, 'a'), "token required (1-128 chars, no path separators or dots)"},
      {"a b", "token must be alphanumeric, underscore, or hyphen"},
  };
  for (const auto& c : bad) {
    auto r = Make().acmePreflight(Context::Background(), "p", Json{{"token", c.token}}.dump());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["error"], c.error) << c.token;
  }
  auto r = Make().acmePreflight(Context::Background(), "p", R"({"token":"  tok_1-x "})");
  ASSERT_TRUE(r.success) << r.detail.dump();
  const std::string path = p_.AcmeWebrootDir() + "/.well-known/acme-challenge/tok_1-x";
  EXPECT_EQ(*ReadFile(path), "tok_1-x\n");
  EXPECT_EQ(r.detail["url_path"], "/.well-known/acme-challenge/tok_1-x");
  // Nothing answers: the command still succeeds, the verdict says no.
  const Json& sc = r.detail["local_selfcheck"];
  EXPECT_EQ(sc["ok"], false) << sc.dump();
  // The first enabled site has no primary host: its first server name is used.
  EXPECT_EQ(sc["host"], "a.test") << sc.dump();
  EXPECT_NE(sc["checks"][0]["error"].get<std::string>(), "");
}

}  // namespace
}  // namespace nv::apply
