#include "apply/apply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "apply/acme.h"
#include "apply/acme_test_util.h"
#include "apply/committed_render.h"
#include "apply/failover.h"
#include "apply/journal.h"
#include "base/crypto.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/listing.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using json::Json;

// A site proxying to a backend; id and port tell two bundles' trees apart.
std::string SiteBundle(std::string_view id, int port, std::string_view extra = "") {
  return fmt::format(
      R"({{"proxy":{{"upstreams":{{"site":{{"nodes":[{{"host":"127.0.0.1","port":{1}}}]}}}}}},
  "sites":{{"enable":true,"items":[{{"enable":true,"id":"{0}","server_names":["{0}.test"],
  "listen":[8080],"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}}]}}{2}}})",
      id, port, extra);
}

std::string CertsSection(std::string_view items) {
  return fmt::format(R"(,"certificates":{{"items":[{}]}})", items);
}

std::string Pair(std::string_view name, std::string_view tag) {
  return fmt::format(R"({{"name":"{0}","cert_pem":"CERT {1}\n","key_pem":"KEY {1}"}})", name, tag);
}

// A stored signed bundle as the agent keeps it (the signature is not read).
std::string Signed(const std::string& bundle) {
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

// What the fake nginx does: -V prints a banner; -t checks that a tree
// stands at the live path (and fails while "fail-t" is set); a reload fails
// once per "fail-reload"; any other run succeeds silently. With "hang-t" a
// test, with "hang-s" the next reload, writes the file reached and blocks
// for good: for a test that kills the process the apply runs in.
struct FakeNginx {
  std::string active;   // the live tree's directory
  std::string reached;  // written by a run that blocks
  std::set<std::string> flags{};
  std::string version = "nginx version: nginx/1.22.1\n";  // what -V prints
  std::function<void()> on_refused_reload{};              // runs as a reload is refused
};

// Installs the fake nginx into programs as bin (which is no file).
void AddFakeNginx(exec::FakeRunner& programs, const std::string& bin, FakeNginx& nginx) {
  using exec::FakeRunner;
  programs.Install("nginx", bin);
  programs.Answer(bin, [&nginx](const Context&, const exec::Spec& spec) -> exec::Output {
    const std::string verb = spec.argv.size() > 1 ? spec.argv[1] : "";
    auto block = [&] {
      (void)WriteFileInPlace(nginx.reached, std::to_string(::getpid()), 0644);
      for (;;) ::pause();
    };
    if (verb == "-V") return FakeRunner::Exited(0, nginx.version);
    if (verb == "-t") {
      if (nginx.flags.count("hang-t")) block();
      if (nginx.flags.count("fail-t")) {
        return FakeRunner::Exited(1, "nginx: [emerg] unknown directive \"bogus\"\n");
      }
      if (!std::filesystem::is_regular_file(nginx.active + "/openresty/norvale_sites.conf")) {
        return FakeRunner::Exited(1, "no tree at the live path\n");
      }
    }
    if (verb == "-s") {
      if (nginx.flags.erase("hang-s")) block();
      if (nginx.flags.erase("fail-reload")) {
        if (nginx.on_refused_reload) nginx.on_refused_reload();
        return FakeRunner::Exited(1, "reload refused\n");
      }
    }
    return FakeRunner::Exited(0);
  });
}

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    EXPECT_TRUE(MkdirAll(root_.Sub("flags"), 0755));
    EXPECT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    EXPECT_TRUE(WriteFileInPlace(root_.Sub("boot_id"), "b-1\n", 0644));
    nginx_.active = p_.ActiveGeneratedDir();
    nginx_.reached = root_.Sub("flags/reached");
    AddFakeNginx(test_.programs, NginxBin(), nginx_);
    cfg_.nginx.bin = NginxBin();
  }

  Deps MakeDeps() {
    Deps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.identity.hostname = [] { return Result<std::string>("node1.test"); };
    d.identity.resolver = [this](const Context&, const std::string& host) {
      lookups_.push_back(host);
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.7"});
    };
    d.systemd_run_dir = root_.Sub("no-systemd");
    d.boot_id_file = root_.Sub("boot_id");
    d.log_dirs.site_logs = [this] { return MkdirAll(root_.Sub("logs/sites"), 0750); };
    d.log_dirs.webapp_logs = [this] { return MkdirAll(root_.Sub("logs/webapps"), 0750); };
    d.log_dirs.webapp_site_logs = [this](std::string_view s) {
      return MkdirAll(root_.Sub("logs/webapps/" + std::string(s)), 0750);
    };
    d.probe = [this](const Context&, const std::vector<std::string>&) {
      if (++probe_calls_ == 1 && on_first_probe_) on_first_probe_();
      return exec::Output{.out = "probe says no",
                          .error = Error("post-apply probe failed: probe says no")};
    };
    d.probe_timing = {.budget = std::chrono::milliseconds(60),
                      .first_wait = std::chrono::milliseconds(10),
                      .max_wait = std::chrono::milliseconds(20)};
    return d;
  }

  commands::CommandResult ApplyBundle(const std::string& bundle) {
    EXPECT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    Applier a(host_, MakeDeps());
    return a.builtinApply(Context::Background(), p_.CurrentBundle());
  }

  std::string LiveSites() {
    auto t = ReadFile(p_.ActiveGeneratedDir() + "/openresty/norvale_sites.conf");
    return t ? *t : "<none>";
  }
  std::string Cert(std::string_view file) {
    auto t = ReadFile(p_.CertsDir() + "/" + std::string(file));
    return t ? *t : "<none>";
  }
  void Flag(std::string_view name) { nginx_.flags.insert(std::string(name)); }
  // Installs at bin a systemctl whose is-active answers state for every
  // unit.
  void FakeSystemctl(const std::string& bin, const std::string& state) {
    test_.programs.Install("systemctl", bin);
    // A unit systemd does not know loads as "not-found" and reads inactive.
    const bool known = state != "not-found";
    test_.programs.Answer(bin + " show",
                          exec::FakeRunner::Exited(0, known ? "loaded\n" : "not-found\n"));
    test_.programs.Answer(
        bin + " is-active",
        exec::FakeRunner::Exited(state == "active" ? 0 : 3, known ? state + "\n" : "inactive\n"));
    test_.programs.Answer(bin + " start", exec::FakeRunner::Exited(0));
  }
  // A journal of a change cut short in the boot boot_id: c1.crt goes back
  // to "CERT A", so the recovery has work to do and nginx something to load.
  void CutChange(const std::string& boot_id = "") {
    ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
    ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/c1.crt", "CERT B\n", 0644));
    KeepJournalPuttingBackC1(false, boot_id);
  }
  // A journal whose undo puts c1.crt back to "CERT A" unless committed.
  void KeepJournalPuttingBackC1(bool committed, const std::string& boot_id = "") {
    ApplyJournal j;
    j.committed = committed;
    j.boot_id = boot_id;
    CertUndo::Saved s;
    s.prior = {.path = p_.CertsDir() + "/c1.crt",
               .kind = PriorEntry::Kind::kFile,
               .bytes = "CERT A\n",
               .mode = 0644};
    j.undo.Add(s);
    ASSERT_TRUE(keepApplyJournal(DiskWriter(), p_, j));
  }
  std::string NginxBin() const { return root_.Sub("bin/nginx"); }
  std::vector<std::vector<std::string>> NginxRuns() const {
    return RunsOf(test_.programs, NginxBin());
  }
  std::vector<std::string> NginxVerbs() const {
    std::vector<std::string> out;
    for (const auto& c : NginxRuns()) out.push_back(c.empty() ? "" : c[0]);
    return out;
  }

  testing::TempRoot root_;
  FakeNginx nginx_;
  TestHost test_;
  // The apply waits on real time (the probe's retries).
  Host host_{test_.runner, WallClock(), test_.files};
  testing::ScopedEnv fallback_dir_{"NV_OPENRESTY_DEFAULT_ERROR_DIR", root_.Sub("pages/default")};
  testing::ScopedEnv status_dir_{"NV_OPENRESTY_STATUS_ERROR_DIR", root_.Sub("pages")};
  paths::Paths p_ = paths::Default();
  config::Config cfg_ = config::Default(p_);
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
  std::vector<std::string> lookups_;
  int probe_calls_ = 0;
  std::function<void()> on_first_probe_{};
};

TEST_F(ApplyTest, SuccessActivatesReloadsAndCommits) {
  // An earlier key readable by others is replaced by a private one.
  ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
  ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/c1.key", "OLD KEY\n", 0644));

  auto r = ApplyBundle(SiteBundle("shop", 9001, CertsSection(Pair("c1", "A"))));
  ASSERT_TRUE(r.success) << r.detail.dump();
  const Json& d = r.detail;
  EXPECT_EQ(d["engine"], "builtin");
  EXPECT_EQ(d["phase"], "reload");
  EXPECT_EQ(d["nginx_bin"], NginxBin());
  EXPECT_EQ(d["activated"], p_.ActiveGeneratedDir());
  EXPECT_EQ(d["certs_installed"], Json::array({"c1"}));
  EXPECT_EQ(d["openresty_defaults"], Json({{"enabled", false}, {"changed", false}}));
  EXPECT_FALSE(d.contains("error"));
  EXPECT_FALSE(d.contains("validate_skipped"));
  EXPECT_FALSE(d.contains("reload_skipped"));

  EXPECT_NE(LiveSites().find("shop.test"), std::string::npos);
  EXPECT_FALSE(FileExists(p_.ActiveGeneratedDir() + ".old"));
  EXPECT_FALSE(FileExists(p_.PendingGeneratedDir()));
  // Where its pid file is, for whether it runs as the journal records; its
  // modules; the test; the reload.
  EXPECT_EQ(NginxVerbs(), (std::vector<std::string>{"-V", "-V", "-t", "-s"}));
  EXPECT_EQ(NginxRuns()[3], (std::vector<std::string>{"-s", "reload"}));
  EXPECT_TRUE(FileExists(root_.Sub("logs/webapps/shop")));

  EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
  EXPECT_EQ(Cert("c1.key"), "KEY A\n");
  struct stat st {};
  ASSERT_EQ(::stat((p_.CertsDir() + "/c1.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The node's name was needed once, for the fallback pair; the next apply
  // finds the pair and asks nobody.
  EXPECT_EQ(lookups_, std::vector<std::string>{"node1.test"});
  EXPECT_TRUE(FileExists(p_.CertsDir() + "/node-fallback.key"));
  ASSERT_TRUE(ApplyBundle(SiteBundle("next", 9002)).success);
  EXPECT_EQ(lookups_.size(), 1u);
  EXPECT_NE(LiveSites().find("next.test"), std::string::npos);
}

// Every failure leaves the live tree of the last good apply in place and its
// certificate pair as it was.
TEST_F(ApplyTest, FailuresKeepTheLiveTreeAndCertificates) {
  struct Case {
    std::string name;
    std::string extra;  // bundle members after sites
    std::string flag;   // fake nginx failure
    bool probe = false;
    std::string phase;
    std::string error;  // a part of the error text
    bool rolled_back = false;
    std::string fail_write;  // a file whose write the host refuses
  };
  const std::string key = p_.CertsDir() + "/c1.key";
  const std::string sites = p_.PendingGeneratedDir() + "/openresty/norvale_sites.conf";
  const std::string journal = applyJournalPath(p_);
  const std::string page = root_.Sub("pages/default/index.html");
  const std::string pages =
      R"(,"openresty_defaults":{"enable":true,"pages":[{"name":"index","content_type":"text/html","body":"b"}]})";
  const auto full = [](const std::string& path) {
    return "write " + path + ": no space left on device";
  };
  const std::vector<Case> cases = {
      {"render", "", "", false, "render", "", false, ""},
      {"certs", CertsSection(Pair("c1", "B") + "," + Pair("bad/name", "C")), "", false, "certs",
       "cert \"bad/name\": invalid or incomplete material", false, ""},
      {"validate", CertsSection(Pair("c1", "B")), "fail-t", false, "validate",
       "[emerg] unknown directive", false, ""},
      {"pages",
       CertsSection(Pair("c1", "B")) +
           R"(,"openresty_defaults":{"enable":true,"pages":[{"name":"x","status":418,"content_type":"text/html","body":"b"}]})",
       "", false, "openresty_defaults", "unsupported default OpenResty status page 418", false, ""},
      {"reload", CertsSection(Pair("c1", "B")), "fail-reload", false, "reload", "reload refused",
       true, ""},
      {"probe", CertsSection(Pair("c1", "B")), "", true, "probe",
       "post-apply probe failed: probe says no", true, ""},
      // The certificate went in before its key failed: it goes back.
      {"key write", CertsSection(Pair("c1", "B")), "", false, "certs",
       "cert \"c1\": write key: " + full(key), false, key},
      {"journal write", CertsSection(Pair("c1", "B")), "", false, "certs",
       "keep certificate undo: " + full(journal), false, journal},
      {"tree write", CertsSection(Pair("c1", "B")), "", false, "render", full(sites), false, sites},
      {"page write", CertsSection(Pair("c1", "B")) + pages, "", false, "openresty_defaults",
       full(page), false, page},
  };
  // Each failure leaves the node as the one good apply made it, so the next
  // case starts from there again.
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A")))).success);
  const std::string live = LiveSites();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.flag.empty()) Flag(c.flag);
    test_.files.Heal();
    if (!c.fail_write.empty()) {
      test_.files.FailPath(c.fail_write, SysError("write", c.fail_write, ENOSPC));
    }
    cfg_.vhostctl.post_apply_probe_enabled = c.probe;
    cfg_.vhostctl.post_apply_probe_command = {"/bin/false"};
    std::string bundle =
        c.name == "render" ? R"({"sites":"not a record"})" : SiteBundle("next", 9002, c.extra);
    auto r = ApplyBundle(bundle);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], c.phase) << r.detail.dump();
    EXPECT_NE(r.detail.value("error", "").find(c.error), std::string::npos) << r.detail.dump();
    EXPECT_EQ(r.detail.contains("rolled_back"), c.rolled_back) << r.detail.dump();
    EXPECT_EQ(LiveSites(), live);
    EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
    EXPECT_EQ(Cert("c1.key"), "KEY A\n");
    // The undo rewrites the key too, which the host still refuses: the
    // journal then stays for the recovery at the start of the next apply.
    EXPECT_EQ(FileExists(journal), c.fail_write == key);
    nginx_.flags.erase("fail-t");
  }
}

// An apply killed at each of its steps leaves the node for the recovery:
// the last good tree and pairs come back (nginx reloaded when the tree had
// changed), and the next failing apply rolls back to that tree, not to the
// one the killed apply left live.
TEST_F(ApplyTest, ApplyKilledMidwayIsRecovered) {
  struct Case {
    std::string name;
    std::string flag;    // where the fake nginx blocks
    bool probe = false;  // or the probe blocks
    bool switched = false;
    bool at_start = false;  // recovered by the agent's start, else by the next apply
  };
  const std::vector<Case> cases = {
      {"after the certificates, during validation", "hang-t", false, false, true},
      {"after the switch, during the reload", "hang-s", false, true, true},
      {"during the probe", "", true, true, true},
      {"during the probe, next apply recovers", "", true, true, false},
  };
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A")))).success);
  const std::string live = LiveSites();
  const std::string flags = root_.Sub("flags");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.flag.empty()) Flag(c.flag);
    ASSERT_TRUE(WriteFileAtomic(
        p_.CurrentBundle(), Signed(SiteBundle("next", 9002, CertsSection(Pair("c1", "B")))), 0600));
    cfg_.vhostctl.post_apply_probe_enabled = c.probe;
    cfg_.vhostctl.post_apply_probe_command = {"/bin/true"};
    Deps deps = MakeDeps();
    deps.probe = [&](const Context&, const std::vector<std::string>&) {
      (void)WriteFileInPlace(flags + "/reached", std::to_string(::getpid()), 0644);
      for (;;) ::pause();
      return exec::Output{};
    };
    pid_t child = ::fork();
    if (child == 0) {
      Applier a(host_, std::move(deps));
      a.builtinApply(Context::Background(), p_.CurrentBundle());
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // The file is there before its pid is: wait for what it says.
    for (int i = 0; i < 1000 && ReadFile(flags + "/reached").value_or("").empty(); ++i)
      ::usleep(10000);
    ASSERT_TRUE(FileExists(flags + "/reached"));
    // The blocked run is the child's own: the fake answers in its process.
    EXPECT_EQ(ReadFile(flags + "/reached").value_or(""), std::to_string(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink((flags + "/reached").c_str());
    nginx_.flags.erase(c.flag);

    // The crash left the new pair in place and, past the switch, the new
    // tree live with the good one parked.
    EXPECT_EQ(Cert("c1.crt"), "CERT B\n");
    EXPECT_EQ(FileExists(p_.ActiveGeneratedDir() + ".old"), c.switched);
    auto journal = readApplyJournal(p_);
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ((*journal)->boot_id, "b-1");
    const std::size_t calls_before = NginxVerbs().size();

    if (c.at_start) {
      // A crash is no stop by hand: nginx's unit reports it failed.
      Deps deps = MakeDeps();
      deps.systemd_run_dir = root_.Sub("flags");
      const std::string systemctl = root_.Sub("bin/systemctl");
      FakeSystemctl(systemctl, "failed");
      Applier a(host_, std::move(deps));
      ASSERT_TRUE(a.recoverInterrupted(Context::Background()));
      EXPECT_EQ(LiveSites(), live);
      EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
      EXPECT_EQ(Cert("c1.key"), "KEY A\n");
      EXPECT_FALSE(FileExists(p_.ActiveGeneratedDir() + ".old"));
      EXPECT_FALSE(FileExists(applyJournalPath(p_)));
      const auto verbs = NginxVerbs();
      // The fake nginx has no master (no pid file): its unit is started
      // once, and nginx is neither started by the agent nor asked to reload.
      const auto units = RunsOf(test_.programs, systemctl);
      ASSERT_FALSE(units.empty()) << log_text_;
      EXPECT_EQ(units.back(), (std::vector<std::string>{"start", "--", "nginx.service"}));
      EXPECT_EQ(std::count(verbs.begin() + static_cast<long>(calls_before), verbs.end(), ""), 0);
      EXPECT_EQ(std::count(verbs.begin() + static_cast<long>(calls_before), verbs.end(), "-s"), 0);
    }

    // The control plane sends the change again, and it fails its probe.
    cfg_.vhostctl.post_apply_probe_enabled = true;
    cfg_.vhostctl.post_apply_probe_command = {"/bin/false"};
    auto r = ApplyBundle(SiteBundle("next", 9002, CertsSection(Pair("c1", "B"))));
    EXPECT_EQ(r.detail["phase"], "probe") << r.detail.dump();
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_EQ(LiveSites(), live);
    EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
    EXPECT_EQ(Cert("c1.key"), "KEY A\n");
    EXPECT_FALSE(FileExists(p_.ActiveGeneratedDir() + ".old"));
    EXPECT_FALSE(FileExists(applyJournalPath(p_)));
  }
}

// A commit cut short after its mark: the new tree stays, its pairs stay,
// and the previous tree is forgotten rather than put back.
TEST_F(ApplyTest, CommitCutShortKeepsTheNewTree) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A")))).success);
  const std::string good = LiveSites();
  ASSERT_TRUE(ApplyBundle(SiteBundle("next", 9002, CertsSection(Pair("c1", "B")))).success);
  const std::string next = LiveSites();
  ASSERT_NE(next, good);
  // The state between the mark and the removal of the previous tree.
  const std::string old = p_.ActiveGeneratedDir() + ".old";
  ASSERT_TRUE(MkdirAll(old + "/openresty", 0755));
  ASSERT_TRUE(WriteFileInPlace(old + "/openresty/norvale_sites.conf", good, 0644));
  KeepJournalPuttingBackC1(true);
  Applier a(host_, MakeDeps());
  ASSERT_TRUE(a.recoverInterrupted(Context::Background()));
  EXPECT_EQ(LiveSites(), next);
  EXPECT_EQ(Cert("c1.crt"), "CERT B\n");
  EXPECT_FALSE(FileExists(old));
  EXPECT_FALSE(FileExists(applyJournalPath(p_)));
}

// nginx's master opens each site's logs when it loads the tree: a site whose
// own log directory cannot be used is left out of it, with a warning,
// rather than failing every apply; when the parent of all of them failed,
// no site is singled out (nginx's test tells).
TEST_F(ApplyTest, SiteWhoseLogDirectoryCannotBeUsedIsLeftOut) {
  const std::string two =
      R"({"proxy":{"upstreams":{"site":{"nodes":[{"host":"127.0.0.1","port":9001}]}}},
  "sites":{"enable":true,"items":[
  {"enable":true,"id":"shop","server_names":["shop.test"],"listen":[8080],
   "locations":[{"path":"/","handler":"proxy","upstream":"site"}]},
  {"enable":true,"id":"blog","server_names":["blog.test"],"listen":[8080],
   "locations":[{"path":"/","handler":"proxy","upstream":"site"}]}]}})";
  for (bool parent_fails : {false, true}) {
    SCOPED_TRACE(parent_fails ? "webapps failed" : "the site's directory failed");
    Deps deps = MakeDeps();
    std::vector<std::string> asked;
    const auto deps_site_logs = [&](std::string_view site) -> Status {
      asked.emplace_back(site);
      if (site == "blog")
        return Fail(Error("nodelogs: refusing log x/blog/access.log: a symbolic link"));
      return {};
    };
    const auto deps_webapp_logs = [] { return Status(Fail(Error("mkdir webapps: no space"))); };
    deps.log_dirs.webapp_site_logs = deps_site_logs;
    if (parent_fails) deps.log_dirs.webapp_logs = deps_webapp_logs;
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(two), 0600));
    auto r =
        Applier(host_, std::move(deps)).builtinApply(Context::Background(), p_.CurrentBundle());
    EXPECT_EQ(asked, (std::vector<std::string>{"shop", "blog"}));
    EXPECT_NE(
        log_text_.find("apply_config: ensure webapp site logs dir \"blog\": nodelogs: refusing"),
        std::string::npos)
        << log_text_;
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_NE(LiveSites().find("shop.test"), std::string::npos);
    const bool blog = LiveSites().find("blog.test") != std::string::npos;
    EXPECT_EQ(blog, parent_fails);
    const std::string warnings = r.detail.value("warnings", Json::array()).dump();
    EXPECT_EQ(warnings.find("site \\\"blog\\\" left out: its log directory cannot be used: "
                            "nodelogs: refusing log x/blog/access.log") != std::string::npos,
              !parent_fails)
        << warnings;
    EXPECT_EQ(r.detail.contains("webapp_logs_dir_warning"), parent_fails);

    // The validate command makes the same directories before nginx's test
    // opens the logs, and leaves out the same site.
    asked.clear();
    Deps again = MakeDeps();
    again.log_dirs.webapp_site_logs = deps_site_logs;
    if (parent_fails) again.log_dirs.webapp_logs = deps_webapp_logs;
    auto v = Applier(host_, std::move(again)).validate(Context::Background(), "v", "");
    ASSERT_TRUE(v.success) << v.detail.dump();
    EXPECT_EQ(asked, (std::vector<std::string>{"shop", "blog"}));
    EXPECT_EQ(v.detail.contains("warnings"), !parent_fails) << v.detail.dump();
    log_text_.clear();
  }
}

