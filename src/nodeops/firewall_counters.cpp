/*
 * Computes per-verdict packet totals for the managed nftables table by two routes. The first is a
 * netlink dump of the table's rules, which ReadNftPacketCounters asks the kernel for and CountRule
 * decodes. The second is the JSON of `nft -j -t list ruleset`, decoded by
 * ParseFirewallPacketCounters. Both routes count a rule only when it holds a counter, keeping the
 * last counter and last verdict seen in its statements, and both fill the same
 * FirewallPacketCounters, which Samples turns into four samples, or none when the table was not
 * found. collectFirewallPacketSamples tries the reader first and runs nft only when the reader
 * returns nothing.
 */
#include "nodeops/firewall_counters.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cstring>

#include "base/netlink.h"
#include "nodeops/firewall_section.h"

namespace nv::nodeops {
namespace {

using json::Json;
using Reader = json::BasicObjectReader<Json>;

// kNone stays for a rule whose statements hold no accept, drop or reject, such as one ending in a
// jump; Add then credits its packets nowhere.
enum class Verdict { kNone, kAccept, kDrop, kReject };

// A rule's packets go to the total of what it does with them; a rule that
// decides nothing counts toward none.
void Add(FirewallPacketCounters& c, Verdict verdict, std::uint64_t packets) {
  switch (verdict) {
    case Verdict::kAccept:
      c.accepted += packets;
      break;
    case Verdict::kDrop:
      c.dropped += packets;
      break;
    case Verdict::kReject:
      c.rejected += packets;
      break;
    case Verdict::kNone:
      break;
  }
}

}  // namespace

// Saturates rather than wraps. Unsigned values pass through and negative integers give 0. Floats
// are truncated toward zero, so 7.9 gives 7 and 1e30 gives UINT64_MAX. Strings, booleans, null and
// objects give 0.
std::uint64_t jsonNumberToUint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d >= 0)) return 0;  // negative or NaN
    // This constant is 2^64, the first double past the uint64 range; casting it or anything larger
    // would be undefined, so those saturate instead.
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Every failure of shape returns zeroed counters with found false, never an error, so the caller
// cannot tell "not JSON" from "table absent".
FirewallPacketCounters ParseFirewallPacketCounters(std::string_view text) {
  FirewallPacketCounters c;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return c;
  const Json* list = Reader(*doc, "nft").Find("nftables");
  if (list == nullptr || !list->is_array()) return c;
  // A single element that is neither an object nor null rejects the whole listing, even when the
  // managed table is present in it.
  if (std::any_of(list->begin(), list->end(),
                  [](const Json& obj) { return !obj.is_object() && !obj.is_null(); })) {
    return c;
  }
  for (const Json& obj : *list) {
    if (!obj.is_object()) continue;
    // A table entry only sets found when both family and name match; it carries no counts, and the
    // continue means an object holding both keys is read as a table only.
    if (auto it = obj.find("table"); it != obj.end()) {
      Reader r(*it, "nft table");
      std::string family, name;
      if (r.Check() && r.Get("family", &family) && r.Get("name", &name) &&
          family == nodeops::kManagedTableFamily && name == nodeops::kManagedTableName) {
        c.found = true;
      }
      continue;
    }
    auto it = obj.find("rule");
    if (it == obj.end()) continue;
    Reader r(*it, "nft rule");
    std::string family, table;
    Json expr;
    if (!r.Check() || !r.Get("family", &family) || !r.Get("table", &table) ||
        !r.Get("expr", &expr)) {
      continue;
    }
    // A table of the same name in another family, or another table of the same family, is skipped.
    if (family != nodeops::kManagedTableFamily || table != nodeops::kManagedTableName) continue;
    // A statement that is not an object spoils the rule, as a strict decoder would.
    if (!expr.is_null() && !expr.is_array()) continue;
    if (expr.is_array() && std::any_of(expr.begin(), expr.end(), [](const Json& st) {
          return !st.is_object() && !st.is_null();
        })) {
      continue;
    }
    c.found = true;
    std::uint64_t packets = 0;
    bool has_counter = false;
    Verdict verdict = Verdict::kNone;
    // Statements are walked in order, each counter and each verdict overwriting the one before:
    // Counter(1), Counter(6), accept gives accepted 6, and a drop placed before its counter still
    // counts. A null expr still marks found but adds nothing.
    for (const Json& stmt : expr.is_array() ? expr : Json::array()) {
      if (stmt.is_null()) continue;
      // A counter that is not an object, such as a reference to a named counter, does not count; a
      // counter object without packets counts 0 but still makes the rule count.
      if (auto counter = stmt.find("counter"); counter != stmt.end() && counter->is_object()) {
        auto p = counter->find("packets");
        packets = p == counter->end() ? 0 : jsonNumberToUint64(*p);
        has_counter = true;
      }
      // Jump, goto and return are not checked, so they leave the verdict as it was; a statement
      // holding several keys takes reject over drop over accept.
      if (stmt.contains("reject")) {
        verdict = Verdict::kReject;
      } else if (stmt.contains("drop")) {
        verdict = Verdict::kDrop;
      } else if (stmt.contains("accept")) {
        verdict = Verdict::kAccept;
      }
    }
    if (has_counter) Add(c, verdict, packets);
  }
  return c;
}

