#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "testing/tcp_stub.h"

namespace nv::transfer {
namespace {

using namespace std::chrono_literals;
using testing::TcpStub;

std::string URLOf(const TcpStub& s) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + "/x";
}

// A plain GET of url.
Outcome Get(Handle& h, const Context& ctx, const std::string& url,
            std::chrono::milliseconds limit = 10s, std::size_t cap = 1 << 20) {
  Request req;
  req.url = url;
  req.protocols = "http";
  req.limit = limit;
  req.max_body = cap;
  return h.Run(ctx, req);
}

TEST(Run, HowTransfersEnd) {
  std::string closed_url;
  {
    TcpStub gone;
    closed_url = URLOf(gone);
  }
  TcpStub ok("HTTP/1.1 200 OK\r\nX-Tag: a b \r\nContent-Length: 5\r\n\r\nhello");
  TcpStub silent;
  TcpStub nothing("");
  TcpStub short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  TcpStub redirect("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n");

  struct Case {
    std::string name;
    std::string url;
    std::size_t cap;
    std::chrono::milliseconds limit;
    long status;
    std::optional<ErrorCode> code;  // nullopt: no error
    std::string body;
    bool cut;
  };
  const Case cases[] = {
      {"complete", URLOf(ok), 1 << 20, 10s, 200, std::nullopt, "hello", false},
      {"cut at the cap is no error", URLOf(ok), 3, 10s, 200, std::nullopt, "hel", true},
      {"redirect not followed", URLOf(redirect), 1 << 20, 10s, 302, std::nullopt, "", false},
      {"refused", closed_url, 1 << 20, 10s, 0, ErrorCode::kUnavailable, "", false},
      {"closed without a reply", URLOf(nothing), 1 << 20, 10s, 0, ErrorCode::kUnavailable, "",
       false},
      {"own limit passes", URLOf(silent), 1 << 20, 300ms, 0, ErrorCode::kTimeout, "", false},
      {"body cut short by the peer", URLOf(short_body), 1 << 20, 10s, 200, ErrorCode::kUnknown,
       "short", false},
      {"malformed URL", "http://[::1/x", 1 << 20, 10s, 0, ErrorCode::kInvalid, "", false},
      {"protocol not allowed", "ftp://127.0.0.1/x", 1 << 20, 10s, 0, ErrorCode::kInvalid, "",
       false},
  };
  Handle h;
  ASSERT_TRUE(h.ok());
  for (const auto& c : cases) {
    Outcome out = Get(h, Context(), c.url, c.limit, c.cap);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body, c.body) << c.name;
    EXPECT_EQ(out.cut, c.cut) << c.name;
    EXPECT_FALSE(out.ended_by_context) << c.name;
    ASSERT_EQ(out.error.has_value(), c.code.has_value())
        << c.name << ": " << (out.error ? out.error->message() : "no error");
    if (c.code) {
      EXPECT_EQ(out.error->code(), *c.code) << c.name << ": " << out.error->message();
      EXPECT_FALSE(out.error->message().empty()) << c.name;
    }
  }
  Outcome out = Get(h, Context(), URLOf(ok));
  ASSERT_EQ(out.headers.size(), 2u);
  EXPECT_EQ(out.headers[0], (std::pair<std::string, std::string>{"x-tag", "a b"}));
}

