/*
 * Checks Cert::Valid against a table of names and PEM texts. It also checks Parse on empty input,
 * on documents without the section or with null there, on a section with differently cased member
 * names and a null item, on a wrongly typed name and on truncated JSON.
 */
#include "certpolicy/certpolicy.h"

#include <gtest/gtest.h>

namespace nv::certpolicy {
namespace {

TEST(CertValid, NameAndBothTexts) {
  struct Case {
    Cert cert;
    bool valid;
  } cases[] = {
      {{"shop.example-1_A", "C", "K"}, true},
      {{"a/b", "C", "K"}, false},
      {{"a b", "C", "K"}, false},
      {{"", "C", "K"}, false},
      {{"..", "C", "K"}, true},  // still one file name: "...crt"
      {{"x", "C", ""}, false},
      {{"x", "", "K"}, false},
      {{"caf\xc3\xa9", "C", "K"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cert.Valid(), c.valid) << c.cert.name;
  }
}

TEST(CertParse, SectionPresenceAndErrors) {
  auto none = Parse("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (const char* doc : {R"({"firewall":{}})", R"({"certificates":null})"}) {
    auto r = Parse(doc);
    ASSERT_TRUE(r) << doc;
    EXPECT_FALSE(r->has_value()) << doc;
  }
  // The expectations show member names matching regardless of case ("Certificates", "KEY_PEM").
  // They also show a null item yielding a Cert with empty fields, which Parse keeps because it
  // does not apply Valid.
  auto r = Parse(
      R"({"sites":{},"Certificates":{"items":[{"name":"a","cert_pem":"C","KEY_PEM":"K"},null]}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->items.size(), 2u);
  EXPECT_EQ((*r)->items[0].name, "a");
  EXPECT_EQ((*r)->items[0].key_pem, "K");
  EXPECT_EQ((*r)->items[1].name, "");

  auto bad = Parse(R"({"certificates":{"items":[{"name":5}]}})");
  ASSERT_FALSE(bad);
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(bad.error().message().rfind("certpolicy: parse bundle: ", 0), 0u)
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("name"), std::string::npos);
  // Truncated JSON must surface as an error, not as an absent section.
  EXPECT_FALSE(Parse("{"));
}

}  // namespace
}  // namespace nv::certpolicy
