#include "nodeops/inventory.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "nodeops/sections_test_util.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::OrderedJson;

// `systemctl list-units --type=service --all --no-legend --plain` of a small
// host: 10 services, 3 inactive, 1 failed, one "●" marker line, a socket unit.
constexpr std::string_view kUnits =
    "cron.service                 loaded    active   running Regular background program "
    "processing daemon\n"
    "dbus.service                 loaded    active   running D-Bus System Message Bus\n"
    "● nginx.service              loaded    failed   failed  A high performance web server\n"
    "nginx.service                loaded    failed   failed  A high performance web server\n"
    "fail2ban.service             loaded    active   running Fail2Ban Service\n"
    "rsync.service                loaded    inactive dead    fast remote file copy program daemon\n"
    "ssh.service                  loaded    active   running OpenBSD Secure Shell server\n"
    "systemd-fsck-root.service    loaded    inactive dead    File System Check on Root Device\n"
    "apt-daily.service            loaded    inactive dead    Daily apt download activities\n"
    "csync2.socket                loaded    active   listening csync2 socket\n"
    "nftables.service             loaded    active   exited  nftables\n"
    "four.service                 loaded    active   running\n";

constexpr std::string_view kUnitFiles =
    "apt-daily.service                          static          -\n"
    "cron.service                               enabled         enabled\n"
    "nginx.service                              enabled         enabled\n"
    "csync2.socket                              disabled        enabled\n"
    "\n"
    "rsync.service\n";

// `apt list --upgradable` as captured on a Debian 12 host, with lines that
// must not become updates.
constexpr std::string_view kApt =
    "Listing... Done\n"
    "appstream/oldstable 0.16.1-2+b1 amd64 [upgradable from: 0.16.1-2]\n"
    "apt/oldstable-security 2.6.2 amd64 [upgradable from: 2.6.1]\n"
    "  base-files/oldstable 12.4+deb12u15 amd64 [upgradable from: 12.4+deb12u11]  \n"
    "/leading-slash 1.0 amd64\n"
    "no-slash 1.0 amd64\n"
    "lonely/field\n"
    "\n";

TEST(Parsers, SystemctlUnitListing) {
  auto s = parseSystemctlServices(kUnits);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0].name, "cron.service");
  EXPECT_EQ(s[0].description, "Regular background program processing daemon");
  EXPECT_EQ(s[2].name, "nginx.service");
  EXPECT_EQ(s[2].active, "failed");
  EXPECT_EQ(s[2].sub, "failed");
  EXPECT_EQ(s[2].load, "loaded");
  EXPECT_EQ(s[9].name, "four.service");
  EXPECT_EQ(s[9].description, "");
  EXPECT_EQ(s[9].ToJson().dump(),
            R"({"name":"four.service","load":"loaded","active":"active","sub":"running"})");
  for (const auto& x : s) EXPECT_NE(x.name, "csync2.socket");
}

TEST(Parsers, SystemctlUnitFileListing) {
  auto s = parseSystemctlUnitFiles(kUnitFiles);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].ToJson().dump(), R"({"name":"apt-daily.service","state":"static"})");
  EXPECT_EQ(s[2].name, "nginx.service");
  EXPECT_EQ(s[2].state, "enabled");
}

TEST(Parsers, AptUpgradable) {
  auto u = parseAptUpgradable(kApt);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].name, "appstream");
  EXPECT_EQ(u[0].version, "0.16.1-2+b1");
  EXPECT_EQ(u[2].name, "base-files");
  EXPECT_EQ(u[2].version, "12.4+deb12u15");
  EXPECT_TRUE(parseAptUpgradable("Listing...\n").empty());
}

TEST(Parsers, AuditStatus) {
  const std::string out =
      "enabled 1\n"
      "failure 1\n"
      "pid 0\n"
      "rate_limit 0\n"
      "backlog_limit 8192\n"
      "lost -3\n"
      "loginuid_immutable 0 unlocked\n"
      "enabled 2\n"
      "single\n"
      "version 3.0.9\n";
  EXPECT_EQ(ParseAuditStatus(out).dump(),
            R"({"backlog_limit":8192,"enabled":2,"failure":1,"loginuid_immutable":0,)"
            R"("lost":-3,"pid":0,"rate_limit":0,"version":"3.0.9"})");
  EXPECT_TRUE(ParseAuditStatus("").empty());
  EXPECT_TRUE(ParseAuditStatus("single\n").empty());
}

