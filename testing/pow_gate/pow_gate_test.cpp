// The proof-of-work gate in a real nginx with two workers: a scripted client
// greets, asks for a challenge, solves it with OpenSSL's SHA-256, verifies
// and passes with the cookie pair; then every refusal the gate knows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "nginxrender/tree.h"
#include "testing/netns.h"
#include "testing/pow_gate/pow_gate_fixture.h"

namespace nv::testing::powgate {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Quotes, a backslash and bytes outside ASCII: the configuration must still
// load, and the gate must sign with exactly these bytes.
const std::string kSecret = "se\"cr\\et-\xc3\xa9\xe2\x82\xac-key";
constexpr int kExpire = 3600;

// A Firefox-like request: the server score is 0.
const std::vector<std::string> kBrowser = {
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
    "Accept: text/html",
    "Accept-Language: en",
    "Accept-Encoding: gzip, br",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Site: same-origin",
    "Sec-Fetch-Dest: document",
    "DNT: 1"};

std::string Sign(const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  std::string out;
  for (char c : b64) {
    if (c == '+')
      out += '-';
    else if (c == '/')
      out += '_';
    else if (c != '=')
      out += c;
  }
  return out;
}

std::string MintChallenge(const std::string& addr, const std::string& uri, int64_t issued, int d) {
  return Sign(fmt::format("{}:prot.test:{}:{}:{}:{}", addr, uri, issued, d, kSecret)) + "-" +
         std::to_string(issued) + "-" + std::to_string(d);
}

int DifficultyOf(const std::string& challenge) {
  return std::stoi(challenge.substr(challenge.rfind('-') + 1));
}

bool Solves(const std::string& challenge, uint64_t nonce, int d) {
  std::string h = crypto::Sha256Hex(challenge + std::to_string(nonce));
  return h.compare(0, static_cast<std::size_t>(d), std::string(static_cast<std::size_t>(d), '0')) ==
         0;
}

// Leading zero hex digits of a raw digest, compared byte-wise.
bool LeadingZeros(const unsigned char* md, int d) {
  for (int i = 0; i < d / 2; ++i) {
    if (md[i] != 0) return false;
  }
  return d % 2 == 0 || (md[d / 2] >> 4) == 0;
}

// The first solving nonce found by 8 threads, each hashing from the
// challenge's own midstate; nullopt when none turned up by the deadline.
std::optional<uint64_t> SolveBy(const std::string& challenge,
                                std::chrono::steady_clock::time_point deadline) {
  const int d = DifficultyOf(challenge);
  std::atomic<uint64_t> found{UINT64_MAX};
  std::atomic<bool> late{false};
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < 8; ++t) {
    pool.emplace_back([&, t] {
      EVP_MD_CTX* prefix = EVP_MD_CTX_new();
      EVP_MD_CTX* work = EVP_MD_CTX_new();
      EVP_DigestInit_ex(prefix, EVP_sha256(), nullptr);
      EVP_DigestUpdate(prefix, challenge.data(), challenge.size());
      unsigned char md[EVP_MAX_MD_SIZE];
      char digits[24];
      for (uint64_t n = t; found.load(std::memory_order_relaxed) == UINT64_MAX &&
                           !late.load(std::memory_order_relaxed);
           n += 8) {
        if (n % (8 << 16) == t && std::chrono::steady_clock::now() > deadline) late = true;
        int len = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
        EVP_MD_CTX_copy_ex(work, prefix);
        EVP_DigestUpdate(work, digits, static_cast<std::size_t>(len));
        EVP_DigestFinal_ex(work, md, nullptr);
        if (LeadingZeros(md, d)) {
          uint64_t none = UINT64_MAX;
          found.compare_exchange_strong(none, n);
        }
      }
      EVP_MD_CTX_free(work);
      EVP_MD_CTX_free(prefix);
    });
  }
  for (auto& th : pool) th.join();
  uint64_t n = found.load();
  if (n == UINT64_MAX) return std::nullopt;
  // The winner is checked once more through the plain hex digest.
  EXPECT_TRUE(Solves(challenge, n, d)) << challenge << " " << n;
  return n;
}

uint64_t Solve(const std::string& challenge) {
  return *SolveBy(challenge, std::chrono::steady_clock::time_point::max());
}

uint64_t NonSolution(const std::string& challenge) {
  uint64_t n = 0;
  while (Solves(challenge, n, 1)) ++n;
  return n;
}

std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// As the proxy in front of the node would pass a request from addr on: its
// own entry last, after whatever the client sent.
std::string Xff(const std::string& addr) { return "X-Forwarded-For: 192.0.2.1, " + addr; }

Reply Greet(const std::string& addr, const std::string& uri = "/") {
  return Request("GET", "prot.test", uri, With(kBrowser, {Xff(addr)}));
}

Reply AskChallenge(const std::string& addr, const std::string& uri = "/", int suspicion = 0,
                   const std::vector<std::string>& headers = kBrowser) {
  return Request(
      "POST", "prot.test", uri,
      With(headers, {Xff(addr), "X-PoW-Client-Suspicion: " + std::to_string(suspicion)}));
}

Reply Verify(const std::string& addr, const std::string& uri, const std::string& challenge,
             uint64_t nonce, const std::vector<std::string>& extra = {}) {
  return Request("POST", "prot.test", uri,
                 With(With(kBrowser, {Xff(addr), "X-PoW-Challenge: " + challenge,
                                      "X-PoW-Nonce: " + std::to_string(nonce), "X-PoW-Time: 5000"}),
                      extra));
}

// Greets and fetches a challenge for addr and uri.
std::string FreshChallenge(const std::string& addr, const std::string& uri = "/") {
  EXPECT_EQ(Greet(addr, uri).code, 403);
  Reply r = AskChallenge(addr, uri);
  EXPECT_EQ(r.code, 204) << r.body;
  return r.Get("X-PoW-Challenge");
}

// "name=value" of a Set-Cookie line.
std::string CookiePair(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

class PowGate : public GateFixture {
 protected:
  void StartGate(nginx::Master& m) { ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog(); }
  std::string AntiDDoS() const {
    return fmt::format(
        R"({{"enable": true, "difficulty": 1, "secret": "se\"cr\\et-\u00e9\u20ac-key",
            "session_expire_seconds": {}, "proxy_mode": "proxy"}})",
        kExpire);
  }
};

