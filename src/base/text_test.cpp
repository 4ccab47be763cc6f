#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace nv {
namespace {

TEST(Quote, GoRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline\rret", R"("tab\there\nline\rret")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},                         // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate half
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // U+00A0 and U+3000
      {"\xe2\x80\x83", ""},            // em space only
      {"x\xc3\xa9", "x\xc3\xa9"},      // a multi-byte letter at the end is kept
      {"x\xff", "x\xff"},              // invalid byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(LowerASCII, OnlyASCIILetters) {
  EXPECT_EQ(LowerASCII("HTTPS_Proxy-09.Z@[`"), "https_proxy-09.z@[`");
  EXPECT_EQ(LowerASCII("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É stays, UTF-8 intact
}

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"a/../../b", "../b"},
      {"/tmp/etc/", "/tmp/etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/var/", "", "state", "../bundles/x.json"}), "/var/bundles/x.json");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(Utf8, DecodeAndValidate) {
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  EXPECT_FALSE(ValidUTF8("\xf5\x80\x80\x80"));
  std::string out;
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
  std::size_t n = 0;
  EXPECT_EQ(DecodeRune(out, 0, &n), 0x1F600u);
  EXPECT_EQ(n, 4u);
}

TEST(Error, SysErrorAndWrap) {
  Error e = SysError("open", "/etc/x", ENOENT);
  EXPECT_EQ(e.message(), "open /etc/x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorCode::kNotFound));
  EXPECT_EQ(e.sys_errno(), ENOENT);
  Error w = Wrap(e, "bundle: restore {}", "v1");
  EXPECT_EQ(w.message(), "bundle: restore v1: open /etc/x: no such file or directory");
  EXPECT_TRUE(w.Is(ErrorCode::kNotFound));
  EXPECT_EQ(w.sys_errno(), ENOENT);
  EXPECT_EQ(SysError("flock", "/l", EWOULDBLOCK).message(),
            "flock /l: resource temporarily unavailable");
  EXPECT_EQ(SysError("open", "/x", EACCES).message(), "open /x: permission denied");
}

TEST(ParseInt, WholeTextInRange) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> i64;
    std::optional<std::uint16_t> u16;
    std::optional<int> digits;  // ParseDigits<int>
  } cases[] = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"+42", 42, 42, std::nullopt},
      {"-7", -7, std::nullopt, std::nullopt},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, std::nullopt, 65536},
      {"9223372036854775807", INT64_MAX, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt<std::int64_t>(c.in), c.i64);
    EXPECT_EQ(ParseInt<std::uint16_t>(c.in), c.u16);
    EXPECT_EQ(ParseDigits<int>(c.in), c.digits);
  }
  EXPECT_EQ(ParseDigits<unsigned>("1f", 16), 31u);
  EXPECT_EQ(ParseDigits<unsigned>("1g", 16), std::nullopt);
}

TEST(SplitLines, NewlinesAndLastLine) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V split;  // SplitLines
    V each;   // ForEachLine
  } cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a", ""}, {"a"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\nb\n", {"a\r", "b", ""}, {"a\r", "b"}},
      {"\n", {"", ""}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.in), c.split) << Quote(c.in);
    V each;
    ForEachLine(c.in, [&](std::string_view l) { each.push_back(l); });
    EXPECT_EQ(each, c.each) << Quote(c.in);
  }
  EXPECT_EQ(Fields("  a \tbb\n c\r\v\fd  "), (V{"a", "bb", "c", "d"}));
  EXPECT_EQ(Fields("\xc2\xa0x"), (V{"\xc2\xa0x"})) << "only ASCII white space separates";
}

TEST(CutText, LimitAndMarker) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view marker;
    std::string want;
  } cases[] = {
      {"abc", 3, kCutMarker, "abc"}, {"abcd", 3, kCutMarker, "abc...(truncated)"},
      {"", 0, kCutMarker, ""},       {"x", 0, kCutMarker, "...(truncated)"},
      {"abcd", 2, "", "ab"},         {"abcd", 2, "\xe2\x80\xa6", "ab\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.limit, c.marker), c.want) << c.in;
}

TEST(SafeName, FileNameComponent) {
  struct Case {
    std::string_view in;
    bool safe;
    std::string chars;
  } cases[] = {
      {"shop.example-1_a", true, "shop.example-1_a"},
      {"", false, ""},
      {"a/b", false, "a_b"},
      {"../etc/passwd", false, ".._etc_passwd"},
      {"sp ace#1", false, "sp_ace_1"},
      {"caf\xc3\xa9", false, "caf_"},  // one character, one "_"
      {"bad\xff", false, "bad_"},      // an invalid byte counts as one
      {"\xe2\x82\xac\xe2\x82\xac", false, "__"},
      {"a\nb", false, "a_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeName(c.in), c.safe) << Quote(c.in);
    EXPECT_EQ(SafeNameChars(c.in), c.chars) << Quote(c.in);
    EXPECT_TRUE(c.in.empty() || IsSafeName(SafeNameChars(c.in))) << Quote(c.in);
  }
}

}  // namespace
}  // namespace nv
