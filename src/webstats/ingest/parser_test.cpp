#include "webstats/ingest/parser.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_days;

TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(year{y} / month{m} / day{d}) + hours(hh) +
                                                 minutes(mm) + seconds(ss));
}

TEST(ParserTest, JSONLineFields) {
  Parser p = NewParser("json", false);
  auto r = p.ParseLine(
      R"({"ts":"2024-03-01T10:20:30.250+02:00","app_id":" a1 ","request_id":"rid","host":"Shop.example",)"
      R"("remote_addr":"203.0.113.7","method":"get","uri":"/a?b=1?c","status":"404","bytes":null,)"
      R"("request_time":"0.120, 0.300","ssl_protocol":"TLSv1.3","http_user_agent":" curl/8.1 ",)"
      R"("http_referer":"-","remote_user":"-","ssl_cipher":"TLS_AES_128_GCM_SHA256",)"
      R"("upstream_cache_status":"HIT","sent_http_content_type":"text/html","server_protocol":"HTTP/2.0",)"
      R"("extra":{"nested":[1,2,3]}})"
      "\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Time, At(2024, 3, 1, 8, 20, 30) + std::chrono::milliseconds(250));
  EXPECT_EQ(r->AppID, "a1");
  EXPECT_EQ(r->RequestID, "rid");
  EXPECT_EQ(r->Host, "Shop.example");
  EXPECT_EQ(r->RemoteAddr, "203.0.113.7");
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->URI, "/a?b=1?c");
  EXPECT_EQ(r->Path, "/a");
  EXPECT_EQ(r->Query, "b=1?c");
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_DOUBLE_EQ(r->RequestTime, 0.120);
  EXPECT_EQ(r->SSLProtocol, "TLSv1.3");
  EXPECT_EQ(r->UserAgent, "curl/8.1");
  EXPECT_EQ(r->Referer, "");
  EXPECT_EQ(r->RemoteUser, "");
  EXPECT_EQ(r->SSLCipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(r->CacheStatus, "HIT");
  EXPECT_EQ(r->ContentType, "text/html");
  EXPECT_EQ(r->ServerProtocol, "HTTP/2.0");
}

TEST(ParserTest, JSONDefaultsAndNormalisation) {
  Parser p = NewParser("json", false);
  auto r = p.ParseLine(
      R"({"ts":"2024-03-01T10:20:30Z","host":"-","status":200.9,"bytes":-5,"request_time":-1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, "-");  // only the eight optional texts turn "-" into ""
  EXPECT_EQ(r->URI, "-");
  EXPECT_EQ(r->Path, "-");
  EXPECT_EQ(r->Query, "");
  EXPECT_EQ(r->Method, "-");
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_EQ(r->RequestTime, 0);
  auto none = p.ParseLine(R"({"uri":"/"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Host, "-");
  EXPECT_EQ(none->Time, kNoTime);
}

TEST(ParserTest, LenientNumbers) {
  struct Case {
    const char* raw;
    double want;
  } cases[] = {
      {"404", 404},
      {"\"404\"", 404},
      {" \" 12.5 \" ", 12.5},
      {"null", 0},
      {"\"-\"", 0},
      {"\"\"", 0},
      {"true", 0},
      {"{}", 0},
      {"\"abc\"", 0},
      {"1e999", 0},
      {"\"0.1, 0.2\"", 0.1},
      {"\"0.3 0.4\"", 0.3},
      {"\"0x10\"", 0},
      {"-2", -2},
      {"\"", 0},
      {"\"0.045\"", 0.045},
      {"\"+1.5\"", 1.5},
      {"\"+-1\"", 0},
      {"\"5.\"", 5},
      {"\".25\"", 0.25},
      {"\".\"", 0},
      {"\"1.2.3\"", 0},
      {"2.5e3", 2500},
      {"12345678901234567890", 12345678901234567890.0},
      {"\"0.1234567890123456789\"", 0.1234567890123456789},
      {"\"inf\"", 0},
      {"\"-Infinity\"", 0},
      {"\"nan\"", 0},
      {"\"1e999\"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(LenientNum(c.raw), c.want) << c.raw;
}

// A number that is not finite, or a time whose milliseconds would not be,
// is as absent as "-": one such line must not pin a window's maximum time at
// the largest double, nor a status or size at the integer limits. JSON lines
// go once through the fast decoder and once, with a lone surrogate in them,
// through the exact one (except where a bare literal is beyond a double's
// range: the exact decoder refuses such a line as a whole).
TEST(ParserTest, NonFiniteNumbersAreAbsent) {
  struct Case {
    std::string line;
    int status;
    int64_t bytes;
    double request_time;
  };
  auto json = [](const char* status, const char* bytes, const char* request_time) {
    return std::string(R"({"host":"h","status":)") + status + R"(,"bytes":)" + bytes +
           R"(,"request_time":)" + request_time;  // closed below
  };
  const std::vector<Case> cases = {
      {json("200", "10", R"("0.250")"), 200, 10, 0.25},
      {json("200", "10", R"("inf")"), 200, 10, 0},
      {json("200", "10", R"("+inf")"), 200, 10, 0},
      {json("200", "10", R"("Infinity")"), 200, 10, 0},
      {json("200", "10", R"("nan")"), 200, 10, 0},
      {json("200", "10", R"("inf, 0.2")"), 200, 10, 0},
      {json("200", "10", "1e999"), 200, 10, 0},
      {json("200", "10", R"("1e999")"), 200, 10, 0},
      // Finite seconds, infinite milliseconds.
      {json("200", "10", "1e306"), 200, 10, 0},
      {json("200", "10", R"("1.7976931348623157e308")"), 200, 10, 0},
      {json("200", "10", "1e305"), 200, 10, 1e305},
      {json(R"("inf")", R"("-inf")", "0.5"), 0, 0, 0.5},
      {json("1e999", "1e999", "0.5"), 0, 0, 0.5},
      {json("-1e999", R"("nan")", "0.5"), 0, 0, 0.5},
      {"203.0.113.9 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.1\" inf 1e999 \"-\" \"-\"", 0,
       0, 0},
      {"203.0.113.9 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.1\" 200 nan \"-\" \"-\"", 200,
       0, 0},
  };
  Parser p = NewParser("auto", false);
  for (const auto& c : cases) {
    std::vector<std::string> lines = {c.line};
    if (c.line.front() == '{') {
      lines = {c.line + "}"};
      if (c.line.find(":1e999") == std::string::npos &&
          c.line.find(":-1e999") == std::string::npos) {
        lines.push_back(c.line + R"(,"http_referer":"\ud800"})");
      }
    }
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      auto r = p.ParseLine(line);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Status, c.status);
      EXPECT_EQ(r->Bytes, c.bytes);
      EXPECT_EQ(r->RequestTime, c.request_time);
      EXPECT_TRUE(std::isfinite(r->RequestTime * 1000));
      if (line.find("ud800") != std::string::npos) {
        EXPECT_EQ(r->Referer, "\xEF\xBF\xBD");
      }
    }
  }
}

TEST(ParserTest, JSONNumbersOfEveryShapeInALine) {
  Parser p = NewParser("json", false);
  auto r = p.ParseLine(R"({"status":[1,2],"bytes":{"a":1},"request_time":true,"host":"h"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 0);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_EQ(r->Host, "h");
}

TEST(ParserTest, Errors) {
  Parser json = NewParser("json", false);
  Parser automatic = NewParser("auto", false);
  struct Case {
    const Parser* p;
    const char* line;
    const char* want;
  } cases[] = {
      {&json, " \t\r\n", "webstats: skip line"},
      {&json, "\r \n", "webstats: skip line"},
      {&json, "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 2",
       "webstats: not a JSON log line"},
      {&json, R"({"host": 5})", "json: host: want a string, got number"},
      {&json, R"({"host": "a")", "unexpected end of JSON input"},
      {&json, R"({"host": "a"} x)", "invalid character 'x' after top-level value"},
      {&automatic, "no brackets here", "webstats: unrecognized log line"},
      {&automatic, "a ] [ \"x\"", "webstats: unrecognized log line"},
      {&automatic, "[10/Oct/2000:13:55:36 -0700] \"GET /\"",
       "webstats: combined line has no client address"},
      {&automatic, "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"\" 200 2",
       "webstats: combined line has no request"},
      {&automatic, R"({"host": 5})", "webstats: unrecognized log line"},
  };
  for (const auto& c : cases) {
    auto r = c.p->ParseLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message(), c.want) << c.line;
  }
  EXPECT_TRUE(IsSkipLine(json.ParseLine("   ").error()));
  EXPECT_FALSE(IsSkipLine(json.ParseLine("x").error()));
}

// A skipped line is told by the error's code: blank lines of every kind are
// skipped in both modes and read "webstats: skip line"; refused lines and
// the same words without the code are not skips, and all stay invalid input.
TEST(ParserTest, SkipLineIsToldByCodeNotWording) {
  Parser json = NewParser("json", false);
  Parser automatic = NewParser("auto", false);
  struct Case {
    const Parser* p;
    std::string line;
    bool skip;
  };
  const Case cases[] = {
      {&json, "", true},
      {&json, " \t \r\n", true},
      {&automatic, "\r\r\n", true},
      {&json, "x", false},
      {&automatic, "webstats: skip line", false},
      {&json, "{\"ts\": 5", false},
  };
  for (const auto& c : cases) {
    auto r = c.p->ParseLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(IsSkipLine(r.error()), c.skip) << c.line;
    EXPECT_EQ(r.error().message() == kSkipLineMessage, c.skip) << c.line;
    EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid)) << c.line;
  }
  EXPECT_FALSE(IsSkipLine(Error(std::string(kSkipLineMessage), ErrorCode::kInvalid)));
}

TEST(ParserTest, InvalidUTF8IsRepairedAndParsed) {
  Parser p = NewParser("json", false);
  std::string line =
      "{\"ts\":\"2024-03-01T10:20:30Z\",\"uri\":\"/caf\xE9\",\"http_user_agent\":\"x\xFF\xFEy\"}\n";
  auto r = p.ParseLine(line);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->URI, "/caf\xEF\xBF\xBD");
  EXPECT_EQ(r->UserAgent, "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ(r->Time, At(2024, 3, 1, 10, 20, 30));
  // Every value of a repaired line survives its repair, wherever it stands.
  for (const char* repaired : {
           "{\"ts\":\"2024-03-01T10:20:33Z\",\"host\":\"caf\xE9.example\",\"uri\":\"/a\"}",
           "{\"uri\":\"/a\",\"host\":\"caf\xE9.example\",\"ts\":\"2024-03-01T10:20:33Z\"}",
           "{\"host\":\"caf\xE9.example\",\"ts\":\"2024-03-01T10:20:33Z\",\"uri\":\"/a\"}",
       }) {
    auto q = p.ParseLine(repaired);
    ASSERT_TRUE(q) << repaired;
    EXPECT_EQ(q->Time, At(2024, 3, 1, 10, 20, 33)) << repaired;
    EXPECT_EQ(q->Host, "caf\xEF\xBF\xBD.example") << repaired;
    EXPECT_EQ(q->URI, "/a") << repaired;
  }
  // A lone surrogate escape also decodes, as U+FFFD.
  auto s = p.ParseLine(R"({"uri":"/\ud800x"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->URI, "/\xEF\xBF\xBDx");
}

void ExpectSameRecord(const Record& a, const Record& b, const std::string& line) {
  SCOPED_TRACE(line);
  EXPECT_EQ(a.Time, b.Time);
  for (auto field :
       {&Record::Host, &Record::AppID, &Record::RequestID, &Record::RemoteAddr, &Record::Method,
        &Record::URI, &Record::Path, &Record::Query, &Record::SSLProtocol, &Record::UserAgent,
        &Record::Referer, &Record::RemoteUser, &Record::SSLCipher, &Record::CacheStatus,
        &Record::ContentType, &Record::ServerProtocol})
    EXPECT_EQ(a.*field, b.*field);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.Bytes, b.Bytes);
  EXPECT_DOUBLE_EQ(a.RequestTime, b.RequestTime);
}

// A member the record does not know, even one with a nested value, changes
// neither the fields nor the error of a line.
TEST(ParserTest, UnknownNestedMembersChangeNothing) {
  const std::string lines[] = {
      R"({"ts":"2024-03-01T10:20:30Z","host":"a.example","uri":"/p?q=1","status":200,"bytes":512,"request_time":"0.045"})",
      R"({ "ts" : "2024-03-01T10:20:30+01:00" , "method" : "post" , "status" : "404" } )",
      R"({"http_user_agent":"Mozilla/5.0 (X11; Linux) caf\u00e9","http_referer":"-"})",
      R"({"http_user_agent":"say \"hi\"","uri":"/a\\b","host":"\/x"})",
      R"({"h\u006fst":"escaped-name","Remote_Addr":"192.0.2.1","STATUS":201})",
      "{\"uri\":\"/caf\xC3\xA9\",\"ssl_cipher\":\" TLS_AES \"}",
      R"({"host":null,"status":null,"bytes":"12, 13","request_time":true,"unknown":1e5})",
      R"({"status":2.5e2,"bytes":-7,"request_time":"+0.5","other":"x"})",
      R"({"host":"a","host":"b","HOST":"c"})",
      R"({"ts":"2024-03-01T10:20:30Z","app_idx":"no","app_id":"yes","request_id":"r"})",
      R"({"ts":"2024-13-01T10:20:30Z"})",
      R"({"ts":"01/Mar/2024:10:20:30 +0200"})",
      R"({})",
      // Errors: type errors, broken syntax, trailing text.
      R"({"host": 5})",
      R"({"host": true})",
      R"({"host": nul})",
      R"({"host": "a" "b"})",
      R"({"host": "a"} x)",
      R"({"status": 1 2})",
      "{\"host\":\"a\tb\"}",
      R"({"host":"a",})",
  };
  Parser p = NewParser("json", false);
  for (const std::string& line : lines) {
    std::string general = line;
    general.insert(1, "\"zz\":[0],");
    if (line == "{}") general = R"({"zz":[0]})";
    auto a = p.ParseLine(line);
    auto b = p.ParseLine(general);
    ASSERT_EQ(a.has_value(), b.has_value()) << line;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << line;
      continue;
    }
    ExpectSameRecord(*a, *b, line);
  }
  // A few values spelled out, so that agreement is not agreement on nonsense.
  auto r = p.ParseLine(lines[3]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->UserAgent, "say \"hi\"");
  EXPECT_EQ(r->URI, "/a\\b");
  EXPECT_EQ(r->Host, "/x");
  r = p.ParseLine(lines[4]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "escaped-name");
  EXPECT_EQ(r->RemoteAddr, "192.0.2.1");
  EXPECT_EQ(r->Status, 201);
  r = p.ParseLine(lines[9]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AppID, "yes");
  EXPECT_EQ(r->RequestID, "r");
  r = p.ParseLine(lines[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Time, At(2024, 3, 1, 10, 20, 30));
  EXPECT_DOUBLE_EQ(r->RequestTime, 0.045);
  EXPECT_EQ(r->Bytes, 512);
}

