#include "ctifeeds/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace nv::ctifeeds {

std::string DefaultBaseURL() { return ipfeeds::TrimBaseURL(Getenv(kBaseURLEnv)); }

Status Traits::DecodeEntry(const json::ObjectReader& r, Entry* e) {
  if (auto st = r.Get("type", &e->Type); !st) return st;
  return r.Get("enable", &e->Enabled);
}

std::string Traits::Retain(Entry& e) {
  e.Type = std::string(TrimSpace(e.Type));
  return IsKnownType(e.Type) ? e.Type : "";
}

std::string Traits::FingerprintPart(const Entry& e) {
  return fmt::format("&{}={}", e.Type, e.Enabled);
}

std::string Traits::SetName(std::string_view type, std::string_view family) {
  return ctifeeds::SetName(type, family);
}

bool IsKnownType(std::string_view type) {
  std::string_view t = TrimSpace(type);
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), t) != kKnownTypes.end();
}

}  // namespace nv::ctifeeds
