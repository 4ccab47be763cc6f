#include "modsecurityaudit/crs_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_root.h"

namespace nv::modsecurityaudit {
namespace {

TEST(ExtractCRSRule, ReadsEachFieldFromEitherForm) {
  struct Case {
    std::string text;
    std::optional<CRSRule> want;
  };
  const std::vector<Case> cases = {
      {R"(SecRule ARGS "@rx x" "id:942100,phase:2,block,msg:'SQL Injection Attack',severity:'2'")",
       CRSRule{"942100", "SQL Injection Attack", 2, 2, "f.conf", "SQL Injection Attack"}},
      {R"(SecRule REQUEST_URI "@rx y" "ID : 920350, PHASE:1, MSG:"Host header is a numeric IP", SEVERITY:4")",
       CRSRule{"920350", "Host header is a numeric IP", 1, 4, "f.conf",
               "Host header is a numeric IP"}},
      // The audit-log form: [id "..."] [msg "..."].
      {R"([file "/r.conf"] [line "12"] [id "949110"] [msg "Inbound Anomaly Score Exceeded"])",
       CRSRule{"949110", "Inbound Anomaly Score Exceeded", 0, 0, "f.conf",
               "Inbound Anomaly Score Exceeded"}},
      // "id" inside a word is not an id; the empty message group falls through.
      {R"(SecAction "chainid:5,msg:'',id:7")", CRSRule{"7", "", 0, 0, "f.conf", ""}},
      // The first match in the text wins between the two id forms; a
      // severity word leaves severity absent; a phase too large for an
      // integer is absent.
      {R"([id "11"] id:22, severity:'CRITICAL', phase:99999999999999999999)",
       CRSRule{"11", "", 0, 0, "f.conf", ""}},
      {R"(SecRule ARGS "@rx z" "phase:2,msg:'no id here'")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = extractCRSRule(c.text, "f.conf");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(json::Encode(got->ToJson()).value(), json::Encode(c.want->ToJson()).value())
        << c.text;
  }
}

std::vector<std::string> Ids(const json::OrderedJson& section) {
  std::vector<std::string> out;
  for (const auto& r : section["rules"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(ParseCRSFile, StatementsAndContinuations) {
  testing::TempDir t;
  const std::string path = t.Write("rules/a.conf",
                                   "# SecRule ARGS \"x\" \"id:1\"\n"
                                   "SecRule ARGS \"@rx a\" \\\n"
                                   "    \"id:100,\\\n"
                                   "# msg:'from the comment' \\\n"
                                   "\n"
                                   "    phase:2,  \\\t\n"
                                   "    msg:'joined'\"\n"
                                   "SecAction \"id:200\" \\\n");
  auto rules = parseCRSFile(path, t.path());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "100");
  EXPECT_EQ(rules[0].phase, 2);
  // The comment line inside the continuation is part of the statement: its
  // message is the statement's first.
  EXPECT_EQ(rules[0].msg, "from the comment");
  EXPECT_EQ(rules[0].file, "rules/a.conf");
  // The statement still open at the end of the file is offered.
  EXPECT_EQ(rules[1].id, "200");
  EXPECT_EQ(parseCRSFile(path, "/elsewhere")[0].file, path);
  EXPECT_TRUE(parseCRSFile(t.Sub("missing.conf"), t.path()).empty());

  // A line over the reader's limit ends the file; the rules before it stay.
  const std::string long_path = t.Write(
      "long.conf", "SecAction \"id:1\"\n" + std::string(2 << 20, 'x') + "\nSecAction \"id:2\"\n");
  auto cut = parseCRSFile(long_path, t.path());
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].id, "1");
}

TEST(ScanModSecurityCRS, WalkOrderDuplicatesSortAndFilters) {
  testing::TempDir t;
  t.Write("crs/b/dup.conf", "SecAction \"id:20,msg:'from b'\"\n");
  t.Write("crs/a.conf", "SecAction \"id:100\"\nSecAction \"id:99\"\nSecAction \"id:007\"\n");
  t.Write("crs/b.conf",
          "SecAction \"id:20,msg:'from b.conf'\"\nSecAction \"id:7\"\n"
          "SecAction \"id:123456789012345678901234567890\"\nSecAction \"id:0\"\n");
  t.Write("crs/UPPER.CONF", "SecAction \"id:5\"\n");
  t.Write("crs/x.conf.example", "SecAction \"id:6\"\n");
  auto s = ScanModSecurityCRS(t.Sub("crs"));
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["path"], t.Sub("crs"));
  EXPECT_EQ(s["truncated"], false);
  EXPECT_EQ(s["count"], 8);
  EXPECT_EQ(Ids(s), (std::vector<std::string>{"0", "123456789012345678901234567890", "5", "007",
                                              "7", "20", "99", "100"}));
  // The directory b comes before b.conf in name order: its rule 20 stays.
  for (const auto& r : s["rules"]) {
    if (r["id"] == "20") {
      EXPECT_EQ(r["file"], "b/dup.conf");
    }
  }
  EXPECT_EQ(json::Encode(s).value().rfind(R"({"available":true,"count":8,"path":")", 0), 0u);

  auto missing = ScanModSecurityCRS(t.Sub("none"));
  EXPECT_EQ(json::Encode(missing).value(),
            R"({"available":false,"count":0,"path":")" + t.Sub("none") + R"(","rules":[]})");
  EXPECT_EQ(ScanModSecurityCRS(t.Write("file", "x"))["available"], false);
}

TEST(ScanModSecurityCRS, CapsAtFiveThousand) {
  for (int n : {5000, 6000}) {
    testing::TempDir t;
    std::string half1, half2;
    for (int i = 1; i <= n; ++i) {
      (i <= n / 2 ? half1 : half2) += "SecAction \"id:" + std::to_string(i) + "\"\n";
    }
    t.Write("crs/1.conf", half1);
    t.Write("crs/2.conf", half2);
    auto s = ScanModSecurityCRS(t.Sub("crs"));
    EXPECT_EQ(s["count"], 5000) << n;
    EXPECT_EQ(s["truncated"], true) << n;
    EXPECT_EQ(s["rules"].back()["id"], "5000") << n;
  }
}

// Debian's rule set, as the package installs it: the setup files in one
// directory and the rules in another, both read by the default scan.
TEST(ScanModSecurityCRS, DebianRuleSet) {
  namespace fs = std::filesystem;
  const std::string rules = std::string(kCRSPackageRulesDir);
  if (!fs::is_directory(rules)) GTEST_SKIP() << "modsecurity-crs is not installed";
  testing::TempDir t;
  fs::copy(rules, t.Sub("rules"), fs::copy_options::recursive);
  fs::create_directories(t.Sub("etc"));
  if (fs::is_directory(kCRSDir))
    fs::copy(std::string(kCRSDir), t.Sub("etc"), fs::copy_options::recursive);

  auto s = ScanModSecurityCRSDirs({t.Sub("etc"), t.Sub("rules")});
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["path"], t.Sub("etc"));
  EXPECT_GT(s["count"].get<int>(), 500);
  EXPECT_EQ(s["truncated"], false);
  bool found = false;
  for (const auto& r : s["rules"]) {
    if (r["id"] != "942100") continue;
    found = true;
    EXPECT_EQ(r["phase"], 2);
    EXPECT_FALSE(r.contains("severity"));  // CRS writes severity as a word
    EXPECT_EQ(r["msg"], "SQL Injection Attack Detected via libinjection");
    EXPECT_EQ(r["file"], t.Sub("rules") + "/REQUEST-942-APPLICATION-ATTACK-SQLI.conf");
  }
  EXPECT_TRUE(found);
  // Scanned alone, the rules directory names its files relative to itself
  // and never holds more than both together.
  auto only = ScanModSecurityCRS(t.Sub("rules"));
  EXPECT_LE(only["count"].get<int>(), s["count"].get<int>());
  bool relative = false;
  for (const auto& r : only["rules"]) {
    if (r["id"] == "942100") relative = r["file"] == "REQUEST-942-APPLICATION-ATTACK-SQLI.conf";
  }
  EXPECT_TRUE(relative);
}

}  // namespace
}  // namespace nv::modsecurityaudit
