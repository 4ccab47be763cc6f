// The agent's audit collector and its event shipping, over mutual TLS to the
// fake control plane: every record the audit log gains arrives exactly once,
// through a change of the log's format in place and through a rotation that
// copies the log and truncates it, and whatever is dropped is counted in the
// samples the control plane receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "fakecp/server.h"
#include "paths/paths.h"
#include "telemetry/log_shipping.h"
#include "telemetry/modsec_collector.h"
#include "telemetry/telemetry_test_support.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

// One record of the native serial log.
std::string Native(const std::string& tx) {
  static int n = 0;
  const std::string id = fmt::format("{:08x}", 0x7b000000 + ++n);
  return fmt::format(
      "--{0}-A--\n[15/Dec/2026:11:59:26 +0000] {1} 192.0.2.1 40000 127.0.0.1 80\n"
      "--{0}-B--\nPOST /login HTTP/1.1\nHost: shop.example\n\n--{0}-C--\n{{\"q\":1}}\n"
      "--{0}-F--\nHTTP/1.1 403 Forbidden\n\n--{0}-H--\n"
      "Message: Warning. [id \"1001\"] [msg \"attack\"] [severity \"CRITICAL\"]\n"
      "Action: Intercepted (phase 2)\n\n--{0}-Z--\n\n",
      id, tx);
}

// One record of the module's JSON log, with its line end.
std::string JSON(const std::string& tx) {
  return R"({"transaction":{"client_ip":"192.0.2.1","time_stamp":"Tue Dec 15 11:59:26 2026",)"
         R"("unique_id":")" +
         tx +
         R"(","request":{"method":"POST","uri":"/login","headers":{"Host":"shop.example"}},)"
         R"("response":{"http_code":403},"messages":[{"message":"attack","details":{"ruleId":"1001"}}]}})"
         "\n";
}

// A node of its own: a temporary root, the fake control plane, the agent's
// collector over an audit log that holds nothing yet, read once (the first
// read notes where the log ends).
class Node {
 public:
  void Start() {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    client_ = NodeClient(*cp_);
    paths_ = paths::Paths{root_.etc(), root_.var()};
    nginx_.modsecurity_audit_log = root_.Write("audit/modsec_audit.log", "");
    Restart();
    Cycles(1);
  }

  const std::string& log() const { return nginx_.modsecurity_audit_log; }

  // A new collector over the same files, as after a restart of the agent.
  void Restart() {
    collector_ = newModsecCollector(paths_, config::Default(paths_), log_, WallClock(),
                                    DiskWriter(), "node-7");
  }
  void Write(const std::string& bytes) {
    std::ofstream f(log(), std::ios::app | std::ios::binary);
    f << bytes;
    ASSERT_TRUE(f.good());
  }
  // Appends n records of one layout, each with a transaction id of its own.
  void WriteRecords(bool native, int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
      written_.push_back(fmt::format("{}-{:02}", native ? "n" : "j", written_.size()));
      bytes += native ? Native(written_.back()) : JSON(written_.back());
    }
    Write(bytes);
  }
  // Every record written, once each: what the control plane must receive.
  std::map<std::string, int> Written() const {
    std::map<std::string, int> out;
    for (const auto& tx : written_) out[tx] = 1;
    return out;
  }
  // Telemetry cycles' event shipping, as the agent runs it.
  void Cycles(int n) {
    LogShipperDeps d{.clock = WallClock()};
    d.p = paths_;
    d.nginx = nginx_;
    d.log = &log_;
    d.client = client_;
    d.modsec = collector_.get();
    d.log_root = root_.Sub("host");
    LogShipper shipper(std::move(d));
    for (int i = 0; i < n; ++i) shipper.shipModSecurityEvents(ctx_, "node-7");
  }
  // Every copy of every event the control plane received, by transaction.
  std::map<std::string, int> Received() const {
    std::map<std::string, int> out;
    for (const auto& body : Bodies(*cp_, "/v1/modsecurity/events")) {
      for (const auto& ev : body["events"]) out[ev["transaction_id"].get<std::string>()]++;
    }
    return out;
  }
  // The last value of a collector sample the control plane received.
  double LastSample(const std::string& name) const {
    double v = -1;
    for (const auto& body : Bodies(*cp_, "/v1/telemetry")) {
      for (const auto& s : body["samples"]) {
        if (s["name"] == name) v = s["value"].get<double>();
      }
    }
    return v;
  }

 private:
  testing::TempRoot root_;
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::shared_ptr<endpoint::Client> client_;
  paths::Paths paths_;
  config::Nginx nginx_;
  std::unique_ptr<ModsecCollector> collector_;
  Context ctx_;
  CapturedLog captured_;
  Logger& log_ = captured_.logger();
  std::vector<std::string> written_;
};

