#include "fail2banjails/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/exec_fake.h"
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

// The journal reader is looked for with the interpreter fail2ban runs
// under, as its programs' first line names it.
TEST(CatalogTest, JournalReaderThroughFail2bansOwnPython) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string server_head;  // "" when fail2ban-server is not found
    std::string client_head;
    int exit_code;            // of the import
    std::string want_line;    // the run; "" for none
    bool want;
  } cases[] = {
      {"server's python loads it", "#!/opt/py/bin/python3.11 -s\nimport x\n", "#!/bin/sh\n", 0,
       "/opt/py/bin/python3.11 -c import systemd.journal", true},
      {"server's python lacks it", "#!/opt/py/bin/python3.11\n", "", 1,
       "/opt/py/bin/python3.11 -c import systemd.journal", false},
      {"through env", "#!/usr/bin/env python3\n", "", 0, "python3 -c import systemd.journal", true},
      {"wrapper scripts: python3 as found", "#!/bin/sh\nexec x\n", "#!/bin/sh\n", 0,
       "python3 -c import systemd.journal", true},
      {"the client's python", "", "#!/opt/py/bin/python3.11\n", 0,
       "/opt/py/bin/python3.11 -c import systemd.journal", true},
  };
  for (const Case& c : cases) {
    exec::FakeRunner runner;
    if (!c.server_head.empty()) {
      runner.Install("fail2ban-server", dir.Write("fail2ban-server", c.server_head, 0755));
    }
    if (!c.client_head.empty()) {
      runner.Install("fail2ban-client", dir.Write("fail2ban-client", c.client_head, 0755));
    }
    runner.Install("/opt/py/bin/python3.11").Install("python3");
    runner.Otherwise(exec::FakeRunner::Exited(c.exit_code));
    EXPECT_EQ(JournalReaderPresent(Context::Background(), runner), c.want) << c.name;
    EXPECT_EQ(runner.Lines(), std::vector<std::string>{c.want_line}) << c.name;
  }
  // No python at all: nothing to run, no reader.
  exec::FakeRunner none;
  EXPECT_FALSE(JournalReaderPresent(Context::Background(), none));
  EXPECT_TRUE(none.Lines().empty());
}

TEST(CatalogTest, InventoryEntryLeavesEmptyReasonOut) {
  CatalogInventoryEntry e{.Name = "sshd", .Filter = "sshd", .Group = "ssh"};
  EXPECT_FALSE(ToJson(e).contains("unavailable_reason"));
  e.UnavailableReason = "filter missing";
  EXPECT_EQ(ToJson(e)["unavailable_reason"], "filter missing");
}

}  // namespace
}  // namespace nv::fail2banjails
