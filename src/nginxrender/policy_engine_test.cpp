// The policy engine's Lua program outside nginx: the filled text compiles,
// and its snapshot writer, run under luajit against a stand-in dictionary,
// keeps counts as integers and sorts the keys into the right maps.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "nginxpolicy/matching_cost.h"
#include "nginxpolicy/policy.h"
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
  o.Clock = &WallClock();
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

// The engine charges what the renderer's cost model assumes: the figures
// in its text are the model's.
TEST(PolicyEngine, MatchingFiguresAreTheRenderers) {
  const std::string_view t = kPolicyEngineTemplate;
  auto figure = [&](std::string_view name) -> int64_t {
    std::size_t at = t.find(std::string(name) + " = ");
    if (at == std::string_view::npos) {
      ADD_FAILURE() << name << " is not in the engine";
      return -1;
    }
    at += name.size() + 3;
    return std::stoll(std::string(t.substr(at, t.find('\n', at) - at)));
  };
  EXPECT_EQ(figure("_M.request_steps"), nginxpolicy::kRequestMatchSteps);
  EXPECT_EQ(figure("local RUN_BASE_STEPS"), nginxpolicy::kRunBaseSteps);
  EXPECT_EQ(figure("local RUN_FIRST_STEPS"), nginxpolicy::kRunFirstSteps);
  EXPECT_EQ(figure("local RUN_SCAN_BYTES"), nginxpolicy::kRunScanBytes);
  EXPECT_EQ(figure("local TEST_STEPS"), nginxpolicy::kTestSteps);
  EXPECT_EQ(figure("local SEARCH_BYTES_PER_STEP"), nginxpolicy::kSearchBytesPerStep);
  EXPECT_EQ(figure("local SQUARE_BYTES_PER_STEP"), nginxpolicy::kSquareBytesPerStep);
  EXPECT_EQ(figure("local RUN_REPEAT_BYTE_STEPS"), nginxpolicy::kRunRepeatByteSteps);
  EXPECT_EQ(figure("local BACKREF_BYTES_PER_STEP"), nginxpolicy::kBackrefBytesPerStep);
  EXPECT_EQ(figure("local INTERPRETER_WEIGHT"), nginxpolicy::kInterpreterWeight);
}