// Every field of two records, the source included, and the error when both
// failed.
void ExpectSameOutcome(const Result<Record>& want, const Status& got, const Record& rec,
                       const std::string& line) {
  SCOPED_TRACE(line);
  ASSERT_EQ(want.has_value(), got.has_value());
  if (!want) {
    EXPECT_EQ(want.error().message(), got.error().message());
    ExpectSameRecord(rec, Record{}, line);
    EXPECT_EQ(rec.Source, "");
    return;
  }
  ExpectSameRecord(rec, *want, line);
  EXPECT_EQ(rec.Source, want->Source);
}

// The result of parsing one line on a thread of its own: nothing that a
// thread remembers from earlier lines (member order, the last timestamp)
// can play a part there.
Result<Record> ParseOnFreshThread(const Parser& p, const std::string& line) {
  Result<Record> out = Fail(Error("not run"));
  std::thread([&] { out = p.ParseLine(line); }).join();
  return out;
}

// One record reused line after line, as the engine does, must come out of
// each line exactly as a fresh parse of that line alone: the member order
// guessed from the previous line, values kept where they repeat, fields the
// line lacks, the remembered timestamp.
TEST(ParserTest, ReusedRecordAndThreadStateAgreeWithAFreshParse) {
  const std::string base =
      R"({"ts":"2024-03-01T10:20:30Z","app_id":"site1","request_id":"r1","host":"a.example",)"
      R"("remote_addr":"203.0.113.7","method":"GET","uri":"/p?q=1","status":200,"bytes":512,)"
      R"("request_time":"0.045","ssl_protocol":"TLSv1.3","http_user_agent":"Mozilla/5.0 X11",)"
      R"("http_referer":"https://ref.example/","remote_user":"-","ssl_cipher":"TLS_AES_128_GCM_SHA256",)"
      R"("upstream_cache_status":"HIT","sent_http_content_type":"text/html","server_protocol":"HTTP/2.0"})";
  const std::vector<std::string> lines = {
      base,
      base,  // every value repeats
      // Same order, other values: shorter, longer, emptied, dashed.
      R"({"ts":"2024-03-01T10:20:30Z","app_id":"s","request_id":"a-much-longer-request-id-0001",)"
      R"("host":"b","remote_addr":"2001:db8::1","method":"post","uri":"/","status":"404",)"
      R"("bytes":"12, 13","request_time":"-","ssl_protocol":"-","http_user_agent":"",)"
      R"("http_referer":"-","remote_user":"bob","ssl_cipher":"","upstream_cache_status":" MISS ",)"
      R"("sent_http_content_type":"-","server_protocol":"HTTP/1.1"})",
      // Members the previous line had are missing or null here.
      R"({"ts":"2024-03-01T10:20:31Z","host":null,"uri":"/only","http_user_agent":null})",
      // Reordered, spaced out, names in other cases, an escaped name and
      // escaped values.
      R"({ "uri" : "/x\"y" , "HOST" : "Upper.example" , "h\u006fst" : "esc" , )"
      R"("Remote_Addr":"192.0.2.1" , "ts" : "2024-03-01T10:20:31Z" , "method":"g\u0065t" })",
      // Names one byte off the ones guessed from the line before.
      R"({"uri":"/a","HOSTX":"no","hostx":"no","hos":"no","ts ":"no","method":"head"})",
      R"({"uri":"/a","host":"h","method":"head","ts":"2024-03-01T10:20:31Z"})",
      // Numbers in every shape at the positions numbers had.
      R"({"status":"201","bytes":1e3,"request_time":"0.1234567890123456789"})",
      R"({"status":2.5e2,"bytes":"  7 ","request_time":0.5})",
      R"({"status":null,"bytes":-3,"request_time":"+1.5"})",
      R"({"status":"abc","bytes":123456789012345,"request_time":"1234567890.123456"})",
      // Invalid UTF-8 and a lone surrogate escape.
      "{\"uri\":\"/caf\xE9\",\"host\":\"x\xFFy\",\"ts\":\"2024-03-01T10:20:31Z\"}",
      "{\"ts\":\"2024-03-01T10:20:32Z\",\"uri\":\"/caf\xE9\",\"host\":\"a.example\"}",
      R"({"uri":"/\ud800x","host":"h"})",
      // Failures between good lines leave nothing behind.
      R"({"host": 5})",
      R"({"host": "a"} x)",
      "not json",
      "   ",
      base,
      // Unknown members, nested ones too, between known ones.
      R"({"zz":[0,{"host":"no"}],"host":"y","extra":{"uri":"/no"},"uri":"/yes","ts":"01/Mar/2024:10:20:30 +0200"})",
      // Timestamps without a zone: the parser's default offset applies.
      R"({"ts":"2024-03-01 10:20:30","uri":"/"})",
  };
  Parser utc = NewParser("json", false);
  Parser east = NewParser("json", true);
  east.DefaultLocation = std::chrono::seconds(3600);
  Parser automatic = NewParser("auto", false);
  Record rec;
  rec.Source = "left over";
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& line : lines) {
      // Parsers with different settings take turns on the same record and
      // thread.
      for (const Parser* p : {&utc, &east, &automatic}) {
        auto got = p->ParseLineInto(line, &rec);
        ExpectSameOutcome(ParseOnFreshThread(*p, line), got, rec, line);
      }
    }
  }
}

