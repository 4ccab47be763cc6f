/*
 * Table tests for the model. They check the validator's issue lists and their order, the JSON
 * forms of empty and filled records, how an absent, null or empty member parses, an
 * encode-parse-encode round trip, and the errors raised for members of the wrong type. IssueTexts
 * flattens each issue to "field|message|severity" so whole lists can be compared at once.
 */
#include "vhostctl/model/model.h"

#include <gtest/gtest.h>

// Records are built by naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>
#include <string>
#include <vector>

namespace nv::vhostctl::model {
namespace {

std::string Encode(const json::OrderedJson& j) { return *json::Encode(j); }

template <typename T>
std::string EncodeRecord(const T& v) {
  // Assignment goes through the model's to_json for T.
  json::OrderedJson j = v;
  return Encode(j);
}

std::vector<std::string> IssueTexts(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Issues) out.push_back(i.Field + "|" + i.Message + "|" + i.Severity);
  return out;
}

TEST(NopValidator, BundleIssuesInOrder) {
  struct Case {
    std::string name;
    Bundle bundle;
    bool valid;
    std::vector<std::string> issues;
  };
  Site good{.ID = "shop", .Kind = "http", .Enabled = true, .ServerNames = {"shop.example"}};
  // A blank id with an empty kind and no server names triggers all three site checks at once.
  Site blank_id{.ID = "  \t", .Kind = "", .Enabled = false};
  Stream udp{.ID = "dns", .Protocol = "udp"};
  // Empty id plus a padded protocol gives two errors for one stream; "TCP" shows the protocol
  // check is case-sensitive.
  Stream bad_proto{.ID = "", .Protocol = " tcp"};
  Stream upper{.ID = "x", .Protocol = "TCP"};
  // Each case lists the expected issues in the order the validator adds them: site issues before
  // stream issues, and fields in the order they are checked.
  std::vector<Case> cases = {
      {"empty", {}, true, {"bundle|bundle has no sites or streams|warning"}},
      {"good site and stream", {.Sites = {good}, .Streams = {udp}}, true, {}},
      {"disabled site checked too",
       {.Sites = {good, blank_id}},
       false,
       {"sites[1].id|id is required|error", "sites[1].kind|kind defaulting to http|warning",
        "sites[1].server_names|server_names are empty|warning"}},
      {"stream protocol is exact",
       {.Streams = {bad_proto, upper}},
       false,
       {"streams[0].id|id is required|error",
        "streams[0].protocol|protocol should be tcp or udp|error",
        "streams[1].protocol|protocol should be tcp or udp|error"}},
      {"warnings alone stay valid",
       {.Sites = {Site{.ID = "a"}}},
       true,
       {"sites[0].kind|kind defaulting to http|warning",
        "sites[0].server_names|server_names are empty|warning"}},
  };
  NopValidator v;
  for (const auto& c : cases) {
    auto r = v.ValidateBundle(Context(), &c.bundle);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Valid, c.valid) << c.name;
    EXPECT_EQ(IssueTexts(*r), c.issues) << c.name;
  }
}

TEST(NopValidator, MissingBundleOrSite) {
  NopValidator v;
  auto b = v.ValidateBundle(Context(), nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Valid);
  EXPECT_EQ(IssueTexts(*b), std::vector<std::string>{"bundle|bundle is required|error"});
  auto s = v.ValidateSite(Context(), nullptr);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Valid);
  EXPECT_EQ(IssueTexts(*s), std::vector<std::string>{"site|site is required|error"});
  // With kind and server names set, the empty id is the only issue.
  Site site{.ID = "", .Kind = "http", .ServerNames = {"a"}};
  auto one = v.ValidateSite(Context(), &site);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Valid);
  EXPECT_EQ(IssueTexts(*one), std::vector<std::string>{"site.id|id is required|error"});
}