// After putting a pair back the recovery has nginx load it: a running master
// reloads; an nginx that is down is started only when it failed, through
// its unit where systemd runs the services (never as the agent's child,
// which would die with the agent's service), and directly only where no
// service manager runs and its pid file shows that its master died, or the
// host went down since the change began (the kernel's boot id changed), which
// took the pid file with it. In the boot the change began in, an nginx with no
// pid file was stopped by hand; a boot unknown on either side is taken for
// the same one.
TEST_F(ApplyTest, RecoveryStartsOnlyAnNginxThatFailed) {
  const std::string pid_file = root_.Sub("run/nginx.pid");
  ASSERT_TRUE(MkdirAll(root_.Sub("run"), 0755));
  // A process titled as nginx titles its master, and one that is not.
  auto spawn = [](const char* title) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", title, "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t master = spawn("nginx: master process /usr/sbin/nginx");
  const pid_t stranger = spawn("sleep");
  ASSERT_GT(master, 0);
  ASSERT_GT(stranger, 0);
  // nginx's title shows once the exec is done.
  for (int i = 0;
       i < 500 && ReadFile(fmt::format("/proc/{}/cmdline", master)).value_or("").find("nginx") ==
                      std::string::npos;
       ++i) {
    ::usleep(2000);
  }
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    std::string name;
    bool systemd;
    std::string unit_state;    // what is-active answers; empty: no systemctl
    std::optional<pid_t> pid;  // what the pid file names; none: no pid file
    std::string bin = "nginx";
    std::vector<std::string> systemctl;  // its last run, if any
    std::string verb;  // the last nginx verb run after the recovery: "" a start, "-s" a reload
    // The boot ids the journal and the kernel give; empty: unknown.
    std::string boot_then = "b-1", boot_now = "b-1";
  };
  const std::vector<Case> cases = {
      {"master runs", true, "active", master, "nginx", {}, "-s"},
      {"unit failed",
       true,
       "failed",
       std::nullopt,
       "nginx",
       {"start", "--", "nginx.service"},
       "-V"},
      {"OpenResty's unit failed",
       true,
       "failed",
       std::nullopt,
       "openresty",
       {"start", "--", "openresty.service"},
       "-V"},
      {"stopped by hand",
       true,
       "inactive",
       std::nullopt,
       "nginx",
       {"is-active", "--", "nginx.service"},
       "-V"},
      {"stale pid file, but systemd runs the services",
       true,
       "inactive",
       gone,
       "nginx",
       {"is-active", "--", "nginx.service"},
       "-V"},
      // An nginx systemd has no unit for is run as where no service
      // manager runs: its pid file says whether its master died.
      {"no unit of its own, master died",
       true,
       "not-found",
       gone,
       "nginx",
       {"show", "--property=LoadState", "--value", "--", "nginx.service"},
       ""},
      {"no unit of its own, stopped by hand",
       true,
       "not-found",
       std::nullopt,
       "nginx",
       {"show", "--property=LoadState", "--value", "--", "nginx.service"},
       "-V"},
      {"no systemctl", true, "", std::nullopt, "nginx", {}, "-V"},
      {"no service manager, master died", false, "", gone, "nginx", {}, ""},
      {"no service manager, pid taken by another process", false, "", stranger, "nginx", {}, ""},
      {"no service manager, stopped by hand", false, "", std::nullopt, "nginx", {}, "-V"},
      {"no service manager, the host went down",
       false,
       "",
       std::nullopt,
       "nginx",
       {},
       "",
       "b-1",
       "b-2"},
      {"no service manager, the host went down, the master runs again",
       false,
       "",
       master,
       "nginx",
       {},
       "-s",
       "b-1",
       "b-2"},
      {"no unit of its own, the host went down",
       true,
       "not-found",
       std::nullopt,
       "nginx",
       {"show", "--property=LoadState", "--value", "--", "nginx.service"},
       "",
       "b-1",
       "b-2"},
      // Where systemd runs the services it decides about nginx at boot.
      {"unit stopped, the host went down",
       true,
       "inactive",
       std::nullopt,
       "nginx",
       {"is-active", "--", "nginx.service"},
       "-V",
       "b-1",
       "b-2"},
      {"no service manager, a journal without its boot",
       false,
       "",
       std::nullopt,
       "nginx",
       {},
       "-V",
       "",
       "b-2"},
      {"no service manager, the boot cannot be read",
       false,
       "",
       std::nullopt,
       "nginx",
       {},
       "-V",
       "b-1",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's programs at paths of their own, so that runs are told apart.
    const std::string bin = root_.Sub(fmt::format("bin{}/{}", &c - cases.data(), c.bin));
    AddFakeNginx(test_.programs, bin, nginx_);
    nginx_.version =
        "nginx version: nginx/1.22.1\nconfigure arguments: --pid-path=" + pid_file + "\n";
    const std::string systemctl = root_.Sub(fmt::format("bin{}/systemctl", &c - cases.data()));
    if (!c.unit_state.empty()) FakeSystemctl(systemctl, c.unit_state);
    ::unlink(pid_file.c_str());
    if (c.pid) {
      ASSERT_TRUE(WriteFileInPlace(pid_file, std::to_string(*c.pid) + "\n", 0644));
    }
    CutChange(c.boot_then);
    Deps deps = MakeDeps();
    ::unlink(deps.boot_id_file.c_str());
    if (!c.boot_now.empty()) {
      ASSERT_TRUE(WriteFileInPlace(deps.boot_id_file, c.boot_now + "\n", 0644));
    }
    deps.cfg.nginx.bin = bin;
    deps.reload_confirm_limit = std::chrono::milliseconds(20);  // the stand-in starts no workers
    if (c.systemd) deps.systemd_run_dir = root_.Sub("flags");
    log_text_.clear();
    ASSERT_TRUE(Applier(host_, std::move(deps)).recoverInterrupted(Context::Background()));
    EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
    const auto runs = RunsOf(test_.programs, bin);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().empty() ? "" : runs.back()[0], c.verb) << log_text_;
    const auto ctl = RunsOf(test_.programs, systemctl);
    if (c.systemctl.empty()) {
      EXPECT_TRUE(ctl.empty()) << log_text_;
    } else {
      ASSERT_FALSE(ctl.empty()) << log_text_;
      EXPECT_EQ(ctl.back(), c.systemctl) << log_text_;
    }
  }
  ::kill(master, SIGKILL);
  ::kill(stranger, SIGKILL);
  ::waitpid(master, nullptr, 0);
  ::waitpid(stranger, nullptr, 0);
}

