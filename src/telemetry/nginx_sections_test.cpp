#include "telemetry/nginx_config_section.h"

#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "apply/committed_render.h"
#include "base/crypto.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/time.h"
#include "nginxrender/render.h"
#include "telemetry/nginx_drift.h"
#include "telemetry/upstream_health.h"
#include "testing/captured_log.h"
#include "testing/netns.h"
#include "testing/tcp_stub.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using json::Json;
using std::chrono::seconds;

// A listening loopback socket; connections are accepted by the kernel's
// backlog, which is all a reachability probe needs.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class NginxSectionsTest : public ::testing::Test {
 protected:
  NginxSectionsTest() : p_{root_.etc(), root_.var()} { nginx_.Install("/bin/true"); }

  NginxSeams Deps() {
    NginxSeams d{.host = Host{nginx_, clock_, DiskWriter()}};
    d.p = p_;
    d.nginx.bin = "/bin/true";  // found; the fake runner answers for it
    d.nginx.summary_file = root_.Sub("var/telemetry/summary.json");
    d.nginx.stub_status_url = "";
    d.log = &log_;
    return d;
  }
  void WriteBundle(const std::string& policy) {
    root_.Write("var/bundles/current.json",
                R"({"config_version":"v1","bundle":)" + policy + R"(,"signature":""})");
  }
  static std::vector<endpoint::TelemetrySample> Upstream(const NginxSeams& d) {
    return UpstreamHealthSamples(Context(), "ts", d.p.CurrentBundle(),
                                 {d.probe, d.upstream_budget, d.upstream_parallel});
  }
  std::vector<std::string> Lines() { return captured_.Lines(); }
  std::vector<std::string> FirstArguments() const {
    std::vector<std::string> out;
    for (const auto& c : nginx_.Calls())
      out.push_back(c.spec.argv.size() > 1 ? c.spec.argv[1] : "");
    return out;
  }

  testing::TempRoot root_;
  paths::Paths p_;
  ManualClock clock_;
  // Runs of nginx: answers keyed by the first argument, success without
  // output otherwise.
  exec::FakeRunner nginx_;
  testing::CapturedLog captured_;
  Logger& log_ = captured_.logger();
};

TEST(UpstreamAddress, Table) {
  struct Case {
    nginxpolicy::ProxyNode node;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"https", "a.test", std::nullopt, std::nullopt, std::nullopt}, "a.test:443"},
      {{"HTTPS", "a.test", std::nullopt, std::nullopt, std::nullopt}, "a.test:80"},
      {{"http", "10.0.0.1", 8080, std::nullopt, false}, "10.0.0.1:8080"},
      {{"https", "2001:db8::1", 8443, std::nullopt, std::nullopt}, "[2001:db8::1]:8443"},
      {{"https", "", 443, std::nullopt, std::nullopt}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(upstreamAddress(c.node), c.want) << c.want;
}

TEST(ProbeSocket, UpRefusedAndResolved) {
  Listener open;
  auto up = probeSocket(Context(), "127.0.0.1:" + std::to_string(open.port()));
  EXPECT_TRUE(up.up);
  EXPECT_GT(up.latency_ms, 0);

  Listener closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  closed.Close();
  EXPECT_FALSE(probeSocket(Context(), refused).up);

  std::vector<std::string> asked;
  dnscheck::ResolveAddrs resolve = [&](const Context&, const std::string& host) {
    asked.push_back(host);
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  };
  // A name answering loopback leads to the node itself: never probed.
  EXPECT_FALSE(probeSocket(Context(), "origin.test:" + std::to_string(open.port()),
                           kUpstreamProbeLimit, resolve)
                   .up);
  EXPECT_EQ(asked, (std::vector<std::string>{"origin.test"}));
  dnscheck::ResolveAddrs fails = [](const Context&, const std::string& host) {
    return Result<std::vector<std::string>>(Fail(Error("lookup " + host + ": no such host")));
  };
  EXPECT_FALSE(probeSocket(Context(), "gone.test:80", kUpstreamProbeLimit, fails).up);
  EXPECT_FALSE(probeSocket(Context(), "no-port", kUpstreamProbeLimit, fails).up);
}

