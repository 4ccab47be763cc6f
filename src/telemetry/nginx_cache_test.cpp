/*
 * Tests that NginxDumpPaths sorts the words of an `nginx -T` dump into read, present-only, pattern
 * and ModSecurity paths, and that NginxCaches reruns nginx only when it should. NginxCacheTree
 * builds a temporary configuration tree and a fake nginx that prints a dump of that tree and
 * counts its -T, -t and -V runs. Each Cycle drives ActiveConfigSection and then VhostsSection
 * through one NginxCaches, so a test reads the number of runs a change, the age bound or a failing
 * dump causes. The last test checks that the kept drift section notices a same-size in-place edit
 * and an added file.
 */
#include "telemetry/nginx_cache.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exec_fake.h"
#include "base/files.h"
#include "telemetry/nginx_config_section.h"
#include "telemetry/nginx_drift.h"
#include "testing/captured_log.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(NginxDumpPaths, EveryPathWhateverTheDirective) {
  const std::string dump =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "# configuration file /etc/nginx/nginx.conf:\n"
      "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n"
      "pid /run/nginx.pid; error_log /var/log/nginx/error.log;\n"
      "http {\n"
      "  include mime.types;\n"
      "  include /etc/nginx/sites-enabled/*; # sites\n"
      "  include \"/srv/sites/*/site.conf\";\n"
      "  init_by_lua_file lua/init.lua;\n"
      "  access_log /var/log/nginx/access.log main;\n"
      "  init_worker_by_lua_block {\n"
      "    -- don't let this quote run on\n"
      "    local t = { \"/x\" }\n"
      "  }\n"
      "  geoip2 /usr/share/GeoIP/country.mmdb {\n"
      "  }\n"
      "}\n"
      "# configuration file /etc/nginx/mime.types:\n"
      "types { text/html html; }\n"
      "# configuration file /etc/nginx/sites-enabled/a.conf:\n"
      "server {\n"
      "  ssl_certificate certs/a.crt;\n"
      "  ssl_certificate_key\n"
      "      '/etc/ssl/a key';\n"
      "  ssl_certificate $ssl_server_name.crt;\n"
      "  root /srv/www;\n"
      "  location / { try_files $uri /index.html; }\n"
      "  modsecurity_rules_file /srv/sites/a/rules.conf;\n"
      "  set $unfinished\n"
      "# configuration file /srv/sites/b/site.conf:\n"
      "ssl_dhparam /etc/ssl/dh.pem;\n";
  const NginxDumpNames got = NginxDumpPaths(dump);
  using V = std::vector<std::string>;
  // Words of the Lua block and of the types map count too (as paths under
  // the configuration's directory that do not exist, they drop out later).
  V read;
  // These three are the words the test itself names as coming from the Lua block and the types
  // map, resolved under /etc/nginx. Only they are dropped, so any other stray word would still
  // fail the comparison.
  for (const std::string& p : got.read) {
    if (p != "/etc/nginx/html" && p != "/etc/nginx/t" && p != "/etc/nginx/=") read.push_back(p);
  }
  // Relative names resolve against /etc/nginx, the main file's directory, even inside
  // sites-enabled/a.conf: certs/a.crt becomes /etc/nginx/certs/a.crt. Each configuration file's
  // directory is listed. The quoted key path split over two lines keeps its space. Names holding a
  // $ variable are absent, and the unterminated `set` does not hide the next file's marker or its
  // dh.pem.
  EXPECT_EQ(read, (V{"/etc/nginx", "/etc/nginx/certs/a.crt", "/etc/nginx/lua/init.lua",
                     "/etc/nginx/mime.types", "/etc/nginx/nginx.conf", "/etc/nginx/sites-enabled",
                     "/etc/nginx/sites-enabled/a.conf", "/etc/ssl/a key", "/etc/ssl/dh.pem",
                     "/srv/sites/a/rules.conf", "/srv/sites/b", "/srv/sites/b/site.conf",
                     "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so",
                     "/usr/share/GeoIP/country.mmdb"}))
      << fmt::format("{}", fmt::join(got.read, " "));
  // Every word of a present-only directive counts, so the log format name main becomes
  // /etc/nginx/main, and location's / and try_files' /index.html appear without $uri.
  EXPECT_EQ(got.present, (V{"/", "/etc/nginx/main", "/index.html", "/run/nginx.pid", "/srv/www",
                            "/var/log/nginx/access.log", "/var/log/nginx/error.log"}));
  // Only wildcard includes are patterns; the quotes around the second one and the trailing "#
  // sites" comment are dropped, while mime.types went to read.
  EXPECT_EQ(got.patterns, (V{"/etc/nginx/sites-enabled/*", "/srv/sites/*/site.conf"}));
  EXPECT_EQ(got.modsecurity, (V{"/srv/sites/a/rules.conf"}));
}