// Arguments that would have nginx start a master of its own, as the
// agent's child, are refused before nginx runs with them.
TEST_F(ApplyTest, NginxArgumentsWithoutTheirVerbAreRefused) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("shop", 9001)).success);
  const std::size_t before = NginxRuns().size();
  cfg_.nginx.reload_args = {"-c", "/etc/nginx/nginx.conf"};
  auto r = Applier(host_, MakeDeps()).reloadNginx(Context::Background(), "r", "");
  EXPECT_FALSE(r.success);
  EXPECT_NE(
      r.detail.value("error", "").find("reload_args \"-c /etc/nginx/nginx.conf\" carry no -s"),
      std::string::npos)
      << r.detail.dump();
  cfg_.nginx.reload_args = {"-s", "reload"};
  cfg_.nginx.validate_args = {"-q", "-g", "daemon on;"};
  auto v = Applier(host_, MakeDeps()).validate(Context::Background(), "v", "");
  EXPECT_FALSE(v.success);
  EXPECT_EQ(v.detail["phase"], "validate");
  EXPECT_NE(v.detail.value("error", "").find("carry no -t or -T"), std::string::npos)
      << v.detail.dump();
  for (std::size_t i = before; i < NginxRuns().size(); ++i) {
    EXPECT_EQ(NginxRuns()[i], std::vector<std::string>{"-V"}) << "nginx ran with other flags";
  }
}

// A journal that cannot be read has lost its undo; the tree is still put
// back by the rule that holds without one, and the journal does not block
// every later apply.
TEST_F(ApplyTest, UnreadableJournalFallsBackToTheTreeRule) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001)).success);
  const std::string good = LiveSites();
  const std::string active = p_.ActiveGeneratedDir();
  ASSERT_EQ(::rename(active.c_str(), (active + ".old").c_str()), 0);
  ASSERT_TRUE(MkdirAll(active + "/openresty", 0755));
  ASSERT_TRUE(WriteFileInPlace(active + "/openresty/norvale_sites.conf", "# uncommitted\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(applyJournalPath(p_), "{\"committed\":", 0600));
  Applier a(host_, MakeDeps());
  ASSERT_TRUE(a.recoverInterrupted(Context::Background()));
  EXPECT_EQ(LiveSites(), good);
  EXPECT_FALSE(FileExists(applyJournalPath(p_)));
  EXPECT_NE(log_text_.find("apply: recover: apply journal"), std::string::npos) << log_text_;
  EXPECT_TRUE(ApplyBundle(SiteBundle("next", 9002)).success);
}