// The encoded form of records with every field empty and every field set:
// empty fields are left out except where the model always writes them.
TEST(ModelJSON, EmptyAndFilledForms) {
  // CustomSnippets lists "z" before "a", but the encoding is expected to put "a" first.
  Site full{.ID = "shop",
            .Name = "Shop",
            .Kind = "http",
            .Enabled = true,
            .ServerNames = {"a.example"},
            .Upstreams = {{"app", 8080, "https"}},
            .Certificate = {"imported", "shop", {"a.example"}},
            .Maintenance = {true, 30, "/p.html"},
            .CustomSnippets = {{"z", {"x;"}}, {"a", {"y;"}}},
            .DesiredHash = "h"};
  Stream stream{.ID = "db",
                .Enabled = true,
                .Protocol = "tcp",
                .ListenAddress = "10.0.0.1",
                .ListenPort = 5432,
                .Backends = {{"10.0.0.2", 5432, ""}},
                .DesiredHash = "s"};
  struct Case {
    std::string name;
    json::OrderedJson value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty bundle", Bundle{}, R"({"desired_at":"0001-01-01T00:00:00Z"})"},
      {"empty site", Site{},
       R"({"id":"","enabled":false,"certificate":{},"maintenance":{"enabled":false}})"},
      {"full site", full,
       R"({"id":"shop","name":"Shop","kind":"http","enabled":true,"server_names":["a.example"],)"
       R"("upstreams":[{"host":"app","port":8080,"scheme":"https"}],)"
       R"("certificate":{"source":"imported","name":"shop","hostnames":["a.example"]},)"
       R"("maintenance":{"enabled":true,"retry_after_seconds":30,"page_path":"/p.html"},)"
       R"("custom_snippets":{"a":["y;"],"z":["x;"]},"desired_hash":"h"})"},
      {"empty stream", Stream{}, R"({"id":"","enabled":false})"},
      {"full stream", stream,
       R"({"id":"db","enabled":true,"protocol":"tcp","listen_address":"10.0.0.1",)"
       R"("listen_port":5432,"backends":[{"host":"10.0.0.2","port":5432}],"desired_hash":"s"})"},
      {"backend keeps a zero port", Backend{"app", 0, ""}, R"({"host":"app","port":0})"},
      {"bundle with time and metadata",
       Bundle{.NodeID = "n1",
              .Version = "v2",
              .DesiredAt = FromUnixSeconds(1700000000) + std::chrono::milliseconds(250),
              .Metadata = {{"cert:shop:crt", "/c/shop.crt"}}},
       R"({"node_id":"n1","version":"v2","desired_at":"2023-11-14T22:13:20.25Z",)"
       R"("metadata":{"cert:shop:crt":"/c/shop.crt"}})"},
      {"valid result without issues", ValidationResult{.Valid = true}, R"({"valid":true})"},
      {"result with an issue", ValidationResult{.Issues = {{"bundle", "x", "error"}}},
       R"({"valid":false,"issues":[{"field":"bundle","message":"x","severity":"error"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.want) << c.name;
}

// Every key read absent, null and empty gives the same empty field; a
// present value is read.
TEST(ModelJSON, ParseAbsentNullEmptyPerKey) {
  struct Case {
    std::string key;
    std::string empty_value;
    std::string value;
    // Returns the field as text, or "" when empty, so every key can be checked the same way.
    std::function<std::string(const Bundle&)> show;
  };
  // Returns a static empty Site when there is none, so `show` works on bundles without sites.
  auto site0 = [](const Bundle& b) -> const Site& {
    static const Site none;
    return b.Sites.empty() ? none : b.Sites[0];
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + ";";
    return out;
  };
  std::vector<Case> bundle_keys = {
      {"node_id", R"("")", R"("n1")", [](const Bundle& b) { return b.NodeID; }},
      {"version", R"("")", R"("v1")", [](const Bundle& b) { return b.Version; }},
      {"desired_at", R"("0001-01-01T00:00:00Z")", R"("2024-01-02T03:04:05Z")",
       [](const Bundle& b) { return b.DesiredAt ? FormatRFC3339(*b.DesiredAt) : ""; }},
      {"metadata", "{}", R"({"k":"v"})",
       [](const Bundle& b) { return b.Metadata.empty() ? "" : b.Metadata.at("k"); }},
      {"sites", "[]", R"([{"id":"s"}])",
       [](const Bundle& b) { return b.Sites.empty() ? "" : b.Sites[0].ID; }},
      {"streams", "[]", R"([{"id":"t"}])",
       [](const Bundle& b) { return b.Streams.empty() ? "" : b.Streams[0].ID; }},
  };
  for (const auto& c : bundle_keys) {
    // Three documents per key: the member absent, null, and set to its empty value. All must parse
    // to an empty field.
    for (const auto& doc : {std::string("{}"), "{\"" + c.key + "\":null}",
                            "{\"" + c.key + "\":" + c.empty_value + "}"}) {
      auto b = ParseBundle(doc);
      ASSERT_TRUE(b) << doc << ": " << b.error().message();
      EXPECT_EQ(c.show(*b), "") << doc;
    }
    auto b = ParseBundle("{\"" + c.key + "\":" + c.value + "}");
    ASSERT_TRUE(b) << c.key;
    EXPECT_NE(c.show(*b), "") << c.key;
  }

  std::vector<Case> site_keys = {
      {"id", R"("")", R"("x")", [&](const Bundle& b) { return site0(b).ID; }},
      {"name", R"("")", R"("x")", [&](const Bundle& b) { return site0(b).Name; }},
      {"kind", R"("")", R"("http")", [&](const Bundle& b) { return site0(b).Kind; }},
      {"enabled", "false", "true",
       [&](const Bundle& b) { return site0(b).Enabled ? std::string("on") : ""; }},
      {"server_names", "[]", R"(["a"])",
       [&](const Bundle& b) { return join(site0(b).ServerNames); }},
      {"upstreams", "[]", R"([{"host":"h","port":1}])",
       [&](const Bundle& b) {
         return site0(b).Upstreams.empty() ? "" : site0(b).Upstreams[0].Host;
       }},
      {"certificate", "{}", R"({"source":"imported","name":"c","hostnames":["a"]})",
       [&](const Bundle& b) {
         const auto& c = site0(b).Certificate;
         return c.Source + c.Name + join(c.Hostnames);
       }},
      {"maintenance", "{}", R"({"enabled":true,"retry_after_seconds":5,"page_path":"/p"})",
       [&](const Bundle& b) {
         const auto& m = site0(b).Maintenance;
         return m.Enabled ? std::to_string(m.RetryAfterSeconds) + m.PagePath : "";
       }},
      {"custom_snippets", "{}", R"({"g":["a;","b;"]})",
       [&](const Bundle& b) {
         const auto& m = site0(b).CustomSnippets;
         return m.empty() ? "" : join(m.at("g"));
       }},
      {"desired_hash", R"("")", R"("h")", [&](const Bundle& b) { return site0(b).DesiredHash; }},
  };
  for (const auto& c : site_keys) {
    for (const auto& v : {std::string(), std::string("null"), c.empty_value}) {
      // An empty `v` stands for the absent member, written as a site object with no members.
      std::string doc =
          v.empty() ? R"({"sites":[{}]})" : "{\"sites\":[{\"" + c.key + "\":" + v + "}]}";
      auto b = ParseBundle(doc);
      ASSERT_TRUE(b) << doc << ": " << b.error().message();
      ASSERT_EQ(b->Sites.size(), 1u) << doc;
      EXPECT_EQ(c.show(*b), "") << doc;
    }
    std::string doc = "{\"sites\":[{\"" + c.key + "\":" + c.value + "}]}";
    auto b = ParseBundle(doc);
    ASSERT_TRUE(b) << doc << ": " << b.error().message();
    EXPECT_NE(c.show(*b), "") << doc;
  }
}

TEST(ModelJSON, RoundTripAndWrongTypes) {
  // The round trip includes a zero upstream port and a stream port of 53. Re-encoding the parsed
  // bundle must give the same text.
  Bundle b{.NodeID = "n",
           .DesiredAt = FromUnixSeconds(1700000000),
           .Sites = {Site{.ID = "s",
                          .Kind = "http",
                          .Enabled = true,
                          .ServerNames = {"a", "b"},
                          .Upstreams = {{"app", 0, "http"}},
                          .Certificate = {"imported", "c", {"a"}},
                          .Maintenance = {true, 9, ""},
                          .CustomSnippets = {{"g", {"x;"}}}}},
           .Streams = {Stream{.ID = "t", .Protocol = "udp", .ListenPort = 53}},
           .Metadata = {{"cert:s:crt", "/c"}}};
  json::OrderedJson j = b;
  std::string text = Encode(j);
  auto back = ParseBundle(text);
  ASSERT_TRUE(back) << back.error().message();
  json::OrderedJson j2 = *back;
  EXPECT_EQ(Encode(j2), text);

  struct Bad {
    std::string doc;
    std::string want;
  };
  // Cases: a string for a bool, a fraction for an integer, an unparseable time and a top-level
  // array. Each error message must contain the expected part.
  for (const auto& c : std::vector<Bad>{
           {R"({"sites":[{"enabled":"yes"}]})", "sites.enabled"},
           {R"({"streams":[{"listen_port":1.5}]})", "streams.listen_port"},
           {R"({"desired_at":"yesterday"})", "yesterday"},
           {R"([])", "json"},
       }) {
    auto r = ParseBundle(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace nv::vhostctl::model
