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
local str_match = string.match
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
  if any_protected then
    -- The gate's settings carry its secret and only root may read them: they
    -- are loaded here, in the master, and the workers inherit them.
    local ok, err = pcall(require, "pow_gatekeeper")
    if not ok then
      ngx.log(ngx.ERR, "norvale: pow_gatekeeper unavailable: ", tostring(err))
    end
  end
  bv_key = load_bv_key(policy)
  local summary = tbl(policy.summary)
  count_requests = summary ~= nil and is_true(summary.request_enable)
  count_by_host = summary ~= nil and is_true(summary.with_host)
  compile_features(policy)
end

-- Matchers ---------------------------------------------------------------

-- Messages about one pattern are logged at most once a minute per process,
-- so a flood of requests cannot flood the log.
local regex_logged = {}

local function regex_failed(pattern, err)
  local now = ngx.now()
  local last = regex_logged[pattern]
  if not last or now - last >= 60 then
    regex_logged[pattern] = now
    ngx.log(ngx.ERR, "norvale: regex ", cjson.encode(pattern), " failed: ", tostring(err))
  end
end

-- The matching bound. Whatever the policy and the request, matching one
-- request takes at most request_steps steps, counted the same way on every
-- host whatever its load: a step is one step of the pattern library's own
-- match counter (about a nanosecond of a worker's time with its JIT), and
-- the engine's other work is charged in the same unit (TEST_STEPS for a
-- cheap test, RUN_BASE_STEPS for the call into the library). No clock is
-- read: a verdict depends on the policy and the request alone.
--
-- Every pattern run has a match limit: it is tried first under
-- RUN_FIRST_STEPS, which decides a pattern anchored at the value's start
-- and one whose literal the value lacks however long the value is; then
-- under RUN_FIRST_STEPS plus two steps per byte of its value, which a
-- search that need not step back fits; where the pattern can step back
-- into repeats, under RUN_REPEAT_BYTE_STEPS a byte, which every ordinary
-- run fits; and only when that limit is hit again under a limit
-- RUN_GROWTH times larger, up to RUN_STEPS_MAX and never past what is left
-- of the request's steps. Each try is charged its whole limit, and each
-- run one step per RUN_SCAN_BYTES of its value, for the library's look for
-- a literal the pattern needs, which it does not count. A run that still
-- hits its limit, or the library's depth or stack limits, exhausts the
-- bound, and so does a request whose charges pass request_steps: such a
-- request is hostile (no harmless one comes near) and is refused, and no
-- condition after it is tested. A condition that is not tested is never a
-- match.
--
-- The renderer refuses a policy whose rules cannot be walked within the
-- bound for a request of ordinary size, with the same figures.
_M.request_steps = 4000000
local RUN_STEPS_MAX = 250000
local RUN_FIRST_STEPS = 64
local RUN_GROWTH = 16
local RUN_BASE_STEPS = 128
local RUN_SCAN_BYTES = 16
-- The first try of a search whose pattern holds repeats allows this many
-- steps a byte: stepping back into them, a harmless value of words counts
-- a few for each byte.
local RUN_REPEAT_BYTE_STEPS = 8
local TEST_STEPS = 32
-- A plain search compares at most its value's length times the target's
-- bytes; this many byte comparisons count as one step.
local SEARCH_BYTES_PER_STEP = 128
-- Possessive and atomic parts scan their repeats without counting them, at
-- each position of the value: a run of such a pattern is charged the
-- value's length squared over this, on top of its counted steps.
local SQUARE_BYTES_PER_STEP = 8
-- A back reference compares up to its group's bytes at every step: a run
-- of a pattern with one is charged one more step per step for each this
-- many bytes of its value.
local BACKREF_BYTES_PER_STEP = 64
-- The interpreter, used where a pattern cannot be JIT-compiled, takes
-- about this many times as long per counted step.
local INTERPRETER_WEIGHT = 12
-- The library's depth bound (the interpreter's nesting of backtracking
-- frames) and heap bound in KiB, and the most stack its JIT may use: each
-- turn of a repeated group takes some, and its default (32 KiB) is spent
-- by a harmless value of a couple of kilobytes.
local DEPTH_LIMIT = 100000
local HEAP_LIMIT_KIB = 20480
local JIT_STACK_BYTES = 1048576