// A number as nginx writes it is read by a shortcut; every token must come
// out as LenientNum reads it.
TEST(ParserTest, NumberTokensReadAsLenientNumReadsThem) {
  const char* tokens[] = {
      "0",
      "200",
      "\"200\"",
      "0.045",
      "\"0.045\"",
      "1.",
      "\"1.\"",
      "\".5\"",
      "\"5.\"",
      "007",
      "\"1.2.3\"",
      "123456789012345",
      "\"123456789012345.5\"",
      "1234567890123456",
      "\"12345678901234567\"",
      "0.1234567890123456",
      "\"0.5\" ",
      "1.5 ",
      "\" 1.5\"",
      "\"1.5 \"",
      "\"1,2\"",
      "\"1 2\"",
      "\"\"",
      "\"-\"",
      "-2",
      "\"+2\"",
      "1e2",
      "\"1e2\"",
      "\"0x10\"",
      "\"inf\"",
      "\"nan\"",
      "null",
      "true",
      "\"9.\"",
      // Past 15 digits a shortcut by one division would round differently.
      "927.3151072896785",
      "\"4391500080636083.7\"",
      // Digits enough to overflow any integer they were summed into.
      "12345678901234567890123456789012345678901234567890",
      "\"0.12345678901234567890123456789012345678901234567890\"",
  };
  Parser p = NewParser("json", false);
  for (const char* tok : tokens) {
    std::string line = std::string(R"({"host":"h","request_time":)") + tok + "}";
    // Twice, so that the second parse takes the guessed member order.
    for (int i = 0; i < 2; ++i) {
      auto r = p.ParseLine(line);
      ASSERT_TRUE(r) << line << ": " << r.error().message();
      double want = LenientNum(tok);
      if (want < 0) want = 0;
      EXPECT_EQ(r->RequestTime, want) << tok;
    }
  }
}

