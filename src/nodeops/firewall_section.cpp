/*
 * Summarises the host's packet filter for the node inventory by running nft, iptables and ipset
 * and parsing what they print. CollectFirewall lists the nft ruleset as JSON, counts its tables,
 * chains and rules, and reads the managed table's base-chain policies and dynamic sets. It runs
 * the text listing as well only when the JSON shows the managed table without meters, then adds
 * the iptables INPUT policy. CollectIpset turns ipset listings into a section, falling back to one
 * listing per set name. The cached overloads keep a section until the nftables generation or the
 * ipset headers, read over netlink by ReadNftGeneration and ReadIpsetHeaders, change.
 */
#include "nodeops/firewall_section.h"

#include <arpa/inet.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bans/ipset_list.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/netlink.h"
#include "base/text.h"
#include "base/time.h"
#include "nodeops/sections.h"

namespace nv::nodeops {

using bans::BuildIpsetSection;
using bans::ParseIpsetListOutput;
using bans::ParseIpsetNames;
namespace {

using json::Json;
using Reader = json::BasicObjectReader<Json>;

// Case-insensitive and anchored with ^ but not in multi-line mode, so it matches only when the
// whole output begins with the INPUT chain's header; any line printed before it means no policy.
// The one group captures the policy word.
const RE2& IptablesPolicy() {
  static const RE2 re(R"re((?i)^Chain\s+INPUT\s+\(policy\s+(ACCEPT|DROP|REJECT))re");
  return re;
}

// Both family and name must match, so a table called norvale_filter in family ip is not the
// managed one.
bool IsManaged(std::string_view family, std::string_view table) {
  return family == kManagedTableFamily && table == kManagedTableName;
}

// Reads string members of an nft object as nft's own decoder would: a member
// of the wrong type spoils the whole object.
bool ReadStrings(const Json& member,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  Reader r(member, "nft");
  if (!r.Check()) return false;
  for (const auto& [name, out] : fields) {
    if (!r.Get(name, out)) return false;
  }
  return true;
}

// Turns one nft "set" member into a meter, or nothing when it does not decode, belongs to another
// table or is not dynamic. A missing member keeps its default (the tests' set with neither type
// nor size still decodes), while one of the wrong type, such as a type given as an array, drops
// the set.
std::optional<FirewallMeterLive> DecodeMeter(const Json& member,
                                             const std::set<std::string>& dynamic_sets) {
  Reader r(member, "nft set");
  std::string family, table, name, type;
  std::int64_t size = 0;
  std::vector<std::string> flags;
  if (!r.Check() || !r.Get("family", &family) || !r.Get("table", &table) || !r.Get("name", &name) ||
      !r.Get("type", &type) || !r.Get("size", &size) || !r.Get("flags", &flags)) {
    return std::nullopt;
  }
  if (!IsManaged(family, table)) return std::nullopt;
  // The dynamic flag comes either from the JSON flags or from the names the caller found in the
  // text listing, so a set whose JSON lacks the flag can still count.
  const bool dynamic = std::find(flags.begin(), flags.end(), "dynamic") != flags.end() ||
                       dynamic_sets.contains(name);
  if (!dynamic) return std::nullopt;
  // detail reads like the set's declaration: type ipv4_addr with size 65535 gives "type ipv4_addr
  // flags dynamic size 65535"; with no type it stays "flags dynamic", and a size of 0 adds
  // nothing.
  FirewallMeterLive m{name, family, table, "flags dynamic", size};
  if (!type.empty()) m.detail = "type " + type + " flags dynamic";
  if (size > 0) m.detail += " size " + std::to_string(size);
  return m;
}

}  // namespace

// Empty strings and a size of 0 are left out, so a meter whose size is not above 0 has no size key
// at all rather than size 0.
nlohmann::json ToJson(const FirewallMeterLive& m) {
  nlohmann::json j = {{"name", m.name}};
  if (!m.family.empty()) j["family"] = m.family;
  if (!m.table.empty()) j["table"] = m.table;
  if (!m.detail.empty()) j["detail"] = m.detail;
  if (m.size > 0) j["size"] = m.size;
  return j;
}

// Fails on text that is not JSON, on a top-level value that is not an object, and on an nftables
// member that is not a list or holds anything but objects and nulls; an object without nftables is
// an empty ruleset. The whole list is checked before any counting, so a bad entry late in the list
// fails the call instead of giving partial counts.
Result<NftRulesetSummary> parseNftRulesetJSON(std::string_view text,
                                              const std::set<std::string>& dynamic_sets) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("nft ruleset: not a JSON object"));
  static const Json kEmpty = Json::array();
  const Json* list = Reader(*doc, "nft").Find("nftables");
  if (list == nullptr) list = &kEmpty;
  if (!list->is_array()) return Fail(Error("nft ruleset: nftables is not a list"));
  for (const Json& obj : *list) {
    if (!obj.is_object() && !obj.is_null()) {
      return Fail(Error("nft ruleset: nftables holds a non-object"));
    }
  }

  NftRulesetSummary s;
  // Each object is classified by the first key it has among table, chain, rule and set, and is
  // counted even when its member does not decode; nulls, metainfo, unknown objects and sets add to
  // no count.
  for (const Json& obj : *list) {
    if (!obj.is_object()) continue;
    if (auto it = obj.find("table"); it != obj.end()) {
      ++s.tables;
      std::string family, name;
      // managed_present needs only a table entry of the managed family and name; chains and sets
      // of that table do not set it.
      if (ReadStrings(*it, {{"family", &family}, {"name", &name}}) && IsManaged(family, name)) {
        s.managed_present = true;
      }
    } else if (auto it = obj.find("chain"); it != obj.end()) {
      ++s.chains;
      std::string family, table, name, hook, policy;
      // Only base chains of the managed table give a policy: a chain without hook or policy is
      // skipped. A later chain on the same hook overwrites an earlier one, so input chains with
      // accept then drop leave drop.
      if (ReadStrings(*it, {{"family", &family},
                            {"table", &table},
                            {"name", &name},
                            {"hook", &hook},
                            {"policy", &policy}}) &&
          IsManaged(family, table) && !hook.empty() && !policy.empty()) {
        s.default_policies[hook] = policy;
      }
    } else if (obj.contains("rule")) {
      ++s.rules;
    } else if (auto it = obj.find("set"); it != obj.end()) {
      if (auto m = DecodeMeter(*it, dynamic_sets)) s.meters.push_back(std::move(*m));
    }
  }
  return s;
}

