// What nginx refuses when it loads the tree, checked value by value: nginx
// refuses a configuration as a whole, so one site's bad value would otherwise
// stop every site of the node. The renderer leaves the one item out instead.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "nginxrender/internal.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {

bool IsVariableChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// nginx 1.22 as Debian builds it: the core, proxy, upstream, ssl, realip,
// stub_status, userid, secure_link and the other built-in http modules; the
// modules the node loads (lua, set-misc, ModSecurity) define none.
const std::set<std::string_view, std::less<>>& NginxFixedVariables() {
  static const std::set<std::string_view, std::less<>> kNames = {
      "args",
      "binary_remote_addr",
      "body_bytes_sent",
      "bytes_sent",
      "connection",
      "connection_requests",
      "connection_time",
      "content_length",
      "content_type",
      "document_root",
      "document_uri",
      "host",
      "hostname",
      "https",
      "is_args",
      "limit_rate",
      "msec",
      "nginx_version",
      "pid",
      "pipe",
      "proxy_protocol_addr",
      "proxy_protocol_port",
      "proxy_protocol_server_addr",
      "proxy_protocol_server_port",
      "query_string",
      "realpath_root",
      "remote_addr",
      "remote_port",
      "remote_user",
      "request",
      "request_body",
      "request_body_file",
      "request_completion",
      "request_filename",
      "request_id",
      "request_length",
      "request_method",
      "request_time",
      "request_uri",
      "scheme",
      "server_addr",
      "server_name",
      "server_port",
      "server_protocol",
      "status",
      "tcpinfo_rcv_space",
      "tcpinfo_rtt",
      "tcpinfo_rttvar",
      "tcpinfo_snd_cwnd",
      "time_iso8601",
      "time_local",
      "uri",
      // browser, fastcgi, gzip, http2, limits, referer, secure_link, ssi, slice
      "ancient_browser",
      "modern_browser",
      "msie",
      "fastcgi_path_info",
      "fastcgi_script_name",
      "gzip_ratio",
      "http2",
      "limit_conn_status",
      "limit_req_status",
      "invalid_referer",
      "secure_link",
      "secure_link_expires",
      "date_gmt",
      "date_local",
      "slice_range",
      // proxy, realip, upstream, userid, stub_status
      "proxy_add_x_forwarded_for",
      "proxy_host",
      "proxy_port",
      "realip_remote_addr",
      "realip_remote_port",
      "upstream_addr",
      "upstream_bytes_received",
      "upstream_bytes_sent",
      "upstream_cache_status",
      "upstream_connect_time",
      "upstream_header_time",
      "upstream_response_length",
      "upstream_response_time",
      "upstream_status",
      "uid_got",
      "uid_reset",
      "uid_set",
      "connections_active",
      "connections_reading",
      "connections_waiting",
      "connections_writing",
      // ssl
      "ssl_alpn_protocol",
      "ssl_cipher",
      "ssl_ciphers",
      "ssl_client_cert",
      "ssl_client_escaped_cert",
      "ssl_client_fingerprint",
      "ssl_client_i_dn",
      "ssl_client_i_dn_legacy",
      "ssl_client_raw_cert",
      "ssl_client_s_dn",
      "ssl_client_s_dn_legacy",
      "ssl_client_serial",
      "ssl_client_v_end",
      "ssl_client_v_remain",
      "ssl_client_v_start",
      "ssl_client_verify",
      "ssl_curve",
      "ssl_curves",
      "ssl_early_data",
      "ssl_protocol",
      "ssl_server_name",
      "ssl_session_id",
      "ssl_session_reused",
  };
  return kNames;
}

const std::vector<std::string_view>& NginxVariablePrefixes() {
  static const std::vector<std::string_view> kPrefixes = {
      "arg_",          "cookie_",          "http_",          "sent_http_",
      "sent_trailer_", "upstream_cookie_", "upstream_http_", "upstream_trailer_",
  };
  return kPrefixes;
}