// A name in the certificate directory that links elsewhere: neither a
// failed nor a successful apply writes through it, and a failed one puts
// the link back.
TEST_F(ApplyTest, PlantedCertificateLinkIsNeverFollowed) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001)).success);
  ASSERT_TRUE(WriteFileInPlace(root_.Sub("victim"), "precious\n", 0644));
  ASSERT_EQ(::symlink(root_.Sub("victim").c_str(), (p_.CertsDir() + "/c1.crt").c_str()), 0);
  Flag("fail-t");
  auto r = ApplyBundle(SiteBundle("next", 9002, CertsSection(Pair("c1", "B"))));
  EXPECT_EQ(r.detail["phase"], "validate") << r.detail.dump();
  EXPECT_EQ(*ReadFile(root_.Sub("victim")), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat((p_.CertsDir() + "/c1.crt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  nginx_.flags.erase("fail-t");
  r = ApplyBundle(SiteBundle("next", 9002, CertsSection(Pair("c1", "B"))));
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(*ReadFile(root_.Sub("victim")), "precious\n");
  EXPECT_EQ(Cert("c1.crt"), "CERT B\n");
  ASSERT_EQ(::lstat((p_.CertsDir() + "/c1.crt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ApplyTest, ReloadFailureOnFirstApplyHasNothingToRollBack) {
  Flag("fail-reload");
  auto r = ApplyBundle(SiteBundle("shop", 9001));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "reload");
  EXPECT_EQ(r.detail["reload_output"], "reload refused\n");
  EXPECT_FALSE(r.detail.contains("rolled_back"));
  EXPECT_NE(LiveSites().find("shop.test"), std::string::npos);
  EXPECT_EQ(NginxVerbs(), (std::vector<std::string>{"-V", "-t", "-s"}));
}

TEST_F(ApplyTest, ReloadFailureRollsBackAndReloadsAgain) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("shop", 9001)).success);
  Flag("fail-reload");
  auto r = ApplyBundle(SiteBundle("next", 9002));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["rolled_back"], true);
  EXPECT_FALSE(r.detail.contains("rollback_reload_output"));
  EXPECT_EQ(NginxVerbs(), (std::vector<std::string>{"-V", "-t", "-s", "-V", "-t", "-s", "-s"}));
}

// A failing reload or probe puts the replaced pairs back once. When that
// restore cannot write a file, the journal stays for the recovery: no
// second restore, with nothing left to put back, may take it for done.
TEST_F(ApplyTest, ReplacedPairsArePutBackOnceAndAFailedRestoreKeepsTheJournal) {
  struct Case {
    std::string name;
    bool probe;
  };
  for (const Case& c : {Case{"reload", false}, Case{"probe", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A")))).success);
    const std::string crt = p_.CertsDir() + "/c1.crt";
    // While the new pair is live, something the agent cannot write over
    // takes the certificate's place.
    auto block_crt = [&] {
      std::filesystem::remove(crt);
      ASSERT_TRUE(MkdirAll(crt, 0755));
      ASSERT_TRUE(WriteFileInPlace(crt + "/held", "x", 0644));
    };
    if (c.probe) {
      cfg_.vhostctl.post_apply_probe_enabled = true;
      cfg_.vhostctl.post_apply_probe_command = {"/bin/false"};
      on_first_probe_ = block_crt;
    } else {
      Flag("fail-reload");
      nginx_.on_refused_reload = block_crt;
    }
    log_text_.clear();
    auto r = ApplyBundle(SiteBundle("next", 9002, CertsSection(Pair("c1", "B"))));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], c.name) << r.detail.dump();
    EXPECT_EQ(r.detail["rolled_back"], true);
    std::size_t restores = 0;
    for (std::size_t at = log_text_.find("restore replaced certificates"); at != std::string::npos;
         at = log_text_.find("restore replaced certificates", at + 1)) {
      ++restores;
    }
    EXPECT_EQ(restores, 1u) << log_text_;
    EXPECT_EQ(Cert("c1.key"), "KEY A\n");
    EXPECT_TRUE(FileExists(applyJournalPath(p_)));

    // Once the place is free again, the next apply's recovery puts the
    // certificate back before it goes on (here to fail its render).
    std::filesystem::remove_all(crt);
    cfg_.vhostctl.post_apply_probe_enabled = false;
    on_first_probe_ = nullptr;
    nginx_.on_refused_reload = nullptr;
    EXPECT_FALSE(ApplyBundle(R"({"sites":"not a record"})").success);
    EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
    EXPECT_FALSE(FileExists(applyJournalPath(p_)));
    probe_calls_ = 0;
  }
}

TEST_F(ApplyTest, ProbeRetriesThenRollsBack) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("shop", 9001)).success);
  cfg_.vhostctl.post_apply_probe_enabled = true;
  cfg_.vhostctl.post_apply_probe_command = {"/bin/false", "x"};
  auto r = ApplyBundle(SiteBundle("next", 9002));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "probe");
  EXPECT_EQ(r.detail["vhostctl_post_apply_probe_enabled"], true);
  EXPECT_EQ(r.detail["post_apply_probe_command"], Json::array({"/bin/false", "x"}));
  EXPECT_EQ(r.detail["post_apply_probe_output"], "probe says no");
  EXPECT_EQ(r.detail["post_apply_probe_attempts"], probe_calls_);
  EXPECT_GT(probe_calls_, 1);
  EXPECT_EQ(r.detail["rolled_back"], true);
  EXPECT_NE(LiveSites().find("shop.test"), std::string::npos);

  // An empty command skips the probe and the apply succeeds.
  cfg_.vhostctl.post_apply_probe_command.clear();
  r = ApplyBundle(SiteBundle("next", 9002));
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["post_apply_probe_skipped"], "empty_command");
  EXPECT_FALSE(r.detail.contains("post_apply_probe"));
}

TEST_F(ApplyTest, WithoutNginxValidationAndReloadAreSkipped) {
  cfg_.nginx.bin = root_.Sub("no/such/nginx");
  auto r = ApplyBundle(SiteBundle("shop", 9001));
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["validate_skipped"], true);
  EXPECT_EQ(r.detail["reload_skipped"], true);
  EXPECT_FALSE(r.detail.contains("nginx_bin"));
  EXPECT_NE(log_text_.find("skipped validate (no-op)"), std::string::npos);
  EXPECT_NE(log_text_.find("skipped reload (no-op)"), std::string::npos);
  EXPECT_NE(LiveSites().find("shop.test"), std::string::npos);
}

TEST_F(ApplyTest, ValidateChecksWithoutActivating) {
  ASSERT_TRUE(ApplyBundle(SiteBundle("shop", 9001)).success);
  const std::string live = LiveSites();
  const std::size_t applied_calls = NginxVerbs().size();
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(SiteBundle("next", 9002)), 0600));
  Applier a(host_, MakeDeps());
  auto r = a.validate(Context::Background(), "v1", "");
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail,
            Json({{"engine", "builtin"}, {"phase", "validate"}, {"validate_skipped", false}}));
  EXPECT_EQ(LiveSites(), live);

  Flag("fail-t");
  r = a.validate(Context::Background(), "v2", "");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "validate");
  EXPECT_EQ(r.detail["validate_output"], "nginx: [emerg] unknown directive \"bogus\"\n");
  EXPECT_EQ(r.detail["error"], r.detail["validate_output"]);
  EXPECT_EQ(LiveSites(), live);
  const auto verbs = NginxVerbs();
  EXPECT_EQ(std::vector<std::string>(verbs.begin() + applied_calls, verbs.end()),
            (std::vector<std::string>{"-V", "-t", "-V", "-t"}));
}

TEST_F(ApplyTest, CertRenew) {
  Applier a(host_, MakeDeps());
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(SiteBundle("shop", 9001)), 0600));
  auto r = a.certRenew(Context::Background(), "c", "");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail, Json({{"engine", "builtin"},
                            {"phase", "install"},
                            {"installed", nullptr},
                            {"note", "no certificates in bundle to deliver"}}));

  ASSERT_TRUE(WriteFileAtomic(
      p_.CurrentBundle(),
      Signed(SiteBundle("shop", 9001, CertsSection(Pair("c1", "A") + "," + Pair("a/b", "B")))),
      0600));
  r = a.certRenew(Context::Background(), "c", "");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "install");
  EXPECT_EQ(r.detail["error"], "cert \"a/b\": invalid or incomplete material");
  EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
  // Only asked where its pid file is, for the journal: nothing loaded.
  EXPECT_EQ(NginxVerbs(), (std::vector<std::string>{"-V"}));

  ASSERT_TRUE(WriteFileAtomic(
      p_.CurrentBundle(), Signed(SiteBundle("shop", 9001, CertsSection(Pair("c1", "B")))), 0600));
  r = a.certRenew(Context::Background(), "c", "");
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["installed"], Json::array({"c1"}));
  EXPECT_EQ(r.detail["reload_skipped"], false);
  EXPECT_EQ(r.detail["phase"], "reload");
  EXPECT_EQ(NginxRuns().back(), (std::vector<std::string>{"-s", "reload"}));
}

TEST_F(ApplyTest, HooksTakeOverTheCommands) {
  const std::string hooks = p_.HooksDir();
  ASSERT_TRUE(MkdirAll(hooks, 0755));
  ASSERT_EQ(::chmod(root_.etc().c_str(), 0755), 0);
  for (const char* name : {"reload_nginx", "apply_config"}) {
    ASSERT_TRUE(WriteFileAtomic(hooks + "/" + name, "#!/bin/sh\necho \"$NV_BUNDLE_PATH\"\n", 0755));
    // The hooks are the operator's programs: the host runs them for real.
    test_.programs.Answer(hooks + "/" + name, [](const Context& ctx, const exec::Spec& spec) {
      return exec::Run(ctx, spec);
    });
  }
  Applier a(host_, MakeDeps());
  auto r = a.reloadNginx(Context::Background(), "r1", "");
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["engine"], "hook");
  EXPECT_EQ(r.detail["output"], p_.CurrentBundle() + "\n");
  r = a.RunApply(Context::Background(), "a1", "null", "/some/bundle.json");
  EXPECT_EQ(r.detail["engine"], "hook");
  EXPECT_EQ(r.detail["output"], "/some/bundle.json\n");
  EXPECT_EQ(test_.programs.Lines(),
            (std::vector<std::string>{hooks + "/reload_nginx", hooks + "/apply_config"}));
}

// A certificate pair for CN=cn (no alternative names), as bundle JSON text.
std::string CnPair(std::string_view name, std::string_view cn) {
  auto key = crypto::GenerateEd25519();
  EXPECT_TRUE(key);
  const int64_t now = std::time(nullptr);
  auto cert = crypto::SelfSignedCertificate(key->get(), cn, now - 3600, now + 90 * 86400);
  EXPECT_TRUE(cert);
  Json item = {{"name", name},
               {"cert_pem", *crypto::CertificatePem(cert->get())},
               {"key_pem", *crypto::PrivateKeyPem(key->get())}};
  return item.dump();
}

