// Configuration text as it may leave the node. A masker of the forms
// secrets take can never know them all: a header table in Lua, a map keyed
// by an API key, a comparison in an "if". Configuration is read the other
// way round: what may leave is named (the arguments that route and serve,
// structure, the names of directives, variables), and every other literal
// becomes "[REDACTED]" with its quotes kept.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using internal::Span;

bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IdentChar(char c) { return Alnum(c) || c == '_'; }

bool HasAlnum(std::string_view s) { return std::any_of(s.begin(), s.end(), Alnum); }

bool In(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A value that says nothing whatever it stands for: variables ("$host",
// "${uri}") with punctuation around them, a number of at most three digits
// (a status, a weight, a flag), "on" and "off".
bool Harmless(std::string_view v) {
  if (v == "on" || v == "off") return true;
  if (!v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), Digit)) return true;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
      // "${name}": a name alone between the braces, or it is no variable.
      std::size_t close = i + 2;
      while (close < v.size() && IdentChar(v[close])) ++close;
      if (close >= v.size() || v[close] != '}') return false;
      i = close + 1;
    } else if (v[i] == '$') {
      ++i;
      while (i < v.size() && IdentChar(v[i])) ++i;
    } else if (Alnum(v[i])) {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

void Hide(std::size_t begin, std::size_t end, std::vector<Span>& spans) {
  if (end > begin) spans.push_back({begin, end});
}

// A value at [base, base + v.size()) hidden unless it says nothing.
void HideUnlessHarmless(std::string_view v, std::size_t base, std::vector<Span>& spans) {
  if (!Harmless(v)) Hide(base, base + v.size(), spans);
}

// ---- URLs ----

// A URL or an upstream's address: scheme, host, port and path stay; the
// user information goes, and so do the values of the query and fragment
// (their names stay) and parameters without a name.
void URLSpans(std::string_view u, std::size_t base, std::vector<Span>& spans) {
  if (u.starts_with("unix:") || Harmless(u)) return;
  std::size_t authority = std::string_view::npos;
  std::size_t scheme = u.find("://");
  if (scheme != std::string_view::npos && scheme > 0 &&
      std::all_of(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(scheme),
                  [](char c) { return Alnum(c) || c == '+' || c == '-' || c == '.'; })) {
    authority = scheme + 3;
  } else if (!u.starts_with('/') && !u.starts_with('$')) {
    authority = 0;  // host:port, or user:password@host:port
  }
  std::size_t i = 0;
  if (authority != std::string_view::npos) {
    std::size_t end = std::min(u.find_first_of("/?#", authority), u.size());
    std::string_view a = u.substr(authority, end - authority);
    std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
      Hide(base + authority, base + authority + at, spans);
    } else {
      // host[:port]: what follows a colon is a port, or the start of a
      // user's password cut short before its "@".
      std::size_t colon = a.starts_with('[') ? a.find("]:") : a.find(':');
      if (colon != std::string_view::npos) {
        colon += a.starts_with('[') ? 1 : 0;
        std::string_view port = a.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), Digit) && !Harmless(port))
          Hide(base + authority + colon + 1, base + end, spans);
      }
    }
    i = end;
  }
  std::size_t q = u.find_first_of("?#", i);
  if (q == std::string_view::npos) return;
  for (std::size_t p = q + 1; p <= u.size();) {
    std::size_t e = std::min(u.find_first_of("&;#", p), u.size());
    std::string_view param = u.substr(p, e - p);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      HideUnlessHarmless(param.substr(eq + 1), base + p + eq + 1, spans);
    } else {
      HideUnlessHarmless(param, base + p, spans);
    }
    p = e + 1;
  }
}

bool URLLike(std::string_view v) {
  return v.find("://") != std::string_view::npos || v.starts_with('/') || v.starts_with('$');
}

// ---- Names ----

