#include "maint/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "testing/temp_root.h"

namespace nv::maint {
namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<Args>;
using Lines = std::vector<std::string>;

Args Plus(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A command line as its program reads it: the words before "--" (an "-o"
// joined to its value) and the words after it.
struct CommandLine {
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool dashes = false;

  bool Has(std::string_view word) const {
    return std::find(before.begin(), before.end(), word) != before.end();
  }
  // The value of the first "name=value" word; nullopt when there is none.
  std::optional<std::string> Value(std::string_view name_eq) const {
    for (const std::string& w : before) {
      if (w.starts_with(name_eq)) return w.substr(name_eq.size());
    }
    return std::nullopt;
  }
};

CommandLine Read(const Args& argv) {
  CommandLine c;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (c.dashes) {
      c.after.push_back(argv[i]);
    } else if (argv[i] == "--") {
      c.dashes = true;
    } else if (argv[i] == "-o" && i + 1 < argv.size()) {
      c.before.push_back("-o " + argv[++i]);
    } else {
      c.before.push_back(argv[i]);
    }
  }
  return c;
}

// What an apt-get run must ask for to upgrade exactly names on an unattended
// node: only upgrades, no question, the node's changed configuration files
// kept, every name taken as that one package and never as an option.
void ExpectUpgradeOnly(const Args& argv, const Args& names) {
  SCOPED_TRACE(::testing::PrintToString(argv));
  const CommandLine c = Read(argv);
  EXPECT_TRUE(c.dashes) << "the names follow --";
  EXPECT_EQ(c.after, names);
  EXPECT_TRUE(c.Has("install") && c.Has("--only-upgrade")) << "nothing new is installed";
  EXPECT_TRUE(c.Has("-y")) << "no terminal to answer on";
  EXPECT_TRUE(c.Has("-o Dpkg::Options::=--force-confold")) << "changed conffiles are kept";
  EXPECT_TRUE(c.Has("-o Dpkg::Options::=--force-confdef")) << "dpkg asks nothing about them";
  EXPECT_TRUE(c.Has("-o APT::Cmd::Pattern-Only=true")) << "a name is never a pattern";
}

TEST(PackagesPayloadTest, DefaultsAndNameChecks) {
  const Args defaults{"openresty", "nftables", "norvale-node-agent"};
  for (const char* payload : {"", "null", "{}", R"({"packages":[]})", R"({"packages":null})"}) {
    EXPECT_EQ(ParsePackagesUpdatePayload(payload).value(), defaults) << payload;
  }
  EXPECT_EQ(ParsePackagesUpdatePayload(R"({"packages":["libc6:amd64","libstdc++6","python3.11"]})")
                .value(),
            (Args{"libc6:amd64", "libstdc++6", "python3.11"}));
}

// Every name apt would read as more than one package name is refused before
// apt runs: a trailing "-" removes, a trailing "+" installs, a pattern
// selects many, an unknown architecture or a version or release selects
// something else.
TEST(PackagesPayloadTest, OnlyDebianPackageNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"nftables", true},
      {"libnftables1", true},
      {"libstdc++6", true},
      {"python3.11", true},
      {"0ad", true},
      {"a", true},
      {"libc6:amd64", true},
      {"csync2:arm64", true},
      {"tzdata:all", true},
      {"nftables-", false},
      {"libnftables1-", false},
      {"csync2:amd64-", false},
      {"a.+", false},
      {"norvale-node-agent-", false},
      {"nginx+", false},
      {"g++", false},  // refused with every name that ends in "+"
      {"-o", false},
      {"+nginx", false},
      {".nginx", false},
      {"Nginx", false},
      {"x.y_z", false},
      {"a b", false},
      {"a/b", false},
      {"nginx/bookworm", false},
      {"nginx=1.22", false},
      {"ngin?", false},
      {"ngin*", false},
      {"?installed", false},
      {"~nnginx", false},
      {"web-server^", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {"nginx:", false},
      {":amd64", false},
      {"nginx:amd65", false},
      {"nginx:AMD64", false},
      {"nginx:amd64:i386", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pkgNameOK(c.name), c.ok);
    json::Json doc{{"packages", {"nginx", c.name}}};
    auto got =
        ParsePackagesUpdatePayload(doc.dump(-1, ' ', false, json::Json::error_handler_t::replace));
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "commands: invalid package name " + Quote(c.name));
    }
  }
}