TEST_F(ApplyTest, EngineChoice) {
  const std::string tls_site =
      R"({"proxy":{"upstreams":{"site":{"nodes":[{"host":"127.0.0.1","port":9001}]}}},
  "sites":{"enable":true,"items":[{"enable":true,"id":"s1","server_names":["s1.test"],
  "listen":[8080],"tls":{"enable":true,"certificate":"c"},
  "locations":[{"path":"/","handler":"proxy","upstream":"site"}]}]})" +
      CertsSection(CnPair("c", "other.test")) + "}";
  struct Case {
    std::string name;
    bool enabled;
    std::optional<bool> shadow;
    std::string bundle;  // empty: the stored bundle is not JSON
    bool fail_reload;
    bool want_success;
    std::string want_engine;
    std::string want_phase;
    std::vector<std::string> want_keys;
    std::vector<std::string> absent_keys;
    int want_reloads;
  };
  const std::vector<std::string> road = {"vhostctl_shadow_mode", "vhostctl_drift_policy",
                                         "vhostctl_writer", "vhostctl_certs",
                                         "vhostctl_drift_entries"};
  const std::vector<Case> cases = {
      {"disabled",
       false,
       std::nullopt,
       SiteBundle("a", 9001),
       false,
       true,
       "builtin",
       "reload",
       {},
       {"vhostctl_shadow", "vhostctl_writer", "vhostctl_fallback"},
       1},
      {"shadow by default",
       true,
       std::nullopt,
       SiteBundle("a", 9001),
       false,
       true,
       "builtin",
       "reload",
       {"vhostctl_shadow"},
       {"vhostctl_writer", "vhostctl_fallback"},
       1},
      {"shadow keeps a failure",
       true,
       true,
       SiteBundle("a", 9001),
       true,
       false,
       "builtin",
       "reload",
       {"vhostctl_shadow"},
       {"vhostctl_writer"},
       1},
      {"write",
       true,
       false,
       SiteBundle("a", 9001),
       false,
       true,
       "vhostctl",
       "reload",
       road,
       {"vhostctl_shadow", "vhostctl_fallback"},
       1},
      // The builtin apply had begun: no second run after its failed reload.
      {"write, reload fails",
       true,
       false,
       SiteBundle("a", 9001),
       true,
       false,
       "vhostctl",
       "reload",
       road,
       {"vhostctl_fallback"},
       1},
      {"write, unreadable bundle",
       true,
       false,
       "",
       false,
       false,
       "builtin",
       "render",
       {"vhostctl_fallback", "vhostctl_write_error"},
       {"vhostctl_writer"},
       0},
      {"write, certificate mismatch",
       true,
       false,
       tls_site,
       false,
       false,
       "vhostctl",
       "certs",
       {"vhostctl_certs", "certs_installed"},
       {"vhostctl_fallback"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    p_ = paths::Default();
    ASSERT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    FakeNginx nginx{.active = p_.ActiveGeneratedDir(), .reached = root.Sub("reached")};
    TestHost test;
    AddFakeNginx(test.programs, root.Sub("bin/nginx"), nginx);
    cfg_ = config::Default(p_);
    cfg_.nginx.bin = root.Sub("bin/nginx");
    cfg_.vhostctl.enabled = c.enabled;
    cfg_.vhostctl.shadow_mode = c.shadow;
    if (c.fail_reload) nginx.flags.insert("fail-reload");
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(),
                                c.bundle.empty() ? "not json" : Signed(c.bundle), 0600));
    // The live configuration names the node's earlier pair.
    ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
    ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/c.crt", "EARLIER CRT\n", 0644));
    ASSERT_TRUE(WriteFileInPlace(p_.CertsDir() + "/c.key", "EARLIER KEY\n", 0600));
    log_text_.clear();
    Applier a(Host{test.runner, WallClock(), test.files}, MakeDeps());
    auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
    EXPECT_EQ(r.success, c.want_success) << r.detail.dump();
    EXPECT_EQ(r.detail["engine"], c.want_engine) << r.detail.dump();
    EXPECT_EQ(r.detail["phase"], c.want_phase) << r.detail.dump();
    for (const auto& k : c.want_keys) EXPECT_TRUE(r.detail.contains(k)) << k;
    for (const auto& k : c.absent_keys) EXPECT_FALSE(r.detail.contains(k)) << k;
    int reloads = 0;
    for (const auto& call : RunsOf(test.programs, root.Sub("bin/nginx"))) {
      reloads += !call.empty() && call[0] == "-s";
    }
    EXPECT_EQ(reloads, c.want_reloads);

    if (c.name == "shadow by default") {
      // The active tree is what the apply just rendered: every parity holds.
      const Json& sh = r.detail["vhostctl_shadow"];
      EXPECT_EQ(sh["validation_parity"], Json({{"legacy_success", true},
                                               {"model_valid", true},
                                               {"cert_ok", true},
                                               {"match", true}}));
      EXPECT_EQ(sh["drift_parity"], Json({{"entries", 1}, {"blocking", false}, {"match", true}}));
      EXPECT_EQ(sh["render_parity"]["match"], true);
      EXPECT_EQ(sh["render_parity"]["active_hash"], sh["render_parity"]["desired_hash"]);
      EXPECT_GT(sh["render_parity"]["artifact_count"].get<int>(), 0);
      EXPECT_NE(log_text_.find("vhostctl shadow: validation_parity={cert_ok:true "),
                std::string::npos)
          << log_text_;
    }
    if (c.name == "shadow keeps a failure") {
      const Json& sh = r.detail["vhostctl_shadow"];
      EXPECT_EQ(sh["validation_parity"]["legacy_success"], false);
      EXPECT_EQ(sh["validation_parity"]["match"], false);
    }
    if (c.name == "write") {
      EXPECT_EQ(r.detail["vhostctl_drift_entries"], 1);
      EXPECT_EQ(r.detail["vhostctl_drift_policy"], "overwrite");
      EXPECT_EQ(r.detail["vhostctl_certs"], nullptr);
      EXPECT_EQ(r.detail["activated"], p_.ActiveGeneratedDir());
    }
    if (c.name == "write, unreadable bundle") {
      EXPECT_EQ(r.detail["vhostctl_write_error"], r.detail["error"]);
      EXPECT_NE(log_text_.find("vhostctl write apply failed (decode bundle"), std::string::npos)
          << log_text_;
    }
    if (c.name == "write, certificate mismatch") {
      EXPECT_EQ(r.detail["error"], "certificate validation failed");
      EXPECT_EQ(r.detail["vhostctl_certs"][0]["status"], "hostname_mismatch") << r.detail.dump();
      EXPECT_FALSE(FileExists(p_.ActiveGeneratedDir() + "/openresty/norvale_sites.conf"));
      EXPECT_EQ(ReadFile(p_.CertsDir() + "/c.crt").value_or(""), "EARLIER CRT\n");
      EXPECT_EQ(ReadFile(p_.CertsDir() + "/c.key").value_or(""), "EARLIER KEY\n");
    }
  }
}

// What the render leaves out is in the acknowledgement and the log, once per
// apply; the shadow render looks no name up again, and a committed apply
// leaves its answers for later renders.
TEST_F(ApplyTest, RenderWarningsReachTheAcknowledgement) {
  const std::string bundle =
      R"({"proxy":{"upstreams":{"site":{"nodes":[{"host":"gone.invalid"},
  {"host":"127.0.0.1","port":9001}]}}},
  "sites":{"enable":true,"items":[{"enable":true,"id":"s1","server_names":["s1.test","a..b"],
  "listen":[8080],"locations":[{"path":"/","handler":"proxy","upstream":"site"}]}]}})";
  const std::vector<std::string> want = {
      "nginxrender: upstream \"site\": node \"gone.invalid\": host does not resolve: lookup "
      "gone.invalid: no such host; node left out",
      "nginxrender: site \"s1\": server_names: \"a..b\": it holds an empty label; name left "
      "out"};
  struct Case {
    std::string name;
    std::optional<bool> shadow;  // vhost control off when unset
    bool fail;
  };
  const std::vector<Case> cases = {
      {"builtin", std::nullopt, false},
      {"shadow", true, false},
      {"write mode", false, false},
      {"failed apply", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(nginxrender::HostDecisionsFile(p_));
    nginx_.flags.erase("fail-t");
    if (c.fail) Flag("fail-t");
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    cfg_.vhostctl.enabled = c.shadow.has_value();
    cfg_.vhostctl.shadow_mode = c.shadow;
    std::vector<std::string> asked;
    Deps d = MakeDeps();
    d.resolve_host = [&](const Context&,
                         const std::string& host) -> Result<std::vector<std::string>> {
      asked.push_back(host);
      if (host.ends_with(".invalid")) return Fail(Errorf("lookup {}: no such host", host));
      return std::vector<std::string>{"192.0.2.1"};
    };
    log_text_.clear();
    Applier a(host_, std::move(d));
    auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
    EXPECT_EQ(r.success, !c.fail) << r.detail.dump();
    EXPECT_EQ(r.detail["warnings"], Json(want)) << r.detail.dump();
    EXPECT_EQ(asked, std::vector<std::string>{"gone.invalid"});
    for (const auto& w : want) {
      const std::size_t at = log_text_.find("apply_config: " + w + "\n");
      EXPECT_NE(at, std::string::npos) << log_text_;
      EXPECT_EQ(log_text_.find(w, at + w.size()), std::string::npos) << "logged twice\n"
                                                                     << log_text_;
    }
    // The active tree is this bundle's (a failed apply leaves the earlier
    // row's, rendered from the same bundle): the shadow, deciding as the
    // apply did without a lookup, renders it byte for byte.
    if (c.shadow == true) {
      EXPECT_EQ(r.detail["vhostctl_shadow"]["render_parity"]["match"], true)
          << r.detail["vhostctl_shadow"].dump();
    }
    // Only a committed apply records its answers.
    nginxrender::HostDecisions recorded;
    if (!c.fail) {
      recorded["gone.invalid"].problem = "host does not resolve: lookup gone.invalid: no such host";
    }
    EXPECT_EQ(nginxrender::LoadHostDecisions(p_), recorded);
  }
}

