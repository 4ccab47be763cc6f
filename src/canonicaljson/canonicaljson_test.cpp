/*
 * Tests CanonicalizeRaw and Canonicalize against fixed tables of input and expected bytes or error
 * text, against the nesting limit at and one past kMaxDepth, and against several spellings of one
 * document that must agree. A seeded NoisyWriter produces random documents with varied spacing,
 * key order, duplicate keys and escapes. The differential test sends them, separated by NUL bytes,
 * to python3's json module (sorted keys, compact separators, non-ASCII kept as UTF-8) and compares
 * each answer byte for byte with CanonicalizeRaw. That test is skipped when python3 cannot be
 * found.
 */
#include "canonicaljson/canonicaljson.h"

#include <gtest/gtest.h>

#include <random>

#include "base/context.h"
#include "base/exec.h"
#include "base/text.h"

namespace nv::canonicaljson {
namespace {

TEST(CanonicalizeRaw, Table) {
  struct Case {
    std::string in;
    std::string want;  // canonical bytes, or the error text when err is set
    // Defaults to false so that success cases need only two fields.
    bool err = false;
  } cases[] = {
      {R"({ "b" : 1 , "a" : [ true , null ] })", R"({"a":[true,null],"b":1})"},
      {"\t\r\n {\"z\":{\"y\":1,\"x\":[]},\"a\":{}}", R"({"a":{},"z":{"x":[],"y":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":0,"\u0061":3})", R"({"a":3,"b":0})"},
      {R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      {R"("\u00e9\/<>&\u2028")", "\"é/<>&\u2028\""},
      {R"("\u001f\u0009\u0008\u000c\u000a\u000d\u0000\u007f")",
       "\"\\u001f\\t\\b\\f\\n\\r\\u0000\x7f\""},
      {R"("q\"b\\s")", R"("q\"b\\s")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
      {R"("\ude00\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud83d\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\"a\xff\xc3\x28\xed\xa0\x80z\"",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\""},
      {"{\"k\xff\":1}", "{\"k\xEF\xBF\xBD\":1}"},
      {"[1.50,100,1e2,1E5,-0,1.50e+02,0.0]", "[1.50,100,1e2,1E5,-0,1.50e+02,0.0]"},
      {"[1] [2]", "[1]"},
      {"{}x", "{}"},
      {"{\"a\":1} garbage", "{\"a\":1}"},
      {"123", "123"},
      {"0123", "0"},  // a top-level number ends where the grammar does
      {" true", "true"},
      // Keys whose escaped form would sort differently from their text.
      {R"({"a\"":1,"a!":2,"a\n":3})", R"({"a\n":3,"a!":2,"a\"":1})"},
      // Nested duplicates and reordering inside a reordered object.
      {R"({"b":{"d":1,"c":2,"d":3},"a":[{"y":1,"x":2}]})",
       R"({"a":[{"x":2,"y":1}],"b":{"c":2,"d":3}})"},
      {"", "canonicaljson: decode: EOF", true},
      {" \n\t ", "canonicaljson: decode: EOF", true},
      {"{\"a\":", "canonicaljson: decode: unexpected EOF", true},
      {"[1,2", "canonicaljson: decode: unexpected EOF", true},
      {"\"abc", "canonicaljson: decode: unexpected EOF", true},
      {"tru", "canonicaljson: decode: unexpected EOF", true},
      {"1.", "canonicaljson: decode: unexpected EOF", true},
      {"\"a\tb\"", "canonicaljson: decode: invalid character '\\t' in string literal", true},
      {"\"\\x\"", "canonicaljson: decode: invalid character 'x' in string escape code", true},
      {"\"\\u12g4\"",
       "canonicaljson: decode: invalid character 'g' in \\u hexadecimal character escape", true},
      {"x", "canonicaljson: decode: invalid character 'x' looking for beginning of value", true},
      {"\xef\xbb\xbf{}",
       "canonicaljson: decode: invalid character '\u00ef' looking for beginning of value", true},
      {"\x85", "canonicaljson: decode: invalid character '\\u0085' looking for beginning of value",
       true},
      {"[1,]", "canonicaljson: decode: invalid character ']' looking for beginning of value", true},
      {"[01]", "canonicaljson: decode: invalid character '1' after array element", true},
      {"{\"a\" 1}", "canonicaljson: decode: invalid character '1' after object key", true},
      {"{\"a\":1 \"b\":2}",
       "canonicaljson: decode: invalid character '\"' after object key:value pair", true},
      {"{1:2}",
       "canonicaljson: decode: invalid character '1' looking for beginning of object key string",
       true},
      {"[-]", "canonicaljson: decode: invalid character ']' in numeric literal", true},
      {"[1.e5]", "canonicaljson: decode: invalid character 'e' in numeric literal", true},
      {"[1e+]", "canonicaljson: decode: invalid character ']' in numeric literal", true},
      {"nul1", "canonicaljson: decode: invalid character '1' in literal null (expecting 'l')",
       true},
  };
  for (const auto& c : cases) {
    auto got = CanonicalizeRaw(c.in);
    if (c.err) {
      // The streamed message is built only when the assertion fails, which is when got holds a
      // value, so *got is read only then.
      ASSERT_FALSE(got) << Quote(c.in) << " gave " << Quote(*got);
      EXPECT_EQ(got.error().message(), c.want) << Quote(c.in);
    } else {
      // As above, got.error() is evaluated only when got holds an error.
      ASSERT_TRUE(got) << Quote(c.in) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << Quote(c.in);
    }
  }
}

TEST(CanonicalizeRaw, NestingIsLimitedNotRecursive) {
  // Exactly the limit is accepted.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  // kMaxDepth opening brackets give a depth of exactly kMaxDepth, and the canonical form of nested
  // empty arrays is the input itself.
  auto got = CanonicalizeRaw(ok);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ok);

  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = CanonicalizeRaw(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canonicaljson: decode: exceeded max depth");

  // A very large document of nothing but open brackets and objects is refused
  // quickly rather than exhausting the stack.
  std::string huge;
  // 100u << 20 is 104857600 bytes. At 6 bytes per "[{\"a\":", that is about 17.5 million
  // repetitions, each opening two levels. The input never closes, so getting the depth error
  // rather than "unexpected EOF" shows the decoder stops at the limit instead of reading to the
  // end.
  huge.reserve(100u << 20);
  while (huge.size() < (100u << 20)) huge += "[{\"a\":";
  r = CanonicalizeRaw(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canonicaljson: decode: exceeded max depth");
}

TEST(CanonicalizeRaw, SpellingsOfOneDocumentAgree) {
  const char* forms[] = {
      R"({"site":{"name":"a/b","tags":["x","y"],"port":8080},"ok":true,"n":null})",
      ("{\n  \"ok\" : true,\n  \"n\" : null,\n  \"site\" : {\n    \"port\" : 8080,\n    "
       "\"tags\" : [ \"x\" , \"y\" ],\n    \"name\" : \"a\\/b\"\n  }\n}\n"),
      R"({"\u006e":null,"\u006fk":true,"site":{"t\u0061gs":["\u0078","y"],"port":8080,"name":"a\u002fb"}})",
  };
  auto first = CanonicalizeRaw(forms[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"n":null,"ok":true,"site":{"name":"a/b","port":8080,"tags":["x","y"]}})");
  // The first form is compared with itself too, which checks that the same call gives the same
  // result.
  for (const char* f : forms) {
    auto got = CanonicalizeRaw(f);
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(*got, *first);
    // The canonical form is a fixed point.
    EXPECT_EQ(*CanonicalizeRaw(*got), *got);
  }
}

TEST(Canonicalize, DecodedValues) {
  // The keys sort by their bytes: "B" (0x42) before "a" (0x61) before "é" (0xC3 0xA9).
  Value::Object obj;
  obj["é"] = Value{Number{"1.50"}};
  obj["B"] = Value{std::string("tab\there\x01")};
  obj["a"] = Value{Value::Array{Value{nullptr}, Value{true}, Value{0.1}, Value{1e21}, Value{1e-7},
                                Value{100.0}}};
  auto got = Canonicalize(Value{obj});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"B\":\"tab\\there\\u0001\",\"a\":[null,true,0.1,1e+21,1e-7,100],\"é\":1.50}");

  nlohmann::json doc = {{"z", {1, -2, 3.5}}, {"a", "x<y"}};
  EXPECT_EQ(*Canonicalize(doc), R"({"a":"x<y","z":[1,-2,3.5]})");
  auto bin = Canonicalize(nlohmann::json::binary({1, 2}));
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message(), "canonicaljson: unsupported type binary");
  // NaN is not finite, so it fails with an unsupported-value error.
  EXPECT_FALSE(Canonicalize(Value{std::nan("")}));
}

