// A DNS server for tests over UDP, answering from a table the test controls:
// addresses, NXDOMAIN, an empty answer, SERVFAIL, silence, each at once or
// late, and per name a list of answers taken in turn (a name that changes
// its answer between two queries, as a rebinding attacker's does). It
// records every query. It listens on 127.0.0.1 (an ephemeral port by
// default; port 53 inside a network namespace of the test's own, where a
// resolv.conf naming 127.0.0.1 sends the system's lookups to it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

class DnsStub {
 public:
  enum class Kind { kAddresses, kNxDomain, kNoData, kServFail, kDrop };
  struct Answer {
    Kind kind = Kind::kNxDomain;
    // IPv4 texts answer A queries, IPv6 texts AAAA queries.
    std::vector<std::string> addrs{};
    std::chrono::milliseconds delay{0};  // how late the answer goes out
  };
  static Answer Addresses(std::vector<std::string> addrs) {
    return {Kind::kAddresses, std::move(addrs)};
  }
  static Answer Silent() { return {Kind::kDrop, {}}; }

  struct Query {
    std::string name;  // lower case, no trailing dot
    int type = 0;      // 1 A, 28 AAAA
    std::chrono::steady_clock::time_point at;
  };

  // Each name's answers are taken in turn by its queries of type A (an AAAA
  // query gets the answer the last A query got, or the first); the last
  // answer repeats. A name not in the table gets NXDOMAIN.
  explicit DnsStub(std::map<std::string, std::vector<Answer>> table, int port = 0);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // False when the socket could not be bound (why() says why).
  bool ok() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string server() const;

  std::vector<Query> Queries() const;
  int QueryCount() const;
  // The names asked for, each once, in the order first asked.
  std::vector<std::string> NamesAsked() const;
  // Waits (at most limit) until cond holds over the queries so far.
  bool WaitFor(const std::function<bool(const std::vector<Query>&)>& cond,
               std::chrono::milliseconds limit);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string reply;
    std::vector<unsigned char> to;  // the sender's address
  };
  void Serve(std::stop_token stop);
  // The reply to one query (empty: none), and when it is due.
  std::string Reply(const std::string& q, std::chrono::milliseconds* delay);

  std::map<std::string, std::vector<Answer>> table_;
  int fd_ = -1;
  int port_ = 0;
  std::string why_;
  mutable std::mutex mu_;  // guards queries_, taken_ and last_
  std::condition_variable cv_;
  std::vector<Query> queries_;
  std::map<std::string, std::size_t> taken_;  // A queries answered per name
  std::map<std::string, Answer> last_;        // the answer the last A query got
  std::jthread thread_;
};

}  // namespace nv::testing
