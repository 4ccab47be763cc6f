/*
 * Tests the reader of ModSecurity audit logs. ParseRecords turns a buffer of native or JSON audit
 * records into Events and hands back the unfinished tail as Carry, which a caller prepends to its
 * next read. ParseStream does the same and also keeps a StreamState across calls: the layout
 * learned so far and a record longer than the byte limit. Most tests feed fixtures or hand-built
 * records through the Parse helper, which fixes the site aliases, the node name and a clock the
 * tests do not move. They then check fields, credential masking, raw hashes and lengths, error
 * counts and carries. The last tests cover helpers: severity words, time layouts, site resolution,
 * masking and the event JSON form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Reads a file from the NV_MODSEC_TESTDATA directory. A missing file fails the current test but
// still returns an empty string, so the test goes on and fails at its own assertions instead of
// throwing from value().
std::string Fixture(const std::string& name) {
  auto text = ReadFile(std::string(NV_MODSEC_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Per the Sites test below, disabled sites are left out and "_" becomes the site's own name. So
// "shop.example" and "shop" both resolve to "shop", and "off.example" resolves to no site.
const std::vector<SiteAlias> kAliases =
    BuildSiteAliases({{true, "shop", {"shop.example", "_"}}, {false, "off", {"off.example"}}});

// The time of records without one, where a test does not move it.
const ManualClock kStill;

// Every ParseRecords call in the tests goes through here unless it needs other aliases or nodes.
// The node name "node-1" takes part in event ids. The tests that expect raw records uncut use the
// default limit of 0.
ParseResult Parse(std::string_view data, std::string_view format = "auto", std::int64_t limit = 0,
                  const Clock& clock = kStill) {
  return ParseRecords(data, format, limit, kAliases, "node-1", clock);
}

// The marker string is not valid base64 output, so a record that does not decode fails every
// HasSubstr or equality check against it.
std::string Raw(const Event& e) { return base64::Decode(e.RawBase64).value_or("<bad base64>"); }

// Keeps the events' order, so comparing two of these lists also checks that the records came out
// in the same sequence.
std::vector<std::string> Ids(const ParseResult& r) {
  std::vector<std::string> ids;
  for (const auto& e : r.Events) ids.push_back(e.EventID);
  return ids;
}

// Records written by the real module (nginx with libmodsecurity 3): the
// request with credentials in its headers, then a form post with a password.
TEST(ParseRecords, ModuleJSONRecords) {
  // The fixture holds two JSON records, one per line, each ending in a line feed. That is why
  // nothing is left in the carry.
  std::string log = Fixture("modsec3_json.log");
  auto r = Parse(log);
  ASSERT_EQ(r.Events.size(), 2u);
  EXPECT_EQ(r.ParseErrors, 0);
  EXPECT_EQ(r.Carry, "");
  const Event& e = r.Events[0];
  EXPECT_EQ(e.Format, "json_v3");
  EXPECT_EQ(e.ParserVersion, "modsecurityaudit/1");
  EXPECT_EQ(e.TransactionID, "179733596657.866209");
  EXPECT_EQ(FormatRFC3339Nano(e.OccurredAt), "2026-12-15T11:59:26Z");
  EXPECT_EQ(e.Host, "shop.example");
  EXPECT_EQ(e.SiteName, "shop");
  EXPECT_EQ(e.ClientIP, "127.0.0.1");
  EXPECT_EQ(e.ClientPort, 52312);
  EXPECT_EQ(e.ServerPort, 18080);
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.URI, "/x?attack=1");
  EXPECT_EQ(e.HTTPVersion, "HTTP/1.1");
  EXPECT_EQ(e.Status, 403);
  EXPECT_EQ(e.Action, "blocked");
  EXPECT_EQ(e.EngineMode, "Enabled");
  EXPECT_EQ(e.Producer, "ModSecurity v3.0.9 (Linux)");
  EXPECT_EQ(e.ServerSoftware, "ModSecurity-nginx v1.0.3");
  ASSERT_EQ(e.RuleHits.size(), 1u);
  EXPECT_EQ(e.RuleHits[0].RuleID, "1001");
  EXPECT_EQ(e.RuleHits[0].Message, "attack argument");
  EXPECT_EQ(e.RuleHits[0].Severity, 2);
  EXPECT_EQ(e.RuleHits[0].Line, 9);
  EXPECT_EQ(e.RuleHits[0].File, "/tmp/msx/rules.conf");
  EXPECT_EQ(e.HighestSeverity, 2);
  EXPECT_THAT(e.Messages, ElementsAre("attack argument"));
  EXPECT_THAT(e.Tags, ElementsAre("test/attack"));

  // The raw form of a JSON record is its line without the line end. Its hash and length are taken
  // over the bytes as logged, while the stored raw text below is the masked copy.
  std::string line0 = log.substr(0, log.find('\n'));
  EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(line0));
  EXPECT_EQ(e.RawBytes, static_cast<std::int64_t>(line0.size()));
  EXPECT_FALSE(e.RawTruncated);
  std::string raw = Raw(e);
  // Neither the encoded credential nor the cookie value may survive in the raw copy. Harmless
  // headers stay readable.
  EXPECT_THAT(raw, Not(HasSubstr("dXNlcjpwYXNz")));
  EXPECT_THAT(raw, Not(HasSubstr("sid=abc")));
  EXPECT_THAT(raw, HasSubstr(R"("Authorization":"[REDACTED]")"));
  EXPECT_THAT(raw, HasSubstr(R"("User-Agent":"curl/7.88.1")"));

  const Event& post = r.Events[1];
  // A host given as an address and port matches no alias, so the event gets no site name.
  EXPECT_EQ(post.Host, "127.0.0.1:18080");
  EXPECT_EQ(post.SiteName, "");
  EXPECT_THAT(Raw(post), Not(HasSubstr("hunter2")));
  EXPECT_THAT(Raw(post), HasSubstr("user=a&password=[REDACTED]&attack=1"));
  // The two records have different transaction data, so their event ids must differ as well.
  EXPECT_NE(post.EventID, e.EventID);
}

TEST(ParseRecords, ModuleNativeRecords) {
  std::string log = Fixture("modsec3_native.log");
  auto r = Parse(log);
  ASSERT_EQ(r.Events.size(), 2u);
  EXPECT_EQ(r.Carry, "");
  const Event& e = r.Events[0];
  EXPECT_EQ(e.Format, "native");
  EXPECT_EQ(e.TransactionID, "179733596277.514787");
  EXPECT_EQ(FormatRFC3339Nano(e.OccurredAt), "2026-12-15T11:59:22Z");
  EXPECT_EQ(e.ClientPort, 34090);
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.URI, "/x?attack=1");
  EXPECT_EQ(e.HTTPVersion, "HTTP/1.1");
  EXPECT_EQ(e.Host, "shop.example");
  EXPECT_EQ(e.SiteName, "shop");
  EXPECT_EQ(e.Status, 403);
  EXPECT_EQ(e.Action, "blocked");
  ASSERT_EQ(e.RuleHits.size(), 1u);
  EXPECT_EQ(e.RuleHits[0].RuleID, "1001");
  EXPECT_EQ(e.RuleHits[0].Severity, 2);
  EXPECT_THAT(e.Tags, ElementsAre("test/attack"));
  // The raw record runs from its A boundary through the Z boundary line.
  std::size_t second = log.find("---FIuMBzHs---A--");
  // The raw record ends with the line feed after the first record's Z boundary. It must end before
  // the second record's A boundary, so the bytes between the two records belong to neither.
  std::string first_raw = log.substr(0, log.find("\n", log.find("---e0YGYOAi---Z--")) + 1);
  EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(first_raw));
  EXPECT_LT(first_raw.size(), second);
  EXPECT_THAT(Raw(e), HasSubstr("Authorization: [REDACTED]\n"));
  EXPECT_THAT(Raw(e), HasSubstr("Cookie: [REDACTED]\n"));
  EXPECT_THAT(Raw(r.Events[1]), HasSubstr("user=a&password=[REDACTED]&attack=1"));
}

TEST(ParseRecords, SerialLogOfTheOlderModule) {
  std::string log = Fixture("modsec2_native.log");
  // The empty second entry is a placeholder. It is filled below with the CR LF copy of the same
  // log, so one body of checks covers both line ends.
  for (std::string variant : {log, std::string()}) {
    if (variant.empty()) {
      // The same record with CR LF line ends gives the same fields.
      for (char c : log) {
        // Writes a CR before every LF. A log of N bytes with K line feeds becomes N+K bytes.
        if (c == '\n') variant += '\r';
        variant += c;
      }
    }
    auto r = Parse(variant);
    ASSERT_EQ(r.Events.size(), 1u);
    const Event& e = r.Events[0];
    EXPECT_EQ(e.TransactionID, "X1abcdefAAAAAQ");
    EXPECT_EQ(FormatRFC3339Nano(e.OccurredAt), "2026-12-13T18:06:55Z");
    EXPECT_EQ(e.ClientIP, "203.0.113.9");
    EXPECT_EQ(e.ServerPort, 443);
    EXPECT_EQ(e.Method, "POST");
    EXPECT_EQ(e.URI, "/login?next=/");
    // The host keeps its letter case and port, yet resolves to "shop", because site resolution
    // folds case and drops the port.
    EXPECT_EQ(e.Host, "SHOP.EXAMPLE:8443");
    EXPECT_EQ(e.SiteName, "shop");
    EXPECT_EQ(e.Status, 403);
    EXPECT_EQ(e.Action, "blocked");
    EXPECT_EQ(e.EngineMode, "ENABLED");
    EXPECT_EQ(e.HighestSeverity, 5);
    ASSERT_EQ(e.RuleHits.size(), 2u);
    EXPECT_EQ(e.RuleHits[0].RuleID, "942100");
    EXPECT_EQ(e.RuleHits[0].Data, "Matched Data: union select");
    EXPECT_EQ(e.RuleHits[0].Line, 42);
    EXPECT_THAT(e.RuleHits[0].Tags, ElementsAre("attack-sqli", "OWASP_CRS"));
    EXPECT_THAT(e.Messages, ElementsAre("SQL Injection Attack", "Empty User Agent Header"));
    EXPECT_THAT(e.Tags, UnorderedElementsAre("attack-sqli", "OWASP_CRS", "attack-protocol"));
    // The raw length leaves out the final line end. An LF log of N bytes gives N-1, and its CR LF
    // copy gives its own size minus 2.
    EXPECT_EQ(e.RawBytes,
              static_cast<std::int64_t>(variant.size() - (variant.ends_with("\r\n") ? 2 : 1)));
    std::string raw = Raw(e);
    EXPECT_THAT(raw, Not(HasSubstr("s3cr3t-cookie")));
    EXPECT_THAT(raw, Not(HasSubstr("letmein")));
    EXPECT_THAT(raw, HasSubstr("user=bob&passwd=[REDACTED]"));
  }
}

TEST(ParseRecords, TwoPartJSONLayout) {
  auto r = Parse(Fixture("json_v2.log"));
  ASSERT_EQ(r.Events.size(), 1u);
  const Event& e = r.Events[0];
  EXPECT_EQ(e.Format, "json_v2");
  EXPECT_EQ(e.TransactionID, "v2tx1");
  EXPECT_EQ(e.Host, "shop.example");
  EXPECT_EQ(e.Action, "blocked");
  EXPECT_EQ(e.ClientPort, 40000);
  EXPECT_EQ(e.HTTPVersion, "HTTP/1.1");
  EXPECT_EQ(e.HighestSeverity, 5);
  ASSERT_EQ(e.RuleHits.size(), 2u);
  EXPECT_EQ(e.RuleHits[1].RuleID, "1");
  EXPECT_EQ(e.Messages.size(), 2u);
  EXPECT_THAT(e.Tags, UnorderedElementsAre("a", "b"));
  EXPECT_EQ(e.Producer, "ModSecurity for Apache/2.9");
  // A value from the fixture that sits in a masked field must not reach the raw copy of a two-part
  // record.
  EXPECT_THAT(Raw(e), Not(HasSubstr("abc.def")));
}

// Every way the log can be cut between two reads gives the events of one
// read over the whole log: the carry holds exactly the unfinished record.
TEST(ParseRecords, AnySplitBetweenReadsGivesTheSameEvents) {
  // This clock is never advanced, so event ids here depend only on the bytes read and the node
  // name.
  ManualClock clock;
  // Four fixtures in a row, so the layout switches from native to JSON and back at record
  // boundaries inside one log.
  const std::string changed = Fixture("modsec3_native.log") + Fixture("modsec3_json.log") +
                              Fixture("modsec2_native.log") + Fixture("json_v2.log");
  for (const char* name :
       {"modsec3_json.log", "modsec3_native.log", "modsec2_native.log", "format changed twice"}) {
    // Only the made-up name starts with 'f'; the other names are fixture files.
    std::string log = name[0] == 'f' ? changed : Fixture(name);
    auto whole = Parse(log, "auto", 0, clock);
    ASSERT_FALSE(whole.Events.empty()) << name;
    EXPECT_EQ(whole.ParseErrors, 0) << name;
    // No record may be lost where the layout changes: the one read of the joined log must give as
    // many events as the four files read one by one.
    if (log == changed) {
      std::size_t each = 0;
      for (const char* f :
           {"modsec3_native.log", "modsec3_json.log", "modsec2_native.log", "json_v2.log"}) {
        each += Parse(Fixture(f), "auto", 0, clock).Events.size();
      }
      EXPECT_EQ(whole.Events.size(), each) << "every record of every layout";
    }
    // Tries every cut point strictly inside the log. The first read's carry is prepended to the
    // rest, as a reader does between two reads. The ids of both reads together must equal one read
    // of everything, so a record is never lost, doubled or reordered by a cut.
    for (std::size_t cut = 1; cut < log.size(); ++cut) {
      auto first = Parse(log.substr(0, cut), "auto", 0, clock);
      auto second = Parse(first.Carry + log.substr(cut), "auto", 0, clock);
      auto ids = Ids(first);
      for (auto& id : Ids(second)) ids.push_back(id);
      ASSERT_EQ(ids, Ids(whole)) << name << " cut at " << cut;
    }
  }
}

// One row of the Streams table: input bytes, the format argument, the expected transaction ids in
// order, the expected carry and the expected ParseErrors.
struct StreamCase {
  const char* name;
  std::string data;
  const char* format;
  std::vector<std::string> transaction_ids;
  std::string carry;
  int errors;
};

// Builds a one-line JSON record with a fixed time stamp and status. The extra text lands inside
// the transaction object before its closing braces. Rows that open a member in it and leave it
// unclosed only use the record cut short.
std::string V3(const std::string& id, const std::string& extra = "") {
  return R"({"transaction":{"unique_id":")" + id +
         R"(","time_stamp":"2026-12-13T19:06:55.5Z","response":{"http_code":200})" + extra + "}}";
}

TEST(ParseRecords, Streams) {
  // The smallest native record: an A boundary, a header line with time, id "n1" and client and
  // server address and port, then the Z boundary.
  std::string native = "--ab-A--\n[13/Dec/2026:19:06:55 +0000] n1 1.2.3.4 1 5.6.7.8 2\n--ab-Z--\n";
  // The first 30 bytes of a JSON record, which stand for a record its writer has not finished.
  std::string half = V3("c").substr(0, 30);
  // A native record cut short (its writer stopped), then the log in JSON.
  const std::string cut_native =
      "--cd-A--\n[13/Dec/2026:19:06:56 +0000] cut 1.2.3.4 1 5.6.7.8 2\n--cd-B--\nGET / HTTP/1.1\n";
  std::string json_after;
  std::vector<std::string> after_ids;
  for (int i = 1; i <= 11; ++i) {
    after_ids.push_back("j" + std::to_string(i));
    json_after += V3(after_ids.back()) + "\n";
  }
  // Four whole native records, then the cut one, which still gives its event, then every JSON
  // record after it.
  std::vector<std::string> native_then_json = {"n1", "n1", "n1", "n1", "cut"};
  native_then_json.insert(native_then_json.end(), after_ids.begin(), after_ids.end());
  // A body line that looks like a JSON record, inside a native record whose
  // own boundaries follow it.
  const std::string body_native =
      "--ef-A--\n[13/Dec/2026:19:06:57 +0000] body 1.2.3.4 1 5.6.7.8 2\n"
      "--ef-C--\n" +
      V3("forged") + "\n--ef-Z--\n";
  // Each row runs through one stateless ParseRecords call. A carry keeps the line end before an
  // unfinished record when the previous record was a JSON line: the carry of the "half a third
  // record" row is "\n" plus half, while after a native record it is half alone.
  std::vector<StreamCase> cases = {
      {"blank", " \r\n\t\n", "auto", {}, "", 0},
      {"json in auto", V3("a") + "\n" + V3("b") + "\n", "auto", {"a", "b"}, "", 0},
      {"json data read as native is counted", V3("a") + "\n", "native", {}, "", 1},
      {"native", native, "auto", {"n1"}, "", 0},
      {"native in json mode is garbage", native, "json", {}, "", 1},
      {"half a third record is carried from the end of the second",
       V3("a") + "\n" + V3("b") + "\n" + half,
       "auto",
       {"a", "b"},
       "\n" + half,
       0},
      {"malformed record is skipped up to the next record line",
       V3("a") + "\n{\"transaction\": nope}\n" + V3("b") + "\n",
       "auto",
       {"a", "b"},
       "",
       1},
      {"record cut short by the next one",
       V3("a").substr(0, 40) + "\n" + V3("b") + "\n",
       "auto",
       {"b"},
       "",
       1},
      {"tail of a dropped record before a JSON log",
       "e\":1}}\n" + V3("a") + "\n",
       "auto",
       {"a"},
       "",
       1},
      {"garbage after the last record leaves no carry", V3("a") + "\nxx yy", "auto", {"a"}, "", 1},
      {"not an object counts and is skipped", "[1,2]\n" + V3("a"), "auto", {"a"}, "", 1},
      {"v3 member of the wrong type fails the record",
       R"({"transaction":{"client_port":"80"}})" + std::string("\n") + V3("a"),
       "auto",
       {"a"},
       "",
       1},
      {"transaction with a request member is the two-part layout",
       R"({"transaction":{"transaction_id":"v2"},"request":{"method":"GET"}})",
       "auto",
       {"v2"},
       "",
       0},
      {"lines outside records are counted, not carried",
       "junk\n" + native + "more junk\n\n",
       "native",
       {"n1"},
       "",
       2},
      {"open native record is carried whole",
       "junk\n" + native.substr(0, 30),
       "native",
       {},
       native.substr(0, 30),
       1},
      {"blank lines between records are no garbage",
       "\n\n" + native + "\r\n\n" + native,
       "native",
       {"n1", "n1"},
       "",
       0},
      // A log whose format changed in place (and nginx reloaded) goes on
      // in the other layout between two records.
      {"native, then JSON",
       native + native + V3("a") + "\n" + V3("b") + "\n",
       "auto",
       {"n1", "n1", "a", "b"},
       "",
       0},
      {"JSON, then native",
       V3("a") + "\n" + V3("b") + "\n" + native + native,
       "auto",
       {"a", "b", "n1", "n1"},
       "",
       0},
      {"back and forth",
       native + V3("a") + "\n\n" + native + V3("b") + "\n",
       "auto",
       {"n1", "a", "n1", "b"},
       "",
       0},
      {"native, then a JSON record still being written", native + half, "auto", {"n1"}, half, 0},
      {"JSON, then a native record still being written",
       V3("a") + "\n" + native.substr(0, 30),
       "auto",
       {"a"},
       native.substr(0, 30),
       0},
      {"JSON, then a boundary line still being written",
       V3("a") + "\n\n--ab-A-",
       "auto",
       {"a"},
       "--ab-A-",
       0},
      {"JSON, garbage, native", V3("a") + "\nxx yy\n" + native, "auto", {"a", "n1"}, "", 1},
      {"a JSON record cut short by a native one",
       V3("a").substr(0, 40) + "\n" + native,
       "auto",
       {"n1"},
       "",
       1},
      {"a native record cut short does not swallow the JSON records after it",
       native + native + native + native + cut_native + json_after, "auto", native_then_json, "",
       0},
      {"a body line like a JSON record stays in its native record",
       body_native + V3("a") + "\n",
       "auto",
       {"body", "a"},
       "",
       0},
      {"a JSON record cut without its line end takes none with it",
       V3("a").substr(0, 40) + V3("b") + "\n" + V3("c") + "\n",
       "auto",
       {"b", "c"},
       "",
       1},
      {"a JSON record cut inside a string, without its line end",
       V3("a", R"(,"request":{"uri":"/very/long)").substr(0, 95) + V3("b"),
       "auto",
       {"b"},
       "",
       1},
      {"a JSON record cut without its line end, then a record still being written",
       V3("a").substr(0, 40) + half,
       "auto",
       {},
       half,
       1},
      // Cut at other places than the rows above.
      {"a JSON record cut after an escape's backslash, without its line end",
       V3("a", R"(,"request":{"uri":"/a\\q)").substr(0, 92) + "\\" + V3("b") + "\n" + V3("c") +
           "\n",
       "auto",
       {"b", "c"},
       "",
       1},
      {"a native record cut short, then native records of another boundary",
       cut_native + native + native,
       "auto",
       {"cut", "n1", "n1"},
       "",
       0},
      // Its writer stopped inside a line; the next record's first boundary
      // is written on after the cut, on the same line.
      {"a native record cut inside a line, the next record written on after it",
       std::string("--cd-A--\n[13/Dec/2026:19:06:56 +0000] cu") + native + native,
       "auto",
       {"cd", "n1", "n1"},
       "",
       0},
      {"a body line ending like a first boundary stays in its native record",
       "--ef-A--\n[13/Dec/2026:19:06:57 +0000] body 1.2.3.4 1 5.6.7.8 2\n--ef-C--\nq=x--ab-A--\n"
       "--ef-Z--\n" +
           native,
       "auto",
       {"body", "n1"},
       "",
       0},
      // A request body is the client's to write: lines in it shaped as a
      // whole record of another id are body, told by the boundaries of its
      // own record that follow them.
      {"a body holding a whole record of another id stays in its native record",
       "--ef-A--\n[13/Dec/2026:19:06:57 +0000] body 1.2.3.4 1 5.6.7.8 2\n--ef-C--\n"
       "--beef-A--\n[13/Dec/2026:19:06:57 +0000] forged 6.6.6.6 1 7.7.7.7 2\n--beef-Z--\n"
       "--ef-H--\nAction: Intercepted (phase 2)\n--ef-Z--\n",
       "auto",
       {"body"},
       "",
       0},
      {"stray text, then a first boundary on the same line",
       "junk--ab-A--\n[13/Dec/2026:19:06:55 +0000] n1 1.2.3.4 1 5.6.7.8 2\n--ab-Z--\n",
       "auto",
       {"n1"},
       "",
       1},
      {"a JSON record cut, then a native record, then JSON",
       V3("a").substr(0, 40) + "\n" + native + V3("b") + "\n",
       "auto",
       {"n1", "b"},
       "",
       1},
      {"a set format is kept: JSON after native records counts",
       native + V3("a") + "\n",
       "native",
       {"n1"},
       "",
       1},
      {"a set format is kept: native after JSON records counts",
       V3("a") + "\n" + native,
       "json",
       {"a"},
       "",
       1},
  };
  // Checks ids, carry and error count separately, so a failing row shows which of the three went
  // wrong.
  for (const auto& c : cases) {
    auto r = Parse(c.data, c.format);
    std::vector<std::string> ids;
    for (const auto& e : r.Events) ids.push_back(e.TransactionID);
    EXPECT_EQ(ids, c.transaction_ids) << c.name;
    EXPECT_EQ(r.Carry, c.carry) << c.name;
    EXPECT_EQ(r.ParseErrors, c.errors) << c.name;
  }
}

// A JSON record still being written is carried, a malformed one counted: the
// scanner's code tells them apart, whatever words the record holds.
TEST(ParseRecords, UnfinishedJSONIsToldByCodeNotWording) {
  // The text of the array's string looks like a decoder error message. A check on the wording
  // could take that text for a reason to carry or count the record.
  const std::string words = R"({"transaction":{"messages":["unexpected end of JSON input")";
  struct Case {
    std::string data;
    std::string carry;
    int errors;
  };
  // The bare prefix, the prefix with a line end and the prefix with a comma could still be
  // completed, so they are carried without an error. A brace that closes an array, or a stray
  // letter after a string, can never be valid, so those are counted and dropped. "tru" may still
  // become true; "trx" cannot.
  const Case cases[] = {
      {words, words, 0},       {words + "\n", words + "\n", 0},   {words + ",", words + ",", 0},
      {words + "}}\n", "", 1},  // an array closed by a brace
      {words + "x", "", 1},    {R"({"a":tru)", R"({"a":tru)", 0}, {R"({"a":trx)", "", 1},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.data, "auto");
    EXPECT_TRUE(r.Events.empty()) << c.data;
    EXPECT_EQ(r.Carry, c.carry) << c.data;
    EXPECT_EQ(r.ParseErrors, c.errors) << c.data;
  }
}

// The carry never grows past twice the byte limit, whatever the log holds.
TEST(ParseRecords, CarryIsBounded) {
  // With a limit of 100, each input below is over 300 bytes with no end: an unfinished JSON
  // record, an open native record with a long line, and one long line under each set format. Each
  // must leave at most 200 bytes of carry and count at least one error.
  const std::int64_t limit = 100;
  std::string big_json = V3("big", R"(,"request":{"uri":")" + std::string(300, 'x'));
  std::string big_native = "---Q9T7bRqS---A--\n" + std::string(300, 'y') + "\n";
  std::string long_line = std::string(300, 'z');
  for (const auto& [data, format] : {std::pair{big_json, "auto"},
                                     {big_native, "auto"},
                                     {long_line, "native"},
                                     {long_line, "json"}}) {
    auto r = Parse(data, format, limit);
    EXPECT_TRUE(r.Events.empty());
    EXPECT_LE(r.Carry.size(), 2u * limit) << data.substr(0, 20);
    EXPECT_GE(r.ParseErrors, 1) << data.substr(0, 20);
  }
  // After a dropped record, the next complete one is read.
  auto next = Parse(std::string(50, 'y') + "\n---Q9T7bRqS---Z--\n" +
                        "---abc---A--\n[13/Dec/2026:19:06:55 +0000] t2 a 1 b 2\n---abc---Z--\n",
                    "auto", limit);
  // The 50 bytes and the Z boundary left of the dropped record come before the new A boundary and
  // give no event of their own.
  ASSERT_EQ(next.Events.size(), 1u);
  EXPECT_EQ(next.Events[0].TransactionID, "t2");
}

// The reader's state between reads: pieces of any size, cut anywhere (inside
// a boundary line, an escape or a character), give one event for a record
// past the byte limit, with the fields from before and after its body and
// the length and hash of all of it.
TEST(ParseStream, LargeRecordInPiecesOfAnySize) {
  // The record below runs far past this limit, so the stream state has to keep its fields and hash
  // it without holding the whole of it.
  const std::int64_t limit = 4096;
  std::string native_body;
  // Body lines shaped like JSON objects, about 20000 bytes of them, then a 9000-byte line longer
  // than twice the limit. The F and H sections after the body still hold the status and the rule
  // hit.
  for (int n = 0; native_body.size() < 20000; ++n) {
    native_body += "{\"index\":{\"_id\":" + std::to_string(n) + "}}\n";
  }
  std::string native =
      "--4f2a9c1b-A--\n[15/Dec/2026:11:59:26 +0000] big 192.0.2.9 41000 127.0.0.1 80\n"
      "--4f2a9c1b-B--\nPOST /upload HTTP/1.1\nHost: shop.example\n\n--4f2a9c1b-C--\n" +
      native_body + std::string(9000, 'L') + "\n" +
      "--4f2a9c1b-F--\nHTTP/1.1 403 Forbidden\n\n--4f2a9c1b-H--\n"
      "Message: [id \"942100\"] [msg \"SQLi\"] [severity \"CRITICAL\"]\n"
      "Action: Intercepted (phase 2)\n\n--4f2a9c1b-Z--\n";
  std::string json_body;
  while (json_body.size() < 20000) json_body += R"(\"q\\\u00e9é{}[])";
  std::string json = V3("big", R"(,"client_ip":"192.0.2.9","request":{"method":"POST",)"
                               R"("headers":{"Host":"shop.example"},"body":")" +
                                   json_body +
                                   R"("},"response":{"http_code":403},"messages":[)"
                                   R"({"message":"SQLi","details":{"ruleId":"942100"}}])");
  std::string after_native =
      "--0a0b0c0d-A--\n[15/Dec/2026:11:59:27 +0000] after 192.0.2.9 41001 127.0.0.1 80\n"
      "--0a0b0c0d-Z--\n";
  std::string after_json = V3("after", "");
  for (const auto& [name, record, after] :
       {std::tuple{"native", native, after_native}, {"json", json, after_json + "\n"}}) {
    // One byte, small odd sizes, exactly the limit, and a size larger than the whole log, which
    // reads everything at once.
    for (std::size_t piece : {1u, 7u, 97u, 4096u, 100000u}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
      // The newline after the record ends a JSON record's line. After a native record it is a
      // blank line between records.
      std::string log = record + "\n" + after;
      StreamState state;
      std::string carry;
      std::vector<Event> events;
      int errors = 0;
      for (std::size_t at = 0; at < log.size(); at += piece) {
        // Feeds the pieces the way a tailing reader would: the earlier carry first, then the new
        // bytes, with the same state object across calls.
        std::string data = carry + log.substr(at, piece);
        auto r = ParseStream(data, "auto", limit, kAliases, "node-1", &state, kStill);
        errors += r.ParseErrors;
        for (auto& e : r.Events) events.push_back(std::move(e));
        carry = r.Carry;
        // Memory stays bounded at every step. The carry is within limit plus 256 bytes, and the
        // state holds at most 4 times the limit plus 8192 bytes, whatever the record's size.
        EXPECT_LE(carry.size(), static_cast<std::size_t>(limit) + 256);
        EXPECT_LE(state.HeldBytes(), static_cast<std::size_t>(4 * limit + 8192));
      }
      EXPECT_EQ(errors, 0);
      ASSERT_EQ(events.size(), 2u);
      const Event& e = events[0];
      EXPECT_EQ(e.TransactionID, "big");
      // Only the first limit bytes are kept as raw text. Length and hash still cover the whole
      // record, without the newline added at the log's building.
      EXPECT_TRUE(e.RawTruncated);
      EXPECT_EQ(e.RawBytes, static_cast<std::int64_t>(record.size()));
      EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(record));
      EXPECT_EQ(Raw(e), record.substr(0, limit));
      // The client and method come from before the body, the status and rule hit from after it.
      // Both must reach the single event.
      EXPECT_EQ(e.ClientIP, "192.0.2.9");
      EXPECT_EQ(e.Method, "POST");
      EXPECT_EQ(e.Host, "shop.example");
      EXPECT_EQ(e.SiteName, "shop");
      EXPECT_EQ(e.Status, 403);
      ASSERT_EQ(e.RuleHits.size(), 1u);
      EXPECT_EQ(e.RuleHits[0].RuleID, "942100");
      EXPECT_EQ(events[1].TransactionID, "after");
    }
  }
}

// A record past the byte limit that was cut short (its writer stopped)
// ends where the next record begins, in pieces of any size: a native one
// gives its event from what it has, a JSON one cannot be read and is
// counted; the records after it arrive.
TEST(ParseStream, LargeRecordCutShortEndsAtTheNextRecord) {
  const std::int64_t limit = 4096;
  std::string lines;
  while (lines.size() < 20000) lines += "{\"index\":{\"_id\":1}}\n";
  const std::string native =
      "--4f2a9c1b-A--\n[15/Dec/2026:11:59:26 +0000] big 192.0.2.9 41000 127.0.0.1 80\n"
      "--4f2a9c1b-B--\nPOST /upload HTTP/1.1\nHost: shop.example\n\n--4f2a9c1b-C--\n" +
      lines;
  const std::string json =
      V3("big", R"(,"request":{"method":"POST","body":")" + std::string(20000, 'b'));
  // Records as long as the module writes them, longer than any boundary line.
  const std::string pad = R"(,"request":{"uri":"/)" + std::string(1500, 'u') + R"("})";
  const std::string after = V3("after", pad) + "\n" + V3("after2", pad) + "\n";
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> ids;
    int errors;
  };
  // In the third row the last 5 bytes of the body are dropped and the next record's A boundary is
  // written on that same line, so the boundary is found mid-line.
  const Case cases[] = {
      {"native", native + after, {"big", "after", "after2"}, 0},
      {"json, cut without its line end", json + after, {"after", "after2"}, 1},
      {"native, cut inside a line, a native record written on after it",
       native.substr(0, native.size() - 5) +
           "--ab-A--\n[13/Dec/2026:19:06:55 +0000] n1 1.2.3.4 1 5.6.7.8 2\n--ab-Z--\n" + after,
       {"big", "n1", "after", "after2"},
       0},
  };
  for (const Case& tc : cases) {
    for (std::size_t piece : {1u, 7u, 97u, 4096u, 100000u}) {
      SCOPED_TRACE(std::string(tc.name) + " in pieces of " + std::to_string(piece));
      StreamState state;
      std::string carry;
      std::vector<std::string> ids;
      int errors = 0;
      // Same piece-feeding loop as above, with the carry prepended each time and one state kept
      // for the whole log.
      for (std::size_t at = 0; at < tc.log.size(); at += piece) {
        auto r = ParseStream(carry + tc.log.substr(at, piece), "auto", limit, kAliases, "node-1",
                             &state, kStill);
        errors += r.ParseErrors;
        for (auto& e : r.Events) ids.push_back(e.TransactionID);
        carry = r.Carry;
        EXPECT_LE(carry.size(), static_cast<std::size_t>(limit) + 256);
      }
      EXPECT_EQ(ids, tc.ids);
      EXPECT_EQ(errors, tc.errors);
      // Once the next record begins, the state has let go of the large record.
      EXPECT_FALSE(state.InLargeRecord());
    }
  }
}

// Reading that starts inside a record (after a restart at the log's end,
// say) keeps to the log's own layout: lines of a body are never taken for
// records of another layout.
TEST(ParseStream, KnownLayoutIsKeptInsideARecord) {
  // Lines shaped like JSON objects. In a native log they are request body, not records.
  const std::string body_lines = "{\"index\":{\"_id\":1}}\n{\"index\":{\"_id\":2}}\n";
  const std::string native =
      "--0a0b0c0d-A--\n[15/Dec/2026:11:59:27 +0000] real 192.0.2.9 41001 127.0.0.1 80\n"
      "--0a0b0c0d-Z--\n";
  struct Case {
    const char* name;
    std::string layout;
    std::string data;
    std::vector<std::string> formats;
    std::string learned;
  };
  // Each row presets the layout as a reader that starts mid-log would have it, then gives the
  // formats of the events found and the layout the state holds afterwards. The JSON-like body
  // lines and the stray Z boundary give no event while the layout is native or not yet known.
  const Case cases[] = {
      {"native log, read from inside a body of JSON lines",
       "native",
       body_lines + "--4f2a9c1b-Z--\n" + native,
       {"native"},
       "native"},
      {"JSON log, read from inside a record",
       "json",
       "x\",\"y\":1}}\n" + V3("real", "") + "\n",
       {"json_v3"},
       "json"},
      {"layout not known yet: learned from the first record",
       "",
       native + native,
       {"native", "native"},
       "native"},
      {"native log continued in JSON",
       "native",
       native + V3("j", "") + "\n",
       {"native", "json_v3"},
       "json"},
      {"JSON log continued natively",
       "json",
       V3("j", "") + "\n" + native,
       {"json_v3", "native"},
       "native"},
      {"layout not known yet, read from inside a body of JSON lines",
       "",
       body_lines + "--4f2a9c1b-Z--\n" + native,
       {"native"},
       "native"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamState state;
    // The layout is set before the first call, as if learned from earlier reads.
    state.Layout = tc.layout;
    auto r = ParseStream(tc.data, "auto", 0, kAliases, "node-1", &state, kStill);
    std::vector<std::string> formats;
    for (const auto& e : r.Events) formats.push_back(e.Format);
    EXPECT_EQ(formats, tc.formats);
    // After a switch the state holds the layout of the last record read, so the following reads
    // start from it.
    EXPECT_EQ(state.Layout, tc.learned);
    EXPECT_EQ(r.Carry, "");
  }
}

TEST(ParseRecords, Actions) {
  struct Case {
    std::string record;
    const char* action;
  };
  // Builds a JSON record from the engine mode, the response status and whether it carries one rule
  // message.
  auto v3 = [](const char* engine, int status, bool message) {
    return std::string(R"({"transaction":{"response":{"http_code":)") + std::to_string(status) +
           R"(},"producer":{"secrules_engine":")" + engine + R"("},"messages":[)" +
           (message ? R"({"message":"m","details":{"ruleId":"1"}})" : "") + "]}}";
  };
  // A native record with no header line. Its F section always shows status 200, so only the H text
  // decides the action.
  auto native = [](const std::string& h) {
    return "--1-A--\n--1-F--\nHTTP/1.1 200 OK\n--1-H--\n" + h + "\n--1-Z--\n";
  };
  // In JSON: detection-only mode with a message is "detected" even at 403. An enabled engine with
  // a 4xx status is "blocked" with or without a message. At 200 the presence of a message
  // separates "detected" from "passed". A native H section's Action word wins. A Message line
  // alone gives "detected", and an empty H gives "passed".
  std::vector<Case> cases = {
      {v3("DetectionOnly", 403, true), "detected"},
      {v3("On", 403, true), "blocked"},
      {v3("On", 429, false), "blocked"},
      {v3("On", 200, false), "passed"},
      {v3("On", 200, true), "detected"},
      {R"({"audit_data":{"action":"INTERCEPTED"}})", "blocked"},
      {R"({"audit_data":{"action":"Warn"}})", "warn"},
      {native("Action: Intercepted (phase 2)"), "blocked"},
      {native("Action: allowed"), "passed"},
      {native("Action: bypass"), "passed"},
      {native("Action: logged"), "detected"},
      {native(R"(Message: x [id "5"])"), "detected"},
      {native(""), "passed"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.record);
    ASSERT_EQ(r.Events.size(), 1u) << c.record;
    EXPECT_EQ(r.Events[0].Action, c.action) << c.record;
  }
}

TEST(ParseRecords, HTTPVersionAndStatusForms) {
  struct Case {
    const char* version;
    const char* code;
    const char* want_version;
    int want_status;
  };
  // A number version 1.1 gives "HTTP/1.1" and 2 gives "HTTP/2.0". A string gets the prefix unless
  // it already has it. Zero and booleans give no version. A status is read from an integer or a
  // numeric string; a fraction, a non-numeric string or null gives 0. Each record still yields one
  // event.
  for (const auto& c : std::vector<Case>{{"1.1", "403", "HTTP/1.1", 403},
                                         {"2", "\"404\"", "HTTP/2.0", 404},
                                         {"\"1.0\"", "\"x\"", "HTTP/1.0", 0},
                                         {"\"HTTP/2\"", "200.5", "HTTP/2", 0},
                                         {"0", "null", "", 0},
                                         {"\"h3\"", "500", "HTTP/h3", 500},
                                         {"true", "200", "", 200}}) {
    std::string rec = std::string(R"({"transaction":{"request":{"http_version":)") + c.version +
                      R"(},"response":{"http_code":)" + c.code + "}}}";
    auto r = Parse(rec);
    ASSERT_EQ(r.Events.size(), 1u) << rec;
    EXPECT_EQ(r.Events[0].HTTPVersion, c.want_version) << rec;
    EXPECT_EQ(r.Events[0].Status, c.want_status) << rec;
  }
}

// Records with bytes that are not UTF-8 (the module writes them as they
// come) take the general decoder; both read a record the same way.
TEST(ParseRecords, InvalidUTF8TakesTheGeneralDecoderWithTheSameResult) {
  std::string clean = Fixture("modsec3_json.log");
  clean = clean.substr(0, clean.find('\n'));
  std::string dirty = clean;
  // Replaces the first 4 bytes of the user agent with two bytes that are not valid UTF-8. The
  // record's other fields stay as they were.
  dirty.replace(dirty.find("curl/7.88.1"), 4, "cu\xff\xfe");
  // Member names in other letter cases are read too.
  std::string folded = R"({"transaction":{"UNIQUE_ID":"u","Client_Port":7,"request":{"Headers":)"
                       R"({"HOST":"shop.example"}}}})";
  std::string folded_dirty = folded;
  // Inserts an invalid byte just before the id's closing quote. The id then differs, which is why
  // TransactionID is not among the fields compared below.
  folded_dirty.insert(folded_dirty.find("\"u\"") + 2, "\xff");
  // Each pair differs only by invalid bytes, which send the second record to the general decoder.
  // Every field compared must come out the same on both paths.
  for (const auto& [a, b] : {std::pair{clean, dirty}, {folded, folded_dirty}}) {
    auto ra = Parse(a);
    auto rb = Parse(b);
    ASSERT_EQ(ra.Events.size(), 1u);
    ASSERT_EQ(rb.Events.size(), 1u);
    const Event& x = ra.Events[0];
    const Event& y = rb.Events[0];
    EXPECT_EQ(x.Format, y.Format);
    EXPECT_EQ(x.Method, y.Method);
    EXPECT_EQ(x.URI, y.URI);
    EXPECT_EQ(x.Host, y.Host);
    EXPECT_EQ(x.ClientPort, y.ClientPort);
    EXPECT_EQ(x.Status, y.Status);
    EXPECT_EQ(x.HTTPVersion, y.HTTPVersion);
    EXPECT_EQ(x.Action, y.Action);
    EXPECT_EQ(x.Producer, y.Producer);
    EXPECT_EQ(x.Tags, y.Tags);
    ASSERT_EQ(x.RuleHits.size(), y.RuleHits.size());
    for (std::size_t i = 0; i < x.RuleHits.size(); ++i) {
      EXPECT_EQ(x.RuleHits[i].RuleID, y.RuleHits[i].RuleID);
      EXPECT_EQ(x.RuleHits[i].Line, y.RuleHits[i].Line);
      EXPECT_EQ(x.RuleHits[i].Severity, y.RuleHits[i].Severity);
    }
  }
  // Member names are matched regardless of case, for the id, the port and the Host header inside a
  // folded headers object.
  auto f = Parse(folded).Events[0];
  EXPECT_EQ(f.TransactionID, "u");
  EXPECT_EQ(f.ClientPort, 7);
  EXPECT_EQ(f.SiteName, "shop");
  // A member of the wrong type fails the record on both paths.
  for (std::string bad : {std::string(R"({"transaction":{"host_port":1.5}})"),
                          std::string(R"({"transaction":{"host_port":1.5,"x":"\xff"}})"),
                          std::string(R"({"transaction":{"request":{"headers":{"a":1}}}})"),
                          std::string(R"({"transaction":{"messages":[{"details":{"tags":"t"}}]}})"),
                          std::string(R"({"transaction":{"messages":{},"x":"\xff"}})"),
                          std::string(R"({"transaction":7})")}) {
    auto r = Parse(bad);
    EXPECT_TRUE(r.Events.empty()) << bad;
    EXPECT_EQ(r.ParseErrors, 1) << bad;
  }
}

TEST(ParseRecords, HostFromHeaderOrHostname) {
  // The Host header is empty, so the hostname member is used, with its spaces trimmed before site
  // resolution.
  auto r =
      Parse(R"({"transaction":{"request":{"hostname":" shop.example ","headers":{"host":""}}}})");
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Host, "shop.example");
  EXPECT_EQ(r.Events[0].SiteName, "shop");
}

// A record without a time of its own is stamped when it is read, yet keeps
// its id: reading the same bytes again must name the same spool file.
TEST(ParseRecords, EventIdsOfRecordsWithoutTimeAreStable) {
  ManualClock clock;
  // Neither record carries a time of its own. The native one has a header line that holds no time.
  std::string rec = R"({"transaction":{"unique_id":"u1"}})";
  std::string native = "--77-A--\nno time here\n--77-Z--\n";
  for (const auto& data : {rec, native}) {
    auto a = Parse(data, "auto", 0, clock);
    // Moves the clock 90 seconds between two reads of the same bytes. The ids must match, while
    // the read times differ by exactly those 90 seconds.
    clock.Advance(std::chrono::seconds(90));
    auto b = Parse(data, "auto", 0, clock);
    ASSERT_EQ(a.Events.size(), 1u);
    ASSERT_EQ(b.Events.size(), 1u);
    EXPECT_EQ(a.Events[0].EventID, b.Events[0].EventID) << data;
    EXPECT_EQ(b.Events[0].OccurredAt - a.Events[0].OccurredAt, std::chrono::seconds(90));
  }
  // With no id on its header line, a native record takes its transaction id from the boundary
  // text.
  EXPECT_EQ(Parse(native).Events[0].TransactionID, "77");
  // With a time of its own, the time and the node take part in the id.
  auto t1 = ParseRecords(V3("a"), "auto", 0, {}, "node-1", kStill);
  auto t2 = ParseRecords(V3("a"), "auto", 0, {}, "node-2", kStill);
  EXPECT_NE(t1.Events[0].EventID, t2.Events[0].EventID);
  EXPECT_EQ(t1.Events[0].EventID.size(), 64u);
}

TEST(ParseRecords, OversizedRecordIsCutButHashedWhole) {
  std::string rec = V3("big", R"(,"request":{"uri":")" + std::string(500, 'u') + R"("})");
  // A limit of 64 bytes against a record of about 600.
  auto r = Parse(rec, "auto", 64);
  ASSERT_EQ(r.Events.size(), 1u);
  const Event& e = r.Events[0];
  EXPECT_TRUE(e.RawTruncated);
  EXPECT_EQ(e.RawBytes, static_cast<std::int64_t>(rec.size()));
  EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(rec));
  EXPECT_EQ(Raw(e), rec.substr(0, 64));
  EXPECT_EQ(e.TransactionID, "big");
  // Without an id of its own, the transaction id comes from the hash.
  auto anon = Parse(R"({"transaction":{"unique_id":"  "}})");
  EXPECT_EQ(anon.Events[0].TransactionID, anon.Events[0].RawSHA256.substr(0, 32));
}

TEST(Severity, Words) {
  // Names match regardless of case and surrounding spaces. Digits pass through as they are, even
  // above 7. Unknown words and the empty string give 0.
  for (const auto& [text, want] : std::vector<std::pair<const char*, int>>{{"CRITICAL", 2},
                                                                           {" notice ", 5},
                                                                           {"7", 7},
                                                                           {"12", 12},
                                                                           {"high", 0},
                                                                           {"", 0},
                                                                           {"emergency", 0},
                                                                           {"debug", 7}}) {
    EXPECT_EQ(severityToInt(text), want) << text;
  }
}

TEST(FlexibleTime, Layouts) {
  // Results are in UTC, with trailing zeros of a fraction dropped, so ".250" prints as ".25". An
  // offset of -0130 adds an hour and a half, turning 19:06:55 into 20:36:55.
  for (const auto& [text, want] : std::vector<std::pair<const char*, const char*>>{
           {"2026-12-13T19:06:55.250Z", "2026-12-13T19:06:55.25Z"},
           {"2026-12-13T19:06:55+02:00", "2026-12-13T17:06:55Z"},
           {"13/Dec/2026:19:06:55 +0000", "2026-12-13T19:06:55Z"},
           {"13/Dec/2026:19:06:55 -0130", "2026-12-13T20:36:55Z"},
           // The common log time is read as the access logs read it: the
           // month in any case, a fraction, no zone meaning UTC.
           {"13/DEC/2026:19:06:55 +0000", "2026-12-13T19:06:55Z"},
           {"13/dec/2026:19:06:55.5 +0000", "2026-12-13T19:06:55.5Z"},
           {"13/Dec/2026:19:06:55", "2026-12-13T19:06:55Z"},
           {"Sun DEC 13 19:06:55 2026", "2026-12-13T19:06:55Z"},
           {"Sun Dec 13 19:06:55 2026", "2026-12-13T19:06:55Z"},
           {"Tue Dec 1 19:06:55 2026", "2026-12-01T19:06:55Z"},
           {"2026-12-13 19:06:55.5 +0100 CET", "2026-12-13T18:06:55.5Z"},
           {"2026/12/13 19:06:55", "2026-12-13T19:06:55Z"},
       }) {
    EXPECT_EQ(FormatRFC3339Nano(parseFlexibleTime(text)), want) << text;
  }
  // Impossible days, a year of 9999 in either layout, unknown or foreign month names and an offset
  // of 25 hours all give the zero time point rather than an error.
  for (const char* bad :
       {"", "yesterday", "32/Dec/2026:19:06:55 +0000", "2026/02/30 10:00:00", "9999/12/31 23:59:59",
        "Fri Dec 31 23:59:59 9999", "Sun Foo 13 19:06:55 2026", "13/Dec/2026:19:06:55 +2500",
        "13/Dez/2026:19:06:55 +0000"}) {
    EXPECT_EQ(parseFlexibleTime(bad), TimePoint{}) << bad;
  }
}

TEST(Sites, AliasesAndResolution) {
  // The result keeps enabled sites with a name only. Their empty host entries are dropped and "_"
  // becomes the site's own name, which leaves three aliases.
  auto aliases = BuildSiteAliases({{true, "shop", {"shop.example", "_", ""}},
                                   {false, "off", {"off.example"}},
                                   {true, "", {"anon.example"}},
                                   {true, "api", {"_"}}});
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(aliases[0].Host, "shop.example");
  EXPECT_EQ(aliases[1].Host, "shop");
  EXPECT_EQ(aliases[2].Host, "api");
  // Resolution folds case and strips spaces and the port, then needs an exact match. A longer name
  // ending past an alias resolves to no site, and so do disabled hosts.
  for (const auto& [host, want] :
       std::vector<std::pair<const char*, const char*>>{{"SHOP.EXAMPLE:8443", "shop"},
                                                        {" shop ", "shop"},
                                                        {"api", "api"},
                                                        {"off.example", ""},
                                                        {"[::1]:80", ""},
                                                        {"", ""},
                                                        {"shop.example.evil", ""}}) {
    EXPECT_EQ(resolveSite(host, aliases), want) << host;
  }
  // A bracketed IPv6 address with a port is matched against the bare address.
  EXPECT_EQ(resolveSite("[fe80::1]:443", {{"fe80::1", "v6"}}), "v6");
}

TEST(MaskRecord, HidesCredentials) {
  // A header value is masked to its line end and the CR LF is kept. JSON members are masked inside
  // their quotes, matching names regardless of case, and a backslash-escaped quote inside a value
  // does not end it. A bare number value is masked too. Form and query values are masked up to the
  // next &, ; or space. Names must match whole, so bypass and compass stay untouched.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n",
            "Authorization: [REDACTED]\r\nAccept: */*\r\n"},
           {"Proxy-Authorization: Bearer x\nCookie: a=b; c=d\nSet-Cookie: s=1; Path=/\n",
            "Proxy-Authorization: [REDACTED]\nCookie: [REDACTED]\nSet-Cookie: [REDACTED]\n"},
           {R"({"Authorization":"Basic x","Accept":"*/*","cookie":"a=b"})",
            R"({"Authorization":"[REDACTED]","Accept":"*/*","cookie":"[REDACTED]"})"},
           {R"({"body":"{\"user\":\"u\",\"password\":\"p\\\"w\"}"})",
            R"({"body":"{\"user\":\"u\",\"password\":\"[REDACTED]\"}"})"},
           {R"({"api_token": 12345, "n": 1})", R"({"api_token": [REDACTED], "n": 1})"},
           {"user=a&password=hunter2&x=1\n", "user=a&password=[REDACTED]&x=1\n"},
           // An authorization code is a credential until spent; a state is not.
           {"GET /cb?code=1&state=s&access_token=abc HTTP/1.1",
            "GET /cb?code=[REDACTED]&state=s&access_token=[REDACTED] HTTP/1.1"},
           {"pwd=1;pin=2 pass=3", "pwd=[REDACTED];pin=[REDACTED] pass=[REDACTED]"},
           {"nothing secret here: user=bob\n", "nothing secret here: user=bob\n"},
           {"bypass=1&compass=2", "bypass=1&compass=2"},
       }) {
    EXPECT_EQ(MaskRecord(in), want) << in;
  }
}

