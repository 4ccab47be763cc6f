/*
 * Runs the local ACME HTTP-01 self-check. The token and Host value are validated first. If a
 * webroot is given, the challenge file is written below it. Each non-blank target is then fetched
 * with the chosen Host header, and the trimmed body is compared with the expected text. A scope
 * guard removes the written file once every request has finished. CurlClient is the default
 * HTTPClient, built with a total time limit whenever the caller injects no client.
 */
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "transfer/transfer.h"
#include "vhostctl/dns/dns.h"

namespace nv::vhostctl::dns {
namespace {

// Each response is cut at 4096 bytes before the comparison. A longer body is judged on its first
// 4096 bytes and is not an error.
constexpr std::size_t kMaxBody = 4096;
// Applied only when no client is injected and the options give no positive timeout.
constexpr std::chrono::seconds kDefaultTimeout{5};

// An empty string is rejected, so "host:" with nothing after the colon is not a valid port.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A host name or IP address, optionally with a port: nothing that could end
// the header line or smuggle another one in.
bool ValidHostHeader(std::string_view h) {
  if (h.empty()) return false;
  // Bracketed form: the part inside must parse as an IP, and after "]" there may be nothing or ":"
  // followed by digits. "[::1]:80" passes, while "[::1]x" and "[x]" fail.
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos || !ParseIP(h.substr(1, close - 1))) return false;
    std::string_view rest = h.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsDigits(rest.substr(1)));
  }
  // A bare IPv6 address has several colons, and the host:port split below would reject it.
  if (ParseIP(h)) return true;  // a bare IPv6 address
  // The split happens at the first colon. In "a.example:80x" the port "80x" is not all digits, so
  // it fails. CR, LF, space and "/" fail the character check on the name.
  auto colon = h.find(':');
  std::string_view name = h.substr(0, colon);
  if (colon != std::string_view::npos && !IsDigits(h.substr(colon + 1))) return false;
  return !name.empty() && std::all_of(name.begin(), name.end(), HostNameChar);
}

