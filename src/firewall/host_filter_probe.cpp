#include "firewall/host_filter_probe.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/netlink.h"
#include "base/text.h"
#include "firewall/host_filter_probe_read.h"

namespace nv::firewall {
namespace {

using hostprobe::AddrSet;
using hostprobe::Flow;
using hostprobe::KeyType;
using hostprobe::Outcome;
using hostprobe::Range;
using hostprobe::SetContents;
using hostprobe::Table;
using hostprobe::U128;
using hostprobe::Verdict;

// The kernel dumps a set in chunks of about a thousand elements and walks
// the set from its start for each chunk: reading a set whole costs the
// square of its size (a million elements, minutes). A set up to this size
// is read whole; a larger one is asked about the addresses that matter,
// one lookup each, up to kMaxAskedAddresses of them.
constexpr std::size_t kMaxReadElements = 20'000;
constexpr std::size_t kMaxAskedAddresses = 65'536;
// An ipset is listed whole up to this many members; a larger one decides
// nothing.
constexpr std::size_t kMaxIpsetMembers = 2'000'000;

// ---- the ways in ----

int FamilyOf(std::string_view addr) { return addr.find(':') == std::string_view::npos ? 4 : 6; }

// The host's ways in and the clients that matter on each, then the way
// of each SSH session established to the host.
std::vector<Flow> FlowsOf(const HostView& host) {
  std::vector<Flow> flows;
  for (const HostInterface& i : host.interfaces) {
    for (const std::string& a : i.addresses) {
      const auto slash = a.find('/');
      const std::string addr = a.substr(0, slash);
      const int family = FamilyOf(addr);
      auto one = hostprobe::ParseAddrRange(addr, family);
      if (!one) continue;
      // Link-local IPv6 addresses are not where clients connect.
      if (family == 6 && (one->lo >> 118) == 0x3fa) continue;
      Flow f{family, i.name, one->lo, {}, false, 22};
      f.clients.push_back(
          {fmt::format("every IPv{} source on {}", family, i.name), AddrSet::Full(family), true});
      const int width = family == 4 ? 32 : 128;
      const int bits =
          slash == std::string::npos
              ? width
              : ParseDigits<int>(std::string_view(a).substr(slash + 1)).value_or(width);
      if (bits < width) {
        if (auto net = hostprobe::ParseAddrRange(fmt::format("{}/{}", addr, bits), family)) {
          const AddrSet s = AddrSet::Of(net->lo, net->hi);
          f.clients.push_back({fmt::format("{} on {}", s.Describe(family), i.name), s, false});
        }
      }
      flows.push_back(std::move(f));
    }
  }
  const std::size_t ways = flows.size();
  for (const SSHSession& s : host.ssh_sessions) {
    const int family = FamilyOf(s.local);
    auto local = hostprobe::ParseAddrRange(s.local, family);
    auto peer = hostprobe::ParseAddrRange(s.peer, family);
    if (!local || !peer) continue;
    for (std::size_t k = 0; k < ways; ++k) {
      const Flow& w = flows[k];
      if (w.family != family || w.dest != local->lo) continue;
      Flow f{family, w.iface, w.dest, {}, true, 22};
      f.clients.push_back({fmt::format("SSH peer {} on {}", s.peer, *w.iface),
                           AddrSet::Of(peer->lo, peer->hi), false});
      flows.push_back(std::move(f));
      break;
    }
  }
  return flows;
}

// With no way in known: every source of each family, on an interface that
// is not known.
std::vector<Flow> UnknownFlows(std::vector<int> families) {
  std::vector<Flow> flows;
  for (int f : families)
    flows.push_back({f, std::nullopt, std::nullopt, {{"", AddrSet::Full(f), true}}});
  return flows;
}

// Each flow once for each port SSH is served on.
std::vector<Flow> ToEachSSHPort(const std::vector<Flow>& flows, const std::vector<int>& ports) {
  std::vector<Flow> out;
  for (int port : ports.empty() ? std::vector<int>{22} : ports) {
    for (Flow f : flows) {
      f.port = port;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The addresses worth asking a large set about, per family: the peers,
// the host's own addresses and its networks, up to kMaxAskedAddresses.
std::map<int, AddrSet> AskedAddresses(const std::vector<Flow>& flows) {
  std::map<int, AddrSet> out;
  for (bool networks : {false, true}) {
    for (const Flow& f : flows) {
      AddrSet& s = out[f.family];
      if (!networks && f.dest) s = s.Union(AddrSet::Of(*f.dest, *f.dest));
      for (const hostprobe::Client& c : f.clients) {
        if (c.every_source || networks != (c.sources.ranges().size() != 1 ||
                                           c.sources.ranges()[0].lo != c.sources.ranges()[0].hi)) {
          continue;
        }
        U128 room = kMaxAskedAddresses;
        for (const Range& r : s.ranges()) room -= std::min<U128>(room, r.hi - r.lo + 1);
        if (room == 0) continue;
        for (const Range& r : c.sources.ranges()) {
          const U128 take = std::min<U128>(room, r.hi - r.lo + 1);
          if (take == 0) break;
          s = s.Union(AddrSet::Of(r.lo, r.lo + take - 1));
          room -= take;
        }
      }
    }
  }
  return out;
}

// Blocked when, for a family the host has a way in of, every such way
// stops its clients (SSH limited to a management interface leaves the
// others' clients out), or when the way of an SSH session stops its peer.
HostFilterAnswer Judge(const std::vector<Table>& tables, const std::vector<Flow>& flows,
                       std::string* chain = nullptr) {
  std::vector<const Table*> ptrs;
  for (const Table& t : tables) ptrs.push_back(&t);
  std::map<int, std::vector<hostprobe::Stopped>> stopped;
  std::map<int, std::size_t> ways;
  for (const Flow& f : flows) {
    auto s = hostprobe::JudgeFlow(ptrs, f);
    if (f.session) {
      if (!s) continue;
      if (chain != nullptr) *chain = s->base;
      return {true, s->reason};
    }
    ++ways[f.family];
    if (s) stopped[f.family].push_back(std::move(*s));
  }
  // A family whose every way is cut off: SSH over it is stopped. But a
  // family the host already cuts off whole (its neighbour discovery
  // dropped, so nothing of it gets in, SSH or not) is the host's own
  // breakage, which the apply neither causes nor worsens, as long as SSH
  // still gets in over another family.
  auto cut_off = [&](int family) {
    auto it = stopped.find(family);
    return it != stopped.end() && it->second.size() >= ways[family];
  };
  const bool another_family_open =
      std::any_of(ways.begin(), ways.end(), [&](const auto& w) { return !cut_off(w.first); });
  for (const auto& [family, all] : stopped) {
    if (all.size() < ways[family]) continue;
    const bool down_before = std::all_of(
        all.begin(), all.end(), [](const hostprobe::Stopped& s) { return s.neighbour_discovery; });
    if (down_before && another_family_open) continue;
    if (chain != nullptr) *chain = all.front().base;
    std::string reason;
    for (const hostprobe::Stopped& s : all) reason += (reason.empty() ? "" : "; ") + s.reason;
    return {true, reason};
  }
  return {};
}

// ---- named sets read from the kernel ----

struct Attr {
  int type;
  std::string_view data;
};

// The attributes in b.
std::vector<Attr> Attrs(std::string_view b) {
  std::vector<Attr> out;
  while (b.size() >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, b.data(), sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > b.size()) break;
    out.push_back({a.nla_type & NLA_TYPE_MASK, b.substr(NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
    b.remove_prefix(std::min<std::size_t>(NLA_ALIGN(a.nla_len), b.size()));
  }
  return out;
}

std::optional<std::string_view> Find(const std::vector<Attr>& attrs, int type) {
  for (const Attr& a : attrs) {
    if (a.type == type) return a.data;
  }
  return std::nullopt;
}

std::uint32_t Be32(std::string_view d) {
  std::uint32_t v = 0;
  if (d.size() >= 4) std::memcpy(&v, d.data(), 4);
  return ntohl(v);
}

void PutAttr(std::string& msg, int type, std::string_view data) {
  nlattr a{};
  a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + data.size());
  a.nla_type = static_cast<std::uint16_t>(type);
  msg.append(reinterpret_cast<const char*>(&a), sizeof a);
  msg.append(data);
  msg.append(NLA_ALIGN(a.nla_len) - a.nla_len, '\0');
}

enum class Read { kMore, kDone, kFail };

// Reads netlink messages from fd, handing each (its header and payload) to
// `each` until it answers kDone; false when a read fails or gives up, a
// message is cut short, or `each` answers kFail.
bool ReadMessages(int fd, const std::function<Read(const nlmsghdr&, std::string_view)>& each) {
  std::vector<char> buf(1 << 17);
  for (;;) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return false;
    std::string_view rest(buf.data(), static_cast<std::size_t>(got));
    while (rest.size() >= NLMSG_HDRLEN) {
      nlmsghdr h;
      std::memcpy(&h, rest.data(), sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > rest.size()) return false;
      const std::string_view m = rest.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
      rest.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), rest.size()));
      const Read r = each(h, m);
      if (r != Read::kMore) return r == Read::kDone;
    }
  }
}

// A key's bytes as a number (network order), or nullopt when its size is
// not the key type's.
std::optional<U128> KeyValue(std::string_view d, KeyType key) {
  std::size_t want = 0;
  switch (key) {
    case KeyType::kIPv4:
      want = 4;
      break;
    case KeyType::kIPv6:
      want = 16;
      break;
    case KeyType::kPort:
      want = 2;
      break;
    case KeyType::kProto:
      want = 1;
      break;
    default:
      return std::nullopt;
  }
  if (d.size() != want) return std::nullopt;
  U128 v = 0;
  for (char c : d) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::optional<Outcome> VerdictOf(std::string_view data) {
  const auto verdict = Find(Attrs(data), NFTA_DATA_VERDICT);
  if (!verdict) return std::nullopt;
  const std::vector<Attr> v = Attrs(*verdict);
  const auto code = Find(v, NFTA_VERDICT_CODE);
  if (!code) return std::nullopt;
  const auto c = static_cast<std::int32_t>(Be32(*code));
  std::string chain;
  if (auto name = Find(v, NFTA_VERDICT_CHAIN))
    chain = std::string(name->substr(0, name->find('\0')));
  switch (c) {
    case NF_ACCEPT:
      return Outcome{Verdict::kAccept, ""};
    case NF_DROP:
      return Outcome{Verdict::kDrop, ""};
    case NFT_CONTINUE:
      return Outcome{Verdict::kNone, ""};
    case NFT_RETURN:
      return Outcome{Verdict::kReturn, ""};
    case NFT_JUMP:
      return Outcome{Verdict::kJump, chain};
    case NFT_GOTO:
      return Outcome{Verdict::kGoto, chain};
    default:
      return Outcome{Verdict::kUnknown, ""};
  }
}

std::string SetElemMessage(std::uint8_t nfproto, std::string_view table, std::string_view set,
                           std::uint16_t flags, std::uint32_t seq, std::string_view elements) {
  std::string body;
  nfgenmsg gen{};
  gen.nfgen_family = nfproto;
  gen.version = NFNETLINK_V0;
  body.append(reinterpret_cast<const char*>(&gen), sizeof gen);
  PutAttr(body, NFTA_SET_ELEM_LIST_TABLE, std::string(table) + '\0');
  PutAttr(body, NFTA_SET_ELEM_LIST_SET, std::string(set) + '\0');
  if (!elements.empty()) PutAttr(body, NFTA_SET_ELEM_LIST_ELEMENTS | NLA_F_NESTED, elements);
  nlmsghdr hdr{};
  hdr.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  hdr.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  hdr.nlmsg_flags = flags;
  hdr.nlmsg_seq = seq;
  std::string msg(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  return msg + body;
}

// The addresses of `ask` the set holds, one lookup each (the kernel's
// lookup takes intervals into account), a batch of requests at a time.
std::optional<SetContents> AskKernelSet(std::uint8_t nfproto, std::string_view table,
                                        std::string_view set, KeyType key, const AddrSet& ask) {
  std::vector<U128> addrs;
  for (const Range& r : ask.ranges()) {
    for (U128 a = r.lo;; ++a) {
      if (addrs.size() >= kMaxAskedAddresses) break;
      addrs.push_back(a);
      if (a == r.hi) break;
    }
  }
  const std::size_t width = key == KeyType::kIPv4 ? 4 : 16;
  SetContents out;
  out.key = key;
  std::vector<Range> asked;
  // Each answer takes about a kilobyte of the socket's receive buffer until
  // read: a batch must fit the default one.
  constexpr std::size_t kBatch = 64;
  for (std::size_t from = 0; from < addrs.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, addrs.size() - from);
    std::string msgs;
    for (std::size_t k = 0; k < n; ++k) {
      std::string value(width, '\0');
      for (std::size_t b = 0; b < width; ++b) {
        value[width - 1 - b] =
            static_cast<char>(static_cast<std::uint8_t>(addrs[from + k] >> (8 * b)));
      }
      std::string data, elem, list;
      PutAttr(data, NFTA_DATA_VALUE, value);
      PutAttr(elem, NFTA_SET_ELEM_KEY | NLA_F_NESTED, data);
      PutAttr(list, NFTA_LIST_ELEM | NLA_F_NESTED, elem);
      msgs += SetElemMessage(nfproto, table, set, NLM_F_REQUEST | NLM_F_ACK,
                             static_cast<std::uint32_t>(k + 1), list);
    }
    const UniqueFd fd = SendToNetfilter(msgs, kHostListingLimit);
    if (!fd.valid()) return std::nullopt;
    // Each request ends with its acknowledgement or error; a found
    // element comes before it.
    std::vector<bool> found(n), done(n);
    std::size_t left = n;
    const bool read = ReadMessages(fd.get(), [&](const nlmsghdr& h, std::string_view m) {
      if (h.nlmsg_seq < 1 || h.nlmsg_seq > n) return Read::kMore;
      const std::size_t k = h.nlmsg_seq - 1;
      if (h.nlmsg_type != NLMSG_ERROR) {
        found[k] = true;
        return Read::kMore;
      }
      if (m.size() < sizeof(nlmsgerr)) return Read::kFail;
      nlmsgerr e;
      std::memcpy(&e, m.data(), sizeof e);
      if (e.error != 0 && e.error != -ENOENT) return Read::kFail;
      if (!done[k]) {
        done[k] = true;
        --left;
      }
      return left == 0 ? Read::kDone : Read::kMore;
    });
    if (!read) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
      if (found[k]) out.ranges.push_back({addrs[from + k], addrs[from + k]});
      asked.push_back({addrs[from + k], addrs[from + k]});
    }
  }
  out.asked = AddrSet::FromRanges(std::move(asked));
  return out;
}

// The elements of one set, dumped from the kernel, with no listing of the
// ruleset's other sets; a set larger than kMaxReadElements is asked about
// the addresses in `ask` instead.
std::optional<SetContents> ReadKernelSet(std::string_view family, std::string_view table,
                                         std::string_view set, std::string_view decl,
                                         const AddrSet* ask) {
  std::uint8_t nfproto = 0;
  if (family == "ip") nfproto = NFPROTO_IPV4;
  if (family == "ip6") nfproto = NFPROTO_IPV6;
  if (family == "inet") nfproto = NFPROTO_INET;
  if (family == "netdev") nfproto = NFPROTO_NETDEV;
  const KeyType key = hostprobe::SetKeyType(decl);
  const bool map = hostprobe::SetIsMap(decl);
  const bool intervals = hostprobe::SetHasIntervals(decl);
  if (nfproto == 0 || key == KeyType::kOther || (intervals && key == KeyType::kIfname)) {
    return std::nullopt;
  }
  const UniqueFd fd = SendToNetfilter(
      SetElemMessage(nfproto, table, set, NLM_F_REQUEST | NLM_F_DUMP, 1, ""), kHostListingLimit);
  if (!fd.valid()) return std::nullopt;

  struct Elem {
    U128 key = 0, end = 0;
    bool has_end = false, interval_end = false;
    Outcome verdict;  // for maps
  };
  std::vector<Elem> elems;
  SetContents out;
  out.key = key;
  out.map = map;
  auto verdict_of = [map](const std::vector<Attr>& a) {
    auto d = map ? Find(a, NFTA_SET_ELEM_DATA) : std::nullopt;
    return d ? VerdictOf(*d).value_or(Outcome{Verdict::kUnknown, ""}) : Outcome{};
  };
  bool too_many = false;
  const bool read = ReadMessages(fd.get(), [&](const nlmsghdr& h, std::string_view m) {
    if (h.nlmsg_type == NLMSG_DONE) return Read::kDone;
    if (h.nlmsg_type == NLMSG_ERROR) return Read::kFail;
    if (h.nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM) ||
        m.size() < sizeof(nfgenmsg)) {
      return Read::kMore;
    }
    const auto list = Find(Attrs(m.substr(sizeof(nfgenmsg))), NFTA_SET_ELEM_LIST_ELEMENTS);
    for (const Attr& item : list ? Attrs(*list) : std::vector<Attr>{}) {
      if (item.type != NFTA_LIST_ELEM) continue;
      const std::vector<Attr> a = Attrs(item.data);
      const auto k = Find(a, NFTA_SET_ELEM_KEY);
      const auto kv = k ? Find(Attrs(*k), NFTA_DATA_VALUE) : std::nullopt;
      if (!kv) return Read::kFail;
      if (key == KeyType::kIfname) {
        out.names.emplace_back(kv->substr(0, kv->find('\0')));
        if (map) out.verdicts.push_back(verdict_of(a));
        continue;
      }
      Elem e;
      if (auto f = Find(a, NFTA_SET_ELEM_FLAGS)) {
        e.interval_end = (Be32(*f) & NFT_SET_ELEM_INTERVAL_END) != 0;
      }
      auto v = KeyValue(*kv, key);
      if (!v) return Read::kFail;
      e.key = *v;
      if (auto ke = Find(a, NFTA_SET_ELEM_KEY_END)) {
        auto ev = Find(Attrs(*ke), NFTA_DATA_VALUE);
        auto end = ev ? KeyValue(*ev, key) : std::nullopt;
        if (!end) return Read::kFail;
        e.end = *end;
        e.has_end = true;
      }
      if (!e.interval_end) e.verdict = verdict_of(a);
      elems.push_back(std::move(e));
    }
    too_many = elems.size() + out.names.size() > kMaxReadElements;
    return too_many ? Read::kDone : Read::kMore;
  });
  if (too_many) {
    if (ask == nullptr || (key != KeyType::kIPv4 && key != KeyType::kIPv6) || map) {
      return std::nullopt;
    }
    return AskKernelSet(nfproto, table, set, key, *ask);
  }
  if (!read) return std::nullopt;
  auto add = [&](U128 lo, U128 hi, const Outcome& verdict) {
    out.ranges.push_back({lo, hi});
    if (map) out.verdicts.push_back(verdict);
  };
  if (!intervals) {
    for (const Elem& e : elems) add(e.key, e.has_end ? e.end : e.key, e.verdict);
    return out;
  }
  // An interval set holds each interval's first key and, flagged, the key
  // after its last; the last interval may run to the end of the keys.
  std::sort(elems.begin(), elems.end(), [](const Elem& a, const Elem& b) {
    return a.key != b.key ? a.key < b.key : a.interval_end && !b.interval_end;
  });
  const U128 top = key == KeyType::kIPv4    ? 0xffffffffu
                   : key == KeyType::kPort  ? 0xffffu
                   : key == KeyType::kProto ? 0xffu
                                            : ~U128{0};
  const Elem* open = nullptr;
  for (const Elem& e : elems) {
    if (e.has_end) {
      add(e.key, e.end, e.verdict);
      continue;
    }
    if (open != nullptr && e.key > 0) add(open->key, e.key - 1, open->verdict);
    open = e.interval_end ? nullptr : &e;
  }
  if (open != nullptr) add(open->key, top, open->verdict);
  return out;
}

// ---- the listings ----

// A named set's contents from its `nft list set` listing, each set asked
// once.
hostprobe::SetSource TextSets(const hostprobe::NftTableText& t, const NftSetLister& list_set) {
  auto cache = std::make_shared<std::map<std::string, std::optional<SetContents>, std::less<>>>();
  return [cache, table = t.family + " " + t.name, decls = t.sets, list_set](
             std::string_view set, KeyType key) -> std::optional<SetContents> {
    if (!list_set) return std::nullopt;
    auto it = cache->find(set);
    if (it == cache->end()) {
      auto listing = list_set(table, set);
      auto decl = decls.find(std::string(set));
      std::optional<SetContents> c;
      if (listing) {
        c = hostprobe::ParseNftSetListing(*listing, decl == decls.end() ? "" : decl->second);
      }
      it = cache->emplace(std::string(set), std::move(c)).first;
    }
    if (!it->second || it->second->key != key) return std::nullopt;
    return it->second;
  };
}

std::vector<Table> NftTables(
    std::string_view ruleset,
    const std::function<hostprobe::SetSource(const hostprobe::NftTableText&)>& sets_of,
    const std::set<std::string>& skip) {
  std::vector<Table> out;
  for (const hostprobe::NftTableText& t : hostprobe::SplitNftRuleset(ruleset)) {
    const std::string id = t.family + " " + t.name;
    if (id == "inet norvale_filter" || skip.contains(id)) continue;
    out.push_back(hostprobe::ReadNftTable(t, sets_of(t)));
  }
  return out;
}

}  // namespace

