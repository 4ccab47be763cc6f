#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "bundle/bundle.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::agent {
namespace {

using commands::CommandResult;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using endpoint::Command;

struct SentAck {
  std::string id;
  bool success;
  nlohmann::json detail;
  bool ctx_done = false;  // the context it was sent under had already ended
  Context::Duration ctx_left{};
};

// Records every call; answers from fields the test sets.
class RecordingControlPlane : public ControlPlane {
 public:
  Result<endpoint::HeartbeatResponse> Heartbeat(const Context& ctx,
                                                const endpoint::HeartbeatRequest& req) override {
    std::lock_guard lk(mu);
    heartbeats.push_back(req);
    heartbeat_deadlines.push_back(ctx.Deadline().has_value());
    if (heartbeat_error) return Fail(*heartbeat_error);
    endpoint::HeartbeatResponse r = reply;
    reply.commands.clear();
    return r;
  }
  Result<endpoint::HeartbeatResponse> ProbeHeartbeat(
      const Context& ctx, const endpoint::HeartbeatRequest& req) override {
    {
      std::lock_guard lk(mu);
      probe_heartbeats++;
    }
    return Heartbeat(ctx, req);
  }
  Result<endpoint::Client::ConfigResult> GetConfig(const Context&,
                                                   std::string_view applied) override {
    std::lock_guard lk(mu);
    pulls.emplace_back(applied);
    if (config_error) return Fail(*config_error);
    return endpoint::Client::ConfigResult{config, config.has_value()};
  }
  Result<endpoint::AckResponse> Ack(const Context& ctx, std::string_view id, bool success,
                                    std::optional<json::OrderedJson> detail) override {
    std::lock_guard lk(mu);
    acks.push_back({std::string(id), success, nlohmann::json(detail.value_or(nullptr)), ctx.Done(),
                    ctx.Remaining()});
    if (ack_error) return Fail(*ack_error);
    return endpoint::AckResponse{std::string(id), "acked", false};
  }
  Result<endpoint::WhoamiResponse> Whoami(const Context&) override {
    std::lock_guard lk(mu);
    if (whoami_error) return Fail(*whoami_error);
    return whoami;
  }

  std::mutex mu;
  std::vector<endpoint::HeartbeatRequest> heartbeats;
  int probe_heartbeats = 0;
  std::vector<bool> heartbeat_deadlines;
  std::vector<std::string> pulls;
  std::vector<SentAck> acks;
  endpoint::HeartbeatResponse reply;
  std::optional<Error> heartbeat_error, config_error, ack_error, whoami_error;
  std::optional<bundle::SignedConfig> config;
  endpoint::WhoamiResponse whoami;
};

class RecordingApply : public ApplyEngine {
 public:
  CommandResult RunApply(const Context&, const std::string& id, const std::string& payload,
                         const std::string& bundle_path) override {
    calls.push_back(bundle_path);
    CommandResult r;
    r.success = succeed;
    r.detail = {{"phase", succeed ? "reload" : "validate"}};
    return r;
  }
  Status RecoverInterrupted(const Context&) override {
    ++recoveries;
    return on_recover ? on_recover() : Status{};
  }
  bool succeed = true;
  std::vector<std::string> calls;
  int recoveries = 0;
  std::function<Status()> on_recover;
};

class FakeSyncer : public FeedSyncer {
 public:
  void Run(const Context& ctx) override {
    running = true;
    ctx.Wait();
    running = false;
  }
  void Close() override { closed = true; }
  void Wake() override { wakes++; }
  Result<bool> SetConfigFromBundle(const nlohmann::json& bundle) override {
    configs.push_back(bundle);
    return changed;
  }
  Forced SyncForced(const Context&) override { return forced; }
  Status RepopulateFromCache(const Context&) override {
    repopulated++;
    if (repopulate_error) return Fail(*repopulate_error);
    return {};
  }
  nlohmann::json InventorySection() override { return nlohmann::json::object(); }
  std::atomic<bool> running{false}, closed{false};
  int wakes = 0, repopulated = 0;
  std::vector<nlohmann::json> configs;
  Result<bool> changed = true;
  Forced forced;
  std::optional<Error> repopulate_error;
};

class FakeFirewall : public FirewallApplier {
 public:
  CommandResult ApplySafe(const Context& ctx, const std::string& payload,
                          const std::string& bundle_path, const ConnectivityProbe& probe) override {
    bundle_paths.push_back(bundle_path);
    probe_answer = probe(ctx);
    CommandResult r;
    r.success = succeed;
    r.detail = {{"profile", "x"}};
    if (rolled_back) r.detail["rolled_back"] = true;
    return r;
  }
  bool succeed = true;
  bool rolled_back = false;
  bool probe_answer = false;
  std::vector<std::string> bundle_paths;
};

class FakeFail2ban : public Fail2banMirror {
 public:
  void EnsureCatalogDropIns(const Context&, Logger&) override { ensured++; }
  void MaybeScheduledRebuild(const Context&) override { scheduled++; }
  Status Rebuild(const Context&) override {
    rebuilt++;
    if (error) return Fail(*error);
    return {};
  }
  nlohmann::json StatusMap() override { return nlohmann::json::object(); }
  std::atomic<int> ensured{0}, scheduled{0}, rebuilt{0};
  std::optional<Error> error;
};

class FakeTelemetry : public TelemetryCycle {
 public:
  void Run(const Context&, const Csync2Refresh& refresh) override {
    cycles++;
    refresh(section);
  }
  void SetNodeHint(const std::string& id) override { hint = id; }
  std::atomic<int> cycles{0};
  nlohmann::json section;
  std::string hint;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.Sub("etc");
    p_.VarDir = root_.Sub("var");
    ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
    ::chmod(p_.HooksDir().c_str(), 0755);
    ASSERT_TRUE(MkdirAll(p_.BundlesDir(), 0755));
    cfg_ = config::Default(p_);
    cfg_.endpoint.url = "https://cp.test";
  }