// The log's format changed in place (and nginx reloaded): the file goes on
// in the other layout, read between the two parts or in one read.
TEST(AuditDelivery, AFormatChangeInPlaceLosesNoRecord) {
  struct Case {
    std::string name;
    bool native_first;
    bool read_between;
    std::string between;  // written between the two parts
    int parse_errors;
  };
  const Case cases[] = {
      {"5 native, then 10 JSON", true, true, "", 0},
      {"5 JSON, then 10 native", false, true, "", 0},
      {"5 native, then 10 JSON, in one read", true, false, "", 0},
      {"5 JSON, then 10 native, in one read", false, false, "", 0},
      {"a garbage line between is counted", true, true, "garbage line\n", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node node;
    node.Start();
    if (::testing::Test::HasFatalFailure()) return;
    node.WriteRecords(tc.native_first, 5);
    if (tc.read_between) node.Cycles(1);
    node.Write(tc.between);
    node.WriteRecords(!tc.native_first, 10);
    node.Cycles(2);
    EXPECT_EQ(node.Received(), node.Written());
    EXPECT_EQ(node.LastSample("norvale_modsec_parse_errors_total"), tc.parse_errors);
    EXPECT_EQ(node.LastSample("norvale_modsec_events_parsed_total"), 15);
    EXPECT_EQ(node.LastSample("norvale_modsec_spool_depth"), 0);
  }
}

// copytruncate: the log is copied to a rotation name and truncated in
// place, after records were written that no read has taken yet; 40 records
// in all, each delivered once.
TEST(AuditDelivery, CopyTruncateLosesNoRecord) {
  struct Case {
    std::string name;
    bool native;
    std::string copy;  // the rotation name, beside the log
    bool restart;      // the agent restarted between the rotation and the read
    int after = 15;    // records written to the truncated log
  };
  const Case cases[] = {
      {"JSON, copied to .1", false, ".1", false},
      {"native, copied to .1", true, ".1", false},
      {"JSON, copied to a dated name, agent restarted", false, "-20261215", true},
      {"native, the truncated log written again past the old offset", true, ".1", false, 35},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node node;
    node.Start();
    if (::testing::Test::HasFatalFailure()) return;
    node.WriteRecords(tc.native, 20);
    node.Cycles(1);
    ASSERT_EQ(node.Received().size(), 20u);
    node.WriteRecords(tc.native, 5);  // not read before the rotation
    const std::string log = node.log();
    ASSERT_TRUE(WriteFileAtomic(log + tc.copy, ReadFile(log).value_or(""), 0640));
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    node.WriteRecords(tc.native, tc.after);
    if (tc.restart) node.Restart();
    node.Cycles(2);
    EXPECT_EQ(node.Received(), node.Written());
    EXPECT_EQ(node.LastSample("norvale_modsec_parse_errors_total"), 0);
    EXPECT_EQ(node.LastSample("norvale_modsec_spool_depth"), 0);
  }
}

}  // namespace
}  // namespace nv::telemetry
