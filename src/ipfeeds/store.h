// The feed cache: the last downloaded lists of every feed and its status
// record, so the kernel sets can be refilled without a download (after a
// reboot, a firewall apply, or a "not modified" answer).
//
// Buckets: "_meta" (feed -> FeedMeta JSON), "<feed>|v4" and "<feed>|v6"
// (one key per entry, value 0x01), and "_loaded" (feed -> the kernel's boot
// id once the feed's current lists reached the kernel), which lets an
// unchanged feed be checked without listing its kernel sets: listing a set
// of 200,000 entries takes seconds.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "bucketstore/bucketstore.h"
#include "ipfeeds/feed_lists.h"
#include "ipfeeds/feed_meta.h"

namespace nv::ipfeeds {

class Store {
 public:
  // package starts every message ("botfeeds").
  Store(std::unique_ptr<bucketstore::BucketStore> db, std::string package, const Clock& clock);

  // Creates dir (0755) and opens db_path (0600), waiting at most lock_wait
  // of clock for its lock.
  static Result<std::unique_ptr<Store>> Open(
      const std::string& dir, const std::string& db_path, std::string package, const Clock& clock,
      std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

  // Waits for a running operation, then closes; later calls find no store.
  void Close();

  // After a full download: both lists and a fresh record, in one
  // transaction. The feed counts as not loaded until MarkLoaded.
  Status ReplaceFeed(const std::string& id, const FeedLists& lists, const std::string& etag);
  // After a "not modified" answer: etag_matched, a new time, no last_error;
  // the entity tag replaced only by a non-empty one.
  Status TouchUnmodified(const std::string& id, const std::string& etag);
  // After a failed sync: last_error set, etag_matched dropped, the rest kept.
  Status SetLastError(const std::string& id, const std::string& message);
  // Records that the kernel (marker: its boot id) holds the feed's cached lists.
  Status MarkLoaded(const std::string& id, const std::string& marker);

  std::optional<FeedMeta> Meta(const std::string& id);
  // Every record in key order; an undecodable one is left out.
  std::vector<FeedMeta> AllMeta();
  // The first cached entry of a family ("v4" or "v6") in byte order.
  std::optional<std::string> FirstIP(const std::string& id, std::string_view family);
  // Both lists, normalised (numeric order) in the given form; a key that is
  // no address or network is passed over.
  Result<FeedLists> LoadAll(const std::string& id, EntryForm form);
  // The marker of the last MarkLoaded since the last ReplaceFeed; "" when none.
  std::string LoadedMarker(const std::string& id);

 private:
  Error NotOpen() const;
  std::string Now() const;
  // Decodes the stored record over *m; false when there is none.
  static bool ReadMeta(bucketstore::Tx& tx, const std::string& id, FeedMeta* m);
  // Reads the record over `start`, lets edit change it, and writes it back.
  Status EditMeta(const std::string& id, FeedMeta start,
                  const std::function<void(FeedMeta&)>& edit);

  std::shared_mutex open_mu_;  // guards db_: shared for operations, exclusive for Close
  std::unique_ptr<bucketstore::BucketStore> db_;
  std::string package_;
  const Clock& clock_;
};

// "<id>|<family>"
std::string BucketName(std::string_view id, std::string_view family);

}  // namespace nv::ipfeeds