  // Builds the agent; collaborators set on collab_ before the call go with it.
  Agent& Make() {
    Deps d;
    d.p = p_;
    d.cfg = cfg_;
    auto cp = std::make_unique<RecordingControlPlane>();
    cp_ = cp.get();
    d.client = std::move(cp);
    d.st = st_;
    d.log = &log_;
    d.collab = std::move(collab_);
    d.cert_expiry = cert_expiry_;
    d.endpoint_pub = *crypto::Ed25519RawPublic(cp_key_.get());
    agent_ = std::make_unique<Agent>(host_, std::move(d));
    return *agent_;
  }

  // Stores a bundle signed with the control plane's key (the one the agent
  // trusts) under its real version; V(label) names that version later. The
  // text defaults to one that only this label has; it must be in canonical
  // form already (one member, no white space), as it is signed as it stands.
  void Store(const std::string& label, std::string bundle_text = "") {
    if (bundle_text.empty()) bundle_text = R"({"label":")" + label + R"("})";
    const std::string& canon = bundle_text;
    bundle::SignedConfig sc{"sha256:" + crypto::Sha256Hex(canon), bundle_text,
                            base64::Encode(*crypto::Ed25519Sign(cp_key_.get(), canon)),
                            "2026-01-01T00:00:00Z"};
    versions_[label] = sc.config_version;
    ASSERT_TRUE(bundle::Store(DiskWriter(), p_, sc));
  }
  std::string V(const std::string& label) const { return versions_.at(label); }
  std::string VersionPayload(const std::string& label) const {
    return R"({"version":")" + V(label) + R"("})";
  }
  static std::string Sanitize(std::string v) {
    for (char& c : v) {
      if (c == ':' || c == '/') c = '_';
    }
    return v;
  }
  std::string Versioned(const std::string& v) const {
    return p_.BundlesDir() + "/" + Sanitize(v) + ".json";
  }
  std::string Hook(const std::string& name, const std::string& body) {
    return root_.Write("etc/hooks/" + name, "#!/bin/sh\n" + body, 0755);
  }
  SentAck Run(const std::string& id, const std::string& type, const std::string& payload = "") {
    agent_->handleCommand(Context(), Command{id, type, payload, std::nullopt});
    EXPECT_FALSE(cp_->acks.empty());
    return cp_->acks.empty() ? SentAck{} : cp_->acks.back();
  }
  state::State Saved() const {
    auto s = state::Load(p_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : state::State{};
  }

  testing::TempDir root_;
  paths::Paths p_;
  config::Config cfg_;
  state::State st_;
  crypto::Pkey cp_key_ = *crypto::GenerateEd25519();
  std::map<std::string, std::string> versions_;  // label -> stored version
  Collaborators collab_;
  std::function<Result<std::int64_t>()> cert_expiry_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  // Hooks run for real.
  Host host_{exec::DefaultRunner(), clock_, DiskWriter()};
  std::vector<std::string> lines_;
  std::mutex lines_mu_;
  Logger log_{"", [this](std::string_view l) {
                std::lock_guard lk(lines_mu_);
                lines_.emplace_back(l.substr(20, l.size() - 21));
              }};
  RecordingControlPlane* cp_ = nullptr;
  std::unique_ptr<Agent> agent_;
};

// ---- the state file ----

TEST_F(AgentTest, FailedStateSaveIsLoggedAndTheNextSaveWritesTheRecord) {
  collab_.handlers["validate"] = [](const Context&, const Command&, const ConnectivityProbe&) {
    return CommandResult{true, {{"engine", "builtin"}}};
  };
  Make();
  // A directory where agent.json goes: every save fails as a full disk would.
  ASSERT_TRUE(MkdirAll(p_.StateFile() + "/blocked", 0755));
  SentAck a = Run("c1", "validate");
  EXPECT_TRUE(a.success);
  {
    std::lock_guard lk(lines_mu_);
    EXPECT_THAT(lines_,
                ::testing::Contains(HasSubstr("state save failed after command c1 (done)")));
  }
  agent_->telemetry(Context());
  {
    std::lock_guard lk(lines_mu_);
    EXPECT_THAT(lines_, ::testing::Contains(HasSubstr("state save failed after telemetry cycle")));
  }

  std::error_code ec;
  std::filesystem::remove_all(p_.StateFile(), ec);
  agent_->telemetry(Context());
  EXPECT_EQ(Saved().HandledCommands["c1"], "done");
}

// ---- dispatch ----

TEST_F(AgentTest, HandledIdIsOnlyAcknowledgedAgain) {
  int calls = 0;
  collab_.handlers["validate"] = [&](const Context&, const Command&, const ConnectivityProbe&) {
    calls++;
    return CommandResult{true, {{"engine", "builtin"}}};
  };
  st_.HandledCommands["old-ok"] = "done";
  st_.HandledCommands["old-bad"] = "failed";
  Make();
  SentAck a = Run("old-ok", "validate");
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.detail, nlohmann::json({{"note", "already handled"}}));
  EXPECT_FALSE(Run("old-bad", "validate").success);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(FileExists(p_.StateFile())) << "nothing is saved";
  EXPECT_TRUE(lines_.empty());