TEST(Canonicalize, DepthOfDecodedValuesIsLimited) {
  // Builds the nesting in a loop, starting from one empty array at depth 1 and adding depth - 1
  // outer arrays.
  auto nest = [](std::size_t depth) {
    Value v{Value::Array{}};
    for (std::size_t i = 1; i < depth; ++i) {
      Value::Array outer;
      // Moving, not copying, avoids the recursive copy that Value's copy constructor does, which
      // matters at this depth.
      outer.push_back(std::move(v));
      v = Value{std::move(outer)};
    }
    return v;
  };
  auto ok = Canonicalize(nest(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().message();
  // The result is depth '[' followed by depth ']', so 2 * kMaxDepth bytes.
  EXPECT_EQ(ok->size(), 2 * kMaxDepth);
  auto deep = Canonicalize(nest(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "canonicaljson: exceeded max depth");
}

// ---- differential test against an independent implementation ----

class NoisyWriter {
 public:
  // With long_text set, one string in two is at least that many bytes, so
  // that objects of every depth outgrow what is reordered in place.
  explicit NoisyWriter(uint32_t seed, std::size_t long_text = 0)
      : rng_(seed), long_text_(long_text) {}

  // A random integer-only document written with random spacing, key order,
  // duplicate keys and escapes.
  std::string Document() {
    std::string out;
    WriteValue(out, 0);
    return out;
  }

 private:
  // A uniform integer in [0, n - 1].
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void Space(std::string& out) {
    // Three of the seven entries are empty, so 3 in 7 calls add no space.
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpaces[Pick(7)];
  }
  // Zero to five pieces. These include multi-byte UTF-8, a four-byte rune, characters that must be
  // escaped, DEL and U+2028.
  std::string RandomText() {
    static const char* kPieces[] = {"a",    "B",    "z",    "é", "ß", "€",     "😀",
                                    "\"",   "\\",   "/",    "<", "&", "\n",    "\t",
                                    "\x01", "\x1f", "\x7f", " ", "0", "\u2028"};
    std::string s;
    int n = Pick(6);
    for (int i = 0; i < n; ++i) s += kPieces[Pick(20)];
    return s;
  }
  // Writes s as a JSON string literal. Runes below 0x20, quote and backslash are always escaped.
  // Any other rune is escaped one time in four, in one of several equivalent forms.
  void Str(std::string& out, const std::string& s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t len = 0;
      char32_t r = nv::DecodeRune(s, i, &len);
      bool must = r < 0x20 || r == '"' || r == '\\';
      if (must || Pick(4) == 0) {
        if (r == '/' && Pick(2) == 0) {
          out += "\\/";
        } else if (r == '\n' && Pick(2) == 0) {
          out += "\\n";
        } else if (r >= 0x10000) {
          // A rune above 0xFFFF is written as a surrogate pair. For example, U+1F600 gives v =
          // 0xF600, high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00. Hex case is mixed
          // between the halves.
          uint32_t v = static_cast<uint32_t>(r) - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          auto v = static_cast<uint32_t>(r);
          out += Pick(2) ? fmt::format("\\u{:04x}", v) : fmt::format("\\u{:04X}", v);
        }
      } else {
        // An unescaped rune is copied as its len bytes unchanged.
        out.append(s, i, len);
      }
      i += len;
    }
    out.push_back('"');
  }
  void WriteValue(std::string& out, int depth) {
    Space(out);
    // From depth 4 on, only kinds 0 to 3 (scalars) are picked, so containers appear only at depths
    // 0 to 3. Kind 4 is an array and the default kind is an object.
    int kind = depth >= 4 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        out += std::to_string(std::uniform_int_distribution<int64_t>(-1000000, 1000000)(rng_));
        break;
      case 1: {
        std::string text = RandomText();
        // Half of the strings are padded with more random text until they reach long_text_ bytes.
        if (long_text_ > 0 && Pick(2) == 0) {
          while (text.size() < long_text_) text += RandomText() + "x";
        }
        Str(out, text);
        break;
      }
      case 2:
        out += Pick(3) == 0 ? "null" : (Pick(2) ? "true" : "false");
        break;
      case 3:
        out += std::to_string(Pick(10));
        break;
      case 4: {
        out.push_back('[');
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          WriteValue(out, depth + 1);
        }
        Space(out);
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        int n = Pick(6);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          Space(out);
          // One key in three is a single letter a, b or c, so duplicate keys are common and the
          // last one must win. Python's json.loads also keeps the last duplicate.
          Str(out, Pick(3) == 0 ? std::string(1, static_cast<char>('a' + Pick(3))) : RandomText());
          Space(out);
          out.push_back(':');
          WriteValue(out, depth + 1);
        }
        Space(out);
        out.push_back('}');
      }
    }
    Space(out);
  }

  std::mt19937 rng_;
  std::size_t long_text_;
};

