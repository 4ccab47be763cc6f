-- pow_gatekeeper: the proof-of-work gate of the sites under anti-DDoS
-- protection.
--
-- Purpose: before a client reaches a protected site it must run the
-- challenge page's script in a real browser, let the node score how
-- bot-like it looks, solve a SHA-256 puzzle whose difficulty grows with that
-- score, and present the solution; it then gets a signed cookie pair that
-- lets it through until the pair expires.
--
-- Security features:
--   * the client address is the connection's, or in "proxy" mode the one
--     the proxy in front of the node appended to X-Forwarded-For, or in
--     "cloudflare" mode CF-Connecting-IP from Cloudflare's networks only:
--     never one the client wrote itself;
--   * every challenge is an HMAC over the client address, host, URI, issue
--     time and difficulty, so it cannot be moved, aged or made easier;
--   * the cookie pair's names and token are HMACs bound to the client
--     address and host; an edited expiry or a pass from elsewhere fails;
--   * a challenge is burnt atomically with its first valid solution
--     (shared-dictionary `add`), so it yields one pass, even when copies or
--     other solutions race on several workers;
--   * burnt challenges and the rate counters live in dictionaries of their
--     own, which a flood of greetings (whose start times fill the third)
--     cannot evict; greetings are rate limited per address as well;
--   * the exempt paths are judged on the path as the client sent it, which
--     is what the origin receives: exact names for single files, plain
--     names below "/.well-known/"; a path nginx had to decode or normalise,
--     or one an origin could read another way, is gated;
--   * the "too fast" check measures from the signed issue time, never from a
--     time the client reports;
--   * challenge and verification requests are rate limited per address;
--   * a challenge of difficulty 7 (reachable only through suspicion) never
--     passes.
--
-- Log events (warning level, "[PoW] <EVENT> remote_addr=<address> k=v..."):
--   ISSUED, VERIFIED, EXPIRED, INVALID_CHALLENGE, INVALID, NONCE_REPLAY,
--   RATE_LIMITED, FAKE_ENGINE, RECHALLENGE, TIMING_VIOLATION.
-- The secret is never written to a log line.

local ffi = require("ffi")

local ngx = ngx
local tonumber = tonumber
local tostring = tostring
local type = type
local pairs = pairs
local str_sub = string.sub
local str_find = string.find
local str_lower = string.lower
local str_format = string.format
local str_byte = string.byte
local str_rep = string.rep
local concat = table.concat

local config = require("pow_gatekeeper_config")

local SECRET = tostring(config.secret or "")
local EXPIRE_TIME = tonumber(config.expire_time) or 604800
local RATE_LIMIT = tonumber(config.rate_limit) or 10
local PROXY_MODE = tostring(config.proxy_mode or "direct")

-- Greeting start times: anyone can add one per URI, so a flood fills this
-- dictionary, and nothing that must survive a flood lives in it.
local DICT_NAME = "pow_rate_limit"
-- Rate counters (challenge and verification requests, greetings).
local COUNTERS_NAME = "pow_counters"
-- Burnt challenges: a key is only ever made by a valid solution.
local SPENT_NAME = "pow_spent"
local RATE_WINDOW = 60
local START_TTL = 15
local NONCE_TTL = 300
local CHALLENGE_MAX_AGE = 300
-- Greetings an address may have in a window: a browser is greeted once per
-- page it opens without a pass, several users may share an address.
local GREET_LIMIT = RATE_LIMIT * 6

local _M = {}

------------------------------------------------------------------------------
-- SHA-256 through the OpenSSL library nginx itself is linked with.

ffi.cdef([[
unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md);
]])

local libcrypto
do
  local ok = pcall(function() return ffi.C.SHA256 end)
  if ok then
    libcrypto = ffi.C
  else
    for _, name in ipairs({ "crypto", "libcrypto.so.3", "libcrypto.so.1.1" }) do
      local lok, lib = pcall(ffi.load, name)
      if lok then
        libcrypto = lib
        break
      end
    end
  end
end

local digest_buf = ffi.new("unsigned char[32]")