  SentAck fresh = Run("new", "validate");
  EXPECT_TRUE(fresh.success);
  EXPECT_EQ(fresh.detail, nlohmann::json({{"engine", "builtin"}}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Saved().HandledCommands.at("new"), "done");
  EXPECT_THAT(lines_, ElementsAre("command new (validate) -> done"));
}

TEST_F(AgentTest, TypesGoToTheirBuiltInElseTheirHookElseFail) {
  std::vector<std::string> seen;
  auto recorder = [&](std::string name) {
    return [&seen, name](const Context&, const Command& c, const ConnectivityProbe&) {
      seen.push_back(name + ":" + c.id + ":" + c.payload);
      return CommandResult{true, nlohmann::json::object()};
    };
  };
  collab_.handlers["backup_run"] = recorder("backup");
  collab_.handlers["ipset_action"] = recorder("ipset");
  Hook("custom", "echo \"custom $NV_BUNDLE_PATH\"\n");
  Hook("ipset_action", "echo the built-in finds its own hook\n");
  Make();

  struct Case {
    std::string type;
    bool success;
    std::string output;  // of a hook
    std::string error;
  };
  const std::string current = p_.CurrentBundle();
  for (const Case& c : {
           Case{"backup_run", true, "", ""},
           Case{"ipset_action", true, "", ""},
           Case{"custom", true, "custom " + current + "\n", ""},
           Case{"validate", false, "",
                commands::NoHandlerMessage("validate", p_.HooksDir() + "/validate")},
           Case{"made_up", false, "",
                commands::NoHandlerMessage("made_up", p_.HooksDir() + "/made_up")},
           Case{"../custom", false, "",
                commands::NoHandlerMessage("../custom", commands::HookPath(p_, "../custom"))},
       }) {
    SentAck a = Run("id-" + c.type, c.type, R"({"k":1})");
    EXPECT_EQ(a.success, c.success) << c.type;
    EXPECT_EQ(a.detail.value("output", ""), c.output) << c.type;
    EXPECT_EQ(a.detail.value("error", ""), c.error) << c.type;
    EXPECT_EQ(Saved().HandledCommands.at("id-" + c.type), c.success ? "done" : "failed");
  }
  EXPECT_THAT(seen,
              ElementsAre("backup:id-backup_run:{\"k\":1}", "ipset:id-ipset_action:{\"k\":1}"));
}

TEST_F(AgentTest, FailedAckIsLoggedAndTheIdStaysRecorded) {
  Make();
  cp_->ack_error = Error("endpoint: HTTP 500 internal: boom");
  Run("c1", "made_up");
  EXPECT_THAT(lines_, ElementsAre("ack c1 failed: endpoint: HTTP 500 internal: boom"));
  EXPECT_EQ(Saved().HandledCommands.at("c1"), "failed");
  cp_->ack_error.reset();
  EXPECT_EQ(Run("c1", "made_up").detail, nlohmann::json({{"note", "already handled"}}));
}

// Work that would end the agent (its own restart or upgrade) runs only after
// the outcome is saved and acknowledged, also when the acknowledgement fails.
TEST_F(AgentTest, FollowUpRunsAfterTheRecordAndTheAcknowledgement) {
  std::vector<std::string> seen;
  collab_.handlers["service_action"] = [&](const Context&, const Command&,
                                           const ConnectivityProbe&) {
    CommandResult r{true, {{"service", "palisor-telemetry.service"}}};
    r.after_ack = [&](const Context&) -> Status {
      auto saved = state::Load(p_);
      seen.push_back(saved && saved->HandledCommands.contains("r1") ? "recorded" : "not recorded");
      seen.push_back(cp_->acks.size() == 1 ? "acked" : "not acked");
      return Fail(Error("exit status 5"));
    };
    return r;
  };
  Make();
  SentAck a = Run("r1", "service_action");
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.detail, nlohmann::json({{"service", "palisor-telemetry.service"}}));
  EXPECT_THAT(seen, ElementsAre("recorded", "acked"));
  EXPECT_THAT(lines_, ElementsAre("command r1 (service_action) -> done",
                                  "command r1 (service_action) follow-up failed: exit status 5"));

  cp_->ack_error = Error("endpoint: HTTP 502");
  seen.clear();
  Run("r2", "service_action");
  EXPECT_EQ(seen.size(), 2u) << "a failed acknowledgement still leaves the id recorded";
  EXPECT_TRUE(Run("r2", "service_action").success);
  EXPECT_EQ(seen.size(), 2u) << "a re-sent command runs nothing again";
}

// A stop that comes while a handler runs: the command is recorded and
// acknowledged as interrupted under a fresh short deadline; the commands
// after it in the same reply are left for the control plane to send again.
TEST_F(AgentTest, StopDuringACommandIsAcknowledgedAndLaterCommandsWait) {
  Context stop = Context().WithCancel();
  struct Case {
    bool success;
    nlohmann::json want_detail;
  };
  for (const Case& c : {
           Case{false, {{"error", "interrupted: agent stopping"}, {"hook", "/h"}}},
           Case{true, {{"error", "context canceled"}, {"hook", "/h"}}},
       }) {
    stop = Context().WithCancel();
    std::vector<std::string> ran;
    collab_.handlers["validate"] = [&](const Context& ctx, const Command& cmd,
                                       const ConnectivityProbe&) {
      ran.push_back(cmd.id);
      stop.Cancel();  // the stop signal arrives while the handler runs
      EXPECT_TRUE(ctx.Done());
      return CommandResult{c.success, {{"error", "context canceled"}, {"hook", "/h"}}};
    };
    st_.AppliedVersion = st_.DesiredVersion = "v1";
    Make();
    cp_->reply.commands = {{"first", "validate", "", std::nullopt},
                           {"second", "validate", "", std::nullopt}};
    agent_->heartbeat(stop);

    EXPECT_THAT(ran, ElementsAre("first"));
    ASSERT_EQ(cp_->acks.size(), 1u);
    const SentAck& a = cp_->acks[0];
    EXPECT_EQ(a.id, "first");
    EXPECT_EQ(a.success, c.success);
    EXPECT_EQ(a.detail, c.want_detail);
    EXPECT_FALSE(a.ctx_done) << "not under the ended context";
    EXPECT_GT(a.ctx_left, kStopAckTimeout - 2s);
    EXPECT_LE(a.ctx_left, kStopAckTimeout);
    auto handled = Saved().HandledCommands;
    EXPECT_EQ(handled.at("first"), c.success ? "done" : "failed");
    EXPECT_FALSE(handled.contains("second")) << "never started, so never recorded";
    EXPECT_THAT(lines_, ::testing::Contains(std::string("command first (validate) -> ") +
                                            (c.success ? "done" : "failed")));
  }
}