// Lines ending anywhere near the end of a readable page, the next page
// unreadable: the parser reads nothing past the readable memory, and the
// result does not depend on where the line lies.
TEST(ParserTest, LinesEndingAtThePageEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  void* mem = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* first = static_cast<char*>(mem);
  ASSERT_EQ(mprotect(first + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  const std::string lines[] = {
      R"({"ts":"2024-03-01T10:20:30Z","host":"a.example","uri":"/p?q=1","status":200,"bytes":5})",
      R"({"uri":"/a\\b","http_user_agent":"say \"hi\"","request_time":0.25})",
      R"({"host":"h","status":"404"})",
      R"({"uri":"/"})",
      R"({"host": 5})",
      R"({"host":"a"} x)",
      "{\"uri\":\"/caf\xE9\"}",
  };
  Parser p = NewParser("json", false);
  for (const std::string& line : lines) {
    auto want = ParseOnFreshThread(p, line);
    for (std::size_t gap = 0; gap <= 80; ++gap) {
      char* at = first + page - static_cast<long>(gap) - static_cast<long>(line.size());
      // What follows a line in a reader's buffer is anything, quotes and
      // backslashes too.
      for (long i = 0; i < page; ++i) first[i] = "\"\\ 1}x"[i % 6];
      std::memcpy(at, line.data(), line.size());
      Record rec;
      auto got = p.ParseLineInto(std::string_view(at, line.size()), &rec);
      ExpectSameOutcome(want, got, rec, line + " gap " + std::to_string(gap));
    }
  }
  munmap(mem, static_cast<std::size_t>(2 * page));
}

