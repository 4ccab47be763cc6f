/*
 * Persists each feed's entries and metadata in a bucketstore. Entries are keys in the "<id>|v4"
 * and "<id>|v6" buckets, the encoded metadata sits in "_meta" under the feed id, and "_loaded"
 * holds a per-feed marker. ReplaceFeed rewrites both family buckets and the meta record, and
 * blanks the marker, all inside one Update; MarkLoaded sets the marker later. The readers use View
 * transactions. Every operation holds open_mu_ shared, while Close takes it exclusively, so Close
 * waits for running calls; after Close, writes fail with NotOpen and reads come back empty.
 */
#include "ipfeeds/store.h"

#include <mutex>

#include "base/files.h"
#include "base/time.h"

namespace nv::ipfeeds {

namespace {

constexpr std::string_view kMeta = "_meta";
constexpr std::string_view kLoaded = "_loaded";
// The value stored under each entry key. Readers such as FirstIP and LoadAll look only at the
// keys.
constexpr std::string_view kPresent = "\x01";

}  // namespace

// For example, id "spam" and family "v4" give the bucket "spam|v4".
std::string BucketName(std::string_view id, std::string_view family) {
  return std::string(id) + "|" + std::string(family);
}

Store::Store(std::unique_ptr<bucketstore::BucketStore> db, std::string package, const Clock& clock)
    : db_(std::move(db)), package_(std::move(package)), clock_(clock) {}

// Creates dir with mode 0755 before opening the database at db_path, waiting up to lock_wait for
// its lock. Both errors are prefixed with package.
Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const std::string& db_path,
                                           std::string package, const Clock& clock,
                                           std::chrono::milliseconds lock_wait) {
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "{}: mkdir", package));
  auto db = bucketstore::Open(db_path, lock_wait, clock);
  if (!db) return Fail(Wrap(db.error(), "{}: open db", package));
  // Buckets exist while they hold keys, so "_meta" needs no creating.
  return std::make_unique<Store>(std::move(*db), std::move(package), clock);
}

void Store::Close() {
  std::unique_lock lk(open_mu_);
  db_.reset();
}

Error Store::NotOpen() const { return Errorf("{}: store not open", package_); }

std::string Store::Now() const { return FormatRFC3339(clock_.Now()); }

// Returns false when the key is absent or its value is empty, leaving m as given. Otherwise the
// record is decoded over m, so fields it lacks keep m's starting values.
bool Store::ReadMeta(bucketstore::Tx& tx, const std::string& id, FeedMeta* m) {
  auto v = tx.Get(kMeta, id);
  if (!v || !*v || (*v)->empty()) return false;
  // A record that does not decode in part still gives what did.
  (void)DecodeMetaOver(**v, m);
  return true;
}

Status Store::ReplaceFeed(const std::string& id, const FeedLists& lists, const std::string& etag) {
  std::shared_lock lk(open_mu_);
  if (!db_) return Fail(NotOpen());
  const std::string now = Now();
  return db_->Update([&](bucketstore::Tx& tx) -> Status {
    std::string key;
    auto put = [&](const std::string& bucket, const auto& list) -> Status {
      // Deleting the bucket first drops entries that are no longer in the feed; the loop then
      // re-adds the current ones. The first failing step's status is returned out of Update.
      if (auto st = tx.DeleteBucket(bucket); !st) return st;
      // The lists come in numeric order, which groups the keys by their
      // leading bytes: the index grows at a few places, not all over it.
      for (std::size_t i = 0; i < list.size(); ++i) {
        // key is cleared and refilled for each entry, reusing its buffer.
        key.clear();
        list.AppendText(i, key);
        if (auto st = tx.Put(bucket, key, kPresent); !st) return st;
      }
      return {};
    };
    if (auto st = put(BucketName(id, "v4"), lists.v4); !st) return st;
    if (auto st = put(BucketName(id, "v6"), lists.v6); !st) return st;
    // The record is built whole rather than edited, so fields not set here, such as LastError and
    // ETagMatched, take FeedMeta's defaults.
    FeedMeta m{.Type = id,
               .Enabled = true,
               .CountV4 = static_cast<std::int64_t>(lists.v4.size()),
               .CountV6 = static_cast<std::int64_t>(lists.v6.size()),
               .ETag = etag,
               .LastSyncedAt = now};
    auto text = EncodeMeta(m);
    if (!text) return Fail(text.error());
    if (auto st = tx.Put(kMeta, id, *text); !st) return st;
    // The kernel has not seen these lists yet.
    return tx.Put(kLoaded, id, "");
  });
}

