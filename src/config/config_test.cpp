#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::config {
namespace {

paths::Paths TestPaths() { return paths::Paths{"/e", "/v"}; }

bool SameConfig(const Config& a, const Config& b) { return Marshal(a) == Marshal(b); }

TEST(Default, PathDefaultsFollowTheRoots) {
  Config c = Default(TestPaths());
  EXPECT_FALSE(c.endpoint.enabled);
  EXPECT_EQ(c.endpoint.mode, "https");
  EXPECT_EQ(c.endpoint.connect_interval_seconds, 15);
  EXPECT_EQ(c.endpoint.telemetry_interval_seconds, 10);
  EXPECT_EQ(c.endpoint.trust_public_key, "/e/trust/endpoint.pub");
  EXPECT_EQ(c.identity.cert, "/e/identity/node.crt");
  EXPECT_EQ(c.identity.key, "/e/identity/node.key");
  EXPECT_EQ(c.identity.ca, "/e/identity/ca.crt");
  EXPECT_EQ(c.nginx.summary_file, "/v/telemetry/summary.json");
  EXPECT_EQ(c.nginx.validate_args, std::vector<std::string>{"-t"});
  EXPECT_EQ(c.nginx.reload_args, (std::vector<std::string>{"-s", "reload"}));
  EXPECT_TRUE(c.webstats.enabled);
  EXPECT_FALSE(c.vhostctl.shadow_mode.has_value());
}

TEST(Parse, DecodesOverDefaultsAndRepairsIntervals) {
  const char* yaml = R"(
endpoint:
  enabled: true
  url: https://cp.example.test/api
  connect_interval_seconds: 0
  telemetry_interval_seconds: -5
  unknown_key: whatever
nginx:
  validate_args: []
  modsecurity_batch_size: 7
vhostctl:
  enabled: true
  shadow_mode: false
webstats:
  log_paths: [/a.log, /b.log]
  checkpoint_enabled: ~
other_section: {x: 1}
)";
  auto c = Parse(TestPaths(), yaml);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->endpoint.enabled);
  EXPECT_EQ(c->endpoint.url, "https://cp.example.test/api");
  EXPECT_EQ(c->endpoint.connect_interval_seconds, 15);
  EXPECT_EQ(c->endpoint.telemetry_interval_seconds, 10);
  EXPECT_EQ(c->endpoint.mode, "https");  // absent keys keep their defaults
  EXPECT_TRUE(c->nginx.validate_args.empty());
  EXPECT_EQ(c->nginx.reload_args, (std::vector<std::string>{"-s", "reload"}));
  EXPECT_EQ(c->nginx.modsecurity_batch_size, 7);
  EXPECT_EQ(c->vhostctl.shadow_mode, std::optional<bool>(false));
  EXPECT_EQ(c->webstats.log_paths, (std::vector<std::string>{"/a.log", "/b.log"}));
  EXPECT_FALSE(c->webstats.checkpoint_enabled.has_value());
  EXPECT_TRUE(c->webstats.enabled);  // only the endpoint was switched on
  EXPECT_EQ(c->ResolvedNginx(TestPaths()).validate_args, std::vector<std::string>{"-t"});
}