TEST(PackagesPayloadTest, RefusedPayloadKinds) {
  EXPECT_EQ(ParsePackagesUpdatePayload(R"({"packages":"nginx"})")
                .error()
                .message()
                .rfind("commands: invalid packages_update payload: ", 0),
            0u);
}

TEST(AptChangedTest, NamesOnceWithoutVersionOrArchitecture) {
  EXPECT_THAT(parseAptChanged("Reading package lists...\n"
                              "Setting up openresty (1.21.4.1-1) ...\n"
                              "  Setting up libfoo:amd64 (2.0) ...\n"
                              "Setting up openresty (1.21.4.2-1) ...\n"
                              "Setting up   \n"
                              "Setting up nftables\n"),
              ::testing::ElementsAre("openresty", "libfoo", "nftables"));
}

// dpkg-query's answer for the default list on a node that has all three.
const std::string kAllInstalled =
    "openresty\tinstalled\nnftables\tinstalled\npalisor-telemetry\tinstalled\n";

constexpr std::string_view kAptGet = "/usr/bin/apt-get";
constexpr std::string_view kSystemdRun = "/usr/bin/systemd-run";

// The argument lists (the program left out) of the runs of program, in order.
Calls CallsOf(const exec::FakeRunner& programs, std::string_view program) {
  Calls out;
  for (const auto& c : programs.Calls()) {
    if (!c.spec.argv.empty() && c.spec.argv[0] == program) {
      out.emplace_back(c.spec.argv.begin() + 1, c.spec.argv.end());
    }
  }
  return out;
}

// The value of key in the environment a child of spec starts with; empty
// when unset.
std::string EnvSeen(const exec::Spec& spec, std::string_view key) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.env_extra.begin(), spec.env_extra.end());
  const std::string prefix = std::string(key) + "=";
  std::string value;
  for (const std::string& e : env) {
    if (e.starts_with(prefix)) value = e.substr(prefix.size());
  }
  return value;
}

// An apt-get that writes out, then a line with the frontends its
// environment names (DEBIAN_FRONTEND, APT_LISTCHANGES_FRONTEND): what it
// would ask on is in its output.
exec::FakeRunner::Handler AptWriting(std::string out) {
  return [out = std::move(out)](const Context&, const exec::Spec& spec) {
    return exec::FakeRunner::Exited(0, out + EnvSeen(spec, "DEBIAN_FRONTEND") + " " +
                                           EnvSeen(spec, "APT_LISTCHANGES_FRONTEND") + "\n");
  };
}

class PackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    host_.systemd_run_dir = root_.Sub("no-systemd");
    os_.clock.Set(FromUnixSeconds(1797188815));
    os_.programs.Install("apt-get", std::string(kAptGet)).Install("dpkg-query");
  }

  // systemd-run as it behaves for packages_update: it runs the command after
  // "--" (through the same runner) in a transient unit's environment, which
  // holds its --setenv values and nothing of the agent's, and passes the
  // command's output and exit status back, as --wait with --pipe does.
  void UnderSystemd() {
    ASSERT_TRUE(MkdirAll(root_.Sub("run-systemd"), 0755));
    host_.systemd_run_dir = root_.Sub("run-systemd");
    os_.programs.Install("systemd-run", std::string(kSystemdRun))
        .Answer(std::string(kSystemdRun), [this](const Context& ctx, const exec::Spec& spec) {
          exec::Spec unit;
          unit.env.emplace();
          auto a = spec.argv.begin() + 1;
          for (; a != spec.argv.end() && *a != "--"; ++a) {
            constexpr std::string_view kSetenv = "--setenv=";
            if (a->starts_with(kSetenv)) unit.env->push_back(a->substr(kSetenv.size()));
          }
          if (a != spec.argv.end()) unit.argv.assign(a + 1, spec.argv.end());
          unit.capture = spec.capture;
          unit.max_output = spec.max_output;
          return os_.runner.Run(ctx, unit);
        });
  }

  Calls Apt() const { return CallsOf(os_.programs, kAptGet); }

  testing::TempRoot root_;
  paths::Paths p_;
  TestHost os_;
  commands::Host host_{.os = os_};
};

