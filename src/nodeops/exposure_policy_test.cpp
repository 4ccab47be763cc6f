/*
 * Tests the exposure enrichment against bundles written into a temporary root. A table of cases
 * checks the classes of four fixed listeners and the single log line for each kind of policy or
 * failure. A memo test rewrites the bundle between cycles to show that a file version is decoded
 * once and that a change time alone reveals a new version. Two shape tests cover how listener JSON
 * is read back and which inventories are left untouched.
 */
#include "nodeops/exposure_policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::OrderedJson;

// An inventory as the snapshot leaves it: four listeners, all "unknown".
OrderedJson Inventory(std::optional<bool> managed_present) {
  // The four listeners cover public TCP 443, TCP 25 on "::", UDP 443, and loopback TCP 6379.
  // managed_present is set only when a value is given.
  auto inv = json::ParseOrdered(R"({
    "firewall": {},
    "exposure": {"listeners": [
      {"proto":"tcp","port":443,"bind":"0.0.0.0","family":"ipv4","state":"listen","class":"unknown"},
      {"proto":"tcp","port":25,"bind":"::","family":"ipv6","process":"exim4","state":"listen","class":"unknown"},
      {"proto":"udp","port":443,"bind":"*","family":"ipv4","state":"listen","class":"unknown"},
      {"proto":"tcp","port":6379,"bind":"127.0.0.1","family":"ipv4","state":"listen","class":"unknown"}
    ], "source": "ss"}})");
  EXPECT_TRUE(inv.has_value());
  if (managed_present) (*inv)["firewall"]["managed_present"] = *managed_present;
  return *inv;
}

// Classes are joined in list order, each followed by a space.
std::string Classes(const OrderedJson& inv) {
  std::string out;
  for (const auto& l : inv["exposure"]["listeners"]) {
    out += l["class"].get<std::string>() + " ";
  }
  return out;
}

// Wraps bundle text in the envelope that bundle::Decode is expected to accept here, with an empty
// signature.
std::string Signed(const std::string& bundle) {
  return R"({"config_version":"sha256:x","bundle":)" + bundle +
         R"(,"signature":"","issued_at":""})";
}

// The web policy accepts TCP 443, so that listener is "open". TCP 25 and UDP 443 match no rule and
// fall to the default drop, giving "filtered". Port 6379 is loopback.
TEST(Exposure, ClassifiesAgainstTheBundlePolicy) {
  const std::string web = R"({"firewall":{"default_input_policy":"drop","rules":[
      {"name":"web","protocol":"tcp","ports":[22,443],"action":"accept"}]}})";
  // The TCP 443 rule names source zone "lan", so the accepted listener is expected to be
  // "restricted" rather than "open".
  const std::string zoned = R"({"firewall":{"default_input_policy":"drop",
      "zones":{"lan":{"interfaces":["eth1"]}},
      "rules":[{"name":"ssh","ports":[22]},
               {"name":"web","protocol":"tcp","ports":[443],"source_zone":"lan"}]}})";
  // Default input drop without a way in for SSH does not normalise.
  const std::string invalid = R"({"firewall":{"default_input_policy":"drop","rules":[]}})";
  // Each case names a bundle text (or no file), the managed_present value, the expected classes,
  // and the start of the one expected log line.
  struct Case {
    std::string what;
    std::optional<std::string> current;  // absent: no bundle file
    std::optional<bool> managed;
    std::string classes;
    std::string log;  // what the one log line starts with; empty: no line
  } cases[] = {
      {"policy accepts 443", Signed(web), false, "open filtered filtered local-only ", ""},
      {"managed table does not matter", Signed(web), true, "open filtered filtered local-only ",
       ""},
      {"source zone", Signed(zoned), std::nullopt, "restricted filtered filtered local-only ", ""},
      {"no firewall object, table loaded", Signed(R"({"sites":{}})"), true,
       "filtered filtered filtered local-only ", ""},
      {"no firewall object, no table", Signed("null"), false, "unknown unknown unknown local-only ",
       ""},
      {"missing bundle", std::nullopt, true, "unknown unknown unknown local-only ",
       "exposure: cannot load desired firewall policy: read bundle "},
      {"undecodable bundle", std::string("{not json"), true, "unknown unknown unknown local-only ",
       "exposure: cannot load desired firewall policy: decode bundle "},
      {"invalid policy", Signed(invalid), true, "unknown unknown unknown local-only ",
       "exposure: desired firewall policy invalid: firewallpolicy: default_input_policy "
       "\"drop\" requires"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    paths::Paths p{root.Sub("etc"), root.Sub("var")};
    if (c.current) root.Write("var/bundles/current.json", *c.current);
    std::vector<std::string> lines;
    // Drops the first 20 characters of each line so that the checks begin at the message text.
    Logger log("", [&](std::string_view l) { lines.emplace_back(l.substr(20)); });
    OrderedJson inv = Inventory(c.managed);
    enrichExposureSection(p, log, inv);
    EXPECT_EQ(Classes(inv), c.classes) << c.what;
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log) << c.what;
      // Every failure line is expected to end with this suffix and a newline.
      EXPECT_NE(lines[0].find("(listeners will report class=unknown)\n"), std::string::npos);
    }
    // Everything but the class is carried over.
    const std::string second = c.classes.substr(c.classes.find(' ') + 1);
    // Comparing the dump checks that every other member and the member order survive the rewrite.
    EXPECT_EQ(inv["exposure"]["listeners"][1].dump(),
              R"({"proto":"tcp","port":25,"bind":"::","family":"ipv6","process":"exim4",)"
              R"("state":"listen","class":")" +
                  second.substr(0, second.find(' ')) + R"("})")
        << c.what;
    EXPECT_EQ(inv["exposure"]["source"], "ss");
  }
}

