// The threat-intelligence block-list feeds: the bundle's "cti_feeds" section
// and the names derived from it. Their sets are dropped by the firewall.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipfeeds/config.h"
#include "ipfeeds/feed_meta.h"
#include "setnames/names.h"

namespace nv::ctifeeds {

struct FeedConfig {
  std::string Type;
  bool Enabled = false;
};

// The feed types the public feed service publishes, in its order.
inline constexpr std::array<std::string_view, 16> kKnownTypes = {
    "blacklist",
    "brute-force",
    "ids-alert",
    "scanner",
    "ddos",
    "spam",
    "malware-distribution",
    "exploit",
    "infected-system",
    "c2-server",
    "unauthorized-use-of-resources",
    "other",
    "undetermined",
    "phishing",
    "information-disclosure",
    "system-compromise",
};

// The default base URL of the public feed service: the agent's setting
// NV_CTI_BASE_URL (trimmed, no trailing "/"); no built-in value.
inline constexpr const char* kBaseURLEnv = "NV_CTI_BASE_URL";
std::string DefaultBaseURL();

// What the threat-intelligence twin says to the shared feed code.
struct Traits {
  using Entry = FeedConfig;
  static constexpr std::string_view kPackage = "ctifeeds";
  static constexpr std::string_view kSection = "cti_feeds";
  static constexpr std::string_view kEntryRecord = "FeedConfig";
  static Status DecodeEntry(const json::ObjectReader& r, Entry* e);
  static std::string Retain(Entry& e);
  static const std::string& Key(const Entry& e) { return e.Type; }
  static bool EntryEnabled(const Entry& e) { return e.Enabled; }
  static std::string FingerprintPart(const Entry& e);
  static std::string SetName(std::string_view type, std::string_view family);
  static std::string DefaultBaseURL() { return ctifeeds::DefaultBaseURL(); }
};

using Config = ipfeeds::Config<Traits>;
using FeedMeta = ipfeeds::FeedMeta;

// The "cti_feeds" section of a bundle document; nullopt without one.
inline constexpr auto Parse = &ipfeeds::Parse<Traits>;
inline constexpr auto ParseDocument = &ipfeeds::ParseDocument<Traits>;

// The section's base URL, trimmed, else DefaultBaseURL().
inline constexpr auto ResolvedBaseURL = &ipfeeds::ResolvedBaseURL<Traits>;
inline constexpr auto ResolvedInterval = &ipfeeds::ResolvedInterval<Traits>;
inline constexpr auto EnabledTypes = &ipfeeds::EnabledKeys<Traits>;

// One of kKnownTypes exactly (letter case included) once trimmed.
bool IsKnownType(std::string_view type);

// "nv_cti_<type with '-' and '.' as '_'>_<family>", shortened with a hash
// when ipset could not hold it.
inline std::string SetName(std::string_view type, std::string_view family) {
  return setnames::CTISetName(type, family);
}

inline constexpr auto ConfigFingerprint = &ipfeeds::ConfigFingerprint<Traits>;

}  // namespace nv::ctifeeds