TEST_F(PowGate, ScriptedClientSolvesAndPasses) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.7";

    Reply page = Greet(addr, "/shop?item=1");
    EXPECT_EQ(page.code, 403);
    EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Get("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_THAT(page.body, AllOf(HasSubstr("<title>NorVale Security Check</title>"),
                                 HasSubstr("JavaScript Required"), HasSubstr("type=\"module\""),
                                 HasSubstr("Sorry, you have been blocked"), Not(HasSubstr("\n")),
                                 Not(HasSubstr("> <"))));

    Reply ch = AskChallenge(addr, "/shop?item=1");
    ASSERT_EQ(ch.code, 204) << ch.body;
    const std::string challenge = ch.Get("X-PoW-Challenge");
    ASSERT_FALSE(challenge.empty()) << ch.headers;
    // Asked at once after the greeting: one point for speed, so 1 + 1/2.
    EXPECT_EQ(DifficultyOf(challenge), 1);

    uint64_t nonce = Solve(challenge);
    Reply ok = Verify(addr, "/shop?item=1", challenge, nonce);
    ASSERT_EQ(ok.code, 204) << ok.body;
    auto cookies = ok.All("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u) << ok.headers;
    const std::string h = Sign(addr + "prot.test" + "token").substr(0, 8);
    EXPECT_EQ(cookies[0].rfind("_pow_" + h + "=", 0), 0u) << cookies[0];
    EXPECT_EQ(cookies[1].rfind("_exp_" + h + "=", 0), 0u) << cookies[1];
    const std::string attrs = fmt::format("; path=/; Max-Age={}; SameSite=Lax; HttpOnly", kExpire);
    for (const auto& c : cookies) {
      // Plain HTTP: no Secure attribute.
      EXPECT_EQ(c.substr(c.find(';')), attrs) << c;
    }
    int64_t e = std::stoll(CookiePair(cookies[1]).substr(h.size() + 6));
    EXPECT_EQ(CookiePair(cookies[0]),
              "_pow_" + h + "=" + Sign(addr + "prot.test" + std::to_string(e) + kSecret));

    std::string jar = "Cookie: " + CookiePair(cookies[0]) + "; " + CookiePair(cookies[1]);
    Reply site = Request("GET", "prot.test", "/other/page", With(kBrowser, {Xff(addr), jar}));
    EXPECT_EQ(site.code, 200) << site.body;
    EXPECT_THAT(site.body, HasSubstr("site-ok /other/page"));

    // Exempt paths pass without any pass at all.
    for (const char* p : {"/robots.txt", "/.well-known/acme-challenge/x", "/favicon.ico"}) {
      EXPECT_EQ(Request("GET", "prot.test", p, {Xff(addr)}).code, 200) << p;
    }

    m.Stop();
    std::string log = m.ErrorLog();
    EXPECT_THAT(log, HasSubstr("[PoW] ISSUED remote_addr=198.51.100.7"));
    EXPECT_THAT(log, HasSubstr("[PoW] VERIFIED remote_addr=198.51.100.7"));
    EXPECT_THAT(log, HasSubstr("TIMING_VIOLATION"));
    EXPECT_THAT(log, Not(HasSubstr("se\"cr")));
    EXPECT_THAT(log, Not(HasSubstr("se\\\"cr")));
  });
}

// Each refusal from its own client address, so no case eats another's rate
// budget.
TEST_F(PowGate, RefusesForgedReplayedAndStaleSolutions) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    struct Case {
      const char* name;
      std::function<Reply(const std::string& addr)> run;
      long code;
      const char* body;
    };
    const std::vector<Case> cases = {
        {"replay",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           uint64_t n = Solve(c);
           EXPECT_EQ(Verify(a, "/", c, n).code, 204);
           return Verify(a, "/", c, n);
         },
         403, "Nonce already used"},
        {"second solution of a spent challenge",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           uint64_t n = Solve(c);
           EXPECT_EQ(Verify(a, "/", c, n).code, 204);
           uint64_t other = n + 1;
           while (!Solves(c, other, DifficultyOf(c))) ++other;
           return Verify(a, "/", c, other);
         },
         403, "Nonce already used"},
        {"other uri",
         [](const std::string& a) {
           std::string c = FreshChallenge(a, "/a");
           return Verify(a, "/b", c, Solve(c));
         },
         403, "Invalid challenge"},
        {"other address",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           return Verify(a + "9", "/", c, Solve(c));
         },
         403, "Invalid challenge"},
        {"wrong signature",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           c[0] = c[0] == 'A' ? 'B' : 'A';
           return Verify(a, "/", c, Solve(c));
         },
         403, "Invalid challenge"},
        {"difficulty lowered",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           c.back() = '0';
           return Verify(a, "/", c, 0);
         },
         403, "Invalid challenge"},
        {"expired challenge",
         [now](const std::string& a) {
           std::string c = MintChallenge(a, "/", now - 400, 1);
           return Verify(a, "/", c, Solve(c));
         },
         403, "Challenge expired"},
        {"wrong solution",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           return Verify(a, "/", c, NonSolution(c));
         },
         403, "Invalid solution"},
        {"challenge given twice",
         [](const std::string& a) {
           std::string c = FreshChallenge(a);
           return Verify(a, "/", c, Solve(c), {"X-PoW-Challenge: " + c});
         },
         403, "Invalid Response"},
        {"never greeted", [](const std::string& a) { return AskChallenge(a); }, 403,
         "Challenge expired"},
    };
    int i = 0;
    for (const auto& c : cases) {
      Reply r = c.run(fmt::format("203.0.113.{}", ++i));
      EXPECT_EQ(r.code, c.code) << c.name << ": " << r.body;
      EXPECT_EQ(std::string(TrimSpace(r.body)), c.body) << c.name;
    }
  });
}

TEST_F(PowGate, CookiePairBoundToExpiryAddressAndHost) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.20";
    std::string c = FreshChallenge(addr);
    Reply ok = Verify(addr, "/", c, Solve(c));
    ASSERT_EQ(ok.code, 204);
    auto set = ok.All("Set-Cookie");
    ASSERT_EQ(set.size(), 2u);
    const std::string token = CookiePair(set[0]), exp = CookiePair(set[1]);
    const std::string h = exp.substr(5, 8);
    const int64_t e = std::stoll(exp.substr(14));
    const std::string far = std::to_string(e + 100);
    struct Case {
      const char* name;
      std::string addr;
      std::string cookie;
      long code;
    } cases[] = {
        {"valid", addr, token + "; " + exp, 200},
        // White space around names and values, read as the engine's cookie rules read it.
        {"spaced", addr,
         " " + token.substr(0, 13) + " = " + token.substr(14) + " ;  " + exp.substr(0, 13) + "= " +
             exp.substr(14) + " ",
         200},
        {"expiry edited", addr, token + "; _exp_" + h + "=" + std::to_string(e + 1), 403},
        // A correctly signed pair that outlives the configured window.
        {"beyond window", addr,
         "_pow_" + h + "=" + Sign(addr + "prot.test" + far + kSecret) + "; _exp_" + h + "=" + far,
         403},
        {"other address", "198.51.100.21", token + "; " + exp, 403},
        {"token only", addr, token, 403},
    };
    for (const auto& k : cases) {
      Reply r =
          Request("GET", "prot.test", "/", With(kBrowser, {Xff(k.addr), "Cookie: " + k.cookie}));
      EXPECT_EQ(r.code, k.code) << k.name;
      if (k.code == 403) {
        EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << k.name;
      }
    }
  });
}