HostView HostViewOf(const nodeself::HostView& host) {
  HostView view;
  for (const nodeself::Interface& i : host.interfaces) {
    if (!i.up || i.loopback || i.addrs.empty()) continue;
    HostInterface out{i.name, {}};
    for (const nodeself::InterfaceAddress& a : i.addrs) {
      out.addresses.push_back(
          fmt::format("{}/{}", FormatIP(a.ip), nodeself::ToIPPrefix(a.network).bits));
    }
    view.interfaces.push_back(std::move(out));
  }
  for (const nodeself::SSHSession& s : host.ssh_sessions) {
    view.ssh_sessions.push_back({FormatIP(s.local), FormatIP(s.peer)});
  }
  view.ssh_ports = host.ssh_ports;
  return view;
}

HostView ReadHostView(const Context& ctx, exec::Runner& runner) {
  auto host = nodeself::ReadHostView(ctx, runner);
  return host ? HostViewOf(*host) : HostView{};
}

HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode) {
  if (iptables_mode) return IptablesRulesBlockTCP22(listing);
  hostprobe::NftTableText text{"ip", "", {}, {{"input", std::string(listing)}}};
  Table t = hostprobe::ReadNftTable(text, nullptr);
  t.label.clear();
  // A chain given alone is the input chain.
  if (t.chains["input"].hook.empty()) t.chains["input"].hook = "input";
  return Judge({std::move(t)}, UnknownFlows({4}));
}

