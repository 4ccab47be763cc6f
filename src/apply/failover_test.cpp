#include "apply/failover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "apply/acme_test_util.h"
#include "apply/apply.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/time.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;

// One failover site "one" (slug s_1) with a custom certificate name, plus
// sites that must never be examined.
const char* kBundle = R"({"sites":{"enable":true,"items":[
  {"enable":true,"id":"s/1","name":"one","server_names":["a.shop.test","b.shop.test"],
   "ssl_failover":true,"tls":{"enable":true,"certificate":"custom"}},
  {"enable":true,"id":"plain","server_names":["p.test"],"tls":{"enable":true}},
  {"enable":true,"id":"notls","server_names":["n.test"],"ssl_failover":true,
   "tls":{"enable":false}},
  {"enable":false,"id":"off","server_names":["o.test"],"ssl_failover":true,
   "tls":{"enable":true}}]}})";

class FailoverTest : public ::testing::Test {
 protected:
  FailoverTest() {
    EXPECT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    EXPECT_TRUE(MkdirAll(p_.CertsDir() + "/le", 0755));
    std::tie(fakes_.crt, fakes_.key) = CertPemUntil("b.shop.test", now_, now_ + 90 * kDay, true);
    issued_crt_ = fakes_.crt;
    cfg_.nginx.bin = AddAcmeFakes(host_.programs, fakes_, root_.Sub("bin"));
    // Certificates are made against the real time, so the clock starts there.
    At(now_);
    Bundle(kBundle);
  }

