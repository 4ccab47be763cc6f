#include "base/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nv
