// Whether a site can be reached under its names: DNS publication against the
// addresses the sites should be served from, and a local ACME HTTP-01
// self-check through the node's own web server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "base/json.h"
#include "dnscheck/dnscheck.h"

namespace nv::vhostctl::dns {

// "published", "all_cluster_nodes_matched", "partial", "unexpected", "not_published".
using PublicationState = std::string;

struct HostResult {
  std::string Hostname;
  std::vector<std::string> Addrs;
  PublicationState State;
  std::vector<std::string> MissingIPs;
  std::vector<std::string> UnexpectedIPs;
  std::string Error;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual nv::Result<std::vector<HostResult>> Check(const Context& ctx,
                                                    const std::vector<std::string>& hosts,
                                                    const std::vector<std::string>& expected) = 0;
};

class ResolverChecker : public Checker {
 public:
  // One result per usable name; lookup failures are results, never errors.
  nv::Result<std::vector<HostResult>> Check(const Context& ctx,
                                            const std::vector<std::string>& hosts,
                                            const std::vector<std::string>& expected) override;

  dnscheck::ResolveAddrs Resolve;  // the system resolver when empty
};

ResolverChecker NewResolverChecker();

// ---- local ACME self-check ----

struct HTTPResponse {
  int Status = 0;
  std::string Body;  // at most the limit asked for
};

// A plain-HTTP GET that never follows a redirect and never uses a proxy.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual nv::Result<HTTPResponse> Get(const Context& ctx, const std::string& url,
                                       const std::string& host_header, std::size_t max_body) = 0;
};

// libcurl with a total time limit per request.
std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::milliseconds timeout);

struct ACMETargetCheck {
  std::string Target;
  std::string HostHeader;
  int Status = 0;
  std::string Body;
  bool OK = false;
  std::string Error;
};

struct ACMESelfCheckOptions {
  std::string Token;
  std::string Host;
  std::vector<std::string> Targets;      // "127.0.0.1" when empty
  int Port = 0;                          // 80 when 0 or less
  std::chrono::milliseconds Timeout{0};  // 5 s when 0 or less
  // When set, the check writes the challenge file below it and removes it afterwards.
  std::string Webroot;
  std::string ExpectedBody;  // the trimmed token when empty
  std::shared_ptr<HTTPClient> Client;
};

struct ACMESelfCheckResult {
  std::string Host;
  std::string Token;
  bool OK = false;
  std::vector<ACMETargetCheck> Checks;
};

// Fetches /.well-known/acme-challenge/<token> from every target with the
// host in the Host header. Fails only for a missing or malformed token, a
// Host value that is no host name, or a challenge file it cannot write
// (written through files; a file already there is then left as it was).
nv::Result<ACMESelfCheckResult> LocalACMESelfCheck(const Context& ctx, FileWriter& files,
                                                   const ACMESelfCheckOptions& options);

// "[v6]:port" for IPv6 addresses, a host that carries a port unchanged,
// otherwise "host:port".
std::string joinHostPort(std::string_view host, int port);

void to_json(json::OrderedJson& j, const HostResult& v);
void to_json(json::OrderedJson& j, const ACMETargetCheck& v);

}  // namespace nv::vhostctl::dns
