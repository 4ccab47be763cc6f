/*
 * Checks Encode and Decode against fixed vectors, then checks that Decode refuses malformed text
 * with the exact byte offset named in its error, and finally round-trips prefixes of a string
 * holding all 256 byte values.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace nv::base64 {
namespace {

// The last raw value is built with an explicit length of 4 so that its embedded zero byte is kept
// rather than ending the literal.
TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.raw), c.text);
    auto got = Decode(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.raw);
  }
}

// Each offset follows Decode's counting; for example, "Zm9vY" decodes one full quantum, reads Y at
// index 4, then meets the end with j at 1, so it reports 5 minus 1, which is 4.
TEST(Base64Test, StrictDecodeRefuses) {
  struct Case {
    std::string text;
    int at;
  } cases[] = {
      {"Zg", 0},                                   // padding required
      {"Zm9", 0},    {"Zm9vY", 4},    {"Zg=", 3},  // half the padding
      {"Z===", 1},                                 // padding too early
      {"====", 0},   {"Zm8=Zm8=", 4},              // data after padding
      {"Zm9v\n", 4},                               // no line breaks
      {"Zm 9v", 2},                                // no white space
      {"-_8=", 0},                                 // URL alphabet
      {"Zm8_", 3},   {"Zh==", 2},                  // non-zero trailing bits
      {"Zm9=", 3},   {"Zm8=\n", 4},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The prefix lengths are 0, 37, 74, 111, 148, 185 and 222; their remainders mod 3 cycle through
  // 0, 1 and 2, so every padding form is tested, and lengths of 8 or more take the six-byte path
  // of Encode.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto got = Decode(Encode(all.substr(0, n)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, all.substr(0, n));
  }
}

}  // namespace
}  // namespace nv::base64