// ---- apply_config and rollback ----

TEST_F(AgentTest, ApplyConfigSelectsRestoresAndRecords) {
  Store("aa", R"({"v":"aa"})");
  Store("bb", R"({"v":"bb"})");
  auto apply = std::make_unique<RecordingApply>();
  RecordingApply* engine = apply.get();
  collab_.apply = std::move(apply);
  st_.AppliedVersion = V("aa");
  st_.DesiredVersion = V("bb");
  Make();

  // No payload: the desired version.
  SentAck a = Run("a1", "apply_config");
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.detail["target_version"], V("bb"));
  EXPECT_EQ(a.detail["phase"], "reload");
  EXPECT_THAT(engine->calls, ElementsAre(Versioned(V("bb"))));
  EXPECT_EQ(ReadFile(p_.CurrentBundle()).value_or(""), ReadFile(Versioned(V("bb"))).value());
  state::State s = Saved();
  EXPECT_EQ(s.AppliedVersion, V("bb"));
  EXPECT_EQ(s.PreviousVersion, V("aa"));
  EXPECT_EQ(s.DesiredVersion, V("bb")) << "apply_config leaves it";
  EXPECT_EQ(s.ApplySuccessTotal, 1);
  EXPECT_EQ(s.LastApplySuccessUnix, 1800000000);

  // Same version again: counters move, versions do not.
  EXPECT_TRUE(Run("a2", "apply_config", VersionPayload("bb")).success);
  EXPECT_EQ(Saved().PreviousVersion, V("aa"));
  EXPECT_EQ(Saved().ApplySuccessTotal, 2);

  // A version that is not stored fails without applying anything.
  SentAck missing = Run("a3", "apply_config", R"({"version":"sha256:zz"})");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.detail["error"], "target sha256:zz not available locally");
  EXPECT_EQ(missing.detail["target_version"], "sha256:zz");
  EXPECT_EQ(engine->calls.size(), 2u);
  EXPECT_EQ(Saved().AppliedVersion, V("bb"));
  EXPECT_EQ(Saved().ApplyFailuresTotal, 1);

  // A bad payload counts as a failure.
  SentAck bad = Run("a4", "apply_config", "[1]");
  EXPECT_FALSE(bad.success);
  EXPECT_THAT(bad.detail.value("error", ""), HasSubstr("commands: invalid version payload"));
  EXPECT_EQ(Saved().ApplyFailuresTotal, 2);

  // The engine failing keeps the applied version.
  engine->succeed = false;
  EXPECT_FALSE(Run("a5", "apply_config", VersionPayload("aa")).success);
  EXPECT_EQ(Saved().AppliedVersion, V("bb"));
  EXPECT_EQ(Saved().ApplyFailuresTotal, 3);
}

TEST_F(AgentTest, ApplyConfigWithoutTargetAppliesCurrent) {
  auto apply = std::make_unique<RecordingApply>();
  RecordingApply* engine = apply.get();
  collab_.apply = std::move(apply);
  Make();
  for (const char* payload : {"", "null", "{}"}) {
    SentAck a = Run(std::string("p") + payload, "apply_config", payload);
    EXPECT_TRUE(a.success) << payload;
    EXPECT_EQ(a.detail["target_version"], "") << payload;
  }
  EXPECT_THAT(engine->calls,
              ElementsAre(p_.CurrentBundle(), p_.CurrentBundle(), p_.CurrentBundle()));
  EXPECT_EQ(Saved().AppliedVersion, "");
  EXPECT_EQ(Saved().ApplySuccessTotal, 3);
}

TEST_F(AgentTest, ApplyWithoutEngineUsesTheHookOrFails) {
  Store("v1");
  st_.DesiredVersion = V("v1");
  Make();
  SentAck none = Run("n1", "apply_config");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.detail["error"],
            commands::NoHandlerMessage("apply_config", p_.HooksDir() + "/apply_config"));
  EXPECT_EQ(none.detail["target_version"], V("v1"));
  EXPECT_EQ(Saved().ApplyFailuresTotal, 1);

  Hook("apply_config", "echo \"$NV_COMMAND_TYPE $NV_BUNDLE_PATH\"\n");
  SentAck hooked = Run("n2", "apply_config");
  EXPECT_TRUE(hooked.success);
  EXPECT_EQ(hooked.detail["engine"], "hook");
  EXPECT_EQ(hooked.detail["output"], "apply_config " + Versioned(V("v1")) + "\n");
  EXPECT_EQ(Saved().AppliedVersion, V("v1"));
}

TEST_F(AgentTest, RollbackTargetsAndBookkeeping) {
  Store("v1");
  Store("v2");
  Make();

  SentAck none = Run("r1", "rollback");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.detail["error"],
            "no rollback target: payload.version empty and no previous version recorded");
  EXPECT_EQ(Saved().ApplyFailuresTotal, 0) << "no counter changes";

  SentAck missing = Run("r2", "rollback", R"({"version":"v9"})");
  EXPECT_EQ(missing.detail["error"], "rollback target v9 not available locally");
  EXPECT_EQ(missing.detail["target_version"], "v9");
  EXPECT_EQ(Saved().ApplyFailuresTotal, 1);

  // No rollback hook and no engine: the apply_config hook, as apply_config.
  Hook("apply_config", "echo \"$NV_COMMAND_TYPE $NV_BUNDLE_PATH\"\n");
  SentAck via_apply = Run("r3", "rollback", VersionPayload("v1"));
  EXPECT_TRUE(via_apply.success) << via_apply.detail.dump();
  EXPECT_EQ(via_apply.detail["output"], "apply_config " + Versioned(V("v1")) + "\n");

  // A rollback hook wins and is marked.
  Hook("rollback", "echo \"$NV_COMMAND_TYPE $NV_BUNDLE_PATH\"\n");
  SentAck hooked = Run("r4", "rollback", VersionPayload("v2"));
  EXPECT_TRUE(hooked.success);
  EXPECT_EQ(hooked.detail["engine"], "hook");
  EXPECT_EQ(hooked.detail["output"], "rollback " + Versioned(V("v2")) + "\n");
  state::State s = Saved();
  EXPECT_EQ(s.AppliedVersion, V("v2"));
  EXPECT_EQ(s.PreviousVersion, V("v1"));
  EXPECT_EQ(s.DesiredVersion, V("v2")) << "a rollback sets the desired version";
  EXPECT_EQ(s.ApplySuccessTotal, 2);

  // Without a payload version: the previous one.
  SentAck back = Run("r5", "rollback");
  EXPECT_EQ(back.detail["target_version"], V("v1"));
  EXPECT_EQ(Saved().AppliedVersion, V("v1"));
  EXPECT_EQ(ReadFile(p_.CurrentBundle()).value_or(""), ReadFile(Versioned(V("v1"))).value());
}