// The record is reused from line to line: nothing of a longer line may
// show through a shorter one.
TEST(ParserTest, ReusedRecordKeepsNothingOfThePreviousLine) {
  Parser p = NewParser("auto", false);
  Record r;
  ASSERT_TRUE(p.ParseLineInto(
      R"({"ts":"2024-03-01T10:20:30Z","host":"long-host-name.example","uri":"/a/long/path?x=1",)"
      R"("http_user_agent":"agent","status":500,"bytes":99,"request_time":1.5})",
      &r));
  ASSERT_TRUE(p.ParseLineInto(R"({"uri":"/b"})", &r));
  Record fresh = *p.ParseLine(R"({"uri":"/b"})");
  ExpectSameRecord(r, fresh, "second line");
  EXPECT_EQ(r.Path, "/b");
  EXPECT_EQ(r.Query, "");
  ASSERT_FALSE(p.ParseLineInto("garbage", &r));
  ExpectSameRecord(r, Record{}, "failed line");
}

TEST(ParserTest, MembersMatchCaseInsensitivelyLastWins) {
  Parser p = NewParser("json", false);
  auto r = p.ParseLine(R"({"HOST":"a","host":"b","Status":201})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "b");
  EXPECT_EQ(r->Status, 201);
}

TEST(ParserTest, CombinedLine) {
  Parser p = NewParser("auto", false);
  auto r = p.ParseLine(
      "198.51.100.4 - frank [10/Oct/2000:13:55:36 +0200] \"get /x?q=\\\"a b\\\" HTTP/1.1\" 302 - "
      "\" https://ref.example/p \" \"Mozilla/5.0 (X11)\"\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RemoteAddr, "198.51.100.4");
  EXPECT_EQ(r->Time, At(2000, 10, 10, 11, 55, 36));
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->URI, "/x?q=\\\"a");
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_EQ(r->Referer, "https://ref.example/p");
  EXPECT_EQ(r->UserAgent, "Mozilla/5.0 (X11)");
  EXPECT_EQ(r->Host, "-");

  auto dash = p.ParseLine("::1 - - [10/Oct/2000:13:55:36] \"HEAD / HTTP/1.0\" 200 512 \"-\" \"-\"");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->Time, At(2000, 10, 10, 13, 55, 36));
  EXPECT_EQ(dash->Bytes, 512);
  EXPECT_EQ(dash->Referer, "");
  EXPECT_EQ(dash->UserAgent, "");

  auto unterminated = p.ParseLine("1.1.1.1 - - [x] \"GET /open");
  ASSERT_TRUE(unterminated);
  EXPECT_EQ(unterminated->URI, "/open");
  EXPECT_EQ(unterminated->Time, kNoTime);
}