// The request goes out as the client describes it, with none of libcurl's
// own header fields besides Host.
TEST(Run, SendsWhatTheClientSays) {
  TcpStub peer("HTTP/1.1 204 No Content\r\n\r\n");
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const std::string body = "{\"a\":1}";
  const Headers typed{{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-A", "1"}};
  const Headers host{{"Host", "example.test"}};
  struct Case {
    std::string name;
    Request req;
    std::vector<std::string> want;     // lines of the head, in order
    std::vector<std::string> refused;  // text the head must not hold
  };
  std::string url_x = base + "/x", url_dots = base + "/a/../b";
  auto with = [&](auto fn) {
    Request r;
    r.url = url_x;
    r.protocols = "http";
    fn(r);
    return r;
  };
  const Case cases[] = {
      {"plain GET",
       with([](Request&) {}),
       {"GET /x HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(peer.port())},
       {"Accept", "User-Agent", "Expect", "Content-Type"}},
      {"POST with fields",
       with([&](Request& r) {
         r.method = "POST";
         r.body = &body;
         r.headers = &typed;
         r.user_agent = "agent/1";
         r.accept_gzip = true;
       }),
       {"POST /x HTTP/1.1", "User-Agent: agent/1", "Accept-Encoding: gzip",
        "Content-Type: application/json", "X-Empty:", "X-A: 1", "Content-Length: 7",
        "\r\n\r\n{\"a\":1}"},
       {"Accept:", "Expect"}},
      {"PUT with a body",
       with([&](Request& r) {
         r.method = "PUT";
         r.body = &body;
       }),
       {"PUT /x HTTP/1.1"},
       {"Content-Type", "Expect"}},
      {"HEAD", with([](Request& r) { r.method = "HEAD"; }), {"HEAD /x HTTP/1.1"}, {}},
      {"path as is, Host replaced",
       with([&](Request& r) {
         r.url = url_dots;
         r.path_as_is = true;
         r.headers = &host;
       }),
       {"GET /a/../b HTTP/1.1", "Host: example.test"},
       {"127.0.0.1"}},
  };
  Handle h;
  for (const auto& c : cases) {
    Outcome out = h.Run(Context(), c.req);
    ASSERT_EQ(out.status, 204) << c.name << ": " << (out.error ? out.error->message() : "");
    const std::string head = peer.LastRequest();
    std::size_t at = 0;
    for (const auto& line : c.want) {
      std::size_t found = head.find(line, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << head;
      at = found + line.size();
    }
    for (const auto& text : c.refused) {
      EXPECT_EQ(head.find(text), std::string::npos) << c.name << ": " << text << " in\n" << head;
    }
  }
}

// A peer that accepts and never answers: only the Context ends the transfer,
// long before the transfer's own limit.
TEST(Run, EndsWhenTheContextEnds) {
  TcpStub silent;
  Handle h;
  {
    Context ctx = Context().WithCancel();
    std::jthread canceller([&] {
      if (silent.WaitAccepted(1, 10s)) ctx.Cancel();
    });
    Outcome out = Get(h, ctx, URLOf(silent), 60s);
    EXPECT_TRUE(out.ended_by_context);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "context canceled");
    EXPECT_EQ(out.error->code(), ErrorCode::kCancelled);
    EXPECT_EQ(out.status, 0);
  }
  {
    Outcome out = Get(h, Context().WithTimeout(200ms), URLOf(silent), 60s);
    EXPECT_TRUE(out.ended_by_context);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "context deadline exceeded");
    EXPECT_EQ(out.error->code(), ErrorCode::kTimeout);
  }
  // The handle is still good for the next request.
  TcpStub ok("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(Get(h, Context(), URLOf(ok)).status, 204);
}

// A URL in a message never carries its user info, query values or
// fragment; the rest stays to say which URL it was.
TEST(RedactURL, HidesUserInfoAndQueryValues) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://cp.test/v1/x", "https://cp.test/v1/x"},
      {"https://u:pw@cp.test/v1", "https://xxxxx@cp.test/v1"},
      {"https://u@cp.test", "https://xxxxx@cp.test"},
      {"http://u:p@ss/w@rd@proxy:3128", "http://xxxxx@proxy:3128"},
      {"u:pw@proxy:3128", "xxxxx@proxy:3128"},
      {"https://cp.test/a?token=abc&x=&flag", "https://cp.test/a?token=xxxxx&x=&xxxxx"},
      {"https://cp.test/a#frag", "https://cp.test/a#xxxxx"},
      // A password may hold a "/": everything to the last "@" before the
      // query goes, a path's "@" included.
      {"https://u:pw@cp.test/p@th?k=v@w#f", "https://xxxxx@th?k=xxxxx#xxxxx"},
      {"https://cp.test/?k=v#f?g=h", "https://cp.test/?k=xxxxx#xxxxx"},
      {"https://[::1]:8443/x?", "https://[::1]:8443/x?"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

// Words a library wrote about a URL lose every secret the URL holds.
TEST(ScrubURLSecrets, HidesWhatTheURLHolds) {
  const std::string url = "https://admin:Pl4nted%21@cp.test:99/x?token=T0kenValue&n=1";
  const std::string said =
      "Could not resolve " + url + "; user admin:Pl4nted%21, password Pl4nted%21, T0kenValue, 1";
  const std::string scrubbed = ScrubURLSecrets(said, url);
  EXPECT_EQ(scrubbed.find("Pl4nted"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find("T0kenValue"), std::string::npos) << scrubbed;
  EXPECT_NE(scrubbed.find("https://xxxxx@cp.test:99/x?token=xxxxx&n=xxxxx"), std::string::npos)
      << scrubbed;
  EXPECT_NE(scrubbed.find(", 1"), std::string::npos) << "a short value is no secret: " << scrubbed;
}

TEST(Clamp, ShortensToTheDeadline) {
  Context ended = Context().WithCancel();
  ended.Cancel();
  EXPECT_EQ(Clamp(Context(), 30s), 30s);
  EXPECT_EQ(Clamp(Context().WithTimeout(1h), 30s), 30s);
  EXPECT_EQ(Clamp(ended, 30s), 1ms);  // libcurl would read 0 as no limit
  auto short_limit = Clamp(Context().WithTimeout(2s), 30s);
  EXPECT_LE(short_limit, 2s);
  EXPECT_GT(short_limit, 1s);
}

}  // namespace
}  // namespace nv::transfer
