#include "nodeself/nodeself.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "base/exec_fake.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeself {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// eth0 with an IPv4 and two IPv6 addresses, a point-to-point tunnel, and
// loopback with an extra address (an anycast address kept on lo).
constexpr std::string_view kIPAddr = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8},
               {"family":"inet","local":"192.0.2.53","prefixlen":32},
               {"family":"inet6","local":"::1","prefixlen":128}]},
 {"ifindex":2,"ifname":"eth0","flags":["BROADCAST","MULTICAST","UP"],
  "addr_info":[{"family":"inet","local":"10.9.0.5","prefixlen":24},
               {"family":"inet6","local":"2001:db8:9::5","prefixlen":64},
               {"family":"inet6","local":"fe80::5","prefixlen":64}]},
 {"ifindex":3,"ifname":"tun0","flags":["POINTOPOINT"],
  "addr_info":[{"family":"inet","local":"172.16.0.1","address":"172.16.9.9","prefixlen":32}]},
 {"ifindex":4,"ifname":"ifb0","flags":["BROADCAST"],"addr_info":[]}
])";

constexpr std::string_view kSS =
    "0      0      10.9.0.5:22      198.51.100.7:50522\n"
    "0      0      [::ffff:10.9.0.5]:22 [::ffff:203.0.113.8]:41000\n"
    "0      0      [2001:db8:9::5]:22   [2001:db8:77::1]:41001\n"
    "0      0      [fe80::5%eth0]:22    [fe80::9%eth0]:41002\n"
    "garbage\n";

HostView Host() {
  auto itfs = ParseIPAddressJSON(kIPAddr);
  EXPECT_TRUE(itfs) << itfs.error().message();
  return HostView{itfs.value_or(std::vector<Interface>{}), ParseSSHPeers(kSS)};
}

TEST(ParseIPAddressJSON, InterfacesAddressesAndNetworks) {
  HostView h = Host();
  ASSERT_EQ(h.interfaces.size(), 4u);
  const Interface& eth0 = h.interfaces[1];
  EXPECT_EQ(eth0.name, "eth0");
  EXPECT_TRUE(eth0.up);
  EXPECT_FALSE(eth0.loopback);
  ASSERT_EQ(eth0.addrs.size(), 3u);
  EXPECT_EQ(eth0.addrs[0].network.Text(), "10.9.0.0/24");
  EXPECT_EQ(eth0.addrs[1].network.Text(), "2001:db8:9::/64");
  EXPECT_TRUE(eth0.HasFamily(true) && eth0.HasFamily(false));
  EXPECT_TRUE(h.interfaces[0].loopback);
  // A point-to-point address: its network is the peer's.
  EXPECT_EQ(h.interfaces[2].addrs[0].network.Text(), "172.16.9.9");
  EXPECT_FALSE(h.interfaces[3].HasFamily(true) || h.interfaces[3].HasFamily(false));
  EXPECT_FALSE(ParseIPAddressJSON("{}").has_value());
  EXPECT_FALSE(ParseIPAddressJSON("not json").has_value());
}

TEST(ParseSSHPeers, FamiliesBracketsZonesAndMappedPeers) {
  std::vector<std::string> peers;
  for (const IPAddr& ip : ParseSSHPeers(kSS)) peers.push_back(FormatIP(ip));
  EXPECT_THAT(peers, ElementsAre("198.51.100.7", "203.0.113.8", "2001:db8:77::1", "fe80::9"));
}

// The sessions keep the address each arrived at, so the host probe's way
// of a session is the same reading as the peers the drop sets spare.
TEST(ParseSSHSessions, LocalAndPeerOfEachLine) {
  std::vector<std::string> sessions;
  for (const SSHSession& s : ParseSSHSessions(kSS)) {
    sessions.push_back(FormatIP(s.local) + " " + FormatIP(s.peer));
  }
  EXPECT_THAT(sessions, ElementsAre("10.9.0.5 198.51.100.7", "10.9.0.5 203.0.113.8",
                                    "2001:db8:9::5 2001:db8:77::1", "fe80::5 fe80::9"));
}