// A name as configuration's own vocabulary spells it (words, a host, a
// path, an address): kept. A name of another shape is data written where a
// name stands, a table or map keyed by a token or a key: hidden as a value
// is. The one judge of JSON members, Lua names and nginx directives. Data
// shows as capitals with digits, a run of more than three digits, a word
// that turns between letters and digits four times or more ("3f9a2c..."),
// or a word of sixteen bytes or more with no break (a separator, or a
// capital after a small letter): words of a vocabulary are short, and a
// long one is a passphrase or a key. Known to pass: a shorter word of
// letters alone, random or not.
bool VocabularyName(std::string_view name) {
  bool upper = false, digit = false;
  std::size_t run = 0, turns = 0, word = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(Alnum(c) || In("_.:/*~ -", c))) return false;
    upper |= c >= 'A' && c <= 'Z';
    digit |= Digit(c);
    run = Digit(c) ? run + 1 : 0;
    if (run > 3) return false;
    const char prev = i > 0 ? name[i - 1] : '\0';
    const bool brk = !Alnum(c) || (c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z');
    if (brk) turns = 0;
    word = !Alnum(c) ? 0 : brk ? 1 : word + 1;
    if (Alnum(c) && Alnum(prev) && !brk && Digit(c) != Digit(prev)) ++turns;
    if (turns >= 4 || word >= 16) return false;
  }
  return !(upper && digit);
}

// ---- Lua ----

// A long bracket "[[" or "[==[" at i: its level (the number of "="), or -1.
int LongBracket(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != '[') return -1;
  std::size_t j = i + 1;
  while (j < t.size() && t[j] == '=') ++j;
  if (j >= t.size() || t[j] != '[') return -1;
  return static_cast<int>(j - i - 1);
}

// Lua from i: string literals, comments and numbers of more than three
// digits are hidden; names, keywords and operators stay. In a block of
// nginx's (in_block), stops after the brace that closes it and returns
// where; otherwise at the end.
std::size_t LuaSpans(std::string_view t, std::size_t i, bool in_block, std::vector<Span>& spans) {
  const std::size_t n = t.size();
  auto long_close = [&](std::size_t from, int level) {
    std::string close = "]" + std::string(static_cast<std::size_t>(level), '=') + "]";
    std::size_t c = t.find(close, from);
    return std::pair{c == std::string_view::npos ? n : c,
                     c == std::string_view::npos ? n : c + close.size()};
  };
  std::size_t depth = 1;
  while (i < n) {
    const char c = t[i];
    if (c == '-' && t.compare(i, 2, "--") == 0) {
      if (int level = LongBracket(t, i + 2); level >= 0) {
        std::size_t body = i + 2 + static_cast<std::size_t>(level) + 2;
        auto [close, after] = long_close(body, level);
        if (HasAlnum(t.substr(body, close - body))) Hide(body, close, spans);
        i = after;
        continue;
      }
      std::size_t eol = std::min(t.find('\n', i), n);
      std::size_t b = i + 2;
      while (b < eol && (t[b] == ' ' || t[b] == '\t' || t[b] == '-')) ++b;
      std::size_t e = eol;
      if (e > b && t[e - 1] == '\r') --e;
      if (HasAlnum(t.substr(b, e - b))) Hide(b, e, spans);
      i = eol;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string ends at its quote or its line's end; "\z" skips the line
      // breaks and blanks after it, and a "\" escapes a line break: the
      // string goes on.
      std::size_t j = i + 1;
      while (j < n && t[j] != c && t[j] != '\n') {
        if (t[j] != '\\') {
          ++j;
        } else if (j + 1 < n && t[j + 1] == 'z') {
          j += 2;
          while (j < n && In(" \t\r\n\v\f", t[j])) ++j;
        } else {
          j += 2;
        }
      }
      j = std::min(j, n);
      Hide(i + 1, j, spans);
      i = j + 1;
      continue;
    }
    if (int level = LongBracket(t, i); level >= 0) {
      std::size_t body = i + static_cast<std::size_t>(level) + 2;
      auto [close, after] = long_close(body, level);
      Hide(body, close, spans);
      i = after;
      continue;
    }
    if (Digit(c) && (i == 0 || !IdentChar(t[i - 1]))) {
      // A hex number's digits are its letters too ("0xdeadbeef").
      const bool hex = t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0;
      std::size_t j = hex ? i + 2 : i, digits = 0;
      while (j < n && (IdentChar(t[j]) || t[j] == '.' ||
                       (!hex && (t[j] == '+' || t[j] == '-') && In("eEpP", t[j - 1])))) {
        digits += Digit(t[j]) || (hex && std::isxdigit(static_cast<unsigned char>(t[j]))) ? 1 : 0;
        ++j;
      }
      if (digits > 3) Hide(i, j, spans);
      i = j;
      continue;
    }
    if (IdentChar(c)) {
      const std::size_t b = i;
      while (i < n && IdentChar(t[i])) ++i;
      if (!VocabularyName(t.substr(b, i - b))) Hide(b, i, spans);
      continue;
    }
    if (in_block && c == '{') ++depth;
    if (in_block && c == '}' && --depth == 0) return i + 1;
    ++i;
  }
  return n;
}