// The quoted fields of a combined line end at the first quote that no
// backslash escapes; a backslash escapes whatever byte follows it.
TEST(ParserTest, CombinedQuotedFieldsFollowEscapes) {
  auto split = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return std::make_pair(std::string(s.substr(0, i)), std::string(s.substr(i + 1)));
      }
    }
    return std::make_pair(std::string(s), std::string());
  };
  auto dash = [](std::string v) {
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v == "-" ? std::string() : v;
  };
  const std::string tails[] = {
      R"(ref" "agent")",
      R"(a\"b" "c\\" tail)",
      R"(\\" "\\\"x\"")",
      R"(x\)",
      R"(x" "y\)",
      R"(x" "y\")",
      R"(" "")",
      R"(x" "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36")",
      R"(x" "\"quoted\" \\ and more text after the escapes to pass a vector" z)",
      "x\" \"",
      "",
  };
  Parser p = NewParser("auto", false);
  for (const std::string& tail : tails) {
    std::string line =
        "192.0.2.1 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.1\" 200 5 \"" + tail;
    auto r = p.ParseLine(line);
    ASSERT_TRUE(r) << tail;
    auto [ref, rest] = split(tail);
    std::string ua;
    if (std::size_t q = rest.find('"'); q != std::string::npos)
      ua = dash(split(rest.substr(q + 1)).first);
    EXPECT_EQ(r->Referer, dash(ref)) << tail;
    EXPECT_EQ(r->UserAgent, ua) << tail;
  }
}

