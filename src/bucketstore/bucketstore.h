// A transactional key-value store in one file, with named buckets of byte
// keys and byte values, the keys of a bucket read back in byte order. The
// file's layout is the store's own business; callers see only buckets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace nv::bucketstore {

// The operations of one transaction. A bucket exists while it holds a key.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  // Removes every key of the bucket; an absent bucket is no error.
  virtual Status DeleteBucket(std::string_view bucket) = 0;
  // nullopt when the key is absent.
  virtual Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) = 0;
  // Calls fn for each key in ascending byte order until it returns false.
  virtual Status ForEach(
      std::string_view bucket,
      const std::function<bool(std::string_view key, std::string_view value)>& fn) = 0;
};

class BucketStore {
 public:
  virtual ~BucketStore() = default;
  // One write transaction: committed when fn succeeds, rolled back (the
  // store exactly as before) when fn or the commit fails. Writers take turns.
  virtual Status Update(const std::function<Status(Tx&)>& fn) = 0;
  // One read transaction over a consistent state; it runs beside a writer.
  // Writes inside it fail.
  virtual Status View(const std::function<Status(Tx&)>& fn) = 0;
};

// Opens (creating with mode 0600) the store at path, holding an exclusive
// lock for as long as the store lives: a second opening, in this process or
// another, waits up to lock_wait on clock and then fails.
Result<std::unique_ptr<BucketStore>> Open(const std::string& path,
                                          std::chrono::milliseconds lock_wait, const Clock& clock);
// The same, the wait for the lock also ending with ctx.
Result<std::unique_ptr<BucketStore>> Open(const Context& ctx, const std::string& path,
                                          std::chrono::milliseconds lock_wait, const Clock& clock);

}  // namespace nv::bucketstore