TEST_F(PowGate, RateLimitAnswers429AndPushesTheWindow) {
  Render(AntiDDoS());  // rate_limit falls back to 10 a minute
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.30";
    for (int i = 1; i <= 10; ++i) {
      EXPECT_EQ(AskChallenge(addr).code, 403) << i;  // counted, then "Challenge expired"
    }
    for (int i = 11; i <= 12; ++i) {
      Reply r = AskChallenge(addr);
      EXPECT_EQ(r.code, 429) << i;
      EXPECT_EQ(r.Get("Retry-After"), "60");
      EXPECT_EQ(r.Get("Content-Type"), "text/plain");
      EXPECT_EQ(std::string(TrimSpace(r.body)), "Too many requests. Please wait a minute.");
    }
    // Verifications count in the same window; greetings have a window of their own.
    EXPECT_EQ(Verify(addr, "/", "x-1-1", 0).code, 429);
    EXPECT_EQ(Greet(addr).code, 403);
    // Another address has its own window.
    EXPECT_EQ(AskChallenge("198.51.100.31").code, 403);
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), HasSubstr("[PoW] RATE_LIMITED remote_addr=198.51.100.30"));
  });
}

TEST_F(PowGate, DifficultyFollowsTheScores) {
  Render(AntiDDoS());
  // nginx's clock cannot be moved from here: a client that waited is played
  // by moving the start time of every greeting back instead.
  nginx::MasterOptions opts = Opts();
  opts.extra_http += fmt::format(R"(
    server {{
        listen {};
        server_name age.test;
        location = /age-greetings {{
            content_by_lua_block {{
                local d = ngx.shared.pow_rate_limit
                local by = tonumber(ngx.var.arg_by)
                local n = 0
                for _, k in ipairs(d:get_keys(0)) do
                    local at = k:sub(1, 7) == "pow_ts:" and d:get(k)
                    if at then
                        d:set(k, at - by, d:ttl(k) or 0)
                        n = n + 1
                    end
                end
                ngx.say(n)
            }}
        }}
    }}
)",
                                 kPort);
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(opts);
    StartGate(m);
    const std::vector<std::string> curl_like = {"User-Agent: curl/8.0", "Accept: */*"};
    struct Case {
      const char* name;
      std::vector<std::string> headers;
      int suspicion;
      bool wait;  // more than 2 s between greeting and challenge
      int want;
    } cases[] = {
        {"browser, patient", kBrowser, 1, true, 1},
        {"browser, hasty", kBrowser, 1, false, 2},
        {"suspicious script", kBrowser, 4, false, 3},
        {"score clamped to 14", kBrowser, 99, true, 7},
        {"curl-like headers", curl_like, 0, true, 4},
    };
    int i = 0;
    for (const auto& c : cases) {
      const std::string addr = fmt::format("198.51.100.{}", 100 + ++i);
      EXPECT_EQ(Request("GET", "prot.test", "/", With(c.headers, {Xff(addr)})).code, 403);
      if (c.wait) {
        Reply aged = Request("GET", "age.test", "/age-greetings?by=3");
        ASSERT_EQ(aged.code, 200) << aged.body;
        EXPECT_GE(std::stoi(aged.body), 1);
      }
      Reply r = AskChallenge(addr, "/", c.suspicion, c.headers);
      ASSERT_EQ(r.code, 204) << c.name << ": " << r.body;
      EXPECT_EQ(DifficultyOf(r.Get("X-PoW-Challenge")), c.want) << c.name;
    }
  });
}

// The solving time is measured from the signed issue time: a client that
// claims a long solve cannot pass a fresh hard challenge early, and one
// that claims an instant solve of an old challenge is not held back.
TEST_F(PowGate, TooFastCheckUsesTheSignedIssueTime) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    auto now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const std::string a1 = "198.51.100.50";
    // Signed as issued half a minute from now: however long the client
    // claims to have worked, the gate counts from the signed time.
    std::string fresh = MintChallenge(a1, "/", now() + 30, 6);
    Reply early = Verify(a1, "/", fresh, Solve(fresh), {"X-PoW-Time: 999999999"});
    EXPECT_EQ(early.code, 403);
    EXPECT_EQ(std::string(TrimSpace(early.body)), "Verification required");

    const std::string a2 = "198.51.100.51";
    std::string old = MintChallenge(a2, "/", now() - 200, 6);
    Reply late = Verify(a2, "/", old, Solve(old), {"X-PoW-Time: 1"});
    EXPECT_EQ(late.code, 204) << late.body;
  });
}

// Copies of one solution sent at once to four workers: exactly one passes,
// every other copy is a replay.
TEST_F(PowGate, ConcurrentCopiesOfASolutionPassOnce) {
  Render(R"({"enable": true, "difficulty": 1, "secret": "race", "proxy_mode": "proxy",
             "rate_limit_per_minute": 100000})");
  NV_RUN_IN_NETNS_MOUNT({
    auto opts = Opts();
    opts.workers = 4;
    nginx::Master m(opts);
    StartGate(m);
    constexpr int kCopies = 32;
    for (int round = 0; round < 5; ++round) {
      const std::string addr = fmt::format("198.51.100.{}", 60 + round);
      EXPECT_EQ(Greet(addr).code, 403);
      Reply ch = AskChallenge(addr);
      ASSERT_EQ(ch.code, 204);
      const std::string c = ch.Get("X-PoW-Challenge");
      uint64_t n = 0;
      while (!Solves(c, n, DifficultyOf(c))) ++n;
      std::atomic<int> passed{0}, replayed{0}, ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> pool;
      for (int i = 0; i < kCopies; ++i) {
        pool.emplace_back([&] {
          ++ready;
          while (!go.load()) std::this_thread::yield();
          Reply r = Verify(addr, "/", c, n);
          if (r.code == 204) ++passed;
          if (r.code == 403 && TrimSpace(r.body) == "Nonce already used") ++replayed;
        });
      }
      while (ready.load() < kCopies) std::this_thread::yield();
      go = true;
      for (auto& t : pool) t.join();
      EXPECT_EQ(passed.load(), 1) << "round " << round;
      EXPECT_EQ(replayed.load(), kCopies - 1) << "round " << round;
    }
  });
}

// The window between the replay test and the burn, made wide on purpose: a
// shim hides burnt nonces from `get`, as if another worker burnt the nonce
// just after this one looked. Only the atomic store can then stop the copy.
TEST_F(PowGate, BurnItselfRefusesACopyThatSlippedPastTheReplayTest) {
  Render(AntiDDoS());
  const std::string dir = Sub("generated/lua-policy") + "/";
  auto real = ReadFile(dir + "pow_gatekeeper.lua");
  ASSERT_TRUE(real);
  ASSERT_TRUE(WriteFileInPlace(dir + "pow_gatekeeper_real.lua", *real, 0644));
  ASSERT_TRUE(WriteFileInPlace(dir + "pow_gatekeeper.lua", R"lua(
local dict = ngx.shared.pow_spent
local proxy = {}
setmetatable(proxy, { __index = function(_, name)
  return function(_, ...)
    if name == "get" then return nil end
    return dict[name](dict, ...)
  end
end })
local shared = ngx.shared
ngx.shared = setmetatable({ pow_spent = proxy }, { __index = shared })
return require("pow_gatekeeper_real")
)lua",
                               0644));
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.70";
    std::string c = FreshChallenge(addr);
    uint64_t n = Solve(c);
    EXPECT_EQ(Verify(addr, "/", c, n).code, 204);
    Reply copy = Verify(addr, "/", c, n);
    EXPECT_EQ(copy.code, 403);
    EXPECT_EQ(std::string(TrimSpace(copy.body)), "Nonce already used");
  });
}

