#include "telemetry/nginx_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/exec_fake.h"
#include "base/files.h"
#include "telemetry/nginx_config_section.h"
#include "telemetry/nginx_drift.h"
#include "testing/captured_log.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(NginxDumpInputs, NamesFilesTheirDirectoriesIncludesAndCertificates) {
  const std::string dump =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http {\n"
      "  include mime.types;\n"
      "  include /etc/nginx/sites-enabled/*; # sites\n"
      "  include \"/srv/empty/*.conf\";\n"
      "}\n"
      "# configuration file /etc/nginx/mime.types:\n"
      "types { text/html html; }\n"
      "# configuration file /etc/nginx/sites-enabled/a.conf:\n"
      "server {\n"
      "  ssl_certificate certs/a.crt;\n"
      "  ssl_certificate_key /etc/ssl/a.key;\n"
      "  ssl_certificate $ssl_server_name.crt;\n"
      "  ssl_certificate data:PEM;\n"
      "  root /srv/www;\n"
      "}\n";
  EXPECT_EQ(NginxDumpInputs(dump),
            (std::vector<std::string>{"/etc/nginx", "/etc/nginx/certs/a.crt", "/etc/nginx/mime.types",
                                      "/etc/nginx/nginx.conf", "/etc/nginx/sites-enabled",
                                      "/etc/nginx/sites-enabled/a.conf", "/etc/ssl/a.key",
                                      "/srv/empty"}));
}

// An nginx whose dump names files of a temporary tree: the main file, a
// site in an included directory and the site's certificate.
class NginxCacheTest : public ::testing::Test {
 public:
  NginxCacheTest() : p_{root_.etc(), root_.var()} {
    bin_ = root_.Write("bin/nginx", "v1", 0755);
    main_ = root_.Write("conf/nginx.conf", "http { include sites/*.conf; }\n");
    site_ = root_.Write("conf/sites/a.conf", "server { listen 80; }\n");
    cert_ = root_.Write("conf/certs/a.crt", "PEM");
    other_ = root_.Write("elsewhere/notes.txt", "x");
    for (const auto& f : {bin_, main_, site_, cert_, other_, root_.Sub("conf/sites"),
                          root_.Sub("conf"), root_.Sub("conf/certs"), root_.Sub("elsewhere")}) {
      Age(f);
    }
    nginx_.Install("nginx", bin_);
    nginx_.Answer(bin_ + " -T", [this](const Context&, const exec::Spec&) {
      ++dumps_;
      if (!dump_ok_) return exec::FakeRunner::Exited(1, "nginx: [emerg] broken");
      return exec::FakeRunner::Exited(0, "# configuration file " + main_ +
                                             ":\nhttp { include sites/*.conf; }\n"
                                             "# configuration file " +
                                             site_ +
                                             ":\nserver { listen 80; server_name a.test; "
                                             "ssl_certificate certs/a.crt;\n}\n");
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
    const timespec t[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  }

  // One cycle's nginx sections; the number of nginx runs it made.
  int Cycle() {
    const int before = dumps_ + tests_ + versions_;
    NginxSeams s{.host = Host{nginx_, clock_, DiskWriter()}};
    s.p = p_;
    s.nginx.bin = "nginx";
    s.log = &captured_.logger();
    bool modsec = false;
    config_ = ActiveConfigSection(Context(), s, state_, modsec, &caches_);
    vhosts_ = VhostsSection(Context(), s, &caches_);
    return dumps_ + tests_ + versions_ - before;
  }

  testing::TempRoot root_;
  paths::Paths p_;
  std::string bin_, main_, site_, cert_, other_;
  ManualClock clock_{std::chrono::system_clock::now() + 10s};
  exec::FakeRunner nginx_;
  testing::CapturedLog captured_;
  state::State state_;
  NginxCaches caches_;
  json::Json config_, vhosts_;
  int dumps_ = 0, tests_ = 0, versions_ = 0;
  bool dump_ok_ = true;
};

TEST_F(NginxCacheTest, WhatMakesNginxRunAgain) {
  struct Case {
    std::string name;
    std::function<void(NginxCacheTest&)> change;
    bool again;
  } cases[] = {
      {"nothing", [](NginxCacheTest&) {}, false},
      {"a file outside the configuration", [](NginxCacheTest& t) { t.Age(t.other_, 1600000100); },
       false},
      {"the binary replaced",
       [](NginxCacheTest& t) {
         const std::string next = t.root_.Write("bin/nginx.new", "v2", 0755);
         t.Age(next);
         ASSERT_EQ(std::rename(next.c_str(), t.bin_.c_str()), 0);
       },
       true},
      {"a named file's modification time", [](NginxCacheTest& t) { t.Age(t.site_, 1600000100); },
       true},
      {"a named file edited in place within the same second",
       [](NginxCacheTest& t) {
         ASSERT_TRUE(WriteFileInPlace(t.site_, "server { listen 81; }\n", 0644));
         t.Age(t.site_);
       },
       true},
      {"a file added where the include looks",
       [](NginxCacheTest& t) {
         t.root_.Write("conf/sites/b.conf", "server { listen 82; }\n");
         t.Age(t.root_.Sub("conf/sites/b.conf"));
         t.Age(t.root_.Sub("conf/sites"), 1600000100);
       },
       true},
      {"the certificate replaced", [](NginxCacheTest& t) { t.Age(t.cert_, 1600000100); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxCacheTest& t = *this;
    t.caches_ = NginxCaches();
    EXPECT_EQ(t.Cycle(), 3) << "the first cycle runs -V, -t and -T";
    EXPECT_EQ(t.Cycle(), 2) << "the second runs -V and -t again, now that the dump names the files";
    EXPECT_EQ(t.Cycle(), 0) << "nothing changed since";
    c.change(t);
    EXPECT_EQ(t.Cycle(), c.again ? 3 : 0);
    EXPECT_EQ(t.Cycle(), 0);
  }
}

TEST_F(NginxCacheTest, KeptAnswersAreTheFreshOnesAndTheBoundRefreshesThem) {
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 2);
  const json::Json config = config_, vhosts = vhosts_;
  clock_.Advance(nodeops::kSectionMaxAge - 1s);
  EXPECT_EQ(Cycle(), 0);
  EXPECT_EQ(config_, config);
  vhosts_.erase("collected_at");
  json::Json without = vhosts;
  without.erase("collected_at");
  EXPECT_EQ(vhosts_, without);
  clock_.Advance(1s);
  EXPECT_EQ(Cycle(), 3) << "the bound refreshes sections whose inputs did not change";
  EXPECT_EQ(Cycle(), 0);
}

TEST_F(NginxCacheTest, WithoutADumpEveryCycleRuns) {
  dump_ok_ = false;
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 3);
  EXPECT_EQ(Cycle(), 3);
  dump_ok_ = true;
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
      out.push_back(e.at("relative_path").get<std::string>() + " " + e.at("hash").get<std::string>());
    }
    return out;
  };
  const auto first = hashes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(hashes(), first);
  EXPECT_EQ(cache.hits(), 1u);

  ASSERT_TRUE(WriteFileInPlace(edited, "b\n", 0644));  // same size
  Age(edited);
  const auto after_edit = hashes();
  ASSERT_EQ(after_edit.size(), 1u);
  EXPECT_NE(after_edit, first);

  Age(root_.Write("var/active/generated/openresty/extra.conf", "x\n"));
  EXPECT_EQ(hashes().size(), 2u);
  EXPECT_EQ(cache.runs(), 3u);
}

}  // namespace
}  // namespace nv::telemetry