TEST(ParsePrefix, OneSpaceForBothFamilies) {
  auto mapped = ParsePrefix("::ffff:10.9.0.0/120");
  auto v4 = ParsePrefix(" 10.9.0.7/24 ");
  ASSERT_TRUE(mapped && v4);
  EXPECT_EQ(v4->Text(), "10.9.0.0/24");
  EXPECT_TRUE(mapped->IsV4());
  EXPECT_EQ(mapped->Text(), v4->Text());
  EXPECT_EQ(ParsePrefix("::/0")->Text(), "::/0");
  EXPECT_EQ(FormatIP(LastAddress(*v4)), "10.9.0.255");
  for (const char* text : {"10.9.0.0/24", "::ffff:10.9.0.0/120", "2001:db8::/32", "::/0"}) {
    auto p = ParsePrefix(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(FromIPPrefix(ToIPPrefix(*p)).Text(), p->Text()) << text;
    EXPECT_EQ(FormatPrefix(ToIPPrefix(*p)), FormatPrefix(*nv::ParsePrefix(text))) << text;
  }
  // Read as every other list reads them: no length with a leading zero, no
  // IPv4-mapped network wider than IPv4.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.1/", "x", "10.0.0.0/-1",
                          "10.0.0.0/08", "::ffff:10.0.0.0/95", "010.0.0.1"}) {
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
  }
}

