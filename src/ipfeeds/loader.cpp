#include "ipfeeds/loader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "base/files.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/netlink.h"
#include "base/text.h"
#include "firewallrender/render.h"
#include "nodeself/nodeself.h"

namespace nv::ipfeeds {

namespace {

// One netlink attribute: header, payload, padding to four bytes.
void PutAttr(std::string& msg, std::uint16_t type, std::string_view payload) {
  nlattr a{};
  a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
  a.nla_type = type;
  msg.append(reinterpret_cast<const char*>(&a), sizeof a);
  msg.append(payload);
  msg.append(NLA_ALIGN(payload.size()) - payload.size(), '\0');
}

std::string Nested(std::uint16_t type, std::string_view inner) {
  std::string out;
  PutAttr(out, type | NLA_F_NESTED, inner);
  return out;
}

// Every program the loader runs: standard input from stdin_text (none when
// empty), output combined, at most 600 seconds.
exec::Output Run(const Context& ctx, exec::Runner& r, std::string stdin_text,
                 std::vector<std::string> argv) {
  exec::Spec spec;
  spec.argv = std::move(argv);
  if (!stdin_text.empty()) spec.stdin_data = std::move(stdin_text);
  return r.Run(ctx.WithTimeout(std::chrono::seconds(600)), spec);
}

std::string ErrorText(const exec::Output& out) {
  return out.error ? out.error->message() : std::string();
}

Status ApplyNFT(const Context& ctx, exec::Runner& r, const std::string& nft, const LoaderKind& kind,
                const std::string& key, const FeedLists& lists) {
  exec::Output out =
      Run(ctx, r, NFTScript(kind.set_name(key, "v4"), lists.v4, kind.set_name(key, "v6"), lists.v6),
          {nft, "-f", "-"});
  if (!out.ok()) {
    return Fail(
        Errorf("{}: nft apply {}: {} ({})", kind.package, key, ErrorText(out), Excerpt(out.out)));
  }
  return {};
}

// What the caller knows of the control plane; nothing given is nothing known.
nodeself::ControlPlane ControlPlaneOf(const std::function<nodeself::ControlPlane()>& read) {
  if (!read) return {{}, Error("no reading of the control plane's addresses was given")};
  return read();
}

// The table's never-drop sets are written at an apply and when the host's
// addresses or routes change; an operator's login is neither. Before a
// list that drops goes in, what the node must never drop as the host reads
// now is added to them, and nothing is taken out. A host not read, or a
// table without the sets (none loaded yet), leaves them as they are: the
// list loads all the same.
void SpareTheNodeAsItIsNow(const Context& ctx, exec::Runner& r, const std::string& nft,
                           const std::function<nodeself::ControlPlane()>& control_plane) {
  auto host = nodeself::ReadHostView(ctx, r);
  if (!host) return;
  // Added, never taken out: a control plane not known now leaves the
  // addresses the apply put there.
  if (control_plane) host->control_plane = control_plane().addrs;
  (void)Run(ctx, r, firewallrender::NeverDropAdditions(nodeself::NeverDrop(*host)),
            {nft, "-f", "-"});
}

void Destroy(const Context& ctx, exec::Runner& r, const std::string& ipset,
             const std::string& set) {
  (void)Run(ctx, r, "", {ipset, "destroy", set});
}

// Builds the new set beside the live one and swaps it in, so the live set
// never stands half filled.
template <std::size_t N>
Status BulkIpsetSwap(const Context& ctx, exec::Runner& r, const std::string& ipset,
                     const LoaderKind& kind, const std::string& set, std::string_view family,
                     const Entries<N>& entries) {
  const std::string tmp = set + "-new";
  Destroy(ctx, r, ipset, tmp);
  std::string text =
      fmt::format("create {} {} family {} hashsize 1024 maxelem {} -exist\n", tmp, kind.ipset_type,
                  family, IpsetMaxElem(static_cast<std::int64_t>(entries.size())));
  text.reserve(text.size() + entries.size() * (tmp.size() + 16 + (N == 4 ? 19 : 44)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "add ";
    text += tmp;
    text += ' ';
    entries.AppendText(i, text);
    text += " -exist\n";
  }
  exec::Output out = Run(ctx, r, std::move(text), {ipset, "restore"});
  if (!out.ok()) {
    Destroy(ctx, r, ipset, tmp);
    return Fail(Errorf("{}: ipset restore {}: {} ({})", kind.package, tmp, ErrorText(out),
                       Excerpt(out.out)));
  }
  if (!Run(ctx, r, "", {ipset, "list", set}).ok()) {
    out = Run(ctx, r, "", {ipset, "rename", tmp, set});
    if (!out.ok()) {
      Destroy(ctx, r, ipset, tmp);
      return Fail(Errorf("{}: ipset rename {}: {} ({})", kind.package, set, ErrorText(out),
                         Excerpt(out.out)));
    }
    return {};
  }
  out = Run(ctx, r, "", {ipset, "swap", tmp, set});
  if (!out.ok()) {
    Destroy(ctx, r, ipset, tmp);
    return Fail(
        Errorf("{}: ipset swap {}: {} ({})", kind.package, set, ErrorText(out), Excerpt(out.out)));
  }
  Destroy(ctx, r, ipset, tmp);
  return {};
}

Status EnsureJump(const Context& ctx, exec::Runner& r, const std::string& prog,
                  const LoaderKind& kind, const std::string& set) {
  const std::string chain(kind.chain), verdict(kind.verdict);
  (void)Run(ctx, r, "", {prog, "-N", chain});
  std::vector<std::string> rule = {prog,          "-C", chain, "-m", "set",
                                   "--match-set", set,  "src", "-j", verdict};
  if (!Run(ctx, r, "", rule).ok()) {
    rule[1] = "-A";
    exec::Output out = Run(ctx, r, "", rule);
    if (!out.ok()) {
      return Fail(Errorf("{}: iptables add set match: {} ({})", kind.package, ErrorText(out),
                         Excerpt(out.out)));
    }
  }
  if (!Run(ctx, r, "", {prog, "-C", "INPUT", "-j", chain}).ok()) {
    exec::Output out = Run(ctx, r, "", {prog, "-I", "INPUT", "1", "-j", chain});
    if (!out.ok()) {
      return Fail(
          Errorf("{}: iptables jump: {} ({})", kind.package, ErrorText(out), Excerpt(out.out)));
    }
  }
  return {};
}

Status ApplyIpset(const Context& ctx, exec::Runner& r, const std::string& ipset,
                  const LoaderKind& kind, const std::string& key, const FeedLists& lists) {
  const std::string set4 = kind.set_name(key, "v4"), set6 = kind.set_name(key, "v6");
  if (auto st = BulkIpsetSwap(ctx, r, ipset, kind, set4, "inet", lists.v4); !st) return st;
  const bool v6 = !lists.v6.empty();
  if (v6 || Run(ctx, r, "", {ipset, "list", set6}).ok()) {
    if (auto st = BulkIpsetSwap(ctx, r, ipset, kind, set6, "inet6", lists.v6); !st) return st;
  }
  if (auto ipt = r.Find("iptables")) {
    if (auto st = EnsureJump(ctx, r, *ipt, kind, set4); !st) return st;
  }
  if (v6) {
    if (auto ip6t = r.Find("ip6tables")) {
      if (auto st = EnsureJump(ctx, r, *ip6t, kind, set6); !st) return st;
    }
  }
  return {};
}

// "Number of entries: N" of a terse ipset listing.
std::optional<std::int64_t> IpsetEntryCount(std::string_view out) {
  constexpr std::string_view kLabel = "number of entries:";
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = TrimSpace(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < kLabel.size() || !EqualFoldASCII(line.substr(0, kLabel.size()), kLabel)) {
      continue;
    }
    return ParseInt<std::int64_t>(TrimSpace(line.substr(kLabel.size())));
  }
  return std::nullopt;
}

bool IpsetFamilyNeedsApply(const Context& ctx, exec::Runner& r, const std::string& ipset,
                           const std::string& set, std::int64_t count, const std::string& first) {
  if (count <= 0 && first.empty()) return false;
  exec::Output out = Run(ctx, r, "", {ipset, "list", "-t", set});
  if (!out.ok()) return true;
  if (auto n = IpsetEntryCount(out.out)) return *n != count;
  if (first.empty()) return count > 0;
  return !Run(ctx, r, "", {ipset, "test", set, first}).ok();
}

// The guarded prefixes in one order whatever order the host lists them in.
std::string GuardFingerprint(const nodeself::NeverDrop& never) {
  std::vector<std::string> texts;
  for (const auto& g : never.guarded()) texts.push_back(g.prefix.Text());
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return fmt::format("{}", fmt::join(texts, " "));
}

}  // namespace

std::string EncodeLoadRecord(const CachedFeed& loaded) {
  return json::Encode(json::Json{{"boot", loaded.loaded_marker},
                                 {"v4", loaded.count_v4},
                                 {"v6", loaded.count_v6},
                                 {"first_v4", loaded.first_v4},
                                 {"first_v6", loaded.first_v6},
                                 {"guard", loaded.guard}},
                      0)
      .value_or("");
}

CachedFeed DecodeLoadRecord(std::string_view record) {
  CachedFeed c;
  auto doc = json::Parse(record);
  if (!doc || !doc->is_object()) return c;
  auto str = [&](const char* k) {
    auto it = doc->find(k);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) -> std::optional<std::int64_t> {
    auto it = doc->find(k);
    if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto v4 = num("v4"), v6 = num("v6");
  if (!v4 || !v6) return c;
  c.count_v4 = *v4;
  c.count_v6 = *v6;
  c.first_v4 = str("first_v4");
  c.first_v6 = str("first_v6");
  c.guard = str("guard");
  c.loaded_marker = str("boot");
  return c;
}

bool NFTHasElement(const Context& ctx, exec::Runner& runner, const std::string& nft,
                   const std::string& set, const std::string& entry) {
  return Run(ctx, runner, "",
             {nft, "get", "element", "inet", std::string(kTable), set, "{ " + entry + " }"})
      .ok();
}

std::string ReadBootID() { return nv::ReadBootID(kBootIDFile); }

std::optional<bool> KernelHasNFTElement(const std::string& set, std::string_view entry) {
  // The key is the address, or a network's first address (nft keeps
  // 198.51.100.7/24 as 198.51.100.0/24).
  auto p = ParsePrefix(entry);
  if (!p) return std::nullopt;
  const bool v4 = p->IsV4();
  const std::uint8_t* bytes = v4 ? p->addr.V4() : p->addr.bytes.data();

  std::string body;
  nfgenmsg gen{};
  gen.nfgen_family = NFPROTO_INET;
  gen.version = NFNETLINK_V0;
  body.append(reinterpret_cast<const char*>(&gen), sizeof gen);
  const std::string table(kTable);
  PutAttr(body, NFTA_SET_ELEM_LIST_TABLE, std::string_view(table.c_str(), table.size() + 1));
  PutAttr(body, NFTA_SET_ELEM_LIST_SET, std::string_view(set.c_str(), set.size() + 1));
  std::string value;
  PutAttr(value, NFTA_DATA_VALUE,
          std::string_view(reinterpret_cast<const char*>(bytes), v4 ? 4 : 16));
  body +=
      Nested(NFTA_SET_ELEM_LIST_ELEMENTS, Nested(NFTA_LIST_ELEM, Nested(NFTA_SET_ELEM_KEY, value)));
  nlmsghdr hdr{};
  hdr.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  hdr.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  hdr.nlmsg_seq = 1;
  std::string msg(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  msg += body;

  const UniqueFd fd = SendToNetfilter(msg, std::chrono::seconds(5));
  if (!fd.valid()) return std::nullopt;
  // The element (NEWSETELEM) and then the acknowledgement; a missing
  // element, set or table comes back as an error instead.
  std::vector<char> buf(64 * 1024);
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    // The netlink macros compare the header's unsigned length with the int
    // they are given; the length read is positive and far below INT_MAX.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_seq != hdr.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == -EPERM || err == -EINVAL || err == -EOPNOTSUPP) return std::nullopt;
        return err == 0;
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::int64_t IpsetMaxElem(std::int64_t n) {
  const std::int64_t m = std::max<std::int64_t>(n, 1024);
  return m < 100000 ? 2 * m : m + m / 10;
}

namespace {

template <std::size_t N>
void AppendNFTFamily(std::string& s, const std::string& set, const Entries<N>& list) {
  s += fmt::format("flush set inet {} {}\n", kTable, set);
  // The kernel inserts a numerically ordered run into a set several times
  // faster than the same elements in the cache's byte order or a feed's
  // random order (1,000,000 entries: 12 s against 55 s); the lists are in
  // numeric order.
  for (std::size_t i = 0; i < list.size(); i += kEntriesPerLine) {
    s += fmt::format("add element inet {} {} {{ ", kTable, set);
    const std::size_t end = std::min(list.size(), i + kEntriesPerLine);
    for (std::size_t j = i; j < end; j++) {
      if (j > i) s += ", ";
      list.AppendText(j, s);
    }
    s += " }\n";
  }
}

}  // namespace

std::string NFTScript(const std::string& set_v4, const V4Entries& v4, const std::string& set_v6,
                      const V6Entries& v6) {
  std::string s;
  // Room for every element's text and separator, so the script is never
  // copied while it grows.
  s.reserve(160 + v4.size() * 20 + v6.size() * 46 + (v4.size() + v6.size()) / kEntriesPerLine * 80);
  AppendNFTFamily(s, set_v4, v4);
  AppendNFTFamily(s, set_v6, v6);
  return s;
}

std::string Excerpt(std::string_view output) {
  std::string_view s = TrimSpace(output);
  if (s.size() <= 512) return std::string(s);
  return std::string(s.substr(0, 512)) + "…";
}

ApplyOutcome ApplyFeed(const Context& ctx, exec::Runner& runner, const LoaderKind& kind,
                       const std::string& key, FeedLists lists,
                       const std::function<nodeself::ControlPlane()>& control_plane) {
  ApplyOutcome o;
  // Every list on its way into the kernel passes here, downloaded or read
  // back from the cache, and is judged as a whole before anything is run.
  lists.Normalize();
  if (auto st = JudgeFeed(kind.bounds, kind.package, key, lists); !st) {
    o.error = st.error();
    return o;
  }
  // A list that drops never drops the node itself (its addresses, loopback,
  // its gateways and resolvers, the control plane, the logged-in
  // operators). In the managed table every drop of a set spares them
  // (firewallrender), so the list loads whole; the ipsets' own chains have
  // no such exemption, and what would drop them stays out.
  const std::optional<std::string> nft = runner.Find("nft");
  if (kind.verdict == "DROP" && !nft) {
    const nodeself::NeverDrop never =
        nodeself::ReadNeverDrop(ctx, runner, ControlPlaneOf(control_plane));
    // The kernel keeps the list it holds rather than take one whose entries
    // cannot be told from the node's own.
    if (never.unreadable()) {
      o.error = Wrap(*never.unreadable(), "{}: feed {} not loaded", kind.package, key);
      return o;
    }
    // A list too long to judge in the time left is not loaded half-judged.
    std::size_t judged = 0;
    std::optional<Error> ended;
    auto refused = [&](std::string_view text) {
      if (!ended) ended = nodeself::EndedAt(ctx, judged++);
      return !ended && !never.Refuses(text).empty();
    };
    o.self_refused = lists.v4.EraseIf(refused) + lists.v6.EraseIf(refused);
    if (ended) {
      o.error = Wrap(*ended,
                     "{}: feed {} not loaded: its entries were not judged against the "
                     "node's own addresses in time",
                     kind.package, key);
      return o;
    }
    o.loaded.guard = GuardFingerprint(never);
  }
  o.loaded.count_v4 = static_cast<std::int64_t>(lists.v4.size());
  o.loaded.count_v6 = static_cast<std::int64_t>(lists.v6.size());
  if (!lists.v4.empty()) o.loaded.first_v4 = lists.v4.Text(0);
  if (!lists.v6.empty()) o.loaded.first_v6 = lists.v6.Text(0);
  if (nft) {
    o.backend = "nftables";
    if (kind.verdict == "DROP") SpareTheNodeAsItIsNow(ctx, runner, *nft, control_plane);
    if (auto st = ApplyNFT(ctx, runner, *nft, kind, key, lists); !st) o.error = st.error();
    return o;
  }
  if (auto ipset = runner.Find("ipset")) {
    o.backend = "ipset";
    if (auto st = ApplyIpset(ctx, runner, *ipset, kind, key, lists); !st) o.error = st.error();
    return o;
  }
  o.error = Errorf("{}: neither nft nor ipset found", kind.package);
  return o;
}

bool LiveFeedNeedsApply(const Context& ctx, const Host& host, const LoaderKind& kind,
                        const std::string& key, const CachedFeed& cached) {
  exec::Runner& runner = host.runner;
  // Lists that never reached this boot's kernel are loaded whatever the
  // kernel says.
  const std::string boot = host.boot_id ? host.boot_id() : std::string();
  if (cached.loaded_marker.empty() || boot.empty() || cached.loaded_marker != boot) return true;
  // The node's own addresses changed: an entry kept out may now go in, or
  // one loaded may now drop the node.
  auto nft = runner.Find("nft");
  if (kind.verdict == "DROP" && !nft &&
      GuardFingerprint(nodeself::ReadNeverDrop(ctx, runner, ControlPlaneOf(host.control_plane))) !=
          cached.guard) {
    return true;
  }
  if (nft) {
    // The record cannot see a set flushed or re-created since the load; one
    // cached entry per family asked of the kernel can, without listing the
    // set.
    for (auto [family, count, first] : {std::tuple{"v4", cached.count_v4, &cached.first_v4},
                                        std::tuple{"v6", cached.count_v6, &cached.first_v6}}) {
      if (count <= 0 && first->empty()) continue;
      if (first->empty()) return true;
      const std::string set = kind.set_name(key, family);
      std::optional<bool> found;
      if (host.kernel_lookup) found = host.kernel_lookup(set, *first);
      if (!found) found = NFTHasElement(ctx, runner, *nft, set, *first);
      if (!*found) return true;
    }
    return false;
  }
  auto ipset = runner.Find("ipset");
  if (!ipset) return true;
  return IpsetFamilyNeedsApply(ctx, runner, *ipset, kind.set_name(key, "v4"), cached.count_v4,
                               cached.first_v4) ||
         IpsetFamilyNeedsApply(ctx, runner, *ipset, kind.set_name(key, "v6"), cached.count_v6,
                               cached.first_v6);
}

}  // namespace nv::ipfeeds
