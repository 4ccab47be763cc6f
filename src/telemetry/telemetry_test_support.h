// What the telemetry tests share: a ModSecurity collector with an in-memory
// spool, a silent nginx, and a mutual-TLS client of the fake control plane.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/log.h"
#include "endpoint/client.h"
#include "fakecp/server.h"
#include "telemetry/log_shipping.h"
#include "testing/captured_log.h"

namespace nv::telemetry {

// An in-memory spool in id order, with the collector's counters.
class FakeModsec : public ModsecCollector {
 public:
  void Configure(const ModsecCollectorSettings& s) override { settings = s; }
  void SetNodeHint(const std::string& id) override { hint = id; }
  Result<int> ReadNew() override {
    reads++;
    if (read_err) return Fail(*read_err);
    return 0;
  }
  Result<std::vector<ModsecEvent>> Peek(int n) override {
    if (peek_err) return Fail(*peek_err);
    std::vector<ModsecEvent> out;
    for (const auto& [id, ev] : spool) {
      if (n > 0 && static_cast<int>(out.size()) == n) break;
      out.push_back(ev);
    }
    return out;
  }
  Status AckDelivered(const std::vector<std::string>& ids) override {
    acks.push_back(ids);
    for (const auto& id : ids) spool.erase(id);
    return {};
  }
  Status DeadLetterRejected(const std::vector<std::string>& ids) override {
    if (dead_letter_err) return Fail(*dead_letter_err);
    for (const auto& id : ids) {
      if (spool.erase(id) > 0) dead_letters.push_back(id);
    }
    return {};
  }
  ModsecCollectorStats Stats() override {
    stats.SpoolDepth = static_cast<std::int64_t>(spool.size());
    return stats;
  }
  void AddRetry() override { stats.Retries++; }

  void Add(const std::string& id) {
    ModsecEvent ev;
    ev.EventID = id;
    ev.TransactionID = "tx-" + id;
    ev.ParserVersion = "modsecurityaudit/1";
    ev.Format = "json_v3";
    ev.Action = "blocked";
    spool[id] = ev;
  }

  std::map<std::string, ModsecEvent> spool;
  std::optional<Error> read_err, peek_err, dead_letter_err;
  std::vector<std::string> dead_letters;
  ModsecCollectorSettings settings;
  std::string hint;
  ModsecCollectorStats stats;
  std::vector<std::vector<std::string>> acks;
  int reads = 0;
};

using testing::CapturedLog;

// Each request the fake control plane recorded for path, decoded.
inline std::vector<json::Json> Bodies(const fakecp::FakeControlPlane& cp, std::string_view path) {
  std::vector<json::Json> out;
  for (const auto& r : cp.RequestsTo(path)) out.push_back(json::Parse(r.body).value_or(nullptr));
  return out;
}

// The node "node-7" of the fake control plane, over mutual TLS.
inline std::shared_ptr<endpoint::Client> NodeClient(const fakecp::FakeControlPlane& cp) {
  auto pair = cp.IssueNodeCertificate("node-7");
  EXPECT_TRUE(pair) << pair.error().message();
  auto roots = endpoint::ServerRoots(cp.ca().cert_pem());
  EXPECT_TRUE(roots);
  auto kp = crypto::LoadX509KeyPair(pair->cert_pem, pair->key_pem);
  EXPECT_TRUE(kp);
  return std::make_shared<endpoint::Client>(
      endpoint::NewMTLSClient(cp.URL(), *roots, std::move(*kp)));
}

}  // namespace nv::telemetry