// Reads the text listing line by line and counts braces to know the depth: 0 outside tables, 1
// inside a table, 2 inside a set or meter block. Each line is matched at the depth it starts at,
// before its own braces count, so "table inet x {" is seen at depth 0 and "set a {" at depth 1.
std::set<std::string> ParseNftDynamicSets(std::string_view text) {
  std::set<std::string> out;
  int depth = 0;
  bool in_managed = false;
  std::string set;  // the set block being read, at depth 2 of a managed table
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    const auto fields = Fields(line);
    if (depth == 0 && fields.size() >= 3 && fields[0] == "table") {
      in_managed = IsManaged(fields[1], fields[2]);
    } else if (depth == 1 && in_managed && fields.size() >= 2 &&
               (fields[0] == "set" || fields[0] == "meter")) {
      // A set only names the block whose flags line is looked for next; sets of a foreign table
      // are never named, so their flags are ignored.
      set = std::string(fields[1]);
      // A meter block is dynamic by definition.
      if (fields[0] == "meter") out.insert(set);
    } else if (depth == 2 && !set.empty() && fields.size() >= 2 && fields[0] == "flags") {
      // Takes the rest of the line from where the second field starts, so flags listed with commas
      // stay together: "flags timeout, dynamic" gives "timeout, dynamic", cut into "timeout" and "
      // dynamic", and the trimmed second part adds the set.
      std::string_view flags = line.substr(fields[1].data() - line.data());
      while (!flags.empty()) {
        const auto comma = flags.find(',');
        if (TrimSpace(flags.substr(0, comma)) == "dynamic") out.insert(set);
        if (comma == std::string_view::npos) break;
        flags.remove_prefix(comma + 1);
      }
    }
    // An elements list spanning several lines raises the depth to 3 and back, so its lines never
    // meet the depth-2 flags test and the set stays named until its own closing brace.
    depth += static_cast<int>(std::count(line.begin(), line.end(), '{'));
    depth -= static_cast<int>(std::count(line.begin(), line.end(), '}'));
    // Leaving a set block forgets its name, so a flags line inside a chain block, even "flags
    // dynamic", adds nothing.
    if (depth < 2) set.clear();
    // Clamping keeps surplus closing braces from driving the depth negative, and leaving a table
    // ends the managed scope so the next table's sets are not read as managed.
    if (depth <= 0) {
      depth = 0;
      in_managed = false;
    }
  });
  return out;
}