// A rule set the engine could not walk within its bound is refused with its
// size; one it can is rendered.
TEST(PolicyEngine, RenderRefusesARuleSetPastTheBound) {
  auto rules = [](int n) {
    std::string matchers, list;
    for (int i = 0; i < n; ++i) {
      matchers += fmt::format(R"({}"m{}": {{"uri": {{"operator": "regex", "value": "^/x{}/"}}}})",
                              i ? "," : "", i, i);
      list += fmt::format(R"({}{{"enable": true, "matcher": "m{}", "action": "block"}})",
                          i ? "," : "", i);
    }
    auto p = nginxpolicy::Parse(fmt::format(
        R"({{"matchers": {{{}}}, "filter": {{"enable": true, "rules": [{}]}}}})", matchers, list));
    EXPECT_TRUE(p);
    return *p;
  };
  Options o;
  o.ActiveGeneratedDir = "/srv/nv/active/generated";
  o.Clock = &WallClock();
  auto accepted = rules(5000);
  EXPECT_TRUE(Render(&accepted, o));
  auto refused = rules(12000);
  auto r = Render(&refused, o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("nginxrender: the policy's 12000 rules (12000 pattern tests) cost "));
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

// A stand-in for nginx's shared dictionary under plain luajit: the
// operations the snapshot uses, with lists, over the Lua table `data`.
constexpr const char* kStandInDict = R"(
local dict = { lists = {}, get_keys_calls = 0 }
function dict:get(k) return data[k] end
function dict:set(k, v) data[k] = v return true end
function dict:incr(k, by, init)
  if data[k] == nil then data[k] = init end
  data[k] = data[k] + by
  return data[k]
end
function dict:get_keys(n)
  self.get_keys_calls = self.get_keys_calls + 1
  local ks = {}
  for k in pairs(data) do ks[#ks + 1] = k end
  return ks
end
function dict:llen(k) local l = self.lists[k] return l and #l or 0 end
function dict:rpush(k, v)
  local l = self.lists[k] or {}
  self.lists[k] = l
  l[#l + 1] = v
  return #l
end
function dict:lpop(k)
  local l = self.lists[k]
  if not l or #l == 0 then return nil end
  return table.remove(l, 1)
end
)";

// Runs `body` under luajit after loading the filled engine as `engine`, with
// `entries` (a Lua table constructor) as the dictionary's contents.
Result<std::string> RunWithEngine(const std::string& entries, const std::string& body) {
  TempDir dir;
  std::string lua = FilledEngine("", "");
  if (auto st = WriteFileInPlace(dir.Sub("norvale_policy.lua"), lua, 0644); !st) {
    return Fail(st.error());
  }
  std::string script =
      "package.path = arg[1] .. \"/?.lua;\" .. package.path\nlocal data = " + entries + "\n" +
      kStandInDict +
      "ngx = { shared = { norvale_status = dict } }\n"
      "local engine = require(\"norvale_policy\")\n" +
      body;
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                       {.argv = {"luajit", "-", dir.path()},
                        .stdin_data = script,
                        .capture = exec::Capture::kSeparate});
  if (!out.ok()) return Fail(Errorf("luajit: {} {}", out.out, out.err_out));
  return out.out;
}

// The snapshot the flush would write over a dictionary holding `entries`.
Result<std::string> SnapshotOf(const std::string& entries) {
  return RunWithEngine(entries, "io.write(engine.build_snapshot(dict))\n");
}

// The client address by proxy mode, at the edges of what counts as an
// address and of Cloudflare's networks.
TEST(PolicyEngine, ClientAddressBelievesOnlyThePartyThatWritesTheHeader) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  struct Case {
    std::string mode;             // "nil": the policy's, here none
    std::string remote, xff, cf;  // "-": header absent
    std::string want;
  };
  const std::string pad(8000, ' ');
  const std::vector<Case> cases = {
      {"proxy", "127.0.0.1", "1.1.1.1, 10.0.0.1", "-", "10.0.0.1"},
      {"proxy", "127.0.0.1", "1.1.1.1,10.0.0.1" + pad, "-", "10.0.0.1"},
      {"proxy", "127.0.0.1", "-", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "10.0.0.1,", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "10.0.0.1, 256.0.0.1", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "1.2.3", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", std::string(8000, 'a'), "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "::ffff:10.0.0.1", "-", "::ffff:10.0.0.1"},
      {"proxy", "127.0.0.1", "2001:db8:0:0:0:0:0:1", "-", "2001:db8:0:0:0:0:0:1"},
      {"proxy", "127.0.0.1", "2001:db8::1:2:3:4:5:6:7", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "1::2::3", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "fe80::1%eth0", "-", "127.0.0.1"},
      {"proxy", "127.0.0.1", "[2001:db8::1]:443", "-", "127.0.0.1"},
      {"cloudflare", "173.245.48.0", "-", "198.51.100.1", "198.51.100.1"},
      {"cloudflare", "173.245.63.255", "-", " 198.51.100.1 ", "198.51.100.1"},
      {"cloudflare", "173.245.64.0", "-", "198.51.100.1", "173.245.64.0"},
      {"cloudflare", "173.245.47.255", "-", "198.51.100.1", "173.245.47.255"},
      {"cloudflare", "104.27.255.255", "-", "2001:db8::9", "2001:db8::9"},
      {"cloudflare", "104.28.0.0", "-", "198.51.100.1", "104.28.0.0"},
      {"cloudflare", "2a06:98c7:ffff::1", "-", "198.51.100.1", "198.51.100.1"},
      {"cloudflare", "2a06:98c8::1", "-", "198.51.100.1", "2a06:98c8::1"},
      {"cloudflare", "2606:4700::6810:84e5", "-", "198.51.100.1", "198.51.100.1"},
      {"cloudflare", "173.245.48.1", "-", "-", "173.245.48.1"},
      {"cloudflare", "173.245.48.1", "9.9.9.9", "not an address", "173.245.48.1"},
      {"cloudflare", "127.0.0.1", "9.9.9.9", "198.51.100.1", "127.0.0.1"},
      {"direct", "127.0.0.1", "9.9.9.9", "198.51.100.1", "127.0.0.1"},
      {"nil", "127.0.0.1", "9.9.9.9", "198.51.100.1", "127.0.0.1"},
  };
  auto lua = [](const std::string& v) { return v == "-" ? "nil" : "[[" + v + "]]"; };
  std::string body = "local out = {}\n";
  for (const auto& c : cases) {
    body += fmt::format(
        "ngx.var = {{ remote_addr = {}, http_x_forwarded_for = {}, http_cf_connecting_ip = {} }}\n"
        "out[#out + 1] = engine.client_address({})\n",
        lua(c.remote), lua(c.xff), lua(c.cf), c.mode == "nil" ? "nil" : "\"" + c.mode + "\"");
  }
  body += "io.write(table.concat(out, \"\\n\"))\n";
  auto out = RunWithEngine("{}", body);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> got;
  for (std::string_view l : SplitLines(*out)) got.emplace_back(l);
  ASSERT_EQ(got.size(), cases.size()) << *out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i], c.want) << c.mode << " " << c.remote << " xff=" << c.xff.substr(0, 40)
                              << " cf=" << c.cf;
  }
}

