#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "testing/tcp_stub.h"

namespace nv::transfer {
namespace {

using namespace std::chrono_literals;
using testing::TcpStub;

std::string URLOf(const TcpStub& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/x"; }

// A plain GET of url, as every client describes one.
Outcome Get(Handle& h, const Context& ctx, const std::string& url,
            std::chrono::milliseconds limit = 10s, std::size_t cap = 1 << 20) {
  CURL* e = h.Begin();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  return h.Run(ctx, limit, cap);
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