// Gives the captured word lower-cased, so "DROP" becomes "drop", or empty when the expression does
// not match.
std::string ParseIptablesInputPolicy(std::string_view out) {
  std::string word;
  if (!RE2::PartialMatch(out, IptablesPolicy(), &word)) return "";
  return LowerASCII(word);
}

// Starts a new block at every line that, trimmed and lower-cased, begins with "name:", unless
// nothing is gathered yet, and appends a newline to each line. "x\nName: a\ny\nname: b" gives
// "x\n", "Name: a\ny\n" and "name: b\n": text before the first name line is a block of its own.
std::vector<std::string> splitIpsetListBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::string current;
  ForEachLine(text, [&](std::string_view line) {
    if (LowerASCII(TrimSpace(line)).starts_with("name:") && !current.empty()) {
      blocks.push_back(std::move(current));
      current.clear();
    }
    current.append(line);
    current.push_back('\n');
  });
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// Blank or whitespace-only text yields no sets without being split. A block is kept only when its
// parsed record has a non-empty string name, which drops leading text and a "NAME:" line with
// nothing after it.
nlohmann::json BuildIpsetSectionFromOutput(std::string_view text, const Clock& clock) {
  std::vector<nlohmann::json> sets;
  if (!TrimSpace(text).empty()) {
    for (const std::string& block : splitIpsetListBlocks(text)) {
      nlohmann::json rec = ParseIpsetListOutput(block);
      const auto name = rec.find("name");
      if (name != rec.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        sets.push_back(std::move(rec));
      }
    }
  }
  return BuildIpsetSection(sets, clock);
}

// Without ipset on the path the section is just available false. A headers-only listing of all
// sets is tried first; if it fails, the names are listed and each set is listed alone, leaving out
// any whose listing fails. When the names fail too, the section is still built, with no sets.
nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run, const Clock& clock) {
  const auto ipset = run.Find("ipset");
  if (!ipset) return {{"available", false}};
  if (exec::Output all = RunCommand(ctx, run, *ipset, {"list", "-t"}); all.ok()) {
    return BuildIpsetSectionFromOutput(all.out, clock);
  }
  const exec::Output names = RunCommand(ctx, run, *ipset, {"list", "-name"});
  std::vector<nlohmann::json> sets;
  if (names.ok()) {
    for (const std::string& name : ParseIpsetNames(names.out)) {
      if (exec::Output one = RunCommand(ctx, run, *ipset, {"list", "-t", name}); one.ok()) {
        sets.push_back(ParseIpsetListOutput(one.out));
      }
    }
  }
  return BuildIpsetSection(sets, clock);
}

