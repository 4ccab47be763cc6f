// The two default resolvers: c-ares against one chosen DNS server, and the
// system resolver through glibc's asynchronous getaddrinfo.
#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"
#include "dnscheck/dnscheck.h"

namespace nv::dnscheck {
namespace {

using namespace std::chrono_literals;

Error LookupError(const std::string& host, const std::string& server, std::string_view reason,
                  ErrorCode code) {
  if (server.empty()) return Errorf(code, "lookup {}: {}", host, reason);
  return Errorf(code, "lookup {} on {}: {}", host, server, reason);
}

Error ContextError(const std::string& host, const Context& ctx) {
  return Wrap(ctx.Err().value_or(Context::CanceledError()), "lookup {}", host);
}

// Milliseconds until the context's deadline, at most cap.
int PollMillis(const Context& ctx, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
  left = std::min(left + 1ms, cap);
  return static_cast<int>(std::max(left.count(), std::chrono::milliseconds::rep{0}));
}

// ---- c-ares --------------------------------------------------------------

struct AresLibrary {
  int status;
  AresLibrary() : status(ares_library_init(ARES_LIB_INIT_ALL)) {}
  ~AresLibrary() {
    if (status == ARES_SUCCESS) ares_library_cleanup();
  }
};

struct AresQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* q = static_cast<AresQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) q->addrs.emplace_back(buf);
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

Error AresError(const std::string& host, const std::string& server, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return LookupError(host, server, "no such host", ErrorCode::kNotFound);
    case ARES_ETIMEOUT:
      return LookupError(host, server, "i/o timeout", ErrorCode::kTimeout);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EBADRESP:
    case ARES_EFORMERR:
      return LookupError(host, server, "server misbehaving", ErrorCode::kUnavailable);
    case ARES_ECONNREFUSED:
      // c-ares reports a server that answered SERVFAIL or REFUSED this way too.
      return LookupError(host, server, "server misbehaving", ErrorCode::kUnavailable);
    default:
      return LookupError(host, server, LowerASCII(ares_strerror(status)), ErrorCode::kUnknown);
  }
}

nv::Result<std::vector<std::string>> ResolveAVia(const Context& ctx, const std::string& host,
                                                 const std::string& server) {
  static AresLibrary lib;
  if (lib.status != ARES_SUCCESS) {
    return Fail(
        LookupError(host, server, LowerASCII(ares_strerror(lib.status)), ErrorCode::kUnknown));
  }
  if (ctx.Done()) return Fail(ContextError(host, ctx));

  ares_options opts{};
  char lookups[] = "fb";  // the hosts file, then DNS
  opts.lookups = lookups;
  opts.timeout = 2000;  // per try; the context bounds the whole lookup
  opts.tries = 3;
  ares_channel channel = nullptr;
  int rc =
      ares_init_options(&channel, &opts, ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return Fail(AresError(host, server, rc));
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel,
                                                                                     ares_destroy);
  // Only this server: whatever resolv.conf names is never asked.
  rc = ares_set_servers_ports_csv(channel, server.c_str());
  if (rc != ARES_SUCCESS) {
    return Fail(LookupError(host, server, "invalid DNS server address", ErrorCode::kInvalid));
  }

  AresQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = ARES_AI_NOSORT;  // keep the answer's order
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &q);

  while (!q.done) {
    if (ctx.Done()) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      return Fail(ContextError(host, ctx));
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back(pollfd{socks[i], ev, 0});
    }
    timeval tv{};
    timeval max{0, 100000};  // wake at least every 100 ms to notice cancellation
    const timeval* next = ares_timeout(channel, &max, &tv);
    auto cap = std::chrono::milliseconds(next->tv_sec * 1000 + next->tv_usec / 1000);
    int n = ::poll(fds.data(), fds.size(), PollMillis(ctx, cap));
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (const auto& p : fds) {
      ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  // A name that exists without IPv4 addresses is an empty answer, not an error.
  if (q.status == ARES_ENODATA) return std::vector<std::string>{};
  if (q.status != ARES_SUCCESS) return Fail(AresError(host, server, q.status));
  return q.addrs;
}

// ---- system resolver -------------------------------------------------------

// A request the caller gave up on stays with glibc's resolver thread until it
// finishes; it is freed by a later call rather than waited for.
struct GaiRequest {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

std::mutex abandoned_mu;  // guards abandoned
std::vector<GaiRequest*> abandoned;

void FreeRequest(GaiRequest* r) {
  if (r->cb.ar_result != nullptr) ::freeaddrinfo(r->cb.ar_result);
  delete r;
}

void ReapAbandoned() {
  std::lock_guard lock(abandoned_mu);
  auto done = std::partition(abandoned.begin(), abandoned.end(),
                             [](GaiRequest* r) { return ::gai_error(&r->cb) == EAI_INPROGRESS; });
  for (auto it = done; it != abandoned.end(); ++it) FreeRequest(*it);
  abandoned.erase(done, abandoned.end());
}

void Abandon(GaiRequest* r) {
  if (::gai_cancel(&r->cb) == EAI_CANCELED || ::gai_error(&r->cb) != EAI_INPROGRESS) {
    FreeRequest(r);
    return;
  }
  std::lock_guard lock(abandoned_mu);
  abandoned.push_back(r);
}

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) return "";
    std::string out = NormalizeIP(buf);
    if (sin6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE];
      out += '%';
      out += ::if_indextoname(sin6->sin6_scope_id, ifname) ? ifname
                                                           : std::to_string(sin6->sin6_scope_id);
    }
    return out;
  }
  return "";
}

}  // namespace

ResolveAddrs NewResolveA(std::string server) {
  return [server = std::move(server)](const Context& ctx, const std::string& host) {
    return ResolveAVia(ctx, host, server);
  };
}

nv::Result<std::vector<std::string>> DefaultResolveA(const Context& ctx, const std::string& host) {
  return ResolveAVia(ctx, host, std::string(kDefaultDNSServer));
}

nv::Result<std::vector<std::string>> DefaultResolveAddrs(const Context& ctx,
                                                         const std::string& host) {
  ReapAbandoned();
  if (ctx.Done()) return Fail(ContextError(host, ctx));

  auto* req = new GaiRequest;
  req->host = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;  // one entry per address
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    delete req;
    return Fail(LookupError(host, "", LowerASCII(::gai_strerror(rc)), ErrorCode::kUnavailable));
  }
  while ((rc = ::gai_error(&req->cb)) == EAI_INPROGRESS) {
    if (ctx.Done()) {
      Abandon(req);
      return Fail(ContextError(host, ctx));
    }
    int ms = PollMillis(ctx, 50ms);
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    const gaicb* wait[1] = {&req->cb};
    ::gai_suspend(wait, 1, &ts);
  }
  std::unique_ptr<GaiRequest, void (*)(GaiRequest*)> owned(req, FreeRequest);
  switch (rc) {
    case 0:
      break;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Fail(LookupError(host, "", "no such host", ErrorCode::kNotFound));
    case EAI_AGAIN:
      return Fail(
          LookupError(host, "", "temporary failure in name resolution", ErrorCode::kUnavailable));
    case EAI_SYSTEM:
      return Fail(LookupError(host, "", "system error", ErrorCode::kUnknown));
    default:
      return Fail(LookupError(host, "", LowerASCII(::gai_strerror(rc)), ErrorCode::kUnknown));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto* ai = req->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    std::string a = AddrText(ai->ai_addr);
    if (!a.empty() && seen.insert(a).second) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace nv::dnscheck