TEST_F(PackagesTest, UpdatesThenUpgradesWithoutQuestions) {
  os_.programs.Answer("dpkg-query", kAllInstalled)
      .Answer(std::string(kAptGet) + " update", "Hit:1 deb\n")
      .Answer(std::string(kAptGet),
              AptWriting("Setting up openresty (1.2) ...\nSetting up nftables (1.0) ...\n"));
  commands::CommandResult r = PackagesUpdate(Context(), p_, "c", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  const Calls apt = Apt();
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_EQ(apt[0], (Args{"update"}));
  ExpectUpgradeOnly(apt[1], {"openresty", "nftables", "norvale-node-agent"});
  for (const auto& call : os_.programs.Calls()) {
    EXPECT_FALSE(call.spec.stdin_data) << call.line << ": no terminal, nothing to answer with";
    EXPECT_LE(call.remaining, kAptTimeout) << call.line;
  }
  EXPECT_EQ(r.detail["phase"], "upgrade");
  EXPECT_EQ(r.detail["changed"], json::Json({"openresty", "nftables"}));
  EXPECT_EQ(r.detail["upgrade_output"],
            "Setting up openresty (1.2) ...\nSetting up nftables (1.0) ...\nnoninteractive none");
  EXPECT_EQ(r.detail["packages"], json::Json({"openresty", "nftables", "norvale-node-agent"}));
  EXPECT_FALSE(r.detail.contains("update_output"));
  EXPECT_FALSE(r.after_ack) << "without systemd nothing restarts the agent mid-run";
}

TEST_F(PackagesTest, FailedRefreshStopsBeforeTheUpgrade) {
  os_.programs.Answer(std::string(kAptGet),
                      exec::FakeRunner::Wrote("", "  E: could not lock\n", 100));
  commands::CommandResult r =
      PackagesUpdate(Context(), p_, "c", R"({"packages":["nginx"]})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, json::Json({{"packages", {"nginx"}},
                                  {"phase", "update"},
                                  {"update_output", "E: could not lock"},
                                  {"error", "exit status 100"}}));
  EXPECT_EQ(Apt().size(), 1u);
}