HostFilterAnswer IptablesRulesBlockTCP22(std::string_view listing, int family, std::string* chain) {
  return Judge({hostprobe::ReadIptablesSave(listing, family, "", nullptr)}, UnknownFlows({family}),
               chain);
}

HostFilterAnswer IptablesRulesBlockTCP22(std::string_view listing, int family, const HostView& host,
                                         const IpsetLister& list_ipset) {
  auto ipsets = [&list_ipset](std::string_view set) -> std::optional<hostprobe::IpsetContents> {
    if (!list_ipset) return std::nullopt;
    auto text = list_ipset(set);
    if (!text) return std::nullopt;
    return hostprobe::ParseIpsetList(*text);
  };
  std::vector<Flow> flows = FlowsOf(host);
  std::erase_if(flows, [family](const Flow& f) { return f.family != family; });
  if (flows.empty()) flows = UnknownFlows({family});
  flows = ToEachSSHPort(flows, host.ssh_ports);
  return Judge({hostprobe::ReadIptablesSave(listing, family, "", ipsets)}, flows);
}

HostFilterAnswer NftRulesetBlocksTCP22(std::string_view ruleset, const NftSetLister& list_set) {
  return NftRulesetBlocksTCP22(ruleset, HostView{}, list_set);
}

HostFilterAnswer NftRulesetBlocksTCP22(std::string_view ruleset, const HostView& host,
                                       const NftSetLister& list_set) {
  std::vector<Table> tables = NftTables(
      ruleset, [&list_set](const hostprobe::NftTableText& t) { return TextSets(t, list_set); }, {});
  std::vector<Flow> flows = FlowsOf(host);
  if (flows.empty()) flows = UnknownFlows({4, 6});
  flows = ToEachSSHPort(flows, host.ssh_ports);
  return Judge(tables, flows);
}

Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner) {
  return ProbeHostFilterTCP22(ctx, runner, ReadHostView(ctx, runner));
}

Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner,
                                              const HostView& host) {
  std::vector<Table> tables;
  // ipsets a rule matches, each listed once.
  std::map<std::string, std::optional<hostprobe::IpsetContents>, std::less<>> ipset_cache;
  const std::optional<std::string> ipset = runner.Find("ipset");
  auto ipsets = [&](std::string_view set) -> std::optional<hostprobe::IpsetContents> {
    if (!ipset) return std::nullopt;
    auto it = ipset_cache.find(set);
    if (it == ipset_cache.end()) {
      std::optional<hostprobe::IpsetContents> c;
      // The header first: a listing costs about 1.5 s a million members.
      exec::Output head =
          RunProgram(runner, ctx, *ipset, {"list", "-t", std::string(set)}, kHostListingLimit);
      const auto at = head.out.find("Number of entries:");
      const auto n = at == std::string::npos
                         ? std::nullopt
                         : ParseDigits<std::size_t>(TrimSpace(std::string_view(head.out).substr(
                               at + 18, head.out.find('\n', at) - at - 18)));
      if (head.ok() && n && *n <= kMaxIpsetMembers) {
        exec::Output run =
            RunProgram(runner, ctx, *ipset, {"list", std::string(set)}, kHostListingLimit);
        if (run.ok() && !run.out_truncated) c = hostprobe::ParseIpsetList(run.out);
      }
      it = ipset_cache.emplace(std::string(set), std::move(c)).first;
    }
    return it->second;
  };

  // The tables whose chains packets to the host pass, with the chains
  // they pass; the nat table cannot drop.
  struct IptTable {
    const char* name;
    const char* label;  // after the program's name
  };
  constexpr IptTable kTables[] = {
      {"raw", " raw"}, {"mangle", " mangle"}, {"filter", ""}, {"security", " security"}};
  struct Listing {
    const char* program;
    int family;
    // Legacy tables are listed only when the kernel holds them: listing one
    // would create it.
    const char* legacy_names;
  };
  // Tables iptables-nft read in full: nft shows their matches as "xt match".
  std::set<std::string> read_by_iptables;
  for (const Listing& l : {Listing{"iptables", 4, nullptr}, Listing{"ip6tables", 6, nullptr},
                           Listing{"iptables-legacy", 4, "/proc/net/ip_tables_names"},
                           Listing{"ip6tables-legacy", 6, "/proc/net/ip6_tables_names"}}) {
    auto bin = runner.Find(l.program);
    if (!bin) continue;
    std::set<std::string> present;
    bool nf_tables = false;
    if (l.legacy_names != nullptr) {
      auto names = ReadFile(l.legacy_names);
      if (!names) continue;
      ForEachLine(*names, [&](std::string_view n) { present.insert(std::string(TrimSpace(n))); });
    } else {
      exec::Output v = RunProgram(runner, ctx, *bin, {"-V"}, kHostListingLimit);
      nf_tables = v.ok() && v.out.find("nf_tables") != std::string::npos;
    }
    for (const IptTable& t : kTables) {
      if (l.legacy_names != nullptr && !present.contains(t.name)) continue;
      // -S, not -L: the listing shows interfaces, negations and user chains.
      exec::Output run = RunProgram(runner, ctx, *bin, {"-t", t.name, "-S"}, kHostListingLimit);
      if (!run.ok()) continue;
      tables.push_back(
          hostprobe::ReadIptablesSave(run.out, l.family, std::string(l.program) + t.label, ipsets));
      if (nf_tables)
        read_by_iptables.insert((l.family == 4 ? "ip " : "ip6 ") + std::string(t.name));
    }
  }
  std::vector<Flow> flows = FlowsOf(host);
  if (flows.empty()) flows = UnknownFlows({4, 6});
  flows = ToEachSSHPort(flows, host.ssh_ports);
  const std::map<int, AddrSet> asked = AskedAddresses(flows);
  if (auto nft = runner.Find("nft")) {
    // Terse: set elements are left out, so a large set costs nothing here;
    // a set a rule matches is read on its own from the kernel.
    exec::Output run = RunProgram(runner, ctx, *nft, {"-t", "list", "ruleset"}, kHostListingLimit);
    if (run.ok()) {
      std::vector<Table> nft_tables = NftTables(
          run.out,
          [&asked](const hostprobe::NftTableText& t) -> hostprobe::SetSource {
            return [t, &asked](std::string_view set, KeyType key) -> std::optional<SetContents> {
              auto decl = t.sets.find(std::string(set));
              if (decl == t.sets.end() || hostprobe::SetKeyType(decl->second) != key) {
                return std::nullopt;
              }
              auto a = asked.find(key == KeyType::kIPv4 ? 4 : 6);
              return ReadKernelSet(t.family, t.name, set, decl->second,
                                   a == asked.end() ? nullptr : &a->second);
            };
          },
          read_by_iptables);
      for (Table& t : nft_tables) tables.push_back(std::move(t));
    }
  }
  return Judge(tables, flows);
}

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(exec::Runner& runner) {
  return std::make_unique<HostFilterProbeFunc>(
      [&runner](const Context& ctx) { return ProbeHostFilterTCP22(ctx, runner); });
}

}  // namespace nv::firewall
