// Everything the panels group requests by, derived from one parsed record:
// browser and operating system, static assets, referring sites, campaigns,
// content types, TLS, country and autonomous system, hour and visitor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "webstats/counters/record.h"

struct MMDB_s;

namespace nv::webstats {

// (family, version); both empty for an empty user agent.
std::pair<std::string, std::string> ParseBrowser(std::string_view ua);
std::pair<std::string, std::string> ParseOS(std::string_view ua);
// "" without a family, else the family and, with a version, its major part.
std::string BrowserKey(std::string_view family, std::string_view version);
std::string OSKey(std::string_view family, std::string_view version);
// Whether a version is kept in a key: digits and dots (a short major part)
// or "10+"; anything else a user agent writes there is dropped.
bool IsVersionShape(std::string_view version);
// Whether a browsers or os panel key is one this file builds: a family,
// alone or with a major version of that shape.
bool IsAgentKey(std::string_view key);
// "120.0.6099.71" -> "120"; "10+" stays.
std::string MajorVersion(std::string_view version);
// The text right after the first token found (ASCII case-insensitive), up
// to a blank, "(", ")", ",", "/" or ";".
std::string TokenVersion(std::string_view ua, std::initializer_list<std::string_view> tokens);

bool IsStatic(std::string_view path);
std::string ReferringSite(std::string_view referrer);
std::string UTMCampaign(std::string_view query);
std::string NormalizeMIME(std::string_view content_type);
std::string TLSKey(std::string_view protocol, std::string_view cipher);
// "YYYY-MM-DD" of t in UTC; "" for kNoTime.
std::string DayKey(TimePoint t);

// IPv4 (and IPv4-mapped) addresses keep their /24, other IPv6 their /64;
// a port is dropped; text that is no address comes back unchanged.
std::string AnonymizeIP(std::string_view addr);

// "<addr>|<user agent>|YYYY-MM-DD", empty without a client address.
std::string VisitorKey(const Record& r);

struct GeoResult {
  std::string Country;
  uint32_t ASN = 0;
  std::string ASNOrg;

  std::string CountryKey() const;
  std::string ASNKey() const;
};

// The node's MaxMind databases (a city or country database and an ASN one),
// either of which may be missing. Lookups and Close may run on different
// tasks.
class GeoDB {
 public:
  GeoDB() = default;
  ~GeoDB();
  GeoDB(const GeoDB&) = delete;
  GeoDB& operator=(const GeoDB&) = delete;

  GeoResult Lookup(std::string_view addr) const;
  Status Close();
  bool HasCity() const;
  bool HasASN() const;

 private:
  friend Status OpenGeoInto(GeoDB* db, const std::string& city, const std::string& asn);
  mutable std::shared_mutex mu_;  // guards city_ and asn_
  MMDB_s* city_ = nullptr;
  MMDB_s* asn_ = nullptr;
};

// Opens whatever of the two databases it can into *db (which must be fresh);
// the error is the city database's, else the ASN database's.
Status OpenGeoInto(GeoDB* db, const std::string& city_path, const std::string& asn_path);

// A usable GeoDB always, and whether both databases that were named opened.
struct OpenedGeo {
  std::unique_ptr<GeoDB> db;
  Status opened;  // the first opening error, if any
};
OpenedGeo OpenGeo(const std::string& city_path, const std::string& asn_path);

// The observation of one record, with the geo lookup against geo (may be null).
Observation BuildObservation(const Record& r, const GeoDB* geo);
// The same into *out, reusing its strings' storage.
void BuildObservationInto(const Record& r, const GeoDB* geo, Observation* out);

}  // namespace nv::webstats
