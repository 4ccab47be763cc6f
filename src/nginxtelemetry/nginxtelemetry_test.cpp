/*
 * Exercises the two sources and their sample building end to end: the stub status parser over a
 * table of pages, the snapshot decoder's integer rules, the fixed order of samples in
 * BuildSamples, ReadSnapshot on missing, broken, directory, FIFO and symlinked paths, and
 * ReadStubStatus against a one-request loopback HTTP server or an injected client. Every Collector
 * is made by At, so an empty URL or null client takes the Collector's defaults. ReadSnapshot runs
 * on a separate thread when the path could block. OneShotServer answers one request on a
 * background thread, and the request is handed back only after that thread is joined.
 */
#include "nginxtelemetry/nginxtelemetry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "testing/temp_root.h"

namespace nv::nginxtelemetry {
namespace {

// An empty URL makes ReadStubStatus return nullopt without fetching, and a null client makes the
// Collector fall back to FetchPage with kFetchTimeout.
Collector At(std::string path, std::string url = "", Fetcher client = nullptr) {
  Collector c;
  c.SnapshotPath = std::move(path);
  c.StubStatusURL = std::move(url);
  c.Client = std::move(client);
  return c;
}

// The active count is on the first line, accepts, handled and requests on the third, and reading,
// writing and waiting on the fourth. The table and both loopback and injected-client tests reuse
// it.
constexpr std::string_view kPage =
    "Active connections: 291 \n"
    "server accepts handled requests\n"
    " 16630948 16630947 31070465 \n"
    "Reading: 6 Writing: 179 Waiting: 106 \n";

// Each case either expects an error whose message starts with err, or the seven counters in
// StubStatus field order.
TEST(ParseStubStatus, Table) {
  struct Case {
    std::string page;
    std::string err;  // empty: success
    StubStatus want;
  };
  const std::vector<Case> cases = {
      {std::string(kPage), "", {291, 6, 179, 106, 16630948, 16630947, 31070465}},
      // Text after the active count is ignored; a line with four fields
      // leaves the three counters at zero; names without colons still count;
      // an unpaired last field is ignored.
      {"Active connections: 3 extra\nx\n1 2 3 4\nReading 1 Writing: x Waiting: 2 Stray",
       "",
       {3, 1, 0, 2, 0, 0, 0}},
      {"Active connections: 1\nx\n7 8 nine\n",
       "nginxtelemetry: unexpected stub_status (3 lines)",
       {}},
      {"Active connections: 1\nx\n7 8 nine\nreading: 4", "", {1, 0, 0, 0, 7, 8, 0}},
      {"Active: 1\nx\n1 2 3\nReading: 1", "nginxtelemetry: parse active connections: ", {}},
      {"Active connections: many\nx\n1 2 3\nReading: 1",
       "nginxtelemetry: parse active connections: ",
       {}},
      // The active count: blanks before it, one sign, the digits and
      // whatever follows them; the counters: whole fields, 0 when not one.
      {"Active connections: \t+7x\nx\n-1 +2 3z\nReading: 1", "", {7, 1, 0, 0, -1, 2, 0}},
      {"Active connections: -2\nx\n1 2 3\nReading: 1", "", {-2, 1, 0, 0, 1, 2, 3}},
      {"Active connections: +-2\nx\n1 2 3\nReading: 1", "", {-2, 1, 0, 0, 1, 2, 3}},
      {"Active connections: 99999999999999999999\nx\n1 2 3\nReading: 1",
       "nginxtelemetry: parse active connections: value out of range",
       {}},
      {"Active connections: -\nx\n1 2 3\nReading: 1",
       "nginxtelemetry: parse active connections: expected integer",
       {}},
      {"Active connections: ++2\nx\n1 2 3\nReading: 1",
       "nginxtelemetry: parse active connections: expected integer",
       {}},
  };
  // In "reading: 4" the lowercase name does not match, so Reading stays 0 while 7 and 8 still fill
  // Accepts and Handled.
  for (const Case& c : cases) {
    auto got = ParseStubStatus(c.page);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.page;
      // Only the prefix is compared, so the detail after it, such as the underlying number
      // parser's text, may change without breaking the test.
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err) << c.page;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so got.error() is never touched when
    // got holds a value.
    ASSERT_TRUE(got) << c.page << ": " << got.error().message();
    const StubStatus& w = c.want;
    // The fields are compared as one vector, so a mismatch prints all seven counters at once.
    EXPECT_EQ(std::vector<std::int64_t>({got->Active, got->Reading, got->Writing, got->Waiting,
                                         got->Accepts, got->Handled, got->Requests}),
              std::vector<std::int64_t>(
                  {w.Active, w.Reading, w.Writing, w.Waiting, w.Accepts, w.Handled, w.Requests}))
        << c.page;
  }
}

// Each document puts a fractional, exponent-form, float-written or out-of-int64-range number where
// a count is read, and decoding must fail for every one.
TEST(DecodeSnapshot, CountsMustBeIntegers) {
  for (std::string doc : {
           R"({"status":{"requests_total":{"2xx":1.5}}})",
           R"({"status":{"requests_total_by_host":{"a":{"2xx":1e3}}}})",
           R"({"events":{"waf_events_total":2.0}})",
           R"({"summary":{"uri":{"/":{"count":1,"size":1.5}}}})",
           R"({"status":{"connections":{"active":18446744073709551615}}})",
       }) {
    auto got = DecodeSnapshot(doc);
    EXPECT_FALSE(got) << doc;
  }
  // A float where a float is expected, missing members as zero, null
  // connections as absent, unknown members ignored.
  auto got = DecodeSnapshot(
      R"({"status":{"response_time_seconds_total":1.25,"connections":{"active":4,"reading":null}},
          "events":{"waf_events_total":9},"summary":{"uri":{"/a":{"count":2,"time":0.5,"status":{"200":2}}}},
          "other":[1,2]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status.response_time_seconds_total, 1.25);
  EXPECT_EQ(got->status.connections.active, 4);
  // A null member stays absent rather than becoming 0, which lets connections() tell "not
  // reported" from zero.
  EXPECT_FALSE(got->status.connections.reading.has_value());
  EXPECT_EQ(got->events.waf_events_total, 9);
  ASSERT_TRUE(got->summary.uri.has_value());
  // The document has no "collect" member, so it stays nullopt instead of becoming an empty map.
  EXPECT_FALSE(got->summary.collect.has_value());
  EXPECT_EQ(got->summary.uri->at("/a").count, 2);
  EXPECT_EQ(got->summary.uri->at("/a").status.at("200"), 2);
}

// Renders each sample as its name, then each label as key=value, then the value, so whole sample
// lists compare as strings. It also checks that every sample carries the test's timestamp.
std::vector<std::string> Describe(const std::vector<endpoint::TelemetrySample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) {
    std::string line = s.name;
    // Every label value is read as a string, so a non-string label would fail here.
    for (const auto& [k, v] : s.labels) line += " " + k + "=" + v.get<std::string>();
    line += " " + json::FormatFloat(s.value);
    out.push_back(line);
    EXPECT_EQ(s.ts, "2026-01-02T03:04:05Z") << line;
  }
  return out;
}

