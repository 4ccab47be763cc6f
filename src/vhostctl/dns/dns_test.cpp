/*
 * Tests the DNS publication mapping with a fake resolver and the joinHostPort table. The local
 * ACME self-check is tested against a real loopback HTTP server that records every request head,
 * and against injected clients for addresses, webroot handling and failed writes. The refusal
 * cases confirm that nothing reaches the network when the input is rejected.
 */
#include "vhostctl/dns/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/host_fake.h"
#include "base/text.h"
#include "testing/temp_root.h"

namespace nv::vhostctl::dns {
namespace {

// ---- DNS publication ----

dnscheck::ResolveAddrs FakeResolver(std::map<std::string, std::vector<std::string>> answers) {
  // Copies the answer map into the resolver. A name not in the map fails, and that failure text
  // becomes HostResult::Error (see missing.example).
  return
      [answers](const Context&, const std::string& host) -> nv::Result<std::vector<std::string>> {
        auto it = answers.find(host);
        if (it == answers.end()) return Fail(Error("lookup " + host + ": no such host"));
        return it->second;
      };
}

TEST(ResolverChecker, PublicationStates) {
  ResolverChecker checker = NewResolverChecker();
  checker.Resolve = FakeResolver({{"a.example", {"192.0.2.1", "192.0.2.2"}},
                                  {"partial.example", {"192.0.2.1"}},
                                  {"elsewhere.example", {"198.51.100.9"}},
                                  {"empty.example", {}}});
  struct Case {
    std::string host;
    std::vector<std::string> expected;
    std::string state;
    std::string error;
  };
  // "A.Example." is compared with dnscheck::PrepareName of itself, since Hostname is the
  // normalised form. Expected {" ", ""} is a non-empty list, so a published name is
  // all_cluster_nodes_matched.
  for (const auto& c : std::vector<Case>{
           {"a.example", {"192.0.2.1", "192.0.2.2"}, "all_cluster_nodes_matched", ""},
           {"A.Example.", {}, "published", ""},
           {"a.example", {" ", ""}, "all_cluster_nodes_matched", ""},
           {"partial.example", {"192.0.2.1", "192.0.2.2"}, "partial", ""},
           {"elsewhere.example", {"192.0.2.1"}, "unexpected", ""},
           {"empty.example", {}, "not_published", "no addresses"},
           {"missing.example",
            {"192.0.2.1"},
            "not_published",
            "lookup missing.example: no such host"},
       }) {
    auto r = checker.Check(Context(), {c.host}, c.expected);
    ASSERT_TRUE(r) << c.host;
    ASSERT_EQ(r->size(), 1u) << c.host;
    EXPECT_EQ((*r)[0].Hostname, dnscheck::PrepareName(c.host));
    EXPECT_EQ((*r)[0].State, c.state) << c.host;
    EXPECT_EQ((*r)[0].Error, c.error) << c.host;
  }
  // The blank second name is dropped, which leaves one result.
  auto partial = checker.Check(Context(), {"partial.example", " "}, {"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);  // blank names are skipped
  EXPECT_EQ((*partial)[0].MissingIPs, std::vector<std::string>{"192.0.2.2"});
  // With no unexpected IPs and no error, those keys are absent from the JSON.
  EXPECT_EQ(*json::Encode(json::OrderedJson((*partial)[0])),
            R"({"hostname":"partial.example","addrs":["192.0.2.1"],"state":"partial",)"
            R"("missing_ips":["192.0.2.2"]})");
}

TEST(JoinHostPort, Table) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 80, "127.0.0.1:80"},
                                         {"::1", 80, "[::1]:80"},
                                         {"127.0.0.1:8080", 80, "127.0.0.1:8080"},
                                         {"[::1]:8080", 80, "[::1]:8080"},
                                         {"localhost", 8080, "localhost:8080"}}) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.want) << c.host;
  }
}

// ---- local ACME self-check ----

