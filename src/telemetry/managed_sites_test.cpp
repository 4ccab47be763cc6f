/*
 * Checks managedSites against a current.json written under a temporary root. It covers trimming,
 * the name used for an empty id, and dropping disabled or blank sites, then which log paths
 * follow. It also checks that a missing or unparseable bundle yields no sites.
 */
#include "telemetry/managed_sites.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

// Wraps the given bundle JSON in the other fields of a current.json document.
std::string CurrentWith(const std::string& bundle) {
  return R"({"config_version":"sha256:x","bundle":)" + bundle +
         R"(,"signature":"","issued_at":""})";
}

TEST(ManagedSites, EnabledSitesWithTrimmedIdsAndNames) {
  nv::testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  root.Write("var/bundles/current.json", CurrentWith(R"({"sites":{"enable":true,"items":[
      {"enable":true,"id":" a1 ","name":" Shop "},
      {"enable":true,"id":"","name":"blog"},
      {"enable":false,"id":"off","name":"off"},
      {"enable":true,"id":"  ","name":"  "},
      {"enable":true,"id":"same","name":"same"}]}})"));
  auto sites = managedSites(p);
  // Of the five items, the disabled one and the one whose id and name both trim to empty are
  // dropped, which leaves three.
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].ID, "a1");
  EXPECT_EQ(sites[0].Name, "Shop");
  EXPECT_EQ(sites[1].ID, "blog");  // the name stands in for an empty id
  EXPECT_EQ(sites[2].ID, "same");

  // Ids, then only the names that differ from their id.
  auto logs = webstatsLogPaths(sites);
  auto has = [&](const std::string& s) {
    return std::find(logs.begin(), logs.end(), s) != logs.end();
  };
  EXPECT_TRUE(has("/var/log/nginx/webapps/a1/access.log"));
  EXPECT_TRUE(has("/var/log/nginx/webapps/blog/access.log"));
  EXPECT_TRUE(has("/var/log/nginx/sites/Shop.access.log"));
  // The name "same" equals its id, so it adds no sites/ path of its own.
  EXPECT_FALSE(has("/var/log/nginx/sites/same.access.log"));
}

TEST(ManagedSites, UnreadableBundleGivesNoSites) {
  nv::testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  // Runs before current.json is written, so the bundle file is missing here.
  EXPECT_TRUE(managedSites(p).empty());
  root.Write("var/bundles/current.json", "{not json");
  EXPECT_TRUE(managedSites(p).empty());
}

}  // namespace
}  // namespace nv::telemetry
