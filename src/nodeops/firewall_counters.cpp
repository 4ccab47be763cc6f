#include "nodeops/firewall_counters.h"

#include <algorithm>

#include "nodeops/firewall_section.h"

namespace nv::nodeops {
namespace {

using json::Json;
using Reader = json::BasicObjectReader<Json>;

enum class Verdict { kNone, kAccept, kDrop, kReject };

}  // namespace

std::uint64_t jsonNumberToUint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d >= 0)) return 0;  // negative or NaN
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

FirewallPacketCounters ParseFirewallPacketCounters(std::string_view text) {
  FirewallPacketCounters c;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return c;
  const Json* list = Reader(*doc, "nft").Find("nftables");
  if (list == nullptr || !list->is_array()) return c;
  if (std::any_of(list->begin(), list->end(),
                  [](const Json& obj) { return !obj.is_object() && !obj.is_null(); })) {
    return c;
  }
  for (const Json& obj : *list) {
    if (!obj.is_object()) continue;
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
    for (const Json& stmt : expr.is_array() ? expr : Json::array()) {
      if (stmt.is_null()) continue;
      if (auto counter = stmt.find("counter"); counter != stmt.end() && counter->is_object()) {
        auto p = counter->find("packets");
        packets = p == counter->end() ? 0 : jsonNumberToUint64(*p);
        has_counter = true;
      }
      if (stmt.contains("reject")) {
        verdict = Verdict::kReject;
      } else if (stmt.contains("drop")) {
        verdict = Verdict::kDrop;
      } else if (stmt.contains("accept")) {
        verdict = Verdict::kAccept;
      }
    }
    if (!has_counter) continue;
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
  return c;
}

std::vector<endpoint::TelemetrySample> collectFirewallPacketSamples(const Context& ctx,
                                                                    const std::string& ts,
                                                                    exec::Runner& run) {
  Context limited = ctx.WithTimeout(kFirewallCountersLimit);
  // Only the terse listing of the whole ruleset leaves set elements out:
  // nft fetches every element of the table's sets for a listing of the
  // table or a chain, even a terse one (minutes for a large blocklist).
  const exec::Output out =
      nodeops::RunCommand(limited, run, "nft", {"-j", "-t", "list", "ruleset"});
  limited.Cancel();
  if (!out.ok()) return {};
  const FirewallPacketCounters c = ParseFirewallPacketCounters(out.out);
  if (!c.found) return {};
  auto sample = [&](const char* name, std::uint64_t v) {
    return endpoint::TelemetrySample{name, static_cast<double>(v), ts, {}};
  };
  return {sample("norvale_firewall_packets_accepted_total", c.accepted),
          sample("norvale_firewall_packets_dropped_total", c.dropped),
          sample("norvale_firewall_packets_rejected_total", c.rejected),
          sample("norvale_firewall_packets_total", c.accepted + c.dropped + c.rejected)};
}

}  // namespace nv::nodeops