local function sha256_hex(s)
  libcrypto.SHA256(s, #s, digest_buf)
  local out = {}
  for i = 0, 31 do
    out[i + 1] = str_format("%02x", digest_buf[i])
  end
  return concat(out)
end

------------------------------------------------------------------------------
-- Signatures and the challenge page.

local function sign(text)
  local b = ngx.encode_base64(ngx.hmac_sha1(SECRET, text))
  b = b:gsub("%+", "-"):gsub("/", "_"):gsub("=", "")
  return b
end

-- Light minification: "//" comments (not after ":"), line breaks, runs of
-- spaces and white space between tags.
local function minify(html)
  local lines = {}
  for line in (html .. "\n"):gmatch("([^\n]*)\n") do
    local from = 1
    while true do
      local at = str_find(line, "//", from, true)
      if not at then
        break
      end
      if at == 1 or str_sub(line, at - 1, at - 1) ~= ":" then
        line = str_sub(line, 1, at - 1)
        break
      end
      from = at + 2
    end
    lines[#lines + 1] = line
  end
  local out = concat(lines, " ")
  out = out:gsub("[\r\t]", " "):gsub("  +", " "):gsub(">%s+<", "><")
  return out
end

local CHALLENGE_PAGE = minify([==========[__CHALLENGE_PAGE__]==========])

------------------------------------------------------------------------------
-- Request values.

local function log_event(event, addr, data)
  local parts = { "[PoW] ", event, " remote_addr=", addr }
  for k, v in pairs(data) do
    parts[#parts + 1] = " " .. k .. "=" .. tostring(v)
  end
  ngx.log(ngx.WARN, concat(parts))
end

-- A header that is given more than once is no usable text.
local function text_header(headers, name)
  local v = headers[name]
  if type(v) == "table" then
    return nil
  end
  return v
end

-- The engine's choice of the client address, so that a pass, a challenge
-- and every rate limit are bound to the same address: a client behind the
-- node's proxy cannot choose its own with a header.
local engine = require("norvale_policy")

local function client_address(headers)
  if PROXY_MODE ~= "proxy" and PROXY_MODE ~= "cloudflare"
      and (headers["x-forwarded-for"] or headers["cf-connecting-ip"]) then
    ngx.log(ngx.WARN, "[PoW] Forwarded headers present but proxy_mode=direct, ignoring")
  end
  return engine.client_address(PROXY_MODE)
end

-- The policy engine's parser, so that the gate and the engine's cookie
-- rules read a Cookie header alike.
local parse_cookies = engine.parse_cookies

------------------------------------------------------------------------------
-- Answers.

local function finish(status, body, content_type)
  ngx.status = status
  ngx.header["Content-Type"] = content_type or "text/plain"
  ngx.header["Cache-Control"] = "no-store, no-cache, must-revalidate"
  if body then
    ngx.print(body)
  else
    ngx.send_headers()
  end
  return ngx.exit(status)
end

local function rate_limited(dict, addr, prefix, limit)
  local key = (prefix or "pow:") .. addr
  limit = limit or RATE_LIMIT
  local count, err = dict:incr(key, 1, 0, RATE_WINDOW)
  if not count then
    ngx.log(ngx.ERR, "[PoW] Rate limit error: ", tostring(err))
    return false, 0
  end
  if count > limit then
    local ok, terr = dict:expire(key, RATE_WINDOW)
    if not ok then
      ngx.log(ngx.ERR, "[PoW] Failed to reset TTL: ", tostring(terr))
    end
    log_event("RATE_LIMITED", addr, { rate_count = count, rate_limit = limit })
    ngx.header["Retry-After"] = "60"
    finish(429, "Too many requests. Please wait a minute.", "text/plain")
    return true, count
  end
  return false, count
end

------------------------------------------------------------------------------
-- Server-side score of the request headers.

local BOT_PREFIXES = { "curl", "wget", "python", "Go-http", "Java", "Ruby" }
local BOT_WORDS = { "Bot", "bot", "Crawler", "crawler", "Spider", "spider", "Scraper", "scraper" }

local function has(s, needle)
  return s ~= nil and str_find(s, needle, 1, true) ~= nil
end

local function empty(v)
  return v == nil or v == ""
end

function _M.server_score(headers)
  local score = 0
  local ua = text_header(headers, "user-agent")
  local ae = text_header(headers, "accept-encoding")
  if empty(text_header(headers, "accept-language")) then
    score = score + 2
  end
  if empty(ae) then
    score = score + 2
  end
  if ae ~= nil and not has(ae, "br") then
    score = score + 1
  end
  if empty(ua) then
    score = score + 2
    if headers["referer"] == nil then
      score = score + 2
    end
  end
  if ua then
    local botlike = false
    for _, p in ipairs(BOT_PREFIXES) do
      if str_sub(ua, 1, #p) == p then
        botlike = true
      end
    end
    for _, w in ipairs(BOT_WORDS) do
      if has(ua, w) then
        botlike = true
      end
    end
    if botlike then
      score = score + 2
    end
  end
  local mode = headers["sec-fetch-mode"]
  if mode == nil or headers["sec-fetch-site"] == nil or headers["sec-fetch-dest"] == nil then
    score = score + 2
  end
  local firefox = has(ua, "Firefox/")
  local chromium = has(ua, "Chrome/") and not firefox
  local safari = has(ua, "Safari/") and not has(ua, "Chrome/")
  if chromium and (headers["sec-ch-ua"] == nil or headers["sec-ch-ua-mobile"] == nil
      or headers["sec-ch-ua-platform"] == nil) then
    score = score + 2
  elseif mode ~= nil and not firefox and not safari then
    score = score + 1
  end
  if (firefox or safari) and headers["sec-ch-ua"] ~= nil then
    score = score + 2
  end
  if empty(text_header(headers, "accept")) then
    score = score + 2
  end
  local conn = text_header(headers, "connection")
  if conn and str_lower(conn) == "close" then
    score = score + 1
  end
  if ngx.req.http_version() == 1.0 then
    score = score + 2
  end
  if headers["priority"] ~= nil or headers["sec-gpc"] ~= nil or headers["dnt"] ~= nil then
    score = score - 1
  end
  if headers["upgrade-insecure-requests"] ~= nil or headers["cookie"] ~= nil then
    score = score - 1
  end
  if score < 0 then
    score = 0
  elseif score > 6 then
    score = 6
  end
  return score
end

------------------------------------------------------------------------------
-- The gate.

-- A request passes without work only when the origin can read its path in
-- no other way than the gate does. The origin receives the path as the
-- client sent it (the site's proxy location passes the request line on), so
-- that raw path is judged, and it must be one nginx left as it was ($uri
-- equal to it: nothing decoded, no slashes merged, no dot segment
-- resolved), since what nginx changes an origin may read otherwise. Below
-- "/.well-known/" every segment is made of letters, digits, ".", "_" and
-- "-", and is not dots alone: no "%", ";", "\", empty or dot segments,
-- which origins read as parameters, separators or steps up. Nor may the
-- request carry a header that some origins read as its path in place of the
-- request line's (IIS's URL rewriting and the frameworks that follow it),
-- whatever its value.
local EXEMPT_FILES = { ["/robots.txt"] = true, ["/ads.txt"] = true, ["/favicon.ico"] = true }
local EXEMPT_DIR = "/.well-known/"
local PATH_HEADERS = { "http_x_original_url", "http_x_rewrite_url" }

local function path_overridden()
  local var = ngx.var
  for i = 1, #PATH_HEADERS do
    if var[PATH_HEADERS[i]] ~= nil then
      return true
    end
  end
  return false
end

local function exempt(raw, uri)
  if raw == nil or raw ~= uri then
    return false
  end
  if EXEMPT_FILES[raw] then
    return not path_overridden()
  end
  if str_sub(raw, 1, #EXEMPT_DIR) ~= EXEMPT_DIR then
    return false
  end
  local from = #EXEMPT_DIR + 1
  repeat
    local slash = str_find(raw, "/", from, true)
    local segment = str_sub(raw, from, (slash or 0) - 1)
    if not str_find(segment, "^[A-Za-z0-9._%-]+$") or not str_find(segment, "[^.]") then
      return false
    end
    from = slash and slash + 1
  until not from
  return not path_overridden()
end

-- The path of the request line as the client sent it, without the query.
local function raw_path()
  local target = ngx.var.request_uri
  if target == nil then
    return nil
  end
  local q = str_find(target, "?", 1, true)
  return q and str_sub(target, 1, q - 1) or target
end

local function make_challenge(addr, host, uri, issued, difficulty)
  local sig = sign(addr .. ":" .. host .. ":" .. uri .. ":" .. issued .. ":" .. difficulty
    .. ":" .. SECRET)
  return sig .. "-" .. issued .. "-" .. difficulty
end

local function greet(dict, counters, addr, host, uri)
  if rate_limited(counters, addr, "greet:", GREET_LIMIT) then
    return
  end
  dict:set("pow_ts:" .. ngx.md5(addr .. ":" .. host .. ":" .. uri), ngx.now(), START_TTL)
  return finish(403, CHALLENGE_PAGE, "text/html; charset=utf-8")
end

local function issue(dict, counters, headers, addr, host, uri, now, base)
  local client = tonumber(text_header(headers, "x-pow-client-suspicion")) or 0
  client = math.floor(client)
  if client < 0 then
    client = 0
  elseif client > 14 then
    client = 14
  end
  local limited, count = rate_limited(counters, addr)
  if limited then
    return
  end
  local started = dict:get("pow_ts:" .. ngx.md5(addr .. ":" .. host .. ":" .. uri))
  if not started then
    log_event("EXPIRED", addr, { reason = "no start timestamp", rate_count = count })
    return finish(403, "Challenge expired")
  end
  local elapsed = ngx.now() - started
  if elapsed < 2 then
    client = client + 1
    log_event("TIMING_VIOLATION", addr, {
      ts_elapsed = str_format("%.3f", elapsed), client_suspicion = client, rate_count = count })
  end
  local server = _M.server_score(headers)
  local effective = base + math.floor((server + client) / 2)
  if effective > 7 then
    effective = 7
  end
  local challenge = make_challenge(addr, host, uri, now, effective)
  log_event("ISSUED", addr, {
    base_difficulty = base, server_suspicion = server, client_suspicion = client,
    effective_difficulty = effective, rate_count = count })
  ngx.header["X-PoW-Challenge"] = challenge
  return finish(204)
end

local function set_pass(addr, host, h, expires)
  local token = sign(addr .. host .. expires .. SECRET)
  local attrs = "; path=/; Max-Age=" .. EXPIRE_TIME .. "; SameSite=Lax; HttpOnly"
  if ngx.var.scheme == "https" then
    attrs = attrs .. "; Secure"
  end
  ngx.header["Set-Cookie"] = {
    "_pow_" .. h .. "=" .. token .. attrs,
    "_exp_" .. h .. "=" .. expires .. attrs,
  }
end

local function verify(counters, spent, headers, addr, host, uri, now, h, expires)
  local challenge, nonce = headers["x-pow-challenge"], headers["x-pow-nonce"]
  if type(challenge) == "table" or type(nonce) == "table" then
    return finish(403, "Invalid Response")
  end
  local limited, count = rate_limited(counters, addr)
  if limited then
    return
  end
  local sig, issued, difficulty = challenge:match("^(.+)-(%d+)-(%d+)$")
  if not sig or #issued > 12 or #difficulty > 2
      or challenge ~= make_challenge(addr, host, uri, issued, difficulty) then
    log_event("INVALID_CHALLENGE", addr, { challenge = str_sub(challenge, 1, 20), rate_count = count })
    return finish(403, "Invalid challenge")
  end
  issued, difficulty = tonumber(issued), tonumber(difficulty)
  local age = now - issued
  if age > CHALLENGE_MAX_AGE then
    log_event("EXPIRED", addr, { age = age, rate_count = count })
    return finish(403, "Challenge expired")
  end
  -- A challenge gives one pass, whichever of its solutions comes first.
  local spent_key = "spent:" .. challenge
  if spent:get(spent_key) then
    log_event("NONCE_REPLAY", addr, { nonce = nonce, rate_count = count })
    return finish(403, "Nonce already used")
  end
  local hash = sha256_hex(challenge .. nonce)
  if str_sub(hash, 1, difficulty) ~= str_rep("0", difficulty) then
    log_event("INVALID", addr, { nonce = nonce, difficulty = difficulty, rate_count = count })
    return finish(403, "Invalid solution")
  end
  -- One atomic step: of concurrent solutions of a challenge exactly one
  -- wins. The record outlives the challenge's own age limit.
  local ok, err = spent:add(spent_key, true, NONCE_TTL)
  if not ok then
    if err == "exists" then
      log_event("NONCE_REPLAY", addr, { nonce = nonce, rate_count = count })
      return finish(403, "Nonce already used")
    end
    ngx.log(ngx.ERR, "[PoW] Nonce store error: ", tostring(err))
    return finish(500, "Internal error")
  end
  -- Solving time from the signed issue time: the client cannot claim more.
  local solve_ms = math.floor((ngx.now() - issued) * 1000)
  local data = {
    nonce = nonce, hash_prefix = str_sub(hash, 1, 8), solve_time_ms = solve_ms,
    server_difficulty = difficulty, rate_count = count }
  if difficulty >= 6 then
    local base_ms = difficulty >= 7 and 120000 or 10000
    local threshold = base_ms * math.random(80, 120) / 100
    if solve_ms < threshold then
      log_event("RECHALLENGE", addr, data)
      return finish(403, "Verification required")
    end
  end
  if difficulty >= 7 then
    log_event("FAKE_ENGINE", addr, data)
    return finish(403, "Verification required")
  end
  log_event("VERIFIED", addr, data)
  set_pass(addr, host, h, expires)
  return finish(204)
end

function _M.check(difficulty)
  local shared = ngx.shared
  local dict, counters, spent = shared[DICT_NAME], shared[COUNTERS_NAME], shared[SPENT_NAME]
  if not (dict and counters and spent) then
    local missing = not dict and DICT_NAME or (not counters and COUNTERS_NAME or SPENT_NAME)
    ngx.log(ngx.WARN, "[PoW] CRITICAL: Shared dict '", missing, "' not configured!")
    return finish(500, "Internal error")
  end
  local base = math.floor(tonumber(difficulty) or 3)
  if base < 1 then
    base = 1
  elseif base > 6 then
    base = 6
  end
  -- All of them: a header past any count (a second X-PoW-Challenge, the
  -- cookie) must not go unseen.
  local headers = ngx.req.get_headers(0)
  local addr = client_address(headers)
  local host = ngx.var.host or ""
  local uri = ngx.var.request_uri
  if uri == nil or uri == "" then
    uri = ngx.var.uri
  end
  if uri == nil or uri == "" then
    uri = "/"
  end
  local now = ngx.time()
  local expires = now + EXPIRE_TIME

  if exempt(raw_path(), ngx.var.uri) then
    return
  end

  local h = str_sub(sign(addr .. host .. "token"), 1, 8)
  local cookies = parse_cookies(headers["cookie"])
  local e = cookies["_exp_" .. h]
  local token = cookies["_pow_" .. h]
  if e and token and e:match("^%d+$") and #e <= 12 then
    local en = tonumber(e)
    if en > now and en <= expires and token == sign(addr .. host .. e .. SECRET) then
      return
    end
  end

  if headers["x-pow-challenge"] ~= nil and headers["x-pow-nonce"] ~= nil then
    return verify(counters, spent, headers, addr, host, uri, now, h, expires)
  elseif headers["x-pow-client-suspicion"] ~= nil then
    return issue(dict, counters, headers, addr, host, uri, now, base)
  end
  return greet(dict, counters, addr, host, uri)
end

return _M
