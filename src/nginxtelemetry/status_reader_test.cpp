#include "nginxtelemetry/status_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_log.h"
#include "testing/temp_root.h"

namespace nv::nginxtelemetry {
namespace {

using std::chrono::seconds;

class StatusReaderTest : public ::testing::Test {
 protected:
  StatusReaderDeps Deps() {
    StatusReaderDeps d{.clock = clock_};
    d.summary_file = root_.Sub("var/telemetry/summary.json");
    d.log = &log_;
    return d;
  }
  std::vector<std::string> Lines() { return captured_.Lines(); }

  testing::TempRoot root_;
  ManualClock clock_;
  testing::CapturedLog captured_;
  Logger& log_ = captured_.logger();
};

TEST(FoldWAFCounters, GrowthResetsAndHosts) {
  state::State st;
  EventsBlock e;
  e.waf_events_total = 10;
  e.waf_events_total_by_host = {{"a", 5}, {"b", 2}};
  FoldWAFCounters(e, st);  // the first snapshot adds its whole value
  EXPECT_EQ(st.WAFEventsTotal, 10);
  EXPECT_EQ(st.NginxWAFSnapshot, 10);
  e.waf_events_total = 14;
  e.waf_events_total_by_host = {{"a", 1}};  // a reset for a; b not listed
  FoldWAFCounters(e, st);
  EXPECT_EQ(st.WAFEventsTotal, 14);
  EXPECT_EQ(st.WAFEventsTotalByHost, (std::map<std::string, std::int64_t>{{"a", 6}, {"b", 2}}));
  EXPECT_EQ(st.NginxWAFSnapshotByHost, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  e.waf_events_total = 3;  // the engine restarted
  FoldWAFCounters(e, st);
  EXPECT_EQ(st.WAFEventsTotal, 17);
  EXPECT_EQ(st.NginxWAFSnapshot, 3);
}

TEST_F(StatusReaderTest, TelemetryAbsenceIsLoggedEveryFiveMinutes) {
  auto d = Deps();
  d.stub_status_url = "http://status.invalid/norvale_status";
  d.fetch = [](const Context&, const std::string&) -> Result<HttpReply> {
    return Fail(Error("Get \"http://status.invalid/norvale_status\": refused"));
  };
  StatusReader in(d);
  state::State st;
  const std::string absent =
      "nginx telemetry: no stub_status at \"http://status.invalid/norvale_status\" and no summary "
      "snapshot at \"" +
      d.summary_file + "\" — emitting 0 nginx samples (is openresty running and a config applied?)";
  const std::string fetch_err =
      "nginx telemetry: read stub_status: nginxtelemetry: fetch stub_status: Get "
      "\"http://status.invalid/norvale_status\": refused";
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto t = in.Read(Context(), "ts", st);
    EXPECT_TRUE(t.samples.empty());
    EXPECT_FALSE(t.has_summary);
    clock_.Advance(seconds(cycle == 1 ? 290 : 10));
  }
  // Cycles at 0, 10, 300 and 310 seconds: the line at 0 and at 300.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{fetch_err, absent, fetch_err, fetch_err, absent, fetch_err}));
}

// The status page's URL can carry a user and password; the agent's log
// tells which page failed without them, on the real fetch's errors too.
TEST_F(StatusReaderTest, StubStatusURLIsLoggedWithoutItsUserInfo) {
  auto d = Deps();
  d.stub_status_url = "http://statususer:st4tus-pw@127.0.0.1:9/norvale_status";
  d.fetch = nullptr;  // the real client, against a closed loopback port
  StatusReader in(d);
  state::State st;
  (void)in.Read(Context(), "ts", st);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::HasSubstr("\"http://127.0.0.1:9/norvale_status\""));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("statususer")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("st4tus-pw")));
  }
}

TEST_F(StatusReaderTest, TelemetrySummaryAndWAFFold) {
  root_.Write("var/telemetry/summary.json", R"({
    "status": {"requests_total": {"2xx": 4}},
    "events": {"waf_events_total": 7, "waf_events_total_by_host": {"h": 7}},
    "summary": {"uri": {"/a": {"count": 2, "size": 10, "time": 0.5, "status": {"200": 2}}}}})");
  StatusReader in(Deps());
  state::State st;
  auto t = in.Read(Context(), "2026-01-01T00:00:00Z", st);
  EXPECT_TRUE(t.has_summary);
  EXPECT_EQ(t.summary_type, "long");
  ASSERT_TRUE(t.uri.has_value());
  EXPECT_EQ(t.uri->at("/a").count, 2);
  EXPECT_FALSE(t.collect.has_value());
  EXPECT_EQ(st.WAFEventsTotal, 7);
  EXPECT_EQ(st.WAFEventsTotalByHost.at("h"), 7);
  ASSERT_FALSE(t.samples.empty());
  EXPECT_EQ(t.samples[0].name, "norvale_nginx_requests_total");
  EXPECT_TRUE(Lines().empty());

  // A snapshot that does not decode: logged, no fold, no summary.
  root_.Write("var/telemetry/summary.json", R"({"events": {"waf_events_total": 1.5}})");
  auto bad = in.Read(Context(), "ts", st);
  EXPECT_FALSE(bad.has_summary);
  EXPECT_EQ(st.WAFEventsTotal, 7);
  ASSERT_GE(Lines().size(), 1u);
  EXPECT_EQ(
      Lines()[0].rfind("nginx telemetry: read snapshot: nginxtelemetry: decode snapshot: ", 0), 0u);
}

}  // namespace
}  // namespace nv::nginxtelemetry