// ---- nginx ----

// Directives whose arguments route, serve, size or time, and never hold a
// secret: kept as written. Sorted.
constexpr std::string_view kKeptDirectives[] = {
    "SecAuditEngine",
    "SecAuditLog",
    "SecAuditLogFormat",
    "SecAuditLogParts",
    "SecAuditLogRelevantStatus",
    "SecAuditLogType",
    "SecDebugLogLevel",
    "SecRequestBodyAccess",
    "SecRequestBodyLimit",
    "SecRequestBodyLimitAction",
    "SecRequestBodyNoFilesLimit",
    "SecResponseBodyAccess",
    "SecResponseBodyLimit",
    "SecResponseBodyMimeType",
    "SecRuleEngine",
    "SecRuleRemoveById",
    "SecRuleRemoveByTag",
    "absolute_redirect",
    "access_log",
    "aio",
    "alias",
    "allow",
    "auth_basic_user_file",
    "auth_request",
    "autoindex",
    "charset",
    "chunked_transfer_encoding",
    "client_body_buffer_size",
    "client_body_temp_path",
    "client_body_timeout",
    "client_header_buffer_size",
    "client_header_timeout",
    "client_max_body_size",
    "daemon",
    "default_type",
    "deny",
    "directio",
    "error_log",
    "error_page",
    "etag",
    "events",
    "expires",
    "fastcgi_buffer_size",
    "fastcgi_buffering",
    "fastcgi_buffers",
    "fastcgi_connect_timeout",
    "fastcgi_hide_header",
    "fastcgi_index",
    "fastcgi_read_timeout",
    "fastcgi_send_timeout",
    "fastcgi_temp_path",
    "grpc_connect_timeout",
    "grpc_read_timeout",
    "grpc_send_timeout",
    "gzip",
    "gzip_buffers",
    "gzip_comp_level",
    "gzip_http_version",
    "gzip_min_length",
    "gzip_proxied",
    "gzip_static",
    "gzip_types",
    "gzip_vary",
    "hash",
    "http",
    "http2",
    "http2_max_concurrent_streams",
    "if_modified_since",
    "ignore_invalid_headers",
    "include",
    "index",
    "internal",
    "ip_hash",
    "keepalive",
    "keepalive_requests",
    "keepalive_timeout",
    "large_client_header_buffers",
    "least_conn",
    "limit_conn",
    "limit_conn_log_level",
    "limit_conn_status",
    "limit_conn_zone",
    "limit_except",
    "limit_rate",
    "limit_rate_after",
    "limit_req",
    "limit_req_log_level",
    "limit_req_status",
    "limit_req_zone",
    "lingering_close",
    "lingering_time",
    "lingering_timeout",
    "listen",
    "load_module",
    "location",
    "log_not_found",
    "log_subrequest",
    "lua_code_cache",
    "lua_max_pending_timers",
    "lua_max_running_timers",
    "lua_need_request_body",
    "lua_package_cpath",
    "lua_package_path",
    "lua_regex_cache_max_entries",
    "lua_regex_match_limit",
    "lua_shared_dict",
    "lua_socket_buffer_size",
    "lua_socket_connect_timeout",
    "lua_socket_keepalive_timeout",
    "lua_socket_pool_size",
    "lua_socket_read_timeout",
    "lua_socket_send_timeout",
    "lua_ssl_trusted_certificate",
    "lua_ssl_verify_depth",
    "master_process",
    "max_ranges",
    "merge_slashes",
    "modsecurity",
    "modsecurity_rules_file",
    "more_clear_headers",
    "more_clear_input_headers",
    "multi_accept",
    "open_file_cache",
    "open_file_cache_errors",
    "open_file_cache_min_uses",
    "open_file_cache_valid",
    "output_buffers",
    "pid",
    "port_in_redirect",
    "postpone_output",
    "proxy_buffer_size",
    "proxy_buffering",
    "proxy_buffers",
    "proxy_busy_buffers_size",
    "proxy_cache",
    "proxy_cache_lock",
    "proxy_cache_methods",
    "proxy_cache_min_uses",
    "proxy_cache_path",
    "proxy_cache_use_stale",
    "proxy_cache_valid",
    "proxy_connect_timeout",
    "proxy_hide_header",
    "proxy_http_version",
    "proxy_ignore_client_abort",
    "proxy_ignore_headers",
    "proxy_intercept_errors",
    "proxy_max_temp_file_size",
    "proxy_next_upstream",
    "proxy_next_upstream_timeout",
    "proxy_next_upstream_tries",
    "proxy_pass_header",
    "proxy_pass_request_body",
    "proxy_pass_request_headers",
    "proxy_protocol",
    "proxy_read_timeout",
    "proxy_request_buffering",
    "proxy_send_timeout",
    "proxy_socket_keepalive",
    "proxy_ssl_protocols",
    "proxy_ssl_server_name",
    "proxy_ssl_session_reuse",
    "proxy_ssl_trusted_certificate",
    "proxy_ssl_verify",
    "proxy_ssl_verify_depth",
    "proxy_temp_path",
    "proxy_timeout",
    "random",
    "real_ip_header",
    "real_ip_recursive",
    "recursive_error_pages",
    "reset_timedout_connection",
    "resolver",
    "resolver_timeout",
    "root",
    "satisfy",
    "scgi_temp_path",
    "send_timeout",
    "sendfile",
    "sendfile_max_chunk",
    "server",
    "server_name",
    "server_name_in_redirect",
    "server_names_hash_bucket_size",
    "server_names_hash_max_size",
    "server_tokens",
    "set_real_ip_from",
    "ssl",
    "ssl_buffer_size",
    "ssl_certificate",
    "ssl_certificate_key",
    "ssl_ciphers",
    "ssl_client_certificate",
    "ssl_crl",
    "ssl_dhparam",
    "ssl_early_data",
    "ssl_ecdh_curve",
    "ssl_prefer_server_ciphers",
    "ssl_preread",
    "ssl_protocols",
    "ssl_session_cache",
    "ssl_session_tickets",
    "ssl_session_timeout",
    "ssl_stapling",
    "ssl_stapling_verify",
    "ssl_trusted_certificate",
    "ssl_verify_client",
    "ssl_verify_depth",
    "stream",
    "stub_status",
    "tcp_nodelay",
    "tcp_nopush",
    "try_files",
    "types",
    "types_hash_bucket_size",
    "types_hash_max_size",
    "underscores_in_headers",
    "upstream",
    "use",
    "user",
    "uwsgi_temp_path",
    "variables_hash_bucket_size",
    "variables_hash_max_size",
    "worker_connections",
    "worker_cpu_affinity",
    "worker_processes",
    "worker_rlimit_nofile",
    "worker_shutdown_timeout",
    "zone",
};