// A probe connects only where nginx may: an address of the node's inside,
// written in the policy or answered by a customer's name, counts as down
// without a connection, so the samples map nothing nginx could not reach.
TEST(ProbeSocket, NeverReachesTheNodesInside) {
  NV_RUN_IN_NETNS({
    ASSERT_EQ(std::system("ip addr add 169.254.169.254/32 dev lo"), 0);
    testing::TcpStub metadata(std::nullopt, "169.254.169.254", 80);
    testing::TcpStub status(std::nullopt, "127.0.0.1", 18101);
    testing::TcpStub backend;
    const std::string port = std::to_string(backend.port());
    const std::map<std::string, std::vector<std::string>> answers = {
        {"meta.test", {"169.254.169.254"}},
        {"mapped.test", {"::ffff:a9fe:a9fe"}},
        {"mixed.test", {"127.0.0.1", "169.254.169.254"}},
        {"self.test", {"127.0.0.1"}},
        {"origin.test", {"10.0.0.2"}},
    };
    dnscheck::ResolveAddrs resolve = [&](const Context&, const std::string& host) {
      auto a = answers.find(host);
      if (a == answers.end()) {
        return Result<std::vector<std::string>>(Fail(Error("lookup " + host + ": no such host")));
      }
      return Result<std::vector<std::string>>(a->second);
    };
    struct Case {
      std::string address;
      bool up;
    };
    const std::vector<Case> cases = {
        {"169.254.169.254:80", false},
        {"[::ffff:169.254.169.254]:80", false},
        {"127.0.0.1:18101", false},
        {"127.0.0.9:18101", false},
        {"meta.test:80", false},
        {"mapped.test:80", false},
        {"mixed.test:80", false},
        {"self.test:18101", false},
        {"self.test:" + port, false},
        // Written in the policy, a backend on the node is nginx's to reach.
        {"127.0.0.1:" + port, true},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(probeSocket(Context(), c.address, kUpstreamProbeLimit, resolve).up, c.up)
          << c.address;
    }
    EXPECT_EQ(metadata.Accepted(), 0);
    EXPECT_EQ(status.Accepted(), 0);
    EXPECT_TRUE(backend.WaitAccepted(1, std::chrono::seconds(5)));
    EXPECT_EQ(backend.Accepted(), 1);

    // A name answering a peer off the node is probed.
    bool up = false;
    const int peer = testing::RunOutsidePeer(
        {.host_if = "nvpr0", .peer_if = "nvpr1"},
        [] {
          testing::TcpStub origin(std::nullopt, "10.0.0.2", 8080);
          return origin.WaitAccepted(1, std::chrono::seconds(60)) ? 0 : 1;
        },
        [&] {
          if (!up) up = probeSocket(Context(), "origin.test:8080", kUpstreamProbeLimit, resolve).up;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    EXPECT_EQ(peer, 0);
    EXPECT_TRUE(up);
  });
}

TEST_F(NginxSectionsTest, UpstreamSamplesDedupAndLabels) {
  Listener open;
  Listener closed;
  const std::string up = "127.0.0.1:" + std::to_string(open.port());
  const std::string down = "127.0.0.1:" + std::to_string(closed.port());
  closed.Close();
  WriteBundle(R"({"proxy":{"enable":false,"upstreams":{
      "a":{"nodes":[{"host":"127.0.0.1","port":)" +
              std::to_string(open.port()) + R"(,"enable":false},{"host":""}]},
      "b":{"nodes":[{"host":"127.0.0.1","port":)" +
              std::to_string(open.port()) + R"(},{"host":"127.0.0.1","port":)" +
              std::to_string(closed.port()) + R"(}]}}}})");
  auto samples = Upstream(Deps());
  std::vector<std::string> got;
  for (const auto& s : samples) {
    got.push_back(s.name + " " + s.labels.at("socket").get<std::string>() + " " +
                  s.labels.at("upstream").get<std::string>() +
                  (s.name == "norvale_upstream_up" ? " " + json::FormatFloat(s.value) : ""));
    EXPECT_EQ(s.ts, "ts");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"norvale_upstream_up " + up + " a 1",
                                           "norvale_upstream_latency_ms " + up + " a",
                                           "norvale_upstream_up " + down + " b 0"}));

  WriteBundle(R"({"filter":{"enable":true}})");
  EXPECT_TRUE(Upstream(Deps()).empty());
  ASSERT_EQ(::unlink(p_.CurrentBundle().c_str()), 0);
  EXPECT_TRUE(Upstream(Deps()).empty());
}

TEST_F(NginxSectionsTest, UpstreamProbesShareOneBudgetInBoundedParallel) {
  std::string nodes;
  for (int i = 0; i < 40; ++i) {
    nodes += std::string(i ? "," : "") + R"({"host":"10.255.0.)" + std::to_string(i) + R"("})";
  }
  WriteBundle(R"({"proxy":{"upstreams":{"u":{"nodes":[)" + nodes + "]}}}}");
  auto d = Deps();
  d.upstream_budget = std::chrono::milliseconds(200);
  d.upstream_parallel = 4;
  std::atomic<int> running{0}, peak{0}, calls{0};
  // Every probe hangs until the cycle's budget ends, as unreachable
  // addresses do.
  d.probe = [&](const Context& ctx, const std::string&) {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    ctx.Wait();
    --running;
    return UpstreamProbe{};
  };
  auto samples = Upstream(d);
  ASSERT_EQ(samples.size(), 40u);
  for (const auto& s : samples) EXPECT_EQ(s.value, 0);
  EXPECT_LE(peak.load(), 4);
  // The first wave ate the whole budget; the rest were never started.
  EXPECT_LE(calls.load(), 4);
  EXPECT_EQ(running.load(), 0);
}

TEST(RedactPolicyJSON, SecretsGoLayoutStays) {
  auto got = RedactPolicyJSON(
      "{\n  \"anti_ddos\": {\n    \"enable\": true,\n    \"secret\": \"pow-s3cret\"\n  },\n"
      "  \"proxy\": {\"upstreams\": {\"u\": {\"nodes\": [{\"host\": \"h\", \"api_token\": \"t0k\", "
      "\"port\": 8080}]}}}\n}\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      "{\n  \"anti_ddos\": {\n    \"enable\": true,\n    \"secret\": \"[REDACTED]\"\n  },\n"
      "  \"proxy\": {\n    \"upstreams\": {\n      \"u\": {\n        \"nodes\": [\n          {\n"
      "            \"host\": \"h\",\n            \"api_token\": \"[REDACTED]\",\n"
      "            \"port\": 8080\n          }\n        ]\n      }\n    }\n  }\n}\n");
  EXPECT_FALSE(RedactPolicyJSON("{\"secret\": \"cut"));
}

constexpr std::string_view kPowSecret = "pow-s3cret-value";

std::string PolicyDoc(std::size_t pad = 0) {
  return R"({"anti_ddos":{"enable":true,"secret":")" + std::string(kPowSecret) +
         R"("},"filter":{"enable":true},"waf":{"enable":true,"mode":"block",)"
         R"("scopes":[{"enable":true,"scope":"site","target":"shop","mode":"detect"}]},)"
         R"("matchers":{"m":{"type":["uri"],"uri":{"operator":"prefix","value":")" +
         std::string(pad, 'x') + R"("}}}})";
}

