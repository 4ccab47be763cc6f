/*
 * Tests the helpers that turn one parsed record into panel keys. They cover browser and OS keys
 * from the user agent, address anonymizing and visitor keys, and static paths, referring sites,
 * campaigns, content types and TLS. The GeoTest fixture writes a small city database and an ASN
 * database into a temporary directory before each of its tests. Those tests open the databases
 * through OpenGeo, look addresses up, and build observations from lines parsed by the json parser.
 * The last test checks that BuildObservationInto on one reused Observation gives what
 * BuildObservation gives on a fresh one.
 */
#include "webstats/ingest/enrich.h"

#include <gtest/gtest.h>

#include "testing/mmdb/mmdb_writer.h"
#include "testing/temp_root.h"
#include "webstats/counters/hll.h"
#include "webstats/ingest/parser.h"

namespace nv::webstats {
namespace {

namespace mmdb = nv::testing::mmdb;

// Each row gives the expected browser and OS keys for one agent. A crawler groups under Crawlers,
// text that no rule matches gives Unknown for both keys, and a blank or empty agent gives two
// empty keys. Windows NT 6.1 keys as Windows 6 because only the major part of the version is kept.
TEST(EnrichTest, BrowserAndOSKeys) {
  struct Case {
    const char* ua;
    const char* browser;
    const char* os;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
       "Edge 120", "Windows 10+"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/119.0 Safari/537.36 OPR/105.0",
       "Opera 105", "Windows 10+"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chromium/118.0 Chrome/118.0 "
       "Safari/537.36",
       "Chromium 118", "Linux"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
       "Safari 17", "iOS 17"},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", "MSIE 11", "Windows 6"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7; rv:121.0) Gecko/20100101 Firefox/121.0",
       "Firefox 121", "macOS 10"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0.6099.71 Mobile",
       "Chrome 120", "Android 14"},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Crawlers",
       "Unknown"},
      {"curl/8.1.2", "curl 8", "Unknown"},
      {"Wget/1.21.3 (linux-gnu)", "wget 1", "Linux"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
       "Chrome 120", "Chrome OS"},
      {"something odd", "Unknown", "Unknown"},
      {"  ", "", ""},
      {"", "", ""},
      // Case-insensitive tokens; non-ASCII before the token does not shift
      // where the version is read.
      {"\xC3\xA9\xC3\xA9 mozilla edg/99.1", "Edge 99", "Unknown"},
      {"Mozilla/5.0 (FreeBSD amd64) Firefox/115.0", "Firefox 115", "FreeBSD"},
  };
  // ParseBrowser and ParseOS each run on the raw agent, and their pairs go through the key
  // builders; the agent is streamed so a failing row names itself.
  for (const auto& c : cases) {
    auto [bf, bv] = ParseBrowser(c.ua);
    auto [of, ov] = ParseOS(c.ua);
    EXPECT_EQ(BrowserKey(bf, bv), c.browser) << c.ua;
    EXPECT_EQ(OSKey(of, ov), c.os) << c.ua;
  }
  // Blanks are trimmed and everything after the first dot goes; ".5" has no major part and comes
  // back unchanged, and "10+" keeps its plus.
  EXPECT_EQ(MajorVersion(" 120.0.6099.71 "), "120");
  EXPECT_EQ(MajorVersion(".5"), ".5");
  EXPECT_EQ(MajorVersion("10+"), "10+");
}