static_assert(std::is_sorted(std::begin(kKeptDirectives), std::end(kKeptDirectives)));

bool Kept(std::string_view name) {
  // A Lua file's path stays as every file path does.
  return name.ends_with("_by_lua_file") ||
         std::binary_search(std::begin(kKeptDirectives), std::end(kKeptDirectives), name);
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Directives that set a header or parameter: its name (the first argument)
// stays, its value goes.
bool NamedValue(std::string_view name) {
  return OneOf(name, {"proxy_set_header", "grpc_set_header", "add_header", "add_trailer",
                      "fastcgi_param", "uwsgi_param", "scgi_param"});
}

// What a directive's name may look like to be shown: nginx's (small
// letters, digits, "_") or ModSecurity's ("SecRule"). A name of another
// shape is a literal written where a directive stands.
bool DirectiveName(std::string_view name) {
  if (name.empty() || name.size() > 48 || !VocabularyName(name)) return false;
  if (name.starts_with("Sec")) return std::all_of(name.begin(), name.end(), Alnum);
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || Digit(c) || c == '_'; });
}

// An option's value of more_set_headers: statuses ("404 500") or content
// types ("text/html application/json"), separated by blanks.
bool StatusesOrTypes(std::string_view v) {
  for (std::size_t b = 0; b < v.size();) {
    std::size_t e = std::min(v.find(' ', b), v.size());
    std::string_view w = v.substr(b, e - b);
    b = e + 1;
    if (w.empty()) continue;
    if (w.size() == 3 && std::all_of(w.begin(), w.end(), Digit)) continue;
    std::size_t slash = w.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == w.size() ||
        !std::all_of(w.begin(), w.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || Digit(c) || In("/.+-*", c); }))
      return false;
  }
  return true;
}