// Keys appear by what could be read: nft_bin and readable only when nft is found, counts, policies
// and meters only when the JSON parses (parse_error otherwise), and iptables_input_policy only
// when iptables prints a recognised policy.
nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock) {
  nlohmann::json section = nlohmann::json::object();
  section["managed_table"] =
      std::string(kManagedTableFamily) + " " + std::string(kManagedTableName);
  section["collected_at"] = FormatRFC3339(clock.Now());
  section["nft_available"] = false;

  if (const auto nft = run.Find("nft")) {
    section["nft_available"] = true;
    section["nft_bin"] = *nft;
    const exec::Output listing = RunCommand(ctx, run, *nft, {"-j", "-t", "list", "ruleset"});
    section["readable"] = listing.ok();
    if (listing.ok()) {
      auto summary = parseNftRulesetJSON(listing.out);
      // nft 1.0.6 drops the dynamic flag from its JSON: when the JSON shows
      // no meter, the text listing tells which sets are. Of the ruleset,
      // not the table: only a terse ruleset listing leaves set elements
      // out (a table's fetches them all, minutes for a large blocklist).
      if (summary && summary->managed_present && summary->meters.empty()) {
        const exec::Output text = RunCommand(ctx, run, *nft, {"-t", "list", "ruleset"});
        if (text.ok()) {
          const std::set<std::string> dynamic = ParseNftDynamicSets(text.out);
          // The same JSON is decoded again with the names, so counts stay as in the first pass and
          // only the meters change; an empty name set keeps the first result.
          if (!dynamic.empty()) summary = parseNftRulesetJSON(listing.out, dynamic);
        }
      }
      if (!summary) {
        section["parse_error"] = true;
      } else {
        section["tables"] = summary->tables;
        section["chains"] = summary->chains;
        section["rules"] = summary->rules;
        section["managed_present"] = summary->managed_present;
        section["default_policies"] = nlohmann::json::object();
        for (const auto& [hook, policy] : summary->default_policies) {
          section["default_policies"][hook] = policy;
        }
        section["meters"] = nlohmann::json::array();
        for (const FirewallMeterLive& m : summary->meters) section["meters"].push_back(ToJson(m));
      }
    }
  }

  if (const auto iptables = run.Find("iptables")) {
    const exec::Output input = RunCommand(ctx, run, *iptables, {"-nL", "INPUT"});
    if (input.ok()) {
      if (std::string policy = ParseIptablesInputPolicy(input.out); !policy.empty()) {
        section["iptables_input_policy"] = policy;
      }
    }
  }
  return section;
}

nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock,
                               SectionCaches& caches) {
  // An injected reader in the caches takes the place of the netlink one.
  const NftGenerationReader& generation =
      caches.nft_generation ? caches.nft_generation : NftGenerationReader(ReadNftGeneration);
  // The first function gives the stamp of what is kept, the second makes a fresh listing. The
  // stamp joins the generation with the resolved paths of nft and iptables, so a program appearing
  // or moving gives a different stamp.
  FirewallListing l = caches.firewall.Get(
      clock,
      [&](const FirewallListing& kept) -> std::optional<InputStamp> {
        const auto now = generation();
        // A generation that moved while the listings ran: they may show
        // either ruleset.
        if (!now || now != kept.generation) return std::nullopt;
        InputStamp s;
        s.AddValue("generation", std::to_string(*now));
        s.AddValue("nft", run.Find("nft").value_or(""));
        s.AddValue("iptables", run.Find("iptables").value_or(""));
        return s;
      },
      [&] {
        FirewallListing fresh;
        // The generation is read before the listing runs: if a commit lands during the listing,
        // the kept generation is older than the kernel's, the next stamp check returns nothing,
        // and that listing is not reused.
        fresh.generation = generation();
        fresh.section = CollectFirewall(ctx, run, clock);
        return Computed<FirewallListing>{std::move(fresh)};
      });
  // A kept section is given the time of this call, not that of its listing.
  l.section["collected_at"] = FormatRFC3339(clock.Now());
  return std::move(l.section);
}

nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run, const Clock& clock,
                            SectionCaches& caches) {
  const IpsetHeaderReader& headers =
      caches.ipset_headers ? caches.ipset_headers : IpsetHeaderReader(ReadIpsetHeaders);
  IpsetListing l = caches.ipset.Get(
      clock,
      [&](const IpsetListing& kept) -> std::optional<InputStamp> {
        const auto now = headers();
        // Headers that moved while ipset listed: the listing may show either.
        if (!now || now != kept.headers) return std::nullopt;
        InputStamp s;
        s.AddValue("headers", *now);
        s.AddValue("ipset", run.Find("ipset").value_or(""));
        return s;
      },
      [&] {
        IpsetListing fresh;
        fresh.headers = headers();
        fresh.section = CollectIpset(ctx, run, clock);
        return Computed<IpsetListing>{std::move(fresh)};
      });
  // The unavailable section has no collected_at and is not given one.
  if (l.section.contains("collected_at")) l.section["collected_at"] = FormatRFC3339(clock.Now());
  return std::move(l.section);
}