TEST(CanonicalizeRaw, AgreesWithPython) {
  auto python = nv::exec::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 not installed";
  // A fixed seed keeps the documents the same from run to run.
  NoisyWriter w(20261214);
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) docs.push_back(w.Document());
  // Large objects out of order, inside one another and inside a duplicate
  // member that loses, then random documents of the same kind.
  const std::string big(100000, 'q');
  docs.push_back("{\"z\":{\"y\":\"" + big + "\",\"x\":{\"b\":\"" + big +
                 "\",\"a\":1,\"b\":2}},\"a\":[{\"d\":\"" + big + "\",\"c\":\"" + big +
                 "\"}],\"z\":{\"q\":\"" + big + "\",\"p\":{\"n\":\"" + big +
                 "\",\"m\":0},\"o\":{\"l\":{\"k\":\"" + big + "\"},\"j\":[]}}}");
  // Many members out of order, with duplicates, as one object sorts them.
  std::string many = "{";
  // Keys are k{i % 30} for i from 39 down to 0, so k00 to k09 each occur twice and the later value
  // wins. k05 takes 35, then 5, and is finally overridden by "last".
  for (int i = 39; i >= 0; --i) many += fmt::format("\"k{:02d}\":{},", i % 30, i);
  many += "\"k05\":\"last\"}";
  docs.push_back(many);
  NoisyWriter long_writer(20261215, 70000);
  for (int i = 0; i < 40; ++i) docs.push_back(long_writer.Document());
  std::string input;
  for (const auto& d : docs) {
    input += d;
    // NUL can separate the documents because Str escapes every rune below 0x20, so no document
    // holds a raw NUL. Python drops the empty piece after the last NUL with [:-1].
    input.push_back('\0');
  }
  nv::exec::Spec spec;
  spec.argv = {*python, "-c",
               "import sys, json\n"
               "out = []\n"
               "for d in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
               "    v = json.loads(d.decode('utf-8'))\n"
               "    out.append(json.dumps(v, sort_keys=True, separators=(',', ':'),"
               " ensure_ascii=False).encode('utf-8'))\n"
               "sys.stdout.buffer.write(b'\\0'.join(out))\n"};
  spec.stdin_data = input;
  spec.capture = nv::exec::Capture::kSeparate;
  // 64 << 20 is 64 MiB, enough for the documents built from long strings.
  spec.max_output = 64 << 20;
  auto out = nv::exec::Run(nv::Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  ASSERT_TRUE(out.ok()) << out.error->message() << "\n" << out.err_out;
  std::vector<std::string> want;
  std::size_t start = 0;
  // Python joins its outputs with NUL and writes none after the last one, so splitting here yields
  // one piece per document.
  while (true) {
    std::size_t z = out.out.find('\0', start);
    want.push_back(out.out.substr(start, z == std::string::npos ? std::string::npos : z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  ASSERT_EQ(want.size(), docs.size());
  int differing = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto got = CanonicalizeRaw(docs[i]);
    ASSERT_TRUE(got) << Quote(docs[i]) << ": " << got.error().message();
    // Every mismatch is counted, but only the first five are printed so that long documents do not
    // flood the output.
    if (*got != want[i] && ++differing <= 5) {
      ADD_FAILURE() << "input " << Quote(docs[i]) << "\n ours   " << Quote(*got) << "\n python "
                    << Quote(want[i]);
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace nv::canonicaljson