TEST_F(PackagesTest, FailedUpgradeKeepsItsCutOutput) {
  os_.programs.Answer(std::string(kAptGet) + " update", "")
      .Answer(std::string(kAptGet), std::string(9000, 'y'), 1);
  commands::CommandResult r =
      PackagesUpdate(Context(), p_, "c", R"({"packages":["nginx"]})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "upgrade");
  EXPECT_EQ(r.detail["error"], "exit status 1");
  EXPECT_EQ(r.detail["upgrade_output"], std::string(8192, 'y') + "...(truncated)");
  EXPECT_TRUE(r.detail["changed"].is_null());
  EXPECT_EQ(Apt().size(), 2u);
}

TEST_F(PackagesTest, NoAptGetAndHooks) {
  os_.runner.Hide("apt-get");
  commands::CommandResult r = PackagesUpdate(Context(), p_, "c", R"({"packages":["a"]})", host_);
  EXPECT_EQ(r.detail,
            json::Json({{"error", "apt-get not found on this node (cannot update packages)"},
                        {"packages", {"a"}}}));
  EXPECT_TRUE(os_.programs.Lines().empty());
  os_.runner.Heal();

  // The operator's hook is a real program.
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  root_.Write("etc/hooks/packages_update", "#!/bin/sh\necho \"$NV_PACKAGES\"\n", 0755);
  os_.programs.Answer(commands::HookPath(p_, "packages_update"),
                      [](const Context& ctx, const exec::Spec& s) { return exec::Run(ctx, s); });
  r = PackagesUpdate(Context(), p_, "c", R"({"packages":["-f"]})", host_);
  EXPECT_EQ(r.detail, json::Json({{"error", R"(commands: invalid package name "-f")"}}));
  EXPECT_TRUE(os_.programs.Lines().empty()) << "a refused payload reaches no hook";
  r = PackagesUpdate(Context(), p_, "c", "null", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "openresty nftables norvale-node-agent\n");
  EXPECT_EQ(os_.programs.Lines(), Lines{commands::HookPath(p_, "packages_update")})
      << "the hook runs instead of dpkg-query and apt-get";
}

// The default list names packages a node may lack (Debian has no openresty):
// only what dpkg reports installed is upgraded, the rest is reported; a list
// the payload names goes to apt as named.
TEST_F(PackagesTest, DefaultListUpgradesOnlyWhatIsInstalled) {
  using exec::FakeRunner;
  struct Case {
    const char* name;
    std::string payload;
    FakeRunner::Handler dpkg;
    Args upgraded;  // empty: no upgrade run
    json::Json skipped;
    bool looked_up = true;  // whether dpkg is asked
  };
  const std::vector<Case> cases{
      {"a Debian node: no openresty, agent installed", "",
       FakeRunner::Wrote("nftables\tinstalled\npalisor-telemetry\tinstalled\n",
                         "dpkg-query: no packages found matching openresty\n", 1),
       {"nftables", "norvale-node-agent"},
       {"openresty"}},
      {"removed with its configuration kept", "null",
       FakeRunner::Wrote(
           "openresty\tconfig-files\nnftables\tinstalled\npalisor-telemetry\tinstalled\n"),
       {"nftables", "norvale-node-agent"},
       {"openresty"}},
      {"none of them", "{}",
       FakeRunner::Wrote("", "dpkg-query: no packages found matching openresty\n", 1),
       {},
       {"openresty", "nftables", "norvale-node-agent"}},
      {"dpkg cannot answer: apt judges the whole list", R"({"packages":[]})",
       FakeRunner::Wrote("", "dpkg-query: error: database is locked\n", 2),
       {"openresty", "nftables", "norvale-node-agent"},
       nullptr},
      {"named explicitly: as today", R"({"packages":["openresty","nftables"]})",
       FakeRunner::Wrote("nftables\tinstalled\n", "", 1),
       {"openresty", "nftables"},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost os;
    os.programs.Install("apt-get", std::string(kAptGet))
        .Install("dpkg-query", "/usr/bin/dpkg-query")
        .Answer("/usr/bin/dpkg-query", c.dpkg)
        .Answer(std::string(kAptGet) + " update", "")
        .Answer(std::string(kAptGet), "Setting up nftables (1.0.6) ...\n");
    commands::CommandResult r = PackagesUpdate(
        Context(), p_, "c", c.payload, {.os = os, .systemd_run_dir = host_.systemd_run_dir});
    ASSERT_TRUE(r.success) << r.detail.dump();
    const Calls apt = CallsOf(os.programs, kAptGet);
    ASSERT_EQ(apt.size(), c.upgraded.empty() ? 1u : 2u);
    EXPECT_EQ(apt[0], Args{"update"});
    if (!c.upgraded.empty()) ExpectUpgradeOnly(apt[1], c.upgraded);
    if (c.skipped.is_null()) {
      EXPECT_FALSE(r.detail.contains("skipped")) << r.detail.dump();
    } else {
      EXPECT_EQ(r.detail["skipped"], c.skipped);
    }
    const Calls dpkg = CallsOf(os.programs, "/usr/bin/dpkg-query");
    if (!c.looked_up) {
      EXPECT_TRUE(dpkg.empty()) << "a named list is not looked up";
    } else {
      // dpkg knows the agent by the name it ships as.
      EXPECT_EQ(dpkg, (Calls{{"-W", "-f=${Package}\t${db:Status-Status}\n", "--", "openresty",
                              "nftables", "palisor-telemetry"}}));
    }
  }
}

// The real apt-get, in simulation, over a package database of its own with
// two installed packages and no sources: a name is taken as that name only.
// Without that, "a.c" matches no package, is read as a regular expression and
// upgrades "abc".
TEST_F(PackagesTest, RealAptTakesANameAsAName) {
  if (::access("/usr/bin/apt-get", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/apt-get";
  const std::string apt = root_.Sub("apt");
  for (const char* d : {"etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                        "state/lists/partial", "cache/archives/partial"}) {
    ASSERT_TRUE(MkdirAll(apt + "/" + d, 0755));
  }
  root_.Write("apt/etc/apt/sources.list", "");
  root_.Write("apt/apt.conf", "");
  std::string status;
  for (const char* name : {"abc", "alpha-tools"}) {
    status += fmt::format(
        "Package: {}\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
        "Installed-Size: 1\nMaintainer: t <t@example.test>\nArchitecture: all\n"
        "Version: 1.0\nDescription: t\n\n",
        name);
  }
  root_.Write("apt/status", status);
  // apt-get runs for real, pointed at that database, and only simulates
  // what it would install.
  os_.programs.Answer(std::string(kAptGet), [apt](const Context& ctx, const exec::Spec& spec) {
    exec::Spec real = spec;
    real.argv = {std::string(kAptGet)};
    if (spec.argv.size() < 2 || spec.argv[1] != "update") real.argv.emplace_back("-s");
    for (const std::string& o :
         {"Dir=" + apt, "Dir::Etc=" + apt + "/etc/apt", "Dir::State=" + apt + "/state",
          "Dir::State::status=" + apt + "/status", "Dir::Cache=" + apt + "/cache",
          std::string("Debug::NoLocking=1")}) {
      real.argv.insert(real.argv.end(), {"-o", o});
    }
    real.argv.insert(real.argv.end(), spec.argv.begin() + 1, spec.argv.end());
    real.env_extra.push_back("APT_CONFIG=" + apt + "/apt.conf");
    return exec::Run(ctx, real);
  });

  commands::CommandResult r = PackagesUpdate(Context(), p_, "c", R"({"packages":["a.c"]})", host_);
  EXPECT_FALSE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["phase"], "upgrade");
  const std::string out = r.detail.value("upgrade_output", "");
  EXPECT_NE(out.find("Unable to locate package a.c"), std::string::npos) << out;
  EXPECT_EQ(out.find("abc"), std::string::npos) << out;

  r = PackagesUpdate(Context(), p_, "c", R"({"packages":["abc","alpha-tools:all"]})", host_);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_NE(r.detail.value("upgrade_output", "").find("abc is already the newest version"),
            std::string::npos)
      << r.detail.dump();
}

// Under systemd the agent's service keeps /usr and /etc read-only: apt-get
// runs in transient units outside it, its output and exit status piped back.
TEST_F(PackagesTest, UnderSystemdAptRunsOutsideTheAgentsService) {
  UnderSystemd();
  os_.programs.Answer("dpkg-query", kAllInstalled)
      .Answer(std::string(kAptGet) + " update", "")
      .Answer(std::string(kAptGet), AptWriting("Setting up openresty (2) ...\n"));

  commands::CommandResult r =
      PackagesUpdate(Context().WithTimeout(std::chrono::seconds(10)), p_, "c", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  const Calls apt_calls = Apt();
  ASSERT_EQ(apt_calls.size(), 2u);
  EXPECT_EQ(apt_calls[0], (Args{"update"}));
  ExpectUpgradeOnly(apt_calls[1], {"openresty", "nftables"});
  // Each apt-get ran inside its own unit, named by the command's time,
  // waited for with its output piped back; the unit's run time is what is
  // left of the command's 10 seconds (a slow machine may have spent a
  // second of it before the upgrade starts). The environment that reached
  // apt-get shows in its output below.
  const Calls units = CallsOf(os_.programs, kSystemdRun);
  ASSERT_EQ(units.size(), 2u);
  const char* names[] = {"norvale-packages-update-1797188815",
                         "norvale-packages-upgrade-1797188815"};
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const CommandLine u = Read(units[i]);
    EXPECT_EQ(u.Value("--unit="), names[i]);
    EXPECT_TRUE(u.Has("--wait") && u.Has("--pipe"));
    EXPECT_TRUE(u.Has("--collect")) << "a failed unit is not left behind";
    const auto secs = ParseInt<int>(u.Value("--property=RuntimeMaxSec=").value_or(""));
    EXPECT_TRUE(secs && *secs >= 1 && *secs <= 10) << u.Value("--property=RuntimeMaxSec=").value_or("");
    EXPECT_EQ(u.after, Plus({std::string(kAptGet)}, apt_calls[i]));
  }
  EXPECT_EQ(r.detail["upgrade_output"], "Setting up openresty (2) ...\nnoninteractive none");
  EXPECT_EQ(r.detail["changed"], json::Json({"openresty"}));
  EXPECT_EQ(r.detail["deferred"], json::Json({"norvale-node-agent"}));

  // The agent's own package, under either name: upgraded after the
  // acknowledgement, in a unit of its own that nothing waits for (it
  // restarts the agent).
  ASSERT_TRUE(r.after_ack);
  ASSERT_TRUE(r.after_ack(Context()));
  const CommandLine own_unit = Read(CallsOf(os_.programs, kSystemdRun).back());
  EXPECT_EQ(own_unit.Value("--unit="), "norvale-agent-upgrade-1797188815");
  EXPECT_FALSE(own_unit.Has("--wait"));
  EXPECT_TRUE(own_unit.Has("--setenv=DEBIAN_FRONTEND=noninteractive"));
  EXPECT_TRUE(own_unit.Has("--setenv=APT_LISTCHANGES_FRONTEND=none"));
  ASSERT_FALSE(own_unit.after.empty());
  EXPECT_EQ(own_unit.after.front(), kAptGet);
  ExpectUpgradeOnly(Args(own_unit.after.begin() + 1, own_unit.after.end()), {"norvale-node-agent"});
  for (const char* own : {"norvale-node-agent:amd64", "palisor-telemetry"}) {
    r = PackagesUpdate(Context(), p_, "c", fmt::format(R"({{"packages":["{}"]}})", own), host_);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(Apt().back(), (Args{"update"})) << own;
    EXPECT_EQ(Read(CallsOf(os_.programs, kSystemdRun).back()).Value("--property=RuntimeMaxSec="),
              "300")
        << own;
    EXPECT_FALSE(r.detail.contains("phase")) << own;
    EXPECT_EQ(r.detail["deferred"], json::Json({own}));
    ASSERT_TRUE(r.after_ack) << own;
  }
}

TEST_F(PackagesTest, UnderSystemdAFailureOutsideIsReported) {
  UnderSystemd();
  os_.programs.Answer("dpkg-query", kAllInstalled)
      .Answer(std::string(kAptGet) + " update", "")
      .Answer(std::string(kAptGet),
              exec::FakeRunner::Wrote("", "E: Unable to locate package openresty\n", 100));
  commands::CommandResult r = PackagesUpdate(Context(), p_, "c", "", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(CallsOf(os_.programs, kSystemdRun).size(), 2u);
  EXPECT_EQ(r.detail["phase"], "upgrade");
  EXPECT_EQ(r.detail["error"], "exit status 100");
  EXPECT_EQ(r.detail["upgrade_output"], "E: Unable to locate package openresty");
  EXPECT_FALSE(r.after_ack) << "nothing is scheduled after a failed upgrade";

  // A unit that cannot start reports as the run's failure too.
  os_.runner.FailProgram("systemd-run",
                         exec::FakeRunner::Exited(1, "Failed to start transient service unit\n"));
  r = PackagesUpdate(Context(), p_, "c", "", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "update");
  EXPECT_EQ(r.detail["error"], "exit status 1");
  EXPECT_EQ(r.detail["update_output"], "Failed to start transient service unit");
}

}  // namespace
}  // namespace nv::maint
