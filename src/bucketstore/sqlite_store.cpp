// The store on SQLite: one table keyed by (bucket, key) with binary keys, so
// SQLite's own ordering is byte order. Write-ahead logging lets a reader
// (the inventory) look while a large list is written; writes go through one
// connection and reads through another, each under its own mutex.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "bucketstore/bucketstore.h"

namespace nv::bucketstore {

namespace {

Error SQLiteError(sqlite3* db, std::string_view what) {
  return Errorf("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  Status Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      return Fail(SQLiteError(db, "prepare"));
    }
    return {};
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Resets a statement on every way out of a use.
class Use {
 public:
  explicit Use(const Statement& s) : st_(s.get()) {}
  ~Use() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void Bind(int i, std::string_view b) {
    sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_STATIC);
  }
  int Step() { return sqlite3_step(st_); }
  std::string_view Column(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
  }

 private:
  sqlite3_stmt* st_;
};

// One connection with its prepared statements.
class Conn : public Tx {
 public:
  // The statements finalise after the close, which _v2 allows.
  ~Conn() override { sqlite3_close_v2(db_); }

  Status Open(const std::string& path, bool writer) {
    int flags = SQLITE_OPEN_NOMUTEX |
                (writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      return Fail(SQLiteError(db_, "open " + path));
    }
    writer_ = writer;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    if (writer) {
      // A cache that a power cut may set back by its last transaction is
      // fine; one that a crash could corrupt is not, and WAL keeps it whole.
      for (const char* sql :
           {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
            "CREATE TABLE IF NOT EXISTS kv (bucket BLOB NOT NULL, key BLOB NOT "
            "NULL, value BLOB NOT NULL, PRIMARY KEY (bucket, key)) WITHOUT ROWID"}) {
        if (auto st = Exec(sql); !st) return st;
      }
    }
    for (auto [st, sql] :
         {std::pair{&begin_, writer ? "BEGIN IMMEDIATE" : "BEGIN"}, std::pair{&commit_, "COMMIT"},
          std::pair{&rollback_, "ROLLBACK"},
          std::pair{&get_, "SELECT value FROM kv WHERE bucket=?1 AND key=?2"},
          std::pair{&scan_, "SELECT key, value FROM kv WHERE bucket=?1 ORDER BY key"}}) {
      if (auto s = st->Prepare(db_, sql); !s) return s;
    }
    if (writer) {
      for (auto [st, sql] :
           {std::pair{&put_, "INSERT OR REPLACE INTO kv (bucket, key, value) VALUES (?1, ?2, ?3)"},
            std::pair{&drop_, "DELETE FROM kv WHERE bucket=?1"}}) {
        if (auto s = st->Prepare(db_, sql); !s) return s;
      }
    }
    return {};
  }

  Status Run(const std::function<Status(Tx&)>& fn) {
    std::lock_guard lk(mu_);
    if (auto st = StepDone(begin_, "begin"); !st) return st;
    Status result = fn(*this);
    if (result) result = StepDone(commit_, "commit");
    if (!result) (void)StepDone(rollback_, "rollback");
    return result;
  }

  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    if (!writer_) return Fail(Error("put: read-only transaction"));
    Use u(put_);
    u.Bind(1, bucket);
    u.Bind(2, key);
    u.Bind(3, value);
    if (u.Step() != SQLITE_DONE) return Fail(SQLiteError(db_, "put"));
    return {};
  }

  Status DeleteBucket(std::string_view bucket) override {
    if (!writer_) return Fail(Error("delete bucket: read-only transaction"));
    Use u(drop_);
    u.Bind(1, bucket);
    if (u.Step() != SQLITE_DONE) return Fail(SQLiteError(db_, "delete bucket"));
    return {};
  }

  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) override {
    Use u(get_);
    u.Bind(1, bucket);
    u.Bind(2, key);
    int rc = u.Step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return Fail(SQLiteError(db_, "get"));
    return std::optional<std::string>(std::string(u.Column(0)));
  }

  Status ForEach(std::string_view bucket,
                 const std::function<bool(std::string_view, std::string_view)>& fn) override {
    Use u(scan_);
    u.Bind(1, bucket);
    for (;;) {
      int rc = u.Step();
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(SQLiteError(db_, "scan"));
      if (!fn(u.Column(0), u.Column(1))) return {};
    }
  }

 private:
  Status Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(SQLiteError(db_, sql));
    }
    return {};
  }
  Status StepDone(const Statement& s, std::string_view what) {
    Use u(s);
    if (u.Step() != SQLITE_DONE) return Fail(SQLiteError(db_, what));
    return {};
  }

  std::mutex mu_;  // guards the connection: one transaction at a time
  sqlite3* db_ = nullptr;
  bool writer_ = false;
  Statement begin_, commit_, rollback_, get_, scan_, put_, drop_;
};

class SQLiteStore : public BucketStore {
 public:
  explicit SQLiteStore(UniqueFd lock) : lock_(std::move(lock)) {}
  // The connections close before the lock is let go.
  ~SQLiteStore() override {
    reader_.reset();
    writer_.reset();
  }

  Status Init(const std::string& path) {
    writer_ = std::make_unique<Conn>();
    if (auto st = writer_->Open(path, true); !st) return st;
    reader_ = std::make_unique<Conn>();
    return reader_->Open(path, false);
  }

  Status Update(const std::function<Status(Tx&)>& fn) override { return writer_->Run(fn); }
  Status View(const std::function<Status(Tx&)>& fn) override { return reader_->Run(fn); }

 private:
  UniqueFd lock_;
  std::unique_ptr<Conn> writer_, reader_;
};

// The exclusive lock lives on a file beside the store: locking the store's
// own file would mean opening and closing it outside SQLite, and closing any
// descriptor of a file drops the POSIX locks SQLite holds on it.
Result<UniqueFd> Lock(const Context& ctx, const std::string& path, std::chrono::milliseconds wait,
                      const Clock& clock) {
  const std::string lock_path = path + ".lock";
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(SysError("open", lock_path, errno));
  const auto deadline = clock.SteadyNow() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(SysError("flock", lock_path, errno));
    if (clock.SteadyNow() >= deadline) {
      return Fail(Errorf(ErrorCode::kTimeout, "flock {}: held by another opening", lock_path));
    }
    if (clock.WaitFor(ctx, std::chrono::milliseconds(50))) {
      const Error why = ctx.Err().value_or(Context::CanceledError());
      return Fail(Wrap(why, "flock {}", lock_path));
    }
  }
}

}  // namespace

Result<std::unique_ptr<BucketStore>> Open(const std::string& path,
                                          std::chrono::milliseconds lock_wait, const Clock& clock) {
  return Open(Context::Background(), path, lock_wait, clock);
}

Result<std::unique_ptr<BucketStore>> Open(const Context& ctx, const std::string& path,
                                          std::chrono::milliseconds lock_wait, const Clock& clock) {
  auto lock = Lock(ctx, path, lock_wait, clock);
  if (!lock) return Fail(lock.error());
  // Created here so that the mode is ours, not the umask's.
  UniqueFd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!f.valid()) return Fail(SysError("open", path, errno));
  f.reset();
  auto store = std::make_unique<SQLiteStore>(std::move(*lock));
  if (auto st = store->Init(path); !st) return Fail(st.error());
  return std::unique_ptr<BucketStore>(std::move(store));
}

}  // namespace nv::bucketstore