// A stop (or the command's deadline) while the render's upstream names are
// looked up ends the lookups with the apply, and the apply with them: no
// lookup outlives it, no name it cut short becomes a node left out, and
// nothing is switched or committed, least of all where no nginx runs (no
// failing run of it would stop the switch). A stop after the render, while
// the node's name is looked up, stops it all the same.
TEST_F(ApplyTest, AStopDuringTheLookupsFailsTheApplyAndChangesNothing) {
  cfg_.nginx.bin = root_.Sub("no/such/nginx");
  auto site = [](const std::string& nodes) {
    return R"({"proxy":{"upstreams":{"site":{"nodes":[)" + nodes + R"(]}}},
  "sites":{"enable":true,"items":[{"enable":true,"id":"s1","server_names":["s1.test"],
  "listen":[8080],"locations":[{"path":"/","handler":"proxy","upstream":"site"}]}]}})";
  };
  auto first = ApplyBundle(site(R"({"host":"127.0.0.1","port":9001})"));
  ASSERT_TRUE(first.success) << first.detail.dump();
  ASSERT_EQ(first.detail["reload_skipped"], true);
  const std::string live =
      ReadFile(p_.ActiveGeneratedDir() + "/openresty/norvale_http.conf").value();
  std::string nodes;
  for (int i = 0; i < 4; ++i) {
    nodes += fmt::format(R"({}{{"host":"origin{}.test"}})", i == 0 ? "" : ",", i);
  }
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(site(nodes)), 0600));
  struct Case {
    std::string name;
    enum { kStop, kDeadline, kStopAtIdentity } how;
    std::string error;
  };
  for (const Case& c :
       {Case{"stopped", Case::kStop, "context canceled"},
        Case{"deadline", Case::kDeadline, "context deadline exceeded"},
        Case{"stopped after the render", Case::kStopAtIdentity, "context canceled"}}) {
    SCOPED_TRACE(c.name);
    // The fallback pair is made again, so the node's name is looked up.
    std::filesystem::remove(p_.CertsDir() + "/node-fallback.crt");
    const Context apply_ctx =
        c.how == Case::kDeadline ? Context::Background().WithTimeout(std::chrono::milliseconds(300))
                                 : Context::Background().WithCancel();
    std::mutex mu;
    std::vector<Context> lookups;  // every lookup's context, to ask once the apply is over
    Deps d = MakeDeps();
    d.resolve_host = [&](const Context& ctx,
                         const std::string& host) -> Result<std::vector<std::string>> {
      {
        std::lock_guard lk(mu);
        lookups.push_back(ctx);
        if (c.how == Case::kStop && lookups.size() == 2) apply_ctx.Cancel();
      }
      if (c.how == Case::kStopAtIdentity) return std::vector<std::string>{"192.0.2.1"};
      ctx.Wait();  // a resolver that never answers
      return Fail(Wrap(*ctx.Err(), "lookup {}", host));
    };
    d.identity.resolver = [&](const Context& ctx, const std::string&) {
      if (c.how == Case::kStopAtIdentity) apply_ctx.Cancel();
      return ctx.Done() ? Result<std::vector<std::string>>(Fail(*ctx.Err()))
                        : Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.7"});
    };
    Applier a(host_, std::move(d));
    auto r = a.RunApply(apply_ctx, "c1", "{}", p_.CurrentBundle());
    EXPECT_FALSE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["phase"], c.how == Case::kStopAtIdentity ? "certs" : "render")
        << r.detail.dump();
    EXPECT_TRUE(r.detail.value("error", "").ends_with(c.error)) << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("warnings")) << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("activated")) << r.detail.dump();
    EXPECT_EQ(log_text_.find("left out"), std::string::npos) << log_text_;
    for (const Context& l : lookups) EXPECT_TRUE(l.Done()) << "a lookup outlived the apply";
    EXPECT_EQ(ReadFile(p_.ActiveGeneratedDir() + "/openresty/norvale_http.conf").value_or(""),
              live);
    EXPECT_FALSE(FileExists(p_.ActiveGeneratedDir() + ".old"));
    EXPECT_TRUE(nginxrender::LoadHostDecisions(p_).empty()) << "the first tree named no host";
    EXPECT_FALSE(FileExists(p_.CertsDir() + "/node-fallback.crt"))
        << "no pair for a name a stop cut short";
  }
}

// A blocklist that holds the node's own address: the apply leaves it out of
// the deny rules, and every render compared with what it wrote leaves it
// out too, as the apply recorded, whatever the host holds when comparing.
// A hand edit still differs.
TEST_F(ApplyTest, ComparingRendersLeaveOutWhatTheApplyLeftOut) {
  const std::string bundle = SiteBundle("s1", 9001, R"(,"blocklists":{"enable":true,"items":[
      {"enable":true,"cidr":"10.9.0.2"},{"enable":true,"cidr":"198.51.100.7"}]})");
  cfg_.vhostctl.enabled = true;
  cfg_.vhostctl.shadow_mode = true;
  const std::vector<IPPrefix> applied = {*ParsePrefix("10.9.0.0/24"), *ParsePrefix("2001:db8::7")};
  std::vector<IPPrefix> host = applied;
  int host_reads = 0;
  auto deps = [&] {
    Deps d = MakeDeps();
    d.never_deny = [&](const Context&) {
      ++host_reads;
      return host;
    };
    return d;
  };
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
  Applier a(host_, deps());
  auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(host_reads, 1);
  const std::string server_conf = p_.ActiveGeneratedDir() + "/openresty/norvale_server.conf";
  const std::string live = ReadFile(server_conf).value_or("");
  EXPECT_NE(live.find("deny 198.51.100.7;\n"), std::string::npos) << live;
  EXPECT_EQ(live.find("10.9.0.2"), std::string::npos) << live;
  EXPECT_EQ(r.detail["vhostctl_shadow"]["render_parity"]["match"], true)
      << r.detail["vhostctl_shadow"].dump();
  EXPECT_EQ(LoadNeverDeny(p_), applied);

  auto policy = loadPolicy(p_.CurrentBundle());
  ASSERT_TRUE(policy) << policy.error().message();
  // Every file the comparing render gives is the live one, byte for byte.
  auto same_as_live = [&] {
    auto art = RenderAsCommitted(*policy, p_, cfg_.ResolvedNginx(p_), false, host_.clock);
    EXPECT_TRUE(art) << art.error().message();
    if (!art) return false;
    bool same = true;
    for (const auto& f : art->Files) {
      const bool equal = ReadFile(p_.ActiveGeneratedDir() + "/" + f.Path).value_or("") == f.Content;
      EXPECT_TRUE(equal || f.Path == "openresty/norvale_server.conf") << f.Path;
      same = same && equal;
    }
    return same;
  };
  auto parity = [&] {
    Applier later(host_, deps());
    auto j = later.shadowRenderParity(*policy);
    EXPECT_TRUE(j) << j.error().message();
    return j && (*j)["match"] == true;
  };
  // The node's addresses moved since: another apply's business, not drift.
  host = {*ParsePrefix("10.20.0.0/24")};
  EXPECT_TRUE(same_as_live());
  EXPECT_TRUE(parity());
  EXPECT_EQ(host_reads, 1) << "a comparison read the host";
  // An apply on the moved host that fails leaves the tree and its record.
  Flag("fail-t");
  Applier failing(host_, deps());
  r = failing.RunApply(Context::Background(), "c2", "{}", p_.CurrentBundle());
  ASSERT_FALSE(r.success) << r.detail.dump();
  EXPECT_EQ(host_reads, 2);
  EXPECT_EQ(ReadFile(server_conf).value_or(""), live);
  EXPECT_EQ(r.detail["vhostctl_shadow"]["render_parity"]["match"], true)
      << r.detail["vhostctl_shadow"].dump();
  EXPECT_EQ(LoadNeverDeny(p_), applied);
  EXPECT_TRUE(same_as_live());

  ASSERT_TRUE(WriteFileInPlace(server_conf, live + "deny 203.0.113.9;\n", 0644));
  EXPECT_FALSE(same_as_live());
  EXPECT_FALSE(parity());
}

// The record reads back as the apply kept it, whole networks of either
// family included (a host that could not be read left every deny out); a
// record that does not read whole is no record.
TEST(NeverDenyRecord, ReadsBackWholeOrNotAtAll) {
  testing::TempRoot root;
  const paths::Paths p{root.etc(), root.var()};
  const std::vector<IPPrefix> kept = {*ParsePrefix("10.9.0.2"), *ParsePrefix("10.9.0.0/24"),
                                      *ParsePrefix("2001:db8::/64"), *ParsePrefix("0.0.0.0/0"),
                                      *ParsePrefix("::/0")};
  ASSERT_TRUE(SaveNeverDeny(DiskWriter(), p, kept));
  EXPECT_EQ(LoadNeverDeny(p), kept);
  ASSERT_TRUE(SaveNeverDeny(DiskWriter(), p, {}));
  EXPECT_TRUE(LoadNeverDeny(p).empty());
  for (const char* text : {
           R"({"never_deny":["10.9.0.2","10.9.0.0/33"]})",
           R"({"never_deny":["10.9.0.2",7]})",
           R"({"never_deny":"10.9.0.2"})",
           R"(["10.9.0.2"])",
           R"({"never_deny":["10.9.0.2")",
       }) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFileAtomic(NeverDenyFile(p), text, 0644));
    EXPECT_TRUE(LoadNeverDeny(p).empty());
  }
}

// A host read that fails during an apply (`ip` or `ss` failed or ran out of
// time) cannot tell the node's own addresses from the blocklist's: the apply
// refuses to commit rather than leave every entry out, and the live tree and
// its record stay as they were. Without deny entries the host is not read.
TEST_F(ApplyTest, UnreadableHostRefusesTheCommitOnlyWhenThereAreDenyEntries) {
  const std::string with_entries = SiteBundle("s1", 9001, R"(,"blocklists":{"enable":true,"items":[
      {"enable":true,"cidr":"198.51.100.7"},{"enable":true,"cidr":"203.0.113.0/24"}]})");
  const std::string disabled = SiteBundle("s1", 9001, R"(,"blocklists":{"enable":false,"items":[
      {"enable":true,"cidr":"198.51.100.7"}]})");
  const std::string server_conf = p_.ActiveGeneratedDir() + "/openresty/norvale_server.conf";
  bool readable = true;
  int host_reads = 0;
  auto deps = [&] {
    Deps d = MakeDeps();
    d.never_deny = [&](const Context&) {
      ++host_reads;
      return readable ? HostNeverDeny({*ParsePrefix("10.9.0.0/24")})
                      : HostNeverDeny::Unreadable(Error("ip -j addr: timed out"));
    };
    return d;
  };
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(with_entries), 0600));
  {
    Applier a(host_, deps());
    auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
    ASSERT_TRUE(r.success) << r.detail.dump();
  }
  const std::string live = ReadFile(server_conf).value_or("");
  ASSERT_NE(live.find("deny 198.51.100.7;"), std::string::npos) << live;

  readable = false;
  const std::string second = SiteBundle("s1", 9002, R"(,"blocklists":{"enable":true,"items":[
      {"enable":true,"cidr":"198.51.100.8"}]})");
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(second), 0600));
  {
    Applier a(host_, deps());
    auto r = a.RunApply(Context::Background(), "c2", "{}", p_.CurrentBundle());
    EXPECT_FALSE(r.success) << "committed a blocklist the host was not read to judge";
    EXPECT_NE(r.detail.dump().find("the host was not read to judge the blocklist"),
              std::string::npos)
        << r.detail.dump();
    EXPECT_NE(r.detail.dump().find("timed out"), std::string::npos) << r.detail.dump();
  }
  EXPECT_EQ(ReadFile(server_conf).value_or(""), live);
  EXPECT_EQ(LoadNeverDeny(p_), std::vector<IPPrefix>{*ParsePrefix("10.9.0.0/24")});
  EXPECT_EQ(host_reads, 2);

  // Nothing to deny: nothing to judge, the host is not read.
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(disabled), 0600));
  {
    Applier a(host_, deps());
    auto r = a.RunApply(Context::Background(), "c3", "{}", p_.CurrentBundle());
    EXPECT_TRUE(r.success) << r.detail.dump();
  }
  EXPECT_EQ(host_reads, 2);
  EXPECT_TRUE(LoadNeverDeny(p_).empty());
}

