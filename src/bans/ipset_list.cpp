/*
 * Parses ipset's text output into JSON. ParseIpsetNames reads set names from `ipset list -name`,
 * and ParseIpsetListOutput makes one record per set from `ipset list NAME`. BuildIpsetSection
 * gathers those records with the collection time. IpsetAction calls the three in that order.
 */
#include "bans/ipset_list.h"

#include <optional>
#include <set>

#include "base/text.h"
#include "base/time.h"

namespace nv::bans {
namespace {

// A name may hold only ASCII letters, digits, ".", "_" and "-", so a line containing a space is
// never taken as a name.
bool IsSetName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ParseIpsetNames(std::string_view text) {
  // The set drops duplicates and yields the names sorted.
  std::set<std::string, std::less<>> names;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    if (IsSetName(line)) names.emplace(line);
  });
  return {names.begin(), names.end()};
}

nlohmann::json ParseIpsetListOutput(std::string_view text) {
  nlohmann::json rec = nlohmann::json::object();
  rec["name"] = "";
  rec["type"] = "";
  std::int64_t count = 0;
  bool in_members = false;
  nlohmann::json sample = nlohmann::json::array();
  std::string lower;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    // After "Members:", every nonempty line is a member. All members are counted, and only the
    // first kIpsetMembersSample are kept.
    if (in_members) {
      if (sample.size() < kIpsetMembersSample) sample.push_back(std::string(line));
      ++count;
      return;
    }
    // Keys are matched by prefix on a lowered copy, but values are cut from the original line, so
    // "NAME: MixedCase" gives "MixedCase".
    lower = LowerASCII(line);
    auto value = [&](std::string_view marker) -> std::optional<std::string_view> {
      if (!std::string_view(lower).starts_with(marker)) return std::nullopt;
      return TrimSpace(line.substr(marker.size()));
    };
    auto set_int = [&](const char* key, std::string_view v) {
      // A value that is not an integer leaves its key out.
      if (auto n = ParseInt<std::int64_t>(v)) rec[key] = *n;
    };
    if (auto v = value("name:")) {
      rec["name"] = std::string(*v);
    } else if (auto v = value("type:")) {
      rec["type"] = std::string(*v);
    } else if (auto v = value("revision:")) {
      set_int("revision", *v);
    } else if (auto v = value("header:")) {
      rec["header"] = std::string(*v);
      // "family inet6" is tested first because "family inet" also matches inside it.
      if (v->find("family inet6") != std::string_view::npos) {
        rec["family"] = "inet6";
      } else if (v->find("family inet") != std::string_view::npos) {
        rec["family"] = "inet";
      }
    } else if (auto v = value("size in memory:")) {
      set_int("size_in_memory", *v);
    } else if (auto v = value("references:")) {
      set_int("references", *v);
    } else if (auto v = value("number of entries:")) {
      if (auto n = ParseInt<std::int64_t>(*v)) count = *n;
    } else if (lower == "members:") {
      in_members = true;
      // Counting restarts at the members list, so the listed members override "Number of entries".
      // Without a members list, that header's count stands.
      count = 0;
      sample = nlohmann::json::array();
    }
  });
  rec["member_count"] = count;
  rec["members_sample"] = in_members ? std::move(sample) : nlohmann::json::array();
  rec["members_truncated"] = in_members && count > static_cast<std::int64_t>(kIpsetMembersSample);
  return rec;
}

nlohmann::json BuildIpsetSection(const std::vector<nlohmann::json>& sets, const Clock& clock) {
  nlohmann::json s = nlohmann::json::object();
  s["available"] = true;
  s["collected_at"] = FormatRFC3339(clock.Now());
  s["set_count"] = sets.size();
  s["sets"] = nlohmann::json(sets);
  // Keeps sets a JSON array when there are no sets.
  if (sets.empty()) s["sets"] = nlohmann::json::array();
  return s;
}

}  // namespace nv::bans