TEST_F(NginxSectionsTest, ActiveConfigSection) {
  WriteBundle(PolicyDoc());
  auto policy = nginxpolicy::Parse(PolicyDoc());
  ASSERT_TRUE(policy) << policy.error().message();
  const std::string active = p_.ActiveGeneratedDir();
  auto opts = nginxrender::DefaultOptions(p_, "", "", clock_);
  auto art = nginxrender::Render(*policy, opts);
  ASSERT_TRUE(art) << art.error().message();
  for (const auto& f : art->Files) root_.Write("var/active/generated/" + f.Path, f.Content);

  nginx_.Answer("/bin/true -V",
                "nginx version: openresty\nconfigure arguments: --add-module=ModSecurity-nginx");
  nginx_.Answer("/bin/true -t", "nginx: [emerg] bad\n", 1);
  state::State st;
  st.AppliedVersion = "v1";
  bool modsec = true;
  Json s = ActiveConfigSection(Context(), Deps(), st, modsec);
  EXPECT_EQ(s["active_version"], "v1");
  EXPECT_EQ(s["desired_version"], "");
  EXPECT_EQ(s["present"], true);
  EXPECT_EQ(s["generated_at"].get<std::string>().size(), 20u);
  ASSERT_TRUE(s["files"].contains("lua-policy/policy.json"));
  EXPECT_EQ(s["files"].size(), 3u);
  EXPECT_EQ(s["waf"]["enable"], true);
  EXPECT_EQ(s["waf"]["mode"], "block");
  EXPECT_EQ(s["waf"]["scopes"][0]["target"], "shop");
  EXPECT_TRUE(s["waf"]["modsecurity_exceptions"].is_null());
  EXPECT_EQ(s["waf"]["modsecurity_module_available"], true);
  EXPECT_EQ(s["waf"]["modsecurity_enforcement"], "directives-rendered");
  EXPECT_EQ(s["waf"]["lua_filter_enforcement"], true);
  EXPECT_EQ(s["waf"]["reported_from_active_policy"], true);
  EXPECT_EQ(s["validate"],
            Json({{"status", "error"}, {"output", "nginx: [emerg] bad\n"}, {"bin", "/bin/true"}}));
  EXPECT_EQ(FirstArguments(), (std::vector<std::string>{"-V", "-t"}));
  // The proof-of-work secret never leaves.
  EXPECT_EQ(json::Encode(s).value().find(kPowSecret), std::string::npos);
  EXPECT_NE(s["files"]["lua-policy/policy.json"]["content"].get<std::string>().find("[REDACTED]"),
            std::string::npos);

  // A policy.json over 64 KiB is cut and gives no waf object; without nginx
  // the validation is skipped and the module is not available.
  root_.Write("var/active/generated/lua-policy/policy.json", PolicyDoc(70000));
  auto d = Deps();
  d.nginx.bin = "/nonexistent/nginx";
  Json big = ActiveConfigSection(Context(), d, st, modsec);
  EXPECT_EQ(big["files"]["lua-policy/policy.json"]["truncated"], true);
  // The matcher's value is no name or route: it stays on the node.
  EXPECT_EQ(big["files"]["lua-policy/policy.json"]["content"].get<std::string>().find("xxxx"),
            std::string::npos);
  EXPECT_FALSE(big.contains("waf"));
  EXPECT_EQ(big["validate"], Json({{"status", "skipped"}}));
}