// The records of what the render read besides the bundle travel in the tree
// the apply swaps in: one that cannot be written fails the apply before the
// switch, the live tree and its records stay the earlier apply's, and
// comparisons still find that tree unchanged.
TEST_F(ApplyTest, RecordThatCannotBeWrittenFailsTheApplyAndLeavesTheTree) {
  auto bundle_with = [&](const char* extra) {
    return SiteBundle("s1", 9001,
                      fmt::format(R"(,"blocklists":{{"enable":true,"items":[
      {{"enable":true,"cidr":"10.9.0.2"}},{{"enable":true,"cidr":"{}"}}]}})",
                                  extra));
  };
  std::vector<IPPrefix> host = {*ParsePrefix("10.9.0.0/24")};
  auto deps = [&] {
    Deps d = MakeDeps();
    d.never_deny = [&](const Context&) { return host; };
    return d;
  };
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle_with("198.51.100.7")), 0600));
  {
    Applier a(host_, deps());
    auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
    ASSERT_TRUE(r.success) << r.detail.dump();
  }
  const std::string server_conf = p_.ActiveGeneratedDir() + "/openresty/norvale_server.conf";
  const std::string live = ReadFile(server_conf).value_or("");
  auto policy = loadPolicy(p_.CurrentBundle());
  ASSERT_TRUE(policy) << policy.error().message();
  // The node moved; the next apply's records cannot be written.
  host = {*ParsePrefix("10.20.0.0/24")};
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle_with("198.51.100.8")), 0600));
  for (std::string_view record : {kNeverDenyRecord, nginxrender::kHostDecisionsRecord}) {
    SCOPED_TRACE(record);
    test_.files.FailPath(JoinPath({p_.PendingGeneratedDir(), record}), Error("write: disk full"));
    Applier b(host_, deps());
    auto r = b.RunApply(Context::Background(), "c2", "{}", p_.CurrentBundle());
    test_.files.Heal();
    EXPECT_FALSE(r.success) << "applied without its record: " << r.detail.dump();
    EXPECT_NE(r.detail.dump().find("disk full"), std::string::npos) << r.detail.dump();
    EXPECT_EQ(ReadFile(server_conf).value_or(""), live);
    EXPECT_EQ(LoadNeverDeny(p_), std::vector<IPPrefix>{*ParsePrefix("10.9.0.0/24")});
    auto art = RenderAsCommitted(*policy, p_, cfg_.ResolvedNginx(p_), false, host_.clock);
    ASSERT_TRUE(art) << art.error().message();
    std::set<std::string> records;
    for (const auto& f : art->Files) {
      if (f.Path == kNeverDenyRecord || f.Path == nginxrender::kHostDecisionsRecord) {
        records.insert(f.Path);
      }
      EXPECT_EQ(ReadFile(p_.ActiveGeneratedDir() + "/" + f.Path).value_or(""), f.Content)
          << f.Path << ": untouched tree reads as drifted";
    }
    EXPECT_EQ(records.size(), 2u) << "the comparing render leaves a record out of drift";
  }
}

// The records are read on the agent's loop (drift, parity): whatever stands
// at their paths (a FIFO, a link, a device, a huge file) is refused without
// blocking or following it, and reads as no record.
TEST(CommittedRecords, OnlyASmallRegularFileIsRead) {
  struct Reader {
    const char* name;
    std::function<std::string(const paths::Paths&)> path;
    std::function<bool(const paths::Paths&)> empty;
  };
  const Reader readers[] = {
      {"never-deny", [](const paths::Paths& p) { return NeverDenyFile(p); },
       [](const paths::Paths& p) { return LoadNeverDeny(p).empty(); }},
      {"upstream hosts", [](const paths::Paths& p) { return nginxrender::HostDecisionsFile(p); },
       [](const paths::Paths& p) { return nginxrender::LoadHostDecisions(p).empty(); }},
  };
  enum class Plant { kFifo, kLinkToGood, kDevice, kHuge };
  for (const Reader& reader : readers) {
    for (Plant plant : {Plant::kFifo, Plant::kLinkToGood, Plant::kDevice, Plant::kHuge}) {
      SCOPED_TRACE(fmt::format("{} {}", reader.name, static_cast<int>(plant)));
      testing::TempRoot root;
      const paths::Paths p{root.etc(), root.var()};
      const std::string at = reader.path(p);
      ASSERT_TRUE(MkdirAll(std::filesystem::path(at).parent_path().string(), 0755));
      // A well-formed record elsewhere: only the way to it is wrong.
      const std::string good = root.var() + "/good.json";
      ASSERT_TRUE(
          WriteFileAtomic(good, R"({"never_deny":["10.9.0.2"],"bad.example":"refused"})", 0644));
      switch (plant) {
        case Plant::kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
        case Plant::kLinkToGood:
          ASSERT_EQ(::symlink(good.c_str(), at.c_str()), 0);
          break;
        case Plant::kDevice:  // endless, as /dev/zero is
          ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, ::makedev(1, 5)), 0);
          break;
        case Plant::kHuge: {
          std::string huge = R"({"never_deny":["10.9.0.2"],"bad.example":")";
          huge.append(std::size_t{8} << 20, 'x');
          huge += "\"}";
          ASSERT_TRUE(WriteFileAtomic(at, huge, 0644));
          break;
        }
      }
      auto read = std::async(std::launch::async, [&] { return reader.empty(p); });
      const bool returned = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      if (!returned) {
        // Release the reader so the test ends.
        int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      EXPECT_TRUE(returned) << "the reader blocked";
      EXPECT_TRUE(read.get());
    }
  }
}

// A pair for cn as PEM texts; its key is the key of another certificate
// when mismatched.
std::pair<std::string, std::string> PemPair(std::string_view cn, bool mismatched) {
  auto key = crypto::GenerateEd25519();
  auto other = crypto::GenerateEd25519();
  const int64_t now = std::time(nullptr);
  auto cert = crypto::SelfSignedCertificate(key->get(), cn, now - 3600, now + 90 * 86400);
  return {*crypto::CertificatePem(cert->get()),
          *crypto::PrivateKeyPem(mismatched ? other->get() : key->get())};
}

// Shadow parity judges the bundle's own pairs, whatever the failed apply put
// back on disk, so that it says what write mode does with the same bundle.
TEST_F(ApplyTest, ShadowJudgesTheBundlesOwnPairs) {
  struct Case {
    std::string name;
    bool bundle_has_pair, bundle_pair_broken, disk_pair_broken, apply_fails;
    std::string want_status;
    bool want_match;
  };
  const std::vector<Case> cases = {
      {"broken bundle pair, failed apply, good pair restored", true, true, false, true,
       "key_mismatch", true},
      {"good bundle pair, failed apply, broken pair restored", true, false, true, true, "valid",
       false},
      {"good bundle pair over a broken one", true, false, true, false, "valid", true},
      {"no pair in the bundle: the disk's", false, false, true, true, "key_mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [disk_crt, disk_key] = PemPair("s1.test", c.disk_pair_broken);
    auto [crt, key] = PemPair("s1.test", c.bundle_pair_broken);
    std::string bundle =
        R"({"proxy":{"upstreams":{"site":{"nodes":[{"host":"127.0.0.1","port":9001}]}}},
  "sites":{"enable":true,"items":[{"enable":true,"id":"s1","server_names":["s1.test"],
  "listen":[8080],"tls":{"enable":true,"certificate":"c"},
  "locations":[{"path":"/","handler":"proxy","upstream":"site"}]}]})";
    if (c.bundle_has_pair) {
      bundle += CertsSection(Json({{"name", "c"}, {"cert_pem", crt}, {"key_pem", key}}).dump());
    }
    bundle += "}";
    ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    std::map<bool, Json> certs_by_mode;  // shadow (true) and write mode (false)
    for (bool shadow : {true, false}) {
      ASSERT_TRUE(MkdirAll(p_.CertsDir(), 0755));
      ASSERT_TRUE(WriteFileAtomic(p_.CertsDir() + "/c.crt", disk_crt, 0644));
      ASSERT_TRUE(WriteFileAtomic(p_.CertsDir() + "/c.key", disk_key, 0600));
      nginx_.flags.erase("fail-t");
      if (c.apply_fails) Flag("fail-t");
      cfg_.vhostctl.enabled = true;
      cfg_.vhostctl.shadow_mode = shadow;
      Applier a(host_, MakeDeps());
      auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
      if (shadow) {
        const Json& sh = r.detail["vhostctl_shadow"];
        EXPECT_EQ(r.success, !c.apply_fails) << r.detail.dump();
        EXPECT_EQ(sh["certs"][0]["status"], c.want_status) << sh.dump();
        EXPECT_EQ(sh["cert_blocking"], c.want_status != "valid");
        EXPECT_EQ(sh["validation_parity"]["match"], c.want_match) << sh.dump();
        certs_by_mode[true] = sh["certs"];
      } else {
        certs_by_mode[false] = r.detail["vhostctl_certs"];
      }
    }
    // The prediction: write mode's reports have the shadow's statuses.
    ASSERT_EQ(certs_by_mode[true].size(), certs_by_mode[false].size());
    for (std::size_t i = 0; i < certs_by_mode[true].size(); ++i) {
      EXPECT_EQ(certs_by_mode[true][i]["status"], certs_by_mode[false][i]["status"]);
      EXPECT_EQ(certs_by_mode[true][i]["errors"], certs_by_mode[false][i]["errors"]);
    }
  }
}

TEST_F(ApplyTest, ShadowWithUnreadableBundleRecordsOnlyTheError) {
  cfg_.vhostctl.enabled = true;
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), "not json", 0600));
  Applier a(host_, MakeDeps());
  auto r = a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
  EXPECT_FALSE(r.success);
  const Json& sh = r.detail["vhostctl_shadow"];
  EXPECT_EQ(sh.size(), 4u) << sh.dump();
  EXPECT_EQ(sh["writes"], false);
  EXPECT_EQ(sh["error"], r.detail["error"]);
  EXPECT_EQ(log_text_.find("vhostctl shadow:"), std::string::npos);
}

TEST(ParityHash, ActiveTreeHashesWholeFilesOfTheRendering) {
  testing::TempDir dir;
  const std::string big(70000, 'x');
  std::vector<nginxrender::File> files = {{"a.conf", "alpha"}, {"sub/big.conf", big}};
  EXPECT_EQ(hashActiveTree(dir.path(), files), "");  // no active tree yet
  ASSERT_TRUE(MkdirAll(dir.path() + "/sub", 0755));
  ASSERT_TRUE(WriteFileInPlace(dir.path() + "/a.conf", "alpha", 0644));
  ASSERT_TRUE(WriteFileInPlace(dir.path() + "/sub/big.conf", big, 0644));
  ASSERT_TRUE(WriteFileInPlace(dir.path() + "/stray.conf", "not rendered", 0644));
  const std::string desired = hashRenderOutput(files);
  EXPECT_EQ(desired.size(), 64u);
  EXPECT_EQ(hashActiveTree(dir.path(), files), desired);  // the stray file is not counted
  // A change past the first 64 KiB still shows.
  ASSERT_TRUE(WriteFileInPlace(dir.path() + "/sub/big.conf", big.substr(1) + "y", 0644));
  EXPECT_NE(hashActiveTree(dir.path(), files), desired);
  // A rendered file missing from the tree is skipped, so the hashes differ.
  ASSERT_TRUE(WriteFileInPlace(dir.path() + "/sub/big.conf", big, 0644));
  ASSERT_EQ(::unlink((dir.path() + "/a.conf").c_str()), 0);
  EXPECT_NE(hashActiveTree(dir.path(), files), desired);
  EXPECT_NE(hashActiveTree(dir.path(), files), "");
}

