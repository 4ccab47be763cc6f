/*
 * Decides whether a WebSocket connection to a host goes through an HTTPS_PROXY-style proxy, and
 * writes and reads the CONNECT exchange that opens a tunnel through it. ProxyEnvFromProcess
 * captures the variables; ProxyForWSS checks the NO_PROXY rules through BypassesProxy and only
 * then validates the proxy value with ParseProxyURL; ConnectRequest writes the CONNECT head. A
 * ConnectAnswer collects the proxy's reply: Offer is fed incoming bytes until the head is
 * complete, running Parse as lines arrive, and Check then judges the status, while Closed builds
 * the error for a connection that ends first.
 */
#include "endpoint/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "transfer/transfer.h"

namespace nv::endpoint {

namespace {

// IPv4 addresses are kept IPv4-mapped, so one comparison serves both families.
using IPBytes = std::array<uint8_t, 16>;

std::optional<IPBytes> ParseAddress(std::string_view s) {
  auto ip = ParseIP(s);
  if (!ip) return std::nullopt;
  return ip->bytes;
}

bool IsLoopback(const IPBytes& ip) {
  static constexpr IPBytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix.begin())) return ip[12] == 127;
  static constexpr IPBytes kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

// At most five decimal digits, so v cannot overflow int; a leading zero is allowed, and "024"
// parses as 24.
std::optional<int> ParseSmallInt(std::string_view s, int max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

struct CIDR {
  IPBytes base{};
  int bits = 0;  // over the 128-bit (mapped) form
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseAddress(s.substr(0, slash));
  if (!ip) return std::nullopt;
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  auto len = ParseSmallInt(s.substr(slash + 1), v4 ? 32 : 128);
  if (!len) return std::nullopt;
  return CIDR{*ip, v4 ? 96 + *len : *len};
}

// Compares the first net.bits bits, starting with the top bit of byte 0; a zero-bit network
// contains every address.
bool Contains(const CIDR& net, const IPBytes& ip) {
  for (int i = 0; i < net.bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net.base[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

// One NO_PROXY entry.
struct Exemption {
  enum Kind { kAll, kCIDR, kIP, kDomain } kind = kAll;
  CIDR net;
  IPBytes ip{};
  std::string suffix;       // ".example.com"
  bool match_name = false;  // the entry had no leading "." and also matches the name itself
  std::string port;         // "" matches every port
};

// Splits "host:port" and "[v6]:port"; an entry with several colons and no
// brackets is a bare IPv6 address.
void SplitEntry(std::string_view e, std::string_view* host, std::string_view* port) {
  *host = e;
  *port = {};
  // For a bracketed host the port is whatever follows "]:"; with no closing bracket the whole
  // entry stays as the host.
  if (e.starts_with("[")) {
    std::size_t close = e.find(']');
    if (close == std::string_view::npos) return;
    *host = e.substr(1, close - 1);
    std::string_view after = e.substr(close + 1);
    if (after.starts_with(":")) *port = after.substr(1);
    return;
  }
  std::size_t colon = e.find(':');
  // Exactly one colon splits "host:port", as in "example.com:443".
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    *host = e.substr(0, colon);
    *port = e.substr(colon + 1);
  }
}

// Entries are comma separated, trimmed and lowercased, and empty ones are skipped; a "*" anywhere
// replaces the whole list with one match-all exemption.
std::vector<Exemption> ParseNoProxy(std::string_view list) {
  std::vector<Exemption> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = LowerASCII(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {Exemption{}};
    // The whole entry is tried as a CIDR first, so an IPv6 network such as fd00::/8 is not split
    // at its colons.
    if (auto net = ParseCIDR(entry)) {
      Exemption x;
      x.kind = Exemption::kCIDR;
      x.net = *net;
      out.push_back(x);
      continue;
    }
    std::string_view host, port;
    SplitEntry(entry, &host, &port);
    if (host.empty()) continue;
    Exemption x;
    x.port = std::string(port);
    if (auto net = ParseCIDR(host)) {
      x.kind = Exemption::kCIDR;
      x.net = *net;
    } else if (auto ip = ParseAddress(host)) {
      x.kind = Exemption::kIP;
      x.ip = *ip;
    } else {
      // "*.example.com" is treated like ".example.com".
      if (host.starts_with("*.")) host.remove_prefix(1);
      x.kind = Exemption::kDomain;
      // ".example.com" matches subdomains only; "example.com" also matches the name itself,
      // through suffix ".example.com" plus match_name.
      x.match_name = !host.starts_with(".");
      x.suffix = x.match_name ? "." + std::string(host) : std::string(host);
      // Entries that reduce to "." (such as "." or "*.") match nothing and are dropped.
      if (x.suffix == ".") continue;
    }
    out.push_back(std::move(x));
  }
  return out;
}

bool Matches(const Exemption& x, const std::string& host, const std::optional<IPBytes>& ip,
             std::string_view port) {
  // The port is compared as text, so "443" and "0443" differ; an entry without a port matches
  // every port.
  if (!x.port.empty() && x.port != port) return false;
  switch (x.kind) {
    case Exemption::kAll:
      return true;
    case Exemption::kCIDR:
      return ip && Contains(x.net, *ip);
    case Exemption::kIP:
      return ip && *ip == x.ip;
    case Exemption::kDomain:
      // Suffix ".example.com" matches "api.example.com" and, with match_name, "example.com", but
      // never "badexample.com".
      return host.ends_with(x.suffix) ||
             (x.match_name && std::string_view(host) == std::string_view(x.suffix).substr(1));
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits makes the whole decode fail.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Bytes that would end a header line or split the request line.
bool SafeForRequest(std::string_view s) {
  // Rejects empty text and every byte that is a control byte, space or DEL.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return !s.empty();
}

}  // namespace

// Upper-case names are tried before lower-case ones; proxy_var records which variable supplied the
// proxy, for error messages.
ProxyEnv ProxyEnvFromProcess() {
  ProxyEnv env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    env.proxy = Getenv(name);
    if (!env.proxy.empty()) {
      env.proxy_var = name;
      break;
    }
  }
  env.no_proxy = Getenv("NO_PROXY");
  if (env.no_proxy.empty()) env.no_proxy = Getenv("no_proxy");
  return env;
}

std::string ProxyURL::HostPort() const { return JoinHostPort(host, port); }

nv::Result<ProxyURL> ParseProxyURL(std::string_view value) {
  std::string_view v = TrimSpace(value);
  auto bad = [&](std::string_view why) {
    return Fail(Errorf(ErrorCode::kInvalid, "invalid proxy address {}: {}",
                       Quote(transfer::RedactURL(v)), why));
  };
  std::string url(v);
  if (std::size_t sep = v.find("://"); sep != std::string_view::npos) {
    std::string scheme = LowerASCII(v.substr(0, sep));
    bool ok = !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z';
    for (char c : scheme)
      ok = ok &&
           ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (!ok) return bad("malformed scheme");
    if (scheme != "http")
      return Fail(Errorf(ErrorCode::kUnsupported, "proxy scheme {} is not supported (only http)",
                         Quote(scheme)));
  } else {
    url = "http://" + url;
  }
  auto u = SplitURL(url, /*any_scheme=*/false);
  if (!u) {
    // Each SplitURL refusal kind gets its own message.
    switch (u.error().kind) {
      case URLRefusal::kPort:
        return bad("invalid port");
      case URLRefusal::kNoHost:
        return bad("missing host");
      case URLRefusal::kBadHost:
        return bad("invalid character in host");
      case URLRefusal::kIPv6:
        return bad(v.find(']') == std::string_view::npos ? "missing ']' in host"
                                                         : "invalid IPv6 address");
      default:
        return bad(LowerASCII(u.error().reason));
    }
  }
  ProxyURL p;
  // Credentials are percent-decoded before use in the Basic header.
  if (u->has_user) {
    auto user = PercentDecode(u->user);
    auto pass = PercentDecode(u->password);
    if (!user || !pass) return bad("invalid escape in user info");
    p.has_user = true;
    p.username = std::move(*user);
    p.password = std::move(*pass);
  }
  if (u->host.empty()) return bad("missing host");
  // Host names (no colon) are limited to letters, digits, '-', '.' and '_'; IPv6 hosts skip this
  // check.
  if (u->host.find(':') == std::string::npos) {
    for (char c : u->host)
      if (!IsNameChar(c)) return bad("invalid character in host");
  }
  if (u->port == "0") return bad("invalid port");
  p.host = std::move(u->host);
  // A missing port defaults to 80.
  p.port = u->port.empty() ? "80" : std::move(u->port);
  return p;
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host, std::string_view port) {
  // Lowercased to match the lowercased NO_PROXY entries; localhost and loopback addresses bypass
  // the proxy before the list is read.
  std::string h = LowerASCII(host);
  if (h == "localhost") return true;
  auto ip = ParseAddress(h);
  if (ip && IsLoopback(*ip)) return true;
  for (const Exemption& x : ParseNoProxy(no_proxy))
    if (Matches(x, h, ip, port)) return true;
  return false;
}

nv::Result<std::optional<ProxyURL>> ProxyForWSS(const ProxyEnv& env, std::string_view host,
                                                std::string_view port) {
  // The bypass check runs before parsing, so a malformed proxy value is reported only for hosts
  // that would use it.
  if (TrimSpace(env.proxy).empty() || BypassesProxy(env.no_proxy, host, port))
    return std::optional<ProxyURL>();
  auto p = ParseProxyURL(env.proxy);
  if (!p) {
    if (env.proxy_var.empty()) return Fail(p.error());
    return Fail(Wrap(p.error(), "proxy from {}", env.proxy_var));
  }
  return std::optional<ProxyURL>(std::move(*p));
}

nv::Result<std::string> ConnectRequest(const ProxyURL& proxy, std::string_view host,
                                       std::string_view port) {
  // Both parts must be free of bytes that could end a header line or split the request line.
  if (!SafeForRequest(host) || !SafeForRequest(port))
    return Fail(Errorf(ErrorCode::kInvalid, "proxy: cannot ask for a tunnel to {}",
                       Quote(JoinHostPort(host, port))));
  std::string target = JoinHostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_user)
    req += "Proxy-Authorization: Basic " + base64::Encode(proxy.username + ":" + proxy.password) +
           "\r\n";
  // The empty line ends the request head.
  req += "\r\n";
  return req;
}

ConnectAnswer::ConnectAnswer(std::string proxy, std::string target)
    : proxy_(std::move(proxy)), target_(std::move(target)) {}

std::string ConnectAnswer::QuotedStatusLine() const {
  // Only the first line of the received head, without its CR, capped at 200 characters.
  std::string_view line = std::string_view(head_).substr(0, head_.find('\n'));
  if (line.ends_with("\r")) line.remove_suffix(1);
  constexpr std::size_t kShownLine = 200;
  return Quote(line.substr(0, kShownLine));
}

Status ConnectAnswer::Parse(bool complete) {
  namespace http = boost::beast::http;
  // Proxies end lines with a bare line feed now and then; the HTTP parser
  // wants CR LF, so it reads a copy where each bare line feed has its CR.
  std::string text;
  text.reserve(head_.size() + 16);
  for (std::size_t i = 0; i < head_.size(); ++i) {
    // Example: "HTTP/1.1 200 OK\n\n" becomes "HTTP/1.1 200 OK\r\n\r\n".
    if (head_[i] == '\n' && (i == 0 || head_[i - 1] != '\r')) text += '\r';
    text += head_[i];
  }
  http::response_parser<http::empty_body> parser;
  // The copy is at most twice head_'s size, one CR per byte at most.
  parser.header_limit(static_cast<std::uint32_t>(2 * kMaxProxyAnswerBytes));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  // Until the blank line has arrived, need_more only means waiting for more bytes.
  if (ec == http::error::need_more && !complete) return {};
  if (ec || !parser.is_header_done())
    return Fail(Errorf("proxy {}: malformed answer to CONNECT {}: {}", proxy_, target_,
                       QuotedStatusLine()));
  done_ = true;
  status_ = parser.get().result_int();
  return {};
}

nv::Result<std::size_t> ConnectAnswer::Offer(std::string_view available) {
  // Once the head is complete, nothing more is taken; further bytes belong to the tunnel.
  if (done_) return 0;
  if (Room() == 0)
    return Fail(Errorf("proxy {}: answer to CONNECT {} exceeds {} bytes", proxy_, target_,
                       kMaxProxyAnswerBytes));
  // Room() caps what can be added to head_; at zero the answer is too long.
  available = available.substr(0, Room());
  // The head ends with its first empty line ("\n\n" or "\n\r\n"); the
  // search starts far enough back to find one that the new bytes complete.
  const std::string text = head_ + std::string(available);
  // Starting two bytes back finds a blank line whose first bytes are already in head_.
  const std::size_t from = head_.size() < 2 ? 0 : head_.size() - 2;
  std::size_t end = std::string::npos;
  for (std::string_view blank : {"\n\n", "\n\r\n"}) {
    std::size_t at = text.find(blank, from);
    if (at != std::string::npos) end = std::min(end, at + blank.size());
  }
  // Example: head_ "HTTP/1.1 200 OK\r\n" (17 bytes) and new bytes "\r\nDATA" give "\n\r\n" at 16,
  // end 19, so 2 bytes are taken and DATA is left for the caller.
  const std::size_t taken = end == std::string::npos ? available.size() : end - head_.size();
  head_.append(available.substr(0, taken));
  // The parser finds a fault at the end of a line at the latest.
  if (end == std::string::npos && available.find('\n') == std::string_view::npos) return taken;
  if (auto s = Parse(end != std::string::npos); !s) return Fail(s.error());
  return taken;
}

Status ConnectAnswer::Check() const {
  // A status under 100 is reported as a malformed answer; any other non-2xx status as a refusal.
  if (status_ < 100)
    return Fail(Errorf("proxy {}: malformed answer to CONNECT {}: {}", proxy_, target_,
                       QuotedStatusLine()));
  if (status_ < 200 || status_ > 299)
    return Fail(Errorf("proxy {} refused CONNECT {}: {}", proxy_, target_, QuotedStatusLine()));
  return {};
}

Error ConnectAnswer::Closed() const {
  return Errorf("proxy {}: connection closed before the answer to CONNECT {}", proxy_, target_);
}

}  // namespace nv::endpoint