  void Bundle(const std::string& b) {
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), SignedBundle(b), 0600));
  }
  void Flag(std::string_view name, bool on) {
    if (on) {
      fakes_.flags.insert(std::string(name));
    } else {
      fakes_.flags.erase(std::string(name));
    }
  }
  // Writes <certs>/<rel> (a .crt) with a certificate for both names ending at
  // not_after, and its key beside it (another key when foreign_key).
  void Cert(const std::string& rel, int64_t not_after, bool ca_issued, bool foreign_key = false) {
    auto [crt, key] = CertPemUntil("*.shop.test", now_, not_after, ca_issued);
    if (foreign_key) key = CertPemUntil("*.shop.test", now_, not_after, ca_issued).second;
    const std::string path = p_.CertsDir() + "/" + rel;
    ASSERT_TRUE(WriteFileInPlace(path, crt, 0644));
    ASSERT_TRUE(WriteFileInPlace(path.substr(0, path.size() - 4) + ".key", key, 0600));
  }

  FailoverRenewer Make(FailoverRenewer::PolicyLoader load = {}) {
    AcmeDeps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.resolver = [this](const Context&,
                        const std::string& host) -> Result<std::vector<std::string>> {
      ++lookups_;
      if (during_lookup_) during_lookup_(host);
      if (host == "a.shop.test" || dns_down_) return Fail(Error("no such host"));
      return std::vector<std::string>{"192.0.2.1"};
    };
    d.stamps.get = [this](const std::string& slug) -> std::optional<int64_t> {
      auto it = stamps_.find(slug);
      return it == stamps_.end() ? std::nullopt : std::optional<int64_t>(it->second);
    };
    d.stamps.set = [this](const std::string& slug, int64_t t) { stamps_[slug] = t; };
    d.stamps.save = [this]() -> Status {
      ++saves_;
      if (save_fails_) return Fail(Error("save: disk full"));
      return {};
    };
    d.certbot_limit = 5s;
    return FailoverRenewer(std::make_shared<Acme>(host_, std::move(d)), std::move(load));
  }

  int64_t Now() const { return UnixSeconds(host_.clock.Now()); }
  void At(int64_t t) { host_.clock.Set(FromUnixSeconds(t)); }
  std::vector<std::vector<std::string>> CertbotRuns() const {
    return RunsOf(host_.programs, root_.Sub("bin/certbot"));
  }
  std::size_t Certbots() const { return CertbotRuns().size(); }
  std::size_t LogCount(std::string_view part) const {
    std::size_t n = 0;
    for (std::size_t at = log_text_.find(part); at != std::string::npos;
         at = log_text_.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  testing::TempRoot root_;
  AcmeFakes fakes_;
  TestHost host_;
  paths::Paths p_ = paths::Default();
  config::Config cfg_ = config::Default(p_);
  const int64_t now_ = std::time(nullptr);
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
  std::map<std::string, int64_t> stamps_;
  int saves_ = 0, lookups_ = 0;
  bool save_fails_ = false, dns_down_ = false;
  std::function<void(const std::string&)> during_lookup_;
  std::string issued_crt_;
};

TEST(FailoverDecision, DaysLeftAndSelfSigned) {
  testing::TempDir dir;
  const int64_t now = std::time(nullptr);
  struct Case {
    const char* name;
    int64_t not_after;
    bool ca_issued;
    int days;
  };
  const std::vector<Case> cases = {
      {"ninety days", now + 90 * kDay + 60, true, 90},
      {"just under fifteen", now + 15 * kDay - 60, false, 14},
      {"expired an hour ago", now - 3600, true, 0},
      {"expired two days ago", now - 2 * kDay - 60, false, -2},
  };
  for (const auto& c : cases) {
    const std::string path =
        dir.Write(c.name, CertPemUntil("x.test", now, c.not_after, c.ca_issued).first);
    EXPECT_EQ(CertDaysLeft(path, now), c.days) << c.name;
    EXPECT_EQ(CertSelfSigned(path), !c.ca_issued) << c.name;
  }
  for (const std::string& bad : {dir.Sub("missing"), dir.Write("junk", "no pem here\n")}) {
    EXPECT_EQ(CertDaysLeft(bad, now), -1);
    EXPECT_FALSE(CertSelfSigned(bad));
  }
}

TEST_F(FailoverTest, DecisionTable) {
  struct Case {
    const char* name;
    int64_t custom_until;  // 0: no custom certificate file
    int64_t pair_until;    // 0: no standby pair
    bool pair_self_signed;
    bool issue;
    bool foreign_key = false;  // the pair's key is not its certificate's
  };
  const int64_t n = now_;
  const std::vector<Case> cases = {
      {"nothing at all", 0, 0, false, true},
      {"pair expired two days ago", 0, n - 2 * kDay - 60, false, true},
      {"pair with ten days", 0, n + 10 * kDay, false, true},
      {"placeholder with ten days", 0, n + 10 * kDay, true, true},
      {"placeholder with a year", 0, n + 365 * kDay, true, true},
      {"issued pair with thirty days", 0, n + 30 * kDay, false, false},
      {"custom expiring in ten days counts as none", n + 10 * kDay, n + 30 * kDay, true, true},
      {"custom valid, no pair", n + 60 * kDay, 0, false, false},
      {"custom valid, pair expired two days ago", n + 60 * kDay, n - 2 * kDay - 60, false, false},
      {"custom valid, pair expired an hour ago", n + 60 * kDay, n - 3600, false, true},
      {"custom valid, issued pair with fourteen days", n + 60 * kDay, n + 15 * kDay - 60, false,
       true},
      {"custom valid, issued pair with fifteen days", n + 60 * kDay, n + 15 * kDay + 60, false,
       false},
      {"custom valid, placeholder with ten days", n + 60 * kDay, n + 10 * kDay, true, false},
      {"custom valid, placeholder with a year", n + 60 * kDay, n + 365 * kDay, true, false},
      // A certificate beside a key that is not its own (a crash between the
      // two files) looks fresh, yet nginx cannot load it.
      {"issued pair with thirty days, foreign key", 0, n + 30 * kDay, false, true, true},
      {"custom valid, issued pair with a year, foreign key", n + 60 * kDay, n + 365 * kDay, false,
       true, true},
      {"custom valid, placeholder with a year, foreign key", n + 60 * kDay, n + 365 * kDay, true,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(p_.CertsDir() + "/custom.crt");
    std::filesystem::remove(p_.CertsDir() + "/le/s_1.crt");
    if (c.custom_until != 0) Cert("custom.crt", c.custom_until, true);
    std::filesystem::remove(p_.CertsDir() + "/le/s_1.key");
    if (c.pair_until != 0) Cert("le/s_1.crt", c.pair_until, !c.pair_self_signed, c.foreign_key);
    stamps_.clear();
    saves_ = 0;
    log_text_.clear();
    const std::size_t before = Certbots();
    ASSERT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(Certbots() - before, c.issue ? 1u : 0u);
    EXPECT_EQ(stamps_.count("s_1"), c.issue ? 1u : 0u);
    EXPECT_EQ(saves_, c.issue ? 1 : 0);
    EXPECT_EQ(stamps_.size(), stamps_.count("s_1"));  // no other site examined
    if (c.issue) {
      EXPECT_EQ(stamps_["s_1"], now_);
      EXPECT_EQ(*ReadFile(p_.CertsDir() + "/le/s_1.crt"), issued_crt_);
      EXPECT_TRUE(log_text_.ends_with(" acme failover issue one ok\n")) << log_text_;
      EXPECT_EQ(LogCount("\n"), 1u);
      // Only the name that resolves reaches certbot, with no guessed e-mail.
      const auto args = CertbotRuns().back();
      EXPECT_EQ(args.back(), "--domains=b.shop.test");
      EXPECT_EQ(std::count_if(args.begin(), args.end(),
                              [](const std::string& a) { return a.starts_with("--domains="); }),
                1);
      EXPECT_EQ(args[3], "--register-unsafely-without-email");
    } else {
      EXPECT_EQ(log_text_, "");
    }
  }
}

TEST_F(FailoverTest, SitesThatAreNotFailoverSitesAreNeverExamined) {
  Bundle(R"({"sites":{"enable":true,"items":[
    {"enable":true,"id":"plain","server_names":["p.test"],"tls":{"enable":true}},
    {"enable":true,"id":"notls","server_names":["n.test"],"ssl_failover":true,
     "tls":{"enable":false}},
    {"enable":true,"id":"notlsatall","server_names":["m.test"],"ssl_failover":true},
    {"enable":false,"id":"off","server_names":["o.test"],"ssl_failover":true,
     "tls":{"enable":true}}]}})");
  ASSERT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(Certbots(), 0u);
  EXPECT_EQ(saves_, 0);
  // No sites section, or no bundle at all.
  Bundle(R"({"proxy":{}})");
  EXPECT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
  std::filesystem::remove(p_.CurrentBundle());
  EXPECT_FALSE(Make().MaybeRenewFailoverSites(Context::Background()));
}