// An address or a range of them (geo's keys).
bool AddressLike(std::string_view v) {
  return !v.empty() && v.find_first_of(".:") != std::string_view::npos &&
         std::all_of(v.begin(), v.end(), [](char c) {
           return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || In(".:/-", c);
         });
}

// "scheme:opaque" with attributes after its colon (a ";" or "="): an
// engine's or a store's key URI ("engine:pkcs11:pkcs11:object=k;
// pin-value=x"), which carries the token's PIN, where a path or an address
// stands. Paths, addresses ("unix:/run/x", "[::1]:443"), cipher and curve
// lists ("ECDHE-RSA-AES128-GCM-SHA256:...") and "shared:SSL:10m" hold no
// attribute; "zone=one:10m" is no scheme.
bool AttributedURI(std::string_view v) {
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(colon),
                   [](char c) { return Alnum(c) || c == '-' || c == '_'; }))
    return false;
  const std::string_view rest = v.substr(colon + 1);
  return !rest.starts_with("//") && rest.find_first_of(";=") != std::string_view::npos;
}

struct Word {
  std::size_t begin, end;  // the text without quotes
  bool quoted;
};

class NginxMasker {
 public:
  NginxMasker(std::string_view t, std::vector<Span>& spans) : t_(t), spans_(spans) {}