// The active policy is parsed, masked and re-encoded once per version of
// the file, in the cycle's memo; what the section says is what it says
// without one, and a new version shows at once.
TEST_F(NginxSectionsTest, ActivePolicyIsReadOncePerVersion) {
  const std::string path = root_.Write("var/active/generated/lua-policy/policy.json", PolicyDoc());
  auto age = [&path] {
    const timespec t[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  age();
  state::State st;
  bool modsec = false;
  NginxSeams kept = Deps();
  kept.bundle = std::make_shared<CurrentBundle>();
  const Json first = ActiveConfigSection(Context(), kept, st, modsec);
  EXPECT_EQ(first, ActiveConfigSection(Context(), Deps(), st, modsec));
  EXPECT_EQ(first["waf"]["mode"], "block");
  EXPECT_EQ(first["waf"]["modsecurity_enforcement"], "requires-openresty-modsecurity-module");

  auto held = kept.bundle->ActivePolicy(path, [](const std::string&) -> Result<ActivePolicyFile> {
    ADD_FAILURE() << "the section did not keep the version it read";
    return ActivePolicyFile{};
  });
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->entry, first["files"]["lua-policy/policy.json"]);
  EXPECT_EQ(ActiveConfigSection(Context(), kept, st, modsec), first);

  std::string detect = PolicyDoc();
  detect.replace(detect.find(R"("mode":"block")"), 14, R"("mode":"detect")");
  ASSERT_TRUE(WriteFileInPlace(path, detect, 0644));
  age();
  const Json second = ActiveConfigSection(Context(), kept, st, modsec);
  EXPECT_EQ(second["waf"]["mode"], "detect");
  EXPECT_EQ(second, ActiveConfigSection(Context(), Deps(), st, modsec));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(
      ActiveConfigSection(Context(), kept, st, modsec)["files"].contains("lua-policy/policy.json"));
}

// nginx -T tests the configuration as -t does and dumps it only once the
// test passed: a validation due in the cycle of a passed dump is answered
// from it, and says what -t would have said. A failed dump (for the test's
// own words), one cut short, or a validation with arguments of its own
// still runs -t.
TEST_F(NginxSectionsTest, ValidationAnsweredFromTheCyclesDump) {
  exec::Output timed_out = exec::FakeRunner::Exited(0, "partial");
  timed_out.exit_code = -1;
  timed_out.error = Error("deadline", ErrorCode::kTimeout);
  exec::Output cut = exec::FakeRunner::Exited(0, "nginx: test is successful\n# configuration");
  cut.out_truncated = true;
  const std::string failed = "nginx: [emerg] unknown directive \"x\"\nnginx: test failed\n";
  struct Case {
    std::string name;
    exec::Output answer;  // to -T and -t alike
    std::vector<std::string> validate_args;
    bool tests_again;
  } cases[] = {
      {"passed", exec::FakeRunner::Exited(0, "nginx: test is successful\n"), {"-t"}, false},
      {"failed", exec::FakeRunner::Exited(1, failed), {"-t"}, true},
      {"timed out", timed_out, {"-t"}, true},
      {"output cut", cut, {"-t"}, true},
      {"arguments of its own", exec::FakeRunner::Exited(1, failed), {"-t", "-q"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec::FakeRunner nginx;
    nginx.Install("/bin/true");
    nginx.Answer("/bin/true -T", c.answer);
    nginx.Answer("/bin/true -t", c.answer);
    nginx.Answer("/bin/true -t -q", c.answer);
    NginxSeams d{.host = Host{nginx, clock_, DiskWriter()}};
    d.p = p_;
    d.nginx.bin = "/bin/true";
    d.nginx.validate_args = c.validate_args;
    d.log = &log_;
    bool modsec = false;
    const Json alone = ActiveConfigSection(Context(), d, state::State{}, modsec)["validate"];
    const std::size_t runs = nginx.Calls().size();
    std::optional<NginxDumpRun> dump;
    (void)VhostsSection(Context(), d, nullptr, &dump);
    ASSERT_TRUE(dump.has_value());
    const Json answered =
        ActiveConfigSection(Context(), d, state::State{}, modsec, nullptr, dump)["validate"];
    EXPECT_EQ(answered, alone);
    std::size_t tests = 0;
    const auto calls = nginx.Calls();
    for (std::size_t i = runs; i < calls.size(); ++i) {
      const auto& argv = calls[i].spec.argv;
      tests += argv.size() > 1 && argv[1] == "-t";
    }
    EXPECT_EQ(tests, c.tests_again ? 1u : 0u);
  }
}

// Runs kept across cycles are refreshed one a cycle as they near the bound;
// the validation, nearing its own, is answered from the dump of the cycle
// that refreshed -T rather than by -t in a later one. A validation of
// arguments of its own runs at its bound.
TEST_F(NginxSectionsTest, RefreshesSpreadAndTheValidationFollowsTheDump) {
  struct Case {
    std::vector<std::string> validate_args;
    int tests;  // validations run over ten minutes of cycles
  } cases[] = {{{"-t"}, 0}, {{"-t", "-q"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validate_args.size());
    exec::FakeRunner nginx;
    nginx.Install("/bin/true");
    nginx.Answer("/bin/true -T", exec::FakeRunner::Exited(0, "nginx: test is successful\n"));
    // Files the stamps read are older than this clock by more than a second.
    ManualClock clock{std::chrono::system_clock::now() + std::chrono::seconds(10)};
    NginxSeams d{.host = Host{nginx, clock, DiskWriter()}};
    d.p = p_;
    d.nginx.bin = "/bin/true";
    d.nginx.validate_args = c.validate_args;
    d.log = &log_;
    NginxCaches caches;
    int tests = 0;
    std::size_t most = 0;
    for (int cycle = 0; cycle <= 60; ++cycle) {
      const std::size_t before = nginx.Calls().size();
      caches.NewCycle();
      std::optional<NginxDumpRun> dump;
      (void)VhostsSection(Context(), d, &caches, &dump);
      bool modsec = false;
      (void)ActiveConfigSection(Context(), d, state::State{}, modsec, &caches, dump);
      const auto calls = nginx.Calls();
      for (std::size_t i = before; i < calls.size(); ++i) {
        const auto& argv = calls[i].spec.argv;
        tests += argv.size() > 1 && argv[1] == "-t";
      }
      if (cycle > 0) most = std::max(most, calls.size() - before);
      clock.Advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(tests, c.tests);
    EXPECT_EQ(most, 1u);
    // -T and -V were refreshed within every bound: three times each.
    EXPECT_GE(nginx.Calls().size(), 6u + static_cast<std::size_t>(c.tests));
  }
}

TEST_F(NginxSectionsTest, NeverAppliedNode) {
  bool modsec = true;
  Json c = ActiveConfigSection(Context(), Deps(), state::State{}, modsec);
  EXPECT_EQ(c["present"], false);
  EXPECT_FALSE(c.contains("files"));
  EXPECT_FALSE(c.contains("generated_at"));
  EXPECT_EQ(c["validate"]["status"], "ok");
  // Test arguments that would start a master instead are refused unrun.
  auto refusing = Deps();
  refusing.nginx.validate_args = {"-q", "-g", "daemon on;"};
  const std::size_t runs = nginx_.Calls().size();
  Json r = ActiveConfigSection(Context(), refusing, state::State{}, modsec);
  EXPECT_EQ(r["validate"]["status"], "error");
  EXPECT_NE(r["validate"]["output"].get<std::string>().find("carry no -t or -T"), std::string::npos)
      << r["validate"];
  for (std::size_t i = runs; i < nginx_.Calls().size(); ++i) {
    EXPECT_EQ(nginx_.Calls()[i].spec.argv.at(1), "-V") << "nginx ran with other flags";
  }
  Json d = ManualDriftSection(Deps(), modsec);
  EXPECT_EQ(json::Encode(d).value(),
            R"({"events":[],"present":false,"scan_root":")" + p_.ActiveGeneratedDir() + R"("})");
}

TEST_F(NginxSectionsTest, ManualDrift) {
  WriteBundle(PolicyDoc());
  auto policy = nginxpolicy::Parse(PolicyDoc());
  ASSERT_TRUE(policy);
  root_.Write("var/state/pow_secret", "node-secret\n", 0600);
  auto opts = nginxrender::DefaultOptions(p_, root_.Sub("var/telemetry/summary.json"),
                                          "/var/log/norvale/policy-events.jsonl", clock_);
  auto art = nginxrender::Render(*policy, opts);
  ASSERT_TRUE(art) << art.error().message();
  for (const auto& f : art->Files) root_.Write("var/active/generated/" + f.Path, f.Content);
  const NginxSeams seams = Deps();
  // Unchanged: no event.
  Json clean = ManualDriftSection(seams, false);
  EXPECT_EQ(clean["present"], true);
  EXPECT_EQ(clean["count"], 0) << clean.dump();

  root_.Write("var/active/generated/openresty/norvale_http.conf", "# edited by hand\n");
  root_.Write("var/active/generated/lua-policy/pow_gatekeeper_config.lua",
              "return { secret = \"" + std::string(kPowSecret) + "-edited\" }\n");
  root_.Write("var/active/generated/extra/manual.conf",
              "server { proxy_set_header Authorization \"Bearer abcdefabcdef0123456789\";\n"
              "  proxy_set_header Authorization \"Basic dXNlcjpwYXNzd29yZA==\";\n"
              "  proxy_set_header X-Api-Key \"k-drift-9\";\n"
              "  proxy_pass http://ops:pw-drift-9@10.0.0.9/; }\n");
  root_.Write("var/active/generated/extra/notes.txt", "stray\n");
  ASSERT_EQ(::unlink((p_.ActiveGeneratedDir() + "/lua-policy/norvale_policy.lua").c_str()), 0);

  Json s = ManualDriftSection(seams, false);
  ASSERT_EQ(s["count"], 3) << s.dump(2);
  const Json& manual = s["events"][0];
  EXPECT_EQ(manual["relative_path"], "extra/manual.conf");
  EXPECT_EQ(manual["origin"], "manual");
  EXPECT_FALSE(manual.contains("expected_excerpt"));
  EXPECT_EQ(manual["content_excerpt"],
            "server { proxy_set_header Authorization \"[REDACTED]\";\n"
            "  proxy_set_header Authorization \"[REDACTED]\";\n"
            "  proxy_set_header X-Api-Key \"[REDACTED]\";\n"
            "  proxy_pass http://[REDACTED]@10.0.0.9/; }\n");
  const Json& pow = s["events"][1];
  EXPECT_EQ(pow["relative_path"], "lua-policy/pow_gatekeeper_config.lua");
  EXPECT_EQ(pow["origin"], "generated");
  EXPECT_EQ(pow["content_excerpt"], "");
  EXPECT_EQ(pow["expected_excerpt"], "");
  const Json& http = s["events"][2];
  EXPECT_EQ(http["relative_path"], "openresty/norvale_http.conf");
  EXPECT_EQ(http["origin"], "generated");
  EXPECT_EQ(http["content_excerpt"], "# [REDACTED]\n") << "a comment is free text";
  EXPECT_EQ(http["path"], p_.ActiveGeneratedDir() + "/openresty/norvale_http.conf");
  EXPECT_EQ(http["size"], 17);
  EXPECT_EQ(http["hash"], "sha256:" + crypto::Sha256Hex("# edited by hand\n"));
  EXPECT_EQ(http["id"],
            manualDriftID("openresty/norvale_http.conf", crypto::Sha256("# edited by hand\n")));
  EXPECT_EQ(http["id"].get<std::string>().size(), std::string("nginx-drift-").size() + 24);
  EXPECT_FALSE(http["expected_excerpt"].get<std::string>().empty());
  EXPECT_EQ(json::Encode(s).value().find(kPowSecret), std::string::npos);
  EXPECT_EQ(json::Encode(s).value().find("node-secret"), std::string::npos);
  // Two cycles over unchanged files give the same ids.
  EXPECT_EQ(ManualDriftSection(seams, false)["events"], s["events"]);
}

// The inspection asks whether nginx has ModSecurity as the apply does:
// Debian's dynamic module shows only in the main configuration's load_module
// lines, never in -V. The expected tree then equals what the apply rendered.
TEST_F(NginxSectionsTest, ModSecurityDetectedAsTheApplyDetectsIt) {
  WriteBundle(PolicyDoc());
  auto policy = nginxpolicy::Parse(PolicyDoc());
  ASSERT_TRUE(policy);
  root_.Write("var/state/pow_secret", "node-secret\n", 0600);
  const std::string conf = root_.Sub("nginx/nginx.conf");
  struct Case {
    std::string name, version, main_conf;
    bool available;
  };
  const std::vector<Case> cases = {
      {"built in", "configure arguments: --add-module=ModSecurity-nginx", "events {}\n", true},
      {"dynamic module loaded", "configure arguments: --with-http_ssl_module",
       "load_module modules/ngx_http_modsecurity_module.so;\nevents {}\n", true},
      {"dynamic module loaded through an include", "configure arguments: --with-http_ssl_module",
       "include modules-enabled/*.conf;\nevents {}\n", true},
      {"not there", "configure arguments: --with-http_ssl_module", "events {}\n", false},
  };
  root_.Write("nginx/modules-enabled/50-mod-http-modsecurity.conf",
              "load_module modules/ngx_http_modsecurity_module.so;\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("nginx/nginx.conf", c.main_conf);
    nginx_.Answer("/bin/true -V", "nginx version: nginx/1.22.1\n" + c.version +
                                      " --prefix=" + root_.Sub("nginx") + " --conf-path=" + conf);
    // The tree as the apply renders it on this nginx.
    std::filesystem::remove_all(p_.ActiveGeneratedDir());
    auto opts =
        nginxrender::DefaultOptions(p_, root_.Sub("var/telemetry/summary.json"), "", clock_);
    opts.ModSecurityAvailable = c.available;
    opts.PowFallbackSecret = "node-secret";
    auto art = nginxrender::Render(*policy, opts);
    ASSERT_TRUE(art) << art.error().message();
    for (const auto& f : art->Files) root_.Write("var/active/generated/" + f.Path, f.Content);

    auto d = Deps();
    d.nginx.events_file = "";
    bool modsec = !c.available;
    Json a = ActiveConfigSection(Context(), d, state::State{}, modsec);
    EXPECT_EQ(a["waf"]["modsecurity_module_available"], c.available);
    EXPECT_EQ(modsec, c.available);
    Json drift = ManualDriftSection(d, modsec);
    EXPECT_EQ(drift["count"], 0) << drift.dump(2);
  }
}

// The drift render looks no host name up: what the last committed apply
// decided stands (the addresses it wrote in a name's place, or the name left
// out), and a name it never saw is written as the name (a real lookup of a
// .invalid name would fail).
TEST_F(NginxSectionsTest, DriftRenderUsesTheApplysHostAnswers) {
  const std::string doc = R"({"proxy":{"upstreams":{"a":{"nodes":[
      {"host":"gone.invalid"},{"host":"kept.invalid","port":81}]}}}})";
  WriteBundle(doc);
  struct Case {
    std::string name;
    nginxrender::HostDecisions recorded;
    bool gone_written, kept_written, kept_address_written;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", {}, true, true, false},
      {"one left out",
       {{"gone.invalid", {"host does not resolve", {}}}, {"kept.invalid", {}}},
       false,
       true,
       false},
      {"one written as its address",
       {{"gone.invalid", {"host does not resolve", {}}}, {"kept.invalid", {"", {"192.0.2.5"}}}},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(nginxrender::HostDecisionsFile(p_));
    if (!c.recorded.empty()) {
      ASSERT_TRUE(nginxrender::SaveHostDecisions(DiskWriter(), p_, c.recorded));
    }
    auto files = ExpectedGeneratedFiles(Deps(), false);
    const std::string http = files["openresty/norvale_http.conf"];
    ASSERT_FALSE(http.empty());
    EXPECT_EQ(http.find("server gone.invalid:80;") != std::string::npos, c.gone_written);
    EXPECT_EQ(http.find("server kept.invalid:81;") != std::string::npos, c.kept_written);
    EXPECT_EQ(http.find("server 192.0.2.5:81;") != std::string::npos, c.kept_address_written);
  }
}

