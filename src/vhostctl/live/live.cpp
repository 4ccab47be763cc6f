/*
 * Encodes live snapshots as JSON and implements NopReader. The id and the collection time are
 * always written. Text, lists and the managed flag are written only when set, and the time goes
 * through model::FormatTime, so an unset time appears as the zero time. Map-keyed sites and
 * streams come out in key order.
 */
#include "vhostctl/live/live.h"

#include "vhostctl/model/model.h"

namespace nv::vhostctl::live {
namespace {

// Omits the key when the text is empty, so an empty hash or file is absent from the output instead
// of "".
void PutText(json::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutList(json::OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Result<Snapshot> NopReader::Read(const Context&) {
  Snapshot s;
  s.CollectedAt = clock_.Now();
  return s;
}

void to_json(json::OrderedJson& j, const SiteSnapshot& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  PutText(j, "hash", v.Hash);
  PutText(j, "file", v.File);
  PutList(j, "unknown_directives", v.UnknownDirectives);
  PutList(j, "server_names", v.ServerNames);
  // Written only when true; an unmanaged site has no "managed" key.
  if (v.Managed) j["managed"] = true;
}

void to_json(json::OrderedJson& j, const StreamSnapshot& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  PutText(j, "hash", v.Hash);
  PutText(j, "file", v.File);
}

void to_json(json::OrderedJson& j, const Snapshot& v) {
  j = json::OrderedJson::object();
  // An unset CollectedAt is written as "0001-01-01T00:00:00Z", not left out.
  j["collected_at"] = model::FormatTime(v.CollectedAt);
  if (!v.Sites.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    // Sites is a std::map, so the JSON object lists sites in sorted key order.
    for (const auto& [key, site] : v.Sites) m[key] = site;
    j["sites"] = std::move(m);
  }
  if (!v.Streams.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    for (const auto& [key, stream] : v.Streams) m[key] = stream;
    j["streams"] = std::move(m);
  }
  PutList(j, "unmanaged", v.Unmanaged);
}

}  // namespace nv::vhostctl::live