-- The request the bound belongs to. The bound follows the request across
-- its hooks: no hook yields between begin_request() and its last matcher,
-- and nginx runs a request's rewrite and access hooks one after the other,
-- so another request takes the worker in between only where a hook yields
-- (the gate's may), and then the request starts anew, at most once per
-- hook.
local get_request
do
  local ok, base = pcall(require, "resty.core.base")
  get_request = ok and base.get_request or function() return nil end
end
local b_req = nil
local b_fresh = true -- set by the log phase: the next request starts anew
local b_used = 0 -- steps charged to this request
local b_out = false -- the bound is exhausted

local function budget_begin()
  local r = get_request()
  if r ~= b_req or b_fresh then
    b_req = r
    b_fresh = false
    b_used = 0
    b_out = false
  end
end

-- Adds to the request's steps; true once the bound is exhausted.
local function charge(steps)
  local used = b_used + steps
  b_used = used
  if used > _M.request_steps then
    b_out = true
  end
  return b_out
end

-- The pattern library (PCRE2, which nginx itself links), reached through
-- the FFI so that every run carries its own limits. nil where it cannot be
-- loaded: every pattern is then one that does not compile.
local ffi = require("ffi")
local pcre2
local pcre2_error
local match_ctx
local jit_stack
local PCRE2_CASELESS, PCRE2_DOTALL = 0x8, 0x20
local PCRE2_NO_AUTO_POSSESS, PCRE2_ANCHORED = 0x4000, 0x80000000
local PCRE2_JIT_COMPLETE = 1
-- Compile options and pattern facts the engine asks for less often.
local PCRE2 = { AUTO_CALLOUT = 0x4, INFO_ALLOPTIONS = 0, INFO_BACKREFMAX = 2, INFO_CAPTURECOUNT = 4,
  INFO_FIRSTCODETYPE = 6, INFO_JITSIZE = 10, INFO_MINLENGTH = 16, INFO_SIZE = 22 }
local PCRE2_ERROR_NOMATCH, PCRE2_ERROR_MATCHLIMIT = -1, -47
local UNSET = ffi.new("size_t", -1)
local RUN_BOUND_ERRORS = { [-46] = true, [-47] = true, [-53] = true, [-63] = true }

local function load_pcre2()
  if pcre2 ~= nil or pcre2_error ~= nil then
    return pcre2
  end
  local declared, err = pcall(ffi.cdef, [[
    typedef struct nv_pcre2_code nv_pcre2_code;
    typedef struct nv_pcre2_match_data nv_pcre2_match_data;
    typedef struct nv_pcre2_match_context nv_pcre2_match_context;
    nv_pcre2_code *pcre2_compile_8(const char *, size_t, uint32_t, int *, size_t *, void *);
    int pcre2_jit_compile_8(nv_pcre2_code *, uint32_t);
    void pcre2_code_free_8(nv_pcre2_code *);
    int pcre2_pattern_info_8(const nv_pcre2_code *, uint32_t, void *);
    int pcre2_get_error_message_8(int, unsigned char *, size_t);
    nv_pcre2_match_data *pcre2_match_data_create_8(uint32_t, void *);
    void pcre2_match_data_free_8(nv_pcre2_match_data *);
    size_t *pcre2_get_ovector_pointer_8(nv_pcre2_match_data *);
    nv_pcre2_match_context *pcre2_match_context_create_8(void *);
    void pcre2_match_context_free_8(nv_pcre2_match_context *);
    typedef struct nv_pcre2_jit_stack nv_pcre2_jit_stack;
    nv_pcre2_jit_stack *pcre2_jit_stack_create_8(size_t, size_t, void *);
    void pcre2_jit_stack_free_8(nv_pcre2_jit_stack *);
    void pcre2_jit_stack_assign_8(nv_pcre2_match_context *, void *, void *);
    int pcre2_set_match_limit_8(nv_pcre2_match_context *, uint32_t);
    int pcre2_set_depth_limit_8(nv_pcre2_match_context *, uint32_t);
    int pcre2_set_heap_limit_8(nv_pcre2_match_context *, uint32_t);
    int pcre2_match_8(const nv_pcre2_code *, const char *, size_t, size_t, uint32_t,
                      nv_pcre2_match_data *, nv_pcre2_match_context *);
    typedef struct {
      uint32_t version;
      size_t pattern_position;
      size_t next_item_length;
      uint32_t callout_number;
      size_t callout_string_offset;
      size_t callout_string_length;
      const char *callout_string;
    } nv_pcre2_callout_enumerate_block;
    int pcre2_callout_enumerate_8(const nv_pcre2_code *,
                                  int (*)(nv_pcre2_callout_enumerate_block *, void *), void *);
  ]])
  if not declared then
    pcre2_error = tostring(err)
    return nil
  end
  -- nginx links the library; a plain luajit (the engine's own tests) loads it.
  local lib = ffi.C
  if not pcall(function() return lib.pcre2_match_8 end) then
    local ok, loaded = pcall(ffi.load, "libpcre2-8.so.0")
    if not ok then
      pcre2_error = "the PCRE2 library is not available: " .. tostring(loaded)
      return nil
    end
    lib = loaded
  end
  match_ctx = lib.pcre2_match_context_create_8(nil)
  jit_stack = lib.pcre2_jit_stack_create_8(32768, JIT_STACK_BYTES, nil)
  if match_ctx == nil or jit_stack == nil then
    pcre2_error = "out of memory"
    return nil
  end
  match_ctx = ffi.gc(match_ctx, lib.pcre2_match_context_free_8)
  jit_stack = ffi.gc(jit_stack, lib.pcre2_jit_stack_free_8)
  lib.pcre2_set_depth_limit_8(match_ctx, DEPTH_LIMIT)
  lib.pcre2_set_heap_limit_8(match_ctx, HEAP_LIMIT_KIB)
  lib.pcre2_jit_stack_assign_8(match_ctx, nil, jit_stack)
  pcre2 = lib
  return lib
end

local function compile_error(code, offset)
  local buf = ffi.new("unsigned char[256]")
  pcre2.pcre2_get_error_message_8(code, buf, 256)
  return ffi.string(buf) .. " at offset " .. tostring(offset)
end

local function compile_raw(text, options)
  local code = ffi.new("int[1]")
  local offset = ffi.new("size_t[1]")
  local re = pcre2.pcre2_compile_8(text, #text, options, code, offset, nil)
  if re == nil then
    return nil, compile_error(code[0], tonumber(offset[0]))
  end
  return ffi.gc(re, pcre2.pcre2_code_free_8)
end

local function pattern_info(re, what)
  local n = ffi.new("uint32_t[1]")
  pcre2.pcre2_pattern_info_8(re, what, n)
  return tonumber(n[0])
end


-- The weight of a compiled pattern's steps: the JIT's where it holds JIT
-- code, else the interpreter's. A (*NO_JIT) setting lets the JIT compile
-- succeed with no code, so the code itself is looked for.
local function run_weight(re, jit)
  if jit and pcre2.pcre2_jit_compile_8(re, PCRE2_JIT_COMPLETE) == 0 then
    local size = ffi.new("size_t[1]")
    pcre2.pcre2_pattern_info_8(re, PCRE2.INFO_JITSIZE, size)
    if size[0] > 0 then
      return 1
    end
  end
  return INTERPRETER_WEIGHT
end

-- Whether a newline after the pattern is no part of it (it ends in a
-- comment, or in the white space, of extended mode): the compiled pattern
-- is the same size with one and without.
local function ends_in_comment(p, options)
  local with = compile_raw(p .. "\n", options)
  local alone = compile_raw(p, options)
  if not with or not alone then
    return false
  end
  local a, b = ffi.new("size_t[1]"), ffi.new("size_t[1]")
  pcre2.pcre2_pattern_info_8(with, PCRE2.INFO_SIZE, a)
  pcre2.pcre2_pattern_info_8(alone, PCRE2.INFO_SIZE, b)
  return a[0] == b[0]
end

-- The pattern with an empty group after every item that holds a repeat,
-- so that the JIT counts each step back into the repeat: where a repeat of
-- one character is followed by the item itself, the JIT steps back through
-- it without counting, and a value of n bytes costs a search n times n
-- uncounted steps (a path of letters against [a-z]+\.php). An empty group
-- matches what it matched before, so the pattern means what it meant. The
-- items are those the library itself finds (its automatic callouts mark
-- each one). nil where the pattern quotes text (\Q...\E), whose quoted
-- bytes the library lists as items of their own.
local function counted_text(p, options)
  if str_find(p, "\\Q", 1, true) then
    return nil
  end
  local code = ffi.new("int[1]")
  local offset = ffi.new("size_t[1]")
  local re = pcre2.pcre2_compile_8(p, #p, options + PCRE2.AUTO_CALLOUT, code, offset, nil)
  if re == nil then
    return nil
  end
  re = ffi.gc(re, pcre2.pcre2_code_free_8)
  local cuts = {}
  local cb = ffi.cast("int (*)(nv_pcre2_callout_enumerate_block *, void *)", function(b)
    local at, len = tonumber(b.pattern_position), tonumber(b.next_item_length)
    -- A group's opening "(?" is no repeat.
    -- A group's opening "(?" is no repeat, and a repeat that ends the
    -- pattern has nothing after it to step back for.
    if len > 1 and at + len < #p and str_byte(p, at + 1) ~= 40
        and str_find(str_sub(p, at + 1, at + len), "[%*%+%?{]", 2) then
      cuts[at + len] = true
    end
    return 0
  end)
  local rc = pcre2.pcre2_callout_enumerate_8(re, cb, nil)
  cb:free()
  if rc ~= 0 then
    return nil
  end
  local at = {}
  for cut in pairs(cuts) do
    at[#at + 1] = cut
  end
  table.sort(at)
  local out, last = {}, 0
  for _, cut in ipairs(at) do
    out[#out + 1] = str_sub(p, last + 1, cut)
    out[#out + 1] = "(?:)"
    last = cut
  end
  out[#out + 1] = str_sub(p, last + 1)
  return concat(out), #at > 0
end

-- Whether a pattern holds parts that scan without counting (possessive
-- repeats, atomic groups, or a repeat of a large fixed count). Read from
-- the text, so an escaped "+" after a repeat counts too: that only charges
-- more.
local function scans_uncounted(p)
  return str_find(p, "[%*%+%?}]%+") ~= nil or str_find(p, "(?>", 1, true) ~= nil
    or str_find(p, "(*atomic", 1, true) ~= nil or str_find(p, "{%d%d%d*,?%d*}") ~= nil
end

-- A pattern as the engine runs it: one anchored search, the pattern tried
-- at each position in turn from the start, so that the library's match
-- counter covers the whole search (it starts again at every position of an
-- unanchored one, where a limit per position would let a long value cost
-- its length times the limit). \K keeps the match's start where the
-- pattern's own match starts. Settings that must open a pattern ((*UTF),
-- (*LIMIT_MATCH=n), ...) stay in front.
--
-- A pattern the library itself anchors (^, \A, or a leading .* that
-- matches any byte) or one that starts only at a line's start (.* that
-- stops at a newline, (?m)^) can match at the search's first position
-- alone, at least in a value with no newline after it: it runs there on
-- its own (`line`), once. Tried at every position instead, a leading .*
-- counts the square of the value's length, and a harmless value of a
-- kilobyte would pass a run's limit.
--
-- The text run is counted_text's wherever it can be checked: same groups,
-- same back references, same shortest match. Elsewhere the pattern runs
-- under the library's interpreter, which counts every step back into a
-- repeat. nil and a message when the pattern does not compile, or cannot be
-- run so.
local function compile_pattern(p, caseless)
  if not load_pcre2() then
    return nil, pcre2_error
  end
  local options = caseless and (PCRE2_CASELESS + PCRE2_DOTALL) or 0
  local alone, err = compile_raw(p, options)
  if not alone then
    return nil, "does not compile: " .. err
  end
  local groups = pattern_info(alone, PCRE2.INFO_CAPTURECOUNT)
  local counted, repeats = counted_text(p, options)
  local jit = counted ~= nil
  if counted then
    local check = compile_raw(counted, options)
    if not check or pattern_info(check, PCRE2.INFO_CAPTURECOUNT) ~= groups
        or pattern_info(check, PCRE2.INFO_BACKREFMAX) ~= pattern_info(alone, PCRE2.INFO_BACKREFMAX)
        or pattern_info(check, PCRE2.INFO_MINLENGTH) ~= pattern_info(alone, PCRE2.INFO_MINLENGTH) then
      counted, jit = nil, false
    end
  end
  local text = counted or p
  local head, rest = "", text
  while true do
    local verb = str_match(rest, "^%(%*[%u_]+=?%d*%)")
    if not verb then
      break
    end
    -- A limit of its own only lowers the engine's: a run under it might
    -- never be decided, and each request would exhaust the bound.
    if str_find(verb, "^%(%*LIMIT_") then
      return nil, "cannot be run under the matching bound: it sets a limit of its own"
    end
    head = head .. verb
    rest = str_sub(rest, #verb + 1)
  end
  -- \E closes a \Q the pattern may leave open.
  local re
  local wrap_options = options + PCRE2_ANCHORED + PCRE2_NO_AUTO_POSSESS
  re, err = compile_raw(head .. "(?s:.*?)\\K(?:" .. rest .. "\\E)", wrap_options)
  if not re and ends_in_comment(text, options) then
    -- A pattern of extended mode that ends in a "#" comment would take the
    -- closing parenthesis into the comment; a newline ends it there.
    re, err = compile_raw(head .. "(?s:.*?)\\K(?:" .. rest .. "\n\\E)", wrap_options)
  end
  if not re then
    return nil, "cannot be run under the matching bound: " .. err
  end
  if pattern_info(re, PCRE2.INFO_CAPTURECOUNT) ~= groups then
    return nil, "cannot be run under the matching bound: its groups are not closed"
  end
  local weight = run_weight(re, jit)
  local anchored = pattern_info(alone, PCRE2.INFO_ALLOPTIONS) >= PCRE2_ANCHORED
  local startline = pattern_info(alone, PCRE2.INFO_FIRSTCODETYPE) == 2
  local line, line_weight
  if anchored or startline then
    line = compile_raw(text, options + PCRE2_ANCHORED + PCRE2_NO_AUTO_POSSESS)
    if line and pattern_info(line, PCRE2.INFO_CAPTURECOUNT) ~= groups then
      line = nil
    end
    if line then
      line_weight = run_weight(line, jit)
    end
  end
  local md = pcre2.pcre2_match_data_create_8(groups + 1, nil)
  if md == nil then
    return nil, "out of memory"
  end
  md = ffi.gc(md, pcre2.pcre2_match_data_free_8)
  return {
    re = re,
    md = md,
    ov = pcre2.pcre2_get_ovector_pointer_8(md),
    groups = groups,
    weight = weight,
    -- A search that steps back into repeats counts more than a step a byte
    -- on harmless values: its first try allows for it.
    per_byte = (repeats or not jit) and RUN_REPEAT_BYTE_STEPS or 2,
    line = line,
    line_always = line ~= nil and anchored,
    line_weight = line_weight,
    -- Each step may compare a back reference's bytes again.
    backrefs = pattern_info(alone, PCRE2.INFO_BACKREFMAX) > 0,
    square = scans_uncounted(p),
    text = p,
  }
end

-- One search of the compiled pattern in s from the byte offset `from`
-- (0-based): the match's start and end offsets (0-based, end exclusive),
-- false when there is none, nil when the run decided nothing (the bound is
-- exhausted, or the library failed).
local function run_at(pat, s, from)
  local n = #s
  local left = n - from
  if charge(RUN_BASE_STEPS + math_floor(left / RUN_SCAN_BYTES)) then
    return nil
  end
  if pat.square and charge(math_floor(left * left / SQUARE_BYTES_PER_STEP)) then
    return nil
  end
  local re, weight, full = pat.re, pat.weight, RUN_FIRST_STEPS + pat.per_byte * left
  if pat.line and (pat.line_always or not str_find(s, "\n", from + 1, true)) then
    re, weight, full = pat.line, pat.line_weight, RUN_FIRST_STEPS + 2 * left
  end
  local mid = RUN_FIRST_STEPS + 2 * left
  local limit = RUN_FIRST_STEPS
  if pat.backrefs then
    weight = weight * (1 + math_floor(left / BACKREF_BYTES_PER_STEP))
  end
  while true do
    if limit > RUN_STEPS_MAX then
      limit = RUN_STEPS_MAX
    end
    local room = math_floor((_M.request_steps - b_used) / weight)
    local last = limit >= RUN_STEPS_MAX
    if limit >= room then
      limit = room
      last = true
    end
    if limit < 1 then
      b_out = true
      return nil
    end
    pcre2.pcre2_set_match_limit_8(match_ctx, limit)
    local rc = pcre2.pcre2_match_8(re, s, n, from, 0, pat.md, match_ctx)
    charge(limit * weight)
    if rc >= 0 then
      local ov = pat.ov
      return tonumber(ov[0]), tonumber(ov[1])
    elseif rc == PCRE2_ERROR_NOMATCH then
      return false
    elseif rc == PCRE2_ERROR_MATCHLIMIT and not last then
      if limit < mid and mid < full then
        limit = mid
      elseif limit < full then
        limit = full
      else
        limit = limit * RUN_GROWTH
      end
    elseif RUN_BOUND_ERRORS[rc] then
      b_out = true
      return nil
    else
      -- Failed for another reason (a UTF pattern given bytes that are not
      -- UTF-8): nothing is decided, so the condition is no match either
      -- way.
      regex_failed(pat.text, "match error " .. tostring(rc))
      return nil
    end
  end
end

-- Operators, resolved once per load. Each takes the condition's value (for
-- patterns, the compiled pattern) and the target, and gives true or false.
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

local function op_always()
  return true
end

local function op_regex(pat, target)
  if type(target) ~= "string" then
    return false
  end
  return run_at(pat, target, 0) and true or false
end

local function op_nregex(pat, target)
  if type(target) ~= "string" then
    return true
  end
  -- A run that decided nothing is not a match either way.
  return run_at(pat, target, 0) == false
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

-- One test of a value, charged before it runs; false once the bound is
-- exhausted.
local function test(op, value, target)
  if b_out then
    return false
  end
  if op == op_regex or op == op_nregex then
    return op(value, target)
  end
  local steps = TEST_STEPS
  if op == op_contains and type(target) == "string" and type(value) == "string" then
    steps = steps + math_floor(#target * #value / SEARCH_BYTES_PER_STEP)
  end
  if charge(steps) then
    return false
  end
  return op(value, target)
end

-- The values of one entry (a repeated argument or header has several; one
-- satisfying value is enough).
local function test_values(op, value, vals)
  if type(vals) ~= "table" then
    return test(op, value, vals)
  end
  for i = 1, #vals do
    if test(op, value, vals[i]) then
      return true
    end
    if b_out then
      return false
    end
  end
  return false
end

-- A multi condition over entries (name -> value or list of values).
local function test_multi(c, entries)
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
    return test_values(op, value, vals)
  end
  local name_op, name_value = c.name_op, c.name_value
  if c.absent then
    for name in pairs(entries) do
      if test(name_op, name_value, name) or b_out then
        return false
      end
    end
    return true
  end
  for name, vals in pairs(entries) do
    if test(name_op, name_value, name) and test_values(op, value, vals) then
      return true
    end
    if b_out then
      return false
    end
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

-- The patterns of this generation, compiled once at configuration load,
-- before the workers start, so that no request pays for compiling one:
-- pattern text -> compiled pattern, or false when it does not compile.
local matcher_patterns = {}

local function matcher_pattern(p)
  local pat = matcher_patterns[p]
  if pat == nil then
    local err
    pat, err = compile_pattern(p, true)
    if not pat then
      regex_failed(p, err)
      pat = false
    end
    matcher_patterns[p] = pat
  end
  return pat
end

-- The operator of a condition and the value it compares with: a pattern
-- operator takes its compiled pattern, and one whose pattern does not
-- compile is never a match.
local function resolve_op(name, value)
  local f = OPERATORS[name]
  if not f then
    return op_never, value
  end
  if f == op_regex or f == op_nregex then
    if type(value) ~= "string" then
      -- No pattern to run: as for a target that is not text.
      return f == op_regex and op_never or op_always, value
    end
    local pat = matcher_pattern(value)
    if not pat then
      return op_never, value
    end
    return f, pat
  end
  return f, value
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
        c.op, c.value = resolve_op(cond.operator, cond.value)
        if spec.multi then
          c.name_op, c.name_value = resolve_op(cond.name_operator, cond.name_value)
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
-- (which matches every request).
local function matcher_matches(cm)
  if not cm then
    return true
  end
  for i = 1, cm.n do
    local c = cm[i]
    local r
    if c.always then
      r = true
    elseif c.multi then
      r = test_multi(c, target_of(c))
    else
      r = test(c.op, c.value, target_of(c))
    end
    if not r then
      return false
    end
  end
  return true
end

-- A replacement's text, read once per load: a list of literal pieces and
-- group numbers ($0, $1, ${1}; $$ is a dollar sign). nil for a text that
-- names a group another way.
local function parse_template(t)
  local parts = {}
  local i, n = 1, #t
  local lit = {}
  while i <= n do
    local c = str_sub(t, i, i)
    if c ~= "$" then
      lit[#lit + 1] = c
      i = i + 1
    elseif str_sub(t, i + 1, i + 1) == "$" then
      lit[#lit + 1] = "$"
      i = i + 2
    else
      local digits = str_match(t, "^%d+", i + 1)
      local used
      if digits then
        used = #digits
      else
        digits = str_match(t, "^{(%d+)}", i + 1)
        if not digits then
          return nil
        end
        used = #digits + 2
      end
      if #lit > 0 then
        parts[#parts + 1] = concat(lit)
        lit = {}
      end
      parts[#parts + 1] = tonumber(digits)
      i = i + 1 + used
    end
  end
  if #lit > 0 then
    parts[#parts + 1] = concat(lit)
  end
  return parts
end

-- Every match of the pattern in s replaced by the template; an empty
-- match copies the byte after it and the search goes on from there. nil
-- when the bound is exhausted.
local function replace_all(pat, parts, s)
  local out = {}
  local n = #s
  local pos = 0
  local ov = pat.ov
  while pos <= n do
    local from, to = run_at(pat, s, pos)
    if from == nil then
      return nil
    end
    if not from then
      break
    end
    out[#out + 1] = str_sub(s, pos + 1, from)
    for _, part in ipairs(parts) do
      if type(part) == "string" then
        out[#out + 1] = part
      elseif part <= pat.groups then
        local gs, ge = ov[2 * part], ov[2 * part + 1]
        -- An unset group is written as nothing.
        if gs ~= UNSET then
          out[#out + 1] = str_sub(s, tonumber(gs) + 1, tonumber(ge))
        end
      end
    end
    if to == from then
      out[#out + 1] = str_sub(s, to + 1, to + 1)
      pos = to + 1
    else
      pos = to
    end
  end
  out[#out + 1] = str_sub(s, pos + 1)
  return concat(out)
end

-- A feature's rules as requests walk them, made once per load: the enabled
-- rules in order, each with its compiled matcher (false: none, matches
-- all), its position in the policy's list, and for a rule with replace_re
-- its compiled pattern and template (false: the rule changes nothing).
local function compile_rules(rules, matchers, compiled)
  local list = { rules = {}, matchers = {}, positions = {}, replaces = {}, n = 0 }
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
      if nonempty_text(rule.replace_re) then
        local pat, err = compile_pattern(rule.replace_re, false)
        local parts = pat and parse_template(type(rule.to_uri) == "string" and rule.to_uri or "")
        if not pat then
          regex_failed(rule.replace_re, err)
        elseif not parts then
          regex_failed(rule.replace_re, "its to_uri names a group other than by number")
        end
        list.replaces[n] = pat and parts and { pat = pat, parts = parts } or false
      end
    end
  end
  return list
end

local NO_RULES = compile_rules(nil)

-- The rules of a feature that is on, else none.
local function feature_rules(feature, matchers, compiled)
  local f = tbl(feature)
  if not f or not is_true(f.enable) then
    return NO_RULES
  end
  return compile_rules(f.rules, matchers, compiled)
end

-- The first rule of a list whose matcher matches, its position and its
-- replacement. Nothing once the bound is exhausted: the caller refuses the
-- request then.
local function deciding(list)
  local n = list.n
  if n == 0 or b_out then
    return nil
  end
  local ms = list.matchers
  for i = 1, n do
    if matcher_matches(ms[i]) then
      if b_out then
        return nil
      end
      return list.rules[i], list.positions[i], list.replaces[i]
    end
    if b_out then
      return nil
    end
  end
  return nil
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
  matcher_patterns = {}
  rules_scheme_lock = feature_rules(p.scheme_lock, matchers, compiled)
  rules_redirects = feature_rules(p.redirects, matchers, compiled)
  rules_rewrites = feature_rules(p.uri_rewrites, matchers, compiled)
  rules_filter = feature_rules(p.filter, matchers, compiled)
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

-- The new path of a redirect or rewrite rule. The replacement is charged
-- to the request's bound like a matcher's pattern; a pattern that does not
-- compile changes nothing.
local function target_path(rule, replace, uri)
  local to = type(rule.to_uri) == "string" and rule.to_uri or ""
  if replace == nil then
    return to
  end
  if not replace then
    return uri
  end
  return replace_all(replace.pat, replace.parts, uri) or uri
end

-- A request whose matching exhausted the bound is refused whatever its
-- rules would have decided: no harmless request comes near the bound. Said
-- at most once a minute per worker.
local exhausted_logged = 0

local function refuse_exhausted()
  local now = ngx.now()
  if now - exhausted_logged >= 60 then
    exhausted_logged = now
    ngx.log(ngx.ERR, "norvale: a request to ", tostring(ngx.var.host), " exhausted the matching bound (",
      b_used, " steps counted, ", _M.request_steps, " allowed); refused")
  end
  return ngx.exit(403)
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
  if b_out then
    return refuse_exhausted()
  end
  if lock then
    local scheme = lock.scheme
    if type(scheme) == "string" and scheme ~= "none" and scheme ~= var.scheme
      and scheme ~= var.http_x_forwarded_proto then
      return send_redirect(with_query(scheme .. "://" .. (var.host or "") .. escape_path(var.uri)))
    end
  end
  local uri = req_var("uri")
  local redirect, _, redirect_replace = deciding(rules_redirects)
  if redirect then
    local to = target_path(redirect, redirect_replace, uri)
    if b_out then
      return refuse_exhausted()
    end
    if to ~= uri then
      if str_sub(to, 1, 4) ~= "http" then
        to = var.scheme .. "://" .. (var.host or "") .. to
      end
      return send_redirect(with_query(to))
    end
  end
  if b_out then
    return refuse_exhausted()
  end
  local rewrite, _, rewrite_replace = deciding(rules_rewrites)
  local to = rewrite and target_path(rewrite, rewrite_replace, uri)
  if b_out then
    return refuse_exhausted()
  end
  if to and to ~= uri and to ~= "" then
    ngx.req.set_uri(to, false)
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

-- Client addresses --------------------------------------------------------

-- The address a request is counted and bound to, by the anti-DDoS proxy
-- mode (the gate and the rate limits use this one choice). A header names
-- the client only where the party that writes it stands between the client
-- and the node; a client that writes it itself must not choose its address:
-- * "proxy": the last X-Forwarded-For entry, the one the proxy in front of
--   the node appended for the connection it took (the entries before it are
--   whatever the client sent);
-- * "cloudflare": CF-Connecting-IP on connections from Cloudflare's
--   published networks, which set it; a node reached directly hears the
--   header from the client, so there the connection's address counts;
-- * anything else: the connection's address.
-- A header value that is not an address counts as absent.

-- A block of its own: the chunk's locals are close to LuaJIT's limit.
do
  local function ipv4_number(s)
    local a, b, c, d = s:match("^(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)$")
    if not a then
      return nil
    end
    a, b, c, d = tonumber(a), tonumber(b), tonumber(c), tonumber(d)
    if a > 255 or b > 255 or c > 255 or d > 255 then
      return nil
    end
    return ((a * 256 + b) * 256 + c) * 256 + d
  end

  -- Appends the 16-bit groups of one side of an IPv6 address to out; a dotted
  -- quad may end the address. False when a field is no group.
  local function ipv6_fields(part, out, last)
    if part == "" then
      return true
    end
    local fields = {}
    for f in (part .. ":"):gmatch("([^:]*):") do
      fields[#fields + 1] = f
    end
    for i, f in ipairs(fields) do
      if last and i == #fields and str_find(f, ".", 1, true) then
        local n = ipv4_number(f)
        if not n then
          return false
        end
        out[#out + 1] = math_floor(n / 65536)
        out[#out + 1] = n % 65536
      elseif str_find(f, "^%x%x?%x?%x?$") then
        out[#out + 1] = tonumber(f, 16)
      else
        return false
      end
    end
    return true
  end

  -- The eight groups of an IPv6 address, or nil.
  local function ipv6_groups(s)
    if #s > 45 or not str_find(s, ":", 1, true) then
      return nil
    end
    local gap = str_find(s, "::", 1, true)
    local head, tail = {}, {}
    if gap then
      local rest = str_sub(s, gap + 2)
      if str_find(rest, "::", 1, true) or not ipv6_fields(str_sub(s, 1, gap - 1), head, false)
          or not ipv6_fields(rest, tail, true) or #head + #tail > 7 then
        return nil
      end
      for _ = 1, 8 - #head - #tail do
        head[#head + 1] = 0
      end
      for _, g in ipairs(tail) do
        head[#head + 1] = g
      end
      return head
    end
    if not ipv6_fields(s, head, true) or #head ~= 8 then
      return nil
    end
    return head
  end

  local function networks(list, parse)
    local out = {}
    for _, text in ipairs(list) do
      local addr, bits = text:match("^(.+)/(%d+)$")
      out[#out + 1] = { parse(addr), tonumber(bits) }
    end
    return out
  end

  -- Cloudflare's published edge networks (www.cloudflare.com/ips).
  local CLOUDFLARE_V4 = networks({ "173.245.48.0/20", "103.21.244.0/22", "103.22.200.0/22",
    "103.31.4.0/22", "141.101.64.0/18", "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20",
    "197.234.240.0/22", "198.41.128.0/17", "162.158.0.0/15", "104.16.0.0/13", "104.24.0.0/14",
    "172.64.0.0/13", "131.0.72.0/22" }, ipv4_number)
  local CLOUDFLARE_V6 = networks({ "2400:cb00::/32", "2606:4700::/32", "2803:f800::/32",
    "2405:b500::/32", "2405:8100::/32", "2a06:98c0::/29", "2c0f:f248::/32" }, ipv6_groups)

  local function in_v4(n, net)
    local size = 2 ^ (32 - net[2])
    return math_floor(n / size) == math_floor(net[1] / size)
  end

  local function in_v6(groups, net)
    local bits = net[2]
    for i = 1, 8 do
      if bits <= 0 then
        return true
      end
      local take = bits >= 16 and 16 or bits
      local size = 2 ^ (16 - take)
      if math_floor(groups[i] / size) ~= math_floor(net[1][i] / size) then
        return false
      end
      bits = bits - take
    end
    return true
  end

  local function in_any(nets, addr, inside)
    for _, net in ipairs(nets) do
      if inside(addr, net) then
        return true
      end
    end
    return false
  end

  local function from_cloudflare(addr)
    local n = ipv4_number(addr)
    if n then
      return in_any(CLOUDFLARE_V4, n, in_v4)
    end
    local groups = ipv6_groups(addr)
    return groups ~= nil and in_any(CLOUDFLARE_V6, groups, in_v6)
  end

  -- s[i..j] without white space around it, when that is an address.
  local function address_in(s, i, j)
    i, j = trim_span(s, i, j)
    if j < i or j - i > 44 then
      return nil
    end
    local a = str_sub(s, i, j)
    if ipv4_number(a) or ipv6_groups(a) then
      return a
    end
    return nil
  end

  -- mode: the gate's configured proxy mode; the policy's when absent.
  function _M.client_address(mode)
    local var = ngx.var
    local remote = var.remote_addr or ""
    if mode == nil then
      local ad = tbl(policy.anti_ddos)
      mode = ad and ad.proxy_mode
    end
    local found
    if mode == "proxy" then
      -- Several header lines arrive joined by commas, in order.
      local xff = var.http_x_forwarded_for
      if xff then
        local comma = #xff
        while comma > 0 and str_byte(xff, comma) ~= 44 do
          comma = comma - 1
        end
        found = address_in(xff, comma + 1, #xff)
      end
    elseif mode == "cloudflare" then
      local cf = var.http_cf_connecting_ip
      if cf and from_cloudflare(remote) then
        found = address_in(cf, 1, #cf)
      end
    end
    return found or remote
  end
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
    if b_out then
      return refuse_exhausted()
    end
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
  if b_out then
    return refuse_exhausted()
  end
  if filter and filter.action ~= "accept" then
    record_event("filter", rule_name(filter))
    return respond(tonumber(filter.code) or 403, filter.response)
  end

  local bv = deciding(rules_bv)
  if b_out then
    return refuse_exhausted()
  end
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
    if b_out then
      return refuse_exhausted()
    end
    if rule then
      local key = "r" .. i
      for _, sep in ipairs(tbl(rule.separate) or EMPTY) do
        if sep == "ip" then
          key = key .. "-" .. _M.client_address()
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
    if b_out then
      return refuse_exhausted()
    end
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
  if b_out then
    return refuse_exhausted()
  end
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
  -- The request is over: the next one starts a bound of its own, even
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

-- The snapshot replaces the previous one only once it is wholly on disk:
-- every write, the flush and the close are checked (a full file system
-- fails the buffered writes only there), and a failed round removes its
-- temporary file and leaves the last snapshot in place.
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
  if ok then
    local flushed, ferr = f:flush()
    if not flushed then
      ok, err = false, ferr
    end
  end
  local closed, cerr = f:close()
  if ok and not closed then
    ok, err = false, cerr
  end
  if not ok then
    os.remove(tmp)
    error(err)
  end
  local moved, merr = os.rename(tmp, _M.summary_path)
  if not moved then
    os.remove(tmp)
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
  flush_token = tostring(ngx.worker.pid()) .. ":" .. tostring(ngx.now())
  local dict = dict_status()
  if dict then
    dict:add(FLUSH_KEY, flush_token, claim_ttl())
  end
  arm()
end

return _M