// Sends one ipset list dump asking for headers only and joins each answer message's type and
// payload into one string, meant for comparing with an earlier read rather than for parsing.
std::optional<std::string> ReadIpsetHeaders() {
  // Laid out as one struct sent whole: netlink header, nfnetlink header, a protocol attribute
  // whose one-byte value is padded to four bytes, and a flags attribute with its 32-bit word.
  struct {
    nlmsghdr nlh;
    nfgenmsg nfg;
    nlattr protocol;
    std::uint8_t version;
    std::uint8_t pad[3];
    nlattr flags;
    std::uint32_t flag_bits;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nlh.nlmsg_seq = 1;
  req.nfg.nfgen_family = AF_INET;
  req.nfg.version = NFNETLINK_V0;
  req.protocol.nla_type = IPSET_ATTR_PROTOCOL;
  // nla_len counts the attribute header and the one value byte; the three pad bytes after it are
  // alignment, not part of the attribute.
  req.protocol.nla_len = NLA_HDRLEN + 1;
  req.version = IPSET_PROTOCOL_MIN;
  // The flag word is marked as network byte order and stored with htonl to match.
  req.flags.nla_type = IPSET_ATTR_FLAGS | NLA_F_NET_BYTEORDER;
  req.flags.nla_len = NLA_HDRLEN + sizeof(std::uint32_t);
  req.flag_bits = htonl(IPSET_FLAG_LIST_HEADER);
  std::string out;
  // The answer's headers carry the socket's port: only what follows them
  // says anything about the sets.
  const NetfilterDump d = DumpFromNetfilter(
      std::string_view(reinterpret_cast<const char*>(&req), sizeof req), std::chrono::seconds(2),
      16 << 20, [&](const nlmsghdr& h) {
        out += std::to_string(h.nlmsg_type) + ":";
        out.append(reinterpret_cast<const char*>(NLMSG_DATA(&h)), h.nlmsg_len - NLMSG_HDRLEN);
      });
  // No answer, an error reply or an interrupted dump all give nothing, so a partial dump is never
  // returned as headers.
  if (!d.answered || d.error != 0 || d.interrupted) return std::nullopt;
  return out;
}

// Sends a GETGEN request and takes the generation from the NFTA_GEN_ID attribute of the NEWGEN
// reply.
std::optional<std::uint32_t> ReadNftGeneration() {
  struct {
    nlmsghdr nlh;
    nfgenmsg nfg;
  } req{};
  // The 16-byte netlink header plus the 4-byte nfgenmsg gives 20, and only those bytes are sent.
  req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  req.nlh.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.nlh.nlmsg_seq = 1;
  req.nfg.nfgen_family = AF_UNSPEC;
  req.nfg.version = NFNETLINK_V0;
  // The kernel answers at once; the limit only guards against a socket that
  // never does.
  const UniqueFd fd =
      SendToNetfilter(std::string_view(reinterpret_cast<const char*>(&req), req.nlh.nlmsg_len),
                      std::chrono::seconds(1));
  if (!fd.valid()) return std::nullopt;
  alignas(nlmsghdr) char buf[4096];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::size_t left = static_cast<std::size_t>(n);
  // An error message ends the read with nothing, other message types are skipped, and only the
  // first NEWGEN message is read.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
    if (h->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) continue;
    const std::size_t head = NLMSG_LENGTH(sizeof(nfgenmsg));
    if (h->nlmsg_len < head) return std::nullopt;
    // Attributes start after the aligned 20 bytes of headers, so rest is nlmsg_len minus 20.
    auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(head));
    std::size_t rest = h->nlmsg_len - NLMSG_ALIGN(head);
    // Each attribute must be at least a header long and fit in what is left, so a bad length stops
    // the walk instead of reading past the message.
    while (rest >= sizeof(nlattr) && a->nla_len >= sizeof(nlattr) && a->nla_len <= rest) {
      // The mask strips the nested and byte-order flag bits from the type; the id is copied out
      // with memcpy and converted from network byte order.
      if ((a->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
          a->nla_len >= NLA_HDRLEN + sizeof(std::uint32_t)) {
        std::uint32_t id = 0;
        std::memcpy(&id, reinterpret_cast<char*>(a) + NLA_HDRLEN, sizeof id);
        return ntohl(id);
      }
      // Steps by the aligned length; a step that reaches the end means this was the last
      // attribute.
      const std::size_t step = NLA_ALIGN(a->nla_len);
      if (step >= rest) break;
      rest -= step;
      a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + step);
    }
    // A NEWGEN message without a usable id gives nothing.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nv::nodeops