// The JSON lists "5xx" before "2xx" and host b before a. Counts and CountsByHost are std::map, so
// samples come out sorted by key whatever the input order.
TEST(BuildSamples, OrderAndSources) {
  auto snap = DecodeSnapshot(R"({
    "status": {"requests_total": {"5xx": 2, "2xx": 10},
               "requests_total_by_host": {"b": {"2xx": 1}, "a": {"5xx": 3, "2xx": 4}},
               "request_success_total": 10, "traffic_read_bytes": 100, "traffic_write_bytes": 200,
               "response_time_seconds_total": 1.5,
               "connections": {"active": 7}},
    "events": {"filter_blocked_total": {"r2": 1, "r1": 2},
               "filter_blocked_total_by_host": {"h": {"r1": 2}},
               "rate_limited_total": {"rl": 5},
               "browser_verify_challenged_total": 1, "anti_ddos_challenged_total": 2,
               "anti_ddos_verified_total": 3, "anti_ddos_rate_limited_total": 4,
               "waf_events_total": 99, "waf_events_total_by_host": {"h": 99}}})");
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string ts = "2026-01-02T03:04:05Z";

  // Snapshot alone: its connections give the gauges, the missing ones 0;
  // no accepted/handled without a stub status; WAF totals are not sampled.
  EXPECT_EQ(Describe(BuildSamples(*snap, std::nullopt, ts)),
            (std::vector<std::string>{
                "norvale_nginx_requests_total status_class=2xx 10",
                "norvale_nginx_requests_total status_class=5xx 2",
                "norvale_nginx_requests_total host=a status_class=2xx 4",
                "norvale_nginx_requests_total host=a status_class=5xx 3",
                "norvale_nginx_requests_total host=b status_class=2xx 1",
                "norvale_nginx_request_success_total 10",
                "norvale_nginx_traffic_read_bytes 100",
                "norvale_nginx_traffic_write_bytes 200",
                "norvale_nginx_response_time_seconds_total 1.5",
                "norvale_filter_blocked_total rule=r1 2",
                "norvale_filter_blocked_total rule=r2 1",
                "norvale_filter_blocked_total host=h rule=r1 2",
                "norvale_rate_limited_total rule=rl 5",
                "norvale_browser_verify_challenged_total 1",
                "norvale_anti_ddos_challenged_total 2",
                "norvale_anti_ddos_verified_total 3",
                "norvale_anti_ddos_rate_limited_total 4",
                "norvale_nginx_connections_active 7",
                "norvale_nginx_connections_reading 0",
                "norvale_nginx_connections_writing 0",
                "norvale_nginx_connections_waiting 0",
            }));

  // Stub status alone: exactly six samples; it wins over the snapshot's gauges.
  auto stub = ParseStubStatus(kPage);
  ASSERT_TRUE(stub);
  EXPECT_EQ(Describe(BuildSamples(std::nullopt, *stub, ts)),
            (std::vector<std::string>{
                "norvale_nginx_connections_active 291",
                "norvale_nginx_connections_reading 6",
                "norvale_nginx_connections_writing 179",
                "norvale_nginx_connections_waiting 106",
                "norvale_nginx_connections_accepted_total 16630948",
                "norvale_nginx_connections_handled_total 16630947",
            }));
  // Both sources give the 21 snapshot samples minus its 4 gauges plus the stub's 6, which makes
  // 23. The 17 totals before the gauges (5 request, 4 scalar, 3 filter, 1 rate-limit, 4 challenge)
  // put the first gauge at index 17, where the stub's 291 replaces the snapshot's 7.
  auto both = BuildSamples(*snap, *stub, ts);
  ASSERT_EQ(both.size(), 23u);
  EXPECT_EQ(both[17].name, "norvale_nginx_connections_active");
  EXPECT_EQ(both[17].value, 291);

  // A snapshot without any connection value gives no gauges.
  auto bare = DecodeSnapshot("{}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(connections(*bare, std::nullopt).has_value());
  // Empty maps give no samples, but the eight scalar totals (success, read, write, response time,
  // browser verify and three anti-DDoS) are emitted even at zero.
  EXPECT_EQ(BuildSamples(*bare, std::nullopt, ts).size(), 8u);
  EXPECT_TRUE(BuildSamples(std::nullopt, std::nullopt, ts).empty());
}