// A loopback HTTP/1.1 server answering each request with what the handler
// returns (a complete response) and recording every request's head.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  // A zeroed port asks the kernel for a free port, which getsockname then reads back. The serving
  // thread starts last, once every field it reads has been set.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // shutdown wakes the blocked accept4, which fails, so Serve returns. thread_ is the last member,
  // so it is destroyed first, and its join completes before mu_ and requests_ go away.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // One request per connection. It reads only up to the blank line that ends the head, records the
  // head before answering, then writes the handler's response and closes the connection.
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(head);
      }
      std::string resp = handler_(head);
      (void)WriteAll(c, resp, "response");
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// "X" is an arbitrary reason phrase. Every extra header must end in "\r\n", and the response must
// carry Content-Length and Connection: close, because Serve closes after one reply.
std::string Response(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extra, body);
}

// The second token of the request line, for example "/.well-known/acme-challenge/tok-EN_123".
std::string PathOf(const std::string& head) {
  auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

TEST(LocalACMESelfCheck, AgainstLoopbackServer) {
  const std::string token = "tok-EN_123";
  // Each case picks its behaviour through the Host header, because every request uses the same
  // path.
  LoopbackServer server([&](const std::string& head) {
    std::string path = PathOf(head);
    if (head.find("\r\nHost: redirect.example\r\n") != std::string::npos) {
      return Response(302, "", "Location: /.well-known/acme-challenge/" + token + "\r\n");
    }
    if (head.find("\r\nHost: wrong.example\r\n") != std::string::npos) return Response(200, "nope");
    if (head.find("\r\nHost: upper.example\r\n") != std::string::npos) {
      return Response(200, "TOK-EN_123");
    }
    if (head.find("\r\nHost: big.example\r\n") != std::string::npos) {
      return Response(200, token + std::string(5000, 'x'));
    }
    if (path == "/.well-known/acme-challenge/" + token) return Response(200, token + "\n");
    return Response(404, "not found");
  });
  // The target carries its own port, so joinHostPort keeps it unchanged and the default port of 80
  // is not used.
  std::string target = "127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string host;
    bool ok;
    int status;
    std::string body;
  };
  // For big.example the token has 10 characters, so the first 4096 bytes are the token plus 4086
  // "x". That can never equal the token.
  for (const auto& c : std::vector<Case>{
           {"shop.example", true, 200, token},
           {"redirect.example", false, 302, ""},  // the redirect is not followed
           {"wrong.example", false, 200, "nope"},
           {"upper.example", false, 200, "TOK-EN_123"},
           // Cut at 4,096 bytes, so it can never equal the shorter token.
           {"big.example", false, 200, token + std::string(4096 - token.size(), 'x')},
       }) {
    // Counting before and after each case shows that exactly one request was sent.
    std::size_t before = server.requests().size();
    ACMESelfCheckOptions o;
    o.Token = " " + token + " ";
    o.Host = c.host;
    // The padded token and the blank second target check trimming: one check, and the token is
    // reported without spaces.
    o.Targets = {target, "  "};
    auto r = LocalACMESelfCheck(Context(), DiskWriter(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Token, token);
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->OK, c.ok) << c.host;
    ASSERT_EQ(r->Checks.size(), 1u) << c.host;
    EXPECT_EQ(r->Checks[0].Target, target);
    EXPECT_EQ(r->Checks[0].HostHeader, c.host);
    EXPECT_EQ(r->Checks[0].Status, c.status) << c.host;
    EXPECT_EQ(r->Checks[0].Body, std::string(TrimSpace(c.body))) << c.host;
    EXPECT_EQ(r->Checks[0].Error, "") << c.host;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.host << ": exactly one request, no redirect followed";
    EXPECT_EQ(PathOf(reqs.back()), "/.well-known/acme-challenge/" + token);
  }

  // A target that does not answer fails that target only.
  int closed_port = 0;
  {
    LoopbackServer gone([](const std::string&) { return std::string(); });
    closed_port = gone.port();
  }
  ACMESelfCheckOptions o;
  o.Token = token;
  o.Targets = {target, "127.0.0.1:" + std::to_string(closed_port)};
  auto r = LocalACMESelfCheck(Context(), DiskWriter(), o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  ASSERT_EQ(r->Checks.size(), 2u);
  EXPECT_TRUE(r->Checks[0].OK);
  // Host was left empty, so the header defaults to "localhost".
  EXPECT_EQ(r->Checks[0].HostHeader, "localhost");
  EXPECT_FALSE(r->Checks[1].OK);
  EXPECT_EQ(r->Checks[1].Status, 0);
  EXPECT_NE(r->Checks[1].Error.find("Get \"http://127.0.0.1:"), std::string::npos)
      << r->Checks[1].Error;
}

TEST(LocalACMESelfCheck, RefusesBeforeAnyRequest) {
  LoopbackServer server([](const std::string&) { return Response(200, "x"); });
  std::string target = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string token, host, error;
  };
  // Each case is refused before any target is tried: a blank token, a path-like token, and Host
  // values with CR or LF, a space, a slash or a non-numeric port.
  for (const auto& c : std::vector<Case>{
           {"  ", "a.example", "vhostctl/dns: acme self-check token required"},
           {"../../etc/passwd", "a.example",
            "vhostctl/dns: acme self-check token \"../../etc/passwd\" is not valid"},
           {"t", "a.example\r\nX-Injected: 1",
            "vhostctl/dns: acme self-check host \"a.example\\r\\nX-Injected: 1\" is not a host "
            "name"},
           {"t", "a.example\nx",
            "vhostctl/dns: acme self-check host \"a.example\\nx\" is not a host name"},
           {"t", "a b", "vhostctl/dns: acme self-check host \"a b\" is not a host name"},
           {"t", "a/b", "vhostctl/dns: acme self-check host \"a/b\" is not a host name"},
           {"t", "a.example:80x",
            "vhostctl/dns: acme self-check host \"a.example:80x\" is not a host name"},
       }) {
    ACMESelfCheckOptions o;
    o.Token = c.token;
    o.Host = c.host;
    o.Targets = {target};
    auto r = LocalACMESelfCheck(Context(), DiskWriter(), o);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The refusals sent no request at all.
  EXPECT_TRUE(server.requests().empty());
  // These Host values are accepted: a name with a port, a bracketed IPv6 with and without a port,
  // IPv4, bare IPv6, and an underscore in a name.
  for (const auto& host :
       {"a.example:8080", "[::1]", "[::1]:80", "192.0.2.1", "::1", "under_score.example"}) {
    ACMESelfCheckOptions o;
    o.Token = "t";
    o.Host = host;
    o.Targets = {target};
    EXPECT_TRUE(LocalACMESelfCheck(Context(), DiskWriter(), o)) << host;
  }
}

// An injected client sees the exact addresses; all-blank targets check nothing.
TEST(LocalACMESelfCheck, AddressesWebrootAndInjectedClient) {
  // Records "url host max_body" for each call and answers 200. The body comes from a callback, so
  // a later case can read the challenge file while the request is in progress.
  struct Recorder : HTTPClient {
    std::vector<std::string> urls;
    std::function<std::string()> body;
    nv::Result<HTTPResponse> Get(const Context&, const std::string& url, const std::string& host,
                                 std::size_t max) override {
      urls.push_back(url + " " + host + " " + std::to_string(max));
      return HTTPResponse{200, body ? body() : std::string()};
    }
  };
  auto client = std::make_shared<Recorder>();
  ACMESelfCheckOptions o;
  o.Token = "abc";
  o.Host = "shop.example";
  o.Targets = {"::1", " 127.0.0.1:8080 ", "10.0.0.1"};
  o.Port = 0;
  o.Client = client;
  o.ExpectedBody = "abc.thumbprint";
  // The trailing newline is trimmed away, so the body equals ExpectedBody.
  client->body = [] { return std::string("abc.thumbprint\n"); };
  auto r = LocalACMESelfCheck(Context(), DiskWriter(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(client->urls,
            (std::vector<std::string>{
                "http://[::1]:80/.well-known/acme-challenge/abc shop.example 4096",
                "http://127.0.0.1:8080/.well-known/acme-challenge/abc shop.example 4096",
                "http://10.0.0.1:80/.well-known/acme-challenge/abc shop.example 4096"}));

  client->urls.clear();
  // With only blank targets there are no checks and no calls, and OK is false.
  o.Targets = {" ", ""};
  auto none = LocalACMESelfCheck(Context(), DiskWriter(), o);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->OK);
  EXPECT_TRUE(none->Checks.empty());
  EXPECT_TRUE(client->urls.empty());

  // With a webroot the challenge file exists during the request and is gone after.
  testing::TempDir dir;
  std::string file = dir.Sub("web/.well-known/acme-challenge/abc");
  o.Targets = {};
  o.Webroot = dir.Sub("web");
  // Reading the file during the request shows it already exists then. Its content is
  // "abc.thumbprint\n", which matches after trimming.
  client->body = [&] {
    auto bytes = ReadFile(file);
    return bytes ? *bytes : std::string("missing");
  };
  auto with_root = LocalACMESelfCheck(Context(), DiskWriter(), o);
  ASSERT_TRUE(with_root);
  EXPECT_TRUE(with_root->OK);
  EXPECT_EQ(client->urls.back(),
            "http://127.0.0.1:80/.well-known/acme-challenge/abc shop.example 4096");
  // The guard has removed the file once the check has returned.
  EXPECT_FALSE(FileExists(file));

  // A webroot that cannot hold the directory ends the check.
  dir.Write("blocker", "x");
  o.Webroot = dir.Sub("blocker");
  auto bad = LocalACMESelfCheck(Context(), DiskWriter(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("vhostctl/dns: mkdir challenge: ", 0), 0u)
      << bad.error().message();
}

// A challenge file that cannot be written ends the check before any request,
// and a file already at its place is left as it was (not removed after).
TEST(LocalACMESelfCheck, FailedChallengeWriteIsReportedAndLeavesTheOldFile) {
  struct Counter : HTTPClient {
    int gets = 0;
    nv::Result<HTTPResponse> Get(const Context&, const std::string&, const std::string&,
                                 std::size_t) override {
      ++gets;
      return HTTPResponse{200, "abc"};
    }
  };
  auto client = std::make_shared<Counter>();
  testing::TempDir dir;
  const std::string file = dir.Write("web/.well-known/acme-challenge/abc", "earlier\n");
  // Wraps the disk writer so that writes to the chosen path fail with the given error.
  FaultyWriter files{DiskWriter()};
  files.FailPath(file, Error("write: no space left on device"));
  ACMESelfCheckOptions o;
  o.Token = "abc";
  o.Webroot = dir.Sub("web");
  o.Client = client;
  auto r = LocalACMESelfCheck(Context(), files, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vhostctl/dns: write challenge: write: no space left on device");
  // The write failed before any request, so the client was never called.
  EXPECT_EQ(client->gets, 0);
  // The earlier content survives, because the removal guard did not yet exist when the write
  // failed.
  EXPECT_EQ(ReadFile(file).value(), "earlier\n");
  // The one attempted write was to the challenge path.
  EXPECT_EQ(files.Paths(), std::vector<std::string>{file});

  files.Heal();  // the next check writes it, asks, and takes it away
  // The client answers "abc", which equals the token and so is the default expected body, so this
  // run is OK.
  auto again = LocalACMESelfCheck(Context(), files, o);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->OK);
  EXPECT_EQ(client->gets, 1);
  EXPECT_FALSE(FileExists(file));
}

}  // namespace
}  // namespace nv::vhostctl::dns
