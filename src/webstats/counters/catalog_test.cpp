/*
 * Pins the catalog's behaviour: sort-text normalisation, exact-ID lookup, the uniform column and
 * sortable lists, and the implemented and shed orders taken from the table in catalog.cpp.
 */
#include "webstats/counters/catalog.h"

#include <gtest/gtest.h>

namespace nv::webstats {
namespace {

TEST(Catalog, ParseSortKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Covers trimming of spaces, tabs and newlines, case folding, and the empty and unknown inputs
  // falling back to "hits".
  for (const Case& c : std::vector<Case>{{" Max_Time ", "max_time"},
                                         {"", "hits"},
                                         {"percent", "hits"},
                                         {"hits ", "hits"},
                                         {"BYTES", "bytes"},
                                         {"visitors", "visitors"},
                                         {"avg_time", "avg_time"},
                                         {"cum_time", "cum_time"},
                                         {"\tkey\n", "key"}}) {
    EXPECT_EQ(ParseSortKey(c.in), c.want) << c.in;
  }
}

TEST(Catalog, ParseSortOrder) {
  EXPECT_EQ(ParseSortOrder("ASC"), "asc");
  EXPECT_EQ(ParseSortOrder(" asc "), "asc");
  EXPECT_EQ(ParseSortOrder("ascending"), "desc");
  EXPECT_EQ(ParseSortOrder(""), "desc");
}

TEST(Catalog, Lookup) {
  // Lookup is case sensitive, and the hidden per-vhost 404 panel is not in the catalog.
  EXPECT_FALSE(PanelByID("Overall"));
  EXPECT_FALSE(PanelByID("__vhost_not_found"));
  EXPECT_FALSE(PanelByID(""));
  auto overall = PanelByID("overall");
  ASSERT_TRUE(overall);
  EXPECT_EQ(overall->Title, "Overall Analyzed Requests");
  EXPECT_EQ(overall->ChartType, "kpi");
  EXPECT_TRUE(overall->Columns.empty());
  EXPECT_TRUE(overall->Sortable.empty());
  EXPECT_FALSE(overall->Sheddable);

  auto geo = PanelByID("geolocation");
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->KeyLabel, "Country");
  EXPECT_EQ(geo->ChartType, "map");
  EXPECT_EQ(geo->ShedOrder, 35);
}

TEST(Catalog, ColumnsAndSortable) {
  const std::vector<std::string> standard = {"hits",     "visitors", "bytes",
                                             "avg_time", "cum_time", "max_time"};
  for (const Panel& p : Catalog()) {
    if (p.ID == "overall") continue;
    std::vector<std::string> want = standard;
    if (p.ID == "vhosts") want.push_back("not_found");
    EXPECT_EQ(p.Columns, want) << p.ID;
    // Six columns plus "key"; the extra "not_found" column of "vhosts" is not sortable.
    ASSERT_EQ(p.Sortable.size(), 7u) << p.ID;
    EXPECT_EQ(p.Sortable.back(), "key");
    EXPECT_TRUE(p.Implemented);
    if (!p.Sheddable) {
      EXPECT_EQ(p.ShedOrder, 0) << p.ID;
    }
  }
}

TEST(Catalog, ImplementedAndSheddableOrder) {
  auto impl = ImplementedPanels();
  ASSERT_EQ(impl.size(), 20u);
  EXPECT_EQ(impl.front(), "overall");
  EXPECT_EQ(impl.back(), "cache_status");
  // Shed orders 40, 38, 37, 35, 34, 30, 25, 22, 21, 20, 18, 15, 12 and 10, from highest to lowest.
  EXPECT_EQ(SheddablePanels(),
            (std::vector<PanelID>{"hosts", "referrers", "referring_sites", "geolocation", "asn",
                                  "requests", "static_requests", "browsers", "os", "not_found",
                                  "utm_campaigns", "mime_type", "remote_user", "vhosts"}));
}

}  // namespace
}  // namespace nv::webstats
