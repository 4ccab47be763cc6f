/*
 * Builds the panel catalog once from a static table into a function-local static vector and serves
 * lookups by exact ID with linear scans. SheddablePanels orders the sheddable entries by
 * descending ShedOrder. The two sort parsers turn free text into one of the known keys or orders,
 * falling back to "hits" and "desc".
 */
#include "webstats/counters/catalog.h"

#include <algorithm>

#include "base/text.h"

namespace nv::webstats {
namespace {

std::vector<Panel> BuildCatalog() {
  struct Row {
    const char* id;
    const char* title;
    const char* key_label;
    const char* chart;
    int shed_order;  // 0: not sheddable
    const char* description;
  };
  // Table order is catalog order. A nonzero shed_order makes a panel sheddable, and equal values
  // keep this order when sorted.
  static const Row kRows[] = {
      {"overall", "Overall Analyzed Requests", "", "kpi", 0,
       "Total, valid and failed requests, unique visitors and bandwidth for the window."},
      {"requests", "Requested Files", "URL", "bar", 30, "Top requested URLs."},
      {"status_codes", "HTTP Status Codes", "Code", "bar", 0,
       "Exact distribution of response status codes."},
      {"not_found", "Not Found URLs", "URL", "bar", 20, "Top URLs answered with 404."},
      {"vhosts", "Virtual Hosts", "Host", "bar", 10, "Traffic per served virtual host."},
      {"visit_time", "Time Distribution", "Hour", "area", 0, "Hits per hour of day (UTC)."},
      {"visitors", "Unique Visitors per Day", "Date", "area", 0,
       "Hits, estimated unique visitors and bandwidth per UTC day."},
      {"static_requests", "Static Requests", "URL", "bar", 25,
       "Top static assets served (path-extension classification)."},
      {"hosts", "Visitor Hostnames and IPs", "Host", "bar", 40,
       "Top client addresses, optionally anonymized on the node."},
      {"geolocation", "Geo Location", "Country", "map", 35,
       "Country distribution from the node-local MaxMind database."},
      {"asn", "ASN", "Autonomous System", "bar", 34,
       "Autonomous System distribution from the node-local ASN database."},
      {"browsers", "Browsers", "Browser", "bar", 22,
       "Browser family distribution derived from User-Agent."},
      {"os", "Operating Systems", "OS", "bar", 21,
       "OS family distribution derived from User-Agent."},
      {"referrers", "Referrer URLs", "Referrer", "bar", 38, "Top full referrer URLs."},
      {"referring_sites", "Referring Sites", "Site", "bar", 37, "Top referrer hosts."},
      {"mime_type", "MIME Types", "Content-Type", "bar", 15, "Response Content-Type distribution."},
      {"tls_type", "TLS Versions and Ciphers", "TLS", "bar", 0,
       "TLS protocol and cipher distribution."},
      {"utm_campaigns", "UTM Campaigns", "Campaign", "bar", 18,
       "Campaigns extracted from utm_* query parameters."},
      {"remote_user", "Remote Users", "User", "bar", 12,
       "Authenticated remote_user values from the access log."},
      {"cache_status", "Cache Status", "Status", "bar", 0, "upstream_cache_status distribution."},
  };
  // Every panel but "overall" gets these six columns. Sortable adds "key" for seven. Only "vhosts"
  // gets an extra "not_found" column, which is not sortable.
  const std::vector<std::string> columns = {"hits",     "visitors", "bytes",
                                            "avg_time", "cum_time", "max_time"};
  std::vector<std::string> sortable = columns;
  sortable.push_back("key");

  std::vector<Panel> out;
  for (const Row& r : kRows) {
    Panel p;
    p.ID = r.id;
    p.Title = r.title;
    p.Description = r.description;
    p.KeyLabel = r.key_label;
    p.ChartType = r.chart;
    // Set for every row, so ImplementedPanels returns all 20 panels in table order.
    p.Implemented = true;
    p.Sheddable = r.shed_order != 0;
    p.ShedOrder = r.shed_order;
    if (p.ID != "overall") {
      p.Columns = columns;
      p.Sortable = sortable;
      if (p.ID == "vhosts") p.Columns.push_back("not_found");
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

const std::vector<Panel>& Catalog() {
  // Built on first call; the C++ static initialisation rule makes a concurrent first call wait,
  // and the reference stays valid for the rest of the program.
  static const std::vector<Panel> catalog = BuildCatalog();
  return catalog;
}

// Exact, case-sensitive comparison; "", "Overall" and kVHostNotFoundPanel all give -1.
int PanelIndex(std::string_view id) {
  const auto& c = Catalog();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

std::optional<Panel> PanelByID(std::string_view id) {
  int i = PanelIndex(id);
  if (i < 0) return std::nullopt;
  // Returns a copy of the entry.
  return Catalog()[static_cast<std::size_t>(i)];
}

std::vector<PanelID> ImplementedPanels() {
  std::vector<PanelID> out;
  for (const Panel& p : Catalog()) {
    if (p.Implemented) out.push_back(p.ID);
  }
  return out;
}

std::vector<PanelID> SheddablePanels() {
  std::vector<const Panel*> ps;
  for (const Panel& p : Catalog()) {
    if (p.Sheddable && p.Implemented) ps.push_back(&p);
  }
  // Descending, so "hosts" (40) comes first and "vhosts" (10) last.
  std::stable_sort(ps.begin(), ps.end(),
                   [](const Panel* a, const Panel* b) { return a->ShedOrder > b->ShedOrder; });
  std::vector<PanelID> out;
  for (const Panel* p : ps) out.push_back(p->ID);
  return out;
}

SortKey ParseSortKey(std::string_view text) {
  std::string k = LowerASCII(TrimSpace(text));
  // "hits" is not listed because the fallback already yields it; " Max_Time " becomes "max_time",
  // and "percent" becomes "hits".
  for (const char* known : {"bytes", "max_time", "visitors", "avg_time", "cum_time", "key"}) {
    if (k == known) return k;
  }
  return "hits";
}

SortOrder ParseSortOrder(std::string_view text) {
  // Only an exact "asc" after trimming and lower-casing; "ascending" gives "desc".
  return LowerASCII(TrimSpace(text)) == "asc" ? "asc" : "desc";
}

}  // namespace nv::webstats