// An nginx whose dump is what the real one prints for a tree of temporary
// files: the main file, sites in two included directories (one pattern with
// a wildcard directory), a certificate, a Lua file, a module, a ModSecurity
// rules file with files of its own, and the logs and web root nginx writes
// and serves.
struct NginxCacheTree {
  // Builds the tree, ages all of it, then has the fake runner answer the three nginx commands and
  // count each run.
  NginxCacheTree() : p_{root_.etc(), root_.var()} {
    bin_ = root_.Write("bin/nginx", "v1", 0755);
    main_ = root_.Write("conf/nginx.conf",
                        "load_module " + root_.Sub("mods/x.so") + ";\nerror_log " +
                            root_.Sub("logs/error.log") +
                            ";\nhttp {\n  init_by_lua_file lua/init.lua;\n  access_log " +
                            root_.Sub("logs/access.log") +
                            ";\n  include sites/*.conf;\n  include sited/*/site.conf;\n}\n");
    site_ = root_.Write("conf/sites/a.conf",
                        "server { listen 80; server_name a.test; ssl_certificate certs/a.crt;\n"
                        "  root " +
                            root_.Sub("www/a") + ";\n  modsecurity_rules_file " +
                            root_.Sub("rules/a.conf") + ";\n}\n");
    root_.Write("conf/sited/b/site.conf", "server { listen 81; server_name b.test; }\n");
    std::filesystem::create_directories(root_.Sub("conf/sited/empty"));
    cert_ = root_.Write("conf/certs/a.crt", "PEM");
    root_.Write("conf/lua/init.lua", "x = 1\n");
    root_.Write("mods/x.so", "ELF");
    // The rules file includes one file by pattern and one by a quoted, indented, lower-case
    // include. The rule file it pulls in loads words.data from the rules directory, exercising
    // every way the stamp must follow ModSecurity files.
    root_.Write("rules/a.conf", "SecRuleEngine On\nInclude crs/*.conf\n  include \"extra.conf\"\n");
    root_.Write("rules/crs/r1.conf", "SecRule ARGS \"@pmFromFile words.data\" \"id:1\"\n");
    root_.Write("rules/extra.conf", "SecAction \"id:2\"\n");
    root_.Write("rules/words.data", "w\n");
    root_.Write("logs/access.log", "");
    root_.Write("logs/error.log", "");
    root_.Write("www/a/index.html", "hi");
    // A file the configuration never names, so changing it must not cause a run.
    other_ = root_.Write("elsewhere/notes.txt", "x");
    AgeAll();
    // The sections look nginx up by the name "nginx", and this makes that name resolve to the
    // tree's binary, so the answers below are keyed by bin_.
    nginx_.Install("nginx", bin_);
    nginx_.Answer(bin_ + " -T", [this](const Context&, const exec::Spec&) {
      ++dumps_;
      // A failed dump still counts as a run, so WithoutADumpEveryCycleRuns sees three runs per
      // cycle.
      if (!dump_ok_) return exec::FakeRunner::Exited(1, "nginx: [emerg] broken");
      return exec::FakeRunner::Exited(0, DumpText());
    });
    nginx_.Answer(bin_ + " -t", [this](const Context&, const exec::Spec&) {
      ++tests_;
      return exec::FakeRunner::Exited(0, "ok");
    });
    nginx_.Answer(bin_ + " -V", [this](const Context&, const exec::Spec&) {
      ++versions_;
      return exec::FakeRunner::Exited(0, "nginx version: nginx/1.22.1");
    });
  }

