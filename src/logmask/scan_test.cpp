// The scanners: the first look and the search for markers go over a text
// in blocks, and must find what a plain look at every position finds.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "logmask/form_rows.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using namespace rows;

// The first look for anything to hide, and the passes' looks for their
// markers, go over the text in blocks: each kind of secret is found
// wherever it starts and whatever follows it.
TEST(Scans, FoundAtEveryOffset) {
  const std::string_view secrets[] = {
      "password=hunter2",
      "PWD=hunter2",
      "Cookie: hunter2",
      "X-Auth-Token: hunter2",
      "Token=hunter2",
      "client_secret=hunter2",
      "API_KEY=hunter2",
      "credentials=hunter2",
      "PIN=hunter2",
      "{\"a\":1,\"password\":\"hunter2\"}",
      "ftp://bob:hunter2@files.example/",
      "svc:hunter2@10.0.0.5:8080",
      "sent Bearer hunter2",
      "sent BEARER hunter2",
      "sent basic hunter2",
      "proxy_set_header X-Api-Key hunter2;",
      "secure_link_md5 \"hunter2$uri\";",
      "SecRule ARGS:password \"@streq hunter2\"",
      "run --api-key hunter2",
      "-----BEGIN PRIVATE KEY-----\nhunter2\n-----END PRIVATE KEY-----",
      "Matched Data: hunter2 found within REQUEST_COOKIES:sid: x",
      "Content-Disposition: form-data; name=\"pwd\"\r\n\r\nhunter2\r\n--b",
  };
  for (auto secret : secrets) {
    for (std::size_t before = 0; before < 80; ++before) {
      for (std::size_t after : {0, 1, 2, 15, 16, 17, 33}) {
        std::string text = std::string(before, ' ') + std::string(secret) + std::string(after, ' ');
        EXPECT_EQ(MaskSecrets(text).find("hunter2"), std::string::npos) << "\"" << text << "\"";
      }
    }
  }
}

// The fast scans (vector instructions, sets of first bytes) find exactly
// what a plain look at every position finds, wherever in a block the text
// puts what they look for.
TEST(Scans, FastScansAgreeWithPlainOnes) {
  const std::vector<std::string_view> pieces = {"pass",
                                                "word",
                                                "token",
                                                "Key",
                                                "key",
                                                ":",
                                                "=",
                                                "\"",
                                                "@",
                                                "%",
                                                "77",
                                                "%3D",
                                                "+",
                                                " ",
                                                "\n",
                                                "\t",
                                                "{",
                                                "}",
                                                "[",
                                                "]",
                                                "<input ",
                                                "type=password ",
                                                "value=",
                                                "-----BEGIN ",
                                                "PRIVATE KEY-----",
                                                "-----END ",
                                                " --",
                                                " -p",
                                                " -u",
                                                "mysql",
                                                "Bearer ",
                                                "basic ",
                                                "x",
                                                "AKIA0",
                                                "\\x22",
                                                "\\",
                                                "set ",
                                                "SecRule ",
                                                "secure_link_md5 ",
                                                "kty",
                                                "\"d\"",
                                                "otp",
                                                "sess",
                                                "jwt",
                                                "COOKIE",
                                                "u:p@h",
                                                "://",
                                                "&",
                                                "?",
                                                "'",
                                                "(",
                                                ",",
                                                "pin",
                                                "Authorization: ",
                                                "\r\n",
                                                "/",
                                                "`",
                                                "reset",
                                                "/Invite/",
                                                "?code="};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 40, ' ');
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    std::vector<std::size_t> fast_schemes, plain_schemes;
    const unsigned fast_triggers = internal::TriggerBits(text, &fast_schemes);
    const std::string fast = MaskSecrets(text);
    const auto fast_colons = internal::ColonPositions(text);
    std::string plain;
    unsigned plain_triggers = 0;
    {
      internal::PlainScans reference;
      plain_triggers = internal::TriggerBits(text, &plain_schemes);
      plain = MaskSecrets(text);
      EXPECT_EQ(internal::ColonPositions(text), fast_colons);
    }
    ASSERT_EQ(fast_triggers, plain_triggers) << text;
    ASSERT_EQ(fast_schemes, plain_schemes) << text;
    ASSERT_EQ(fast, plain) << text;
    const std::string_view needle = pieces[rng() % pieces.size()];
    const std::size_t from = rng() % (text.size() + 2);
    ASSERT_EQ(internal::FindText(text, needle, from),
              from > text.size() ? std::string::npos : text.find(needle, from))
        << text << " / " << needle << " from " << from;
  }
}

}  // namespace
}  // namespace nv::logmask
