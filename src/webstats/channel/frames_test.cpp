#include "webstats/channel/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::webstats {
namespace {

QueryFrame ValidQuery() {
  QueryFrame q;
  q.Type = "query";
  q.ID = "q1";
  q.Kind = "panel";
  q.Window = "24h";
  q.Panel = "paths";
  return q;
}

TEST(QueryFrameValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(QueryFrame&);
    const char* want;  // "" for valid
  };
  const Case cases[] = {
      {"valid", [](QueryFrame&) {}, ""},
      {"version", [](QueryFrame& q) { q.Version = 2, q.ID = ""; },
       "webstats: unsupported frame version"},
      {"type", [](QueryFrame& q) { q.Type = "ping"; }, "webstats: unknown frame type"},
      {"empty id", [](QueryFrame& q) { q.ID = ""; }, "webstats: query id must be 1-64 characters"},
      {"id 64", [](QueryFrame& q) { q.ID = std::string(64, 'a'); }, ""},
      {"id 65", [](QueryFrame& q) { q.ID = std::string(65, 'a'); },
       "webstats: query id must be 1-64 characters"},
      {"id 22 runes 66 bytes",
       [](QueryFrame& q) {
         q.ID.clear();
         for (int i = 0; i < 22; ++i) q.ID += "\xe2\x82\xac";
       },
       "webstats: query id must be 1-64 characters"},
      {"engine window name", [](QueryFrame& q) { q.Window = "live"; },
       "webstats: unknown query window \"live\""},
      {"panel missing", [](QueryFrame& q) { q.Panel = ""; },
       "webstats: query kind \"panel\" requires a panel"},
      {"export missing", [](QueryFrame& q) { q.Kind = "export", q.Panel = ""; },
       "webstats: query kind \"export\" requires a panel"},
      {"overview with panel", [](QueryFrame& q) { q.Kind = "overview"; }, ""},
      {"timeseries no series", [](QueryFrame& q) { q.Kind = "timeseries"; },
       "webstats: unknown timeseries series \"\""},
      {"timeseries status", [](QueryFrame& q) { q.Kind = "timeseries", q.Series = "status"; }, ""},
      {"kind", [](QueryFrame& q) { q.Kind = "Panel"; }, "webstats: unknown query kind \"Panel\""},
      {"format case", [](QueryFrame& q) { q.Format = "CSV"; },
       "webstats: unknown export format \"CSV\""},
      {"overview csv", [](QueryFrame& q) { q.Kind = "overview", q.Format = "csv"; }, ""},
      {"page -1", [](QueryFrame& q) { q.Page = -1; }, "webstats: page out of range"},
      {"page max", [](QueryFrame& q) { q.Page = 100000, q.PerPage = 1000; }, ""},
      {"page over", [](QueryFrame& q) { q.Page = 100001; }, "webstats: page out of range"},
      {"per_page -1", [](QueryFrame& q) { q.PerPage = -1; }, "webstats: per_page out of range"},
      {"per_page over", [](QueryFrame& q) { q.PerPage = 1001; }, "webstats: per_page out of range"},
      {"sort any key",
       [](QueryFrame& q) {
         q.Sort = QuerySort{"whatever", "desc"};
       },
       ""},
      {"sort no direction",
       [](QueryFrame& q) {
         q.Sort = QuerySort{"hits", ""};
       },
       "webstats: unknown sort direction \"\""},
  };
  for (const auto& c : cases) {
    QueryFrame q = ValidQuery();
    c.mutate(q);
    auto s = q.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(DecodeFrameInbound, TypesAndErrors) {
  struct Case {
    const char* line;
    const char* want_type;  // "" when an error is expected
    const char* want_error;
  };
  const Case cases[] = {
      {R"({"type":"ping","ts":"x"})", "", "webstats: unsupported frame version"},
      {R"({"v":2,"type":"ping","ts":"x"})", "", "webstats: unsupported frame version"},
      {R"({"v":1,"type":"hello"})", "", "webstats: frame is not sent gateway to agent"},
      {R"({"v":1,"type":"health"})", "", "webstats: frame is not sent gateway to agent"},
      {R"({"v":1,"type":"result"})", "", "webstats: frame is not sent gateway to agent"},
      {R"({"v":1,"type":"push"})", "", "webstats: frame is not sent gateway to agent"},
      {R"({"v":1,"type":"bogus"})", "", "webstats: unknown frame type"},
      {R"({"v":1,"type":"pong","ts":"t"})", "pong", ""},
      {R"({"v":1,"type":"ping","ts":"abc","extra":[1]})", "ping", ""},
      {R"({"v":1,"type":"unsubscribe"})", "unsubscribe", ""},
      {R"({"v":1,"type":"subscribe","windows":["5m"],"interval_ms":1000})", "subscribe", ""},
      {R"({"v":1,"type":"query","id":"a","kind":"panel","window":"1h","page":1.5})", "", ""},
      // A pong could not echo a ts that decoding changes.
      {"{\"v\":1,\"type\":\"ping\",\"ts\":\"t\xff\"}", "", "webstats: ping ts must be valid UTF-8"},
      {R"({"v":1,"type":"ping","ts":"\udc80"})", "", "webstats: ping ts must be valid UTF-8"},
      {R"({"v":1,"type":"ping","TS":"\ud83d\ude00"})", "ping", ""},
      {R"({"v":1,"type":"ping","ts":"\ufffd","ts":"\ud800"})", "",
       "webstats: ping ts must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFrameInbound(c.line);
    if (std::string(c.want_type).empty()) {
      ASSERT_FALSE(r.has_value()) << c.line;
      if (*c.want_error) {
        EXPECT_EQ(r.error().message(), c.want_error) << c.line;
      }
    } else {
      ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
      EXPECT_EQ(r->Type, c.want_type);
    }
  }
  EXPECT_FALSE(DecodeFrameInbound("{not json").has_value());
  auto arr = DecodeFrameInbound("[1]");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().message(), "json: want an object, got array");
}

TEST(DecodeFrameInbound, QueryFieldsAndOptionals) {
  auto r = DecodeFrameInbound(
      R"({"v":1,"type":"query","id":"q9","kind":"export","window":"5m","panel":"paths",)"
      R"("sort":{"key":"bytes","direction":"asc"},"page":3,"per_page":20,)"
      R"("filters":{"site_id":"s","include_crawlers":false},"format":"csv"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->Query);
  const QueryFrame& q = *r->Query;
  EXPECT_EQ(q.ID, "q9");
  EXPECT_EQ(q.Window, "5m");
  ASSERT_TRUE(q.Sort);
  EXPECT_EQ(q.Sort->Direction, "asc");
  EXPECT_EQ(q.Page, 3);
  EXPECT_EQ(q.PerPage, 20);
  ASSERT_TRUE(q.Filters);
  ASSERT_TRUE(q.Filters->IncludeCrawlers.has_value());
  EXPECT_FALSE(*q.Filters->IncludeCrawlers);
  EXPECT_EQ(q.Format, "csv");
  EXPECT_FALSE(r->Ping || r->Pong || r->Subscribe || r->Unsubscribe);
  // Re-encoding keeps the explicit false and leaves out what was absent.
  auto line = EncodeFrame(q);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("filters":{"site_id":"s","include_crawlers":false})"), std::string::npos)
      << *line;
  EXPECT_EQ(line->find("series"), std::string::npos);
}

TEST(Frames, ErrorFrameShape) {
  auto f = NewResultErrorFrame("q1", TimePoint(std::chrono::seconds(1772366405)), "internal", "x");
  auto line = EncodeFrame(f);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"v":1,"type":"result","id":"q1","generated_at":"2026-03-01T12:00:05Z","seq":0,)"
            R"("final":true,"error":{"code":"internal","message":"x"}})"
            "\n");
}

TEST(Frames, ChunkFrameCopiesPayloadAndEndsWithOneLineFeed) {
  auto f = NewResultChunkFrame("id", TimePoint{}, 0, true, R"({"b":1, "a":[1, 2]})");
  auto line = EncodeFrame(f);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("payload":{"b":1,"a":[1,2]})"), std::string::npos) << *line;
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1);
}