// Which address the challenge is bound to, by proxy mode and by the peer the
// request comes from: a forwarded header is believed only from the party
// that writes it (the proxy's entry is the last one; CF-Connecting-IP only
// from Cloudflare's networks). The challenge's signature is recomputed here
// for the expected address.
TEST_F(PowGate, ClientAddressFollowsTheProxyMode) {
  // One of Cloudflare's edge addresses, given to the namespace's loopback.
  const std::string edge = "173.245.48.5";
  const std::vector<std::string> fwd = {"X-Forwarded-For:   203.0.113.5, 10.0.0.1 ",
                                        "CF-Connecting-IP: 198.51.100.9"};
  struct Case {
    const char* mode;
    std::string source;
    std::vector<std::string> headers;
    std::string want;
    bool warns;
  } cases[] = {
      {"direct", "127.0.0.1", fwd, "127.0.0.1", true},
      {"direct", edge, fwd, edge, true},
      {"proxy", "127.0.0.1", fwd, "10.0.0.1", false},
      // Two header lines read as one list: the last entry of the last line.
      {"proxy",
       "127.0.0.1",
       {"X-Forwarded-For: 203.0.113.5", "X-Forwarded-For: 203.0.113.6, 10.0.0.2"},
       "10.0.0.2",
       false},
      // An entry that is no address, or a port with it: the connection's.
      {"proxy", "127.0.0.1", {"X-Forwarded-For: 10.0.0.1, not-an-address"}, "127.0.0.1", false},
      {"proxy", "127.0.0.1", {"X-Forwarded-For: 10.0.0.1:8080"}, "127.0.0.1", false},
      {"proxy", "127.0.0.1", {"X-Forwarded-For: 10.0.0.1, 2001:DB8::7"}, "2001:DB8::7", false},
      {"cloudflare", edge, fwd, "198.51.100.9", false},
      // The node reached directly: the header is the client's own.
      {"cloudflare", "127.0.0.1", fwd, "127.0.0.1", false},
      {"cloudflare", edge, {"CF-Connecting-IP: 198.51.100.9, 10.0.0.1"}, edge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " from " + c.source + ": " + c.headers.front());
    Render(
        fmt::format(R"({{"enable": true, "difficulty": 1, "secret": "se\"cr\\et-\u00e9\u20ac-key",
                          "proxy_mode": "{}"}})",
                    c.mode));
    NV_RUN_IN_NETNS_MOUNT({
      ASSERT_EQ(std::system(("ip addr add " + edge + "/32 dev lo").c_str()), 0);
      nginx::Master m(Opts());
      StartGate(m);
      auto send = [&](const std::string& method, const std::vector<std::string>& extra) {
        return RequestFrom(c.source, c.source, kPort, method, "prot.test", "/",
                           With(With(kBrowser, c.headers), extra));
      };
      EXPECT_EQ(send("GET", {}).code, 403);
      Reply r = send("POST", {"X-PoW-Client-Suspicion: 0"});
      ASSERT_EQ(r.code, 204) << r.body;
      const std::string ch = r.Get("X-PoW-Challenge");
      std::size_t d = ch.rfind('-'), t = ch.rfind('-', d - 1);
      EXPECT_EQ(ch, MintChallenge(c.want, "/", std::stoll(ch.substr(t + 1, d - t - 1)),
                                  DifficultyOf(ch)));
      m.Stop();
      EXPECT_EQ(m.ErrorLog().find("proxy_mode=direct, ignoring") != std::string::npos, c.warns);
    });
  }
}

// A real proxy in front of the node, which appends the address of the
// connection it took: whatever a client writes into X-Forwarded-For, the
// gate and the engine's rate limit see that address.
class BehindProxy : public PowGate {
 protected:
  static constexpr int kFrontPort = 18094;
  nginx::MasterOptions FrontOpts() const {
    nginx::MasterOptions o = Opts();
    o.extra_http += fmt::format(R"(
    server {{
        listen 127.0.0.1:{};
        location / {{
            proxy_pass http://127.0.0.1:{};
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
)",
                                kFrontPort, kPort);
    return o;
  }
  // A request from 127.0.0.<n> through the front proxy, carrying a forged
  // X-Forwarded-For of the client's choosing.
  static Reply Via(int n, const std::string& method, const std::string& host,
                   const std::string& forged, std::vector<std::string> headers = {}) {
    headers.push_back("X-Forwarded-For: " + forged);
    return RequestFrom(fmt::format("127.0.0.{}", n), "127.0.0.1", kFrontPort, method, host, "/",
                       With(kBrowser, headers));
  }
};

// One pass earned with a forged first entry: the pass is bound to the
// address the proxy appended, and 40 other sources sending the same header
// and cookies are greeted, not let through.
TEST_F(BehindProxy, APassLetsNoOtherSourceThrough) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(FrontOpts());
    StartGate(m);
    const std::string forged = "9.9.9.9";
    ASSERT_EQ(Via(2, "GET", "prot.test", forged).code, 403);
    Reply ch = Via(2, "POST", "prot.test", forged, {"X-PoW-Client-Suspicion: 0"});
    ASSERT_EQ(ch.code, 204) << ch.body;
    const std::string challenge = ch.Get("X-PoW-Challenge");
    Reply ok = Via(2, "POST", "prot.test", forged,
                   {"X-PoW-Challenge: " + challenge,
                    "X-PoW-Nonce: " + std::to_string(Solve(challenge)), "X-PoW-Time: 5000"});
    ASSERT_EQ(ok.code, 204) << ok.body;
    auto cookies = ok.All("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    // Bound to the proxy's entry, not to the forged one.
    EXPECT_EQ(cookies[0].rfind("_pow_" + Sign("127.0.0.2prot.testtoken").substr(0, 8), 0), 0u);
    const std::string jar = "Cookie: " + CookiePair(cookies[0]) + "; " + CookiePair(cookies[1]);
    Reply own = Via(2, "GET", "prot.test", forged, {jar});
    EXPECT_EQ(own.code, 200);
    EXPECT_THAT(own.body, HasSubstr("site-ok /"));
    int through = 0;
    for (int n = 3; n < 43; ++n) {
      Reply r = Via(n, "GET", "prot.test", forged, {jar});
      through += r.code == 200;
      EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << n;
    }
    EXPECT_EQ(through, 0);
  });
}

// Rotating the forged entries escapes neither the gate's limit of challenge
// requests nor the engine's rate limit split by address; another source
// behind the same proxy keeps its own windows.
TEST_F(BehindProxy, RotatingTheHeaderEscapesNoRateLimit) {
  ASSERT_EQ(RenderBundle(fmt::format(R"({{
    "anti_ddos": {{"enable": true, "difficulty": 1, "secret": "s", "proxy_mode": "proxy",
                   "rate_limit_per_minute": 10}},
    "matchers": {{"all": {{"uri": {{"operator": "contains", "value": "/"}}}}}},
    "rate_limits": {{"enable": true, "rules": [{{"enable": true, "matcher": "all",
        "window_seconds": 60, "max_count": 5, "separate": ["ip"], "code": 429}}]}},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "prot", "listen": [{}], "server_names": ["prot.test"],
       "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "open", "listen": [{}], "server_names": ["open.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}]}}}})",
                                     kOriginPort, kPort, kPort)),
            "");
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(FrontOpts());
    StartGate(m);
    // The engine's limit, on the open site: 5 requests a window.
    std::vector<long> open;
    for (int i = 0; i < 30; ++i) {
      open.push_back(Via(5, "GET", "open.test", fmt::format("10.1.0.{}", i)).code);
    }
    EXPECT_EQ(std::count(open.begin(), open.end(), 200), 5);
    EXPECT_EQ(std::count(open.begin(), open.end(), 429), 25);
    EXPECT_EQ(Via(6, "GET", "open.test", "10.1.0.0").code, 200);
    // The gate's limit of challenge requests, on the protected site.
    int limited = 0;
    for (int i = 0; i < 30; ++i) {
      limited +=
          Via(7, "POST", "prot.test", fmt::format("10.2.0.{}", i), {"X-PoW-Client-Suspicion: 0"})
              .code == 429;
    }
    EXPECT_EQ(limited, 20);
    EXPECT_NE(Via(8, "POST", "prot.test", "10.2.0.0", {"X-PoW-Client-Suspicion: 0"}).code, 429);
  });
}