namespace {

// An attribute shorter than eight bytes gives 0 instead of a partial value.
std::uint64_t BigEndian64(std::string_view p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < p.size(); ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return p.size() >= 8 ? v : 0;
}

// The payload is a 32-bit value in network byte order; memcpy reads it whatever its alignment, and
// a short payload gives nullopt, so it can match neither the verdict register nor a verdict code.
std::optional<std::int32_t> BigEndian32(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, p.data(), 4);
  return static_cast<std::int32_t>(ntohl(v));
}

// One rule's expressions: a counter's packets and the verdict, the later
// one winning as in the listing's decoding.
void CountRule(const nlmsghdr& h, FirewallPacketCounters& c) {
  // Attributes begin after the header and the nfgenmsg, both aligned; a message too short for them
  // is ignored.
  const std::size_t head = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (h.nlmsg_len < head) return;
  const char* attrs = reinterpret_cast<const char*>(&h) + NLMSG_ALIGN(head);
  std::uint64_t packets = 0;
  bool has_counter = false;
  Verdict verdict = Verdict::kNone;
  // Three levels are walked: the rule's attributes, the list elements inside
  // NFTA_RULE_EXPRESSIONS, and each element's name and data. Only expressions named counter at
  // this level count.
  ForEachNetlinkAttr(attrs, h.nlmsg_len - NLMSG_ALIGN(head), [&](int type, std::string_view rule) {
    if (type != NFTA_RULE_EXPRESSIONS) return;
    ForEachNetlinkAttr(rule.data(), rule.size(), [&](int elem_type, std::string_view elem) {
      if (elem_type != NFTA_LIST_ELEM) return;
      std::string_view name, data;
      ForEachNetlinkAttr(elem.data(), elem.size(), [&](int t, std::string_view p) {
        // Netlink strings end in NUL and may be padded, so the name is cut at the first NUL before
        // comparing.
        if (t == NFTA_EXPR_NAME) name = p.substr(0, p.find('\0'));
        if (t == NFTA_EXPR_DATA) data = p;
      });
      if (name == "counter") {
        has_counter = true;
        // Reset so that a later counter replaces an earlier one and a counter without a packets
        // attribute counts 0, as the listing does.
        packets = 0;
        ForEachNetlinkAttr(data.data(), data.size(), [&](int t, std::string_view p) {
          if (t == NFTA_COUNTER_PACKETS) packets = BigEndian64(p);
        });
      } else if (name == "reject") {
        verdict = Verdict::kReject;
      } else if (name == "immediate") {
        std::optional<std::int32_t> dreg, code;
        ForEachNetlinkAttr(data.data(), data.size(), [&](int t, std::string_view p) {
          if (t == NFTA_IMMEDIATE_DREG) dreg = BigEndian32(p);
          if (t != NFTA_IMMEDIATE_DATA) return;
          ForEachNetlinkAttr(p.data(), p.size(), [&](int dt, std::string_view v) {
            if (dt != NFTA_DATA_VERDICT) return;
            ForEachNetlinkAttr(v.data(), v.size(), [&](int vt, std::string_view vc) {
              if (vt == NFTA_VERDICT_CODE) code = BigEndian32(vc);
            });
          });
        });
        // Accept and drop arrive as an immediate that loads the verdict register; loads into other
        // registers, and codes other than accept or drop, leave the verdict unchanged.
        if (dreg != NFT_REG_VERDICT || !code) return;
        if (*code == NF_ACCEPT) verdict = Verdict::kAccept;
        if (*code == NF_DROP) verdict = Verdict::kDrop;
      }
    });
  });
  if (has_counter) Add(c, verdict, packets);
}

// found false gives no samples, while a found table with nothing counted gives four zeros; the
// fourth is the sum, e.g. 4 + 7 + 1 = 12.
std::vector<endpoint::TelemetrySample> Samples(const FirewallPacketCounters& c,
                                               const std::string& ts) {
  if (!c.found) return {};
  auto sample = [&](const char* name, std::uint64_t v) {
    return endpoint::TelemetrySample{name, static_cast<double>(v), ts, {}};
  };
  return {sample("norvale_firewall_packets_accepted_total", c.accepted),
          sample("norvale_firewall_packets_dropped_total", c.dropped),
          sample("norvale_firewall_packets_rejected_total", c.rejected),
          sample("norvale_firewall_packets_total", c.accepted + c.dropped + c.rejected)};
}