namespace {

// The pieces of s between separators (empty ones included).
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

// A ModSecurity configuration text as directives, each a list of arguments:
// a backslash at the end of a line continues it (also inside quotes), a
// double-quoted argument keeps backslash escapes, "#" starts a comment line.
std::string SplitModSecurityDirectives(std::string_view text,
                                       std::vector<std::vector<std::string>>* out) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
      continue;
    }
    joined.push_back(text[i]);
  }
  for (std::string_view line : SplitOn(joined, '\n')) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (i < line.size()) {
      while (i < line.size() && space(line[i])) ++i;
      if (i == line.size()) break;
      if (args.empty() && line[i] == '#') break;
      std::string arg;
      if (line[i] == '"') {
        bool closed = false;
        for (++i; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            arg.push_back(line[i]);
            arg.push_back(line[++i]);
          } else if (line[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            arg.push_back(line[i]);
          }
        }
        if (!closed) return fmt::format("a quote opened in {} is not closed", Quote(line));
      } else {
        while (i < line.size() && !space(line[i])) arg.push_back(line[i++]);
      }
      args.push_back(std::move(arg));
    }
    if (!args.empty()) out->push_back(std::move(args));
  }
  return "";
}

using CompiledPattern = std::unique_ptr<pcre2_code, void (*)(pcre2_code*)>;

// The pattern compiled as given; null with *why set when it does not compile.
CompiledPattern CompilePattern(std::string_view pattern, bool caseless, std::string* why) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 caseless ? PCRE2_CASELESS : 0, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    *why = fmt::format("does not compile: {} at offset {}", reinterpret_cast<const char*>(message),
                       offset);
  }
  return CompiledPattern(re, pcre2_code_free);
}

bool IsPatternOperator(const std::string& op) { return op == "regex" || op == "nregex"; }

}  // namespace

bool NginxDefinesFixedVariable(std::string_view name) {
  return NginxFixedVariables().count(name) > 0;
}

bool NginxDefinesVariable(std::string_view name) {
  if (NginxDefinesFixedVariable(name)) return true;
  for (std::string_view p : NginxVariablePrefixes()) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

std::string UpstreamKeyProblem(std::string_view key) {
  for (char c : key) {
    if (!IsVariableChar(c) && c != '-' && c != '.') {
      return fmt::format("name holds {}, which an nginx name cannot", Quote(std::string(1, c)));
    }
  }
  return key.empty() ? "name is empty" : "";
}

namespace {

// A pattern as nginx hands it to PCRE2: a bare word's \\, \", \' read as
// the character and \t, \r, \n as the control character.
std::string ReadBareWordPattern(std::string_view pattern) {
  std::string read;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (pattern[i] != '\\') {
      read.push_back(pattern[i]);
    } else if (next == '\\' || next == '"' || next == '\'') {
      read.push_back(pattern[++i]);
    } else if (next == 't' || next == 'r' || next == 'n') {
      read.push_back(next == 't' ? '\t' : next == 'r' ? '\r' : '\n');
      ++i;
    } else {
      read.push_back(pattern[i]);
    }
  }
  return read;
}

}  // namespace

std::string RegexProblem(std::string_view pattern, bool caseless, std::set<std::string>* captures) {
  std::string why;
  auto re = CompilePattern(ReadBareWordPattern(pattern), caseless, &why);
  if (!re) return fmt::format("pattern {} {}", Quote(pattern), why);
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(re.get(), PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(re.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(re.get(), PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry: the group number in two bytes, then the name, NUL-ended.
    std::string name = LowerASCII(reinterpret_cast<const char*>(table + i * entry_size + 2));
    if (NginxDefinesFixedVariable(name)) {
      return fmt::format("pattern {}: the named capture {} would redefine nginx's ${}",
                         Quote(pattern), Quote(name), name);
    }
    if (captures) captures->insert(std::move(name));
  }
  return "";
}

bool ServerNamePatternMatches(std::string_view pattern, std::string_view host) {
  std::string why;
  auto re = CompilePattern(ReadBareWordPattern(pattern), true, &why);
  if (!re) return false;
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), pcre2_match_data_free);
  return pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(host.data()), host.size(), 0, 0,
                     md.get(), nullptr) >= 0;
}