  // Words are read as their reader reads them, since a word read
  // otherwise moves every later one: read as a block's end, a "}" inside a
  // map's value leaves the map early and its next key is shown as a
  // directive's name. nginx ends a word (outside quotes) only at a blank,
  // ";" or "{"; a "}" inside one is one of its bytes, "${" opens a
  // variable only up to the word's end, and "\" takes the byte after it.
  // A quote opens a quoted word only where a word starts; "#" opens a
  // comment only there. ModSecurity's directives end with their line, and
  // ";", "{" and "}" mean nothing to it.
  void Run() {
    const std::size_t n = t_.size();
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < n) {
      const char c = t_[i];
      const bool modsec =
          !words.empty() && !words[0].quoted && Text(words[0]).starts_with("Sec");
      if (Space(c)) {
        // A ModSecurity directive goes on over a line that ends with a
        // backslash.
        if (c == '\n' && modsec && Text(words.back()) != "\\") {
          Statement(words);
          words.clear();
        }
        ++i;
      } else if (c == '#') {
        i = Comment(i);
      } else if (c == ';' && !modsec) {
        Statement(words);
        words.clear();
        ++i;
      } else if (c == '{' && !modsec) {
        Statement(words);
        std::string_view name = words.empty() ? "" : Text(words[0]);
        ++i;
        if (name.ends_with("_by_lua_block")) {
          i = LuaSpans(t_, i, true, spans_);
        } else {
          blocks_.emplace_back(name);
        }
        words.clear();
      } else if (c == '}' && !modsec) {
        Statement(words);
        words.clear();
        if (!blocks_.empty()) blocks_.pop_back();
        ++i;
      } else if (c == '"' || c == '\'') {
        std::size_t j = i + 1;
        while (j < n && t_[j] != c) j += t_[j] == '\\' ? 2 : 1;
        j = std::min(j, n);
        words.push_back({i + 1, j, true});
        i = std::min(j + 1, n);
      } else {
        std::size_t j = i;
        while (j < n && !Space(t_[j]) && (modsec || !In(";{", t_[j]))) {
          j += t_[j] == '\\' || (t_[j] == '$' && j + 1 < n && t_[j + 1] == '{') ? 2 : 1;
        }
        j = std::min(j, n);
        words.push_back({i, j, false});
        i = j;
      }
    }
    Statement(words);
  }

 private:
  std::string_view Text(const Word& w) const { return t_.substr(w.begin, w.end - w.begin); }

  void HideWord(const Word& w) { Hide(w.begin, w.end, spans_); }
  void HideUnlessHarmless(const Word& w) {
    if (!Harmless(Text(w))) HideWord(w);
  }
  void URL(const Word& w) { URLSpans(Text(w), w.begin, spans_); }

  // A comment is free text: hidden when it holds a letter or digit.
  std::size_t Comment(std::size_t i) {
    std::size_t eol = std::min(t_.find('\n', i), t_.size());
    std::size_t b = i + 1;
    while (b < eol && (t_[b] == ' ' || t_[b] == '\t' || t_[b] == '#')) ++b;
    std::size_t e = eol;
    if (e > b && t_[e - 1] == '\r') --e;
    if (HasAlnum(t_.substr(b, e - b))) Hide(b, e, spans_);
    return eol;
  }

  void Statement(const std::vector<Word>& words) {
    if (words.empty()) return;
    const std::string_view block = blocks_.empty() ? "" : std::string_view(blocks_.back());
    if (OneOf(block, {"map", "geo", "split_clients"})) return DataEntry(block, words);
    if (block == "types") return;
    const Word& first = words[0];
    const std::string_view name = Text(first);
    if (first.quoted || !DirectiveName(name)) HideWord(first);
    const auto args = std::vector<Word>(words.begin() + 1, words.end());
    if (block == "upstream" && name == "server") return UpstreamServer(args);
    if (Kept(name)) {
      // A key or certificate written inline ("data:-----BEGIN ...") is no
      // path.
      for (const auto& a : args) {
        std::string_view v = Text(a);
        if (v.starts_with("data:") || v.find("-----BEGIN") != std::string_view::npos ||
            AttributedURI(v)) {
          HideWord(a);
        } else if (v.starts_with('|')) {
          // A log piped to a program ("|/usr/bin/x -u bob:pw ...") names a
          // command line, not a path: the program stays, its arguments
          // are text.
          const std::size_t blank = v.find_first_of(" \t");
          if (blank != std::string_view::npos) Hide(a.begin + blank + 1, a.end, spans_);
        } else if (name != "location" && !v.starts_with('~') &&
                   (v.find("://") != std::string_view::npos ||
                    v.find('?') != std::string_view::npos ||
                    ((v.starts_with('/') || v.starts_with('@')) &&
                     v.find('#') != std::string_view::npos))) {
          // A kept URL or path is kept as a URL is (error_page's target,
          // auth_request's subrequest, try_files' "index.php?token=x"): its
          // user information and the values of its query and fragment go.
          // A location's argument and a "~" name are patterns, not URLs.
          URL(a);
        }
      }
      return;
    }
    if (name == "if") return IfCondition(args);
    if (NamedValue(name)) {
      for (std::size_t k = 1; k < args.size(); ++k) {
        if (!OneOf(Text(args[k]), {"always", "if_not_empty"})) HideUnlessHarmless(args[k]);
      }
      return;
    }
    if (name == "more_set_headers" || name == "more_set_input_headers") return MoreHeaders(args);
    if (OneOf(name, {"proxy_pass", "grpc_pass", "fastcgi_pass", "uwsgi_pass", "scgi_pass",
                     "memcached_pass"})) {
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (k == 0) {
          URL(args[k]);
        } else {
          HideUnlessHarmless(args[k]);
        }
      }
      return;
    }
    if (name == "return") return Return(args);
    if (name == "rewrite") return Rewrite(args);
    if (name == "log_format") {
      for (std::size_t k = 1; k < args.size(); ++k) {
        if (!Text(args[k]).starts_with("escape=")) HideUnlessHarmless(args[k]);
      }
      return;
    }
    if (name == "SecRule") {
      // Its targets stay (ARGS:password names a field); its operator and
      // actions (literals, setvar) go.
      for (std::size_t k = 1; k < args.size(); ++k) HideWord(args[k]);
      return;
    }
    // Anything else (set, map's and geo's own arguments, Lua given inline,
    // every directive not named above): variables stay, literals go.
    for (const auto& a : args) HideUnlessHarmless(a);
  }

  // An entry of map, geo or split_clients: both sides are data. The
  // keywords stay, geo's addresses stay, every other key and value goes.
  void DataEntry(std::string_view block, const std::vector<Word>& words) {
    const std::string_view key = Text(words[0]);
    const bool keyword =
        !words[0].quoted && OneOf(key, {"default", "hostnames", "volatile", "include", "ranges",
                                        "proxy", "proxy_recursive", "delete"});
    if (key == "include" || key == "proxy") return;
    const bool shown_key = keyword || (block == "geo" && AddressLike(key)) ||
                           (block == "split_clients" && (key == "*" || key.ends_with('%')));
    if (!shown_key) HideUnlessHarmless(words[0]);
    for (std::size_t k = 1; k < words.size(); ++k) HideUnlessHarmless(words[k]);
  }

  // server ADDRESS [weight=N ...] of an upstream: the address without its
  // user information, and the parameters nginx knows.
  void UpstreamServer(const std::vector<Word>& args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (k == 0) {
        URL(args[k]);
        continue;
      }
      std::string_view a = Text(args[k]);
      std::string_view key = a.substr(0, a.find('='));
      if (!OneOf(key, {"weight", "max_fails", "fail_timeout", "max_conns", "backup", "down",
                       "resolve", "slow_start", "drain"}))
        HideUnlessHarmless(args[k]);
    }
  }

  // if ($http_x_api_key != "x"): the variables, the operators and the
  // parentheses stay; the literal compared with goes.
  void IfCondition(const std::vector<Word>& args) {
    for (const auto& a : args) {
      std::size_t b = a.begin, e = a.end;
      if (!a.quoted) {
        while (b < e && t_[b] == '(') ++b;
        while (e > b && t_[e - 1] == ')') --e;
      }
      std::string_view core = t_.substr(b, e - b);
      if (!a.quoted && OneOf(core, {"=", "!=", "~", "~*", "!~", "!~*", "-f", "!-f", "-d", "!-d",
                                    "-e", "!-e", "-x", "!-x"}))
        continue;
      if (!Harmless(core)) Hide(b, e, spans_);
    }
  }

  // more_set_headers "Name: value" [-s 404] [-t type]: the options and the
  // names stay.
  void MoreHeaders(const std::vector<Word>& args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      std::string_view a = Text(args[k]);
      if (a.starts_with('-')) {
        // The option's value: statuses (-s) or content types (-t). A value
        // of another shape ("X-Api-Key: x" after -t) is a header, read on.
        if (k + 1 < args.size() && StatusesOrTypes(Text(args[k + 1]))) ++k;
        continue;
      }
      std::size_t colon = a.find(':');
      if (colon == std::string_view::npos) {
        HideUnlessHarmless(args[k]);
        continue;
      }
      std::size_t v = colon + 1;
      while (v < a.size() && a[v] == ' ') ++v;
      if (!Harmless(a.substr(v))) Hide(args[k].begin + v, args[k].end, spans_);
    }
  }

  // return CODE [URL | text], return URL.
  void Return(const std::vector<Word>& args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      std::string_view a = Text(args[k]);
      if (k == 0 && a.size() == 3 && std::all_of(a.begin(), a.end(), Digit)) continue;
      if (URLLike(a)) {
        URL(args[k]);
      } else {
        HideUnlessHarmless(args[k]);
      }
    }
  }

  // rewrite REGEX REPLACEMENT [FLAG]: the pattern stays as a location's does.
  void Rewrite(const std::vector<Word>& args) {
    for (std::size_t k = 1; k < args.size(); ++k) {
      std::string_view a = Text(args[k]);
      if (k == 2 && OneOf(a, {"last", "break", "redirect", "permanent"})) continue;
      if (URLLike(a)) {
        URL(args[k]);
      } else {
        HideUnlessHarmless(args[k]);
      }
    }
  }

  std::string_view t_;
  std::vector<Span>& spans_;
  std::vector<std::string> blocks_;
};

