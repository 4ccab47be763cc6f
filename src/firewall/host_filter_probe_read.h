// The readers of the host filter probe: nft's terse ruleset listing and
// iptables' -S listings into the probe's tables, with the contents of the
// named sets their rules match.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/host_filter_probe_model.h"

namespace nv::firewall::hostprobe {

// The words of a listing's line: double-quoted text (a comment, an
// interface name) is one word, without its quotes.
std::vector<std::string> QuotedWords(std::string_view line);

// What a named set holds, as far as a match reads it.
enum class KeyType { kIPv4, kIPv6, kPort, kIfname, kProto, kOther };
struct SetContents {
  KeyType key = KeyType::kOther;
  std::vector<Range> ranges;       // numeric keys: addresses, ports, protocol numbers
  std::vector<std::string> names;  // interface names
  bool map = false;                // a verdict map: verdicts[i] for ranges[i] (or names[i])
  std::vector<Outcome> verdicts;
  // A set too large to read whole: only these addresses were asked about,
  // and ranges holds those of them it has. Any other address decides
  // nothing.
  std::optional<AddrSet> asked;
};

// The key of a set as declared ("type ipv4_addr", "type inet_service :
// verdict", "typeof ip saddr"): the first type line of the declaration;
// kOther for concatenations and what no match reads.
KeyType SetKeyType(std::string_view declaration);
// Whether the declaration makes a map, or a set of intervals.
bool SetIsMap(std::string_view declaration);
bool SetHasIntervals(std::string_view declaration);

// The elements of an `nft list set` listing; the set's declaration from
// the ruleset stands in for a listing without its type.
std::optional<SetContents> ParseNftSetListing(std::string_view listing,
                                              std::string_view declaration = "");

// One table of an `nft -t list ruleset` listing.
struct NftTableText {
  std::string family, name;
  std::map<std::string, std::string> sets;    // name -> its declaration's lines (type, flags)
  std::map<std::string, std::string> chains;  // name -> the chain's lines
};
std::vector<NftTableText> SplitNftRuleset(std::string_view ruleset);

// The families an nft table of this family holds packets of.
std::vector<int> NftFamilies(std::string_view family);

// Reads the table's chains; sets(name, key) gives a named set's contents,
// nullopt when they cannot be read (such a match decides nothing).
using SetSource = std::function<std::optional<SetContents>(std::string_view set, KeyType key)>;
Table ReadNftTable(const NftTableText& text, const SetSource& sets);

// One ipset's members, for `-m set --match-set NAME src|dst`.
struct IpsetContents {
  int family = 4;
  AddrSet members;
};
std::optional<IpsetContents> ParseIpsetList(std::string_view listing);
using IpsetSource = std::function<std::optional<IpsetContents>(std::string_view set)>;

// The chains of one `iptables -S` (or ip6tables) listing of one table.
Table ReadIptablesSave(std::string_view listing, int family, std::string label,
                       const IpsetSource& ipsets);

}  // namespace nv::firewall::hostprobe