TEST(Parsers, ClassifyIPString) {
  struct Case {
    std::string in;
    std::string address, family, scope;  // address empty: not classified
  } cases[] = {
      {"127.0.0.1/8", "127.0.0.1/8", "ipv4", "loopback"},
      {"::1/128", "::1/128", "ipv6", "loopback"},
      {"169.254.3.4/16", "169.254.3.4/16", "ipv4", "link-local"},
      {"fe80::1:2/64", "fe80::1:2/64", "ipv6", "link-local"},
      {"10.9.8.7/8", "10.9.8.7/8", "ipv4", "private"},
      {"172.16.0.1/12", "172.16.0.1/12", "ipv4", "private"},
      {"172.32.0.1/12", "172.32.0.1/12", "ipv4", "public"},
      {"192.168.1.20/24", "192.168.1.20/24", "ipv4", "private"},
      {"fd12::1/64", "fd12::1/64", "ipv6", "private"},
      {"100.64.0.1/10", "100.64.0.1/10", "ipv4", "public"},
      {"2001:db8::5/64", "2001:db8::5/64", "ipv6", "public"},
      {"224.0.0.1/32", "224.0.0.1/32", "ipv4", "special"},
      {"255.255.255.255/32", "255.255.255.255/32", "ipv4", "special"},
      {"0.0.0.0/0", "0.0.0.0/0", "ipv4", "special"},
      {"::/0", "::/0", "ipv6", "special"},
      {"ff02::1/128", "ff02::1/128", "ipv6", "special"},
      // Mapped IPv4 counts as IPv4 but keeps its written form.
      {"::ffff:10.0.0.1/104", "::ffff:10.0.0.1/104", "ipv4", "private"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1/128", "ipv4", "loopback"},
      // Bare addresses get their full length; host bits stay.
      {"203.0.113.9", "203.0.113.9/32", "ipv4", "public"},
      {"2001:DB8::1", "2001:db8::1/128", "ipv6", "public"},
      {"fe80::1%eth0", "fe80::1/128", "ipv6", "link-local"},
      {"192.0.2.1/33", "", "", ""},
      {"192.0.2.1/x", "", "", ""},
      {"not-an-ip", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = classifyIPString(c.in);
    if (c.address.empty()) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->address, c.address) << c.in;
    EXPECT_EQ(a->family, c.family) << c.in;
    EXPECT_EQ(a->scope, c.scope) << c.in;
  }
}

TEST(Network, BuildsSortedInterfacesAndSummary) {
  ManualClock clock;
  InterfaceReader read = []() -> Result<std::vector<RawInterface>> {
    return std::vector<RawInterface>{
        {.name = "lo",
         .flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING,
         .mtu = 65536,
         .addresses = {"::1/128", "127.0.0.1/8"}},
        {.name = "eth0",
         .hardware_addr = {0x02, 0x0a, 0xb0, 0x00, 0xff, 0x01},
         .flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING,
         .mtu = 1500,
         .addresses = {"203.0.113.7/24", "10.0.0.2/8", "bogus", "2001:db8::7/64", "fe80::7/64"}},
        {.name = "eth1",
         .flags = IFF_BROADCAST,
         .addresses = {"198.51.100.1/24"},
         .addresses_ok = false},
        {.name = "tun0", .flags = IFF_UP | IFF_POINTOPOINT, .addresses = {"192.168.9.1/32"}},
    };
  };
  NetworkSection s = collectNetwork(read, clock);
  EXPECT_EQ(
      s.ToJson().dump(),
      R"({"public_ips":["2001:db8::7/64","203.0.113.7/24"],"private_ips":["10.0.0.2/8","192.168.9.1/32"],)"
      R"("interfaces":[)"
      R"({"name":"eth0","mac":"02:0a:b0:00:ff:01","flags":["up","broadcast","multicast","running"],)"
      R"("up":true,"running":true,"mtu":1500,"addresses":[)"
      R"({"address":"10.0.0.2/8","family":"ipv4","scope":"private"},)"
      R"({"address":"2001:db8::7/64","family":"ipv6","scope":"public"},)"
      R"({"address":"203.0.113.7/24","family":"ipv4","scope":"public"},)"
      R"({"address":"fe80::7/64","family":"ipv6","scope":"link-local"}]},)"
      R"({"name":"eth1","flags":["broadcast"],"up":false,"running":false},)"
      R"({"name":"lo","flags":["up","loopback","running"],"up":true,"running":true,"mtu":65536,)"
      R"("addresses":[{"address":"127.0.0.1/8","family":"ipv4","scope":"loopback"},)"
      R"({"address":"::1/128","family":"ipv6","scope":"loopback"}]},)"
      R"({"name":"tun0","flags":["up","point-to-point"],"up":true,"running":false,"addresses":[)"
      R"({"address":"192.168.9.1/32","family":"ipv4","scope":"private"}]}],)"
      R"("collected_at":"2023-11-14T22:13:20Z"})");

  // An unreadable table leaves only the time; an empty one an empty list.
  auto failing = []() -> Result<std::vector<RawInterface>> {
    return Fail(Error("getifaddrs: operation not permitted"));
  };
  EXPECT_EQ(collectNetwork(failing, clock).ToJson().dump(),
            R"({"public_ips":null,"private_ips":null,"interfaces":null,)"
            R"("collected_at":"2023-11-14T22:13:20Z"})");
  auto none = []() -> Result<std::vector<RawInterface>> { return std::vector<RawInterface>{}; };
  EXPECT_EQ(collectNetwork(none, clock).ToJson().dump(),
            R"({"public_ips":null,"private_ips":null,"interfaces":[],)"
            R"("collected_at":"2023-11-14T22:13:20Z"})");
}

void Sh(const std::vector<std::string>& argv) {
  auto o = exec::Run(Context::Background(), {.argv = argv});
  ASSERT_TRUE(o.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << o.out;
}

TEST(Network, ReadsTheRealInterfaceTable) {
  NV_RUN_IN_NETNS({
    Sh({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    Sh({"ip", "link", "set", "v0", "address", "02:00:00:aa:bb:cc", "mtu", "1400", "up"});
    Sh({"ip", "addr", "add", "203.0.113.5/24", "dev", "v0"});
    Sh({"ip", "addr", "add", "10.1.2.3/8", "dev", "v0", "label", "v0:x"});
    Sh({"ip", "-6", "addr", "add", "fd00::5/64", "dev", "v0", "nodad"});
    ManualClock clock;
    NetworkSection s = collectNetwork(ReadInterfaces, clock);
    ASSERT_TRUE(s.interfaces);
    std::vector<std::string> names;
    for (const auto& i : *s.interfaces) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "v0", "v1"}));
    const NetworkInterface& lo = (*s.interfaces)[0];
    EXPECT_EQ(lo.mac, "");
    EXPECT_TRUE(lo.up);
    EXPECT_EQ(lo.flags, (std::vector<std::string>{"up", "loopback", "running"}));
    ASSERT_EQ(lo.addresses.size(), 2u);
    EXPECT_EQ(lo.addresses[0].address, "127.0.0.1/8");
    const NetworkInterface& v0 = (*s.interfaces)[1];
    EXPECT_EQ(v0.mac, "02:00:00:aa:bb:cc");
    EXPECT_EQ(v0.mtu, 1400);
    EXPECT_TRUE(v0.up);
    EXPECT_FALSE(v0.running);  // its peer is down
    std::vector<std::string> addrs;
    for (const auto& a : v0.addresses) addrs.push_back(a.address + " " + a.scope);
    // The link-local address the kernel adds is there too, after ours.
    ASSERT_GE(addrs.size(), 3u);
    EXPECT_EQ(addrs[0], "10.1.2.3/8 private");
    EXPECT_EQ(addrs[1], "203.0.113.5/24 public");
    EXPECT_EQ(addrs[2], "fd00::5/64 private");
    EXPECT_EQ(s.public_ips, (std::vector<std::string>{"203.0.113.5/24"}));
    EXPECT_EQ(s.private_ips, (std::vector<std::string>{"10.1.2.3/8", "fd00::5/64"}));
    const NetworkInterface& v1 = (*s.interfaces)[2];
    EXPECT_FALSE(v1.up);
    EXPECT_TRUE(v1.addresses.empty());
  });
}

// ---- The frame ----

struct Host {
  Host() { run.Install("systemctl").Install("dpkg-query").Install("apt"); }
  exec::FakeRunner run{kUnscripted};
  ManualClock clock;
  nv::Host os{run, clock, DiskWriter()};
  CollectOptions Options(const std::string& proc_root) {
    return {.proc_root = proc_root,
            .interfaces = []() -> Result<std::vector<RawInterface>> {
              return std::vector<RawInterface>{{.name = "lo", .flags = IFF_UP | IFF_LOOPBACK}};
            },
            .csync2 =
                [](const Context&) {
                  return nlohmann::json{{"available", false}};
                }};
  }
};

std::vector<std::string> Keys(const OrderedJson& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(Collect, FrameAndDiagnostics) {
  const std::string units_cmd = "systemctl list-units --type=service --all --no-legend --plain";
  const std::string files_cmd = "systemctl list-unit-files --type=service --no-legend --plain";
  const std::string dpkg_cmd = "dpkg-query -W -f ${binary:Package}\n";
  const std::string apt_cmd = "apt list --upgradable";
  struct Case {
    std::string name;
    bool units, files, dpkg, apt, audit;
    std::vector<std::string> keys;
    std::string diagnostics_counts;  // total, failed, updates
    std::string source;
  } cases[] = {
      {"everything works",
       true,
       true,
       true,
       true,
       true,
       {"services", "services_source", "packages", "diagnostics", "network", "fail2ban", "ipset",
        "auditd", "csync2", "firewall", "exposure"},
       // Not running: nginx failed, three inactive.
       "10 4 3",
       "units"},
      // Without unit states, nothing counts as failed.
      {"only unit files",
       false,
       true,
       false,
       true,
       false,
       {"services", "services_source", "packages", "diagnostics", "network", "fail2ban", "ipset",
        "csync2", "firewall", "exposure"},
       "3 0 3",
       "unit-files"},
      {"no systemd, no package tools",
       false,
       false,
       false,
       false,
       false,
       {"services_status", "diagnostics", "network", "fail2ban", "ipset", "csync2", "firewall",
        "exposure"},
       "0 0 0",
       ""},
  };
  for (const auto& c : cases) {
    Host h;
    h.run.Answer(units_cmd, std::string(kUnits), c.units ? 0 : 1);
    h.run.Answer(files_cmd, std::string(kUnitFiles), c.files ? 0 : 1);
    h.run.Answer(dpkg_cmd, "adduser\napt\n\n  \nzstd\n", c.dpkg ? 0 : 1);
    h.run.Answer(apt_cmd, std::string(kApt), c.apt ? 0 : 1);
    if (c.audit) {
      h.run.Install("auditctl");
      h.run.Answer("auditctl -s", "enabled 1\npid 412\n");
    }
    OrderedJson snap = Collect(Context::Background(), h.os, h.Options("/nonexistent-proc"));
    EXPECT_EQ(Keys(snap), c.keys) << c.name;
    const auto& d = snap["diagnostics"];
    EXPECT_EQ(fmt::format("{} {} {}", d["services_total"].get<int>(),
                          d["services_failed"].get<int>(), d["updates_available"].get<int>()),
              c.diagnostics_counts)
        << c.name;
    EXPECT_EQ(d["collected_at"], "2023-11-14T22:13:20Z");
    if (c.source.empty()) {
      EXPECT_EQ(snap["services_status"].dump(),
                R"({"manager":"none","note":"no systemd service manager detected on this node"})");
    } else {
      EXPECT_EQ(snap["services_source"], c.source) << c.name;
    }
    if (c.dpkg) {
      EXPECT_EQ(snap["packages"]["installed"], 3) << c.name;
    }
    if (c.apt && !c.dpkg) {
      EXPECT_EQ(Keys(snap["packages"]), std::vector<std::string>{"upgradable"});
    }
    if (c.audit) {
      EXPECT_EQ(snap["auditd"].dump(), R"({"enabled":1,"pid":412})");
    }
    EXPECT_EQ(snap["exposure"]["source"], "none") << c.name;
    EXPECT_EQ(snap["csync2"].dump(), R"({"available":false})");
  }
}

TEST(Collect, EmptyListingsAreNull) {
  Host h;
  h.run.Answer("systemctl list-units --type=service --all --no-legend --plain",
               "csync2.socket x y z\n");
  h.run.Answer("apt list --upgradable", "Listing... Done\n");
  // auditctl is found but prints nothing: no section.
  h.run.Install("auditctl", "/sbin/auditctl");
  h.run.Answer("/sbin/auditctl -s", "");
  OrderedJson snap = Collect(Context::Background(), h.os, h.Options("/nonexistent-proc"));
  EXPECT_TRUE(snap["services"].is_null());
  EXPECT_EQ(snap["services_source"], "units");
  EXPECT_EQ(snap["packages"].dump(), R"({"upgradable":null})");
  EXPECT_FALSE(snap.contains("auditd"));
  const auto lines = h.run.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/sbin/auditctl -s"), lines.end());
}

// The kept sections of a snapshot all come from its first cycle, yet their
// programs are not all started again in one later cycle: nearing the bound,
// one section a snapshot is refreshed, each within the bound.
TEST(Collect, KeptSectionsAreRefreshedOneASnapshot) {
  Host h;
  h.run.Install("nft", "/usr/sbin/nft")
      .Install("iptables", "/usr/sbin/iptables")
      .Install("ipset", "/usr/sbin/ipset")
      .Install("ss", "/usr/bin/ss");
  h.run.Answer("/usr/sbin/nft -j -t list ruleset", R"({"nftables":[]})");
  h.run.Answer("/usr/sbin/iptables -nL INPUT", "Chain INPUT (policy ACCEPT)\n");
  h.run.Answer("/usr/sbin/ipset list -t", "Name: s\nType: hash:ip\nNumber of entries: 1\n");
  h.run.Answer("/usr/bin/ss -lntup", "");
  SectionCaches caches;
  caches.nft_generation = [] { return std::optional<std::uint32_t>(7); };
  caches.ipset_headers = [] { return std::optional<std::string>("h"); };
  CollectOptions opts = h.Options("/nonexistent-proc");
  opts.sections = &caches;
  // The section each program belongs to.
  const std::map<std::string, std::string> kSectionOf = {{"/usr/sbin/nft", "firewall"},
                                                         {"/usr/sbin/iptables", "firewall"},
                                                         {"/usr/sbin/ipset", "ipset"},
                                                         {"/usr/bin/ss", "exposure"}};
  std::map<std::string, std::vector<int>> refreshed;  // section: the cycles it ran in
  std::size_t seen = 0;
  int most = 0;
  for (int cycle = 0; cycle <= 90; ++cycle) {
    (void)Collect(Context::Background(), h.os, opts);
    const auto calls = h.run.Calls();
    std::set<std::string> ran;
    for (; seen < calls.size(); ++seen) {
      auto it = kSectionOf.find(calls[seen].spec.argv.front());
      if (it != kSectionOf.end()) ran.insert(it->second);
    }
    for (const auto& section : ran) refreshed[section].push_back(cycle);
    if (cycle > 0) most = std::max(most, static_cast<int>(ran.size()));
    h.clock.Advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(most, 1);
  ASSERT_EQ(refreshed.size(), 3u);
  for (const auto& [section, cycles] : refreshed) {
    ASSERT_GE(cycles.size(), 3u) << section;
    EXPECT_EQ(cycles.front(), 0) << section;
    for (std::size_t i = 1; i < cycles.size(); ++i) {
      EXPECT_LE(cycles[i] - cycles[i - 1], 30) << section << ": one bound is 30 cycles";
    }
    EXPECT_LE(90 - cycles.back(), 30) << section;
  }
}

// ---- The package listing between snapshots ----

// dpkg's status file and apt's lists in a temporary directory, every time
// set well before the test's clock so that the cache may keep a listing.
struct PackageState {
  testing::TempDir dir;
  PackageSources sources{dir.Sub("status"), dir.Sub("lists")};
  PackageState() {
    Write("status", "Package: adduser\n");
    Write("lists/deb_bookworm_Packages", "Package: apt\n");
    Write("lists/deb_bookworm-updates_Packages", "Package: zstd\n");
    Touch("lists");
  }
  void Write(const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(WriteFileInPlace(dir.Write(rel, ""), bytes, 0644));
    Touch(rel);
  }
  // The modification time, in seconds since the epoch.
  void Touch(const std::string& rel, std::int64_t unix_seconds = 1600000000) {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub(rel).c_str(), times, 0), 0) << rel;
  }
};

TEST(PackageCache, CachedSnapshotIsTheFreshOneAfterAPackageChange) {
  const std::string dpkg_cmd = "dpkg-query -W -f ${binary:Package}\n";
  const std::string apt_cmd = "apt list --upgradable";
  PackageState disk;
  PackageListingCache cache(disk.sources);
  Host h;
  h.run.Answer("systemctl list-units --type=service --all --no-legend --plain",
               std::string(kUnits));
  h.run.Answer(dpkg_cmd, "adduser\napt\nzstd\n");
  h.run.Answer(apt_cmd, std::string(kApt));
  CollectOptions cached = h.Options("/nonexistent-proc");
  cached.packages = &cache;
  const CollectOptions fresh = h.Options("/nonexistent-proc");
  auto encode = [&h](const CollectOptions& o) {
    return json::Encode(Collect(Context::Background(), h.os, o)).value();
  };
  auto runs = [&](const std::string& cmd) {
    const auto lines = h.run.Lines();
    return std::count(lines.begin(), lines.end(), cmd);
  };

  const std::string first = encode(cached);
  EXPECT_EQ(encode(cached), first);
  EXPECT_EQ(runs(apt_cmd), 1) << "the second snapshot asked apt again";
  EXPECT_EQ(runs(dpkg_cmd), 1);
  EXPECT_EQ(encode(fresh), first);

  // An upgrade: one package more installed, one update fewer, dpkg's status
  // rewritten.
  h.run.Answer(dpkg_cmd, "adduser\napt\nzstd\nlibfoo1\n");
  h.run.Answer(apt_cmd, std::string(kApt.substr(0, kApt.find("  base-files"))));
  disk.Write("status", "Package: adduser\n\nPackage: libfoo1\n");
  const std::string after = encode(cached);
  EXPECT_EQ(after, encode(fresh));
  EXPECT_NE(after, first);
  const auto snap = json::Parse(after).value();
  EXPECT_EQ(snap["packages"]["installed"], 4);
  EXPECT_EQ(snap["diagnostics"]["updates_available"], 2);
  EXPECT_EQ(encode(cached), after);
  EXPECT_EQ(runs(apt_cmd), 4) << "first, fresh, after the change, fresh again; cached twice";
}

TEST(PackageCache, WhatMakesItListAgain) {
  struct Case {
    std::string name;
    std::function<void(PackageState&)> change;
    bool lists_again;
  } cases[] = {
      {"nothing changed", [](PackageState&) {}, false},
      {"status touched", [](PackageState& d) { d.Touch("status", 1600000100); }, true},
      {"status grew, same time",
       [](PackageState& d) { d.Write("status", "Package: adduser\nPackage: b\n"); }, true},
      {"status replaced, same size and time",
       [](PackageState& d) {
         d.Write("status.new", "Package: zdduser\n");
         ASSERT_EQ(std::rename(d.dir.Sub("status.new").c_str(), d.dir.Sub("status").c_str()), 0);
       },
       true},
      {"a list rewritten in place",
       [](PackageState& d) { d.Write("lists/deb_bookworm_Packages", "Package: apt2\n"); }, true},
      // The directory's time is set back each time: the entries alone show it.
      {"a list added",
       [](PackageState& d) {
         d.Write("lists/security_Packages", "Package: openssl\n");
         d.Touch("lists");
       },
       true},
      {"a list removed",
       [](PackageState& d) {
         ASSERT_EQ(::unlink(d.dir.Sub("lists/deb_bookworm_Packages").c_str()), 0);
         d.Touch("lists");
       },
       true},
      {"the lists directory touched", [](PackageState& d) { d.Touch("lists", 1600000100); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageState disk;
    PackageListingCache cache(disk.sources);
    ManualClock clock;
    int listed = 0;
    auto list = [&] {
      ++listed;
      PackageListing l;
      l.section["installed"] = listed;
      l.complete = true;
      return l;
    };
    EXPECT_EQ(cache.Get(list, clock).section["installed"], 1);
    c.change(disk);
    EXPECT_EQ(cache.Get(list, clock).section["installed"], c.lists_again ? 2 : 1);
    EXPECT_EQ(cache.Get(list, clock).section["installed"], c.lists_again ? 2 : 1)
        << "the new listing is kept";
  }
}

TEST(PackageCache, WhatIsNeverKept) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  struct Case {
    std::string name;
    std::function<void(PackageState&)> setup;
    bool complete;
  } cases[] = {
      {"a listing that failed in part", [](PackageState&) {}, false},
      {"no status file",
       [](PackageState& d) { ASSERT_EQ(::unlink(d.dir.Sub("status").c_str()), 0); }, true},
      // Half a second before the clock's now.
      {"a source changed within the last second",
       [](PackageState& d) {
         const timespec t[2] = {{1599999999, 500000000}, {1599999999, 500000000}};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.dir.Sub("lists/deb_bookworm_Packages").c_str(), t, 0),
                   0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageState disk;
    c.setup(disk);
    PackageListingCache cache(disk.sources);
    ManualClock clock(now);
    int listed = 0;
    auto list = [&] {
      ++listed;
      PackageListing l;
      l.section["installed"] = listed;
      l.complete = c.complete;
      return l;
    };
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(cache.Get(list, clock).section["installed"], i);
  }
}

}  // namespace
}  // namespace nv::nodeops