// What configuration keeps as written (a location's pattern, an upstream's
// path, a Lua name) is kept by its place; a token by its shape says
// credential wherever it stands, so the whole text is judged as free text
// is, and only the token's bytes go.
std::string Masked(std::string_view text, std::vector<Span>& spans) {
  internal::TokenShapeSpans(text, spans);
  if (spans.empty()) return std::string(text);
  std::string out;
  internal::ApplySpans(text, spans, &out);
  return out;
}

// ---- JSON ----

// Members of configuration documents (the policy) that name, route or
// select and hold no secret; others' strings go.
bool KeptMember(std::string_view name) {
  return OneOf(name, {"action",
                      "bypass_cidrs",
                      "certificate",
                      "cidr",
                      "client_max_body_size",
                      "collect_name",
                      "content_type",
                      "domain",
                      "handler",
                      "host",
                      "id",
                      "ip",
                      "listen",
                      "method",
                      "mode",
                      "name",
                      "name_operator",
                      "operator",
                      "path",
                      "port",
                      "protocol",
                      "proxy_host",
                      "root",
                      "rule_id",
                      "scheme",
                      "scope",
                      "scopes",
                      "server_names",
                      "source",
                      "status",
                      "tags",
                      "type",
                      "upstream"});
}
bool URLMember(std::string_view name) {
  return OneOf(name, {"destination", "return_target", "target", "to_uri", "uri", "url"});
}

