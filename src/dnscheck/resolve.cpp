// The default resolvers: c-ares against one chosen DNS server, or against the
// servers of the host's resolv.conf.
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

constexpr std::size_t kSendBurst = 64;  // names started at a time
constexpr auto kSendPace = 50ms;        // between two bursts

struct AresLibrary {
  int status;
  AresLibrary() : status(ares_library_init(ARES_LIB_INIT_ALL)) {}
  ~AresLibrary() {
    if (status == ARES_SUCCESS) ares_library_cleanup();
  }
};

// One name of a batch on a shared channel: the callback fills it in, unless
// the name's own end came first (then it is finished and the late callback
// is ignored).
struct AresQuery {
  std::string host;
  int family = AF_INET;
  Context::Clock::time_point ends;
  bool finished = false;
  nv::Result<std::vector<std::string>> result = std::vector<std::string>{};
  const std::string* server = nullptr;
};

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

void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* q = static_cast<AresQuery*>(arg);
  std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(res, ares_freeaddrinfo);
  if (q->finished) return;
  q->finished = true;
  // A name that exists without addresses is an empty answer, not an error.
  if (status == ARES_ENODATA) return;
  if (status != ARES_SUCCESS) {
    q->result = Fail(AresError(q->host, *q->server, status));
    return;
  }
  std::vector<std::string> addrs;
  std::set<std::string> seen;
  for (auto* n = res != nullptr ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
    if (q->family != AF_UNSPEC && n->ai_family != q->family) continue;
    std::string a = AddrText(n->ai_addr);
    // IPv4 answers keep their order and repeats, as the caller judges them.
    if (a.empty() || (q->family == AF_UNSPEC && !seen.insert(a).second)) continue;
    addrs.push_back(std::move(a));
  }
  q->result = std::move(addrs);
}

}  // namespace

// All the names on one channel, asked at once: a name that is never answered
// costs its own limit and nothing of the others', and nothing of a lookup
// outlives the call (the channel and its sockets end with it).
std::vector<nv::Result<std::vector<std::string>>> ResolveTogether(
    const Context& ctx, const std::vector<std::string>& hosts, const std::string& server,
    int family, std::chrono::milliseconds each, std::chrono::milliseconds budget) {
  static AresLibrary lib;
  std::vector<nv::Result<std::vector<std::string>>> out;
  if (lib.status != ARES_SUCCESS) {
    for (const auto& h : hosts) {
      out.push_back(
          Fail(LookupError(h, server, LowerASCII(ares_strerror(lib.status)), ErrorCode::kUnknown)));
    }
    return out;
  }
  if (ctx.Done()) {
    for (const auto& h : hosts) out.push_back(Fail(ContextError(h, ctx)));
    return out;
  }

  ares_options opts{};
  char lookups[] = "fb";  // the hosts file, then DNS
  opts.lookups = lookups;
  opts.timeout = 2000;  // per try; each name's own limit bounds the whole lookup
  opts.tries = 3;
  ares_channel channel = nullptr;
  int rc =
      ares_init_options(&channel, &opts, ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    for (const auto& h : hosts) out.push_back(Fail(AresError(h, server, rc)));
    return out;
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel,
                                                                                     ares_destroy);
  // Only this server when one is named: whatever resolv.conf names is never
  // asked. Without one, the host's resolv.conf names the servers.
  if (!server.empty() && ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
    for (const auto& h : hosts) {
      out.push_back(
          Fail(LookupError(h, server, "invalid DNS server address", ErrorCode::kInvalid)));
    }
    return out;
  }

  const auto budget_ends = Context::Clock::now() + budget;
  std::vector<std::unique_ptr<AresQuery>> queries;
  for (const auto& h : hosts) {
    auto q = std::make_unique<AresQuery>();
    q->host = h;
    q->family = family;
    q->ends = budget_ends;
    q->server = &server;
    queries.push_back(std::move(q));
  }
  // Names start in bursts rather than all at once: a server's socket drops
  // what a thousand names' queries would bring in one go. Nothing waits for
  // an answer to start, so a silent name holds no other back.
  std::size_t started = 0;
  auto next_burst = Context::Clock::now();

  for (;;) {
    const auto now = Context::Clock::now();
    if (started < queries.size() && now >= next_burst && !ctx.Done() && now < budget_ends) {
      for (std::size_t n = 0; n < kSendBurst && started < queries.size(); ++n) {
        AresQuery& q = *queries[started++];
        q.ends = std::min(now + each, budget_ends);
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        hints.ai_flags = ARES_AI_NOSORT;  // keep the answer's order
        ares_getaddrinfo(channel, q.host.c_str(), nullptr, &hints, OnAddrInfo, &q);
      }
      next_burst = now + kSendPace;
    }
    auto next_end = Context::Clock::time_point::max();
    for (std::size_t i = 0; i < queries.size(); ++i) {
      AresQuery& q = *queries[i];
      if (q.finished) continue;
      if (ctx.Done()) {
        q.result = Fail(ContextError(q.host, ctx));
      } else if (now >= q.ends) {
        q.result = now >= budget_ends && (budget < each || i >= started)
                       ? Fail(LookupBudgetSpent(q.host, budget))
                       : Fail(LookupError(q.host, server, "i/o timeout", ErrorCode::kTimeout));
      } else {
        next_end = std::min(next_end, i < started ? q.ends : std::min(q.ends, next_burst));
        continue;
      }
      q.finished = true;
    }
    if (next_end == Context::Clock::time_point::max()) break;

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
    cap = std::min(cap, std::chrono::ceil<std::chrono::milliseconds>(
                            std::max(next_end - now, Context::Clock::duration::zero())));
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
  guard.reset();  // late callbacks find their names finished
  for (auto& q : queries) out.push_back(std::move(q->result));
  return out;
}

namespace {

// One name with no limit but the caller's and c-ares' own tries.
nv::Result<std::vector<std::string>> ResolveOne(const Context& ctx, const std::string& host,
                                                const std::string& server, int family) {
  constexpr auto kUnbounded = std::chrono::hours(24);
  return std::move(ResolveTogether(ctx, {host}, server, family, kUnbounded, kUnbounded)[0]);
}

}  // namespace

ResolveAddrs NewResolveA(std::string server) {
  return [server = std::move(server)](const Context& ctx, const std::string& host) {
    return ResolveOne(ctx, host, server, AF_INET);
  };
}

nv::Result<std::vector<std::string>> DefaultResolveA(const Context& ctx, const std::string& host) {
  return ResolveOne(ctx, host, std::string(kDefaultDNSServer), AF_INET);
}

nv::Result<std::vector<std::string>> DefaultResolveAddrs(const Context& ctx,
                                                         const std::string& host) {
  return ResolveOne(ctx, host, "", AF_UNSPEC);
}

}  // namespace nv::dnscheck