// A blocklist holding the node's own address: the tree the apply wrote left
// it out of the deny rules, and the drift render leaves out what the apply
// recorded leaving out, not what the host holds now (nothing is read of it).
// Without a record, or after a hand edit, the file differs.
TEST_F(NginxSectionsTest, DriftRenderLeavesOutWhatTheApplyLeftOut) {
  const std::string doc = R"({"blocklists":{"enable":true,"items":[
      {"enable":true,"cidr":"10.9.0.2"},{"enable":true,"cidr":"198.51.100.7"}]}})";
  WriteBundle(doc);
  auto policy = nginxpolicy::Parse(doc);
  ASSERT_TRUE(policy);
  const std::vector<IPPrefix> applied = {*ParsePrefix("10.9.0.0/24")};
  auto opts = nginxrender::DefaultOptions(p_, root_.Sub("var/telemetry/summary.json"), "", clock_);
  opts.NeverDeny = applied;
  auto art = nginxrender::Render(*policy, opts);
  ASSERT_TRUE(art) << art.error().message();
  const std::string server = "openresty/norvale_server.conf";
  std::string written;
  for (const auto& f : art->Files) {
    root_.Write("var/active/generated/" + f.Path, f.Content);
    if (f.Path == server) written = f.Content;
  }
  ASSERT_NE(written.find("deny 198.51.100.7;"), std::string::npos) << written;
  ASSERT_EQ(written.find("10.9.0.2"), std::string::npos) << written;
  struct Case {
    std::string name;
    std::optional<std::vector<IPPrefix>> recorded;
    std::string appended;  // to the live file, by hand
    std::vector<std::string> drifted;
  };
  const std::vector<Case> cases = {
      {"as recorded", applied, "", {}},
      {"no record", std::nullopt, "", {server}},
      {"hand edit", applied, "deny 203.0.113.9;\n", {server}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(apply::NeverDenyFile(p_));
    if (c.recorded) {
      ASSERT_TRUE(apply::SaveNeverDeny(DiskWriter(), p_, *c.recorded));
    }
    root_.Write("var/active/generated/" + server, written + c.appended);
    auto d = Deps();
    d.nginx.events_file = "";
    Json s = ManualDriftSection(d, false);
    std::vector<std::string> drifted;
    for (const auto& e : s["events"]) {
      drifted.push_back(e["relative_path"].get<std::string>());
      EXPECT_EQ(e["origin"], "generated");
    }
    EXPECT_EQ(drifted, c.drifted) << s.dump(2);
  }
  EXPECT_TRUE(nginx_.Calls().empty()) << "the drift render ran a program";
}