// Observations remember the keys of agents and referrers they met: many
// different ones (more than are kept) between two of the same must not mix
// them up.
TEST(EnrichTest, ObservationKeysAcrossManyAgentsAndReferrers) {
  const std::string chrome =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.6099.71 Safari/537.36";
  Record r;
  // Gives the record a fixed time (50 years of 365 days past the clock's epoch); only the agent
  // and the referrer change in the loop.
  r.Time = TimePoint(std::chrono::hours(24 * 365 * 50));
  for (int i = 0; i < 5000; ++i) {
    // Odd rows each carry a different major version and host, so 2500 distinct agents and
    // referrers pass between the even rows, which repeat the same agent and referrer.
    r.UserAgent = i % 2 == 0 ? chrome : "Firefox/" + std::to_string(i) + ".0 (Linux)";
    r.Referer =
        i % 2 == 0 ? "https://Ref.Example:8443/a?b" : "http://s" + std::to_string(i) + ".test/";
    // With no geo database, only the agent, referrer and time keys matter here.
    Observation o = BuildObservation(r, nullptr);
    if (i % 2 == 0) {
      ASSERT_EQ(o.browser, "Chrome 120") << i;
      ASSERT_EQ(o.os, "Windows 10+") << i;
      // The referring site keeps the port and lowercases the host; scheme, path and query are
      // dropped.
      ASSERT_EQ(o.refSite, "ref.example:8443") << i;
    } else {
      ASSERT_EQ(o.browser, "Firefox " + std::to_string(i)) << i;
      ASSERT_EQ(o.os, "Linux") << i;
      ASSERT_EQ(o.refSite, "s" + std::to_string(i) + ".test") << i;
    }
  }
  // Emptied fields must give empty keys and not the last one remembered.
  r.UserAgent.clear();
  r.Referer.clear();
  Observation empty = BuildObservation(r, nullptr);
  EXPECT_EQ(empty.browser, "");
  EXPECT_EQ(empty.os, "");
  EXPECT_EQ(empty.refSite, "");
}

// An IPv4 address with a port loses the port, and its last octet becomes 0. A bracketed IPv6
// address with a port loses both, and only its first four groups stay. An IPv4-mapped address
// comes back as plain IPv4.
TEST(EnrichTest, AnonymizeIP) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"203.0.113.77", "203.0.113.0"},
      {"203.0.113.77:8080", "203.0.113.0"},
      {"::ffff:198.51.100.9", "198.51.100.0"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"[2001:db8::1]:443", "2001:db8::"},
      {"2001:0:0:1:ffff::1", "2001:0:0:1::"},
      {"not-an-ip", "not-an-ip"},
      {"-", "-"},
      {"", ""},
  };
  // Text that is no address, "-", and an empty string all come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(AnonymizeIP(c.in), c.want) << c.in;
}

TEST(EnrichTest, VisitorKey) {
  Record r;
  // An empty address and "-" both count as no client address, so the key is empty whatever the
  // agent.
  EXPECT_EQ(VisitorKey(r), "");
  r.RemoteAddr = "-";
  EXPECT_EQ(VisitorKey(r), "");
  r.RemoteAddr = "192.0.2.0";
  r.UserAgent = "UA";
  // One second before midnight UTC must still key to that same day.
  r.Time = TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 1) +
                     std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59));
  EXPECT_EQ(VisitorKey(r), "192.0.2.0|UA|2024-03-01");
}

// The extension of the last path segment decides, in any case, and a trailing slash is ignored. A
// dot with nothing after it, a dot-file name, an unknown or very long extension, or a segment like
// ".." after the file all give false.
TEST(EnrichTest, IsStatic) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/assets/app.CSS", true},
      {"/a/../b/font.woff2", true},
      {"/.js", true},
      {"img.webp", true},
      {"/assets.css/index", false},
      {"/file.", false},
      {"/", false},
      {"/x.php", false},
      {"/a/b.tar.gz", true},
      {"/a.css/", true},
      {"//x//y.PNG", true},
      {"./z.js", true},
      {"/img.png/..", false},
      {"/a/.hidden", false},
      {"/a/x.superlongext", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStatic(c.path), c.want) << c.path;
  // The query string is not part of the path an observation tests.
  auto r = NewParser("json", false).ParseLine(R"({"uri":"/download?f=x.zip"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(BuildObservation(*r, nullptr).isStatic);
}