// Only sites nginx serves are examined: not when the sites section is off,
// nor a site the renderer leaves out because its slug is an earlier site's
// (its issuance would replace that site's pair with one for other names).
TEST_F(FailoverTest, OnlySitesTheRendererRendersAreExamined) {
  struct Case {
    const char* name;
    std::string bundle;
    std::vector<std::string> names;  // the names certbot is asked for, in order
  };
  auto site = [](const char* id, const char* name) {
    return fmt::format(R"({{"enable":true,"id":"{}","server_names":["{}"],"ssl_failover":true,
      "tls":{{"enable":true}}}})",
                       id, name);
  };
  const std::vector<Case> cases = {
      {"sites off", R"({"sites":{"enable":false,"items":[)" + site("x_y", "b.x.test") + "]}}", {}},
      {"left-out slug after its owner",
       R"({"sites":{"enable":true,"items":[)" + site("x_y", "b.x.test") + "," +
           site("x/y", "b.other.test") + "]}}",
       {"--domains=b.x.test"}},
      {"left-out slug before its owner",
       R"({"sites":{"enable":true,"items":[)" + site("x/y", "b.other.test") + "," +
           site("x_y", "b.x.test") + "]}}",
       {"--domains=b.other.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle(c.bundle);
    stamps_.clear();
    std::filesystem::remove_all(p_.CertsDir() + "/le");
    const std::size_t before = Certbots();
    ASSERT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
    std::vector<std::string> asked;
    const auto runs = CertbotRuns();
    for (std::size_t i = before; i < runs.size(); ++i) asked.push_back(runs[i].back());
    EXPECT_EQ(asked, c.names);
  }
}

// The log lines name the site by its name, by its id when it has no name.
TEST_F(FailoverTest, LogLinesNameTheSiteByIdWithoutAName) {
  struct Case {
    std::string site_keys, label;
  };
  const std::vector<Case> cases = {
      {R"("id":"only-id")", "only-id"},
      {R"("id":"s2","name":"shop")", "shop"},
      {R"("name":"named")", "named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bundle(R"({"sites":{"enable":true,"items":[{"enable":true,)" + c.site_keys +
           R"(,"server_names":["b.shop.test"],"ssl_failover":true,"tls":{"enable":true}}]}})");
    for (bool fail : {false, true}) {
      Flag("fail", fail);
      stamps_.clear();
      log_text_.clear();
      std::filesystem::remove_all(p_.CertsDir() + "/le");
      ASSERT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
      const std::string want = fail ? "acme failover issue " + c.label + " failed: exit status 1\n"
                                    : "acme failover issue " + c.label + " ok\n";
      EXPECT_TRUE(log_text_.ends_with(want)) << log_text_;
    }
    dns_down_ = true;
    stamps_.clear();
    log_text_.clear();
    ASSERT_TRUE(Make().MaybeRenewFailoverSites(Context::Background()));
    EXPECT_TRUE(log_text_.ends_with("acme failover skip " + c.label + ": no DNS A records\n"))
        << log_text_;
    dns_down_ = false;
  }
}

TEST_F(FailoverTest, ThrottleIsExactlyOneDay) {
  auto r = Make();
  stamps_["s_1"] = Now() - kDay + 1;
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(Certbots(), 0u);
  EXPECT_EQ(lookups_, 0);
  host_.clock.Advance(1s);
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(Certbots(), 1u);
  EXPECT_EQ(stamps_["s_1"], Now());
}

TEST_F(FailoverTest, NamesWithoutAddressesBackOff) {
  dns_down_ = true;
  auto r = Make();
  const std::string skip = "acme failover skip one: no DNS A records\n";
  // Delays between attempts: 5 minutes doubling up to 6 hours.
  const std::vector<int64_t> delays = {300, 600, 1200, 2400, 4800, 9600, 19200, 21600, 21600};
  int64_t t = now_;
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(LogCount(skip), 1u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    t += delays[i];
    At(t - 1);
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(LogCount(skip), i + 1);
    At(t);
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(LogCount(skip), i + 2);
  }
  EXPECT_EQ(lookups_, 2 * static_cast<int>(delays.size() + 1));  // both names, per attempt
  EXPECT_TRUE(stamps_.empty());
  EXPECT_EQ(saves_, 0);
  // Once the names resolve the site is issued at its next attempt.
  dns_down_ = false;
  At(t + 21600);
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(Certbots(), 1u);
  EXPECT_EQ(LogCount("acme failover issue one ok"), 1u);
}

// A stop while the names are looked up leaves everything as it was: no
// certbot for the names that answered first, no stamp that would hold the
// site's issuance back a day, no back-off; the next run issues. The stop
// lands as the name that does not resolve is asked, or as the one that
// does answers.
TEST_F(FailoverTest, AStopDuringTheLookupsChangesNothing) {
  for (const std::string stop_at : {"a.shop.test", "b.shop.test"}) {
    SCOPED_TRACE(stop_at);
    auto r = Make();
    stamps_.clear();
    saves_ = 0;
    log_text_.clear();
    std::filesystem::remove(p_.CertsDir() + "/le/s_1.crt");
    const std::size_t certbots = Certbots();
    Context stopping = Context::Background().WithCancel();
    during_lookup_ = [&](const std::string& host) {
      if (host == stop_at) stopping.Cancel();
    };
    (void)r.MaybeRenewFailoverSites(stopping);
    EXPECT_EQ(Certbots(), certbots);
    EXPECT_TRUE(stamps_.empty());
    EXPECT_EQ(saves_, 0);
    EXPECT_EQ(LogCount("acme failover"), 0u) << log_text_;
    during_lookup_ = nullptr;
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(Certbots(), certbots + 1);
    EXPECT_EQ(LogCount("acme failover issue one ok"), 1u) << log_text_;
  }
}

TEST_F(FailoverTest, FailedIssuanceBacksOffAndSuccessResets) {
  Flag("fail", true);
  save_fails_ = true;
  auto r = Make();
  // Attempts a day, then two, then four days apart, and four from then on.
  const std::vector<int64_t> delays = {kDay, 2 * kDay, 4 * kDay, 4 * kDay};
  int64_t t = now_;
  // The save error is the check's result; the stamp is in the state anyway.
  auto s = r.MaybeRenewFailoverSites(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save: disk full");
  save_fails_ = false;
  EXPECT_EQ(Certbots(), 1u);
  EXPECT_EQ(LogCount("acme failover issue one failed: exit status 1\n"), 1u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    t += delays[i];
    At(t - 1);
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(Certbots(), i + 1);
    At(t);
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(Certbots(), i + 2);
    EXPECT_EQ(stamps_["s_1"], t);
  }
  // A failure after certbot (the nginx test) sets no error of its own: the
  // log line names the step and what nginx said.
  Flag("fail", false);
  Flag("fail-t", true);
  t += 4 * kDay;
  At(t);
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(LogCount("acme failover issue one failed: nginx_t: nginx: [emerg] bad\n"), 1u)
      << log_text_;
  EXPECT_EQ(LogCount("failed: \n"), 0u);
  // Success (the pair the failed test left is taken away first, else it would
  // count as issued); a later failure starts again from one day.
  std::filesystem::remove(p_.CertsDir() + "/le/s_1.crt");
  Flag("fail-t", false);
  t += 4 * kDay;
  At(t);
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(LogCount("acme failover issue one ok\n"), 1u);
  std::filesystem::remove(p_.CertsDir() + "/le/s_1.crt");
  Flag("fail", true);
  const std::size_t before = Certbots();
  for (int64_t at : {t + kDay, t + 2 * kDay}) {
    At(at);
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  }
  EXPECT_EQ(Certbots(), before + 2);
}

TEST_F(FailoverTest, BundleParsedAgainOnlyWhenTheFileChanges) {
  int parses = 0;
  auto r = Make([&](const std::string& path) {
    ++parses;
    return loadPolicy(path);
  });
  // The site is inside its throttle window: every cycle is only the bundle.
  stamps_["s_1"] = Now();
  const std::string path = p_.CurrentBundle();
  auto set_mtime = [&](int64_t sec) {
    const timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  set_mtime(now_ - 100);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool parsed;
  };
  const std::string bytes = *ReadFile(path);
  const std::vector<Step> steps = {
      {"first cycle", [] {}, true},
      {"unchanged", [] {}, false},
      {"unchanged again", [] {}, false},
      {"replaced by an identical copy (new inode)",
       [&] {
         ASSERT_TRUE(WriteFileAtomic(path, bytes, 0600));
         set_mtime(now_ - 100);
       },
       true},
      {"same bytes, new mtime", [&] { set_mtime(now_ - 50); }, true},
      {"longer, old mtime",
       [&] {
         ASSERT_TRUE(WriteFileInPlace(path, bytes + "\n", 0600));
         set_mtime(now_ - 50);
       },
       true},
      {"unchanged after all that", [] {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const int before = parses;
    ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
    EXPECT_EQ(parses - before, s.parsed ? 1 : 0);
  }
  // A changed bundle takes effect: the failover site is gone, nothing is due.
  stamps_.clear();
  Bundle(R"({"sites":{"enable":true,"items":[]}})");
  ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
  EXPECT_EQ(Certbots(), 0u);
  // A bundle that went away is an error, not the cached policy.
  std::filesystem::remove(path);
  EXPECT_FALSE(r.MaybeRenewFailoverSites(Context::Background()));
}

}  // namespace
}  // namespace nv::apply
