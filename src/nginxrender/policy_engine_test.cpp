// The policy engine's Lua program outside nginx: the filled text compiles,
// and its snapshot writer, run under luajit against a stand-in dictionary,
// keeps counts as integers and sorts the keys into the right maps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "nginxrender/lua_texts.h"
#include "nginxrender/render.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

using nv::json::Json;
using nv::testing::TempDir;

using ::testing::HasSubstr;
using ::testing::Not;

bool HaveLuajit() { return exec::LookPath("luajit").has_value(); }

std::string FilledEngine(const std::string& summary, const std::string& events) {
  Options o;
  o.ActiveGeneratedDir = "/srv/nv/active/generated";
  o.SummaryFile = summary;
  o.EventsFile = events;
  o.FlushIntervalSeconds = 7;
  auto a = Render(nullptr, o);
  EXPECT_TRUE(a);
  for (const auto& f : a->Files) {
    if (f.Path == "lua-policy/norvale_policy.lua") return f.Content;
  }
  ADD_FAILURE() << "no engine in the tree";
  return "";
}

TEST(PolicyEngine, EmbeddedTextIsTheSourceFile) {
  auto file = ReadFile(NV_POLICY_ENGINE_LUA);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, kPolicyEngineTemplate);
}

TEST(PolicyEngine, FilledProgramCompiles) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  std::string lua = FilledEngine("/var/lib/nv/telemetry/summary.json", "");
  EXPECT_THAT(lua, Not(HasSubstr("__POLICY_PATH__")));
  EXPECT_THAT(lua, Not(HasSubstr("__FLUSH_INTERVAL__")));
  EXPECT_THAT(lua, HasSubstr("\"/srv/nv/active/generated/lua-policy/policy.json\""));
  EXPECT_THAT(lua, HasSubstr("_M.events_path = \"\"\n"));
  TempDir dir;
  std::string path = dir.Sub("norvale_policy.lua");
  ASSERT_TRUE(WriteFileInPlace(path, lua, 0644));
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                       {.argv = {"luajit", "-bl", path}});
  EXPECT_TRUE(out.ok()) << out.out;
  // A broken text is refused, so the check above can fail.
  ASSERT_TRUE(WriteFileInPlace(path, lua + "\nlocal = 1\n", 0644));
  auto bad = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                       {.argv = {"luajit", "-bl", path}});
  EXPECT_FALSE(bad.ok());
}

// Loads the filled engine under plain luajit with a stand-in for nginx's
// shared dictionary holding `entries` (a Lua table constructor) and prints
// the snapshot the flush would write.
Result<std::string> SnapshotOf(const std::string& entries) {
  TempDir dir;
  std::string lua = FilledEngine("", "");
  if (auto st = WriteFileInPlace(dir.Sub("norvale_policy.lua"), lua, 0644); !st) {
    return Fail(st.error());
  }
  std::string script = R"(
package.path = arg[1] .. "/?.lua;" .. package.path
local data = )" + entries +
                       R"(
local dict = {}
function dict:get(k) return data[k] end
function dict:get_keys(n)
  local ks = {}
  for k in pairs(data) do ks[#ks + 1] = k end
  return ks
end
ngx = { shared = { norvale_status = dict } }
local engine = require("norvale_policy")
io.write(engine.build_snapshot(dict))
)";
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                       {.argv = {"luajit", "-", dir.path()},
                        .stdin_data = script,
                        .capture = exec::Capture::kSeparate});
  if (!out.ok()) return Fail(Errorf("luajit: {} {}", out.out, out.err_out));
  return out.out;
}

TEST(PolicyEngine, SnapshotOfAnEmptyDictionary) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  auto text = SnapshotOf("{}");
  ASSERT_TRUE(text) << text.error().message();
  auto j = json::Parse(*text);
  ASSERT_TRUE(j) << *text;
  const Json& s = *j;
  EXPECT_EQ(s["status"]["requests_total"],
            Json::parse(R"({"1xx":0,"2xx":0,"3xx":0,"4xx":0,"5xx":0})"));
  EXPECT_TRUE(s["status"]["requests_total"]["2xx"].is_number_integer());
  EXPECT_EQ(s["status"]["connections"], Json::object());
  EXPECT_EQ(s["status"]["requests_total_by_host"], Json::object());
  EXPECT_EQ(s["events"]["filter_blocked_total"], Json::object());
  EXPECT_EQ(s["summary"]["uri"], Json::object());
  EXPECT_EQ(s["summary"]["collect"], Json::object());
  EXPECT_THAT(*text, Not(HasSubstr("[]")));
  EXPECT_NE(text->back(), '\n');
}

