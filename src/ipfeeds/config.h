// What the bot allow-list and threat-intelligence block-list feeds share: the
// shape of their bundle section and the operations over it. Each package
// instantiates these templates with its own traits; the twins differ only in
// what their traits say.
//
// A Traits type provides:
//   using Entry                      one feed entry of the section
//   kPackage, kSection, kEntryRecord the package word, bundle key and entry's record name
//   DecodeEntry(reader, Entry*)      reads one entry's members
//   Retain(Entry&) -> std::string    normalises the entry; its key, or "" to drop it
//   Key(const Entry&)                the feed's id or type
//   EntryEnabled(const Entry&)
//   FingerprintPart(const Entry&)    the entry's part of the fingerprint
//   SetName(key, family)             the kernel set that holds the feed
//   DefaultBaseURL()                 the base URL when the section gives none
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace nv::ipfeeds {

template <typename Traits>
struct Config {
  bool Enabled = false;
  std::string BaseURL;
  std::int64_t SyncIntervalMinutes = 0;
  std::vector<typename Traits::Entry> Feeds;
};

inline constexpr int kDefaultIntervalMinutes = 60;
inline constexpr int kMinIntervalMinutes = 5;
inline constexpr int kMaxIntervalMinutes = 1440;

// Surrounding white space and every trailing "/" removed.
std::string TrimBaseURL(std::string_view url);

// The section of a bundle document; nullopt when it has none (or null).
template <typename Traits>
Result<std::optional<Config<Traits>>> ParseDocument(const json::Json& doc) {
  const auto fail = [](const Error& e) {
    return Fail(Wrap(e, "{}: parse bundle", Traits::kPackage));
  };
  json::ObjectReader top(doc, "bundle");
  if (auto st = top.Check(); !st) return fail(st.error());
  const json::Json* section = top.Find(Traits::kSection);
  if (section == nullptr) return std::optional<Config<Traits>>();

  Config<Traits> c;
  std::vector<typename Traits::Entry> raw;
  json::ObjectReader r(*section, "Config", std::string(Traits::kSection));
  if (auto st = r.Check(); !st) return fail(st.error());
  if (auto st = r.Get("enable", &c.Enabled); !st) return fail(st.error());
  if (auto st = r.Get("base_url", &c.BaseURL); !st) return fail(st.error());
  if (auto st = r.Get("sync_interval_minutes", &c.SyncIntervalMinutes); !st) {
    return fail(st.error());
  }
  auto st = r.GetObjects("feeds", Traits::kEntryRecord,
                         [&](std::size_t, const json::ObjectReader& er) -> Status {
                           typename Traits::Entry e;
                           if (auto s = Traits::DecodeEntry(er, &e); !s) return s;
                           raw.push_back(std::move(e));
                           return {};
                         });
  if (!st) return fail(st.error());

  // A disabled entry counts as seen: a later one with the same key is
  // dropped even when enabled. Two keys that would share kernel sets are
  // refused the same way, or one feed would silently overwrite the other.
  std::set<std::string> keys, sets;
  for (auto& e : raw) {
    std::string key = Traits::Retain(e);
    if (key.empty() || keys.contains(key)) continue;
    std::string set = Traits::SetName(key, "v4");
    if (sets.contains(set)) continue;
    keys.insert(key);
    sets.insert(std::move(set));
    c.Feeds.push_back(std::move(e));
  }
  c.SyncIntervalMinutes = std::max<std::int64_t>(c.SyncIntervalMinutes, 0);
  return std::optional<Config<Traits>>(std::move(c));
}

template <typename Traits>
Result<std::optional<Config<Traits>>> Parse(std::string_view bundle) {
  if (bundle.empty()) return std::optional<Config<Traits>>();
  auto doc = json::Parse(bundle);
  if (!doc) return Fail(Wrap(doc.error(), "{}: parse bundle", Traits::kPackage));
  return ParseDocument<Traits>(*doc);
}

template <typename Traits>
std::string ResolvedBaseURL(const std::optional<Config<Traits>>& c) {
  std::string base = c ? TrimBaseURL(c->BaseURL) : std::string();
  if (base.empty()) base = Traits::DefaultBaseURL();
  return base;
}

// Whole minutes between periodic syncs.
template <typename Traits>
int ResolvedInterval(const std::optional<Config<Traits>>& c) {
  if (!c || c->SyncIntervalMinutes <= 0) return kDefaultIntervalMinutes;
  return static_cast<int>(
      std::clamp<std::int64_t>(c->SyncIntervalMinutes, kMinIntervalMinutes, kMaxIntervalMinutes));
}

// The keys of the enabled feeds in section order; none when the section is
// absent or off.
template <typename Traits>
std::vector<std::string> EnabledKeys(const std::optional<Config<Traits>>& c) {
  std::vector<std::string> out;
  if (!c || !c->Enabled) return out;
  std::set<std::string> seen;
  for (typename Traits::Entry e : c->Feeds) {
    std::string key = Traits::Retain(e);
    if (key.empty() || !Traits::EntryEnabled(e) || !seen.insert(key).second) continue;
    out.push_back(std::move(key));
  }
  return out;
}

// Detects a change of the section; "" for none.
template <typename Traits>
std::string ConfigFingerprint(const std::optional<Config<Traits>>& c) {
  if (!c) return "";
  std::string fp = fmt::format("enable={}&base={}&interval={}", c->Enabled, ResolvedBaseURL(c),
                               ResolvedInterval(c));
  for (const auto& e : c->Feeds) fp += Traits::FingerprintPart(e);
  return fp;
}

}  // namespace nv::ipfeeds