// Every entry that would drop one of the node's never-drop addresses is
// refused, in either family and either spelling; the networks around them
// and the rest of the address space are not.
TEST(NeverDrop, RefusesWhatWouldDropTheNode) {
  HostView host = Host();
  host.gateways.push_back(*ParseIP("10.9.0.254"));
  host.resolvers.push_back(*ParseIP("192.0.2.10"));
  const NeverDrop never(host);
  struct Case {
    const char* entry;
    const char* why;  // "" when a drop set may hold it
  } cases[] = {
      {"0.0.0.0/0", "loopback"},
      {"::/0", "loopback"},
      {"127.0.0.1", "loopback"},
      {"127.255.0.0/16", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"10.9.0.5", "the node's address 10.9.0.5 on eth0"},
      {"10.0.0.0/8", "the node's address 10.9.0.5 on eth0"},
      {"::ffff:10.9.0.5", "the node's address 10.9.0.5 on eth0"},
      {"192.0.2.53", "the node's address 192.0.2.53 on lo"},
      {"2001:db8:9::5", "the node's address 2001:db8:9::5 on eth0"},
      {"fe80::/10", "the node's address fe80::5 on eth0"},
      // A neighbour on the node's own network is another client: on a
      // shared network another tenant.
      {"10.9.0.77", ""},
      {"::ffff:10.9.0.77", ""},
      {"10.9.0.254", "the default gateway 10.9.0.254"},
      {"192.0.2.10", "the resolver 192.0.2.10"},
      {"2001:db8:9::/48", "the node's address 2001:db8:9::5 on eth0"},
      {"2001:db8:9::99", ""},
      {"fe80::9", "the logged-in operator at fe80::9"},
      {"198.51.100.7", "the logged-in operator at 198.51.100.7"},
      {"198.51.100.0/24", "the logged-in operator at 198.51.100.7"},
      {"::ffff:203.0.113.8", "the logged-in operator at 203.0.113.8"},
      {"172.16.9.9", ""},
      {"198.51.100.8", ""},
      {"10.9.1.0/24", ""},
      {"2001:db8:9:1::/64", ""},
      {"2001:db8:8::/48", ""},
      {"192.0.2.0/30", ""},
      {"not an address", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(never.Refuses(c.entry), c.why) << c.entry;

  // A host that could not be read: loopback alone.
  const NeverDrop bare;
  EXPECT_EQ(bare.Refuses("10.9.0.5"), "");
  EXPECT_EQ(bare.Refuses("::ffff:127.0.0.2"), "loopback");
}

TEST(KeepDroppable, KeepsOrderAndCountsTheRefused) {
  const NeverDrop never(Host());
  std::vector<std::string> entries;
  for (int i = 1; i <= 12; ++i) entries.push_back("10.9.0." + std::to_string(i));
  entries.insert(entries.begin() + 3, "198.51.100.8");
  entries.push_back("203.0.113.9");
  Droppable d = KeepDroppable(never, entries);
  std::vector<std::string> want = entries;
  std::erase(want, "10.9.0.5");
  EXPECT_EQ(d.kept, want);
  EXPECT_EQ(d.refused, 1u);
  EXPECT_THAT(d.refused_sample, ElementsAre("10.9.0.5 (the node's address 10.9.0.5 on eth0)"));
}

// Random prefixes crowded into a few small regions of both families (and
// the ends of the space), so that lists nest, touch and overlap often.
Prefix RandomPrefixForIndex(std::mt19937_64& rng) {
  static const char* const kRegions[] = {
      "10.9.0.0/22",    "0.0.0.0/30", "255.255.255.0/24",
      "2001:db8::/118", "::/126",     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120"};
  const Prefix region = *ParsePrefix(kRegions[rng() % std::size(kRegions)]);
  IPAddr ip = region.addr;
  for (int bit = region.bits; bit < 128; ++bit) {
    if (rng() % 2 != 0) ip.bytes[static_cast<std::size_t>(bit / 8)] |= 0x80 >> (bit % 8);
  }
  // Mostly lengths inside the region, now and then a wide one (a /0 or a
  // family's whole space among them).
  int bits = region.bits + static_cast<int>(rng() % static_cast<std::uint64_t>(129 - region.bits));
  if (rng() % 10 == 0) bits = static_cast<int>(rng() % 129);
  if (rng() % 40 == 0) bits = region.IsV4() ? 96 : 0;
  return NetworkOf(ip, region.IsV4() ? bits - 96 : bits);
}

// The index answers as a walk of the list does: the first prefix in order
// that meets a prefix, whether any meets it, whether any holds an address.
TEST(PrefixIndex, AnswersAsTheWalkOfTheList) {
  std::mt19937_64 rng(20240611);
  std::size_t met = 0, missed = 0;
  for (int list = 0; list < 300; ++list) {
    std::vector<Prefix> prefixes(rng() % 40);
    for (Prefix& p : prefixes) p = RandomPrefixForIndex(rng);
    const PrefixIndex ranked(prefixes);
    const PrefixIndex merged(prefixes, false);
    EXPECT_LE(ranked.pieces(), 2 * prefixes.size() + 1);
    for (int q = 0; q < 20; ++q) {
      const Prefix probe = RandomPrefixForIndex(rng);
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < prefixes.size() && !first; ++i) {
        if (prefixes[i].Overlaps(probe)) first = i;
      }
      const bool holds = std::any_of(prefixes.begin(), prefixes.end(),
                                     [&](const Prefix& p) { return p.Contains(probe.addr); });
      (first ? met : missed) += 1;
      std::string list_text;
      for (const Prefix& p : prefixes) list_text += p.Text() + " ";
      SCOPED_TRACE(probe.Text() + " in " + list_text);
      EXPECT_EQ(ranked.First(probe), first);
      EXPECT_EQ(merged.Meets(probe), first.has_value());
      EXPECT_EQ(ranked.Contains(probe.addr), holds);
      EXPECT_EQ(merged.Contains(probe.addr), holds);
      // The first free address of a space, searched through indexes of
      // parts of the list, is the one a sort of the whole list finds.
      const std::size_t half = prefixes.size() / 2;
      const std::vector<Prefix> front(prefixes.begin(), prefixes.begin() + half);
      const PrefixIndex back(std::vector<Prefix>(prefixes.begin() + half, prefixes.end()), false);
      const auto want = FirstUncovered(probe, prefixes);
      const auto got = FirstUncovered(probe, front, {&back});
      EXPECT_EQ(got.has_value(), want.has_value());
      if (got && want) {
        EXPECT_EQ(FormatIP(*got), FormatIP(*want));
      }
    }
  }
  // Both answers were met often enough to mean something.
  EXPECT_GT(met, 1000u);
  EXPECT_GT(missed, 1000u);
}

// A list too long for the time left is not judged at all rather than
// passed half-judged; in time, it is judged as without a deadline.
TEST(KeepDroppable, UnderADeadline) {
  const NeverDrop never(Host());
  std::vector<std::string> entries;
  for (int i = 0; i < 3 * static_cast<int>(kEntriesPerDeadlineCheck); ++i) {
    entries.push_back(i % 3 == 0 ? "10.9.0." + std::to_string(i % 256)
                                 : "198.51." + std::to_string(i / 256 % 256) + "." +
                                       std::to_string(i % 256));
  }
  Context live;
  auto in_time = KeepDroppable(live, never, entries);
  ASSERT_TRUE(in_time) << in_time.error().message();
  const Droppable plain = KeepDroppable(never, entries);
  EXPECT_EQ(in_time->kept, plain.kept);
  EXPECT_EQ(in_time->refused, plain.refused);
  EXPECT_EQ(in_time->refused_sample, plain.refused_sample);

  Context ended = live.WithCancel();
  ended.Cancel();
  auto late = KeepDroppable(ended, never, entries);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kCancelled);
  EXPECT_THAT(late.error().message(), HasSubstr("context canceled"));
}

TEST(ReadHostView, ThroughTheRunner) {
  exec::FakeRunner r;
  r.Install("ip").Install("ss");
  r.Answer("ip -j address show", std::string(kIPAddr));
  r.Answer("ip -j -4 route show default", R"([{"dst":"default","gateway":"10.9.0.254"}])");
  r.Answer("ip -j -6 route show default", R"([{"dst":"default","gateway":"fe80::1"}])");
  // Connections whose owners are not known (no sshd past authentication)
  // are nobody's session.
  r.Answer("ss -Htnp state established ( sport = :22 )", std::string(kSS));
  auto h = ReadHostView(Context(), r);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->interfaces.size(), 4u);
  EXPECT_TRUE(h->ssh_peers.empty());
  std::vector<std::string> gateways;
  for (const IPAddr& g : h->gateways) gateways.push_back(FormatIP(g));
  EXPECT_THAT(gateways, ElementsAre("10.9.0.254", "fe80::1"));
}