std::string ServerNameProblem(std::string_view name, std::set<std::string>* captures) {
  if (name.front() == '~') return RegexProblem(name.substr(1), true, captures);
  if (name.find("..") != std::string_view::npos) return "it holds an empty label";
  std::size_t stars = std::count(name.begin(), name.end(), '*');
  if (name.front() == '.') {
    // ".example.test" stands for the name and all below it.
    if (name.size() < 2 || stars > 0) return "a leading \".\" needs a plain name after it";
    return "";
  }
  if (stars == 0) return "";
  bool leading = name.size() > 2 && name.starts_with("*.");
  bool trailing = name.size() > 2 && name.ends_with(".*");
  if (stars == 1 && (leading || trailing)) return "";
  return "a \"*\" may only be a whole first or last label";
}

namespace {

// Why no Host header nginx accepts could ever be matched to the name as
// written; empty when one can. nginx takes the port off every Host before
// it looks for a block, so a name with one stands for no request at all (a
// final dot, taken off too, is already off the cleaned name).
std::string NameNoHostMatches(std::string_view name) {
  bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!printable) {
    return "is not printable ASCII: clients send a host in ASCII, an internationalised name as "
           "its A-label (\"xn--\"), and nginx would match no host to this name, serving its "
           "requests by another block; give the name in that form";
  }
  if (name.front() == '~') return "";
  std::string_view host = name;
  // An IPv6 literal keeps its colons inside the brackets.
  if (host.front() == '[' && host.find(']') != std::string_view::npos) {
    host.remove_prefix(host.find(']') + 1);
  }
  if (host.find(':') != std::string_view::npos) {
    return "holds a port: nginx takes the port off every Host before it looks for a name, so "
           "its requests would be served by another block; give the name alone";
  }
  return "";
}

}  // namespace

std::string UnmatchableServerNameProblem(const Policy& p) {
  for (const Site* site : RenderedSites(p)) {
    for (const auto& raw : nginxpolicy::Items(site->server_names)) {
      std::string name = cleanServerNames({raw});
      if (name.empty()) continue;
      if (std::string why = NameNoHostMatches(name); !why.empty()) {
        return fmt::format("server name {} of site {} {}", Quote(name),
                           Quote(site->id.empty() ? site->name : site->id), why);
      }
    }
  }
  return "";
}

std::string VariableProblem(const RenderState& st, std::string_view value,
                            const std::set<std::string>& captures) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$') continue;
    if (i + 1 == value.size()) return "it ends in a \"$\" that names no variable";
    // "$1" to "$9" are the captures of the pattern in force; nginx reads only
    // one digit.
    if (value[i + 1] >= '1' && value[i + 1] <= '9') {
      ++i;
      continue;
    }
    bool bracket = value[i + 1] == '{';
    std::size_t start = i + 1 + (bracket ? 1 : 0), end = start;
    while (end < value.size() && IsVariableChar(value[end])) ++end;
    if (bracket && (end == value.size() || value[end] != '}')) {
      return "a \"${\" is not closed";
    }
    std::string name = LowerASCII(value.substr(start, end - start));
    if (name.empty()) return "a \"$\" names no variable";
    if (!NginxDefinesVariable(name) && st.tree_variables.count(name) == 0 &&
        captures.count(name) == 0) {
      return fmt::format("${} is a variable neither nginx nor the configuration defines", name);
    }
    i = bracket ? end : end - 1;
  }
  return "";
}

