// The connection judge of the firewall's kernel tests: the node is this
// network namespace (the body of NV_RUN_IN_NETNS), with an SSH stand-in on
// port 22 that greets every connection with a banner; the peer is a process
// in a namespace of its own, joined by a veth pair, so that what it sends
// arrives as from outside. A connection counts only when it reads the
// banner: the whole handshake and data both ways, not a SYN answered.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace nv::testing {

struct JudgeSetup {
  // The node's side of the pair, as firewall zones name it.
  std::string host_if = "eth0";
  // false: the node's IPv4 address is removed (an IPv6-only node).
  bool node_v4 = true;
  // Interfaces the node also has, each with addresses of its own
  // (10.1.N.1/24, fd01:N::1/64) and nothing behind them.
  std::vector<std::string> extra_interfaces{};
  // The node's ports that greet every connection with an SSH banner.
  std::vector<int> listen_ports{22, 443};
};

// The node's addresses on the pair, and the peer's: on the node's own
// network, and routed to it over the pair (an outside address).
inline constexpr const char* kNodeV4 = "10.0.0.1";
inline constexpr const char* kNodeV6 = "fd00::1";
inline constexpr const char* kPeerV4 = "10.0.0.2";
inline constexpr const char* kPeerV6 = "fd00::2";
inline constexpr const char* kRoutedV4 = "198.51.100.2";
inline constexpr const char* kRoutedV6 = "2001:db8:5::2";
// Another address of the routed peer's networks: what a rule for the
// routed peer's own address must not reach.
inline constexpr const char* kRoutedTwinV4 = "198.51.100.3";
inline constexpr const char* kRoutedTwinV6 = "2001:db8:5::3";

// How long a test body with many policies and connections may take in its
// namespace before it counts as hung.
inline constexpr std::chrono::minutes kGuardNamespaceLimit{6};

class ConnectionJudge {
 public:
  enum class From { kOnLink, kRouted, kRoutedTwin };
  // Long enough for a lost SYN to be sent again; what a refusal is waited
  // for (a connection that would get in does so within milliseconds here,
  // so a shorter wait only makes a refusal easier to see, never one that
  // is not there).
  static constexpr std::chrono::milliseconds kPatient{2500};
  static constexpr std::chrono::milliseconds kBrief{300};

  // How many of n fresh connections in a row from the peer to the node's
  // port read the banner, each given timeout to do so.
  int Connect(bool v4, int n, From from = From::kOnLink,
              std::chrono::milliseconds timeout = kPatient, int port = 22);
  // A connection from the peer that reads the banner and stays open (an
  // SSH session established to the node) until Release.
  bool Hold(bool v4, From from = From::kOnLink, int port = 22);
  // An SSH login from the peer to the node's port with the private key at
  // key_path (as root, no password; the peer's ssh client), which runs a
  // command and stays logged in until Release: a session past
  // authentication. False when it did not log in.
  bool Login(bool v4, From from, int port, const std::string& key_path);
  // An ssh client from the peer to the node's port that names its user
  // (root) and waits at the password prompt until Release: a connection
  // sshd holds before authentication, past the user name. False when it
  // was not asked for a password.
  bool AtPasswordPrompt(bool v4, From from, int port);
  // n SYNs from the peer's side to the node's port, each from a spoofed
  // source of its own (100.64.0.0/10; IPv6 sources all in 2001:db8:99::/64,
  // as one host holds them, or each in a /64 of its own under
  // 2001:db8:99::/48); how many went.
  enum class Spread { kOneNetwork, kNetworkEach };
  int Flood(bool v4, int n, int port, Spread spread = Spread::kNetworkEach);
  void Release();
  // Both sides forget their neighbours: the next packet each way must find
  // its neighbour again (ARP, IPv6 neighbour discovery).
  void ForgetNeighbours();
  // Whether an ICMPv6 echo from the peer to the node is answered within
  // timeout.
  bool Ping6(std::chrono::milliseconds timeout = kPatient);
  // The node's own connection to one of its addresses (127.0.0.1, ::1, its
  // address on the pair) reading the banner.
  bool SelfConnect(const std::string& addr, std::chrono::milliseconds timeout = kPatient);

  // Over the channel to the peer's side.
  explicit ConnectionJudge(int channel) : channel_(channel) {}
  // Ends the peer's side.
  void Quit();

 private:
  std::string Ask(const std::string& command, std::chrono::milliseconds deadline);
  int channel_;
};

// Sets the pair up, runs body with the judge and takes it all down again.
// False (with the reason in *why) when the pair could not be made.
bool WithConnectionJudge(const JudgeSetup& setup, const std::function<void(ConnectionJudge&)>& body,
                         std::string* why);

// The same in a fresh network namespace of its own (the caller skips where
// none can be made, testing::CanUnshare), bounded by kGuardNamespaceLimit.
::testing::AssertionResult JudgeInNamespace(const JudgeSetup& setup,
                                            const std::function<void(ConnectionJudge&)>& body);

}  // namespace nv::testing