TEST(PolicyEngine, SnapshotSortsKeysAndKeepsIntegers) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  // Sizes beyond what a 14-digit %g writes without an exponent.
  auto text = SnapshotOf(R"({
    ["g:class:2xx"] = 123456789012345678, ["g:class:5xx"] = 3, ["g:success"] = 1e15,
    ["g:read"] = 4503599627370496, ["g:write"] = 12, ["g:time"] = 0.25,
    ["g:host:a.example:count"] = 4, ["g:host:a.example:class:2xx"] = 3,
    ["g:host:a.example:class:0xx"] = 1, ["g:host:b.example:count"] = 1,
    ["g:host:c.example:junk"] = 9,
    ["ev:filter:bad"] = 2, ["ev:filter:h:a.example:bad:x"] = 2, ["ev:waf"] = 2,
    ["ev:waf:h:a.example"] = 2, ["ev:rate:rl"] = 5, ["ev:bv"] = 1, ["ev:ad:chal"] = 7,
    ["ev:ad:ver"] = 6,
    ["su:c:/a:b"] = 2, ["su:s:/a:b"] = 300, ["su:t:/a:b"] = 0.5, ["su:st:/a:b:200"] = 1,
    ["su:st:/a:b:404"] = 1, ["su:st:/only"] = 1, ["su:c:/x"] = 1,
    ["sc:c:api"] = 1, ["sc:st:api:503"] = 1,
    ["conn:active"] = 2, ["conn:waiting"] = 0, ["flush:lock"] = "1:2", ["bv:key"] = "k",
  })");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, Not(HasSubstr("e+"))) << *text;
  auto j = json::Parse(*text);
  ASSERT_TRUE(j) << *text;
  const Json& s = *j;
  const Json& st = s["status"];
  ASSERT_TRUE(st["requests_total"]["2xx"].is_number_integer()) << *text;
  EXPECT_EQ(st["requests_total"]["2xx"].get<int64_t>(), 123456789012345680);
  EXPECT_EQ(st["requests_total"]["5xx"], 3);
  EXPECT_EQ(st["request_success_total"].get<int64_t>(), 1000000000000000);
  EXPECT_EQ(st["traffic_read_bytes"].get<int64_t>(), 4503599627370496);
  EXPECT_DOUBLE_EQ(st["response_time_seconds_total"].get<double>(), 0.25);
  EXPECT_EQ(st["requests_total_by_host"],
            Json::parse(R"({"a.example":{"0xx":1,"2xx":3},"b.example":{}})"));
  EXPECT_EQ(st["connections"], Json::parse(R"({"active":2,"waiting":0})"));
  const Json& ev = s["events"];
  EXPECT_EQ(ev["filter_blocked_total"], Json::parse(R"({"bad":2})"));
  EXPECT_EQ(ev["filter_blocked_total_by_host"], Json::parse(R"({"a.example":{"bad:x":2}})"));
  EXPECT_EQ(ev["waf_events_total_by_host"], Json::parse(R"({"a.example":2})"));
  EXPECT_EQ(ev["rate_limited_total"], Json::parse(R"({"rl":5})"));
  EXPECT_EQ(ev["browser_verify_challenged_total"], 1);
  EXPECT_EQ(ev["anti_ddos_challenged_total"], 7);
  EXPECT_EQ(ev["anti_ddos_verified_total"], 6);
  EXPECT_EQ(ev["anti_ddos_rate_limited_total"], 0);
  EXPECT_EQ(ev["waf_events_total"], 2);
  EXPECT_EQ(s["summary"]["uri"],
            Json::parse(R"({"/a:b":{"count":2,"size":300,"time":0.5,"status":{"200":1,"404":1}},
                            "/x":{"count":1,"size":0,"time":0,"status":{}}})"))
      << *text;
  EXPECT_EQ(s["summary"]["collect"],
            Json::parse(R"({"api":{"count":1,"size":0,"time":0,"status":{"503":1}}})"));
}

}  // namespace
}  // namespace nv::nginxrender