// Without any one of its shared dictionaries the gate refuses everything and
// says which is missing.
TEST_F(PowGate, MissingDictionaryFailsClosed) {
  for (const char* line :
       {"lua_shared_dict pow_rate_limit 15m;\n", "lua_shared_dict pow_counters 8m;\n",
        "lua_shared_dict pow_spent 8m;\n"}) {
    Render(AntiDDoS());
    const std::string conf = Sub("generated/openresty") + "/norvale_http.conf";
    auto text = ReadFile(conf);
    ASSERT_TRUE(text);
    std::size_t at = text->find(line);
    ASSERT_NE(at, std::string::npos) << line;
    text->erase(at, std::strlen(line));
    ASSERT_TRUE(WriteFileInPlace(conf, *text, 0644));
    const std::string name = std::string(line).substr(16, std::string(line).find(' ', 16) - 16);
    NV_RUN_IN_NETNS_MOUNT({
      nginx::Master m(Opts());
      StartGate(m);
      EXPECT_EQ(Greet("198.51.100.80").code, 500) << name;
      m.Stop();
      EXPECT_THAT(m.ErrorLog(),
                  HasSubstr("[PoW] CRITICAL: Shared dict '" + name + "' not configured!"));
    });
  }
}

// Over TLS the cookie pair carries the Secure attribute (plain HTTP is
// covered by the scripted client above).
TEST_F(PowGate, CookiePairIsSecureOverTls) {
  Render(AntiDDoS(), /*tls=*/true);
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.90";
    const auto hdrs = With(kBrowser, {Xff(addr)});
    EXPECT_EQ(Request("GET", "tls.test", "/", hdrs, true).code, 403);
    Reply ch = Request("POST", "tls.test", "/", With(hdrs, {"X-PoW-Client-Suspicion: 0"}), true);
    ASSERT_EQ(ch.code, 204) << ch.body;
    const std::string c = ch.Get("X-PoW-Challenge");
    Reply ok = Request(
        "POST", "tls.test", "/",
        With(hdrs, {"X-PoW-Challenge: " + c, "X-PoW-Nonce: " + std::to_string(Solve(c))}), true);
    ASSERT_EQ(ok.code, 204) << ok.body;
    auto set = ok.All("Set-Cookie");
    ASSERT_EQ(set.size(), 2u);
    const std::string attrs =
        fmt::format("; path=/; Max-Age={}; SameSite=Lax; HttpOnly; Secure", kExpire);
    for (const auto& k : set) EXPECT_EQ(k.substr(k.find(';')), attrs) << k;
    Reply site =
        Request("GET", "tls.test", "/in",
                With(hdrs, {"Cookie: " + CookiePair(set[0]) + "; " + CookiePair(set[1])}), true);
    EXPECT_EQ(site.code, 200) << site.body;
  });
}

// Difficulty 7 comes only from suspicion and never passes, even solved, even
// long after it was issued (past the too-fast threshold of 144 s at most).
TEST_F(PowGate, DifficultySevenNeverPasses) {
  Render(AntiDDoS());
  if (!::nv::testing::CanUnshare(true)) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  // A nonce takes 16^7 hashes on average, with a long tail, and a challenge
  // minted 150 s old expires 150 s later. A search that has not succeeded
  // after 120 s moves on to a fresh challenge, which loses nothing (every
  // hash is an independent try); the run may take as long as the luck needs.
  auto run = [&] {
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.95";
    std::string c;
    std::optional<uint64_t> nonce;
    while (!nonce) {
      const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             150;
      c = MintChallenge(addr, "/", issued, 7);
      nonce = SolveBy(c, std::chrono::steady_clock::now() + std::chrono::seconds(120));
    }
    Reply r = Verify(addr, "/", c, *nonce);
    EXPECT_EQ(r.code, 403);
    EXPECT_EQ(std::string(TrimSpace(r.body)), "Verification required");
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), HasSubstr("[PoW] FAKE_ENGINE remote_addr=198.51.100.95"));
  };
  EXPECT_TRUE(
      ::nv::testing::RunInNamespace(run, {.mount = true, .timeout = std::chrono::minutes(10)}));
}

// The base difficulty the engine asks for is clamped to 1..6.
TEST_F(PowGate, BaseDifficultyIsClamped) {
  const std::pair<int, int> cases[] = {{9, 6}, {7, 6}, {-2, 1}, {4, 4}};
  for (const auto& c : cases) {
    const int asked = c.first, want = c.second;
    Render(fmt::format(
        R"({{"enable": true, "difficulty": {}, "secret": "s", "proxy_mode": "proxy"}})", asked));
    NV_RUN_IN_NETNS_MOUNT({
      nginx::Master m(Opts());
      StartGate(m);
      // Asked at once: one point of client score, which rounds away.
      EXPECT_EQ(Greet("198.51.100.98").code, 403);
      Reply r = AskChallenge("198.51.100.98", "/", 0);
      ASSERT_EQ(r.code, 204) << asked;
      EXPECT_EQ(DifficultyOf(r.Get("X-PoW-Challenge")), want) << asked;
    });
  }
}