// ACME tokens are base64url; anything else could leave the challenge
// directory when written below the webroot, or change the request's path.
bool ValidToken(std::string_view t) {
  // An empty token passes here, so LocalACMESelfCheck rejects emptiness before it calls this.
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Splits like "host:port" or "[v6]:port" would.
bool CarriesPort(std::string_view h) {
  // For example, "[::1]:8080" has a port: ":" follows "]" and no colon comes after it. "[::1]" has
  // no port.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':' &&
           h.find(':', close + 2) == std::string_view::npos;
  }
  return std::count(h.begin(), h.end(), ':') == 1 && h.find('[') == std::string_view::npos &&
         h.find(']') == std::string_view::npos;
}

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  nv::Result<HTTPResponse> Get(const Context& ctx, const std::string& url,
                               const std::string& host_header, std::size_t max_body) override {
    // A context that has already ended fails before any transfer starts, keeps its error code, and
    // names the quoted URL.
    if (auto err = ctx.Err()) return Fail(Errorf(err->code(), "Get {}: {}", Quote(url), *err));
    transfer::Handle h;
    // The Host header comes from the caller, not from the URL, so the name being checked can
    // differ from the address dialled.
    const transfer::Headers headers{{"Host", host_header}};
    transfer::Request req;
    req.url = url;
    // Plain HTTP only, as the HTTPClient contract in the header requires.
    req.protocols = "http";
    req.path_as_is = true;
    req.headers = &headers;
    // One total limit for the whole request, not just for connecting.
    req.limit = timeout_;
    req.max_body = max_body;
    // A body cut at max_body is what the check compares: not an error.
    transfer::Outcome out = h.Run(ctx, req);
    // A transport failure becomes an error that names the quoted URL. LocalACMESelfCheck records
    // it on that target only.
    if (out.error) return Fail(Wrap(*out.error, "Get {}", Quote(url)));
    // The body is returned untrimmed, and the caller trims it before comparing.
    return HTTPResponse{static_cast<int>(out.status), std::move(out.body)};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

std::string joinHostPort(std::string_view host, int port) {
  // Bare IPv6 is checked first: without brackets, an added ":port" could not be told apart from
  // the address's own colons. "::1" becomes "[::1]:80".
  if (host.find(':') != std::string_view::npos && ParseIP(host)) {
    return fmt::format("[{}]:{}", host, port);
  }
  if (CarriesPort(host)) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

nv::Result<ACMESelfCheckResult> LocalACMESelfCheck(const Context& ctx, FileWriter& files,
                                                   const ACMESelfCheckOptions& o) {
  // The trimmed token is the one that is validated and then used in the URL, the file name, the
  // result and the default expected body.
  std::string token(TrimSpace(o.Token));
  if (token.empty()) return Fail(Error("vhostctl/dns: acme self-check token required"));
  if (!ValidToken(token)) {
    return Fail(Errorf(ErrorCode::kInvalid, "vhostctl/dns: acme self-check token {} is not valid",
                       Quote(token)));
  }
  std::string host(TrimSpace(o.Host));
  // An empty host means "localhost", which is also what each check reports as its HostHeader.
  std::string host_header = host.empty() ? "localhost" : host;
  if (!ValidHostHeader(host_header)) {
    return Fail(Errorf(ErrorCode::kInvalid,
                       "vhostctl/dns: acme self-check host {} is not a host name",
                       Quote(host_header)));
  }
  std::vector<std::string> targets = o.Targets;
  if (targets.empty()) targets.push_back("127.0.0.1");
  int port = o.Port > 0 ? o.Port : 80;
  // An injected client is used as given, so Timeout has no effect on it.
  std::shared_ptr<HTTPClient> client = o.Client;
  if (!client) {
    auto timeout = o.Timeout > std::chrono::milliseconds(0)
                       ? o.Timeout
                       : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
    client = NewHTTPClient(timeout);
  }
  std::string expected = o.ExpectedBody.empty() ? token : o.ExpectedBody;

  std::string challenge_file;
  // When the webroot is blank, no file is written and the server must already serve the challenge
  // itself.
  if (!TrimSpace(o.Webroot).empty()) {
    std::string dir = JoinPath({o.Webroot, ".well-known/acme-challenge"});
    if (auto s = MkdirAll(dir, 0755); !s)
      return Fail(Wrap(s.error(), "vhostctl/dns: mkdir challenge"));
    challenge_file = JoinPath({dir, token});
    // The file holds the expected text plus "\n". The response body is trimmed, so the newline
    // does not affect the match.
    if (auto s = files.WriteAtomic(challenge_file, expected + "\n", 0644); !s) {
      return Fail(Wrap(s.error(), "vhostctl/dns: write challenge"));
    }
  }
  // The guard is created only after the mkdir and the write have succeeded. A failed write returns
  // before the guard exists, so a file already at that path stays. Otherwise the guard unlinks the
  // path on return, after every request, and does nothing when no file was written. It holds a
  // reference to challenge_file, which is declared earlier and so outlives it.
  struct Remove {
    const std::string& path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove_challenge{challenge_file};

  ACMESelfCheckResult result;
  result.Host = host_header;
  result.Token = token;
  bool all_ok = true;
  for (const auto& raw : targets) {
    std::string target(TrimSpace(raw));
    // A blank target is skipped without adding a check, so it does not count towards OK.
    if (target.empty()) continue;
    ACMETargetCheck check;
    check.Target = target;
    check.HostHeader = host_header;
    std::string url =
        fmt::format("http://{}/.well-known/acme-challenge/{}", joinHostPort(target, port), token);
    auto resp = client->Get(ctx, url, host_header, kMaxBody);
    // A failed request sets Error and leaves Status at 0. The loop moves on to the remaining
    // targets.
    if (!resp) {
      check.Error = resp.error().message();
    } else {
      check.Status = resp->Status;
      check.Body = std::string(TrimSpace(resp->Body));
      // The comparison is exact and case-sensitive after trimming, so "TOK-EN_123" does not match
      // "tok-EN_123".
      check.OK = resp->Status == 200 && check.Body == expected;
    }
    all_ok = all_ok && check.OK;
    result.Checks.push_back(std::move(check));
  }
  // At least one check must exist. If every target is blank, the result is not OK even though
  // nothing failed.
  result.OK = !result.Checks.empty() && all_ok;
  return result;
}

}  // namespace nv::vhostctl::dns
