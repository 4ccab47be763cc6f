-- The request-time half of the node's nginx policy: matchers, scheme lock,
-- redirects, rewrites, filters, browser verification, rate limits, the
-- anti-DDoS gate, dynamic proxy and static selection, counting, the events
-- log and the summary snapshot. The renderer fills the four settings below.
local cjson = require("cjson.safe")

local ngx = ngx
local type = type
local pairs = pairs
local ipairs = ipairs
local tostring = tostring
local tonumber = tonumber
local str_find = string.find
local str_sub = string.sub
local str_lower = string.lower
local str_format = string.format
local str_byte = string.byte
local math_floor = math.floor
local concat = table.concat

local _M = {}

_M.policy_path = "__POLICY_PATH__"
_M.summary_path = "__SUMMARY_PATH__"
_M.events_path = "__EVENTS_PATH__"
_M.flush_interval = __FLUSH_INTERVAL__

-- The events log is rotated once (to "<path>.1") when a line would take it
-- past this size, so a flood of blocked requests cannot fill the disk.
_M.events_max_bytes = 67108864

-- Mixed into the browser-verification digest.
local BV_MARKER = "nv"
local BV_COOKIE = "norvale_verify"

-- The decoded policy of this configuration generation; empty turns every
-- feature off.
local policy = {}
-- Whether any site is under the anti-DDoS gate. Which requests the gate
-- sees is decided by the server block that serves them: the renderer sets
-- $norvale_pow_gate to "1" in the blocks of protected sites, so a block's
-- default-server catch, unknown hosts and wildcard names are gated alike.
local any_protected = false
-- The summary switches, read once per load.
local count_requests = false
local count_by_host = false
-- Whether access() may set a collect name for the log phase to read.
local collect_in_log = false
local compile_features
-- Key of the browser-verification HMAC, fixed per generation.
local bv_key = ""

local function dict_status()
  return ngx.shared.norvale_status
end

local function dict_rate()
  return ngx.shared.norvale_ratelimit
end