// ---- feeds, firewall, csync2 ----

TEST_F(AgentTest, FeedSyncReportsFeedsAndFailures) {
  Make();
  SentAck absent = Run("f0", "cti_feed_sync");
  EXPECT_EQ(absent.detail["error"], "cti feed store unavailable on this node");
  EXPECT_EQ(Run("f0b", "bot_feed_sync").detail["error"], "bot feed store unavailable on this node");

  auto cti = std::make_unique<FakeSyncer>();
  FakeSyncer* syncer = cti.get();
  syncer->forced.feeds = {{"brute-force", {{"type", "brute-force"}, {"count_v4", 3}}},
                          {"spam", {{"type", "spam"}, {"last_error", "HTTP 500"}}}};
  collab_.cti = std::move(cti);
  root_.Write(
      "var/bundles/current.json",
      R"({"config_version":"v1","bundle":{"cti_feeds":{"enabled":true}},"signature":"","issued_at":""})");
  Make();
  SentAck a = Run("f1", "cti_feed_sync");
  EXPECT_FALSE(a.success);
  EXPECT_EQ(a.detail["failed"], 1);
  EXPECT_EQ(a.detail["feeds"].size(), 2u);
  ASSERT_EQ(syncer->configs.size(), 1u) << "settings re-read from the bundle";
  EXPECT_EQ(syncer->configs[0]["cti_feeds"]["enabled"], true);

  syncer->forced.feeds.erase("spam");
  EXPECT_TRUE(Run("f2", "cti_feed_sync").success);
  syncer->forced.error = Error("store locked");
  SentAck err = Run("f3", "cti_feed_sync");
  EXPECT_FALSE(err.success);
  EXPECT_EQ(err.detail["error"], "store locked");
}

// The record the control plane reads, whole, for each way a forced sync
// ends, in both twins.
TEST_F(AgentTest, FeedSyncTheWholeRecordOfEachEnd) {
  const nlohmann::json two = {{"a", {{"type", "a"}, {"count_v4", 3}}},
                              {"b", {{"type", "b"}, {"last_error", "HTTP 500"}}}};
  struct Case {
    std::string name;
    nlohmann::json feeds;
    std::optional<Error> error;
    bool success;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"one failed", two, std::nullopt, false, {{"feeds", two}, {"failed", 1}}},
      {"none failed",
       {{"a", two["a"]}},
       std::nullopt,
       true,
       {{"feeds", {{"a", two["a"]}}}, {"failed", 0}}},
      {"no feeds",
       nlohmann::json::object(),
       std::nullopt,
       true,
       {{"feeds", nlohmann::json::object()}, {"failed", 0}}},
      {"refused",
       nullptr,
       Error("ctifeeds: cti_feeds disabled in desired config"),
       false,
       {{"feeds", nullptr}, {"error", "ctifeeds: cti_feeds disabled in desired config"}}},
  };
  auto cti = std::make_unique<FakeSyncer>();
  auto bot = std::make_unique<FakeSyncer>();
  FakeSyncer* syncers[] = {cti.get(), bot.get()};
  collab_.cti = std::move(cti);
  collab_.bot = std::move(bot);
  Make();
  int n = 0;
  for (const Case& c : cases) {
    for (const char* type : {"cti_feed_sync", "bot_feed_sync"}) {
      SCOPED_TRACE(c.name + " " + type);
      FakeSyncer* s = syncers[std::string_view(type) == "bot_feed_sync"];
      s->forced.feeds = c.feeds;
      s->forced.error = c.error;
      SentAck a = Run("fw" + std::to_string(++n), type);
      EXPECT_EQ(a.success, c.success);
      EXPECT_EQ(a.detail, c.want) << a.detail.dump();
    }
  }
}