  // Well before the clock, so that a result may be kept.
  static void Age(const std::string& path, std::int64_t unix_seconds = 1600000000) {
    // Access and modification times both take the given second, with zero nanoseconds.
    const timespec t[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  }
  // Every file and directory of the tree, deepest first.
  void AgeAll() {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Sub("")))
      all.push_back(e.path());
    // A path sorts after its own directory's name, so reverse order visits children before the
    // directories holding them.
    std::sort(all.rbegin(), all.rend());
    for (const auto& f : all) Age(f);
  }

  // What nginx -T prints: each file the configuration loads after its
  // marker, in the order of the includes.
  std::string DumpText() const {
    std::vector<std::string> files{main_};
    for (const char* pattern : {"conf/sites/*.conf", "conf/sited/*/site.conf"}) {
      glob_t g{};
      // glob returns its matches sorted, and a pattern with no match adds nothing, so sited/empty
      // never appears in the dump.
      if (::glob(root_.Sub(pattern).c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
      }
      ::globfree(&g);
    }
    std::string out;
    // Every file in the list exists here, which is why the read result is dereferenced without a
    // check.
    for (const auto& f : files) out += "# configuration file " + f + ":\n" + *ReadFile(f) + "\n";
    return out;
  }

  // One cycle's nginx sections; the number of nginx runs it made.
  int Cycle() {
    const int before = dumps_ + tests_ + versions_;
    // Starting the cycle first makes every stamp in it share one reading of the files.
    caches_.NewCycle();
    NginxSeams s{.host = Host{nginx_, clock_, DiskWriter()}};
    s.p = p_;
    s.nginx.bin = "nginx";
    s.log = &captured_.logger();
    bool modsec = false;
    // This overload passes no dump, so nginx -t is always run, never answered from the dump.
    config_ = ActiveConfigSection(Context(), s, state_, modsec, &caches_);
    // Called after ActiveConfigSection, the -V and -t stamps of a cycle are taken before its dump
    // is recorded, which is why the second cycle reruns them.
    vhosts_ = VhostsSection(Context(), s, &caches_);
    return dumps_ + tests_ + versions_ - before;
  }

  testing::TempRoot root_;
  paths::Paths p_;
  std::string bin_, main_, site_, cert_, other_;
  // Ten seconds ahead of the real time, so files written during a test are still at or before the
  // clock.
  ManualClock clock_{std::chrono::system_clock::now() + 10s};
  exec::FakeRunner nginx_;
  testing::CapturedLog captured_;
  state::State state_;
  NginxCaches caches_;
  json::Json config_, vhosts_;
  int dumps_ = 0, tests_ = 0, versions_ = 0;
  bool dump_ok_ = true;
};

class NginxCacheTest : public ::testing::Test, public NginxCacheTree {};