// start supplies the values for a feed that has no record and for fields the record lacks. The
// read, the edit and the write happen inside one Update.
Status Store::EditMeta(const std::string& id, FeedMeta start,
                       const std::function<void(FeedMeta&)>& edit) {
  std::shared_lock lk(open_mu_);
  if (!db_) return Fail(NotOpen());
  return db_->Update([&](bucketstore::Tx& tx) -> Status {
    FeedMeta m = start;
    ReadMeta(tx, id, &m);
    edit(m);
    auto text = EncodeMeta(m);
    if (!text) return Fail(text.error());
    return tx.Put(kMeta, id, *text);
  });
}

// Records a sync in which the feed was unchanged. An empty etag keeps the stored one, and Enabled
// defaults to true only when no record exists yet.
Status Store::TouchUnmodified(const std::string& id, const std::string& etag) {
  const std::string now = Now();
  return EditMeta(id, FeedMeta{.Type = id, .Enabled = true}, [&](FeedMeta& m) {
    m.ETagMatched = true;
    m.LastError.clear();
    m.LastSyncedAt = now;
    if (!etag.empty()) m.ETag = etag;
  });
}

// Unlike TouchUnmodified, start does not set Enabled, so a feed without a record gets FeedMeta's
// default value for it.
Status Store::SetLastError(const std::string& id, const std::string& message) {
  return EditMeta(id, FeedMeta{.Type = id}, [&](FeedMeta& m) {
    m.LastError = message;
    m.ETagMatched = false;
  });
}

Status Store::MarkLoaded(const std::string& id, const std::string& marker) {
  std::shared_lock lk(open_mu_);
  if (!db_) return Fail(NotOpen());
  return db_->Update([&](bucketstore::Tx& tx) { return tx.Put(kLoaded, id, marker); });
}

// Returns "" when the store is closed, when the key is absent, and after ReplaceFeed has blanked
// it. A failed View also gives "".
std::string Store::LoadedMarker(const std::string& id) {
  std::shared_lock lk(open_mu_);
  if (!db_) return "";
  std::string marker;
  (void)db_->View([&](bucketstore::Tx& tx) -> Status {
    auto v = tx.Get(kLoaded, id);
    if (v && *v) marker = **v;
    return {};
  });
  return marker;
}

// Unlike ReadMeta, a record that fails to decode yields nullopt rather than a partial result.
std::optional<FeedMeta> Store::Meta(const std::string& id) {
  std::shared_lock lk(open_mu_);
  if (!db_) return std::nullopt;
  std::optional<FeedMeta> out;
  (void)db_->View([&](bucketstore::Tx& tx) -> Status {
    auto v = tx.Get(kMeta, id);
    if (!v || !*v || (*v)->empty()) return {};
    FeedMeta m;
    if (DecodeMetaOver(**v, &m)) out = std::move(m);
    return {};
  });
  return out;
}

// Records that fail to decode are skipped, and a record without a Type takes its key.
std::vector<FeedMeta> Store::AllMeta() {
  std::shared_lock lk(open_mu_);
  std::vector<FeedMeta> out;
  if (!db_) return out;
  (void)db_->View([&](bucketstore::Tx& tx) {
    return tx.ForEach(kMeta, [&](std::string_view key, std::string_view value) {
      FeedMeta m;
      if (!DecodeMetaOver(value, &m)) return true;
      if (m.Type.empty()) m.Type = std::string(key);
      out.push_back(std::move(m));
      return true;
    });
  });
  return out;
}

// Returns the first key that ForEach visits and stops the scan there. The result is nullopt when
// the store is closed or the bucket has no keys.
std::optional<std::string> Store::FirstIP(const std::string& id, std::string_view family) {
  std::shared_lock lk(open_mu_);
  if (!db_) return std::nullopt;
  std::optional<std::string> out;
  (void)db_->View([&](bucketstore::Tx& tx) {
    return tx.ForEach(BucketName(id, family), [&](std::string_view key, std::string_view) {
      out = std::string(key);
      return false;
    });
  });
  return out;
}

// Keys that do not parse as a prefix are skipped. An error while reading either bucket fails the
// whole load, and Normalize restores numeric order without repeats.
Result<FeedLists> Store::LoadAll(const std::string& id, EntryForm form) {
  std::shared_lock lk(open_mu_);
  if (!db_) return Fail(NotOpen());
  FeedLists l(form);
  auto st = db_->View([&](bucketstore::Tx& tx) -> Status {
    for (const char* family : {"v4", "v6"}) {
      auto s = tx.ForEach(BucketName(id, family), [&l](std::string_view key, std::string_view) {
        if (auto p = ParsePrefix(key)) l.Add(*p);
        return true;
      });
      if (!s) return s;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  l.Normalize();
  return l;
}

}  // namespace nv::ipfeeds