// Only an sshd past authentication makes its connection a session: the
// titles OpenSSH gives its processes before and after login.
TEST(LoggedInTitle, OnlyPastAuthentication) {
  struct Case {
    const char* title;
    bool logged_in;
  } cases[] = {
      {"sshd: root@pts/0", true},
      {"sshd: alice@notty", true},
      {"sshd: alice@pts/0,pts/3", true},
      {"sshd: alice@pts/0,", false},
      {"sshd: alice@", false},
      {"sshd: @pts/0", false},
      {"sshd: unknown@notty", false},
      {"sshd: root@notty [priv]", false},
      // The monitor's title once the client names a valid user, before
      // any password or key is taken.
      {"sshd: alice [priv]", false},
      {"sshd: root [priv]", false},
      {"sshd: [accepted]", false},
      {"sshd: [net]", false},
      {"sshd: root [net]", false},
      {"sshd: unknown [priv]", false},
      {"sshd: root [preauth]", false},
      {"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups", false},
      {"/usr/sbin/sshd -D", false},
      {"bash", false},
      {"sshd: ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedInTitle(c.title), c.logged_in) << c.title;
}

TEST(ParseHostFiles, ResolversGatewaysSessionsAndLogins) {
  std::vector<std::string> got;
  for (const IPAddr& ip :
       ParseResolvers("# x\nnameserver 192.0.2.53\nnameserver fe80::53%eth0\nsearch a\n")) {
    got.push_back(FormatIP(ip));
  }
  EXPECT_THAT(got, ElementsAre("192.0.2.53", "fe80::53"));
  {
    // Behind systemd-resolved's stub the node's resolvers are its upstream
    // servers; a resolver named outright is the one asked.
    testing::TempDir dir;
    const std::string upstream =
        dir.Write("upstream.conf", "nameserver 203.0.113.53\nnameserver 2001:db8::53%eth0\n");
    struct Case {
      const char* conf;
      std::vector<std::string> want;
    } cases[] = {
        {"nameserver 127.0.0.53\noptions edns0\n", {"127.0.0.53", "203.0.113.53", "2001:db8::53"}},
        {"nameserver 192.0.2.53\n", {"192.0.2.53"}},
        {"nameserver 127.0.0.53\nnameserver 192.0.2.53\n", {"127.0.0.53", "192.0.2.53"}},
        {"# no server\n", {}},
    };
    for (const Case& c : cases) {
      std::vector<std::string> read;
      for (const IPAddr& ip : ReadResolvers(dir.Write("resolv.conf", c.conf), upstream)) {
        read.push_back(FormatIP(ip));
      }
      EXPECT_EQ(read, c.want) << c.conf;
    }
    EXPECT_TRUE(ReadResolvers(dir.Sub("missing.conf"), upstream).empty());
  }
  EXPECT_TRUE(ParseGateways("not json").empty());
  auto sessions = ParseSSHSessions(
      "0 0 10.9.0.5:22 198.51.100.7:50522 "
      "users:((\"sshd\",pid=123,fd=4),(\"sshd\",pid=124,fd=4))\n");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_THAT(sessions[0].pids, ElementsAre(123, 124));
  EXPECT_EQ(FormatIP(*ParseLoginSession("USER=alice\nREMOTE=1\nREMOTE_HOST=198.51.100.9\n")),
            "198.51.100.9");
  EXPECT_FALSE(ParseLoginSession("REMOTE=0\nREMOTE_HOST=198.51.100.9\n"));
  EXPECT_FALSE(ParseLoginSession("REMOTE=1\nREMOTE_HOST=host.example\n"));
  // A session logged out whose user left a process behind lingers as
  // "closing": its address, perhaps someone else's by now, is no operator.
  EXPECT_FALSE(ParseLoginSession("STATE=closing\nREMOTE=1\nREMOTE_HOST=198.51.100.9\n"));
  EXPECT_TRUE(ParseLoginSession("STATE=active\nREMOTE=1\nREMOTE_HOST=198.51.100.9\n"));
  EXPECT_TRUE(ParseLoginSession("STATE=online\nREMOTE=1\nREMOTE_HOST=198.51.100.9\n"));
}

// Where SSH is served: the ports sshd listens on, those systemd listens on
// for sshd's socket unit, and the targets of the NAT redirects (or local
// DNATs) of port 22 or of a port found so; 22 only when nothing says so.
TEST(ServedSSHPorts, ListenersSocketUnitsAndRedirects) {
  // pid 4 is root's; any other pid a user's.
  auto listen = [](const char* owner, int port, int pid = 4) {
    return fmt::format(
        "LISTEN 0      128          0.0.0.0:{0}      0.0.0.0:*    users:((\"{1}\",pid={2},fd=3))\n"
        "LISTEN 0      128             [::]:{0}         [::]:*    users:((\"{1}\",pid={2},fd=4))\n",
        port, owner, pid);
  };
  const std::vector<IPAddr> own = {*ParseIP("10.0.0.1")};
  struct Case {
    const char* name;
    std::string listeners;
    std::vector<int> socket_unit;
    std::string nat;
    std::vector<int> want;
  } cases[] = {
      {"nothing says", "", {}, "", {22}},
      {"sshd on 2222 alone", listen("sshd", 2222), {}, "", {2222}},
      {"sshd on 22 and 2222", listen("sshd", 22) + listen("sshd", 2222), {}, "", {22, 2222}},
      {"another program on 22", listen("nginx", 22) + listen("sshd", 2222), {}, "", {2222}},
      {"a user's process named sshd on 2222",
       listen("sshd", 22) + listen("sshd", 2222, 1000),
       {},
       "",
       {22}},
      {"a second port on loopback alone",
       listen("sshd", 22) +
           "LISTEN 0 128 127.0.0.1:2222 0.0.0.0:* users:((\"sshd\",pid=4,fd=5))\n"
           "LISTEN 0 128 [::1]:2223 [::]:* users:((\"sshd\",pid=4,fd=6))\n"
           "LISTEN 0 128 127.0.0.53%lo:2224 0.0.0.0:* users:((\"sshd\",pid=4,fd=7))\n",
       {},
       "",
       {22}},
      {"sshd on one outside address",
       "LISTEN 0 128 10.0.0.1:2222 0.0.0.0:* users:((\"sshd\",pid=4,fd=5))\n",
       {},
       "",
       {2222}},
      {"sshd on loopback alone",
       "LISTEN 0 128 127.0.0.1:2222 0.0.0.0:* users:((\"sshd\",pid=4,fd=5))\n",
       {},
       "",
       {22}},
      {"systemd for the socket unit", listen("systemd", 2022), {2022}, "", {2022}},
      {"systemd for the socket unit on loopback",
       listen("systemd", 22) +
           "LISTEN 0 128 127.0.0.1:2022 0.0.0.0:* users:((\"systemd\",pid=4,fd=9))\n",
       {22, 2022},
       "",
       {22}},
      {"a user's process named systemd", listen("systemd", 2022, 1000), {2022}, "", {22}},
      {"systemd on a port the unit does not list", listen("systemd", 2022), {22}, "", {22}},
      {"nft redirect of 22", "", {}, "\t\ttcp dport 22 redirect to :2222\n", {2222}},
      {"nft redirect of a list holding 22",
       "",
       {},
       "tcp dport { 22, 2022 } redirect to :2222\n",
       {2222}},
      {"iptables redirect of 22",
       "",
       {},
       "-A PREROUTING -p tcp -m tcp --dport 22 -j REDIRECT --to-ports 2222\n",
       {2222}},
      {"nft DNAT to the node", "", {}, "tcp dport 22 dnat ip to 10.0.0.1:2222\n", {2222}},
      {"iptables DNAT to loopback",
       "",
       {},
       "-A PREROUTING -p tcp -m tcp --dport 22 -j DNAT --to-destination 127.0.0.1:2200\n",
       {2200}},
      // The output hook turns the node's own connections, not clients':
      // an outgoing SSH proxy moves no way in.
      {"iptables redirect of the node's own connections",
       "",
       {},
       "-A OUTPUT -p tcp -m tcp --dport 22 -j REDIRECT --to-ports 2222\n"
       "-A OUTPUT -p tcp -m tcp --dport 22 -j DNAT --to-destination 127.0.0.1:2200\n",
       {22}},
      {"nft redirect in an output hook",
       "",
       {},
       "table ip nat {\n\tchain out {\n\t\ttype nat hook output priority -100; policy accept;\n"
       "\t\ttcp dport 22 redirect to :2222\n\t}\n\tchain pre {\n\t\ttype nat hook prerouting "
       "priority -100; policy accept;\n\t\ttcp dport 22 redirect to :2022\n\t}\n}\n",
       {2022}},
      {"DNAT to another host", "", {}, "tcp dport 22 dnat ip to 192.0.2.50:2222\n", {22}},
      {"udp redirect", "", {}, "udp dport 22 redirect to :2222\n", {22}},
      {"redirect of another port", "", {}, "tcp dport 80 redirect to :8080\n", {22}},
      {"redirect of a port sshd listens on",
       listen("sshd", 2022),
       {},
       "tcp dport 2022 redirect to :2222\n",
       {2022, 2222}},
      {"a chain of redirects",
       "",
       {},
       "tcp dport 2022 redirect to :2222\ntcp dport 22 redirect to :2022\n",
       {2022, 2222}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServedSSHPorts({.listeners = c.listeners,
                              .socket_unit_ports = c.socket_unit,
                              .nat = c.nat,
                              .own = own,
                              .privileged = [](int pid) { return pid == 4; }}),
              c.want)
        << c.name;
  }
  EXPECT_EQ(SportFilter({22}), "( sport = :22 )");
  EXPECT_EQ(SportFilter({22, 2222}), "( sport = :22 or sport = :2222 )");
}

// A socket unit's ports as systemd reads them: the first directory holding
// the unit, then its drop-ins in name order, an empty ListenStream= clearing
// the list; paths are no TCP ports.
TEST(ReadSocketUnitPorts, UnitAndDropIns) {
  EXPECT_EQ(ApplyListenStreams("[Unit]\nListenStream=9\n[Socket]\nListenStream=22\n"
                               "ListenStream=[::]:2022\nListenStream=/run/x.sock\nAccept=yes\n",
                               {}),
            (std::vector<int>{22, 2022}));
  testing::TempDir root;
  EXPECT_TRUE(ReadSocketUnitPorts(root.path()).empty());
  root.Write("lib/systemd/system/ssh.socket", "[Socket]\nListenStream=22\nAccept=yes\n");
  EXPECT_EQ(ReadSocketUnitPorts(root.path()), (std::vector<int>{22}));
  root.Write("etc/systemd/system/ssh.socket.d/20-port.conf",
             "[Socket]\nListenStream=\nListenStream=0.0.0.0:2222\n");
  root.Write("run/systemd/system/ssh.socket.d/10-more.conf", "[Socket]\nListenStream=2022\n");
  EXPECT_EQ(ReadSocketUnitPorts(root.path()), (std::vector<int>{2222}));
  root.Write("etc/systemd/system/ssh.socket", "[Socket]\nListenStream=2200\n");
  root.Write("etc/systemd/system/ssh.socket.d/20-port.conf", "[Socket]\n");
  EXPECT_EQ(ReadSocketUnitPorts(root.path()), (std::vector<int>{2200, 2022}));
}

// A host whose addresses or SSH sessions cannot be read is not a host with
// fewer of them: whatever cannot be read, every entry is refused with what
// could not be read, so no drop set is filled on a guess.
TEST(ReadNeverDrop, AnUnreadableHostRefusesEveryEntry) {
  struct Case {
    const char* name;
    bool ip, ss;
    exec::Output ip_out, ss_out;
    const char* reason;
    // Kept from the run: a read cut off at its limit is told from the rest.
    std::optional<ErrorCode> code = std::nullopt;
    // The answer to the listening sockets' read, when it differs from ss_out.
    std::optional<exec::Output> listen_out = std::nullopt;
  } cases[] = {
      {"no ip", false, true, {}, {}, "read host addresses: ip not found"},
      {"ip fails",
       true,
       true,
       exec::FakeRunner::Exited(1),
       {},
       "read host addresses: exit status 1"},
      {"ip prints no listing",
       true,
       true,
       exec::FakeRunner::Exited(0, "1: lo: <LOOPBACK>\n"),
       {},
       "parse ip address listing"},
      {"no ss",
       true,
       false,
       exec::FakeRunner::Exited(0, std::string(kIPAddr)),
       {},
       "read SSH sessions: ss not found"},
      {"ss fails", true, true, exec::FakeRunner::Exited(0, std::string(kIPAddr)),
       exec::FakeRunner::Exited(1), "read SSH listeners: exit status 1"},
      {"ss fails on the sessions", true, true, exec::FakeRunner::Exited(0, std::string(kIPAddr)),
       exec::FakeRunner::Exited(1), "read SSH sessions: exit status 1", std::nullopt,
       exec::FakeRunner::Exited(0)},
      {"ip killed at its limit",
       true,
       true,
       {.error = Error("signal: killed", ErrorCode::kTimeout)},
       {},
       "read host addresses: signal: killed",
       ErrorCode::kTimeout},
      {"ss killed at its limit",
       true,
       true,
       exec::FakeRunner::Exited(0, std::string(kIPAddr)),
       {.error = Error("signal: killed", ErrorCode::kTimeout)},
       "read SSH sessions: signal: killed",
       ErrorCode::kTimeout,
       exec::FakeRunner::Exited(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec::FakeRunner r;
    if (c.ip) r.Install("ip").Answer("ip -j address show", c.ip_out);
    if (c.ss) r.Install("ss").Answer("ss", c.ss_out);
    if (c.listen_out) r.Answer("ss -Htlnp", *c.listen_out);
    auto h = ReadHostView(Context(), r);
    ASSERT_FALSE(h.has_value());
    EXPECT_THAT(h.error().message(), HasSubstr(c.reason));
    if (c.code) {
      EXPECT_EQ(h.error().code(), *c.code);
    }
    const NeverDrop never = ReadNeverDrop(Context(), r, {});
    ASSERT_TRUE(never.unreadable().has_value());
    EXPECT_THAT(never.unreadable()->message(), HasSubstr(c.reason));
    Droppable d = KeepDroppable(never, {"198.51.100.9", "2001:db8::1", "10.9.0.5"});
    EXPECT_TRUE(d.kept.empty());
    EXPECT_EQ(d.refused, 3u);
    ASSERT_FALSE(d.refused_sample.empty());
    EXPECT_THAT(d.refused_sample[0], HasSubstr(c.reason));
  }
  // Read whole, the same runner's host keeps what is not the node.
  exec::FakeRunner whole;
  whole.Install("ip").Install("ss");
  whole.Answer("ip -j address show", std::string(kIPAddr));
  whole.Answer("ss", std::string(kSS));
  const NeverDrop never = ReadNeverDrop(Context(), whole, {});
  EXPECT_FALSE(never.unreadable().has_value());
  EXPECT_THAT(KeepDroppable(never, {"198.51.100.9", "10.9.0.5"}).kept, ElementsAre("198.51.100.9"));
}

// The control plane is part of the reading: its addresses are spared as
// addresses (their network still drops), and where they are not known no
// entry is taken, since any of them may be the control plane.
TEST(ReadNeverDrop, TheControlPlaneIsPartOfTheReading) {
  exec::FakeRunner host;
  host.Install("ip").Install("ss");
  host.Answer("ip -j address show", std::string(kIPAddr));
  host.Answer("ss", std::string(kSS));
  const std::vector<std::string> entries = {"203.0.113.7", "203.0.113.0/24", "2001:db8:cc::1",
                                            "198.51.100.9"};
  const NeverDrop known = ReadNeverDrop(
      Context(), host, {{*ParseIP("203.0.113.7"), *ParseIP("2001:db8:cc::1")}, std::nullopt});
  ASSERT_FALSE(known.unreadable().has_value());
  const Droppable d = KeepDroppable(known, entries);
  EXPECT_THAT(d.kept, ElementsAre("198.51.100.9"));
  EXPECT_THAT(d.refused_sample, Contains(HasSubstr("the control plane's address 203.0.113.7")));

  const NeverDrop unknown =
      ReadNeverDrop(Context(), host, {{}, Error("control plane record: empty")});
  ASSERT_TRUE(unknown.unreadable().has_value());
  EXPECT_THAT(unknown.unreadable()->message(),
              HasSubstr("the control plane's addresses are not known: control plane record"));
  EXPECT_TRUE(KeepDroppable(unknown, entries).kept.empty());
}

// The record is read whole or not at all: a half-read record would spare
// half the control plane.
TEST(ControlPlaneRecord, ReadsWholeOrNotAtAll) {
  const ControlPlaneRecord r{{*ParseIP("203.0.113.7"), *ParseIP("2001:db8:cc::1")}, 1700000000};
  auto back = ParseControlPlaneRecord(FormatControlPlaneRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->resolved_at, 1700000000);
  ASSERT_EQ(back->addrs.size(), 2u);
  EXPECT_EQ(FormatIP(back->addrs[1]), "2001:db8:cc::1");
  EXPECT_TRUE(ParseControlPlaneRecord("resolved 5\n")->addrs.empty()) << "resolved to none";
  for (const char* bad : {"", "203.0.113.7\n", "resolved x\n203.0.113.7\n",
                          "resolved 5\n203.0.113.7\nexample.net\n", "resolved 5\n203.0.113.\n"}) {
    EXPECT_FALSE(ParseControlPlaneRecord(bad)) << bad;
  }
}

// The real programs inside a namespace: its interfaces and a connection
// established to its port 22, as the guard will see them.
TEST(ReadHostView, RealHostInANamespace) {
  for (const char* p : {"ip", "ss"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  NV_RUN_IN_NETNS({
    ASSERT_TRUE(
        exec::Run(Context(), {.argv = {"ip", "addr", "add", "10.9.0.5/24", "dev", "lo"}}).ok());
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    auto h = ReadHostView(Context(), exec::DefaultRunner());
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->interfaces.size(), 1u);
    EXPECT_TRUE(h->interfaces[0].loopback);
    // A bare connection to port 22 is no logged-in session.
    EXPECT_TRUE(h->ssh_peers.empty());
    EXPECT_THAT(NeverDrop(*h).Refuses("10.9.0.5"), HasSubstr("on lo"));
    close(c);
    close(l);
  });
}

}  // namespace
}  // namespace nv::nodeself