TEST_F(NginxCacheTest, WhatMakesNginxRunAgain) {
  // A file written now and aged, with its directory's time moved on.
  auto add = [](NginxCacheTree& t, const std::string& rel, const std::string& bytes) {
    // Files are written at the current time, so the new file is aged back like the rest, while its
    // directory gets a later time, as an added entry would give it.
    const std::string f = t.root_.Write(rel, bytes);
    t.Age(f);
    const auto slash = f.rfind('/');
    t.Age(f.substr(0, slash), 1600000100);
  };
  struct Case {
    std::string name;
    std::function<void(NginxCacheTree&)> change;
    bool again;
  } cases[] = {
      {"nothing", [](NginxCacheTree&) {}, false},
      {"a file outside the configuration", [](NginxCacheTree& t) { t.Age(t.other_, 1600000100); },
       false},
      {"a log nginx writes grew",
       [](NginxCacheTree& t) {
         // A present-only path: only its existence counts, so growing it must not cause a run.
         ASSERT_TRUE(WriteFileInPlace(t.root_.Sub("logs/access.log"), "GET /\n", 0644));
       },
       false},
      {"a page added to a web root", [&](NginxCacheTree& t) { add(t, "www/a/new.html", "new"); },
       false},
      {"the binary replaced",
       [](NginxCacheTree& t) {
         const std::string next = t.root_.Write("bin/nginx.new", "v2", 0755);
         t.Age(next);
         // Rename gives the binary path a new file while its time stays aged.
         ASSERT_EQ(std::rename(next.c_str(), t.bin_.c_str()), 0);
       },
       true},
      {"a named file's modification time", [](NginxCacheTree& t) { t.Age(t.site_, 1600000100); },
       true},
      {"a named file edited in place within the same second",
       [](NginxCacheTree& t) {
         // Resetting the time afterwards keeps the modification time unchanged, so only what else
         // the stamp reads of the file can show the edit.
         ASSERT_TRUE(WriteFileInPlace(t.site_, "server { listen 81; }\n", 0644));
         t.Age(t.site_);
       },
       true},
      {"a file added where the include looks",
       [&](NginxCacheTree& t) { add(t, "conf/sites/b.conf", "server { listen 82; }\n"); }, true},
      {"a site directory added where a wildcard directory looks",
       [&](NginxCacheTree& t) {
         add(t, "conf/sited/c/site.conf", "server { listen 83; }\n");
         t.Age(t.root_.Sub("conf/sited/c"));
         t.Age(t.root_.Sub("conf/sited"), 1600000100);
       },
       true},
      {"a site file added in a directory the wildcard matches",
       [&](NginxCacheTree& t) { add(t, "conf/sited/empty/site.conf", "server { listen 84; }\n"); },
       true},
      {"the certificate replaced", [](NginxCacheTree& t) { t.Age(t.cert_, 1600000100); }, true},
      {"the init_by_lua_file edited",
       [](NginxCacheTree& t) { t.Age(t.root_.Sub("conf/lua/init.lua"), 1600000100); }, true},
      {"a module replaced", [](NginxCacheTree& t) { t.Age(t.root_.Sub("mods/x.so"), 1600000100); },
       true},
      {"the ModSecurity rules file edited within the same second",
       [](NginxCacheTree& t) {
         const std::string f = t.root_.Sub("rules/a.conf");
         ASSERT_TRUE(WriteFileInPlace(f, "SecRule garbage\n", 0644));
         t.Age(f);
       },
       true},
      {"a file the rules include by name",
       [](NginxCacheTree& t) { t.Age(t.root_.Sub("rules/extra.conf"), 1600000100); }, true},
      {"a file added where the rules' include pattern looks",
       [&](NginxCacheTree& t) { add(t, "rules/crs/r2.conf", "SecAction \"id:3\"\n"); }, true},
      {"a data file beside the rules removed",
       [](NginxCacheTree& t) { ASSERT_EQ(::unlink(t.root_.Sub("rules/words.data").c_str()), 0); },
       true},
      {"the log directory removed",
       [](NginxCacheTree& t) { std::filesystem::remove_all(t.root_.Sub("logs")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxCacheTree t;
    // With no dump read yet, Stamp gives nothing, so none of the three results has a stamp to be
    // kept by.
    EXPECT_EQ(t.Cycle(), 3) << "the first cycle runs -V, -t and -T";
    EXPECT_EQ(t.Cycle(), 2) << "the second runs -V and -t again, now that the dump names the files";
    EXPECT_EQ(t.Cycle(), 0) << "nothing changed since";
    c.change(t);
    // A change reruns all three: -T because its inputs changed, and -V and -t because they share
    // the same file reading.
    EXPECT_EQ(t.Cycle(), c.again ? 3 : 0);
    // A dump that names other paths than the last changes the stamps of
    // -V and -t, which ran before it: they run once more.
    if (c.again) {
      // Only when the new dump names other paths than the last do the -V and -t stamps differ from
      // those they were kept with, so zero, one or two runs are allowed.
      EXPECT_LE(t.Cycle(), 2);
    }
    EXPECT_EQ(t.Cycle(), 0);
  }
}

TEST_F(NginxCacheTest, KeptAnswersAreTheFreshOnesAndTheBoundRefreshesThem) {
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 2);
  const json::Json config = config_, vhosts = vhosts_;
  // One second short of the refresh lead, no result is old enough to be refreshed.
  clock_.Advance(nodeops::kSectionMaxAge - nodeops::kRefreshLead - 1s);
  EXPECT_EQ(Cycle(), 0);
  EXPECT_EQ(config_, config);
  // A kept section's collected_at is reset to the clock each call, so it is compared without it.
  vhosts_.erase("collected_at");
  json::Json without = vhosts;
  without.erase("collected_at");
  EXPECT_EQ(vhosts_, without);
  // Nearing the bound, the runs whose inputs did not change are refreshed
  // one a cycle, the last at the bound itself.
  std::vector<int> runs;
  for (auto age = nodeops::kSectionMaxAge - nodeops::kRefreshLead; age <= nodeops::kSectionMaxAge;
       age += 10s) {
    // The first step moves from one second short of the lead to the lead itself; after that each
    // cycle is ten seconds older, up to the bound.
    clock_.Advance(age == nodeops::kSectionMaxAge - nodeops::kRefreshLead ? 1s : 10s);
    runs.push_back(Cycle());
  }
  // The two paced caches, -V and -T, are refreshed one per cycle as the pacer grants them. The
  // validation is not paced, and Cycle gives it no dump to be answered from, so it runs only at
  // the bound.
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Cycle(), 0);
}

TEST_F(NginxCacheTest, WithoutADumpEveryCycleRuns) {
  // Each failed dump calls SetDump with nothing, so Stamp has no inputs and all three runs repeat
  // every cycle.
  dump_ok_ = false;
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 3);
  dump_ok_ = true;
  // Once a dump succeeds, the counts follow the same 3, 2, 0 as a fresh start.
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 2);
  EXPECT_EQ(Cycle(), 0);
}