// Expectations: the scheme, user info and path are dropped, and the host is lowercased with its
// port kept. A relative path or a bare word stays as it is. "-", blanks, a non-numeric port, an
// empty host, a missing scheme or a host with a space all give "".
TEST(EnrichTest, ReferringSite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://News.Example.COM:8443/a/b?c", "news.example.com:8443"},
      {"Example.org/path/x", "example.org"},
      {"/relative/path", "/relative/path"},
      {"bare-host", "bare-host"},
      {"-", ""},
      {"  ", ""},
      {"http://user:pw@Host.example/x", "host.example"},
      {"user:PASS@Bare.example/x", "bare.example"},
      {"[REDACTED]@bare.example", "bare.example"},
      {"http://host:abc/x", ""},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"http:///nohost", ""},
      {"://x", ""},
      {"http://bad host/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReferringSite(c.in), c.want) << c.in;
}

// A campaign that decodes to blank falls back to the source, and a source-less query falls back to
// the medium. "+" decodes to a space, and the first duplicate wins. A bad percent escape, a value
// with ";", or a query without these names gives "".
TEST(EnrichTest, UTMCampaign) {
  struct Case {
    const char* q;
    const char* want;
  } cases[] = {
      {"utm_source=news&utm_campaign=%20", "news"},
      {"utm_campaign=spring;x=1", ""},
      {"utm_campaign=spring+sale&utm_source=x", "spring sale"},
      {"utm_medium=email", "email"},
      {"utm_campaign=a&utm_campaign=b", "a"},
      {"utm_campaign=%zz", ""},
      {"a=1&&b=2", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UTMCampaign(c.q), c.want) << c.q;
}

// The content type is trimmed and lowercased, and its parameters are dropped. The TLS key joins
// protocol and cipher with " / ", or uses whichever one is present. The ASN key is empty for ASN 0
// and otherwise "AS" plus the number, with the organization after a blank. The country is trimmed
// and uppercased.
TEST(EnrichTest, MIMEAndTLS) {
  EXPECT_EQ(NormalizeMIME(" Text/HTML; charset=utf-8"), "text/html");
  EXPECT_EQ(NormalizeMIME("-"), "");
  EXPECT_EQ(TLSKey("TLSv1.3", "TLS_AES_128_GCM_SHA256"), "TLSv1.3 / TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(TLSKey(" TLSv1.2 ", ""), "TLSv1.2");
  EXPECT_EQ(TLSKey("", "C"), "C");
  EXPECT_EQ(TLSKey("", ""), "");
  GeoResult g;
  EXPECT_EQ(g.ASNKey(), "");
  g.ASN = 64500;
  EXPECT_EQ(g.ASNKey(), "AS64500");
  g.ASNOrg = "Example Net";
  EXPECT_EQ(g.ASNKey(), "AS64500 Example Net");
  g.Country = " de ";
  EXPECT_EQ(g.CountryKey(), "DE");
}

class GeoTest : public ::testing::Test {
 protected:
  // The city database holds two ranges with a country and one range whose entry has only a city.
  // The ASN database splits one /24 into two /25s, and the second /25 has an empty organization.
  void SetUp() override {
    mmdb::Writer city("GeoIP2-City");
    ASSERT_TRUE(city.Insert("203.0.113.0/24", mmdb::CountryRecord("de")));
    ASSERT_TRUE(city.Insert("2001:db8::/32", mmdb::CountryRecord("FR")));
    ASSERT_TRUE(
        city.Insert("198.51.100.0/25", mmdb::Value::Map({{"city", mmdb::Value::String("x")}})));
    city_ = dir_.Sub("city.mmdb");
    ASSERT_TRUE(city.WriteFile(city_));
    mmdb::Writer asn("GeoLite2-ASN");
    ASSERT_TRUE(asn.Insert("203.0.113.0/25", mmdb::ASNRecord(64500, "Example Net")));
    ASSERT_TRUE(asn.Insert("203.0.113.128/25", mmdb::ASNRecord(64501, "")));
    asn_ = dir_.Sub("asn.mmdb");
    ASSERT_TRUE(asn.WriteFile(asn_));
  }
  nv::testing::TempDir dir_;
  std::string city_, asn_;
};

TEST_F(GeoTest, LookupsThroughBothDatabases) {
  // The ASN path is padded with blanks, so OpenGeo is expected to trim the paths it gets.
  OpenedGeo g = OpenGeo(city_, " " + asn_ + " ");
  ASSERT_TRUE(g.opened) << g.opened.error().message();
  struct Case {
    const char* addr;
    const char* country;
    const char* asn;
  } cases[] = {
      {"203.0.113.9", "DE", "AS64500 Example Net"},
      {"203.0.113.200:443", "DE", "AS64501"},
      {"[2001:db8::5]:8443", "FR", ""},
      {"2001:db8:ffff::1", "FR", ""},
      {"198.51.100.1", "", ""},  // an entry without a country
      {"192.0.2.1", "", ""},
      {"not an address", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Lookups must accept a port and brackets, and they give empty keys for an address outside
    // both databases or for text that is no address.
    GeoResult r = g.db->Lookup(c.addr);
    EXPECT_EQ(r.CountryKey(), c.country) << c.addr;
    EXPECT_EQ(r.ASNKey(), c.asn) << c.addr;
  }
  // After Close, a lookup gives empty keys rather than failing.
  ASSERT_TRUE(g.db->Close());
  EXPECT_EQ(g.db->Lookup("203.0.113.9").CountryKey(), "");
}

TEST_F(GeoTest, MissingCityStillOpensASN) {
  OpenedGeo g = OpenGeo(dir_.Sub("missing.mmdb"), asn_);
  ASSERT_FALSE(g.opened);
  // The failure names the missing file, but the ASN database that did open still answers lookups.
  EXPECT_NE(g.opened.error().message().find("missing.mmdb"), std::string::npos);
  EXPECT_FALSE(g.db->HasCity());
  EXPECT_EQ(g.db->Lookup("203.0.113.1").ASNKey(), "AS64500 Example Net");

  // A missing city file plus a junk ASN file: the error reported is the city's.
  std::string junk = dir_.Write("junk.mmdb", "not a database");
  OpenedGeo both = OpenGeo(dir_.Sub("missing.mmdb"), junk);
  ASSERT_FALSE(both.opened);
  EXPECT_NE(both.opened.error().message().find("missing.mmdb"),
            std::string::npos);  // city error wins
  // An empty path means that database was not named. So a bad ASN file alone still fails, and two
  // empty paths open without error and give empty lookups.
  OpenedGeo asn_only = OpenGeo("", junk);
  ASSERT_FALSE(asn_only.opened);
  OpenedGeo none = OpenGeo("", "");
  EXPECT_TRUE(none.opened);
  EXPECT_EQ(none.db->Lookup("203.0.113.1").CountryKey(), "");
}

TEST_F(GeoTest, ObservationOfARecord) {
  OpenedGeo g = OpenGeo(city_, asn_);
  ASSERT_TRUE(g.opened);
  Parser p = NewParser("json", false);
  auto r = p.ParseLine(
      R"({"ts":"2024-03-01T22:15:00+01:00","remote_addr":"203.0.113.9","uri":"/s/app.js?utm_source=mail",)"
      R"("status":404,"http_user_agent":"curl/8.1","http_referer":"https://Ref.example/x",)"
      R"("sent_http_content_type":"Text/CSS; x","ssl_protocol":"TLSv1.3","remote_user":"bob","upstream_cache_status":"MISS"})");
  ASSERT_TRUE(r);
  Observation o = BuildObservation(*r, g.db.get());
  EXPECT_EQ(o.rec, &*r);
  // The visitor key uses the full client address, the agent and the UTC day.
  EXPECT_EQ(o.visitorHash, HLLHash("203.0.113.9|curl/8.1|2024-03-01"));
  // Status 404 counts both as not found and as failed.
  EXPECT_TRUE(o.notFound);
  EXPECT_TRUE(o.failed);
  EXPECT_TRUE(o.isStatic);
  // 22:15 at +01:00 is 21:15 UTC, so the hour is 21.
  EXPECT_EQ(o.hour, 21);
  EXPECT_EQ(o.browser, "curl 8");
  EXPECT_EQ(o.os, "Unknown");
  EXPECT_EQ(o.country, "DE");
  EXPECT_EQ(o.asn, "AS64500 Example Net");
  EXPECT_EQ(o.referrer, "https://Ref.example/x");
  EXPECT_EQ(o.refSite, "ref.example");
  EXPECT_EQ(o.mime, "text/css");
  // With no cipher, the TLS key is the protocol alone.
  EXPECT_EQ(o.tls, "TLSv1.3");
  // The query has no campaign, so the source is used.
  EXPECT_EQ(o.utm, "mail");
  EXPECT_EQ(o.remoteUser, "bob");
  EXPECT_EQ(o.cacheStatus, "MISS");
  EXPECT_EQ(o.visitorDay, "2024-03-01");

  Record anon;
  anon.Status = 200;
  Observation e = BuildObservation(anon, nullptr);
  // A record with only a status 200 gives a zero visitor hash, is not failed, and has empty keys
  // and an empty day.
  EXPECT_EQ(e.visitorHash, 0u);
  EXPECT_FALSE(e.failed);
  EXPECT_EQ(e.browser, "");
  EXPECT_EQ(e.visitorDay, "");
}

TEST_F(GeoTest, ReusedObservationKeepsNothingOfTheLastRecord) {
  // The ingest fills one observation per chunk slot again and again: every
  // field must come from the new record, also where it has no value.
  OpenedGeo g = OpenGeo(city_, asn_);
  ASSERT_TRUE(g.opened);
  Parser p = NewParser("json", false);
  const char* lines[] = {
      (R"({"ts":"2024-03-01T22:15:00Z","remote_addr":"203.0.113.9","uri":"/s/app.js?utm_source=mail",)"
       R"("status":404,"http_user_agent":"curl/8.1","http_referer":"https://Ref.example/x",)"
       R"("sent_http_content_type":"Text/CSS","ssl_protocol":"TLSv1.3","ssl_cipher":"TLS_AES_128_GCM_SHA256",)"
       R"("remote_user":"bob","upstream_cache_status":"MISS"})"),
      // No time, referrer, type, TLS, user or cache status; an address
      // outside both databases.
      R"({"remote_addr":"192.0.2.1","uri":"/","status":200})",
      (R"({"ts":"2024-03-02T01:00:00Z","remote_addr":"2001:db8::1","uri":"/p","status":200,)"
       R"("ssl_cipher":"C","http_user_agent":"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"})"),
  };
  // Each pass runs once with the databases and once without, so country and ASN keys must also
  // clear when there is no lookup.
  for (const GeoDB* geo :
       {static_cast<const GeoDB*>(g.db.get()), static_cast<const GeoDB*>(nullptr)}) {
    Observation reused;
    std::vector<Record> records;
    for (const char* l : lines) {
      auto r = p.ParseLine(l);
      ASSERT_TRUE(r) << l;
      records.push_back(*r);
    }
    // Each line after every other, so each follows one with more values.
    for (int round = 0; round < 2; ++round) {
      for (const Record& r : records) {
        BuildObservationInto(r, geo, &reused);
        Observation fresh = BuildObservation(r, geo);
        // The reused observation must match a fresh one in its record pointer, flags and hour, and
        // in each of its string keys below.
        EXPECT_EQ(reused.rec, fresh.rec);
        EXPECT_EQ(reused.visitorHash, fresh.visitorHash);
        EXPECT_EQ(reused.notFound, fresh.notFound);
        EXPECT_EQ(reused.failed, fresh.failed);
        EXPECT_EQ(reused.isStatic, fresh.isStatic);
        EXPECT_EQ(reused.hour, fresh.hour);
        for (auto field :
             {&Observation::browser, &Observation::os, &Observation::country, &Observation::asn,
              &Observation::referrer, &Observation::refSite, &Observation::mime, &Observation::tls,
              &Observation::utm, &Observation::remoteUser, &Observation::cacheStatus,
              &Observation::visitorDay}) {
          EXPECT_EQ(reused.*field, fresh.*field) << r.URI;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nv::webstats