TEST_F(AgentTest, FirewallApplyFollowUps) {
  auto fw = std::make_unique<FakeFirewall>();
  FakeFirewall* firewall = fw.get();
  auto cti = std::make_unique<FakeSyncer>();
  FakeSyncer* cti_syncer = cti.get();
  auto bot = std::make_unique<FakeSyncer>();
  bot->repopulate_error = Error("set missing");
  auto f2b = std::make_unique<FakeFail2ban>();
  FakeFail2ban* mirror = f2b.get();
  collab_.firewall = std::move(fw);
  collab_.cti = std::move(cti);
  collab_.bot = std::move(bot);
  collab_.fail2ban = std::move(f2b);
  Make();

  firewall->succeed = false;
  EXPECT_FALSE(Run("w1", "firewall_apply_safe").success);
  EXPECT_EQ(Saved().FirewallApplyFailuresTotal, 1);
  EXPECT_EQ(cti_syncer->repopulated, 0);
  EXPECT_EQ(mirror->rebuilt, 0);

  firewall->succeed = true;
  SentAck ok = Run("w2", "firewall_apply_safe");
  EXPECT_TRUE(ok.success) << "follow-up failures do not fail the command";
  EXPECT_EQ(ok.detail["cti_repopulated"], true);
  EXPECT_EQ(ok.detail["bot_repopulate_error"], "set missing");
  EXPECT_EQ(ok.detail["fail2ban_mirror_rebuilt"], true);
  EXPECT_EQ(ok.detail["profile"], "x");
  EXPECT_THAT(firewall->bundle_paths, ElementsAre(p_.CurrentBundle(), p_.CurrentBundle()));
  EXPECT_TRUE(firewall->probe_answer) << "the probe is a bare heartbeat";
  EXPECT_EQ(cp_->probe_heartbeats, 2) << "each probe asks for a connection of its own";
  ASSERT_FALSE(cp_->heartbeats.empty());
  EXPECT_FALSE(cp_->heartbeats.back().apply_success_total.has_value());
  EXPECT_TRUE(cp_->heartbeat_deadlines.back());
  EXPECT_THAT(lines_, ::testing::Contains("bot feed repopulate after firewall apply: set missing"));
  EXPECT_EQ(Saved().FirewallApplyFailuresTotal, 1);

  // A rollback reloads the committed table with its sets empty: they are
  // refilled as after a commit, and the command still fails.
  firewall->succeed = false;
  firewall->rolled_back = true;
  SentAck rolled = Run("w3", "firewall_apply_safe");
  EXPECT_FALSE(rolled.success);
  EXPECT_EQ(rolled.detail["cti_repopulated"], true);
  EXPECT_EQ(rolled.detail["fail2ban_mirror_rebuilt"], true);
  EXPECT_EQ(cti_syncer->repopulated, 2);
  EXPECT_EQ(mirror->rebuilt, 2);
  EXPECT_EQ(Saved().FirewallApplyFailuresTotal, 2);
}

TEST_F(AgentTest, ClusterSyncDetailUpdatesTheCounters) {
  nlohmann::json detail;
  bool success = true;
  collab_.handlers["cluster_sync"] = [&](const Context&, const Command&, const ConnectivityProbe&) {
    return CommandResult{success, detail};
  };
  st_.Csync2Conflicts = 7;
  st_.Csync2LastSuccessUnix = 100;
  Make();

  struct Case {
    bool success;
    nlohmann::json detail;
    std::int64_t conflicts;
    std::int64_t last_success;
  };
  for (const Case& c : {
           Case{false, {{"conflict_count", 0}}, 0, 100},
           Case{true, {{"conflicts", {1, 2, 3}}}, 3, 100},
           Case{false, {{"conflicts", {1}}}, 3, 100},
           Case{true, {{"conflicts", "odd"}}, 0, 100},
           Case{true, {{"last_success_unix", 1700000000.7}}, 0, 1700000000},
           Case{true, {{"last_success_unix", 0}, {"conflict_count", 2}}, 2, 1700000000},
       }) {
    success = c.success;
    detail = c.detail;
    Run("cs" + c.detail.dump(), "cluster_sync");
    EXPECT_EQ(Saved().Csync2Conflicts, c.conflicts) << c.detail.dump();
    EXPECT_EQ(Saved().Csync2LastSuccessUnix, c.last_success) << c.detail.dump();
  }
}

// ---- heartbeat, pull, identity ----