// Fields are split on ASCII white space only; other control bytes belong
// to the field they sit in.
TEST(ParserTest, CombinedFieldsSplitOnWhiteSpaceOnly) {
  struct Case {
    std::string line;
    const char* addr;
    const char* method;
    const char* uri;
    int status;
    int64_t bytes;
  } cases[] = {
      {"\t192.0.2.1\x01z - - [10/Oct/2000:13:55:36 +0000] \"GET\t/a\x02b\vHTTP/1.1\" 200\f5 \"-\" "
       "\"-\"",
       "192.0.2.1\x01z", "GET", "/a\x02b", 200, 5},
      {"192.0.2.2 - - [10/Oct/2000:13:55:36 +0000] \"\r\nPOST \x1f/c\x7f\" \v404\t\t12\x03 \"-\" "
       "\"-\"",
       "192.0.2.2", "POST", "\x1f/c\x7f", 404, 0},
      // Fields longer than a 16-byte block, low bytes on either side of it.
      {"2001:db8:0:0:0:0:0:1\x05:x - - [10/Oct/2000:13:55:36 +0000] \"GET "
       "/0123456789abcde\x01ghijklmnopqrstuvwxyz\x1f"
       "0123456789abcdef\x0eHTTP/1.1\" 200 "
       "1234567890123456789\t\"-\" \"-\"",
       "2001:db8:0:0:0:0:0:1\x05:x", "GET",
       "/0123456789abcde\x01ghijklmnopqrstuvwxyz\x1f"
       "0123456789abcdef\x0eHTTP/1.1",
       200, 1234567890123456789},
  };
  Parser p = NewParser("auto", false);
  for (const Case& c : cases) {
    auto r = p.ParseLine(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->RemoteAddr, c.addr) << c.line;
    EXPECT_EQ(r->Method, c.method) << c.line;
    EXPECT_EQ(r->URI, c.uri) << c.line;
    EXPECT_EQ(r->Status, c.status) << c.line;
    EXPECT_EQ(r->Bytes, c.bytes) << c.line;
  }
}