// A missing source is not an error, but a file that exists and cannot be read or decoded is, with
// a different message prefix for each.
TEST(ReadSnapshot, MissingEmptyBrokenAndUnreadable) {
  testing::TempDir dir;
  // value() would throw if an error came back, so these lines also prove that no error was
  // returned.
  EXPECT_FALSE(At("").ReadSnapshot().value().has_value());
  EXPECT_FALSE(At(dir.Sub("none.json")).ReadSnapshot().value().has_value());

  auto broken = At(dir.Write("broken.json", "{\"status\":")).ReadSnapshot();
  ASSERT_FALSE(broken);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(broken.error().message().rfind("nginxtelemetry: decode snapshot: ", 0), 0u)
      << broken.error().message();

  // A directory exists at the path but cannot be read as a file, so this is a read error rather
  // than "missing".
  auto as_dir = At(dir.path()).ReadSnapshot();
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().message().rfind("nginxtelemetry: read snapshot: ", 0), 0u)
      << as_dir.error().message();

  auto ok = At(dir.Write("ok.json", R"({"events":{"waf_events_total":3}})")).ReadSnapshot();
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ((*ok)->events.waf_events_total, 3);
}

// The snapshot's directory is the workers' (they write it and rename it in
// place), so whatever they leave at its name is read only as a plain file
// of its own: a FIFO never holds the reading loop, and a link never has
// root read the file it names.
TEST(ReadSnapshot, OnlyAPlainFileIsRead) {
  // The target is written with mode 0600 in a subdirectory, so it stands for a file that only its
  // owner may read.
  testing::TempDir dir;
  const std::string secret =
      dir.Write("root-only/state.json", R"({"events":{"waf_events_total":7}})", 0600);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a link to a file of root's",
       [&](const std::string& at) { ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    // The case's index in the array gives each case a distinct path.
    const std::string at = dir.Sub("snap-" + std::to_string(&c - cases) + ".json");
    c.plant(at);
    // The read runs on another thread so that a read blocked on the FIFO shows up as a timeout
    // instead of hanging the whole test.
    auto read = std::async(std::launch::async, [&] { return At(at).ReadSnapshot(); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read still waits after 10 s";
      // A writer that comes and goes lets the blocked open end.
      const int w = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    // get() waits for the read to finish, so the writer opened above must have released it first.
    auto got = read.get();
    // An error or nullopt both pass; only a snapshot actually decoded through the FIFO or the link
    // fails the case.
    EXPECT_FALSE(got && got->has_value()) << c.name << ": read as a snapshot";
  }
}

// One HTTP exchange on a loopback port: answers the first request with
// `reply` and closes.
class OneShotServer {
 public:
  // sin_port is left at zero, so bind takes any free loopback port, and getsockname reads back
  // which one.
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread accepts one connection, reads until the blank line that ends the headers, or EOF
    // or error, stores the request, writes the reply whole and closes. Any request body is not
    // read.
    thread_ = std::jthread([this, reply = std::move(reply)] {
      // When no client ever connects, the destructor's shutdown makes accept fail, and the thread
      // returns without serving.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // request_ is written on the server thread and read only after join in Request, which orders
      // the two accesses.
      request_ = req;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // Shutdown first, to wake a pending accept; then join; then close, so the thread never uses a
  // descriptor that has already been closed.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Assigning an empty jthread joins the running one before replacing it.
    thread_ = {};
    ::close(fd_);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/norvale_status";
  }
  // Joins the server thread, so call it at most once; joining a thread that is no longer joinable
  // throws.
  std::string Request() {
    thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::jthread thread_;
};

TEST(ReadStubStatus, OverLoopback) {
  Context ctx;
  EXPECT_FALSE(At("").ReadStubStatus(ctx).value().has_value());
  {
    // Content-Length matches the body exactly, so the client does not wait for more bytes.
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) +
                      "\r\nConnection: close\r\n\r\n" + std::string(kPage));
    auto got = At("", srv.URL()).ReadStubStatus(ctx);
    ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().message());
    EXPECT_EQ((*got)->Active, 291);
    // The path of the URL must go out as a GET request line with HTTP/1.1.
    EXPECT_EQ(srv.Request().rfind("GET /norvale_status HTTP/1.1\r\n", 0), 0u);
  }
  {
    // A non-200 status is an error even though the reply is well formed, and the message carries
    // the status code.
    OneShotServer srv("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto got = At("", srv.URL()).ReadStubStatus(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "nginxtelemetry: stub_status HTTP 404");
  }
  {
    // Nobody listens on the port any more.
    std::string url;
    { url = OneShotServer("").URL(); }
    auto got = At("", url).ReadStubStatus(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("nginxtelemetry: fetch stub_status: Get \"" + url, 0), 0u)
        << got.error().message();
  }
  {
    // A request that cannot be built is returned as it is.
    auto got = At("", "ftp://127.0.0.1/x").ReadStubStatus(ctx);
    ASSERT_FALSE(got);
    // The error from building the request is not wrapped with the "nginxtelemetry:" prefix; it
    // starts with the parse message itself.
    EXPECT_EQ(got.error().message().rfind("parse \"ftp://127.0.0.1/x\": ", 0), 0u)
        << got.error().message();
  }
  {
    // The injected client is used instead of a new one.
    Collector c = At("", "http://status.invalid/x", [](const Context&, const std::string&) {
      return Result<HttpReply>(HttpReply{200, std::string(kPage)});
    });
    auto got = c.ReadStubStatus(ctx);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Waiting, 106);
  }
}

}  // namespace
}  // namespace nv::nginxtelemetry