// The engine runs a pattern in its own form (one anchored search from the
// first position, empty groups after repeats so that every step back into
// them counts, a pattern the library anchors on its own run once): for
// each pattern and value it finds the match the library's own search finds,
// from the start and from a later offset. Patterns of extended mode that
// end in a comment run too.
TEST(PolicyEngine, BoundedSearchFindsWhatThePlainSearchFinds) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  const std::vector<std::string> patterns = {R"(\w+\.php)",
                                             R"([a-z]+\.(php|asp)$)",
                                             R"(.*\.\./.*)",
                                             R"(^/admin/.*)",
                                             R"(.*foo)",
                                             R"((?m)^foo)",
                                             R"(a{2,3}?b)",
                                             R"((a|ab)(c|bcd)(d*))",
                                             "(?x) a + # note\n b*",
                                             R"((?x) a+ # ends in a note)",
                                             R"((?x)a+#c)",
                                             R"(a(?x)b #c)",
                                             R"(\Qa+b\E+)",
                                             R"(x\Q.*)",
                                             R"((\w+)\1)",
                                             R"((?i)ABC+)",
                                             R"((?<=a)b+)",
                                             R"(a\Kb+)",
                                             R"((?:(?:\w{2}){2})+!)",
                                             R"([+*?{}]+x)",
                                             R"(a{2})",
                                             R"((a)?(?(1)b+|c+))",
                                             R"((?|(a+)|(b+))c)",
                                             R"((*ANYCRLF)^x+$)",
                                             R"(a++b)",
                                             R"((?>a+)b)",
                                             R"(\d+(?=px))",
                                             R"((?!a)\w+)",
                                             R"(^(\w+\s?)*$)",
                                             R"(.*?x)",
                                             R"(x*)",
                                             R"((?s).*\n.*)",
                                             R"((?#note+)a+)",
                                             R"((?-s:.*)z)",
                                             R"((?<n>a+)\k<n>)",
                                             R"((*MARK:x)a+b)",
                                             R"(a+(*SKIP)b)",
                                             R"(a(*COMMIT)b+)",
                                             R"((?C1)a+b)",

                                             R"(a{2,3}+b)",
                                             R"((a)(?1)+x)",
                                             R"((?=a+)\w)",
                                             R"(|b+)"};
  const std::vector<std::string> values = {
      "aaa.php", "x/aaaa.PHP", "../../etc", "/admin/x", "\nfoo",   "zz\nfoo",   "aab",  "abcd",
      "abbb",    "a+ba+b",     "x.*",       "abab",     "abCCC",   "abcdabcd!", "+*?x", "aa",
      "acc",     "aac",        "bbc",       "x\r\nxx",  "12px",    "ab cd",     "",     "a\nb",
      "\nz",     "aaab#c",     "xaax",      "aaabbb",   "a\n\nfoo"};
  auto lua = [](const std::string& v) {
    std::string out = "\"";
    for (unsigned char ch : v) out += fmt::format("\\{:03d}", ch);
    return out + "\"";
  };
  std::string list = "local patterns = {";
  for (const auto& p : patterns) list += lua(p) + ",";
  list += "}\nlocal values = {";
  for (const auto& v : values) list += lua(v) + ",";
  list += "}\n";
  auto out = RunWithEngine("{}", list + R"(
ngx.now = function() return 0 end
ngx.log = function() end
ngx.ERR = 4
engine.request_steps = 1e15
-- The engine's own compile and run, found among its functions' upvalues.
local function find(f, name, seen)
  if seen[f] then return nil end
  seen[f] = true
  for i = 1, 200 do
    local n, v = debug.getupvalue(f, i)
    if not n then break end
    if n == name then return v end
    if type(v) == "function" then
      local r = find(v, name, seen)
      if r then return r end
    end
  end
end
local compile_pattern, run_at
for _, f in pairs(engine) do
  if type(f) == "function" then
    compile_pattern = compile_pattern or find(f, "compile_pattern", {})
    run_at = run_at or find(f, "run_at", {})
  end
end
assert(compile_pattern and run_at, "the engine's compile and run are not found")
assert(compile_pattern("a", true))
local ffi = require("ffi")
local lib = ffi.load("libpcre2-8.so.0")
local md = lib.pcre2_match_data_create_8(32, nil)
local ov = lib.pcre2_get_ovector_pointer_8(md)
local function plain(p, s, caseless, from)
  local code, offset = ffi.new("int[1]"), ffi.new("size_t[1]")
  local re = lib.pcre2_compile_8(p, #p, caseless and 0x28 or 0, code, offset, nil)
  local rc = lib.pcre2_match_8(re, s, #s, from, 0, md, nil)
  lib.pcre2_code_free_8(re)
  if rc < 0 then return "none" end
  return tonumber(ov[0]) .. "-" .. tonumber(ov[1])
end
for _, p in ipairs(patterns) do
  for _, caseless in ipairs({ true, false }) do
    local pat, err = compile_pattern(p, caseless)
    if not pat then
      print(string.format("%q does not run: %s", p, tostring(err)))
    else
      for _, s in ipairs(values) do
        for from = 0, math.min(1, #s) do
          local a, b = run_at(pat, s, from)
          local got = a and (a .. "-" .. b) or "none"
          local want = plain(p, s, caseless, from)
          if got ~= want then
            print(string.format("%q caseless=%s on %q from %d: %s, the plain search %s", p,
              tostring(caseless), s, from, got, want))
          end
        end
      end
    end
  end
end
)");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "");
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

// The flush in the timer walks the listed counters a slice at a time (the
// worker serves requests between slices) and still writes every one of
// them; it never asks for all keys at once once the list exists.
TEST(PolicyEngine, FlushInSlicesWritesEveryListedCounter) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  auto out = RunWithEngine("{}", R"(
data["ix:seeded"] = true
for i = 1, 3000 do
  local u = "/u" .. i
  data["su:c:" .. u] = i
  data["su:s:" .. u] = 10 * i
  data["su:t:" .. u] = 0.5
  data["su:st:" .. u .. ":200"] = i
  dict:rpush("ix:keys", "su:c:" .. u)
  dict:rpush("ix:keys", "su:st:" .. u .. ":200")
end
-- Listed twice (evicted and made again), and listed with its counter gone.
dict:rpush("ix:keys", "su:c:/u7")
dict:rpush("ix:keys", "su:c:/evicted")
function dict:get_keys() error("the flush asked for every key") end
local yields, pieces, late = 0, {}, 0
ngx.get_phase = function() return "timer" end
ngx.sleep = function()
  yields = yields + 1
  -- A request served between two slices makes a new counter and lists it.
  late = late + 1
  data["su:c:/late" .. late] = 1
  dict:rpush("ix:keys", "su:c:/late" .. late)
end
engine.build_snapshot(dict, function(p) pieces[#pieces + 1] = p end)
local listed, dups, late_listed = {}, 0, 0
for _, k in ipairs(dict.lists["ix:keys"]) do
  if listed[k] then dups = dups + 1 end
  listed[k] = true
  if k:find("^su:c:/late") then late_listed = late_listed + 1 end
end
io.write(string.format("%d %d %d %d %d %d %s\n", yields, #pieces, late, late_listed, dups,
  #dict.lists["ix:keys"], tostring(listed["su:c:/evicted"] or false)))
io.write(table.concat(pieces))
)");
  ASSERT_TRUE(out) << out.error().message();
  auto nl = out->find('\n');
  ASSERT_NE(nl, std::string::npos) << *out;
  int yields = 0, pieces = 0, late = 0, late_listed = 0, dups = 0, listed = 0;
  char evicted[8] = {};
  ASSERT_EQ(std::sscanf(out->substr(0, nl).c_str(), "%d %d %d %d %d %d %7s", &yields, &pieces,
                        &late, &late_listed, &dups, &listed, evicted),
            7)
      << out->substr(0, nl);
  EXPECT_GT(yields, 5);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(late_listed, late);
  EXPECT_EQ(dups, 0);
  EXPECT_EQ(listed, 6000 + late);
  EXPECT_STREQ(evicted, "false");
  auto j = json::Parse(out->substr(nl + 1));
  ASSERT_TRUE(j) << out->substr(nl + 1, 200);
  const Json& uri = (*j)["summary"]["uri"];
  EXPECT_FALSE(uri.contains("/evicted"));
  for (int i = 1; i <= 3000; ++i) {
    std::string u = "/u" + std::to_string(i);
    ASSERT_TRUE(uri.contains(u)) << u;
    EXPECT_EQ(uri[u],
              Json::parse(fmt::format(
                  R"({{"count":{0},"size":{1},"time":0.5,"status":{{"200":{0}}}}})", i, 10 * i)))
        << u;
  }
}

// A dictionary kept across a reload from an engine that listed nothing: the
// first flush lists its counters once, and the next one finds them listed.
TEST(PolicyEngine, FirstFlushListsCountersMadeBefore) {
  if (!HaveLuajit()) GTEST_SKIP() << "luajit is not installed";
  auto out = RunWithEngine(R"({["su:c:/a"] = 2, ["su:s:/a"] = 5, ["su:st:/a:404"] = 2,
                               ["ev:rate:rl"] = 1, ["g:host:h:count"] = 1, ["g:read"] = 9})",
                           R"(
local first = engine.build_snapshot(dict)
function dict:get_keys() error("the flush asked for every key") end
local second = engine.build_snapshot(dict)
io.write(first == second and "same\n" or "differ\n", #dict.lists["ix:keys"], "\n", second)
)");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(*out, ::testing::StartsWith("same\n4\n")) << *out;
  auto j = json::Parse(out->substr(out->find('{')));
  ASSERT_TRUE(j) << *out;
  EXPECT_EQ((*j)["summary"]["uri"],
            Json::parse(R"({"/a":{"count":2,"size":5,"time":0,"status":{"404":2}}})"));
  EXPECT_EQ((*j)["events"]["rate_limited_total"], Json::parse(R"({"rl":1})"));
  EXPECT_EQ((*j)["status"]["requests_total_by_host"], Json::parse(R"({"h":{}})"));
}

}  // namespace
}  // namespace nv::nginxrender