TEST_F(AgentTest, HeartbeatCarriesTheCountersAndDecidesThePull) {
  st_.AppliedVersion = "v1";
  st_.DesiredVersion = "v1";
  st_.ApplySuccessTotal = 4;
  st_.LastApplySuccessUnix = 1700000000;
  cert_expiry_ = [] { return Result<std::int64_t>(1800000000 + 3600); };
  Make();

  agent_->heartbeat(Context());
  ASSERT_EQ(cp_->heartbeats.size(), 1u);
  const endpoint::HeartbeatRequest& hb = cp_->heartbeats[0];
  EXPECT_EQ(hb.config_version, "v1");
  EXPECT_EQ(hb.apply_success_total, 4);
  EXPECT_EQ(hb.apply_failures_total, 0) << "zero counters are sent";
  EXPECT_EQ(hb.csync2_conflicts, 0);
  EXPECT_EQ(hb.firewall_apply_failures_total, 0);
  EXPECT_EQ(hb.cert_expiry_seconds, 3600);
  EXPECT_EQ(hb.last_apply_success_at, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(cp_->pulls.empty()) << "versions agree, no force";
  EXPECT_EQ(Saved().LastHeartbeatUnix, 1800000000);

  cp_->reply.force_pull = true;
  agent_->heartbeat(Context());
  EXPECT_THAT(cp_->pulls, ElementsAre("v1"));

  cp_->heartbeat_error = Error("endpoint: HTTP 503: down");
  cp_->reply.commands.push_back({"never", "made_up", "", std::nullopt});
  agent_->heartbeat(Context());
  EXPECT_EQ(cp_->pulls.size(), 1u);
  EXPECT_TRUE(cp_->acks.empty()) << "no commands on a failed heartbeat";
  EXPECT_THAT(lines_,
              ::testing::Contains("heartbeat failed (will retry): endpoint: HTTP 503: down"));
}

TEST_F(AgentTest, PullFailuresChangeNothing) {
  Make();  // applied version empty: every heartbeat pulls
  cp_->config_error = Error("endpoint: HTTP 404 not_found: none");
  agent_->heartbeat(Context());
  EXPECT_THAT(lines_,
              ::testing::Contains("config fetch failed: endpoint: HTTP 404 not_found: none"));
  cp_->config_error.reset();
  cp_->config.reset();  // not modified
  agent_->heartbeat(Context());
  cp_->config = bundle::SignedConfig{"sha256:00", R"({"a":1})", "AAAA", ""};
  agent_->heartbeat(Context());
  EXPECT_EQ(cp_->pulls.size(), 3u);
  ASSERT_FALSE(lines_.empty());
  EXPECT_THAT(lines_.back(), ::testing::StartsWith("REJECTED config sha256:00: "));
  EXPECT_FALSE(FileExists(p_.CurrentBundle()));
  EXPECT_EQ(Saved().DesiredVersion, "");
}

TEST_F(AgentTest, WhoamiAdoptsANewNodeId) {
  st_.NodeID = "old";
  auto tele = std::make_unique<FakeTelemetry>();
  FakeTelemetry* telemetry = tele.get();
  collab_.telemetry = std::move(tele);
  Make();
  cp_->whoami_error = Error("endpoint: HTTP 401: no");
  agent_->syncNodeIdentity(Context());
  EXPECT_THAT(
      lines_,
      ElementsAre("whoami failed (continuing with local node_id=old): endpoint: HTTP 401: no"));
  cp_->whoami_error.reset();
  cp_->whoami = {"", "h", "active", std::nullopt};
  agent_->syncNodeIdentity(Context());
  EXPECT_EQ(agent_->st().NodeID, "old") << "an empty id changes nothing";
  cp_->whoami = {"new", "h", "active", std::nullopt};
  agent_->syncNodeIdentity(Context());
  EXPECT_EQ(Saved().NodeID, "new");
  EXPECT_EQ(telemetry->hint, "new");
  EXPECT_EQ(lines_.back(), "node identity changed via cert: old -> new (status=active)");
}

TEST_F(AgentTest, TelemetryTickRefreshesCsync2CountersAndSaves) {
  auto tele = std::make_unique<FakeTelemetry>();
  FakeTelemetry* telemetry = tele.get();
  collab_.telemetry = std::move(tele);
  st_.Csync2Conflicts = 9;
  Make();
  telemetry->section = {{"conflicts", {"a", "b"}}};
  agent_->telemetry(Context());
  EXPECT_EQ(telemetry->cycles, 1);
  EXPECT_EQ(Saved().Csync2Conflicts, 2);
  telemetry->section = nullptr;
  agent_->telemetry(Context());
  EXPECT_EQ(Saved().Csync2Conflicts, 0) << "no section counts as no conflicts";
}

TEST_F(AgentTest, EmptyTelemetryCycleStillSavesTheState) {
  st_.NodeID = "n";
  Make();
  agent_->telemetry(Context());
  EXPECT_EQ(Saved().NodeID, "n");
}

// ---- the loop ----

TEST_F(AgentTest, RunTicksStopsInOrderAndJoinsItsTasks) {
  auto cti = std::make_unique<FakeSyncer>();
  FakeSyncer* cti_syncer = cti.get();
  auto f2b = std::make_unique<FakeFail2ban>();
  FakeFail2ban* mirror = f2b.get();
  auto tele = std::make_unique<FakeTelemetry>();
  FakeTelemetry* telemetry = tele.get();
  collab_.cti = std::move(cti);
  collab_.fail2ban = std::move(f2b);
  collab_.telemetry = std::move(tele);
  st_.AppliedVersion = st_.DesiredVersion = "v1";
  cfg_.endpoint.connect_interval_seconds = 1;
  cfg_.endpoint.telemetry_interval_seconds = 10;
  Make();
  Context ctx = Context().WithCancel();
  std::optional<Status> st;
  std::thread loop([&] { st = agent_->Run(ctx); });

  // Each step moves the clock, waits until the loop is idle again and counts
  // what it did: one heartbeat and one telemetry cycle at once, then one per
  // interval; ticks missed while the clock jumps collapse into one.
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t heartbeats;
    int cycles;
    int rebuild_checks;
  };
  const Step steps[] = {
      {0ms, 1, 1, 0},   {999ms, 1, 1, 0}, {1ms, 2, 1, 0},
      {1s, 3, 1, 0},    {8s, 4, 2, 0},    {5500ms, 5, 2, 0},  // 15.5 s: connect ticks collapsed
      {500ms, 6, 2, 0}, {3600s, 7, 3, 1},  // an hour later, the hourly check once
  };
  std::chrono::milliseconds total{0};
  auto heartbeats = [&] {
    std::lock_guard lk(cp_->mu);
    return cp_->heartbeats.size();
  };
  for (const auto& step : steps) {
    clock_.Advance(step.advance);
    total += step.advance;
    // What fell due is done (the heartbeat task and the loop each run their
    // own), then both wait again and nothing more happens.
    ASSERT_TRUE(testing::Eventually([&] {
      return heartbeats() >= step.heartbeats && telemetry->cycles >= step.cycles &&
             mirror->scheduled >= step.rebuild_checks;
    })) << "at "
        << total.count() << "ms";
    ASSERT_TRUE(clock_.AwaitWaiters(2)) << "at " << total.count() << "ms";
    EXPECT_EQ(heartbeats(), step.heartbeats) << "at " << total.count() << "ms";
    EXPECT_EQ(telemetry->cycles, step.cycles) << "at " << total.count() << "ms";
    EXPECT_EQ(mirror->scheduled, step.rebuild_checks) << "at " << total.count() << "ms";
  }
  ctx.Cancel();
  loop.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "context canceled");
  EXPECT_EQ(mirror->ensured, 1);
  EXPECT_TRUE(cti_syncer->closed);
  EXPECT_FALSE(cti_syncer->running) << "its task was joined";
  EXPECT_EQ(lines_.front(), "nv-node-agent started: url=https://cp.test connect=1s telemetry=10s");
  EXPECT_EQ(lines_.back(), "nv-node-agent stopping");
}

