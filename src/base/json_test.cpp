/*
 * Exercises the JSON layer end to end against the control plane's expected texts: Encode's
 * escapes, number formats, key order and indented layout; Parse's error messages, number kinds and
 * replacement of bad text; the raw scanners (ScanValue, RawMember, ValueStream) and how they tell
 * truncated text from malformed text; and record decoding through ObjectReader, using a small
 * Policy/Site decoder as the consumer. A final randomized test feeds mutated and random text to
 * the parser and scanners and requires that anything Parse accepts also scans and round-trips
 * through Encode.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace nv::json {
namespace {

// Expected texts are what the control plane's encoder (Marshal) writes for
// the same values.
TEST(EncodeTest, StringsMatchControlPlaneEscapes) {
  // Each case pairs raw input bytes with the exact quoted text Encode must produce. The input with
  // embedded zero bytes uses the explicit-length std::string constructor, so the string does not
  // stop at the first NUL.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    auto got = Encode(Json(c.in));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

// Integer cases build number_integer or number_unsigned values and so skip float formatting. The
// float cases pin the switch points: 1e-6 stays decimal but 1e-7 uses an exponent, and 1e20 stays
// decimal but 1e21 becomes "1e+21". 12345678901234567890.0 prints only the shortest digits that
// read back, padded with zeros.
TEST(EncodeTest, NumbersMatchControlPlaneFormat) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {3.14159, "3.14159"},
      {123456.789, "123456.789"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000123, "0.000123"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-1, "-1"},
      {0, "0"},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EncodeTest, NonFiniteNumbersAreErrors) {
  struct Case {
    double v;
    std::string msg;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits two levels deep and is written with an indent, so the failure has to
    // surface from nested, indented output; the expected message carries no member path.
    Json doc = {{"ok", 1}, {"deep", {{"list", {1, c.v}}}}};
    auto got = Encode(doc, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.msg);
  }
  // Binary values must fail too; only the failure is checked, not its message.
  auto bin = Encode(Json::binary({1, 2}));
  EXPECT_FALSE(bin);
}

// Json orders keys by raw bytes: "<" (0x3c) comes before "B" (0x42), then "a" and "b", and the
// two-byte key last because its lead byte 0xc3 is above ASCII.
TEST(EncodeTest, ContainersOrderAndNull) {
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = nullptr;
  sorted["B"] = Json::array();
  sorted["\xc3\xa9"] = Json::object();
  sorted["<"] = "x";
  auto got = Encode(sorted);
  ASSERT_TRUE(got);
  // Keys in byte order, as maps are written; null kept apart from [] and {}.
  EXPECT_EQ(*got, R"({"\u003c":"x","B":[],"a":null,"b":1,"é":{}})");

  // With OrderedJson the members come out in insertion order. null elements stay distinct from
  // empty containers.
  OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = OrderedJson::array({nullptr, OrderedJson::object()});
  ordered["mid"] = nullptr;
  got = Encode(ordered);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"zeta":1,"alpha":[null,{}],"mid":null})");

  EXPECT_EQ(*Encode(Json()), "null");
  EXPECT_EQ(*Encode(Json::array()), "[]");
  EXPECT_EQ(*Encode(Json::object()), "{}");
}

// Empty containers stay inline as {} and [] even inside indented output.
TEST(EncodeTest, IndentedLayout) {
  OrderedJson doc;
  doc["name"] = "n";
  doc["list"] = OrderedJson::array({1, OrderedJson::object({{"b", OrderedJson::array()}}), "x"});
  doc["empty"] = OrderedJson::object();
  doc["nested"] = OrderedJson::object({{"k", OrderedJson::object({{"v", nullptr}})}});
  auto got = Encode(doc, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({
  "name": "n",
  "list": [
    1,
    {
      "b": []
    },
    "x"
  ],
  "empty": {},
  "nested": {
    "k": {
      "v": null
    }
  }
})");
  // The indent width applies per level, and a top-level scalar gets no newline at all.
  got = Encode(OrderedJson::array({1, 2}), 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[\n    1,\n    2\n]");
  EXPECT_EQ(*Encode(OrderedJson("s"), 2), "\"s\"");
}

// Each malformed input must fail identically through Parse, ParseOrdered and Valid and carry
// kInvalid. "01" is reported as data after the value 0, and "1e+" counts as cut-off input rather
// than a bad character.
TEST(ParseTest, SyntaxErrorsReadLikeTheControlPlane) {
  struct Case {
    std::string in;
    std::string msg;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got) << "input " << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.error().message(), c.msg) << "input " << ::testing::PrintToString(c.in);
    EXPECT_TRUE(got.error().Is(ErrorCode::kInvalid));
    EXPECT_FALSE(ParseOrdered(c.in));
    EXPECT_FALSE(Valid(c.in));
  }
}

// "1.0" and "1e3" become floats although their values are integral. "big" is 2^64, one past the
// uint64 maximum, so it falls back to a float. "tiny" (1e-400) quietly underflows to 0, unlike
// 1e400 below, which overflows and fails.
TEST(ParseTest, ValuesAndNumberKinds) {
  auto doc = Parse(R"( {"u": 1, "i": -1, "f": 1.0, "e": 1e3, "big": 18446744073709551616,
      "max": 18446744073709551615, "min": -9223372036854775808, "tiny": 1e-400,
      "s": "a\"\\\/\b\f\n\r\tb\u00e9\u20ac\ud83d\ude00", "t": true, "n": null, "a": []} )");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE((*doc)["u"].is_number_unsigned());
  EXPECT_TRUE((*doc)["i"].is_number_integer() && !(*doc)["i"].is_number_unsigned());
  EXPECT_TRUE((*doc)["f"].is_number_float());
  EXPECT_TRUE((*doc)["e"].is_number_float());
  EXPECT_TRUE((*doc)["big"].is_number_float());
  EXPECT_EQ((*doc)["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*doc)["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((*doc)["tiny"].get<double>(), 0.0);
  EXPECT_EQ((*doc)["s"].get<std::string>(),
            "a\"\\/\b\f\n\r\tb\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_TRUE((*doc)["n"].is_null());
  EXPECT_TRUE((*doc)["a"].is_array());

  auto huge = Parse("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("1e400"), std::string::npos);
  // A syntax error later in the text is reported before the value error.
  auto both = Parse("[1e400, x]");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "invalid character 'x' looking for beginning of value");
}

// A lone high surrogate followed by an ordinary escape becomes U+FFFD, and the following 'A' is
// kept. A proper high/low pair combines into one four-byte UTF-8 sequence.
TEST(ParseTest, BadTextInStringsBecomesReplacementRunes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->get<std::string>(), c.want);
  }
}

// In ordered documents a repeated key takes the last value but keeps the first occurrence's
// position, which is why "z" still leads. The sorted document simply ends up with z=3.
TEST(ParseTest, DuplicateKeysKeepLastAndOrderIsKept) {
  auto doc = ParseOrdered(R"({"z":1,"a":{"x":1},"z":[2],"m":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*Encode(*doc), R"({"z":[2],"a":{"x":1},"m":3})");
  auto sorted = Parse(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*Encode(*sorted), R"({"a":2,"z":3})");
}

// The text is already in Encode's form (escaped angle brackets, "1e-7", "-0"), so parsing and
// re-encoding must reproduce it byte for byte. "-0" survives because it parses as a double.
TEST(ParseTest, RoundTripKeepsBytes) {
  std::string text =
      R"({"name":"web \u003cone\u003e","ports":[80,443],"ratio":0.25,"tiny":1e-7,"neg":-1,"zero":-0,"ok":true,"none":null,"obj":{}})";
  auto doc = ParseOrdered(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*Encode(*doc), text);
}

// Exactly kMaxDepth levels parse, re-encode and scan. One more level fails with the depth message,
// and ScanValue applies the same limit to nested objects.
TEST(ParseTest, NestingLimit) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto doc = Parse(ok);
  ASSERT_TRUE(doc) << doc.error().message();
  auto enc = Encode(*doc);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, ok);
  EXPECT_TRUE(ScanValue(ok));

  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto bad = Parse(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid character '[' exceeded max depth");
  std::string deep_obj;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep_obj += "{\"a\":";
  EXPECT_FALSE(ScanValue(deep_obj + "1"));
}

// Text that ends inside a value is told apart from malformed text by code
// (both remain invalid input), at every place a value can be cut.
TEST(ScanTest, TruncatedIsACodeOfItsOwn) {
  struct Case {
    std::string in;
    bool truncated;
  };
  // Truncated cases are cut at a point where more bytes could still complete the value; the others
  // hold a wrong byte before the end. The last case puts the truncation message inside a string,
  // so the code cannot come from matching message text.
  const Case cases[] = {
      {"", true},          {"  ", true},       {"{", true},          {"{\"a\"", true},
      {"{\"a\":", true},   {"[1,", true},      {"\"a\\", true},      {"\"\\u12", true},
      {"-", true},         {"1.", true},       {"1e", true},         {"nul", true},
      {"{\"a\"]", false},  {"[1}", false},     {"\"\\q\"", false},   {"nux", false},
      {"-x", false},       {"]", false},
      {"[\"unexpected end of JSON input\" x]", false},
  };
  // A truncated result must still count as kInvalid, and Parse must classify each input the same
  // way ScanValue does.
  for (const auto& c : cases) {
    auto end = ScanValue(c.in);
    ASSERT_FALSE(end) << c.in;
    EXPECT_EQ(end.error().Is(ErrorCode::kTruncated), c.truncated) << c.in;
    EXPECT_TRUE(end.error().Is(ErrorCode::kInvalid)) << c.in;
    EXPECT_EQ(Parse(c.in).error().Is(ErrorCode::kTruncated), c.truncated) << c.in;
  }
  // The code is not a refinement of any other.
  EXPECT_FALSE(ScanValue("[").error().Is(ErrorCode::kEmpty));
}

// pos is where scanning starts and end is the offset just past the value. "nullnull" ends at 4
// because nothing after the value is read, and "0123" ends at 1 because a number cannot go on
// after a leading zero.
TEST(ScanTest, ValueSpans) {
  struct Case {
    std::string in;
    std::size_t pos;
    std::size_t end;
  } cases[] = {
      {"123", 0, 3},
      {"  -1.5e+3 ,", 0, 9},
      {"\"a\\\"b}\" tail", 0, 7},
      {"{\"a\":[1,{\"b\":\"]}\"}]} {}", 0, 20},
      {"[[],[[]]]x", 0, 9},
      {"xx true", 2, 7},
      {"nullnull", 0, 4},
      {"{}{}", 2, 4},
      {"0123", 0, 1},  // the value ends where a number cannot go on
  };
  for (const auto& c : cases) {
    auto got = ScanValue(c.in, c.pos);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.end) << c.in;
  }
  // Bad input here fails rather than reporting a short span; this includes trailing commas and
  // mismatched brackets.
  for (std::string bad : {"", "[1,", "{\"a\"}", "\"\\q\"", "[}", "tx", "-", "{\"a\":1,}"}) {
    EXPECT_FALSE(ScanValue(bad)) << bad;
  }
  // A start position past the end of the text is an error, not an empty result.
  EXPECT_FALSE(ScanValue("1", 5));
}

// Several case variants of "payload" sit at different points, with odd spacing, so each expected
// string checks both the matching rule and that the value's bytes are returned verbatim.
TEST(ScanTest, RawMemberFindsExactBytes) {
  std::string text = R"( {"type":"apply", "Payload" : {"v": "a\"}"} , "payload": [1, 2 ],
      "PAYLOAD":3, "other":null, "caseOnly":{"x":1}, "caseonly":"last", "esc\u0061ped": 7 } )";
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"payload", "[1, 2 ]"},  // exact name wins over earlier and later case variants
      {"Payload", R"({"v": "a\"}"})"},
      {"PAYload", "3"},  // no exact match: the last case-insensitive one
      {"type", R"("apply")"},
      {"other", "null"},
      {"CASEONLY", R"("last")"},
      {"escaped", "7"},  // keys are compared after unescaping
      {"missing", std::nullopt},
      {"v", std::nullopt},  // nested members are not top-level members
  };
  for (const auto& c : cases) {
    auto got = RawMember(text, c.name);
    ASSERT_TRUE(got) << got.error().message();
    if (!c.want) {
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ(**got, *c.want) << c.name;
    }
  }
  // Exact duplicates resolve to the last one, even when a case variant lies between them.
  auto dup = RawMember(R"({"a":1,"A":2,"a":{"x":3}})", "a");
  ASSERT_TRUE(dup && dup->has_value());
  EXPECT_EQ(**dup, R"({"x":3})");  // among exact duplicates the last one
  // Trailing data, truncated text, a non-object top level and empty text are errors, not nullopt.
  EXPECT_FALSE(RawMember(R"({"a":1} x)", "a"));
  EXPECT_FALSE(RawMember(R"({"a":1)", "a"));
  EXPECT_FALSE(RawMember(R"([{"a":1}])", "a"));
  EXPECT_FALSE(RawMember("", "a"));
}

// Values packed with no white space between them ("x" followed by 3, and {}{}) still split
// correctly, and trailing white space ends the stream with nullopt.
TEST(ScanTest, ValueStream) {
  ValueStream s(" {\"a\":1}\n[2] \"x\"3 {}{}\n");
  std::vector<std::string> got;
  while (true) {
    auto v = s.Next();
    ASSERT_TRUE(v) << v.error().message();
    if (!*v) break;
    got.emplace_back(**v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2]", "\"x\"", "3", "{}", "{}"}));

  // After the first value the offset is 2, just past "{}". The cut-off array then fails, and the
  // next call fails again instead of resuming.
  ValueStream bad("{} [1,");
  ASSERT_TRUE(bad.Next());
  EXPECT_EQ(bad.offset(), 2u);
  auto err = bad.Next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(bad.Next());
}

// Site is a nested record read through GetObjects in DecodePolicy.
struct Site {
  std::string name;
  std::vector<std::string> hosts;
};

// The non-default initial values ("keep", {"old"}, "old") let the cases tell a field left alone by
// null from one that null reset.
struct Policy {
  std::string version = "keep";
  bool enabled = false;
  int count = 0;
  std::int64_t big = 0;
  std::uint32_t port = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<std::string> tags = {"old"};
  std::map<std::string, std::string> labels;
  std::optional<int> limit;
  std::optional<std::string> note = "old";
  Json raw;
  std::vector<Site> sites;
};

// Check runs first, so a non-object other than null is rejected. null passes and leaves every
// field at its default.
Status DecodePolicy(const Json& doc, Policy* p) {
  ObjectReader r(doc, "Policy");
  if (auto s = r.Check(); !s) return s;
  // A braced list evaluates every Get left to right before the loop looks at any result. All
  // fields are therefore written even when one fails, and the first error in list order is
  // returned.
  for (auto s :
       {r.Get("version", &p->version), r.Get("enabled", &p->enabled), r.Get("count", &p->count),
        r.Get("big", &p->big), r.Get("port", &p->port), r.Get("small", &p->small),
        r.Get("ratio", &p->ratio), r.Get("tags", &p->tags), r.Get("labels", &p->labels),
        r.Get("limit", &p->limit), r.Get("note", &p->note), r.Get("raw", &p->raw)}) {
    if (!s) return s;
  }
  // Sites are appended to p->sites; a null element still yields a Site, with empty fields.
  return r.GetObjects("sites", "Site", [&](std::size_t, const ObjectReader& sr) -> Status {
    Site site;
    if (auto s = sr.Get("name", &site.name); !s) return s;
    if (auto s = sr.Get("hosts", &site.hosts); !s) return s;
    p->sites.push_back(std::move(site));
    return {};
  });
}

// An empty err means the text must decode and check runs on the result; otherwise the message must
// match exactly. The messages name the requested member, so "Version":5 is reported as "version".
// "count":1.0 fails because 1.0 parses as a float, while -0 is accepted even for the unsigned
// port.
TEST(DecodeTest, Rules) {
  struct Case {
    std::string text;
    std::string err;  // empty: must decode
    std::function<void(const Policy&)> check = nullptr;
  } cases[] = {
      {R"({"VERSION":"v2","Enabled":true,"count":-5,"big":-9223372036854775808,"port":4294967295,
          "small":255,"ratio":1,"unknown":{"deep":[1]}})",
       "",
       [](const Policy& p) {
         EXPECT_EQ(p.version, "v2");
         EXPECT_TRUE(p.enabled);
         EXPECT_EQ(p.count, -5);
         EXPECT_EQ(p.big, std::numeric_limits<std::int64_t>::min());
         EXPECT_EQ(p.port, 4294967295u);
         EXPECT_EQ(p.small, 255);
         EXPECT_EQ(p.ratio, 1.0);
       }},
      {R"({"version":"exact","Version":"folded"})", "",
       [](const Policy& p) { EXPECT_EQ(p.version, "exact"); }},
      {R"({"version":null,"count":null,"tags":null,"note":null,"limit":7,"raw":null})", "",
       [](const Policy& p) {
         EXPECT_EQ(p.version, "keep");  // null leaves a plain field alone
         EXPECT_TRUE(p.tags.empty());   // and resets lists and pointer-like fields
         EXPECT_FALSE(p.note.has_value());
         EXPECT_EQ(p.limit, 7);
         EXPECT_TRUE(p.raw.is_null());
       }},
      {R"({"tags":["a",null,"b"],"labels":{"k":"v","z":null},"raw":{"keep":[1,2.5]}})", "",
       [](const Policy& p) {
         EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "", "b"}));
         EXPECT_EQ(p.labels, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
         EXPECT_EQ(*Encode(p.raw), R"({"keep":[1,2.5]})");
       }},
      {R"({"sites":[{"name":"a","HOSTS":["x"]},null,{"name":"c"}]})", "",
       [](const Policy& p) {
         ASSERT_EQ(p.sites.size(), 3u);
         EXPECT_EQ(p.sites[0].hosts, (std::vector<std::string>{"x"}));
         EXPECT_EQ(p.sites[1].name, "");
         EXPECT_EQ(p.sites[2].name, "c");
       }},
      {"null", "", [](const Policy& p) { EXPECT_EQ(p.version, "keep"); }},
      {R"({"count":-0,"port":-0})", "",
       [](const Policy& p) {
         EXPECT_EQ(p.count, 0);
         EXPECT_EQ(p.port, 0u);
       }},
      {R"({"count":1.0})",
       "json: count: want an integer from -2147483648 to 2147483647, got number 1"},
      {R"({"count":1e3})",
       "json: count: want an integer from -2147483648 to 2147483647, got number 1000"},
      {R"({"count":1.5})",
       "json: count: want an integer from -2147483648 to 2147483647, got number 1.5"},
      {R"({"count":2147483648})",
       "json: count: want an integer from -2147483648 to 2147483647, got number 2147483648"},
      {R"({"count":-2147483649})",
       "json: count: want an integer from -2147483648 to 2147483647, got number -2147483649"},
      {R"({"big":9223372036854775808})",
       "json: big: want an integer from -9223372036854775808 to 9223372036854775807, got number "
       "9223372036854775808"},
      {R"({"port":-1})", "json: port: want an integer from 0 to 4294967295, got number -1"},
      {R"({"small":256})", "json: small: want an integer from 0 to 255, got number 256"},
      {R"({"count":"1"})",
       "json: count: want an integer from -2147483648 to 2147483647, got string"},
      {R"({"Version":5})", "json: version: want a string, got number 5"},
      {R"({"enabled":"true"})", "json: enabled: want a boolean, got string"},
      {R"({"ratio":"x"})", "json: ratio: want a number, got string"},
      {R"({"tags":"a"})", "json: tags: want an array, got string"},
      {R"({"tags":["a",1]})", "json: tags: want a string, got number 1"},
      {R"({"labels":[]})", "json: labels: want an object, got array"},
      {R"({"labels":{"k":true}})", "json: labels.k: want a string, got bool"},
      {R"({"limit":"x"})",
       "json: limit: want an integer from -2147483648 to 2147483647, got string"},
      {R"({"sites":{}})", "json: sites: want an array, got object"},
      {R"({"sites":[1]})", "json: sites: want an object, got number 1"},
      {R"({"sites":[{"name":{}}]})", "json: sites.name: want a string, got object"},
      {R"([1])", "json: want an object, got array"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    Policy p;
    auto st = DecodePolicy(*doc, &p);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.text << ": " << st.error().message();
      c.check(p);
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// "global" finds "Global" by case-insensitive match. With OrderedJson, GetObjectMap visits b, a, c
// in document order, and the null entry c still runs fn over no members, so its n stays -1.
TEST(DecodeTest, NestedObjectsAndMaps) {
  auto doc =
      ParseOrdered(R"({"Global":{"mode":"on","limits":{"b":{"n":2},"a":{"n":1},"c":null}}})");
  ASSERT_TRUE(doc);
  OrderedObjectReader r(*doc, "Policy");
  std::string mode;
  std::vector<std::pair<std::string, int>> limits;
  auto st = r.GetObject("global", "Global", [&](const OrderedObjectReader& g) -> Status {
    if (auto s = g.Get("mode", &mode); !s) return s;
    return g.GetObjectMap("limits", "Limit",
                          [&](const std::string& k, const OrderedObjectReader& l) -> Status {
                            int n = -1;
                            if (auto s = l.Get("n", &n); !s) return s;
                            limits.emplace_back(k, n);
                            return {};
                          });
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mode, "on");
  EXPECT_EQ(limits, (std::vector<std::pair<std::string, int>>{{"b", 2}, {"a", 1}, {"c", -1}}));

  // Error paths join nested member names and map keys with dots.
  auto bad = ParseOrdered(R"({"global":{"limits":{"a":{"n":"x"}}}})");
  OrderedObjectReader rb(*bad, "Policy");
  st = rb.GetObject("global", "Global", [&](const OrderedObjectReader& g) -> Status {
    return g.GetObjectMap("limits", "Limit",
                          [&](const std::string&, const OrderedObjectReader& l) -> Status {
                            int n;
                            return l.Get("n", &n);
                          });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: global.limits.a.n: want an integer from -2147483648 to 2147483647, got string");
}

// Whatever the bytes, no function throws; and whatever Parse accepts,
// ScanValue spans exactly and Encode writes text that parses back to the
// same document.
TEST(GarbageTest, NothingThrowsAndAcceptedTextRoundTrips) {
  // A fixed seed keeps the sequence of inputs the same from run to run.
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]:,\"\\ufe0-.+12tn\xff\xc3 \n";
  std::vector<std::string> seeds = {R"({"a":[1,"x\u00e9",{"b":null}],"c":-1.5e3})", "[true,false]",
                                    "\"\\ud800\"", "{\"Payload\":{}}"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds mutate a seed with one to four single-byte inserts or deletes; odd rounds build
    // one to twelve random bytes from the alphabet.
    if (round % 2 == 0) {
      text = seeds[rng() % seeds.size()];
      for (int k = rng() % 4; k >= 0; --k) {
        std::size_t at = text.empty() ? 0 : rng() % text.size();
        if (!text.empty() && rng() % 2)
          text.erase(at, 1);
        else
          text.insert(text.begin() + at, alphabet[rng() % alphabet.size()]);
      }
    } else {
      for (int k = rng() % 12; k >= 0; --k) text += alphabet[rng() % alphabet.size()];
    }
    // The scanners run on every input; the RawMember result is discarded, since only the absence
    // of exceptions matters for it.
    auto doc = Parse(text);
    auto end = ScanValue(text);
    (void)RawMember(text, "payload");
    // Whatever Parse accepts, ScanValue must accept too, and encoding then reparsing must give an
    // equal document.
    if (doc) {
      ASSERT_TRUE(end) << text;
      auto enc = Encode(*doc);
      ASSERT_TRUE(enc) << text;
      auto again = Parse(*enc);
      ASSERT_TRUE(again) << *enc;
      EXPECT_EQ(*again, *doc) << text;
    }
  }
}

}  // namespace
}  // namespace nv::json