// The exempt paths are single files by their exact name and plain names
// below one directory, judged on the path as sent, which is what the origin
// receives (the origin answers with the request line it got): a path nginx
// decodes, merges or resolves, and one an origin reads as a parameter, a
// separator or a step up (";" for Java servers, "\\" for Windows servers,
// a double encoding for an origin that decodes twice) does not reach the
// site without a pass. Nor does one with a header some origins read as the
// path in place of the request line's (IIS's URL rewriting and the
// frameworks that follow it), whatever its value; headers that name no path
// leave an exempt request alone.
TEST_F(PowGate, ExemptPathsAreExactNamesOnTheServedPath) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const struct {
      const char* target;
      long code;
      const char* header = nullptr;
    } cases[] = {
        {"/robots.txt", 200},
        {"/favicon.ico", 200},
        {"/ads.txt", 200},
        {"/.well-known/acme-challenge/x", 200},
        {"/.well-known/acme-challenge/Ab-_9.x", 200},
        {"/.well-known/security.txt", 200},
        {"/robots.txt?x=1/../../index.html", 200},
        {"/x/../robots.txt", 403},
        {"//robots.txt", 403},
        {"/%72obots.txt", 403},
        {"/ROBOTS.TXT", 403},
        {"/robots.txt;x", 403},
        {"/robots.txt/../index.html", 403},
        {"/.well-known/../index.html", 403},
        {"/.well-known/..;/admin", 403},
        {"/.well-known/%2e%2e;/admin", 403},
        {"/.well-known/..\\admin", 403},
        {"/.well-known/%2e%2e%5cadmin", 403},
        {"/.well-known/%252e%252e/admin", 403},
        {"/.well-known/%2e%2e/index.html", 403},
        {"/.well-known/%2fadmin", 403},
        {"/.well-known/%c0%ae%c0%ae/admin", 403},
        {"/.well-known/.../admin", 403},
        {"/.well-known/./security.txt", 403},
        {"/.well-known//security.txt", 403},
        {"/.well-known/security.txt/", 403},
        {"/.well-known/", 403},
        {"/.well-known/a;b", 403},
        {"/.well-known/caf%c3%a9", 403},
        {"/a/.well-known/%2E%2E/%2e%2e/index.html", 403},
        {"/robots.txt%2f..%2findex.html", 403},
        {"/.well-known%2f..%2findex.html", 403},
        {"/robots.txt.bak", 403},
        {"/robots.txt/", 403},
        {"/favicon.ico/x", 403},
        {"/ads.txtx", 403},
        {"/.well-known", 403},
        {"/.well-knownx/y", 403},
        {"//robots.txt/..//index.html", 403},
        {"/robots.txt", 403, "X-Original-URL: /admin"},
        {"/.well-known/security.txt", 403, "X-Rewrite-URL: /admin"},
        {"/favicon.ico", 403, "x-original-url: /index.html?x=1"},
        {"/ads.txt", 403, "X-ORIGINAL-URL: /ads.txt"},
        {"/robots.txt", 403, "X-Original-URL;"},
        {"/robots.txt", 200, "X-Original-Host: a.test"},
        {"/robots.txt", 200, "X-Forwarded-Host: a.test"},
    };
    int i = 0;
    for (const auto& c : cases) {
      std::vector<std::string> headers = {Xff(fmt::format("198.51.100.{}", 100 + ++i))};
      if (c.header) headers.push_back(c.header);
      Reply r = Request("GET", "prot.test", c.target, headers);
      EXPECT_EQ(r.code, c.code) << c.target << " " << (c.header ? c.header : "") << "\n" << r.body;
      if (c.code == 403) {
        EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << c.target;
      } else {
        // What passed is what the origin got.
        EXPECT_THAT(r.body, HasSubstr(fmt::format("raw={}</body>", c.target))) << c.target;
      }
    }
  });
}

// The gate follows the server block, not the Host header: the protected
// site's block serves its names in any letter case, and its wildcard name
// covers any label; the unprotected site on the same port stays open.
// Hosts neither names (an unknown one, a bare address, the wildcard's own
// base name) reach neither block: the port's default block answers them
// with nothing.
TEST_F(PowGate, EveryRequestOfAProtectedBlockIsGated) {
  Render(AntiDDoS());
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const struct {
      const char* host;
      long code;  // 0: no answer at all
    } cases[] = {
        {"prot.test", 403}, {"PROT.TEST", 403},   {"unknown.example", 0},
        {"127.0.0.1", 0},   {"a.wild.test", 403}, {"A.b.Wild.Test", 403},
        {"wild.test", 0},   {"open.test", 200},   {"OPEN.test.", 200},
    };
    for (const auto& c : cases) {
      Reply r = Request("GET", c.host, "/page", {Xff("198.51.100.140")});
      EXPECT_EQ(r.code, c.code) << c.host << "\n" << r.body;
      if (c.code == 0) {
        EXPECT_EQ(r.body, "") << c.host;
        continue;
      }
      EXPECT_THAT(r.body, HasSubstr(c.code == 403 ? "NorVale Security Check" : "site-ok /page"))
          << c.host;
    }
  });
}

// An unprotected site listed before the protected one and naming the same
// host (another case, a trailing dot) on the same port would take that
// host, gate and all: such a tree is refused, naming both sites. On a port
// of its own the same name is another site's affair: there the unprotected
// site answers it (nginx matches a written name with a trailing dot to no
// host, so the site names the host also without one), while the protected
// site's port stays gated.
TEST_F(PowGate, AProtectedSitesNameOnItsPortIsItsOwn) {
  auto bundle = [](int open_port) {
    return fmt::format(R"({{
    "anti_ddos": {{"enable": true, "secret": "s", "proxy_mode": "proxy"}},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "open", "listen": [{}], "server_names": ["PROT.test.", "prot.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "prot", "listen": [{}], "server_names": ["prot.test"],
       "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}]}}}})",
                       kOriginPort, open_port, kPort);
  };
  std::string error = RenderBundle(bundle(kPort));
  EXPECT_THAT(error, AllOf(HasSubstr("\"prot.test\" of site \"prot\""),
                           HasSubstr(fmt::format("on port {}", kPort)),
                           HasSubstr("\"PROT.test\" of site \"open\"")));
  EXPECT_FALSE(FileExists(Sub("generated/openresty/norvale_sites.conf")));

  ASSERT_EQ(RenderBundle(bundle(kTlsPort)), "");
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    for (const char* host : {"prot.test", "PROT.test.", "Prot.Test"}) {
      Reply r = Request("GET", host, "/page", {Xff("198.51.100.160")});
      EXPECT_EQ(r.code, 403) << host;
      EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << host;
    }
    Reply open = RequestOnPort(kTlsPort, "GET", "prot.test", "/page");
    EXPECT_EQ(open.code, 200);
    EXPECT_THAT(open.body, HasSubstr("site-ok /page"));
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), Not(HasSubstr("conflicting server name")));
  });
}