void RecordTreeNames(std::string_view conf, RenderState& st) {
  auto variable = [&](std::string_view token) {
    if (token.ends_with(";")) token.remove_suffix(1);
    if (token.size() > 1 && token.front() == '$') {
      st.tree_variables.insert(LowerASCII(token.substr(1)));
    }
  };
  for (std::string_view line : SplitOn(conf, '\n')) {
    std::vector<std::string_view> t;
    for (std::string_view f : SplitOn(TrimSpace(line), ' ')) {
      if (!f.empty()) t.push_back(f);
    }
    if (t.size() < 2) continue;
    if (t[0] == "set" || t[0] == "set_escape_uri" || t[0] == "set_unescape_uri") {
      variable(t[1]);
    } else if (t[0] == "map" && t.size() >= 3) {
      variable(t[2]);
    } else if (t[0] == "geo") {
      // geo [$address] $variable {
      variable(t[t.back() == "{" ? t.size() - 2 : t.size() - 1]);
    } else if (t[0] == "location" && t[1].starts_with("@")) {
      st.tree_locations.insert(std::string(t[1]));
    }
  }
}

std::string CustomRuleIdProblem(std::string_view rule, std::set<int64_t>& ids) {
  std::vector<std::vector<std::string>> directives;
  if (std::string why = SplitModSecurityDirectives(rule, &directives); !why.empty()) return why;
  std::set<int64_t> mine;
  bool chained = false;  // the previous rule ends in "chain": this one continues it
  for (const auto& d : directives) {
    if (LowerASCII(d[0]) != "secrule") continue;
    std::string_view actions = d.size() >= 4 ? std::string_view(d[3]) : std::string_view();
    std::optional<std::string> id;
    bool chain = false;
    // Actions are separated by commas outside single quotes.
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= actions.size(); ++i) {
      if (i < actions.size() && actions[i] == '\'') quoted = !quoted;
      if (i < actions.size() && (quoted || actions[i] != ',')) continue;
      std::string_view action = TrimSpace(actions.substr(from, i - from));
      from = i + 1;
      std::size_t colon = action.find(':');
      std::string key = LowerASCII(TrimSpace(action.substr(0, colon)));
      if (key == "chain") chain = true;
      if (key != "id" || colon == std::string_view::npos) continue;
      std::string_view v = TrimSpace(action.substr(colon + 1));
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      id = std::string(v);
    }
    if (!chained) {
      if (!id) return "a SecRule has no \"id\" action";
      const int64_t n = ParseDigits<int64_t>(*id).value_or(0);
      if (n < 1) return fmt::format("rule id {} is not a number above 0", Quote(*id));
      if (n >= kFirstGeneratedModSecRuleId &&
          n < kFirstGeneratedModSecRuleId + kGeneratedModSecRuleIds) {
        return fmt::format("rule id {} is reserved for the node's own rules", n);
      }
      if (ids.count(n) || !mine.insert(n).second) {
        return fmt::format("rule id {} is taken by another rule of the site", n);
      }
    }
    chained = chain;
  }
  ids.insert(mine.begin(), mine.end());
  return "";
}