TEST_F(NginxSectionsTest, VhostsSectionWalksAndMasks) {
  testing::ScopedEnv root("NV_NGINX_CONFIG_ROOT", root_.Sub("nginx"));
  root_.Write("nginx/sites-enabled/shop.conf",
              "server {\n  server_name shop.test;\n"
              "  proxy_set_header Authorization \"Bearer abcdefabcdef0123456789\";\n"
              "  location / {\n    proxy_set_header Authorization \"Basic dXNlcjpwYXNz\";\n"
              "    proxy_set_header X-Api-Key 'k-123';\n"
              "    more_set_input_headers \"Cookie: sid=s-77\";\n"
              "    proxy_pass http://u:pw-77@127.0.0.1:9/;\n  }\n}\n");
  auto d = Deps();
  d.nginx.bin = "/nonexistent/nginx";
  Json s = VhostsSection(Context(), d);
  EXPECT_EQ(s["source"], "walk");
  EXPECT_EQ(s["config_root"], root_.Sub("nginx"));
  ASSERT_EQ(s["count"], 1);
  const Json& v = s["vhosts"][0];
  EXPECT_EQ(v["file"], root_.Sub("nginx/sites-enabled/shop.conf"));
  EXPECT_EQ(v["managed"], false);
  EXPECT_EQ(v["content_excerpt"],
            "server {\n  server_name shop.test;\n"
            "  proxy_set_header Authorization \"[REDACTED]\";\n"
            "  location / {\n    proxy_set_header Authorization \"[REDACTED]\";\n"
            "    proxy_set_header X-Api-Key '[REDACTED]';\n"
            "    more_set_input_headers \"Cookie: [REDACTED]\";\n"
            "    proxy_pass http://[REDACTED]@127.0.0.1:9/;\n  }\n}\n");
  EXPECT_EQ(v["locations"][0]["target"], "http://[REDACTED]@127.0.0.1:9/");
}

}  // namespace
}  // namespace nv::telemetry
