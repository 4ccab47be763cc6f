#include "telemetry/upstream_health.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <set>
#include <thread>

#include "apply/apply.h"
#include "nginxtelemetry/nginxtelemetry.h"

namespace nv::telemetry {
namespace {

// Waits until fd is writable or ctx ends; true when writable.
bool WaitWritable(int fd, const Context& ctx) {
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    int slice = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50));
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool Connect(const Context& ctx, const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::string addr = ip;
    std::string zone;
    if (auto pct = addr.find('%'); pct != std::string::npos) {
      zone = addr.substr(pct + 1);
      addr.resize(pct);
    }
    if (::inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) != 1) return false;
    if (!zone.empty()) a6->sin6_scope_id = ::if_nametoindex(zone.c_str());
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS && WaitWritable(fd, ctx)) {
    int err = 0;
    socklen_t el = sizeof err;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool IsIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  std::string h = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

std::string upstreamAddress(const nginxpolicy::ProxyNode& node) {
  if (node.host.empty()) return "";
  std::int64_t port = node.port ? *node.port : (node.scheme == "https" ? 443 : 80);
  if (node.host.find(':') != std::string::npos) {
    return "[" + node.host + "]:" + std::to_string(port);
  }
  return node.host + ":" + std::to_string(port);
}

UpstreamProbe probeSocket(const Context& ctx, const std::string& address,
                          std::chrono::milliseconds limit, const dnscheck::ResolveAddrs& resolve) {
  const auto start = std::chrono::steady_clock::now();
  Context pctx = ctx.WithTimeout(limit);
  std::string host, port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return {};
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return {};
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return {};
  }
  std::vector<std::string> ips;
  if (IsIP(host)) {
    ips.push_back(host);
  } else {
    auto r = resolve ? resolve(pctx, host) : dnscheck::DefaultResolveAddrs(pctx, host);
    if (!r) return {};
    ips = std::move(*r);
  }
  for (const auto& ip : ips) {
    if (pctx.Done()) break;
    if (Connect(pctx, ip, port)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      return {true, static_cast<double>(ns / 1000) / 1000.0};
    }
  }
  return {};
}

std::vector<endpoint::TelemetrySample> UpstreamHealthSamples(const Context& ctx,
                                                             const std::string& ts,
                                                             const std::string& bundle_path,
                                                             const UpstreamHealthOptions& opts) {
  auto policy = apply::loadPolicy(bundle_path);
  if (!policy || !policy->proxy || !policy->proxy->upstreams) return {};
  struct Job {
    std::string address, upstream;
    UpstreamProbe result;
  };
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const auto& [name, up] : *policy->proxy->upstreams) {
    for (const auto& node : nginxpolicy::Items(up.nodes)) {
      std::string addr = upstreamAddress(node);
      if (addr.empty() || !seen.insert(addr).second) continue;
      jobs.push_back({addr, name, {}});
    }
  }
  if (jobs.empty()) return {};

  Context budget = ctx.WithTimeout(opts.budget);
  UpstreamProber probe = opts.probe ? opts.probe : [](const Context& c, const std::string& a) {
    return probeSocket(c, a);
  };
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      // A probe that the budget leaves no time for counts as down.
      if (!budget.Done()) jobs[i].result = probe(budget, jobs[i].address);
    }
  };
  {
    std::size_t n = std::min(std::max<std::size_t>(opts.parallel, 1), jobs.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  std::vector<endpoint::TelemetrySample> out;
  for (const Job& j : jobs) {
    endpoint::AnyMap labels{{"socket", j.address}, {"upstream", j.upstream}};
    out.push_back(nginxtelemetry::Sample("norvale_upstream_up", j.result.up ? 1 : 0, ts, labels));
    if (j.result.up) {
      out.push_back(
          nginxtelemetry::Sample("norvale_upstream_latency_ms", j.result.latency_ms, ts, labels));
    }
  }
  return out;
}

}  // namespace nv::telemetry