TEST(Parse, EmptyOrBlankFileIsTheDefault) {
  for (const char* text : {"", "\n\n", "# only a comment\n", "---\n"}) {
    auto c = Parse(TestPaths(), text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(SameConfig(*c, Default(TestPaths()))) << text;
  }
}

TEST(Parse, ErrorsNameTheLineTheKeyAndTheWantedType) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"endpoint:\n  enabled: true\n  connect_interval_seconds: soon\n",
       "line 3: endpoint.connect_interval_seconds: want an integer, got !!str `soon`"},
      {"nginx:\n  modsecurity_batch_size: 1.5\n",
       "line 2: nginx.modsecurity_batch_size: want an integer, got !!float `1.5`"},
      {"webstats:\n\n  enabled: maybe\n",
       "line 3: webstats.enabled: want a boolean, got !!str `maybe`"},
      {"vhostctl:\n  shadow_mode: \"true\"\n",
       "line 2: vhostctl.shadow_mode: want a boolean, got !!str `true`"},
      {"nginx:\n  bin: [a, b]\n", "line 2: nginx.bin: want a string, got !!seq"},
      {"nginx:\n  validate_args: -t\n",
       "line 2: nginx.validate_args: want a list of strings, got !!str `-t`"},
      {"nginx:\n  reload_args: [-s, {a: 1}]\n",
       "line 2: nginx.reload_args[1]: want a string, got !!map"},
      {"nginx: 3\n", "line 1: nginx: want a mapping, got !!int `3`"},
      {"just text\n", "line 1: want a mapping, got !!str `just text`"},
      {"endpoint:\n  connect_interval_seconds: 99999999999999999999\n",
       "line 2: endpoint.connect_interval_seconds: want an integer, got !!int "
       "`99999999999999999999` (out of range)"},
      {"endpoint:\n  enabled: yes please\nacme:\n  email: [a]\n",
       "line 2: endpoint.enabled: want a boolean, got !!str `yes please`; line 4: acme.email: want "
       "a string, got !!seq"},
  };
  for (const auto& c : cases) {
    auto r = Parse(TestPaths(), c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto syntax = Parse(TestPaths(), "endpoint:\n  url: [unclosed\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message().rfind("yaml: line ", 0), 0u) << syntax.error().message();
}

// An enabled agent needs the control plane's TLS address: without one every
// request would fail and the statistics channel would dial localhost.
TEST(Parse, EnabledEndpointWantsAnHttpsURL) {
  struct Case {
    std::string endpoint;
    std::string want;  // the error, empty when accepted
  };
  const std::string refused =
      "endpoint.url: want an https:// URL while endpoint.enabled is true, got ";
  for (const Case& c : {
           Case{"enabled: true", refused + "\"\""},
           Case{"enabled: true\n  url: \"\"", refused + "\"\""},
           Case{"enabled: true\n  url: http://cp.test", refused + "\"http://cp.test\""},
           Case{"enabled: true\n  url: cp.test", refused + "\"cp.test\""},
           Case{"enabled: true\n  url: https://", refused + "\"https://\""},
           Case{"enabled: true\n  url: https:///v1", refused + "\"https:///v1\""},
           Case{"enabled: true\n  url: wss://cp.test", refused + "\"wss://cp.test\""},
           Case{"enabled: true\n  url: https://cp.test", ""},
           Case{"enabled: true\n  url: HTTPS://cp.test:8443/api/", ""},
           Case{"enabled: false", ""},
           Case{"url: http://cp.test", ""},
       }) {
    auto r = Parse(TestPaths(), "endpoint:\n  " + c.endpoint + "\n");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.endpoint << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Resolved, Nginx) {
  Config c = Default(TestPaths());
  c.nginx = Nginx{"", {}, {}, "", "", "", "", "", "", "", 0, -1, 0};
  c.nginx.access_log_path = "";
  Nginx n = c.ResolvedNginx(TestPaths());
  EXPECT_EQ(n.bin, "nginx");
  EXPECT_EQ(n.validate_args, std::vector<std::string>{"-t"});
  EXPECT_EQ(n.reload_args, (std::vector<std::string>{"-s", "reload"}));
  EXPECT_EQ(n.stub_status_url, "http://127.0.0.1:18101/norvale_status");
  EXPECT_EQ(n.summary_file, "/v/telemetry/summary.json");
  EXPECT_EQ(n.events_file, "/var/log/norvale/policy-events.jsonl");
  EXPECT_EQ(n.modsecurity_audit_log, "/var/log/nginx/modsec_audit.log");
  EXPECT_EQ(n.modsecurity_audit_format, "auto");
  EXPECT_EQ(n.modsecurity_batch_size, 50);
  EXPECT_EQ(n.modsecurity_max_event_bytes, 524288);
  EXPECT_EQ(n.modsecurity_spool_max_bytes, 33554432);
  EXPECT_EQ(n.access_log_path, "");
  EXPECT_EQ(c.nginx.bin, "");  // the view leaves the record alone

  c.nginx.bin = " /usr/sbin/nginx ";
  EXPECT_EQ(c.ResolvedNginx(TestPaths()).bin, " /usr/sbin/nginx ");  // not trimmed
}

TEST(Resolved, Vhostctl) {
  struct Case {
    bool enabled;
    std::optional<bool> shadow;
    std::string drift;
    bool want_shadow, want_write;
    std::string want_drift;
  } cases[] = {
      {true, std::nullopt, "", true, false, "overwrite"},
      {true, false, "  keep-live\t", false, true, "keep-live"},
      {true, true, "KEEP-LIVE", true, false, "overwrite"},
      {false, false, "overwrite", false, false, "overwrite"},
      {false, std::nullopt, "other", false, false, "overwrite"},
  };
  for (const auto& c : cases) {
    Config cfg = Default(TestPaths());
    cfg.vhostctl.enabled = c.enabled;
    cfg.vhostctl.shadow_mode = c.shadow;
    cfg.vhostctl.drift_policy = c.drift;
    cfg.vhostctl.post_apply_probe_command = {"curl", "-f"};
    auto [v, write] = cfg.ResolvedVhostctl();
    EXPECT_EQ(v.Enabled, c.enabled);
    EXPECT_EQ(v.ShadowMode, c.want_shadow) << c.drift;
    EXPECT_EQ(write, c.want_write) << c.drift;
    EXPECT_EQ(v.DriftPolicy, c.want_drift) << c.drift;
    EXPECT_EQ(v.PostApplyProbeCommand, cfg.vhostctl.post_apply_probe_command);
  }
}

TEST(Resolved, Webstats) {
  testing::ScopedEnv run("NV_WEBSTATS_RUN_DIR", "/run/x");
  Config c = Default(TestPaths());
  Webstats& w = c.webstats;
  w.parse_mode = " Combined ";
  w.channel_mode = " WS ";
  w.max_lines_per_cycle = 0;
  w.max_memory_mb = -3;
  w.top_k = 0;
  w.ring_live_slots = 0;
  w.ring_minute_slots = 0;
  w.ring_hour_slots = 0;
  w.ring_day_slots = 0;
  w.channel_ping_seconds = 0;
  w.channel_backoff_max_seconds = 0;
  w.push_interval_ms = 0;
  w.max_concurrent_queries = 0;
  w.geoip_database = " /g.mmdb ";
  auto r = c.ResolvedWebstats(TestPaths());
  EXPECT_EQ(r.ParseMode, "json");
  EXPECT_EQ(r.ChannelMode, "ws");
  EXPECT_EQ(std::vector<int64_t>({r.MaxLinesPerCycle, r.MaxMemoryMB, r.TopK, r.RingLiveSlots,
                                  r.RingMinuteSlots, r.RingHourSlots, r.RingDaySlots,
                                  r.ChannelPingSeconds, r.ChannelBackoffMaxSeconds,
                                  r.PushIntervalMs, r.MaxConcurrentQueries}),
            std::vector<int64_t>({50000, 128, 500, 300, 180, 168, 31, 20, 60, 2000, 4}));
  EXPECT_TRUE(r.CheckpointEnabled);
  EXPECT_EQ(r.GeoIPDatabase, "/g.mmdb");
  EXPECT_EQ(r.DataDir, "/v/webstats");
  EXPECT_EQ(r.RuntimeDir, "/run/x");
  EXPECT_EQ(r.CheckpointPath, "/v/webstats/rings.bin");
  EXPECT_EQ(r.LogCheckpointPath, "/v/webstats/reader.json");

  w.parse_mode = "AUTO";
  w.channel_mode = "carrier-pigeon";
  w.checkpoint_enabled = false;
  r = c.ResolvedWebstats(TestPaths());
  EXPECT_EQ(r.ParseMode, "auto");
  EXPECT_EQ(r.ChannelMode, "auto");
  EXPECT_FALSE(r.CheckpointEnabled);
}

TEST(Marshal, RoundTripsThroughTheWriter) {
  Config c = Default(TestPaths());
  c.endpoint.enabled = true;
  c.endpoint.url = "https://cp.example.test:8443/";
  c.endpoint.server_ca = "/e/ca extra.pem";
  c.nginx.validate_args = {};
  c.nginx.reload_args = {"-s", "reload", "-c", "/x: y.conf"};
  c.acme.email = "ops@example.test";
  c.vhostctl.shadow_mode = false;
  c.vhostctl.drift_policy = "keep-live";
  c.webstats.log_paths = {"/var/log/a.log", "null", "true", "123", "- dash", "#hash", "é"};
  c.webstats.checkpoint_enabled = std::nullopt;
  c.webstats.top_k = -2;
  std::string text = Marshal(c);
  // Sections in declaration order.
  auto at = [&](const char* s) { return text.find(s); };
  EXPECT_LT(at("endpoint:"), at("identity:"));
  EXPECT_LT(at("identity:"), at("nginx:"));
  EXPECT_LT(at("nginx:"), at("acme:"));
  EXPECT_LT(at("acme:"), at("vhostctl:"));
  EXPECT_LT(at("vhostctl:"), at("webstats:"));
  EXPECT_LT(at("  enabled:"), at("  url:"));
  auto back = Parse(TestPaths(), text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_EQ(Marshal(*back), text);
  EXPECT_EQ(back->webstats.log_paths, c.webstats.log_paths);
  EXPECT_TRUE(back->nginx.validate_args.empty());
  EXPECT_EQ(back->vhostctl.shadow_mode, std::optional<bool>(false));
  EXPECT_FALSE(back->webstats.checkpoint_enabled.has_value());
  EXPECT_EQ(back->webstats.top_k, -2);
}

TEST(LoadSave, ThroughTheFile) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  auto missing = Load(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + p.EndpointYAML() + ": no such file or directory");

  Config c = Default(p);
  c.endpoint.enabled = true;
  c.endpoint.url = "https://cp.example.test";
  ASSERT_TRUE(Save(DiskWriter(), p, c));
  struct stat st {};
  ASSERT_EQ(stat(p.EndpointYAML().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto loaded = Load(p);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(SameConfig(*loaded, c));

  // Saved again over a file the operator made private: its mode stays, and
  // nothing but the file itself is left in the directory.
  ASSERT_EQ(::chmod(p.EndpointYAML().c_str(), 0600), 0);
  c.endpoint.url = "https://other.example.test";
  ASSERT_TRUE(Save(DiskWriter(), p, c));
  ASSERT_EQ(stat(p.EndpointYAML().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Load(p)->endpoint.url, "https://other.example.test");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.EtcDir),
                          std::filesystem::directory_iterator()),
            1);
  // A link in its place is replaced, never written through.
  const std::string outside = root.Write("outside.yaml", "untouched\n");
  ASSERT_EQ(::unlink(p.EndpointYAML().c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), p.EndpointYAML().c_str()), 0);
  ASSERT_TRUE(Save(DiskWriter(), p, c));
  EXPECT_EQ(ReadFile(outside).value_or(""), "untouched\n");
  struct stat lst {};
  ASSERT_EQ(::lstat(p.EndpointYAML().c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(Load(p)->endpoint.url, "https://other.example.test");

  root.Write("etc/endpoint.yaml", "endpoint:\n  enabled: true\n  url: https://x.test\n");
  loaded = Load(p);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->webstats.enabled);
  EXPECT_TRUE(loaded->ResolvedWebstats(p).Enabled);

  // Whatever is wrong inside the file, the message says which file.
  struct Case {
    std::string yaml, want;
  };
  for (const Case& c : {
           Case{"endpoint:\n  connect_interval_seconds: soon\n",
                "line 2: endpoint.connect_interval_seconds: want an integer, got !!str `soon`"},
           Case{"endpoint:\n  url: [unclosed\n", "yaml: line "},
           Case{"endpoint:\n  enabled: true\n", "endpoint.url: want an https:// URL"},
       }) {
    root.Write("etc/endpoint.yaml", c.yaml);
    auto bad = Load(p);
    ASSERT_FALSE(bad) << c.yaml;
    EXPECT_EQ(bad.error().message().rfind("config: " + p.EndpointYAML() + ": " + c.want, 0), 0u)
        << bad.error().message();
  }
}

}  // namespace
}  // namespace nv::config