// The fields that quote the request carry the same secrets as the record:
// they are masked alike, and the rest of what a rule saw stays readable.
TEST(MaskEvent, FieldsAndRecordOfANativeRecord) {
  const std::string record =
      "---m1---A--\n[15/Dec/2026:11:59:22 +0000] tx-1 127.0.0.1 1 127.0.0.1 80\n"
      "---m1---B--\nPOST /login?password=uri-pw&next=/ HTTP/1.1\nHost: shop.example\n"
      "Cookie: sid=ck-77\nContent-Type: multipart/form-data; boundary=XB\n\n"
      "---m1---C--\n--XB\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n"
      "mp-pw\r\n--XB\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n<script>\r\n--XB--\r\n\n"
      "---m1---F--\nHTTP/1.1 403\n\n"
      "---m1---H--\nModSecurity: Access denied with code 403 (phase 2). Matched \"Operator "
      "`Rx' with parameter `ck' against variable `REQUEST_COOKIES:sid' (Value: `ck-77' ) "
      "[file \"/r.conf\"] [line \"3\"] [id \"1002\"] [msg \"cookie attack\"] "
      "[data \"Matched Data: ck-77 found within REQUEST_COOKIES:sid: ck-77\"] [severity \"2\"] "
      "[uri \"/login\"] [unique_id \"tx-1\"]\n"
      "ModSecurity: Warning. Matched \"Operator `Rx' with parameter `script' against variable "
      "`ARGS:q' (Value: `<script>' ) [id \"1003\"] [msg \"xss\"] "
      "[data \"Matched Data: <script> found within ARGS:q: <script>\"] [severity \"2\"]\n\n"
      "---m1---Z--\n";
  auto r = Parse(record);
  ASSERT_EQ(r.Events.size(), 1u);
  const Event& e = r.Events[0];
  // The query's password value is masked in the URI field, while the parameter after it stays.
  EXPECT_EQ(e.URI, "/login?password=[REDACTED]&next=/");
  ASSERT_EQ(e.RuleHits.size(), 2u);
  // The data of the rule that matched the cookie loses the cookie value in both places it is
  // quoted. The data of the script rule quotes no credential and stays whole.
  EXPECT_EQ(e.RuleHits[0].Data,
            "Matched Data: [REDACTED] found within REQUEST_COOKIES:sid: [REDACTED]");
  EXPECT_EQ(e.RuleHits[1].Data, "Matched Data: <script> found within ARGS:q: <script>");
  // The encoded event adds every field to the search, so none of the three secrets may survive in
  // the raw copy or in any field.
  std::string all = Raw(e) + EncodeEvent(e).value();
  for (const char* secret : {"uri-pw", "ck-77", "mp-pw"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
  // In the multipart body only the value of the part named password is masked. The part's boundary
  // and the other part stay readable.
  EXPECT_THAT(Raw(e), HasSubstr("name=\"password\"\r\n\r\n[REDACTED]\r\n--XB\r\n"));
  EXPECT_THAT(Raw(e), HasSubstr("name=\"q\"\r\n\r\n<script>\r\n"));
  EXPECT_THAT(Raw(e), HasSubstr("(Value: `[REDACTED]' )"));
  EXPECT_THAT(Raw(e), HasSubstr("(Value: `<script>' )"));
  // The hash is taken over the unmasked bytes, so event ids stay tied to what the log holds.
  EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(record)) << "ids follow the record as logged";
}

TEST(EventJSON, KeysInOrderEmptyOnesLeftOutAndRoundTrip) {
  Event e;
  e.EventID = "id";
  e.TransactionID = "tx";
  e.OccurredAt = parseFlexibleTime("2026-12-13T19:06:55.5Z");
  e.ParserVersion = "modsecurityaudit/1";
  e.Format = "native";
  e.Status = 403;
  e.Action = "blocked";
  // The fields in the order the initializer takes them: rule id, message, severity, tags, two
  // empty strings, a line of 0 and false. The empty ones must be left out of the JSON.
  e.RuleHits = {{"1", "m", 2, {"t"}, "", "", 0, false}};
  e.Tags = {"t"};
  e.RawSHA256 = "h";
  e.RawBytes = 10;
  auto text = EncodeEvent(e);
  ASSERT_TRUE(text.has_value());
  // Keys appear in a fixed order. Empty strings and zero numbers are left out, but raw_truncated
  // is written even when false.
  EXPECT_EQ(
      *text,
      R"({"event_id":"id","transaction_id":"tx","occurred_at":"2026-12-13T19:06:55.5Z",)"
      R"("parser_version":"modsecurityaudit/1","format":"native","status":403,)"
      R"("action":"blocked","rule_hits":[{"rule_id":"1","message":"m","severity":2,)"
      R"("tags":["t"]}],"tags":["t"],"raw_sha256":"h","raw_bytes":10,"raw_truncated":false})");
  // Encoding the decoded event must give the same text again, so no field is lost or reordered on
  // the way back.
  auto back = DecodeEvent(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(EncodeEvent(*back).value(), *text);
  // Empty text, an array, a wrong type for the id, and objects lacking fields the decoder requires
  // are all rejected.
  for (const char* bad : {"", "[]", "{\"event_id\":\"x\"}", "{\"event_id\":1}",
                          R"({"occurred_at":"2026-12-13T19:06:55Z"})"}) {
    EXPECT_FALSE(DecodeEvent(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nv::modsecurityaudit