void WarnEngineRegexes(RenderState& st) {
  const Policy& p = st.policy;
  // The engine compiles matcher patterns without regard to case, and
  // redirect and rewrite patterns as they are.
  auto check = [&](std::string_view pattern, bool caseless, const std::string& where,
                   std::string_view consequence) {
    std::string why;
    if (CompilePattern(pattern, caseless, &why)) return;
    st.Warn("nginxrender: {}: pattern {} {}; {}", where, Quote(pattern), why, consequence);
  };
  constexpr std::string_view kMatcherFails =
      "the condition is never a match, so no rule with it ever applies";
  for (const auto& [name, m] : p.matchers) {
    const std::pair<const char*, const std::optional<nginxpolicy::SingleCond>*> singles[] = {
        {"uri", &m.uri},         {"ip", &m.ip},     {"user_agent", &m.user_agent},
        {"referer", &m.referer}, {"host", &m.host}, {"method", &m.method}};
    for (const auto& [field, cond] : singles) {
      if (*cond && IsPatternOperator((*cond)->operator_)) {
        check((*cond)->value, true, fmt::format("matcher {}: {}", Quote(name), field),
              kMatcherFails);
      }
    }
    const std::pair<const char*, const std::optional<nginxpolicy::MultiCond>*> multis[] = {
        {"args", &m.args}, {"header", &m.header}, {"cookie", &m.cookie}};
    for (const auto& [field, cond] : multis) {
      if (!*cond) continue;
      if (IsPatternOperator((*cond)->name_operator)) {
        check((*cond)->name_value, true, fmt::format("matcher {}: {} name", Quote(name), field),
              kMatcherFails);
      }
      if (IsPatternOperator((*cond)->operator_)) {
        check((*cond)->value, true, fmt::format("matcher {}: {}", Quote(name), field),
              kMatcherFails);
      }
    }
  }
  auto replacements = [&](const char* feature, const auto& rules) {
    int i = 0;
    for (const auto& r : nginxpolicy::Items(rules)) {
      ++i;
      if (r.replace_re && !r.replace_re->empty()) {
        check(*r.replace_re, false, fmt::format("{} rule {}: replace_re", feature, i),
              "the rule changes nothing");
      }
    }
  };
  if (p.redirects) replacements("redirects", p.redirects->rules);
  if (p.uri_rewrites) replacements("uri_rewrites", p.uri_rewrites->rules);
}

namespace {

// A cloud's metadata service hands the instance's credentials to whoever asks
// from the instance; an upstream there would hand them to any client of a
// site. Most clouds answer at 169.254.169.254, inside the link-local range
// refused as a whole; these answer elsewhere: AWS's IPv6 endpoint, Oracle
// Cloud's IPv6 endpoint, Alibaba Cloud's metadata service, and Azure's
// WireServer (the platform's agent endpoint, which answers only the VM).
constexpr std::string_view kMetadataAddresses[] = {
    "fd00:ec2::254",
    "fd00:c1::a9fe:a9fe",
    "100.100.100.200",
    "168.63.129.16",
};

bool InPrefix(const IPAddr& ip, std::string_view prefix) {
  auto p = ParsePrefix(prefix);
  return p && p->Contains(IPPrefix{ip, ip.IsV4() ? 32 : 128});
}

}  // namespace

Result<std::string> UpstreamAddressProblem(
    const IPAddr& ip, int64_t port, bool from_name,
    const std::function<Result<bool>(const IPAddr&)>& is_local) {
  if (InPrefix(ip, "169.254.0.0/16") || InPrefix(ip, "fe80::/10")) {
    return std::string("a link-local address, where a cloud's metadata service answers");
  }
  for (std::string_view m : kMetadataAddresses) {
    if (auto meta = ParseIP(m); meta && meta->bytes == ip.bytes) {
      return std::string("a cloud metadata service's address");
    }
  }
  // A connection to the unspecified address goes to the node itself.
  if (InPrefix(ip, "0.0.0.0/8") || InPrefix(ip, "::/128")) {
    return std::string("the unspecified address, which a connection takes for the node itself");
  }
  const bool loopback = InPrefix(ip, "127.0.0.0/8") || InPrefix(ip, "::1/128");
  if (!from_name) {
    if (!loopback) return std::string();
    for (int64_t p : kLoopbackListenPorts) {
      if (p == port) {
        return fmt::format("loopback at port {}, a listener of the node's own inside", port);
      }
    }
    return std::string();
  }
  // A name is in someone else's hands: whatever it answers must not lead
  // back to the node, at any port.
  if (loopback) return std::string("loopback, the node itself");
  auto local = is_local(ip);
  if (!local) return Fail(local.error());
  if (*local) return std::string("one of the node's own addresses");
  return std::string();
}

}  // namespace nv::nginxrender