-- cjson maps JSON null to a sentinel that is truthy and indexable only by
-- accident; absent and null members must read alike, so nulls are removed
-- (array slots included, keeping the remaining order).
local function strip_nulls(v)
  if type(v) ~= "table" then
    return v
  end
  local n = #v
  if n > 0 then
    local out = {}
    for i = 1, n do
      local e = v[i]
      if e ~= cjson.null then
        out[#out + 1] = strip_nulls(e)
      end
    end
    return out
  end
  for k, e in pairs(v) do
    if e == cjson.null then
      v[k] = nil
    else
      v[k] = strip_nulls(e)
    end
  end
  return v
end

local function is_true(v)
  return v == true
end

local function tbl(v)
  if type(v) == "table" then
    return v
  end
  return nil
end

local function nonempty_text(v)
  return type(v) == "string" and v ~= ""
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then
    return nil
  end
  local data = f:read("*a")
  f:close()
  return data
end

local function to_hex(s)
  return (s:gsub(".", function(c)
    return str_format("%02x", str_byte(c))
  end))
end

local function any_site_protected(p)
  local sites = tbl(p.sites)
  local items = sites and tbl(sites.items) or {}
  for _, site in ipairs(items) do
    if type(site) == "table" and is_true(site.enable) and is_true(site.ddos_protection) then
      return true
    end
  end
  return false
end

-- The verification key: the policy's anti-DDoS secret when there is one,
-- else a random key made once per nginx start and kept in the shared
-- dictionary so that every worker and every later generation agree.
local function load_bv_key(p)
  local ad = tbl(p.anti_ddos)
  if ad and nonempty_text(ad.secret) then
    return ad.secret
  end
  local dict = dict_status()
  if not dict then
    return ""
  end
  local key = dict:get("bv:key")
  if type(key) == "string" and key ~= "" then
    return key
  end
  local raw
  local f = io.open("/dev/urandom", "rb")
  if f then
    raw = f:read(32)
    f:close()
  end
  if not raw or #raw < 32 then
    raw = tostring(ngx.now()) .. tostring(math.random()) .. tostring(math.random())
  end
  key = to_hex(raw)
  local ok = dict:add("bv:key", key)
  if not ok then
    local other = dict:get("bv:key")
    if type(other) == "string" and other ~= "" then
      key = other
    end
  end
  return key
end

function _M.init()
  math.randomseed(ngx.time())
  policy = {}
  local data = read_file(_M.policy_path)
  if data then
    local decoded = cjson.decode(data)
    if type(decoded) == "table" then
      policy = strip_nulls(decoded)
    end
  end
  any_protected = any_site_protected(policy)
  bv_key = load_bv_key(policy)
  local summary = tbl(policy.summary)
  count_requests = summary ~= nil and is_true(summary.request_enable)
  count_by_host = summary ~= nil and is_true(summary.with_host)
  compile_features(policy)
end

-- Matchers ---------------------------------------------------------------

-- A pattern that fails to run (it does not compile, or its match goes past
-- the match limit) makes its condition unknown (nil), never a silent
-- non-match; each failing pattern is logged at most once a minute per
-- worker, so a flood of such requests cannot flood the log.
local regex_logged = {}

local function regex_failed(pattern, err)
  local now = ngx.now()
  local last = regex_logged[pattern]
  if not last or now - last >= 60 then
    regex_logged[pattern] = now
    ngx.log(ngx.ERR, "norvale: regex ", cjson.encode(pattern), " failed: ", tostring(err))
  end
end

-- The matching budget. Whatever the policy, one request may spend only so
-- much of its worker's time on matching: a pattern that backtracks or must
-- be compiled again, a long value searched for in a long one, a value
-- repeated hundreds of times and thousands of cheap rules all draw on the
-- same budget. Past it every condition still to be tested is unknown, as if
-- its pattern had failed: a blocking filter rule then blocks, any other
-- rule does not match.
--
-- The budget counts the worker thread's CPU time, which stands still while
-- the system has the worker put aside: a busy node does not spend a
-- harmless request's budget, so every stretch between two readings counts
-- in full but for the trace compiler's time in it (below). The clock is
-- read before and after every test whose cost grows with its input (a
-- pattern run, which may compile the pattern too; a search in a value
-- longer than SMALL_TARGET) and after every CHECK_EVERY other tests, each of
-- which costs a small fixed amount; a request thus overruns its budget by
-- at most one test, and its matching costs at most a few costly tests more
-- than its budget. The budget leaves a harmless request with hundreds of
-- values (about half a millisecond here) room for a machine many times
-- slower or busier; a hostile one costs the worker a few milliseconds, not
-- the hundreds it would without it.
_M.match_budget_us = 5000
local CHECK_EVERY = 64
local SMALL_TARGET = 256

-- The request being served (resty.core's handle of it). Outside nginx (the
-- engine's own tests load it under plain luajit) there is none.
local get_request
do
  local ok, base = pcall(require, "resty.core.base")
  get_request = ok and base.get_request or function() return nil end
end

-- Microseconds of the worker thread's CPU time. The C function is declared
-- under a name of the engine's own, so that no other Lua module's
-- declaration of it can clash. A stretch counts at most 1 / stretch_share
-- of the budget: one longer than that is a single costly test, which then
-- leaves the request a few more at most, or a worker's one-off warming up
-- (a collection of garbage, its first pattern runs), which must not cost a
-- harmless request its budget. A search in a long value is timed alone and
-- counts in full: it is the request's own work, however long, and no
-- worker's warming up. Where the CPU clock cannot be read, the monotonic
-- clock stands in, and a long stretch is mostly a worker put aside: the
-- share is smaller, and a search counts no more than any other stretch.
local stretch_share = 4
local cpu_clock = false
local clock_us
do
  local CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID = 1, 3
  local ffi = require("ffi")
  local ok = pcall(ffi.cdef, [[
    struct nv_policy_timespec { long tv_sec; long tv_nsec; };
    int nv_policy_clock_gettime(int clock_id, struct nv_policy_timespec *tp) __asm__("clock_gettime");
  ]])
  local C = ffi.C
  local ts = ok and ffi.new("struct nv_policy_timespec")
  local function usable(id)
    local called, rc = pcall(function() return C.nv_policy_clock_gettime(id, ts) end)
    return called and rc == 0
  end
  local id = ts and (usable(CLOCK_THREAD_CPUTIME_ID) and CLOCK_THREAD_CPUTIME_ID
    or usable(CLOCK_MONOTONIC) and CLOCK_MONOTONIC)
  if id then
    clock_us = function()
      C.nv_policy_clock_gettime(id, ts)
      return tonumber(ts.tv_sec) * 1e6 + tonumber(ts.tv_nsec) * 1e-3
    end
  else
    -- nginx's own clock, brought up to date: to the millisecond.
    local update_time = ngx.update_time
    clock_us = function()
      update_time()
      return ngx.now() * 1e6
    end
  end
  if id ~= CLOCK_THREAD_CPUTIME_ID then
    stretch_share = 16
  else
    cpu_clock = true
  end
end

-- Microseconds the trace compiler has spent so far (LuaJIT calls back at
-- every start, stop and abort of a trace). Compiling the engine's own code
-- is no work of the request's: it comes with the first requests a worker
-- serves, and counted it would spend a harmless request's budget. A request
-- has at most COMPILE_EXCUSED_MAX of it left out, so that one that keeps
-- the compiler busy cannot earn an unbounded run.
local compile_us = 0
local COMPILE_EXCUSED_MAX = 8 * _M.match_budget_us
do
  local ok, jit_lib = pcall(require, "jit")
  if ok and type(jit_lib) == "table" and type(jit_lib.attach) == "function" then
    local started = false
    pcall(jit_lib.attach, function(what)
      if what == "start" then
        started = clock_us()
      elseif started and (what == "stop" or what == "abort") then
        compile_us = compile_us + (clock_us() - started)
        started = false
      end
    end, "trace")
  end
end

-- The budget of the request being matched.
local b_req = nil -- the request the budget belongs to
local b_fresh = true -- set by the log phase: the next request starts anew
local b_used = 0 -- microseconds counted against the budget
local b_last = false -- the clock at its last reading in this walk; false: not read yet
local b_compiled = 0 -- the compiler's time at that reading
local b_excused = 0 -- compiler time left out of this request's budget
local b_ops = 0 -- cheap tests since the clock was last read
local b_out = false -- the budget is spent
local budget_logged = 0

-- The budget follows the request across its hooks: no hook yields between
-- begin_request() and its last matcher, and nginx runs a request's rewrite
-- and access hooks one after the other, so another request takes the
-- worker in between only where a hook yields (the gate's may), and then
-- the request starts a budget anew, at most once per hook.
local function budget_begin()
  local r = get_request()
  if r ~= b_req or b_fresh then
    b_req = r
    b_fresh = false
    b_used = 0
    b_excused = 0
    b_out = false
  end
end

-- A walk of one feature's rules. With eager the clock is read at once, else
-- at the first costly test or the first look, so that a walk of a few
-- cheap tests never reads it.
local function span_begin(eager)
  b_ops = 0
  b_last = eager and clock_us() or false
  b_compiled = compile_us
end

local function count_to(now, whole)
  local d = now - b_last
  local c = compile_us - b_compiled
  if c > 0 and b_excused < COMPILE_EXCUSED_MAX then
    if c > COMPILE_EXCUSED_MAX - b_excused then
      c = COMPILE_EXCUSED_MAX - b_excused
    end
    b_excused = b_excused + c
    d = d - c
  end
  b_compiled = compile_us
  if not (whole and cpu_clock) and d > _M.match_budget_us / stretch_share then
    d = _M.match_budget_us / stretch_share
  end
  if d > 0 then
    b_used = b_used + d
  end
  b_last = now
end

local function span_end()
  if b_last then
    count_to(clock_us())
    b_last = false
  end
end

local function budget_spent()
  b_out = true
  local now = ngx.now()
  if now - budget_logged >= 60 then
    budget_logged = now
    ngx.log(ngx.ERR, "norvale: a request to ", tostring(ngx.var.host), " spent the matching budget of ",
      _M.match_budget_us, " us; its untested conditions count as failed patterns")
  end
  return true
end

-- Reads the clock before a costly test, when this walk has not yet.
local function clock_on()
  if not b_last then
    b_last = clock_us()
    b_compiled = compile_us
  end
end

-- Whether the budget is spent; reads the clock.
local function look()
  b_ops = 0
  local now = clock_us()
  if not b_last then
    b_last = now
    b_compiled = compile_us
    return false
  end
  count_to(now)
  if b_used >= _M.match_budget_us then
    return budget_spent()
  end
  return false
end

-- Operators, resolved once per load. Each takes the condition's value and
-- the target, and gives true, false, or nil when it could not tell (its
-- pattern failed, or the budget is spent).
local function op_eq(value, target)
  return target ~= nil and target == value
end

local function op_ne(value, target)
  return target == nil or target ~= value
end

local function op_contains(value, target)
  return type(target) == "string" and type(value) == "string" and str_find(target, value, 1, true) ~= nil
end

local function op_exist(_, target)
  return target ~= nil
end

local function op_nexist(_, target)
  return target == nil
end

local function op_never()
  return false
end

local re_find = ngx.re and ngx.re.find

-- One run of an unanchored pattern tries every starting point of the
-- value, and the match limit holds per starting point: a run could cost the
-- value's length times the limit, tens of milliseconds for a long value and
-- milliseconds for a short one. Each value is therefore first searched with
-- a per-start limit scaled to its length, so that the whole run stays within
-- about RUN_STEPS counted steps (tens of microseconds). A value that search
-- cannot decide is then tried one starting point at a time, each run
-- anchored there and bounded by the full limit, with the budget looked at
-- every few of them: past the budget the condition is unknown, as for a
-- failed pattern. Those runs, and the first search of a value longer than
-- SMALL_TARGET, go without the JIT, which does not count the steps of a
-- repeated single character against the limit: with it, a run of a pattern
-- such as "a.*b" over a long value would scan the rest of the value from
-- every starting point uncounted.
--
-- A first search of a short value (up to SMALL_TARGET bytes) of a pattern in
-- nginx's cache counts as PATTERN_OPS cheap tests (the clock costs about as
-- much as such a run); any other run, which may scan a long value or compile
-- its pattern anew, is timed.
local PATTERN_OPS = 16
local REGEX_CACHE_ENTRIES = 1024 -- nginx's lua_regex_cache_max_entries default
local patterns_beyond_cache = false
local RUN_STEPS = 16384
local SCALED_MIN = 16
local SCALED_MAX = 256
local STARTS_PER_LOOK = 4
local LIMIT_HIT = "pcre_exec() failed: -8"
-- pattern -> { [per-start limit] = the pattern under that limit }
local scaled_patterns = {}

local function scaled_limit(len)
  local limit = SCALED_MAX
  while limit > SCALED_MIN and limit * len > RUN_STEPS do
    limit = limit / 2
  end
  return limit
end

local function scaled_pattern(value, len)
  local limit = scaled_limit(len)
  local variants = scaled_patterns[value]
  if not variants then
    variants = {}
    scaled_patterns[value] = variants
  end
  local p = variants[limit]
  if not p then
    p = "(*LIMIT_MATCH=" .. limit .. ")" .. value
    variants[limit] = p
  end
  return p
end

local start_ctx = { pos = 1 }

-- The pattern as run from a later starting point. \G holds where the run
-- starts, which for the whole search is the value's start only: run from a
-- later point it must stay there, as \A does. Escapes, quoted text and
-- character classes are passed over as they are.
local held_patterns = {}

local function held_to_start(value)
  local held = held_patterns[value]
  if held then
    return held
  end
  if not str_find(value, "\\G", 1, true) then
    held_patterns[value] = value
    return value
  end
  local out, i, n, in_class = {}, 1, #value, false
  while i <= n do
    local c = str_sub(value, i, i)
    if c == "\\" then
      local e = str_sub(value, i + 1, i + 1)
      if e == "Q" then
        local stop = str_find(value, "\\E", i + 2, true)
        local j = stop and stop + 1 or n
        out[#out + 1] = str_sub(value, i, j)
        i = j + 1
      else
        out[#out + 1] = (e == "G" and not in_class) and "\\A" or (c .. e)
        i = i + 2
      end
    else
      if c == "[" and not in_class then
        in_class = true
        out[#out + 1] = c
        i = i + 1
        -- A ] first in a class, after an optional ^, is one of its members.
        if str_sub(value, i, i) == "^" then
          out[#out + 1] = "^"
          i = i + 1
        end
        if str_sub(value, i, i) == "]" then
          out[#out + 1] = "]"
          i = i + 1
        end
      else
        if c == "]" then
          in_class = false
        end
        out[#out + 1] = c
        i = i + 1
      end
    end
  end
  held = table.concat(out)
  held_patterns[value] = held
  return held
end

-- Every starting point in turn, the value's end included (a pattern may
-- match the empty text there), until one matches, one fails, or the budget
-- is spent (nil, nil with b_out set).
local function run_each_start(target, value)
  local n = #target
  value = held_to_start(value)
  for s = 1, n + 1 do
    start_ctx.pos = s
    local from, _, err = re_find(target, value, "isoa", start_ctx)
    if from or err then
      return from, err
    end
    if s % STARTS_PER_LOOK == 0 and look() then
      return nil, nil
    end
  end
  return nil, nil
end

local function run_pattern(target, value)
  clock_on()
  local len = #target
  local from, _, err = re_find(target, scaled_pattern(value, len), len > SMALL_TARGET and "iso" or "ijso")
  if err == LIMIT_HIT then
    if look() then
      return nil, nil
    end
    from, err = run_each_start(target, value)
    look()
  elseif patterns_beyond_cache or len > SMALL_TARGET then
    look()
  else
    b_ops = b_ops + PATTERN_OPS
    if b_ops >= CHECK_EVERY then
      look()
    end
  end
  return from, err
end

-- Whether the pattern is found in the target: nil when that cannot be told
-- (the pattern failed, or the budget ran out before an answer).
local function pattern_found(value, target)
  local from, err = run_pattern(target, value)
  if err then
    regex_failed(value, err)
    return nil
  end
  if from == nil and b_out then
    return nil
  end
  return from ~= nil
end

local function op_regex(value, target)
  if b_out then
    return nil
  end
  if type(target) ~= "string" or type(value) ~= "string" then
    return false
  end
  return pattern_found(value, target)
end

local function op_nregex(value, target)
  if b_out then
    return nil
  end
  if type(target) ~= "string" or type(value) ~= "string" then
    return true
  end
  local found = pattern_found(value, target)
  if found == nil then
    return nil
  end
  return not found
end

-- A pattern that does not compile, with the compiler's message: known once
-- per worker, so no request pays for compiling it again.
local broken_patterns = {}

local function op_broken(value)
  regex_failed(value, broken_patterns[value])
  return nil
end

local OPERATORS = {
  eq = op_eq,
  ne = op_ne,
  contains = op_contains,
  regex = op_regex,
  nregex = op_nregex,
  exist = op_exist,
  nexist = op_nexist,
}

local function is_pattern_op(f)
  return f == op_regex or f == op_nregex
end

-- One test of a value. A search in a long value has the clock read around
-- it; other cheap tests count towards the next look at the clock.
local function test(op, value, target)
  if op == op_regex or op == op_nregex or op == op_broken then
    return op(value, target)
  end
  if b_out then
    return nil
  end
  if op == op_contains and type(target) == "string" and #target > SMALL_TARGET then
    -- The stretch before it is closed first, so that the search's own
    -- stretch holds nothing else.
    local before = clock_us()
    if b_last then
      count_to(before)
    else
      b_last = before
      b_compiled = compile_us
    end
    local r = op(value, target)
    b_ops = 0
    count_to(clock_us(), true)
    if b_used >= _M.match_budget_us then
      budget_spent()
    end
    return r
  end
  b_ops = b_ops + 1
  if b_ops >= CHECK_EVERY and look() then
    return nil
  end
  return op(value, target)
end

-- The values of one entry (a repeated argument or header has several; one
-- satisfying value is enough). With stop, the first unknown value ends the
-- walk: the caller decides an unknown as a match.
local function test_values(op, value, vals, stop)
  if type(vals) ~= "table" then
    return test(op, value, vals)
  end
  local unknown = false
  for i = 1, #vals do
    local t = test(op, value, vals[i])
    if t then
      return true
    elseif t == nil then
      if stop then
        return nil
      end
      unknown = true
    end
  end
  if unknown then
    return nil
  end
  return false
end

-- A multi condition over entries (name -> value or list of values).
-- Unknown (nil) when no entry decides and a test could not tell; with stop,
-- at the first test that could not tell.
local function test_multi(c, entries, stop)
  local op, value = c.op, c.value
  if c.name then
    -- A name compared for equality is looked up, not searched for.
    local vals = rawget(entries, c.name)
    if c.absent then
      return vals == nil
    end
    if vals == nil then
      return false
    end
    return test_values(op, value, vals, stop)
  end
  local name_op, name_value = c.name_op, c.name_value
  local unknown = false
  if c.absent then
    for name in pairs(entries) do
      local n = test(name_op, name_value, name)
      if n then
        return false
      elseif n == nil then
        if stop then
          return nil
        end
        unknown = true
      end
    end
    if unknown then
      return nil
    end
    return true
  end
  for name, vals in pairs(entries) do
    local n = test(name_op, name_value, name)
    if n ~= false then
      local v = test_values(op, value, vals, stop)
      if n and v then
        return true
      elseif v ~= false then
        if stop then
          return nil
        end
        unknown = true
      end
    end
  end
  if unknown then
    return nil
  end
  return false
end

local EMPTY = setmetatable({}, { __newindex = function() error("read-only table") end })

local function is_space(b)
  return b == 32 or (b >= 9 and b <= 13)
end

-- The first and last index of s[i..j] without white space around it (j <
-- i when nothing is left). Walked byte by byte, so a long run of spaces
-- costs its length once, never its square.
local function trim_span(s, i, j)
  while i <= j and is_space(str_byte(s, i)) do
    i = i + 1
  end
  while j >= i and is_space(str_byte(s, j)) do
    j = j - 1
  end
  return i, j
end

-- The one reader of a Cookie header (the gate uses it too): parts split at
-- ";", white space around the name and the value dropped, parts without
-- "=" dropped, a later duplicate name wins.
local function parse_cookies(header)
  if type(header) == "table" then
    header = concat(header, ";")
  end
  if type(header) ~= "string" then
    return EMPTY
  end
  local out = {}
  local len = #header
  local from = 1
  -- The next "=" at or after from; searched again only once passed, so
  -- parts without one cost no second scan of the rest of the header.
  local eq = 0
  while from <= len do
    local semi = str_find(header, ";", from, true) or (len + 1)
    if eq and eq < from then
      eq = str_find(header, "=", from, true)
    end
    if eq and eq < semi then
      local ks, ke = trim_span(header, from, eq - 1)
      local vs, ve = trim_span(header, eq + 1, semi - 1)
      out[str_sub(header, ks, ke)] = str_sub(header, vs, ve)
    end
    from = semi + 1
  end
  return out
end
_M.parse_cookies = parse_cookies

-- The request values matchers read, each fetched from nginx (a C call, and
-- for arguments, headers and cookies a new table) at most once per handler
-- run, and only when a condition asks for it: begin_request() starts a run,
-- and no run yields between that call and its last matcher, so another
-- request cannot interleave.
local req_stamp = 0
local req_at = {}
local req_val = {}

local function begin_request()
  req_stamp = req_stamp + 1
  budget_begin()
end

local function req_var(name)
  if req_at[name] == req_stamp then
    return req_val[name]
  end
  local v = ngx.var[name]
  req_at[name] = req_stamp
  req_val[name] = v
  return v
end

local function fetch_method()
  return ngx.req.get_method()
end

local function fetch_args()
  -- All of them (0: no count limit); nginx's own request buffers bound
  -- how many a request can carry, and a rule must see the last one too.
  -- Without a query string this is an empty table, made without parsing.
  return ngx.req.get_uri_args(0)
end

local function fetch_headers()
  return ngx.req.get_headers(0)
end

local function fetch_cookies()
  return parse_cookies(req_var("http_cookie"))
end

-- The request value a condition is tested against: an nginx variable, or
-- a value computed once per run.
local function target_of(c)
  local key = c.key
  if req_at[key] == req_stamp then
    return req_val[key]
  end
  local v
  if c.fetch then
    v = c.fetch()
  else
    v = ngx.var[key]
  end
  req_at[key] = req_stamp
  req_val[key] = v
  return v
end

-- The conditions a matcher may hold, in the order they are tried: the
-- policy's key, the request value (an nginx variable, or computed when
-- fetch is given), and whether it holds several entries.
local CONDITIONS = {
  { cond = "uri", key = "uri" },
  { cond = "ip", key = "remote_addr" },
  { cond = "user_agent", key = "http_user_agent" },
  { cond = "referer", key = "http_referer" },
  { cond = "host", key = "host" },
  { cond = "method", key = "method", fetch = fetch_method },
  { cond = "args", key = "args_table", fetch = fetch_args, multi = true },
  { cond = "header", key = "headers", fetch = fetch_headers, multi = true },
  { cond = "cookie", key = "cookies", fetch = fetch_cookies, multi = true },
}

-- Pattern compilation is checked once per worker (init_worker); patterns
-- that fail are marked here.
local compiled_patterns = {}

local function resolve_op(name, value)
  local f = OPERATORS[name]
  if not f then
    return op_never
  end
  if is_pattern_op(f) and type(value) == "string" then
    compiled_patterns[value] = true
  end
  return f
end

-- A matcher as requests test it, made once per load: its present
-- conditions in order, each with its operators resolved; an equality test
-- of names becomes a lookup.
local function compile_matcher(m)
  local out = { n = 0 }
  for _, spec in ipairs(CONDITIONS) do
    local cond = m[spec.cond]
    if cond then
      local c = { key = spec.key, fetch = spec.fetch, multi = spec.multi }
      if type(cond) ~= "table" then
        -- Not a condition: always true, as it always was.
        c.always = true
      else
        c.op = resolve_op(cond.operator, cond.value)
        c.value = cond.value
        if spec.multi then
          c.name_op = resolve_op(cond.name_operator, cond.name_value)
          c.name_value = cond.name_value
          c.absent = cond.operator == "nexist"
          if cond.name_operator == "eq" and type(cond.name_value) == "string" then
            c.name = cond.name_value
          end
        end
      end
      out.n = out.n + 1
      out[out.n] = c
    end
  end
  return out
end

-- cm: a compiled matcher, or false for a rule whose matcher is absent
-- (which matches every request). true, false, or nil when no condition is
-- false and one could not tell. With stop (an unknown decides as a match),
-- a multi condition ends at its first unknown.
local function matcher_matches(cm, stop)
  if not cm then
    return true
  end
  local unknown = false
  for i = 1, cm.n do
    local c = cm[i]
    local r
    if c.always then
      r = true
    elseif c.multi then
      r = test_multi(c, target_of(c), stop)
    else
      r = test(c.op, c.value, target_of(c))
    end
    if r == false then
      return false
    elseif r == nil then
      unknown = true
    end
  end
  if unknown then
    return nil
  end
  return true
end

-- A feature's rules as requests walk them, made once per load: the enabled
-- rules in order, each with its compiled matcher (false: none, matches
-- all), its position in the policy's list, and whether a matcher left
-- unknown decides the rule (on_unknown) or counts as not matching.
local function compile_rules(rules, matchers, compiled, on_unknown)
  local list = { rules = {}, matchers = {}, positions = {}, decides = {}, n = 0 }
  for i, rule in ipairs(tbl(rules) or {}) do
    if type(rule) == "table" and is_true(rule.enable) then
      local m = false
      if matchers then
        local found = matchers[rule.matcher]
        if type(found) == "table" then
          m = compiled[found]
          if not m then
            m = compile_matcher(found)
            compiled[found] = m
          end
        end
      end
      local n = list.n + 1
      list.n = n
      list.rules[n] = rule
      list.matchers[n] = m
      list.positions[n] = i
      list.decides[n] = on_unknown ~= nil and on_unknown(rule) == true
    end
  end
  return list
end

local NO_RULES = compile_rules(nil)

-- The rules of a feature that is on, else none.
local function feature_rules(feature, matchers, compiled, on_unknown)
  local f = tbl(feature)
  if not f or not is_true(f.enable) then
    return NO_RULES
  end
  return compile_rules(f.rules, matchers, compiled, on_unknown)
end

-- The first rule of a list whose matcher matches, and its position. A
-- matcher left unknown decides its rule when the list says so, else counts
-- as not matching. The walk is one span of the request's budget.
local function deciding(list)
  local n = list.n
  if n == 0 then
    return nil
  end
  local ms, decides = list.matchers, list.decides
  span_begin()
  for i = 1, n do
    local d = decides[i]
    local r = matcher_matches(ms[i], d)
    if r or (r == nil and d) then
      span_end()
      return list.rules[i], list.positions[i]
    end
  end
  span_end()
  return nil
end

-- A blocking filter rule whose pattern failed blocks: an attacker who can
-- make a pattern fail (a match past the limit) must not slip past it.
local function blocks(rule)
  return rule.action ~= "accept"
end

local rules_scheme_lock, rules_redirects, rules_rewrites = NO_RULES, NO_RULES, NO_RULES
local rules_filter, rules_bv, rules_rate, rules_static = NO_RULES, NO_RULES, NO_RULES, NO_RULES
local rules_collect, rules_proxy = NO_RULES, NO_RULES
local any_rewrite_feature = false
-- Whether a rule can hand a request over to a named location, so that the
-- hooks must look at the exec flag at all.
local can_hand_over = false

compile_features = function(p)
  local matchers = tbl(p.matchers)
  local compiled = {}
  compiled_patterns = {}
  rules_scheme_lock = feature_rules(p.scheme_lock, matchers, compiled)
  rules_redirects = feature_rules(p.redirects, matchers, compiled)
  rules_rewrites = feature_rules(p.uri_rewrites, matchers, compiled)
  rules_filter = feature_rules(p.filter, matchers, compiled, blocks)
  rules_bv = feature_rules(p.browser_verify, matchers, compiled)
  rules_rate = feature_rules(p.rate_limits, matchers, compiled)
  rules_static = feature_rules(p.static_files, matchers, compiled)
  local summary = tbl(p.summary)
  if summary and is_true(summary.request_enable) and is_true(summary.collect_enable) then
    rules_collect = compile_rules(summary.collect_rules, matchers, compiled)
  else
    rules_collect = NO_RULES
  end
  local proxy = tbl(p.proxy)
  if proxy and is_true(proxy.enable) then
    rules_proxy = compile_rules(proxy.rules, matchers, compiled)
  else
    rules_proxy = NO_RULES
  end
  any_rewrite_feature = rules_scheme_lock.n > 0 or rules_redirects.n > 0 or rules_rewrites.n > 0
  collect_in_log = rules_collect.n > 0
  can_hand_over = rules_proxy.n > 0 or rules_static.n > 0
end

-- Marks the conditions whose pattern does not compile, once per worker
-- (each worker compiles and caches its own patterns).
local function check_patterns()
  local broken = {}
  local count = 0
  for pattern in pairs(compiled_patterns) do
    count = count + 1
    local _, _, err = re_find("", pattern, "ijso")
    if err then
      broken[pattern] = err
    end
  end
  broken_patterns = broken
  -- Redirect patterns and other modules share the cache: past half of it,
  -- a run may well compile its pattern again.
  -- Each pattern has a form per scaled limit that values of the usual
  -- lengths meet, and its anchored form.
  patterns_beyond_cache = count * 4 > REGEX_CACHE_ENTRIES / 2
  if next(broken) == nil then
    return
  end
  local seen = {}
  local function mark(list)
    for i = 1, list.n do
      local cm = list.matchers[i]
      if cm and not seen[cm] then
        seen[cm] = true
        for j = 1, cm.n do
          local c = cm[j]
          if c.op and is_pattern_op(c.op) and broken[c.value] then
            c.op = op_broken
          end
          if c.name_op and is_pattern_op(c.name_op) and broken[c.name_value] then
            c.name_op = op_broken
          end
        end
      end
    end
  end
  for _, list in ipairs({ rules_scheme_lock, rules_redirects, rules_rewrites, rules_filter, rules_bv,
      rules_rate, rules_static, rules_collect, rules_proxy }) do
    mark(list)
  end
end

-- Counting and events ----------------------------------------------------

local function incr(key, by)
  local dict = dict_status()
  if dict then
    dict:incr(key, by, 0)
  end
end

-- Counters whose names the snapshot cannot know beforehand (per URI, host,
-- matcher or collect name) are listed here when their first increment
-- creates them, so that a flush walks this list a slice at a time instead
-- of taking every key of the dictionary under its lock in one call. A
-- counter evicted and created again is listed again; the flush drops
-- repeats and names whose counter is gone.
local INDEX_KEY = "ix:keys"
local INDEX_SEEDED = "ix:seeded"

local function count_listed(key)
  local dict = dict_status()
  if dict and dict:incr(key, 1, 0) == 1 then
    dict:rpush(INDEX_KEY, key)
  end
end

local function with_host()
  local s = tbl(policy.summary)
  return s ~= nil and is_true(s.with_host)
end

local function append_event_line(line)
  local path = _M.events_path
  local f = io.open(path, "a")
  if not f then
    return
  end
  local size = f:seek("end") or 0
  if size > 0 and size + #line > _M.events_max_bytes then
    -- One worker at a time rotates, after checking that no other one has
    -- just done so; a worker that finds the rotation busy appends anyway,
    -- so the file can pass the cap by at most a few lines.
    local rate = dict_rate()
    if not rate or rate:add("ev:rotate", true, 1) then
      f:close()
      local cur = io.open(path, "a")
      local cur_size = cur and cur:seek("end") or 0
      if cur then
        cur:close()
      end
      if cur_size + #line > _M.events_max_bytes then
        os.rename(path, path .. ".1")
      end
      if rate then
        rate:delete("ev:rotate")
      end
      f = io.open(path, "a")
      if not f then
        return
      end
    end
  end
  f:write(line)
  f:close()
end

local function record_event(kind, rule)
  local host = ngx.var.host or ""
  if kind == "filter" then
    count_listed("ev:filter:" .. rule)
    incr("ev:waf", 1)
    if with_host() and host ~= "" then
      count_listed("ev:filter:h:" .. host .. ":" .. rule)
      count_listed("ev:waf:h:" .. host)
    end
  elseif kind == "rate" then
    count_listed("ev:rate:" .. rule)
  elseif kind == "browser_verify" then
    incr("ev:bv", 1)
  elseif kind == "anti_ddos_challenge" then
    incr("ev:ad:chal", 1)
  elseif kind == "anti_ddos_verified" then
    incr("ev:ad:ver", 1)
  elseif kind == "anti_ddos_rate_limited" then
    incr("ev:ad:rl", 1)
  end
  if _M.events_path == "" then
    return
  end
  local line = cjson.encode({
    ts = ngx.time(),
    kind = kind,
    rule = rule,
    uri = ngx.var.uri or "",
    ip = ngx.var.remote_addr or "",
    host = host,
  })
  if line then
    append_event_line(line .. "\n")
  end
end

local function rule_name(rule)
  if type(rule.matcher) == "string" then
    return rule.matcher
  end
  return ""
end

-- Answers with the status and, when the policy has it, the named response.
local function respond(code, response_name)
  code = tonumber(code)
  local responses = tbl(policy.responses)
  local resp = responses and type(response_name) == "string" and tbl(responses[response_name])
  ngx.status = code
  if resp then
    if type(resp.content_type) == "string" then
      ngx.header["Content-Type"] = resp.content_type
    end
    ngx.say(type(resp.body) == "string" and resp.body or "")
    return ngx.exit(code)
  end
  return ngx.exit(code)
end

local function percent(c)
  return str_format("%%%02X", str_byte(c))
end

-- A decoded path ($uri) as it may stand in a URL: every byte but the
-- unreserved characters and the path's own delimiters is percent-encoded,
-- so a decoded "%", "?", "#", quote or angle bracket stays part of the path.
local function escape_path(path)
  return (path:gsub("[^A-Za-z0-9%-%._~!%$&%(%)%*%+,;=:@/]", percent))
end

-- Every redirect the engine answers goes out through here: bytes that no
-- URL holds raw (controls, space, quotes, angle brackets, backslash, ^, `,
-- braces, |, and all outside ASCII) are percent-encoded; "%", "?" and "#"
-- stay as the policy's targets use them.
local function send_redirect(url)
  return ngx.redirect((url:gsub("[%c \"'<>\\%^`{|}\128-\255]", percent)), 302)
end

local function with_query(url)
  local args = ngx.var.args
  if args ~= nil and args ~= "" then
    return url .. "?" .. args
  end
  local req = ngx.var.request_uri
  if req and str_sub(req, -1) == "?" then
    return url .. "?"
  end
  return url
end

-- The new path of a redirect or rewrite rule. The replacement draws on the
-- request's matching budget like a matcher's pattern, and a spent budget
-- leaves the path as a failed pattern does.
local function target_path(rule, uri)
  local to = type(rule.to_uri) == "string" and rule.to_uri or ""
  if nonempty_text(rule.replace_re) then
    if b_out then
      return uri
    end
    -- The path is searched under a per-start limit scaled to its length,
    -- as a matcher's first search is: a path that search cannot decide
    -- stays as it is.
    span_begin(true)
    local out, _, err = ngx.re.gsub(uri, scaled_pattern(rule.replace_re, #uri), to, "jo")
    look()
    span_end()
    if out == nil then
      regex_failed(rule.replace_re, err)
      return uri
    end
    return out
  end
  return to
end

-- Rewrite phase ----------------------------------------------------------

-- A request the engine handed to a named location carries the exec flag;
-- only a policy that can hand over needs to look for it.
local function handed_over(var)
  if not can_hand_over then
    return false
  end
  local exec_flag = var.norvale_exec_flag
  return exec_flag ~= nil and exec_flag ~= ""
end

function _M.rewrite()
  if not any_rewrite_feature then
    return
  end
  local var = ngx.var
  if handed_over(var) then
    return
  end
  begin_request()
  local lock = deciding(rules_scheme_lock)
  if lock then
    local scheme = lock.scheme
    if type(scheme) == "string" and scheme ~= "none" and scheme ~= var.scheme
      and scheme ~= var.http_x_forwarded_proto then
      return send_redirect(with_query(scheme .. "://" .. (var.host or "") .. escape_path(var.uri)))
    end
  end
  local uri = req_var("uri")
  local redirect = deciding(rules_redirects)
  if redirect then
    local to = target_path(redirect, uri)
    if to ~= uri then
      if str_sub(to, 1, 4) ~= "http" then
        to = var.scheme .. "://" .. (var.host or "") .. to
      end
      return send_redirect(with_query(to))
    end
  end
  local rewrite = deciding(rules_rewrites)
  if rewrite then
    local to = target_path(rewrite, uri)
    if to ~= uri and to ~= "" then
      ngx.req.set_uri(to, false)
    end
  end
end

-- Access phase -----------------------------------------------------------

local function difficulty_for_request()
  local ad = tbl(policy.anti_ddos) or {}
  local d = type(ad.difficulty) == "number" and ad.difficulty or 3
  if is_true(ad.under_attack_mode) and d < 5 then
    d = 5
  end
  if is_true(ad.auto_protection) then
    local rate = dict_rate()
    local seen = 0
    if rate then
      local n = rate:incr("ad:rps:" .. ngx.time(), 1, 0, 2)
      if n then
        seen = n - 1
      end
    end
    local threshold = type(ad.auto_threshold_rps) == "number" and ad.auto_threshold_rps or 100
    if seen >= threshold then
      d = d + 2
    elseif seen >= math_floor(threshold / 2) then
      d = d + 1
    end
    if d > 7 then
      d = 7
    end
  end
  return d
end

local gatekeeper

local function anti_ddos_gate()
  if not any_protected then
    return
  end
  if ngx.var.norvale_pow_gate ~= "1" then
    return
  end
  local d = difficulty_for_request()
  if not gatekeeper then
    local ok, mod = pcall(require, "pow_gatekeeper")
    if not ok or type(mod) ~= "table" then
      ngx.log(ngx.ERR, "norvale: pow_gatekeeper unavailable: ", tostring(mod))
      return
    end
    gatekeeper = mod
  end
  record_event("anti_ddos_challenge", "-")
  gatekeeper.check(d)
  record_event("anti_ddos_verified", "-")
end

local function bv_digest()
  local material = BV_MARKER .. (ngx.var.remote_addr or "") .. (ngx.var.http_user_agent or "")
  return to_hex(ngx.hmac_sha1(bv_key, material))
end

local function pick_node(upstream)
  local nodes = tbl(upstream.nodes) or {}
  local total = 0
  for _, node in ipairs(nodes) do
    total = total + (type(node.weight) == "number" and node.weight or 1)
  end
  local point
  if upstream.method == "ip_hash" and total > 0 then
    point = ngx.crc32_short(ngx.var.remote_addr or "") % total + 1
  elseif total >= 1 then
    point = math.random(1, math_floor(total))
  else
    return nodes[1]
  end
  for _, node in ipairs(nodes) do
    local w = type(node.weight) == "number" and node.weight or 1
    if point <= w then
      return node
    end
    point = point - w
  end
  return nodes[1]
end

function _M.access()
  local var = ngx.var
  if handed_over(var) then
    return
  end
  begin_request()

  if rules_collect.n > 0 then
    local rule = deciding(rules_collect)
    if rule and type(rule.collect_name) == "string" then
      var.norvale_collect = rule.collect_name
    end
  end

  if any_protected then
    anti_ddos_gate()
    -- The gate may have given the worker to other requests meanwhile.
    begin_request()
  end

  local filter = deciding(rules_filter)
  if filter and filter.action ~= "accept" then
    record_event("filter", rule_name(filter))
    return respond(tonumber(filter.code) or 403, filter.response)
  end

  local bv = deciding(rules_bv)
  if bv then
    local digest = bv_digest()
    local cookie = var.http_cookie
    if type(cookie) ~= "string" or not str_find(cookie, digest, 1, true) then
      record_event("browser_verify", rule_name(bv))
      ngx.header["Set-Cookie"] = BV_COOKIE .. "=" .. digest .. "; path=/"
      return send_redirect(with_query(var.scheme .. "://" .. (var.host or "") .. escape_path(var.uri)))
    end
  end

  if rules_rate.n > 0 then
    local rule, i = deciding(rules_rate)
    if rule then
      local key = "r" .. i
      for _, sep in ipairs(tbl(rule.separate) or EMPTY) do
        if sep == "ip" then
          key = key .. "-" .. (var.remote_addr or "")
        elseif sep == "uri" then
          key = key .. "-" .. (var.uri or "")
        end
      end
      local window = type(rule.window_seconds) == "number" and rule.window_seconds or 60
      local max = type(rule.max_count) == "number" and rule.max_count or 0
      local seen = 0
      local rate = dict_rate()
      if rate then
        -- One atomic step: creates the window with its expiry or counts
        -- into it, so concurrent workers never lose an increment. The first
        -- request of a window sees 0, the k-th after it sees k.
        local n = rate:incr(key, 1, 0, window)
        if n and n > 1 then
          seen = n
        end
      end
      if seen > max then
        record_event("rate", rule_name(rule))
        return respond(tonumber(rule.code) or 503, rule.response)
      end
    end
  end

  if rules_proxy.n > 0 then
    local rule = deciding(rules_proxy)
    if rule then
      local proxy = policy.proxy
      local upstreams = tbl(proxy.upstreams)
      local upstream = upstreams and type(rule.upstream) == "string" and tbl(upstreams[rule.upstream])
      if upstream and #(tbl(upstream.nodes) or {}) > 0 then
        local node = pick_node(upstream)
        if type(node) == "table" then
          local scheme = nonempty_text(node.scheme) and node.scheme or "http"
          local port = tonumber(node.port)
          if port == 443 then
            scheme = "https"
          elseif port == nil then
            port = scheme == "https" and 443 or 80
          end
          var.norvale_proxy_scheme = scheme
          var.norvale_proxy_host = type(node.host) == "string" and node.host or ""
          var.norvale_proxy_port = tostring(math_floor(port))
          var.norvale_header_host = nonempty_text(rule.proxy_host) and rule.proxy_host or (var.host or "")
          var.norvale_exec_flag = "1"
          return ngx.exec("@norvale_proxy")
        end
      end
    end
  end

  local static = deciding(rules_static)
  if static then
    var.norvale_static_root = type(static.root) == "string" and static.root or ""
    var.norvale_static_expires = nonempty_text(static.expires) and static.expires or "off"
    var.norvale_exec_flag = "1"
    return ngx.exec("@norvale_static")
  end
end

-- Balancer ---------------------------------------------------------------

function _M.balancer()
  local host = ngx.var.norvale_proxy_host
  local port = tonumber(ngx.var.norvale_proxy_port)
  if host == nil or host == "" or port == nil then
    return
  end
  -- Only a peer the configuration judged: the policy's nodes may name any
  -- address, the node's inside and a cloud's metadata service among them.
  if ngx.var.norvale_proxy_peer ~= "1" then
    ngx.log(ngx.ERR, "norvale: upstream peer ", host, ":", port, " refused: not a judged node")
    return ngx.exit(500)
  end
  local balancer = require("ngx.balancer")
  local ok, err = balancer.set_current_peer(host, port)
  if not ok then
    ngx.log(ngx.ERR, "norvale: set_current_peer failed: ", tostring(err))
    return ngx.exit(500)
  end
end

-- Log phase --------------------------------------------------------------

local gauges = { "active", "reading", "writing", "waiting" }
local gauge_vars = { "connections_active", "connections_reading", "connections_writing", "connections_waiting" }

-- A request's counts go to this worker's own tables first and reach the
-- dictionary in one batch per short period: a request then costs table
-- updates instead of a dozen dictionary steps, each under the dictionary's
-- lock that every worker contends for. Per URI (or collect name) counts
-- are kept under the bare key and get their dictionary names once per
-- batch, so a request joins no strings. The connection gauges are sampled
-- once per batch.
local PUSH_DELAY = 0.1
local pending = {}
local pending_listed = {}
-- key -> { count, bytes, seconds, { status -> count } }
local pending_uri = {}
local pending_collect = {}
local pending_gauges = nil
local push_armed = false
local push_pending

local function arm_push()
  if push_armed then
    return
  end
  local ok = ngx.timer.at(PUSH_DELAY, push_pending)
  if ok then
    push_armed = true
  else
    -- No timer to be had (shutdown, or the timer table full): write now.
    push_pending()
  end
end

local function add(key, by)
  local cur = pending[key]
  pending[key] = (cur or 0) + by
end

local function add_listed(key)
  local cur = pending[key]
  if cur then
    pending[key] = cur + 1
  else
    pending[key] = 1
    pending_listed[key] = true
  end
end

local function add_entry(map, key, status, sent, took)
  local e = map[key]
  if not e then
    map[key] = { 1, sent, took, { [status] = 1 } }
    return
  end
  e[1] = e[1] + 1
  e[2] = e[2] + sent
  e[3] = e[3] + took
  local st = e[4]
  st[status] = (st[status] or 0) + 1
end

-- Listed counters only ever grow from 1 up, so the sum equal to this
-- batch's share means the batch created the counter.
local function incr_listed(dict, key, by)
  if dict:incr(key, by, 0) == by then
    dict:rpush(INDEX_KEY, key)
  end
end

local function push_entries(dict, prefix, map)
  local c, sz, t, st = prefix .. "c:", prefix .. "s:", prefix .. "t:", prefix .. "st:"
  for key, e in pairs(map) do
    incr_listed(dict, c .. key, e[1])
    dict:incr(sz .. key, e[2], 0)
    dict:incr(t .. key, e[3], 0)
    for status, n in pairs(e[4]) do
      incr_listed(dict, st .. key .. ":" .. status, n)
    end
  end
end

-- Runs as a timer, also when the worker exits (so nothing counted is lost
-- on a reload), or directly.
push_pending = function()
  push_armed = false
  local batch, listed, g = pending, pending_listed, pending_gauges
  local uris, collects = pending_uri, pending_collect
  pending, pending_listed, pending_gauges = {}, {}, nil
  pending_uri, pending_collect = {}, {}
  local dict = dict_status()
  if not dict then
    return
  end
  if g then
    for i = 1, #gauges do
      if g[i] then
        dict:set("conn:" .. gauges[i], g[i])
      end
    end
  end
  for key, by in pairs(batch) do
    if listed[key] then
      incr_listed(dict, key, by)
    else
      dict:incr(key, by, 0)
    end
  end
  push_entries(dict, "su:", uris)
  push_entries(dict, "sc:", collects)
end

-- "g:class:<n>xx" by the status divided by 100, and "<n>xx" alone.
local class_counter = {}
local class_name = {}

local function status_class(status)
  local c = math_floor(status / 100)
  local name = class_name[c]
  if not name then
    name = tostring(c) .. "xx"
    class_name[c] = name
    class_counter[c] = "g:class:" .. name
  end
  return name, class_counter[c]
end

-- $request_time without a variable lookup: the same cached clock and
-- start time, in whole milliseconds.
local function request_seconds()
  local ms = math_floor((ngx.now() - ngx.req.start_time()) * 1000 + 0.5)
  if ms < 0 then
    return 0
  end
  return ms / 1000
end

function _M.log()
  -- The request is over: the next one starts a budget of its own, even
  -- where nginx gives it the same request structure.
  b_fresh = true
  local var = ngx.var
  if not pending_gauges then
    local g = {}
    for i = 1, #gauge_vars do
      g[i] = tonumber(var[gauge_vars[i]])
    end
    pending_gauges = g
    arm_push()
  end
  if not count_requests then
    return
  end
  local status = tonumber(ngx.status) or 0
  local class, class_key = status_class(status)
  local sent = tonumber(var.bytes_sent) or 0
  local took = request_seconds()
  add(class_key, 1)
  if status < 400 then
    add("g:success", 1)
  end
  add("g:read", tonumber(var.request_length) or 0)
  add("g:write", sent)
  add("g:time", took)
  local host = ""
  if count_by_host then
    host = var.host or ""
    if host ~= "" then
      add_listed("g:host:" .. host .. ":count")
      add_listed("g:host:" .. host .. ":class:" .. class)
    end
  end
  -- Only access() sets a collect name, and only when collect rules exist.
  local collect = collect_in_log and var.norvale_collect or nil
  if collect ~= nil and collect ~= "" then
    add_entry(pending_collect, collect, status, sent, took)
  elseif count_by_host then
    add_entry(pending_uri, host .. (var.uri or ""), status, sent, took)
  else
    add_entry(pending_uri, var.uri or "", status, sent, took)
  end
end

-- Summary snapshot -------------------------------------------------------

-- A JSON writer of our own: cjson writes numbers with 14 significant digits
-- and switches to exponent form for large ones, while the reader takes
-- counts as 64-bit integers. Counts are written in full decimal form.
local json_escape = cjson.encode

local function write_count(buf, v)
  v = tonumber(v) or 0
  if v ~= v or v == math.huge or v == -math.huge then
    v = 0
  end
  buf[#buf + 1] = str_format("%.0f", math_floor(v))
end

local function write_real(buf, v)
  v = tonumber(v) or 0
  if v ~= v or v == math.huge or v == -math.huge then
    v = 0
  end
  if v == math_floor(v) and v > -1e15 and v < 1e15 then
    buf[#buf + 1] = str_format("%.0f", v)
  else
    buf[#buf + 1] = str_format("%.17g", v)
  end
end

-- obj: key -> count, written as an object (empty as {}).
local function write_counts(buf, obj)
  buf[#buf + 1] = "{"
  local first = true
  for k, v in pairs(obj) do
    if not first then
      buf[#buf + 1] = ","
    end
    first = false
    buf[#buf + 1] = json_escape(k)
    buf[#buf + 1] = ":"
    write_count(buf, v)
  end
  buf[#buf + 1] = "}"
end

local function write_nested_counts(buf, obj)
  buf[#buf + 1] = "{"
  local first = true
  for k, inner in pairs(obj) do
    if not first then
      buf[#buf + 1] = ","
    end
    first = false
    buf[#buf + 1] = json_escape(k)
    buf[#buf + 1] = ":"
    write_counts(buf, inner)
  end
  buf[#buf + 1] = "}"
end

-- Set while the flush timer builds a snapshot: gives the worker back to its
-- requests every so many steps, and hands finished text to the file so the
-- snapshot is never joined into one string in a single step.
local yield_every = nil
local steps = 0
local sink = nil
local SINK_PIECES = 4096

local function maybe_yield(buf)
  if yield_every then
    steps = steps + 1
    if steps % yield_every == 0 then
      if sink and buf and #buf >= SINK_PIECES then
        sink(concat(buf))
        for i = #buf, 1, -1 do
          buf[i] = nil
        end
      end
      ngx.sleep(0)
    end
  end
end

local function write_entries(buf, obj)
  buf[#buf + 1] = "{"
  local first = true
  for k, e in pairs(obj) do
    maybe_yield(buf)
    if not first then
      buf[#buf + 1] = ","
    end
    first = false
    buf[#buf + 1] = json_escape(k)
    buf[#buf + 1] = ':{"count":'
    write_count(buf, e.count)
    buf[#buf + 1] = ',"size":'
    write_count(buf, e.size)
    buf[#buf + 1] = ',"time":'
    write_real(buf, e.time)
    buf[#buf + 1] = ',"status":'
    write_counts(buf, e.status)
    buf[#buf + 1] = "}"
  end
  buf[#buf + 1] = "}"
end

local function entry_of(map, key)
  local e = map[key]
  if not e then
    e = { count = 0, size = 0, time = 0, status = {} }
    map[key] = e
  end
  return e
end

local function starts(s, prefix)
  return str_sub(s, 1, #prefix) == prefix
end

-- Whether count_listed lists counters of this name.
local listed_prefixes = { "ev:filter:", "ev:waf:h:", "ev:rate:", "g:host:", "su:c:", "su:st:", "sc:c:", "sc:st:" }

local function is_listed_name(k)
  for _, p in ipairs(listed_prefixes) do
    if starts(k, p) then
      return true
    end
  end
  return false
end

-- "<key>:<code>": the code is the last run of digits after the last ":".
local function split_status_key(rest)
  local key, code = rest:match("^(.*):[^:%d]*(%d+)$")
  return key, code
end

-- The snapshot's text; with `out` given, the text is handed to it in pieces
-- instead of being returned.
function _M.build_snapshot(dict, out)
  local function num(k)
    return tonumber(dict:get(k)) or 0
  end
  local requests_total = {}
  for c = 1, 5 do
    requests_total[c .. "xx"] = num("g:class:" .. c .. "xx")
  end
  local by_host, filter, filter_by_host, rate, waf_by_host = {}, {}, {}, {}, {}
  local su, sc = {}, {}
  -- In the flush timer the walk gives the worker back to its requests every
  -- so many keys, so a walk over hundreds of thousands of keys never stalls
  -- this worker's requests for its whole length.
  if type(ngx.sleep) == "function" and ngx.get_phase and ngx.get_phase() == "timer" then
    yield_every = 500
  else
    yield_every = nil
  end
  local function classify(k, v)
    if type(v) == "number" then
      if starts(k, "ev:filter:h:") then
        local rest = str_sub(k, 13)
        local host, r = rest:match("^([^:]*):(.*)$")
        if host then
          local m = filter_by_host[host] or {}
          m[r] = v
          filter_by_host[host] = m
        end
      elseif starts(k, "ev:waf:h:") then
        waf_by_host[str_sub(k, 10)] = v
      elseif starts(k, "g:host:") then
        local rest = str_sub(k, 8)
        local host, class = rest:match("^([^:]*):class:(%dxx)$")
        if host then
          local m = by_host[host] or {}
          m[class] = v
          by_host[host] = m
        else
          host = rest:match("^([^:]*):count$")
          if host then
            by_host[host] = by_host[host] or {}
          end
        end
      elseif starts(k, "ev:filter:") then
        filter[str_sub(k, 11)] = v
      elseif starts(k, "ev:rate:") then
        rate[str_sub(k, 9)] = v
      else
        local group = str_sub(k, 1, 3)
        local map = group == "su:" and su or (group == "sc:" and sc or nil)
        if map then
          local kind_end = str_find(k, ":", 4, true)
          local kind = kind_end and str_sub(k, 4, kind_end - 1)
          local rest = kind_end and str_sub(k, kind_end + 1)
          if kind == "c" then
            -- Only the count is listed; bytes and time ride with it.
            local e = entry_of(map, rest)
            e.count = v
            e.size = dict:get(group .. "s:" .. rest) or e.size
            e.time = dict:get(group .. "t:" .. rest) or e.time
          elseif kind == "s" then
            entry_of(map, rest).size = v
          elseif kind == "t" then
            entry_of(map, rest).time = v
          elseif kind == "st" then
            local key, code = split_status_key(rest)
            if key then
              entry_of(map, key).status[code] = v
            end
          end
        end
      end
    end
  end
  if dict:get(INDEX_SEEDED) == nil then
    -- Counters made before the list existed (an engine of an older
    -- generation kept the dictionary across a reload) are listed once.
    for _, k in ipairs(dict:get_keys(0)) do
      if is_listed_name(k) then
        dict:rpush(INDEX_KEY, k)
      end
    end
    dict:set(INDEX_SEEDED, true)
  end
  -- Each listed name is taken from the front and, while its counter lives,
  -- put back at the end, one short dictionary step at a time; names listed
  -- meanwhile by requests come after the ones this round walks.
  local seen = {}
  for _ = 1, dict:llen(INDEX_KEY) or 0 do
    maybe_yield()
    local k = dict:lpop(INDEX_KEY)
    if k == nil then
      break
    end
    if not seen[k] then
      local v = dict:get(k)
      if v ~= nil then
        seen[k] = true
        dict:rpush(INDEX_KEY, k)
        classify(k, v)
      end
    end
  end
  local connections = {}
  for _, g in ipairs(gauges) do
    local v = dict:get("conn:" .. g)
    if type(v) == "number" then
      connections[g] = v
    end
  end

  local buf = {}
  sink = out
  buf[#buf + 1] = '{"status":{"requests_total":'
  write_counts(buf, requests_total)
  buf[#buf + 1] = ',"requests_total_by_host":'
  write_nested_counts(buf, by_host)
  buf[#buf + 1] = ',"request_success_total":'
  write_count(buf, num("g:success"))
  buf[#buf + 1] = ',"traffic_read_bytes":'
  write_count(buf, num("g:read"))
  buf[#buf + 1] = ',"traffic_write_bytes":'
  write_count(buf, num("g:write"))
  buf[#buf + 1] = ',"response_time_seconds_total":'
  write_real(buf, num("g:time"))
  buf[#buf + 1] = ',"connections":'
  write_counts(buf, connections)
  buf[#buf + 1] = '},"events":{"filter_blocked_total":'
  write_counts(buf, filter)
  buf[#buf + 1] = ',"filter_blocked_total_by_host":'
  write_nested_counts(buf, filter_by_host)
  buf[#buf + 1] = ',"rate_limited_total":'
  write_counts(buf, rate)
  for _, f in ipairs({
    { "browser_verify_challenged_total", "ev:bv" },
    { "anti_ddos_challenged_total", "ev:ad:chal" },
    { "anti_ddos_verified_total", "ev:ad:ver" },
    { "anti_ddos_rate_limited_total", "ev:ad:rl" },
    { "waf_events_total", "ev:waf" },
  }) do
    buf[#buf + 1] = ',"' .. f[1] .. '":'
    write_count(buf, num(f[2]))
  end
  buf[#buf + 1] = ',"waf_events_total_by_host":'
  write_counts(buf, waf_by_host)
  buf[#buf + 1] = '},"summary":{"uri":'
  write_entries(buf, su)
  buf[#buf + 1] = ',"collect":'
  write_entries(buf, sc)
  buf[#buf + 1] = "}}"
  sink = nil
  if out then
    out(concat(buf))
    return nil
  end
  return concat(buf)
end

local function write_snapshot()
  local dict = dict_status()
  if not dict or _M.summary_path == "" then
    return
  end
  local tmp = _M.summary_path .. ".tmp"
  local f = io.open(tmp, "wb")
  if not f then
    return
  end
  local ok, err = pcall(_M.build_snapshot, dict, function(piece)
    local written, werr = f:write(piece)
    if not written then
      error(werr)
    end
  end)
  f:close()
  if not ok then
    error(err)
  end
  local moved, merr = os.rename(tmp, _M.summary_path)
  if not moved then
    error(merr)
  end
end

-- Flush duty. The claim names its holder and carries an expiry that the
-- holder renews every round; the holder gives it up when its worker exits
-- (a reload), and a holder that died lets it lapse. Every worker checks the
-- claim each interval, so one worker of the running generation always takes
-- the duty over, while only the holder ever writes the temporary file.
local FLUSH_KEY = "flush:lock"
local flush_token
local flush_tick

local function claim_ttl()
  return _M.flush_interval * 3 + 30
end

local function holds_duty(dict)
  local holder = dict:get(FLUSH_KEY)
  if holder == flush_token then
    dict:set(FLUSH_KEY, flush_token, claim_ttl())
    return true
  end
  if holder == nil then
    return dict:add(FLUSH_KEY, flush_token, claim_ttl()) == true
  end
  return false
end

local function arm()
  local ok, err = ngx.timer.at(_M.flush_interval, flush_tick)
  if not ok then
    ngx.log(ngx.ERR, "norvale: telemetry flush failed: ", tostring(err))
  end
end

flush_tick = function(premature)
  local dict = dict_status()
  if premature or ngx.worker.exiting() then
    if dict and dict:get(FLUSH_KEY) == flush_token then
      dict:delete(FLUSH_KEY)
    end
    return
  end
  if dict and holds_duty(dict) then
    local ok, err = pcall(write_snapshot)
    if not ok then
      ngx.log(ngx.ERR, "norvale: telemetry flush failed: ", tostring(err))
    end
  end
  arm()
end

function _M.init_worker()
  check_patterns()
  flush_token = tostring(ngx.worker.pid()) .. ":" .. tostring(ngx.now())
  local dict = dict_status()
  if dict then
    dict:add(FLUSH_KEY, flush_token, claim_ttl())
  end
  arm()
end

return _M