// Numbers under these members size, time, count or identify: they stay at
// any length (a body limit in bytes, a rule's id).
bool NumberMember(std::string_view name) {
  if (KeptMember(name)) return true;
  for (std::size_t b = 0; b < name.size();) {
    std::size_t e = std::min(name.find_first_of("_-", b), name.size());
    std::string_view w = name.substr(b, e - b);
    b = e + 1;
    if (OneOf(w, {"size",      "timeout",  "limit",    "rate",    "burst",    "ttl",     "max",
                  "min",       "interval", "port",     "count",   "window",   "seconds", "sec",
                  "ms",        "bytes",    "delay",    "weight",  "priority", "id",      "version",
                  "threshold", "period",   "duration", "capacity"}))
      return true;
  }
  return false;
}

void MaskConfigJSON(json::OrderedJson& v, std::string_view member) {
  if (v.is_object()) {
    bool renamed = false;
    for (auto it = v.begin(); it != v.end() && !renamed; ++it) renamed = !VocabularyName(it.key());
    if (renamed) {
      json::OrderedJson out = json::OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string name = VocabularyName(it.key()) ? it.key() : std::string(kRedacted);
        // Names hidden alike keep the first of their values.
        if (out.find(name) == out.end()) out[name] = std::move(it.value());
      }
      v = std::move(out);
    }
  }
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (KeptMember(member)) {
      // A kept value loses its query's values wherever its "?" stands, as a
      // kept argument of nginx's does ("api.example?key=...").
      s = MaskSecrets(s);
      if (s.find_first_of("?#") != std::string::npos) s = ConfigURL(s);
    } else if (URLMember(member)) {
      s = ConfigURL(s);
    } else if (!Harmless(s)) {
      s = std::string(kRedacted);
    }
  } else if (v.is_number()) {
    // A long number says something (a seed, an account, a key's digits)
    // unless its member sizes, times or counts.
    const double magnitude = std::fabs(v.get<double>());
    const bool long_number = magnitude >= 1000;
    if (IsSensitiveKey(member) || IsSecretName(member) || (long_number && !NumberMember(member)))
      v = std::string(kRedacted);
  } else if (v.is_array()) {
    for (auto& e : v) MaskConfigJSON(e, member);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) MaskConfigJSON(it.value(), it.key());
  }
}

}  // namespace

std::string NginxConfig(std::string_view text) {
  NV_LOGMASK_PASS("NginxConfig");
  std::vector<Span> spans;
  NginxMasker(text, spans).Run();
  return Masked(text, spans);
}

std::string LuaSource(std::string_view text) {
  NV_LOGMASK_PASS("LuaSource");
  std::vector<Span> spans;
  LuaSpans(text, 0, false, spans);
  return Masked(text, spans);
}

std::string JSONConfig(std::string_view text) {
  NV_LOGMASK_PASS("JSONConfig");
  auto doc = json::ParseOrdered(text);
  if (!doc) return std::string(kRedacted);
  MaskConfigJSON(*doc, "");
  auto out = json::Encode(*doc, 2);
  if (!out) return std::string(kRedacted);
  return *out + "\n";
}

std::string ConfigFile(std::string_view path, std::string_view content) {
  if (path.ends_with(".lua")) return LuaSource(content);
  if (path.ends_with(".json")) return JSONConfig(content);
  return NginxConfig(content);
}

std::string ConfigURL(std::string_view url) {
  std::vector<Span> spans;
  URLSpans(url, 0, spans);
  return Masked(url, spans);
}

std::string NginxArguments(std::string_view directive, std::string_view args) {
  const std::string statement = std::string(directive) + " " + std::string(args) + ";";
  std::string masked = NginxConfig(statement);
  if (!masked.starts_with(statement.substr(0, directive.size() + 1)) || !masked.ends_with(';'))
    return std::string(kRedacted);
  return masked.substr(directive.size() + 1, masked.size() - directive.size() - 2);
}

}  // namespace nv::logmask