// With the policy kept per version of the bundle, one memo over many
// cycles: each cycle classifies against the bundle of that moment, a
// version is decoded once, and a bundle gone is reported as before.
TEST(Exposure, PolicyKeptPerVersionOfTheBundle) {
  testing::TempDir root;
  paths::Paths p{root.Sub("etc"), root.Sub("var")};
  const std::string open443 = Signed(R"({"firewall":{"default_input_policy":"drop","rules":[
      {"name":"web","protocol":"tcp","ports":[22,443],"action":"accept"}]}})");
  const std::string closed = Signed(R"({"firewall":{"default_input_policy":"drop","rules":[
      {"name":"web","protocol":"tcp","ports":[22,444],"action":"accept"}]}})");
  // Equal sizes mean the file size cannot tell the two versions apart.
  ASSERT_EQ(open443.size(), closed.size());
  const std::string path = p.CurrentBundle();
  auto write = [&](const std::string& text) {
    root.Write("var/bundles/current.json", text);
    // Both times are pinned to one value, so the modification time cannot tell versions apart
    // either.
    const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  std::vector<std::string> lines;
  Logger log("", [&](std::string_view l) { lines.emplace_back(l.substr(20)); });
  FirewallPolicyMemo memo;
  auto classes = [&] {
    OrderedJson inv = Inventory(false);
    enrichExposureSection(p, log, inv, memo);
    return Classes(inv);
  };
  // The memo's answer is what classifies while the file stays: primed
  // with another version's policy, the cycle does not decode the file.
  write(closed);
  const std::string other = root.Write("other.json", open443);
  (void)memo.Get(path, [&](const std::string&) { return loadFirewallPolicy(other); });
  EXPECT_EQ(classes(), "open filtered filtered local-only ");
  EXPECT_EQ(classes(), "open filtered filtered local-only ");
  write(open443);  // the same size and times: the change time tells
  EXPECT_EQ(classes(), "open filtered filtered local-only ");
  write(closed);
  // Writing a different version changes the change time, so the memo decodes it and port 443
  // becomes "filtered".
  EXPECT_EQ(classes(), "filtered filtered filtered local-only ");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(classes(), "unknown unknown unknown local-only ");
  // Only the cycle with the missing bundle logged anything.
  EXPECT_EQ(lines.size(), 1u);
}

// The three objects are kept. 53.9 is truncated to 53, a numeric proto and a string port read as
// empty and 0, and the empty object gives an empty state. The number, string and null entries are
// skipped.
TEST(Exposure, ExtractsListenersFromMixedValues) {
  auto v = json::ParseOrdered(R"([
    {"proto":"udp","port":53.9,"bind":"0.0.0.0","family":"ipv4","state":"listen","class":"x"},
    7, "text", null,
    {"proto":1,"port":"22"},
    {}
  ])");
  ASSERT_TRUE(v);
  auto ls = extractExposureListeners(*v);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 3u);
  EXPECT_EQ((*ls)[0].port, 53);
  EXPECT_EQ((*ls)[0].proto, "udp");
  EXPECT_EQ((*ls)[0].class_, "x");
  EXPECT_EQ((*ls)[1].proto, "");
  EXPECT_EQ((*ls)[1].port, 0);
  EXPECT_EQ((*ls)[2].state, "");
  // Anything that is not a list yields no result at all.
  for (const char* other : {"null", "{}", "3", R"("a")"}) {
    EXPECT_FALSE(extractExposureListeners(*json::ParseOrdered(other))) << other;
  }
}

// Each document lacks a usable exposure.listeners list, so its dump must come back unchanged.
TEST(Exposure, LeavesOtherShapesAlone) {
  testing::TempDir root;
  paths::Paths p{root.Sub("etc"), root.Sub("var")};
  std::vector<std::string> lines;
  Logger log("", [&](std::string_view l) { lines.emplace_back(l); });
  for (const char* doc : {R"({})", R"({"exposure":[1]})", R"({"exposure":{"listeners":null}})",
                          R"({"exposure":{"source":"none"}})"}) {
    auto inv = json::ParseOrdered(doc);
    ASSERT_TRUE(inv);
    const std::string before = inv->dump();
    enrichExposureSection(p, log, *inv);
    EXPECT_EQ(inv->dump(), before);
  }
  // Nothing to classify means nothing to load either.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace nv::nodeops