// A command that runs long holds no heartbeat: they go out at their
// interval while it runs. What they bring queues behind it, in order; the
// command itself, sent again before it was acknowledged, runs once. The
// state file moves only forward: the heartbeats' times reach it during the
// command, and the command's record after it, with the latest of them.
TEST_F(AgentTest, HeartbeatsKeepTheirIntervalWhileACommandRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  collab_.handlers["validate"] = [&](const Context& ctx, const Command& cmd,
                                     const ConnectivityProbe&) {
    std::unique_lock lk(mu);
    ran.push_back(cmd.id);
    cv.notify_all();
    if (cmd.id == "slow") cv.wait(lk, [&] { return release || ctx.Done(); });
    return CommandResult{true, {{"engine", "builtin"}}};
  };
  st_.AppliedVersion = st_.DesiredVersion = "v1";
  cfg_.endpoint.connect_interval_seconds = 1;
  cfg_.endpoint.telemetry_interval_seconds = 3600;
  Make();
  auto heartbeats = [&] {
    std::lock_guard lk(cp_->mu);
    return cp_->heartbeats.size();
  };
  auto reply_with = [&](std::vector<Command> commands) {
    std::lock_guard lk(cp_->mu);
    cp_->reply.commands = std::move(commands);
  };
  reply_with({{"slow", "validate", "", std::nullopt}});
  Context ctx = Context().WithCancel();
  std::thread loop([&] { (void)agent_->Run(ctx); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !ran.empty(); }));
  }
  // While "slow" runs: heartbeats at every interval, one bringing "slow"
  // again and "next".
  for (std::size_t beat = 2; beat <= 5; ++beat) {
    if (beat == 3) {
      reply_with({{"slow", "validate", "", std::nullopt}, {"next", "validate", "", std::nullopt}});
    }
    clock_.Advance(1s);
    ASSERT_TRUE(testing::Eventually([&] { return heartbeats() >= beat; }))
        << "heartbeat " << beat << " held by the running command";
  }
  EXPECT_EQ(heartbeats(), 5u);
  EXPECT_TRUE(testing::Eventually([&] { return Saved().LastHeartbeatUnix == 1800000004; }))
      << "each heartbeat's time reaches the disk while the command runs";
  EXPECT_FALSE(Saved().HandledCommands.contains("slow"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ran, std::vector<std::string>{"slow"}) << "the next command waits its turn";
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(cp_->mu);
    return cp_->acks.size() >= 2;
  }));
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"slow", "next"}));
  ASSERT_EQ(cp_->acks.size(), 2u);
  EXPECT_EQ(cp_->acks[0].id, "slow");
  EXPECT_EQ(cp_->acks[1].id, "next");
  const state::State saved = Saved();
  EXPECT_EQ(saved.HandledCommands.at("slow"), "done");
  EXPECT_EQ(saved.HandledCommands.at("next"), "done");
  EXPECT_EQ(saved.LastHeartbeatUnix, 1800000004) << "the command's save kept the latest heartbeat";
}

// A syncer stuck in a call that ignores its context (a cache write, a
// lock): it returns only when the test lets it go.
class StuckSyncer : public FakeSyncer {
 public:
  void Run(const Context&) override {
    running = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return let_go; });
    running = false;
  }
  void LetGo() {
    std::lock_guard lk(mu);
    let_go = true;
    cv.notify_all();
  }
  std::mutex mu;  // guards let_go
  std::condition_variable cv;
  bool let_go = false;
};

// A stop waits for the background tasks up to one deadline; one that does
// not return by then is logged and left, still able to finish with what it
// runs on, while those that ended are joined and closed.
TEST_F(AgentTest, StopLeavesATaskThatDoesNotReturnInTime) {
  auto stuck = std::make_unique<StuckSyncer>();
  StuckSyncer* stuck_syncer = stuck.get();
  auto bot = std::make_unique<FakeSyncer>();
  FakeSyncer* bot_syncer = bot.get();
  collab_.cti = std::move(stuck);
  collab_.bot = std::move(bot);
  Make();
  Context ctx = Context().WithCancel();
  std::promise<Status> ran;
  std::future<Status> st = ran.get_future();
  std::thread loop([&] { ran.set_value(agent_->Run(ctx)); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  ASSERT_TRUE(testing::Eventually([&] { return stuck_syncer->running && bot_syncer->running; }));
  ctx.Cancel();
  // The stop's wait for the tasks: only the clock ends it.
  const bool returned = testing::Eventually([&] {
    if (st.wait_for(0s) == std::future_status::ready) return true;
    if (clock_.AwaitWaiters(1, 5ms)) clock_.Advance(1s);
    return false;
  });
  stuck_syncer->LetGo();
  loop.join();
  ASSERT_TRUE(returned) << "the stop waited for a task without a limit";
  EXPECT_FALSE(st.get());
  EXPECT_TRUE(bot_syncer->closed);
  EXPECT_FALSE(bot_syncer->running);
  {
    std::lock_guard lk(lines_mu_);
    EXPECT_THAT(lines_, Contains("agent: cti feed syncer did not stop in time; left to end with "
                                 "the process"));
  }
  // The task left running still has its syncer once it returns.
  agent_.reset();
  EXPECT_TRUE(testing::Eventually([&] { return stuck_syncer->closed.load(); }));
}

// An apply cut short by the previous run is finished before the agent
// first talks to anyone (a reload of the uncommitted tree could come first
// otherwise); its failure is logged and the agent runs on.
TEST_F(AgentTest, RunFinishesAnInterruptedApplyFirst) {
  auto apply = std::make_unique<RecordingApply>();
  RecordingApply* engine = apply.get();
  collab_.apply = std::move(apply);
  st_.AppliedVersion = st_.DesiredVersion = "v1";
  Make();
  Context ctx = Context().WithCancel();
  std::optional<std::size_t> heartbeats_then;
  engine->on_recover = [&]() -> Status {
    heartbeats_then = cp_->heartbeats.size();
    ctx.Cancel();
    return Fail(Error("journal unreadable"));
  };
  Status st = agent_->Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(engine->recoveries, 1);
  EXPECT_EQ(heartbeats_then, 0u);
  EXPECT_NE(
      std::find(lines_.begin(), lines_.end(), "recover interrupted apply: journal unreadable"),
      lines_.end());
}

}  // namespace
}  // namespace nv::agent