// An open site listed first on the port, then a protected site named
// `name`: a host nginx does not give the protected block goes to the open
// one, ungated.
std::string OpenThenProtected(const std::string& name) {
  return fmt::format(R"({{
    "anti_ddos": {{"enable": true, "secret": "s", "proxy_mode": "proxy"}},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {0}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "open", "listen": [{1}], "server_names": ["open.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "prot", "listen": [{1}], "server_names": ["{2}"],
       "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}]}}}})",
                     kOriginPort, kPort, name);
}

// A protected site's internationalised name: clients send its A-label, which
// nginx would never match to the name as written, giving the host to the
// port's first block (here an open site) without the gate. The policy is
// refused with the name; in its A-label form the host is gated.
TEST_F(PowGate, AnInternationalisedNameIsGatedInItsALabelForm) {
  auto bundle = OpenThenProtected;
  EXPECT_THAT(RenderBundle(bundle("prøt.test")),
              AllOf(HasSubstr("server name \"prøt.test\" of site \"prot\" is not printable ASCII"),
                    HasSubstr("A-label (\"xn--\")")));
  EXPECT_FALSE(FileExists(Sub("generated/openresty/norvale_sites.conf")));

  ASSERT_EQ(RenderBundle(bundle("xn--prt-1na.test")), "");
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    for (const char* host : {"xn--prt-1na.test", "XN--PRT-1NA.test."}) {
      Reply r = Request("GET", host, "/page", {Xff("198.51.100.170")});
      EXPECT_EQ(r.code, 403) << host;
      EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << host;
    }
    Reply open = Request("GET", "open.test", "/page");
    EXPECT_EQ(open.code, 200);
    EXPECT_THAT(open.body, HasSubstr("site-ok /page"));
  });
}

// Server names in the forms a policy may carry them: whatever the letter
// case, a trailing dot, an A-label in capitals, a wildcard or a pattern
// name, a host the protected site names is gated, never served by the open
// site listed first on the port.
TEST_F(PowGate, EveryFormOfAProtectedNameIsGated) {
  auto bundle = OpenThenProtected;
  struct Case {
    std::string name;  // as the policy writes it
    std::string host;  // what a client sends
  };
  const Case cases[] = {
      {"Shop.TEST", "shop.test"},     {"shop.test.", "shop.test"},
      {"shop.test.", "shop.test."},   {"XN--PRT-1NA.TEST", "xn--prt-1na.test"},
      {"*.Shop.Test", "a.shop.test"}, {"*.shop.test.", "b.shop.test."},
      {".shop.test", "shop.test"},    {"~^(www\\\\.)?SHOP\\\\.test$", "www.shop.test"},
  };
  for (const Case& c : cases) {
    std::string error = RenderBundle(bundle(c.name));
    ASSERT_EQ(error, "") << c.name;
    NV_RUN_IN_NETNS_MOUNT({
      nginx::Master m(Opts());
      StartGate(m);
      Reply r = Request("GET", c.host, "/page", {Xff("198.51.100.171")});
      EXPECT_EQ(r.code, 403) << c.name << " as " << c.host << "\n" << r.body;
      EXPECT_THAT(r.body, HasSubstr("NorVale Security Check")) << c.name << " as " << c.host;
    });
  }
}

// Links planted below a web root (a synced tree carries links as links)
// pointing at the gate's settings serve nothing, from a site's static root
// and from the engine's static feature alike; files below the root are
// served, also where the root's own path passes through a link.
TEST_F(PowGate, ALinkBelowAStaticRootServesNothing) {
  const std::string secret = "planted-secret-7d1f";
  const std::string config = Sub("generated/lua-policy/pow_gatekeeper_config.lua");
  ASSERT_TRUE(MkdirAll(Sub("www/es"), 0755));
  ASSERT_TRUE(MkdirAll(Sub("release1/rel"), 0755));
  ASSERT_TRUE(WriteFileInPlace(Sub("www/index.txt"), "static-ok\n", 0644));
  ASSERT_TRUE(WriteFileInPlace(Sub("www/es/ok.txt"), "engine-static-ok\n", 0644));
  ASSERT_TRUE(WriteFileInPlace(Sub("release1/rel/page.txt"), "release-ok\n", 0644));
  ASSERT_EQ(::symlink(config.c_str(), Sub("www/leak.lua").c_str()), 0);
  ASSERT_EQ(::symlink(config.c_str(), Sub("www/es/leak.lua").c_str()), 0);
  ASSERT_EQ(::symlink(Sub("generated/lua-policy").c_str(), Sub("www/dir").c_str()), 0);
  ASSERT_EQ(::symlink(Sub("release1").c_str(), Sub("current").c_str()), 0);
  ASSERT_EQ(RenderBundle(fmt::format(R"({{
    "anti_ddos": {{"enable": true, "secret": "{0}"}},
    "matchers": {{"es": {{"uri": {{"operator": "contains", "value": "/es/"}}}}}},
    "static_files": {{"enable": true, "rules": [{{"enable": true, "matcher": "es",
        "root": "{1}"}}]}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "files", "listen": [{2}], "server_names": ["files.test"],
       "locations": [{{"path": "/", "handler": "static", "root": "{1}"}},
                     {{"path": "/rel/", "handler": "static", "root": "{3}"}}]}}]}}}})",
                                     secret, Sub("www"), kPort, Sub("current"))),
            "");
  ASSERT_TRUE(FileExists(config));
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    struct Case {
      const char* path;
      const char* body;  // served; empty: refused (a link as the file 403, as a directory 404)
    } cases[] = {
        {"/index.txt", "static-ok"},
        {"/rel/page.txt", "release-ok"},
        {"/es/ok.txt", "engine-static-ok"},
        {"/leak.lua", ""},
        {"/es/leak.lua", ""},
        {"/dir/pow_gatekeeper_config.lua", ""},
    };
    for (const auto& c : cases) {
      Reply r = Request("GET", "files.test", c.path);
      EXPECT_THAT(r.body, Not(HasSubstr(secret))) << c.path;
      if (*c.body) {
        EXPECT_EQ(r.code, 200) << c.path;
        EXPECT_THAT(r.body, HasSubstr(c.body)) << c.path;
      } else {
        EXPECT_THAT(r.code, ::testing::AnyOf(403, 404)) << c.path;
      }
    }
  });
}

