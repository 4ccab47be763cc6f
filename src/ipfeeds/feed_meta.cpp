#include "ipfeeds/feed_meta.h"

namespace nv::ipfeeds {

json::OrderedJson MetaJSON(const FeedMeta& m) {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = m.Type;
  j["enabled"] = m.Enabled;
  j["count_v4"] = m.CountV4;
  j["count_v6"] = m.CountV6;
  if (!m.ETag.empty()) j["etag"] = m.ETag;
  if (!m.LastSyncedAt.empty()) j["last_synced_at"] = m.LastSyncedAt;
  if (m.ETagMatched) j["etag_matched"] = true;
  if (!m.LastError.empty()) j["last_error"] = m.LastError;
  return j;
}

Result<std::string> EncodeMeta(const FeedMeta& m) { return json::Encode(MetaJSON(m)); }

Status DecodeMetaOver(std::string_view text, FeedMeta* m) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  json::ObjectReader r(*doc, "FeedMeta");
  if (auto st = r.Check(); !st) return st;
  for (auto st : {r.Get("type", &m->Type), r.Get("enabled", &m->Enabled),
                  r.Get("count_v4", &m->CountV4), r.Get("count_v6", &m->CountV6),
                  r.Get("etag", &m->ETag), r.Get("last_synced_at", &m->LastSyncedAt),
                  r.Get("etag_matched", &m->ETagMatched), r.Get("last_error", &m->LastError)}) {
    if (!st) return st;
  }
  return {};
}

}  // namespace nv::ipfeeds
