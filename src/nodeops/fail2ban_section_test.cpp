/*
 * Tests the fail2ban section of the node inventory: parsing of client status output, reading of
 * jail logpaths from configuration files, and CollectFail2ban run against a fake command runner.
 * Fail2banTree writes a temporary configuration tree and points the jail drop-in and filter
 * directories at it through environment variables. Fail2banKeptServer adds a server configuration,
 * pidfile, database, logs and scripted client answers. Its ManualClock and one SectionCaches are
 * shared across calls, so Asked() shows whether a collection ran the client again. That lets the
 * tests check what makes a kept section stale and how long it lasts. The last test runs the whole
 * Collect snapshot to check that a slow server times out only its own section.
 */
#include "nodeops/fail2ban_section.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "base/clock.h"

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host.h"
#include "base/json.h"
#include "nodeops/inventory.h"
#include "nodeops/sections.h"
#include "nodeops/sections_test_util.h"
#include "testing/temp_root.h"

namespace nv::nodeops {

using fail2banjails::Fail2banJailStatus;
using fail2banjails::parseFail2banJails;
using fail2banjails::parseFail2banJailStatus;
using fail2banjails::ToJson;
namespace {

using json::Json;
using Strings = std::vector<std::string>;

// Outputs of the fail2ban 1.0.2 client (tabs after the colons, as it prints).
constexpr std::string_view kStatusTwoJails =
    "Status\n|- Number of jail:\t2\n`- Jail list:\tnginx-http-auth, recidive\n";
// The jail list line is present but empty, so it parses to an empty list rather than to nullopt;
// only a missing line gives nullopt.
constexpr std::string_view kStatusNoJail = "Status\n|- Number of jail:\t0\n`- Jail list:\t\n";
// Nonzero counters, two watched files and two bans; used both by the parser test and as the
// scripted client answer in RunningJails.
constexpr std::string_view kJailBanned =
    "Status for the jail: nginx-http-auth\n"
    "|- Filter\n"
    "|  |- Currently failed:\t3\n"
    "|  |- Total failed:\t11\n"
    "|  `- File list:\t/tmp/f2b/app.log /tmp/f2b/app2.log\n"
    "`- Actions\n"
    "   |- Currently banned:\t2\n"
    "   |- Total banned:\t5\n"
    "   `- Banned IP list:\t192.0.2.7 198.51.100.9\n";
// All counters zero and an empty ban list, which ToJson drops, leaving only name, status_available
// and file_list.
constexpr std::string_view kJailQuiet =
    "Status for the jail: recidive\n"
    "|- Filter\n"
    "|  |- Currently failed:\t0\n"
    "|  |- Total failed:\t0\n"
    "|  `- File list:\t/var/log/fail2ban.log\n"
    "`- Actions\n"
    "   |- Currently banned:\t0\n"
    "   |- Total banned:\t0\n"
    "   `- Banned IP list:\t\n";

// Only the first "Jail list:" line counts ("later" is ignored), blanks around names and a trailing
// CR are trimmed, empty items between commas vanish, and output with no such line gives nullopt.
TEST(Fail2banStatus, JailList) {
  struct Case {
    std::string_view out;
    std::optional<Strings> want;
  } cases[] = {
      {kStatusTwoJails, Strings{"nginx-http-auth", "recidive"}},
      {kStatusNoJail, Strings{}},
      {"`- Jail list:\t sshd ,, nginx-limit-req,\n`- Jail list:\tlater\n",
       Strings{"sshd", "nginx-limit-req"}},
      {"`- Jail list:\tsshd, nginx-http-auth,recidive\n",
       Strings{"sshd", "nginx-http-auth", "recidive"}},
      // Names are split at commas only, as fail2ban joins them: a section
      // name with a blank stays one jail.
      {"`- Jail list:\tmy jail, sshd\r\n", Strings{"my jail", "sshd"}},
      {"Status\n|- Number of jail:\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  // The raw output is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parseFail2banJails(c.out), c.want) << c.out;
}

TEST(Fail2banStatus, JailCountersAndLists) {
  const Json banned = ToJson(parseFail2banJailStatus("nginx-http-auth", kJailBanned));
  EXPECT_EQ(banned, Json::parse(R"({"name":"nginx-http-auth","status_available":true,
      "currently_failed":3,"total_failed":11,
      "file_list":["/tmp/f2b/app.log","/tmp/f2b/app2.log"],
      "currently_banned":2,"total_banned":5,"banned_ips":["192.0.2.7","198.51.100.9"]})"));

  // Zero counters and an empty ban list are left out.
  EXPECT_EQ(ToJson(parseFail2banJailStatus("recidive", kJailQuiet)),
            Json::parse(R"({"name":"recidive","status_available":true,
                "file_list":["/var/log/fail2ban.log"]})"));

  // Repeated keys and bad numbers: a line whose value is no number leaves the earlier value in
  // place.
  const Fail2banJailStatus odd =
      parseFail2banJailStatus("sshd",
                              "|  |- Currently failed:\t4\n"
                              "|  |- Currently failed:\tmany\n"  // not a number: the 4 stays
                              "|  `- Journal matches:\t_SYSTEMD_UNIT=sshd.service + _COMM=sshd\n"
                              "|  `- Journal matches:\t_COMM=sshd-session\n"
                              "   |- Currently banned:\tsome\n"
                              "   |- Total banned:\t-2\n"
                              "   `- Banned IP list:\t2001:db8::1,\t192.0.2.1  ,192.0.2.2\n");
  EXPECT_EQ(odd.currently_failed, 4);
  // Of the two "Journal matches" lines the first is kept; the second does not replace it.
  EXPECT_EQ(odd.last_processed_log, "_SYSTEMD_UNIT=sshd.service + _COMM=sshd");
  // "some" is no number, so the counter stays 0 and, being zero, is left out of the JSON below.
  EXPECT_EQ(odd.currently_banned, 0);
  EXPECT_FALSE(ToJson(odd).contains("currently_banned"));
  // A negative count is taken as it stands, not clamped to zero.
  EXPECT_EQ(odd.total_banned, -2);
  // Ban entries are split at commas and at blanks, tabs included, and the empty pieces are
  // dropped.
  EXPECT_EQ(odd.banned_ips, (Strings{"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
}

TEST(Fail2banConfig, LogpathsOfOneFile) {
  struct Case {
    const char* name;
    std::string_view text;
    Fail2banLogpaths want;
  } cases[] = {
      {"continuation with a tail word",
       "[nginx-http-auth]\nenabled = true\nlogpath = /var/log/a.log\n"
       "          /var/log/b.log tail\n",
       {{"nginx-http-auth", {"/var/log/a.log", "/var/log/b.log"}}}},
      {"blank and comment lines keep the continuation",
       "[j]\nlogpath = /a\n\n# note\n   ; other note\n\t/b\n",
       {{"j", {"/a", "/b"}}}},
      {"an unindented line without = ends it", "[j]\nlogpath = /a\nstray\n  /b\n", {{"j", {"/a"}}}},
      {"another key ends it", "[j]\nlogpath = /a\nmaxretry = 3\n  /b\n", {{"j", {"/a"}}}},
      {"DEFAULT in any case and text before a section are ignored",
       "logpath = /top\n[Default]\nlogpath = /d\n  /d2\n[j]\nLogPath= /x head\n",
       {{"j", {"/x"}}}},
      {"a later logpath of the section replaces the earlier, duplicates once",
       "[j]\nlogpath = /old\n[k]\nlogpath = /k\n[ j ]\nlogpath = /new\n  /new\n  /p /q\n",
       {{"j", {"/new", "/p /q"}}, {"k", {"/k"}}}},
      {"a lone head or tail word is a path", "[j]\nlogpath = tail\n", {{"j", {"tail"}}}},
  };
  // The case name goes into the message because the expected maps alone do not show which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parseFail2banConfiguredLogpaths(c.text), c.want) << c.name;
  }
}

// A fail2ban configuration tree with the system's drop-in and filter
// directories pointed at it.
struct Fail2banTree {
  testing::TempDir dir;
  // Declared after dir so dir.Sub already has a directory to build from; members are destroyed in
  // reverse order, so the variables are restored before the directory goes.
  testing::ScopedEnv jail_d{"NV_FAIL2BAN_JAIL_D", dir.Sub("fail2ban/jail.d")};
  testing::ScopedEnv filter_d{"NV_FAIL2BAN_FILTER_D", dir.Sub("fail2ban/filter.d")};

  Fail2banTree() {
    // sshd gets an interpolation pattern, which the loader keeps as written rather than expanding.
    dir.Write("fail2ban/jail.conf",
              "[sshd]\nlogpath = %(sshd_log)s\n[recidive]\nlogpath = /conf/recidive.log\n"
              "[nginx-http-auth]\nlogpath = /conf/http-auth.log\n");
    // A .conf drop-in is read after jail.conf, so its list replaces jail.conf's list for
    // nginx-http-auth.
    dir.Write("fail2ban/jail.d/norvale-nginx-http-auth.conf",
              "[nginx-http-auth]\nenabled = true\nlogpath = /dropin/auth.log\n");
    dir.Write("fail2ban/jail.local", "[recidive]\nlogpath = /local/recidive.log\n");
    dir.Write("fail2ban/jail.d/zz.local", "[recidive]\nlogpath = /dropin/recidive.log\n");
    dir.Write("fail2ban/jail.d/aa.local", "[recidive]\nlogpath = /aa/recidive.log\n");
    // Writing a file inside makes this .conf name a directory, which the loader skips rather than
    // reading as a drop-in.
    dir.Write("fail2ban/jail.d/norvale-sshd.conf/keep", "");  // a directory, not a drop-in
    // Filters exist for these four jails only; any other catalog jail (dovecot below) has no
    // filter file.
    for (const char* f : {"sshd", "nginx-http-auth", "nginx-botsearch", "recidive"}) {
      dir.Write(std::string("fail2ban/filter.d/") + f + ".conf", "[Definition]\n");
    }
  }
};

TEST(Fail2banConfig, LoadsFilesInOrderThenCatalogDefaults) {
  Fail2banTree tree;
  const Fail2banLogpaths got = loadFail2banConfiguredLogpaths();
  EXPECT_EQ(got.at("sshd"), Strings{"%(sshd_log)s"});
  EXPECT_EQ(got.at("nginx-http-auth"), Strings{"/dropin/auth.log"});
  // From zz.local, the last file read that names recidive.
  EXPECT_EQ(got.at("recidive"), Strings{"/dropin/recidive.log"});
  // Catalog defaults, patterns unexpanded; journal jails have none.
  EXPECT_EQ(got.at("nginx-botsearch"),
            (Strings{"/var/log/nginx/fail2ban-access.log", "/var/log/nginx/default-access.log",
                     "/var/log/nginx/access.log", "/var/log/nginx/sites/*.access.log"}));
  EXPECT_FALSE(got.contains("postfix"));
}

// Linear search of the section's catalog array by name; a missing entry marks the test failed and
// gives a null Json.
Json CatalogEntry(const Json& section, std::string_view name) {
  for (const Json& e : section.at("catalog")) {
    if (e.at("name") == name) return e;
  }
  ADD_FAILURE() << "no catalog entry " << name;
  return Json();
}

TEST(Fail2banSection, WithoutClientOrStatus) {
  Fail2banTree tree;
  exec::FakeRunner none{kUnscripted};
  const Json missing = CollectFail2ban(Context(), none, WallClock());
  EXPECT_EQ(missing.at("available"), false);
  EXPECT_EQ(missing.at("error"),
            "fail2ban-client not found (expected with palisor-telemetry; node/package may be "
            "stripped or broken)");
  EXPECT_TRUE(none.Lines().empty());

  exec::FakeRunner down{kUnscripted};
  // Installed under a full path; the answer below is keyed by that path, so the collector must run
  // the path it found.
  down.Install("fail2ban-client", "/usr/bin/fail2ban-client");
  down.Answer("/usr/bin/fail2ban-client status", "", 1);
  const Json failed = CollectFail2ban(Context(), down, WallClock());
  // The binary exists, so the section counts as available even though its status call failed.
  EXPECT_EQ(failed.at("available"), true);
  EXPECT_EQ(failed.at("error"), "fail2ban-client status failed (is fail2ban.service running?)");

  // Both failures still give the whole catalog, every row not live, and a UTC timestamp ending in
  // Z.
  for (const Json* s : {&missing, &failed}) {
    EXPECT_EQ(s->at("jails"), Json::array());
    EXPECT_EQ(s->at("jail_status"), Json::array());
    ASSERT_EQ(s->at("catalog").size(), fail2banjails::Catalog().size());
    for (const Json& e : s->at("catalog")) EXPECT_EQ(e.at("live"), false) << e;
    EXPECT_TRUE(s->at("collected_at").get<std::string>().ends_with("Z"));
  }
}

TEST(Fail2banSection, RunningJails) {
  Fail2banTree tree;
  exec::FakeRunner run{kUnscripted};
  run.Install("fail2ban-client");
  run.Answer("fail2ban-client status",
             "Status\n|- Number of jail:\t3\n`- Jail list:\tnginx-http-auth, recidive, dovecot\n");
  run.Answer("fail2ban-client status nginx-http-auth", std::string(kJailBanned));
  run.Answer("fail2ban-client status recidive", std::string(kJailQuiet));
  // dovecot's own status exits 1 while the overall status lists it.
  run.Answer("fail2ban-client status dovecot", "", 1);

  const Json s = CollectFail2ban(Context(), run, WallClock());
  // The overall status is asked first, then each jail in the order the jail list gave.
  EXPECT_EQ(run.Lines(),
            (Strings{"fail2ban-client status", "fail2ban-client status nginx-http-auth",
                     "fail2ban-client status recidive", "fail2ban-client status dovecot"}));
  EXPECT_EQ(s.at("available"), true);
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(s.at("jails"), Json({"nginx-http-auth", "recidive", "dovecot"}));
  ASSERT_EQ(s.at("jail_status").size(), 3u);
  // Configured logpaths come from the configuration tree, not from the client's file list.
  EXPECT_EQ(s["jail_status"][0]["configured_logpaths"], Json({"/dropin/auth.log"}));
  EXPECT_EQ(s["jail_status"][0]["banned_ips"], Json({"192.0.2.7", "198.51.100.9"}));
  EXPECT_EQ(s["jail_status"][1]["configured_logpaths"], Json({"/dropin/recidive.log"}));
  // A jail whose own status fails keeps its name and configured paths only.
  EXPECT_EQ(s["jail_status"][2], Json::parse(R"({"name":"dovecot","status_available":false})"));

  EXPECT_EQ(CatalogEntry(s, "nginx-http-auth"),
            Json::parse(R"({"name":"nginx-http-auth","filter":"nginx-http-auth","group":"http",
                "default_enable":true,"summary":"HTTP basic-auth failures in nginx error logs",
                "filter_present":true,"live":true,"configured":true})"));
  // dovecot has no filter file in the tree, so it is live but marked filter_missing.
  const Json dovecot = CatalogEntry(s, "dovecot");  // live but its filter is missing
  EXPECT_EQ(dovecot.at("live"), true);
  EXPECT_EQ(dovecot.at("filter_present"), false);
  EXPECT_EQ(dovecot.at("unavailable_reason"), "filter_missing");
  const Json sshd = CatalogEntry(s, "sshd");  // its drop-in path is a directory
  EXPECT_EQ(sshd.at("live"), false);
  EXPECT_EQ(sshd.at("configured"), false);
  EXPECT_FALSE(sshd.contains("unavailable_reason"));
}

TEST(Fail2banSection, NoJailListLineGivesNullJails) {
  Fail2banTree tree;
  exec::FakeRunner run{kUnscripted};
  run.Install("fail2ban-client");
  // No jail list line, so jails is null and no jail is asked about, leaving one client run.
  run.Answer("fail2ban-client status", "Status\n");
  const Json s = CollectFail2ban(Context(), run, WallClock());
  EXPECT_TRUE(s.at("jails").is_null());
  EXPECT_EQ(s.at("jail_status"), Json::array());
  EXPECT_EQ(run.Lines().size(), 1u);
}

// A server with a database and one jail on a log of the tree, asked
// through the client; its answers scripted, every run counted.
struct Fail2banKeptServer {
  Fail2banTree tree;
  std::string log;
  exec::FakeRunner run{kUnscripted};
  // Whole seconds, as fail2ban prints its times.
  ManualClock clock{std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::seconds(10))};
  SectionCaches caches;

  explicit Fail2banKeptServer(std::string_view banned = "") {
    // The socket path is never created, so socket asks fail and the client is run; pidfile and
    // dbfile lie in the tree so that changes to them can be made and seen.
    tree.dir.Write("fail2ban/fail2ban.conf",
                   "[Definition]\nsocket = " + tree.dir.Sub("run/none.sock") +
                       "\npidfile = " + tree.dir.Sub("run/f2b.pid") +
                       "\ndbfile = " + tree.dir.Sub("db/f2b.sqlite3") + "\n");
    tree.dir.Write("run/f2b.pid", "4242\n");
    tree.dir.Write("db/f2b.sqlite3", "");
    log = tree.dir.Write("log/app.log", "");
    tree.dir.Write("log/other.log", "");
    run.Install("fail2ban-client");
    run.Answer("fail2ban-client status",
               "Status\n|- Number of jail:\t1\n`- Jail list:\tnginx-http-auth\n");
    // The jail's file list names app.log, which makes it a watched log; other.log is watched by no
    // jail.
    run.Answer("fail2ban-client status nginx-http-auth",
               "Status for the jail: nginx-http-auth\n|- Filter\n|  `- File list:\t" + log +
                   "\n`- Actions\n   `- Banned IP list:\t" + std::string(banned) + "\n");
  }

  // Whether a collection now ran the client.
  bool Asked() {
    // Compares the runner's line count before and after one collection that uses the shared clock
    // and caches.
    const std::size_t before = run.Lines().size();
    CollectFail2ban(Context(), run, clock, caches);
    return run.Lines().size() > before;
  }

  // A line of `get JAIL banip --with-time` for a ban of bantime seconds
  // (-1: for ever) that ends at the clock's time plus ends_in, in local time
  // as the server prints it.
  std::string BanLine(std::string_view ip, std::int64_t ends_in, std::int64_t bantime) const {
    // Formats in the process's local time zone, the way the server prints ban times.
    auto local = [](std::time_t t) {
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return std::string(buf);
    };
    // The ban starts bantime before its end; for -1 the start is the end itself. Example: ends_in
    // 60, bantime 600 prints start now-540, "+ 600 =" and end now+60.
    const std::time_t end = std::chrono::system_clock::to_time_t(clock.Now()) + ends_in;
    // A ban that never ends ends in the last second fail2ban can print.
    return fmt::format("{} \t{} + {} = {}\n", ip, local(end - std::max<std::int64_t>(bantime, 0)),
                       bantime, bantime < 0 ? "9999-12-31 23:59:59" : local(end));
  }
};

// The kept section: asked again when what it was computed from changed.
TEST(Fail2banSection, WhatMakesItAskAgain) {
  struct Case {
    std::string name;
    std::function<void(Fail2banTree&)> change;
    bool again;
  } cases[] = {
      {"nothing", [](Fail2banTree&) {}, false},
      {"the server restarted", [](Fail2banTree& t) { t.dir.Write("run/f2b.pid", "4243\n"); }, true},
      {"jail.local edited", [](Fail2banTree& t) { t.dir.Write("fail2ban/jail.local", "[x]\n"); },
       true},
      {"a drop-in added",
       [](Fail2banTree& t) {
         // A new drop-in changes the drop-in directory even though it sets nothing that alters the
         // result.
         t.dir.Write("fail2ban/jail.d/norvale-recidive.conf", "[recidive]\n");
       },
       true},
      {"the server's own configuration",
       [](Fail2banTree& t) {
         t.dir.Write("fail2ban/fail2ban.local", "[Definition]\nloglevel = DEBUG\n");
       },
       true},
      {"a filter removed",
       [](Fail2banTree& t) {
         // Removing a filter file changes what the catalog reports, so it must make the section
         // stale.
         ASSERT_EQ(::unlink(t.dir.Sub("fail2ban/filter.d/recidive.conf").c_str()), 0);
       },
       true},
      {"a ban written to the database",
       [](Fail2banTree& t) { t.dir.Write("db/f2b.sqlite3", "ban"); }, true},
      {"a watched log grew", [](Fail2banTree& t) { t.dir.Write("log/app.log", "failure\n"); },
       true},
      {"an unwatched log grew", [](Fail2banTree& t) { t.dir.Write("log/other.log", "x\n"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail2banKeptServer f;
    // The first collection always runs the client; the second, with nothing changed, uses the kept
    // section.
    EXPECT_TRUE(f.Asked());
    EXPECT_FALSE(f.Asked()) << "no socket answers: the client's answer is kept";
    c.change(f.tree);
    // The clock moves on, so that a change made now is no recent one.
    f.clock.Advance(std::chrono::seconds(10));
    // Only the cases whose change touches something the section was computed from make it ask
    // again.
    EXPECT_EQ(f.Asked(), c.again);
    EXPECT_FALSE(f.Asked());
    // Once kSectionMaxAge has passed the section is asked again even with nothing changed.
    f.clock.Advance(kSectionMaxAge);
    EXPECT_TRUE(f.Asked()) << "the bound";
  }
}

// A section that failed in whole or in part is never kept, and one that
// lists bans is kept no longer than the first of them lasts: fail2ban lifts
// a ban that ran out in memory only, and nothing on disk shows it.
TEST(Fail2banSection, HowLongASectionIsKept) {
  using std::chrono::seconds;
  // The command run for ban times; answers are keyed by this exact line.
  constexpr std::string_view kTimes = "fail2ban-client get nginx-http-auth banip --with-time";
  struct Case {
    std::string name;
    std::string banned;  // the jail's ban list
    std::function<void(Fail2banKeptServer&)> script;
    seconds kept_for;  // 0: not kept at all
  } cases[] = {
      {"whole, no ban", "", [](Fail2banKeptServer&) {}, kSectionMaxAge},
      {"the server does not answer", "",
       [](Fail2banKeptServer& f) { f.run.Answer("fail2ban-client status", "", 1); }, seconds(0)},
      {"the database is not where the configuration says", "",
       [](Fail2banKeptServer& f) {
         // The configuration names a database file that is then missing, so the section is not
         // kept.
         ASSERT_EQ(::unlink(f.tree.dir.Sub("db/f2b.sqlite3").c_str()), 0);
       },
       seconds(0)},
      {"the answer has no jail list", "",
       [](Fail2banKeptServer& f) { f.run.Answer("fail2ban-client status", "Status\n"); },
       seconds(0)},
      {"a jail's own status failed", "",
       [](Fail2banKeptServer& f) { f.run.Answer("fail2ban-client status nginx-http-auth", "", 2); },
       seconds(0)},
      {"one ban", "192.0.2.7",
       [&](Fail2banKeptServer& f) {
         // One ban ending in 60 seconds keeps the section exactly 60 seconds.
         f.run.Answer(std::string(kTimes), f.BanLine("192.0.2.7", 60, 600));
       },
       seconds(60)},
      {"the first of two bans to end", "192.0.2.7 2001:db8::7",
       [&](Fail2banKeptServer& f) {
         // Bans ending in 200 and 30 seconds: the earlier end, 30, decides.
         f.run.Answer(std::string(kTimes),
                      f.BanLine("2001:db8::7", 200, 600) + f.BanLine("192.0.2.7", 30, 600));
       },
       seconds(30)},
      {"a ban that never ends", "192.0.2.7",
       [&](Fail2banKeptServer& f) {
         // A ban for ever does not shorten the keeping, so only kSectionMaxAge applies.
         f.run.Answer(std::string(kTimes), f.BanLine("192.0.2.7", 0, -1));
       },
       kSectionMaxAge},
      {"a ban past its end that the server has not lifted yet", "192.0.2.7",
       [&](Fail2banKeptServer& f) {
         // Five seconds past its end yet still listed: kept for 1 second only, so the next
         // collection sees whether it was lifted.
         f.run.Answer(std::string(kTimes), f.BanLine("192.0.2.7", -5, 600));
       },
       seconds(1)},
      {"the ban times not answered", "192.0.2.7",
       [&](Fail2banKeptServer& f) { f.run.Answer(std::string(kTimes), "", 255); }, seconds(0)},
      {"a listed ban without a time", "192.0.2.7 192.0.2.8",
       [&](Fail2banKeptServer& f) {
         // Two IPs are listed but only one has a time, so the end of the other is unknown and
         // nothing is kept.
         f.run.Answer(std::string(kTimes), f.BanLine("192.0.2.7", 60, 600));
       },
       seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail2banKeptServer f(c.banned);
    c.script(f);
    EXPECT_TRUE(f.Asked());
    // Not kept means an immediate second collection runs the client again.
    if (c.kept_for == seconds(0)) {
      EXPECT_TRUE(f.Asked()) << "kept";
      continue;
    }
    // One second short of kept_for no ask runs, at kept_for one does; for the 60-second ban that
    // is no ask at +59 s and an ask at +60 s.
    f.clock.Advance(c.kept_for - seconds(1));
    EXPECT_FALSE(f.Asked()) << "not kept long enough";
    f.clock.Advance(seconds(1));
    EXPECT_TRUE(f.Asked()) << "kept too long";
  }
  // The times are asked for only where a jail lists bans.
  Fail2banKeptServer quiet;
  EXPECT_TRUE(quiet.Asked());
  // No jail lists a ban here, so the ban-time command is never run.
  EXPECT_EQ(quiet.run.Lines(),
            (Strings{"fail2ban-client status", "fail2ban-client status nginx-http-auth"}));
}

TEST(Fail2banSection, WithoutADatabaseEveryCollectionAsks) {
  Fail2banTree tree;
  tree.dir.Write(
      "fail2ban/fail2ban.conf",
      "[Definition]\nsocket = " + tree.dir.Sub("run/none.sock") + "\ndbfile = :memory:\n");
  exec::FakeRunner run{kUnscripted};
  run.Install("fail2ban-client");
  run.Answer("fail2ban-client status", std::string(kStatusNoJail));
  ManualClock clock(std::chrono::system_clock::now() + std::chrono::seconds(10));
  SectionCaches caches;
  for (int i = 0; i < 3; ++i) CollectFail2ban(Context(), run, clock, caches);
  EXPECT_EQ(run.Lines().size(), 3u);
}

// A server that is slow to answer spends the fail2ban section's own share
// of the snapshot's deadline: the section says it timed out, keeps what it
// learnt, asks nothing more, and the sections after it run with time left.
TEST(Fail2banSection, ASlowServerTimesOutItsSectionAloneInTheSnapshot) {
  struct Case {
    std::string name;
    // Makes the tree's server slow; the runner's client is installed.
    std::function<void(Fail2banTree&, exec::FakeRunner&, std::vector<UniqueFd>&)> slow;
    Json jails;
    std::size_t client_runs;
  } cases[] = {
      {"the client waits on each jail's status",
       [](Fail2banTree&, exec::FakeRunner& run, std::vector<UniqueFd>&) {
         run.Answer("fail2ban-client status", std::string(kStatusTwoJails));
         // The jail's status call blocks until the context ends and returns its error, so the
         // first jail ask spends the section's time: two client runs in all.
         run.Answer("fail2ban-client status nginx-http-auth",
                    [](const Context& c, const exec::Spec&) {
                      c.Wait();
                      return exec::Output{.error = *c.Err()};
                    });
       },
       Json({"nginx-http-auth", "recidive"}), 2},
      // Its queue takes the connection and nothing ever reads the ask.
      {"the socket accepts and never answers",
       [](Fail2banTree& tree, exec::FakeRunner&, std::vector<UniqueFd>& keep) {
         // A listening socket that never accepts or reads, so the ask waits for an answer until
         // its deadline; the client is never run afterwards.
         const std::string path = tree.dir.Sub("run/f2b.sock");
         ASSERT_TRUE(MkdirAll(tree.dir.Sub("run"), 0755));
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un sa{};
         sa.sun_family = AF_UNIX;
         // sun_path must hold the path and still fit; sa is zero-filled, so copying without the
         // terminator leaves it ended.
         ASSERT_LT(path.size(), sizeof sa.sun_path);
         path.copy(sa.sun_path, path.size());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
         ASSERT_EQ(::listen(fd.get(), 8), 0);
         // Kept open in the vector until the case ends, so the socket stays listening through the
         // collection.
         keep.push_back(std::move(fd));
         tree.dir.Write("fail2ban/fail2ban.conf", "[Definition]\nsocket = " + path + "\n");
       },
       Json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail2banTree tree;
    exec::FakeRunner run{kUnscripted};
    run.Install("fail2ban-client");
    std::vector<UniqueFd> listening;
    c.slow(tree, run, listening);
    ManualClock clock;
    const nv::Host host{run, clock, DiskWriter()};
    // Below one ask's own limit, so that only the section's share ends it.
    const Context step = Context::Background().WithTimeout(std::chrono::milliseconds(2400));
    std::optional<Context::Duration> csync2_left;
    CollectOptions opts{
        .proc_root = "/nonexistent-proc",
        .interfaces = []() -> Result<std::vector<RawInterface>> {
          // Only the loopback interface, so the other sections cost nearly nothing of the
          // deadline.
          return std::vector<RawInterface>{{.name = "lo", .flags = IFF_UP | IFF_LOOPBACK}};
        },
        .csync2 =
            [&](const Context& ctx) {
              // Records how much of the step's deadline was left when this later section ran.
              csync2_left = ctx.Remaining();
              return nlohmann::json{{"available", false}};
            }};
    const json::OrderedJson snap = Collect(step, host, opts);

    // Reparsed from the ordered snapshot into Json so it compares with the plain values below.
    const Json f2b = Json::parse(snap.at("fail2ban").dump());
    EXPECT_EQ(f2b.value("error", ""), "fail2ban timed out");
    EXPECT_EQ(f2b.at("available"), true);
    EXPECT_EQ(f2b.at("jails"), c.jails);
    // Every jail reported is marked unavailable, since no jail's status arrived in time.
    for (const Json& s : f2b.at("jail_status")) EXPECT_EQ(s.at("status_available"), false) << s;
    EXPECT_EQ(f2b.at("catalog").size(), fail2banjails::Catalog().size());
    // One slow ask, then nothing more of the server.
    std::size_t client_runs = 0;
    // The bool adds 0 or 1, counting only the lines that ran the client.
    for (const std::string& l : run.Lines()) client_runs += l.starts_with("fail2ban-client");
    EXPECT_EQ(client_runs, c.client_runs);
    // The sections after it were taken with the step's time still running.
    ASSERT_TRUE(csync2_left.has_value());
    // Time remained for the later section and the step itself had not ended, so the timeout was
    // the fail2ban section's alone.
    EXPECT_GT(*csync2_left, Context::Duration::zero());
    EXPECT_FALSE(step.Done());
    EXPECT_EQ(snap.at("csync2").dump(), R"({"available":false})");
  }
}

}  // namespace
}  // namespace nv::nodeops