// The last exit masks a result's payload without changing its shape: a CSV
// export cell by cell (the row's numbers stay after a masked key), a JSON
// document string by string.
TEST(Frames, ResultPayloadKeepsItsShapeThroughTheMasker) {
  const std::string head = "key,hits,visitors,bytes,avg_time_ms,percent\n";
  struct Case {
    std::string payload;  // as the query wrote it (a JSON value)
    std::string want;     // the payload as it leaves
  };
  auto csv = [&](const std::string& rows) { return json::Json(head + rows).dump(); };
  const Case cases[] = {
      // A key masked when it was counted, and a secret that reached the
      // export all the same: the columns after it stay.
      {csv("/login?password=[REDACTED],12,3,4096,1.500,40.000\n"),
       csv("/login?password=[REDACTED],12,3,4096,1.500,40.000\n")},
      {csv("/l?token=PLANTcsv1,5,1,10,0.000,1.000\n/plain,2,2,20,0.500,0.400\n"),
       csv("/l?token=[REDACTED],5,1,10,0.000,1.000\n/plain,2,2,20,0.500,0.400\n")},
      // Quoted cells: a comma, a doubled quote, a line feed inside.
      {csv("\"/a?x=1,2&password=PLANTcsv2\",7,1,70,1.000,2.000\n"),
       csv("\"/a?x=1,2&password=[REDACTED]\",7,1,70,1.000,2.000\n")},
      {csv("\"say \"\"hi\"\" password=PLANTcsv3\",1,1,1,0.000,0.100\n"),
       csv("\"say \"\"hi\"\" password=[REDACTED]\",1,1,1,0.000,0.100\n")},
      {csv("\"a\npassword=PLANTcsv4\",2,1,5,0.000,0.200\n"),
       csv("\"a\npassword=[REDACTED]\",2,1,5,0.000,0.200\n")},
      // A masked value that would itself need quotes is quoted.
      {csv("token=PLANTcsv5 x,3,1,9,0.000,0.300\n"), csv("token=[REDACTED] x,3,1,9,0.000,0.300\n")},
      // A JSON export: each string in its place, every number kept.
      {R"({"rows":[{"key":"/l?token=PLANTjson1","hits":3,"visitors":2,"bytes":30}],"total":1})",
       R"({"rows":[{"key":"/l?token=[REDACTED]","hits":3,"visitors":2,"bytes":30}],"total":1})"},
      // A client's address as a key, whichever of its groups hold letters:
      // the control plane reads it as the address it counted.
      {csv("2a02:8071:b8c:9d00:1c2e:55ff:fe12:3456,9,1,90,0.000,0.900\n"),
       csv("2a02:8071:b8c:9d00:1c2e:55ff:fe12:3456,9,1,90,0.000,0.900\n")},
      {R"({"rows":[{"key":"2a02:8071:b8c:9d00::1","hits":3}],"total":1})",
       R"({"rows":[{"key":"2a02:8071:b8c:9d00::1","hits":3}],"total":1})"},
      // A string that is no CSV is masked as text.
      {json::Json("\"open password=PLANTtext1").dump(),
       json::Json("\"open password=[REDACTED]").dump()},
  };
  for (const auto& c : cases) {
    auto line = EncodeFrame(NewResultChunkFrame("id", TimePoint{}, 0, true, c.payload));
    ASSERT_TRUE(line.has_value()) << c.payload;
    auto doc = json::Parse(*line);
    ASSERT_TRUE(doc.has_value()) << *line;
    EXPECT_EQ((*doc)["payload"].dump(), json::Parse(c.want)->dump()) << c.payload;
  }
}