TEST(ParserTest, TimeLayouts) {
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2024-03-01T10:20:30Z", At(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01T10:20:30.5Z", At(2024, 3, 1, 10, 20, 30) + std::chrono::milliseconds(500)},
      {"2024-03-01T10:20:30-01:30", At(2024, 3, 1, 11, 50, 30)},
      {"2024-03-01T10:20:30+0200", At(2024, 3, 1, 8, 20, 30)},
      {" 01/Mar/2024:10:20:30 +0200 ", At(2024, 3, 1, 8, 20, 30)},
      {"01/Mar/2024:10:20:30 -0130", At(2024, 3, 1, 11, 50, 30)},
      {"31/Dec/2023:23:59:59 +0000", At(2023, 12, 31, 23, 59, 59)},
      {"01/MAR/2024:10:20:30 +0000", At(2024, 3, 1, 10, 20, 30)},
      {"31/Apr/2024:10:20:30 +0000", kNoTime},
      {"01/Mar/2024:10:20:30 +2400", kNoTime},
      {"01/Mar/2024:10:20:30 *0200", kNoTime},
      {"01/mar/2024:10:20:30", At(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01 10:20:30", At(2024, 3, 1, 10, 20, 30)},
      {"2024-02-30T10:20:30Z", kNoTime},
      {"2024-03-01T24:00:00Z", kNoTime},
      {"2024-03-01T10:20:30", kNoTime},
      {"01/Foo/2024:10:20:30", kNoTime},
      {"1709288430", kNoTime},
      // Beyond what the nanosecond clock holds: unreadable, not wrapped.
      {"9999-12-31T23:59:59Z", kNoTime},
      {"1000-01-01 00:00:00", kNoTime},
      {"2261-12-31T23:59:59Z", At(2261, 12, 31, 23, 59, 59)},
      {"-", kNoTime},
      {"", kNoTime},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogTime(c.text), c.want) << c.text;
  EXPECT_EQ(ParseLogTime("2024-03-01 10:20:30", std::chrono::seconds(3600)),
            At(2024, 3, 1, 9, 20, 30));
}

TEST(ParserTest, AnonymizesTheClientAddressWhenAsked) {
  Parser p = NewParser("json", true);
  auto r = p.ParseLine(R"({"remote_addr":"192.0.2.200"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RemoteAddr, "192.0.2.0");
  auto kept = NewParser("json", false).ParseLine(R"({"remote_addr":"192.0.2.200"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RemoteAddr, "192.0.2.200");
}

}  // namespace
}  // namespace nv::webstats