// The drift section kept between cycles: a hand edit of a file of the active
// tree, or a file added to it, shows in the next cycle.
TEST_F(NginxCacheTest, DriftSeesAHandEditInTheNextCycle) {
  const std::string edited = root_.Write("var/active/generated/openresty/site.conf", "a\n");
  Age(edited);
  NginxSeams s{.host = Host{nginx_, clock_, DiskWriter()}};
  s.p = p_;
  nodeops::SectionCache<json::Json> cache;
  auto hashes = [&] {
    std::vector<std::string> out;
    const json::Json section = ManualDriftSection(s, false, &cache);
    for (const auto& e : section.at("events")) {
      out.push_back(e.at("relative_path").get<std::string>() + " " +
                    e.at("hash").get<std::string>());
    }
    return out;
  };
  const auto first = hashes();
  ASSERT_EQ(first.size(), 1u);
  // The second call is served from the cache, counted as its one hit.
  EXPECT_EQ(hashes(), first);
  EXPECT_EQ(cache.hits(), 1u);

  ASSERT_TRUE(WriteFileInPlace(edited, "b\n", 0644));  // same size
  // Same size and a reset modification time, yet the next call must compute afresh and give a
  // different hash.
  Age(edited);
  const auto after_edit = hashes();
  ASSERT_EQ(after_edit.size(), 1u);
  EXPECT_NE(after_edit, first);

  Age(root_.Write("var/active/generated/openresty/extra.conf", "x\n"));
  EXPECT_EQ(hashes().size(), 2u);
  // Three computations: the first call, after the edit, and after the added file.
  EXPECT_EQ(cache.runs(), 3u);
}

}  // namespace
}  // namespace nv::telemetry