// A request for the managed table (type, flags), or for its rules.
template <int kType>
struct ManagedTableRequest {
  // The members are sent as they sit in memory, as one message: header, nfgenmsg, then one
  // table-name attribute.
  nlmsghdr nlh;
  nfgenmsg nfg;
  nlattr table;
  // Room for the name and its NUL, rounded up by NLA_ALIGN; zero-initialised, so the terminator
  // and padding are zero.
  char name[NLA_ALIGN(kManagedTableName.size() + 1)];

  explicit ManagedTableRequest(std::uint16_t flags) : nlh{}, nfg{}, table{}, name{} {
    // The message length covers the whole struct with its padding, while the attribute's length
    // below counts only its header, the name and the NUL.
    nlh.nlmsg_len = sizeof *this;
    // The nf_tables subsystem goes in the high byte and the command in the low byte.
    nlh.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | kType;
    nlh.nlmsg_flags = flags;
    nlh.nlmsg_seq = 1;
    nfg.nfgen_family = NFPROTO_INET;
    nfg.version = NFNETLINK_V0;
    // NFTA_TABLE_NAME and NFTA_RULE_TABLE are both attribute 1.
    static_assert(static_cast<int>(NFTA_TABLE_NAME) == static_cast<int>(NFTA_RULE_TABLE));
    table.nla_type = NFTA_TABLE_NAME;
    table.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + kManagedTableName.size() + 1);
    std::memcpy(name, kManagedTableName.data(), kManagedTableName.size());
  }
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(this), sizeof *this}; }
};

}  // namespace

std::optional<FirewallPacketCounters> ReadNftPacketCounters() {
  // A rule dump filtered by a table that is not there is merely empty: ask
  // for the table first.
  const ManagedTableRequest<NFT_MSG_GETTABLE> table(NLM_F_REQUEST | NLM_F_ACK);
  const NetfilterDump t =
      DumpFromNetfilter(table.Bytes(), std::chrono::seconds(2), 1 << 20, [](const nlmsghdr&) {});
  if (!t.answered) return std::nullopt;
  // ENOENT means the table is absent. Returning a value with found false keeps the caller from
  // running nft and yields no samples.
  if (t.error == ENOENT) return FirewallPacketCounters{};
  if (t.error != 0) return std::nullopt;
  // The managed table's rules only (the kernel filters by family and
  // table); no set is dumped, however large.
  const ManagedTableRequest<NFT_MSG_GETRULE> rules(NLM_F_REQUEST | NLM_F_DUMP);
  // A change committed while the rules were read leaves a mixed answer:
  // read again, as nft does.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FirewallPacketCounters c;
    const NetfilterDump d =
        DumpFromNetfilter(rules.Bytes(), std::chrono::seconds(2), 16 << 20, [&](const nlmsghdr& h) {
          // Only NEWRULE messages carry rules; they add into this attempt's own counters, which
          // are dropped if the dump turns out interrupted.
          if (h.nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) CountRule(h, c);
        });
    if (!d.answered) return std::nullopt;
    // The table can vanish between the two requests; that also reads as not found.
    if (d.error == ENOENT) return FirewallPacketCounters{};
    if (d.error != 0) return std::nullopt;
    if (d.interrupted) continue;
    // Set even when no rule counted, since the table request already showed the table exists.
    c.found = true;
    return c;
  }
  // Three interrupted dumps in a row give nothing, so the caller falls back to nft.
  return std::nullopt;
}

std::vector<endpoint::TelemetrySample> collectFirewallPacketSamples(
    const Context& ctx, const std::string& ts, exec::Runner& run,
    const PacketCounterReader& read_counters) {
  // An empty reader goes straight to nft; a reader that returns a value is final, even with found
  // false.
  if (read_counters) {
    if (auto c = read_counters()) return Samples(*c, ts);
  }
  Context limited = ctx.WithTimeout(kFirewallCountersLimit);
  // Only the terse listing of the whole ruleset leaves set elements out:
  // nft fetches every element of the table's sets for a listing of the
  // table or a chain, even a terse one (minutes for a large blocklist).
  const exec::Output out =
      nodeops::RunCommand(limited, run, "nft", {"-j", "-t", "list", "ruleset"});
  limited.Cancel();
  // A failed run gives no samples even when it printed a complete listing.
  if (!out.ok()) return {};
  return Samples(ParseFirewallPacketCounters(out.out), ts);
}

std::vector<endpoint::TelemetrySample> collectFirewallPacketSamples(const Context& ctx,
                                                                    const std::string& ts,
                                                                    exec::Runner& run) {
  // The kernel reader is the default; nft is run only when it returns nothing.
  return collectFirewallPacketSamples(ctx, ts, run, ReadNftPacketCounters);
}

}  // namespace nv::nodeops
