// The bot allow-list feeds: the bundle's "bot_feeds" section and the names
// derived from it. Bot sets always accept; the firewall declares them ahead
// of its blocking rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipfeeds/config.h"
#include "ipfeeds/feed_meta.h"
#include "setnames/names.h"

namespace nv::botfeeds {

struct ServiceConfig {
  std::string ID;
  bool Enabled = false;
  std::string Action;  // carried and fingerprinted only; "allow" after parsing
};

// What the bot twin says to the shared feed code.
struct Traits {
  using Entry = ServiceConfig;
  static constexpr std::string_view kPackage = "botfeeds";
  static constexpr std::string_view kSection = "bot_feeds";
  static constexpr std::string_view kEntryRecord = "ServiceConfig";
  static Status DecodeEntry(const json::ObjectReader& r, Entry* e);
  static std::string Retain(Entry& e);
  static const std::string& Key(const Entry& e) { return e.ID; }
  static bool EntryEnabled(const Entry& e) { return e.Enabled; }
  static std::string FingerprintPart(const Entry& e);
  static std::string SetName(std::string_view id, std::string_view family);
  // The syncer falls back to the control plane's own address instead.
  static std::string DefaultBaseURL() { return ""; }
};

using Config = ipfeeds::Config<Traits>;
using FeedMeta = ipfeeds::FeedMeta;

// The "bot_feeds" section of a bundle document; nullopt without one.
inline constexpr auto Parse = &ipfeeds::Parse<Traits>;
inline constexpr auto ParseDocument = &ipfeeds::ParseDocument<Traits>;

// The section's own base URL, trimmed; "" when it gives none.
inline constexpr auto ResolvedBaseURL = &ipfeeds::ResolvedBaseURL<Traits>;
inline constexpr auto ResolvedInterval = &ipfeeds::ResolvedInterval<Traits>;
inline constexpr auto EnabledServices = &ipfeeds::EnabledKeys<Traits>;

// A well-formed feed id: 1 to 64 letters, digits, space, ".", "_", "+", "-",
// the first a letter or digit, after surrounding white space is removed. A
// "/" or ".." is refused: the id becomes a path segment of a request the node
// signs with its own certificate, and must not reach other paths.
bool IsKnownService(std::string_view id);

// The id as a set-name stem: lower case, runs of anything but a-z and 0-9 as
// one "_", no "_" at either end, at most 40 characters, "unknown" when empty.
inline std::string SanitizeID(std::string_view id) { return setnames::SanitizeBotID(id); }

// "nv_bot_<SanitizeID(id)>_<family>" (family "v4" or "v6"), shortened with a
// hash when ipset could not hold it.
inline std::string SetName(std::string_view id, std::string_view family) {
  return setnames::BotSetName(id, family);
}

inline constexpr auto ConfigFingerprint = &ipfeeds::ConfigFingerprint<Traits>;

}  // namespace nv::botfeeds
