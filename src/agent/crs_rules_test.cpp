#include "agent/crs_rules.h"

#include <gtest/gtest.h>

namespace nv::agent {
namespace {

TEST(ExtractCRSRule, ReadsEachFieldFromEitherForm) {
  struct Case {
    std::string text;
    std::optional<CRSRule> want;
  };
  const std::vector<Case> cases = {
      {R"(SecRule ARGS "@rx x" "id:942100,phase:2,block,msg:'SQL Injection Attack',severity:'2'")",
       CRSRule{"942100", "SQL Injection Attack", "2", "2"}},
      {R"(SecRule REQUEST_URI "@rx y" "ID : 920350, PHASE:1, MSG:"Host header is a numeric IP", SEVERITY:4")",
       CRSRule{"920350", "Host header is a numeric IP", "1", "4"}},
      // The audit-log form: [id "..."] [msg "..."].
      {R"([file "/r.conf"] [line "12"] [id "949110"] [msg "Inbound Anomaly Score Exceeded"])",
       CRSRule{"949110", "Inbound Anomaly Score Exceeded", "", ""}},
      // "id" inside a word is not an id; the empty message group falls through.
      {R"(SecAction "chainid:5,msg:'',id:7")", CRSRule{"7", "", "", ""}},
      {R"(SecRule ARGS "@rx z" "phase:2,msg:'no id here'")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = extractCRSRule(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id) << c.text;
    EXPECT_EQ(got->message, c.want->message) << c.text;
    EXPECT_EQ(got->phase, c.want->phase) << c.text;
    EXPECT_EQ(got->severity, c.want->severity) << c.text;
  }
}

}  // namespace
}  // namespace nv::agent