TEST(Frames, CSVCellQuotesWhatACSVReaderWouldPart) {
  const struct {
    const char* text;
    const char* cell;
  } cases[] = {
      {"/plain", "/plain"}, {"a,b", "\"a,b\""},   {"a\"b", "\"a\"\"b\""},
      {"a\rb", "\"a\rb\""}, {"a\nb", "\"a\nb\""}, {" a", "\" a\""},
      {"\ta", "\"\ta\""},   {"\\.", "\"\\.\""},   {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVCell(c.text), c.cell) << c.text;
  // Not CSV: a quote left open, or text after a closing quote.
  EXPECT_FALSE(MaskCSV("\"open,1\n").has_value());
  EXPECT_FALSE(MaskCSV("\"a\"b,1\n").has_value());
  EXPECT_FALSE(MaskCSV("a\"b,1\n").has_value());
  EXPECT_EQ(MaskCSV(",,\n\"\",x\n"), ",,\n\"\",x\n");
}

TEST(Frames, HealthPayloadEmptyShedAndNullSnapshot) {
  Health h;
  h.ParseLagLines = 3;
  HealthFrame f;
  f.Type = "health";
  f.GeneratedAt = "t";
  f.Health = HealthPayloadFrom(h);
  auto line = EncodeFrame(f);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("panels_shed":[],"last_snapshot_at":null)"), std::string::npos) << *line;
  h.LastSnapshotAt = TimePoint(std::chrono::seconds(1772366405));
  h.PanelsShed = {"b", "a"};
  f.Health = HealthPayloadFrom(h);
  line = EncodeFrame(f);
  EXPECT_NE(line->find(R"("panels_shed":["b","a"],"last_snapshot_at":"2026-03-01T12:00:05Z")"),
            std::string::npos)
      << *line;
}

TEST(Frames, TimestampIsUTCWithTrimmedFraction) {
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1772366405)) + milliseconds(250);
  EXPECT_EQ(FrameTimestamp(t), "2026-03-01T12:00:05.25Z");
  EXPECT_EQ(FrameTimestamp(TimePoint(seconds(1772366405))), "2026-03-01T12:00:05Z");
}

TEST(Frames, WindowTranslation) {
  EXPECT_EQ(FrameToEngineWindow("5m"), "live");
  EXPECT_EQ(FrameToEngineWindow("30d"), "30d");
  EXPECT_FALSE(FrameToEngineWindow("live"));
  EXPECT_EQ(EngineToFrameWindow("live"), "5m");
  EXPECT_EQ(EngineToFrameWindow("7d"), "7d");
}

}  // namespace
}  // namespace nv::webstats
