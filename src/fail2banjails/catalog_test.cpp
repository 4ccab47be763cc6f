#include "fail2banjails/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::fail2banjails {
namespace {

TEST(CatalogTest, RowsInOrderAndLookUp) {
  ASSERT_EQ(Catalog().size(), 11u);
  EXPECT_EQ(Catalog().front().Name, "sshd");
  EXPECT_EQ(Catalog().back().Name, "sshd-ddos");
  for (const CatalogEntry& e : Catalog()) {
    EXPECT_EQ(e.Filter, e.Name);
    EXPECT_EQ(e.Journal, e.Logpath.empty()) << e.Name;
  }
  ASSERT_NE(ByName("recidive"), nullptr);
  EXPECT_FALSE(ByName("recidive")->DefaultEnable);
  EXPECT_EQ(ByName("Sshd"), nullptr);
  EXPECT_EQ(ByName("sshd "), nullptr);
}

TEST(CatalogTest, FilterPresentLooksUnderTheOverride) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/sshd.conf", "[Definition]\n", 0644));
  ASSERT_TRUE(MkdirAll(dir.path() + "/dir.conf", 0755));
  ::setenv("NV_FAIL2BAN_FILTER_D", dir.path().c_str(), 1);
  EXPECT_TRUE(FilterPresent(" sshd "));
  EXPECT_FALSE(FilterPresent("dir"));
  EXPECT_FALSE(FilterPresent("postfix"));
  EXPECT_FALSE(FilterPresent("  "));
  ::setenv("NV_FAIL2BAN_FILTER_D", "", 1);
  EXPECT_EQ(FilterDir(), "/etc/fail2ban/filter.d");
  ::unsetenv("NV_FAIL2BAN_FILTER_D");
}

TEST(CatalogTest, InventoryEntryLeavesEmptyReasonOut) {
  CatalogInventoryEntry e{.Name = "sshd", .Filter = "sshd", .Group = "ssh"};
  EXPECT_FALSE(ToJson(e).contains("unavailable_reason"));
  e.UnavailableReason = "filter missing";
  EXPECT_EQ(ToJson(e)["unavailable_reason"], "filter missing");
}

}  // namespace
}  // namespace nv::fail2banjails