// The tree as the apply writes it: the gate's settings and the policy
// document are root's alone (0600), and nginx's workers run as www-data, as
// on a node. The master loads both before it starts the workers: the gate
// greets, issues, verifies and lets the pass through, and the engine applies
// the policy's filter; a worker could not have read either file.
TEST_F(PowGate, SecretsAreRootsAloneAndTheGateStillWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for files of root's own and a worker user";
  paths::Paths node;
  node.EtcDir = Sub("etc");
  node.VarDir = Sub("var");
  auto policy = nginxpolicy::Parse(fmt::format(R"({{
    "anti_ddos": {{"enable": true, "difficulty": 1, "secret": "{0}", "proxy_mode": "proxy"}},
    "matchers": {{"blocked": {{"uri": {{"operator": "eq", "value": "/blocked"}}}}}},
    "filter": {{"enable": true, "rules": [{{"enable": true, "matcher": "blocked", "action": "block",
        "code": 451}}]}},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {1}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "prot", "listen": [{2}], "server_names": ["prot.test"],
       "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "open", "listen": [{2}], "server_names": ["open.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}]}}}})",
                                               "root-only-secret", kOriginPort, kPort));
  ASSERT_TRUE(policy) << policy.error().message();
  nginxrender::Options o;
  o.ActiveGeneratedDir = node.ActiveGeneratedDir();
  o.SummaryFile = Sub("telemetry/summary.json");
  o.EventsFile = Sub("events/policy-events.jsonl");
  o.CertsDir = node.CertsDir();
  o.Clock = &WallClock();
  auto tree = nginxrender::Render(*policy, o);
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_TRUE(nginxrender::WritePending(DiskWriter(), node, *tree));
  ASSERT_TRUE(nginxrender::Activate(node));
  for (const char* f : {"lua-policy/pow_gatekeeper_config.lua", "lua-policy/policy.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((node.ActiveGeneratedDir() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
  }
  nginx::MasterOptions mo = Opts();
  mo.generated_dir = node.ActiveGeneratedDir();
  mo.user = "www-data www-data";
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(mo);
    StartGate(m);
    const std::string addr = "198.51.100.190";
    EXPECT_EQ(Request("GET", "open.test", "/blocked").code, 451);
    EXPECT_EQ(Request("GET", "open.test", "/page").code, 200);
    const std::string challenge = FreshChallenge(addr);
    Reply ok = Verify(addr, "/", challenge, Solve(challenge));
    ASSERT_EQ(ok.code, 204) << ok.body;
    auto cookies = ok.All("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    const std::string jar = "Cookie: " + CookiePair(cookies[0]) + "; " + CookiePair(cookies[1]);
    Reply site = Request("GET", "prot.test", "/page", With(kBrowser, {Xff(addr), jar}));
    EXPECT_EQ(site.code, 200) << site.body;
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), Not(HasSubstr("pow_gatekeeper unavailable")));
    EXPECT_THAT(m.ErrorLog(), Not(HasSubstr("Permission denied")));
  });
}

// nginx picks the block of a request whose request line names a host (the
// absolute form) by that host, whatever the Host header says. A site that
// hands its origin the client's Host header would pass a protected site's
// name, from its own ungated block, to an origin the two share: such a site
// refuses a request line that names a host. Its ordinary requests keep the
// header as sent, port and all.
TEST_F(PowGate, AnOpenSiteHandsItsOriginNoHostItWasNotChosenBy) {
  ASSERT_EQ(RenderBundle(fmt::format(R"({{
    "anti_ddos": {{"enable": true, "difficulty": 1, "secret": "s", "proxy_mode": "proxy"}},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {0}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "prot", "listen": [{1}], "server_names": ["prot.test"],
       "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "open", "listen": [{1}], "server_names": ["open.test"],
       "proxy_set_headers": {{"Host": "$http_host"}},
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}]}}}})",
                                     kOriginPort, kPort)),
            "");
  nginx::MasterOptions opts = Opts();
  opts.extra_http = fmt::format(R"(
    server {{
        listen 127.0.0.1:{};
        location / {{ return 200 "origin-host=$http_host uri=$uri"; }}
    }}
)",
                                kOriginPort);
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(opts);
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    const struct {
      const char* target;
      const char* host;
      long code;
      const char* body;  // what the origin answered, when it was reached
    } cases[] = {
        {"http://open.test/admin", "prot.test", 400, ""},
        {"http://OPEN.test:80/admin", "prot.test:18080", 400, ""},
        {"/admin", "prot.test", 403, "NorVale Security Check"},
        {"/admin", "open.test", 200, "origin-host=open.test uri=/admin"},
        {"/admin", "Open.Test:18080", 200, "origin-host=Open.Test:18080 uri=/admin"},
    };
    for (const auto& c : cases) {
      Reply r = RequestTarget(c.target, c.host);
      EXPECT_EQ(r.code, c.code) << c.target << " Host: " << c.host << "\n" << r.body;
      EXPECT_THAT(r.body, Not(HasSubstr("origin-host=prot.test"))) << c.target;
      if (*c.body) {
        EXPECT_THAT(r.body, HasSubstr(c.body)) << c.target << " Host: " << c.host;
      }
    }
  });
}

// A flood of greetings for distinct addresses and URIs fills the
// dictionary of start times until it evicts them (a greeting made just
// before the flood is gone), yet a burnt solution is still refused: burnt
// challenges live apart. The dictionary of start times is shrunk so that a
// short flood fills it. Greetings from one address are limited.
TEST_F(PowGate, BurntSolutionsOutliveAFloodOfGreetings) {
  Render(R"({"enable": true, "difficulty": 1, "secret": "flood", "proxy_mode": "proxy",
             "rate_limit_per_minute": 100})");
  const std::string conf = Sub("generated/openresty") + "/norvale_http.conf";
  auto text = ReadFile(conf);
  ASSERT_TRUE(text);
  const std::string line = "lua_shared_dict pow_rate_limit 15m;";
  std::size_t at = text->find(line);
  ASSERT_NE(at, std::string::npos);
  text->replace(at, line.size(), "lua_shared_dict pow_rate_limit 128k;");
  ASSERT_TRUE(WriteFileInPlace(conf, *text, 0644));
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    StartGate(m);
    const std::string addr = "198.51.100.160";
    std::string c = FreshChallenge(addr);
    uint64_t n = Solve(c);
    ASSERT_EQ(Verify(addr, "/", c, n).code, 204);

    const std::string canary = "198.51.100.161";
    ASSERT_EQ(Greet(canary).code, 403);
    // Each flood request from an address and URI of its own.
    constexpr int kFlood = 4000;
    std::vector<std::thread> pool;
    std::atomic<int> greeted{0};
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; i < kFlood; i += 8) {
          std::string a = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
          if (Greet(a, fmt::format("/flood/{}", i)).code == 403) ++greeted;
        }
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(greeted.load(), kFlood);
    // The flood evicted the canary's start time...
    Reply late = AskChallenge(canary);
    EXPECT_EQ(late.code, 403);
    EXPECT_EQ(std::string(TrimSpace(late.body)), "Challenge expired");
    // ... but not the burnt challenge.
    Reply replay = Verify(addr, "/", c, n);
    EXPECT_EQ(replay.code, 403);
    EXPECT_EQ(std::string(TrimSpace(replay.body)), "Nonce already used");

    // One address may be greeted six times its challenge allowance a window.
    const std::string greedy = "198.51.100.162";
    int passed = 0;
    Reply last;
    for (int i = 0; i < 601; ++i) {
      last = Greet(greedy, fmt::format("/g/{}", i));
      if (last.code == 403) ++passed;
    }
    EXPECT_EQ(passed, 600);
    EXPECT_EQ(last.code, 429);
    EXPECT_EQ(last.Get("Retry-After"), "60");
  });
}

}  // namespace
}  // namespace nv::testing::powgate