TEST(DetailErr, ReadsErrorThenPhase) {
  EXPECT_EQ(detailErr(nullptr), "unknown");
  EXPECT_EQ(detailErr(Json{{"error", "boom"}, {"phase", "render"}}), "boom");
  EXPECT_EQ(detailErr(Json{{"error", ""}, {"phase", "render"}}), "render");
  EXPECT_EQ(detailErr(Json{{"phase", ""}}), "");
  EXPECT_EQ(detailErr(Json{{"phase", 3}}), "failed");
  Json target = {{"phase", "reload"}};
  mergeDetail(target, Json{{"phase", "render"}, {"extra", 1}});
  EXPECT_EQ(target, Json({{"phase", "reload"}, {"extra", 1}}));
}

// ---- pairs cut in half ----

// Every change of certificate pairs outside an apply, each killed just
// before its key file is renamed into place (a crash between the two files
// of a pair): the certificate on disk is the new one and the key the old,
// which nginx cannot load. The recovery at the next start puts the pair
// back as it was, whole, and drops the journal; run again, the change
// installs the new pair whole.
TEST_F(ApplyTest, PairCutInHalfByACrashIsPutBackWhole) {
  const int64_t now = std::time(nullptr);
  auto [crt_a, key_a] = CertPemUntil("shop.test", now, now + 90 * 86400);
  auto [crt_b, key_b] = CertPemUntil("shop.test", now, now + 90 * 86400, true, "DNS:shop.test");
  const AcmeFakes certbot{.crt = crt_b, .key = key_b};
  AddFakeCertbot(test_.programs, certbot, root_.Sub("bin"));
  const Json item = {{"name", "c1"}, {"cert_pem", crt_b}, {"key_pem", key_b}};
  const std::string bundle =
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"shop","server_names":["shop.test"],
      "listen":[9001],"ssl_failover":true,"tls":{"enable":true}}]},"certificates":{"items":[)" +
      item.dump() + "]}}";
  auto acme = [&] {
    AcmeDeps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.resolver = [](const Context&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
    };
    return std::make_shared<Acme>(host_, std::move(d));
  };
  struct Case {
    const char* name;
    std::string pair;  // below the certificate directory, without .crt/.key
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"cert_renew", "c1",
       [&] {
         return Applier(host_, MakeDeps()).certRenew(Context::Background(), "r", "").success;
       }},
      {"acme_issue", "le/shop",
       [&] {
         return acme()->acmeIssue(Context::Background(), "i", R"({"site_id":"shop"})").success;
       }},
      {"failover renewal", "le/shop",
       [&] {
         return FailoverRenewer(acme()).MaybeRenewFailoverSites(Context::Background()).has_value();
       }},
  };
  ASSERT_TRUE(ApplyBundle(bundle).success);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crt = p_.CertsDir() + "/" + c.pair + ".crt";
    const std::string key = p_.CertsDir() + "/" + c.pair + ".key";
    ASSERT_TRUE(WriteFileAtomic(crt, crt_a, 0644) && WriteFileAtomic(key, key_a, 0600));
    pid_t child = ::fork();
    if (child == 0) {
      testhooks::SetBeforeAtomicRename([&](const std::string& path) {
        if (path == key) ::_exit(42);
        return true;
      });
      c.run();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "never reached the key";
    ASSERT_EQ(*ReadFile(crt), crt_b);
    ASSERT_EQ(*ReadFile(key), key_a);
    ASSERT_TRUE(FileExists(applyJournalPath(p_)));

    ASSERT_TRUE(Applier(host_, MakeDeps()).recoverInterrupted(Context::Background()));
    EXPECT_EQ(*ReadFile(crt), crt_a);
    EXPECT_EQ(*ReadFile(key), key_a);
    EXPECT_FALSE(FileExists(applyJournalPath(p_)));
    auto left = ReadDirSorted(DirOf(crt));
    ASSERT_TRUE(left);
    for (const auto& e : *left) {
      EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << "left behind: " << e.name;
    }

    EXPECT_TRUE(c.run());
    EXPECT_EQ(*ReadFile(crt), crt_b);
    EXPECT_EQ(*ReadFile(key), key_b);
    EXPECT_FALSE(FileExists(applyJournalPath(p_)));
  }
}

// A journal entry that cannot be put back (its directory is gone, or a
// directory stands where the file went) does not stop every later apply:
// what can go back does, what cannot is logged and reported with the apply
// that recovered, and the journal goes.
TEST_F(ApplyTest, RecoveryPutsBackWhatItCanAndGoesOn) {
  struct Case {
    const char* name;
    std::string path;  // of the entry that cannot go back
    std::function<void(const std::string&)> prepare;
  };
  const std::vector<Case> cases = {
      {"directory gone", p_.CertsDir() + "/gone/x.crt", [](const std::string&) {}},
      {"a directory where the file went", p_.CertsDir() + "/dir.crt",
       [](const std::string& path) { ASSERT_TRUE(MkdirAll(path + "/inner", 0755)); }},
  };
  ASSERT_TRUE(ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A")))).success);
  for (const auto& c : cases) {
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at start" : ", by the next apply"));
      c.prepare(c.path);
      ASSERT_TRUE(WriteFileAtomic(p_.CertsDir() + "/c1.crt", "CERT B\n", 0644));
      ApplyJournal j;
      j.undo.Add(
          {.prior = {
               .path = c.path, .kind = PriorEntry::Kind::kFile, .bytes = "old\n", .mode = 0644}});
      j.undo.Add({.prior = {.path = p_.CertsDir() + "/c1.crt",
                            .kind = PriorEntry::Kind::kFile,
                            .bytes = "CERT A\n",
                            .mode = 0644}});
      ASSERT_TRUE(keepApplyJournal(DiskWriter(), p_, j));
      log_text_.clear();
      if (at_start) {
        std::vector<std::string> not_restored;
        ASSERT_TRUE(
            Applier(host_, MakeDeps()).recoverInterrupted(Context::Background(), &not_restored));
        ASSERT_EQ(not_restored.size(), 1u);
        EXPECT_EQ(not_restored[0].rfind("could not put back " + c.path + ": ", 0), 0u)
            << not_restored[0];
        EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
        EXPECT_FALSE(FileExists(applyJournalPath(p_)));
      }
      auto r = ApplyBundle(SiteBundle("good", 9001, CertsSection(Pair("c1", "A"))));
      EXPECT_NE(log_text_.find("could not put back " + c.path), std::string::npos) << log_text_;
      EXPECT_TRUE(r.success) << r.detail.dump();
      EXPECT_EQ(r.detail.contains("recover_not_restored"), !at_start) << r.detail.dump();
      EXPECT_EQ(Cert("c1.crt"), "CERT A\n");
      EXPECT_FALSE(FileExists(applyJournalPath(p_)));
    }
  }
}

// The recovery removes the temporary files that cut writes left (some hold
// replaced private keys), and only those: regular files named as the writer
// names them, beside the agent's own files, in directories that are not
// links.
TEST_F(ApplyTest, RecoveryRemovesOnlyTheAgentsLeftoverTemporaries) {
  enum Kind { kFile, kLink, kDir };
  struct Case {
    std::string rel;  // below the node's root
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"etc/certs/.c1.key.tmp-k3x9q2m7ab", kFile, true},
      {"etc/certs/.c1.crt.tmp-0123456789", kFile, true},
      {"etc/certs/.node-fallback.key.tmp-abcdefghij", kFile, true},
      {"etc/certs/le/.shop.key.tmp-a1b2c3d4e5", kFile, true},
      {"var/.apply-journal.json.tmp-zz99yy88xx", kFile, true},
      {"var/bundles/.current.json.tmp-q1w2e3r4t5", kFile, true},
      {"etc/certs/c1.crt.restore-link", kLink, true},
      // Not the writer's names, not its files, or not files.
      {"etc/certs/.c1.key.tmp-K3X9Q2M7AB", kFile, false},
      {"etc/certs/.c1.key.tmp-k3x9q2m7a", kFile, false},
      {"etc/certs/.c1.key.tmp-k3x9q2m7abc", kFile, false},
      {"etc/certs/.notes.txt.tmp-k3x9q2m7ab", kFile, false},
      {"etc/certs/c1.key.tmp-k3x9q2m7ab", kFile, false},
      {"var/.agent.json.tmp-k3x9q2m7ab", kFile, false},
      {"etc/certs/.c2.key.tmp-k3x9q2m7ab", kLink, false},
      {"etc/certs/.c3.key.tmp-k3x9q2m7ab", kDir, false},
      {"etc/certs/c1.crt", kFile, false},
  };
  const std::string outside = root_.Write("outside/precious", "keep\n");
  for (const auto& c : cases) {
    const std::string path = root_.Sub(c.rel);
    ASSERT_TRUE(MkdirAll(DirOf(path), 0755));
    if (c.kind == kFile) {
      root_.Write(c.rel, "bytes", 0600);
    } else if (c.kind == kLink) {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    } else {
      ASSERT_TRUE(MkdirAll(path, 0700));
    }
  }
  ASSERT_TRUE(Applier(host_, MakeDeps()).recoverInterrupted(Context::Background()));
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat(root_.Sub(c.rel).c_str(), &st) != 0, c.removed) << c.rel;
  }
  EXPECT_EQ(*ReadFile(outside), "keep\n");

  // A certificate directory that is a link is not where the agent writes.
  root_.Write("outside/le/.shop.key.tmp-a1b2c3d4e5", "elsewhere");
  ASSERT_TRUE(std::filesystem::remove_all(p_.LetsEncryptCertDir()));
  ASSERT_EQ(::symlink(root_.Sub("outside/le").c_str(), p_.LetsEncryptCertDir().c_str()), 0);
  ASSERT_TRUE(Applier(host_, MakeDeps()).recoverInterrupted(Context::Background()));
  EXPECT_TRUE(FileExists(root_.Sub("outside/le/.shop.key.tmp-a1b2c3d4e5")));
  EXPECT_NE(log_text_.find("removed leftover temporary file " + p_.CertsDir() +
                           "/.c1.key.tmp-k3x9q2m7ab"),
            std::string::npos)
      << log_text_;
}

}  // namespace
}  // namespace nv::apply
