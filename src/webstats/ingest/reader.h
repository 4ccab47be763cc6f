// Follows a list of access-log files: every pass hands the complete lines
// written since the previous one to a callback, remembers per file how far it
// got (in "reader.json", so restarts resume), notices rotation and
// truncation, finishes a renamed file before moving to its successor, and
// bounds the work of one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/host.h"

namespace nv::webstats {

inline constexpr int64_t kDefaultMaxLineBytes = 262144;
inline constexpr int64_t kDefaultMaxBytesPerPass = 8388608;
inline constexpr int kHeadBytes = 256;

struct FileCursor {
  std::string Path;
  uint64_t Inode = 0;
  int64_t Offset = 0;
  std::string Carry;  // bytes of an incomplete last line
  uint64_t Head = 0;  // FNV-1a of the first HeadLen bytes
  int HeadLen = 0;
  int64_t UpdatedAt = 0;  // Unix seconds
};

struct Checkpoint {
  int Version = 1;
  int64_t SavedAt = 0;
  std::map<std::string, FileCursor> Files;

  const FileCursor* Cursor(const std::string& path) const;
  bool Empty() const { return Files.empty(); }
  // Stores c for path with its Path and UpdatedAt (now) filled in.
  void Set(const std::string& path, FileCursor c, const Clock& clock);
  // Drops the cursors of paths not in keep.
  void Prune(const std::vector<std::string>& keep);
};

// A missing or empty file, malformed JSON, another version or no "files"
// all give an empty checkpoint; only other read errors are returned.
nv::Result<Checkpoint> LoadCheckpoint(const std::string& path);
// Indented JSON, mode 0600 (it holds pieces of log lines), replaced whole
// through files; nothing for an empty path. A failed write leaves the file,
// and cp, as they were.
Status SaveCheckpoint(FileWriter& files, const std::string& path, Checkpoint& cp,
                      const Clock& clock);
std::string EncodeCheckpoint(const Checkpoint& cp);
// The checkpoint in text; nullopt for anything LoadCheckpoint would ignore.
std::optional<Checkpoint> DecodeCheckpoint(std::string_view text);

// Plain 64-bit FNV-1a.
uint64_t HashBytes(std::string_view b);

// A followed file that was not read because of a symbolic link in its path,
// and the message saying which link and why.
struct RefusedFile {
  std::string Path;
  std::string Reason;
};

struct ReadStats {
  int Files = 0;
  int FilesWithData = 0;
  int64_t Lines = 0;
  int64_t Bytes = 0;
  int64_t PendingBytes = 0;
  int64_t LagLines = 0;
  int64_t Rotations = 0;
  int64_t Truncations = 0;
  int64_t LongLinesDropped = 0;
  int64_t FileErrors = 0;  // refused files included
  std::vector<RefusedFile> Refused;
};

class Reader {
 public:
  // The line with its line feed, and the path it came from. The view is
  // valid during the call only.
  using LineFunc = std::function<void(std::string_view line, const std::string& path)>;

  std::string CheckpointPath;
  int64_t MaxLinesPerCycle = 50000;
  int64_t MaxLineBytes = kDefaultMaxLineBytes;
  int64_t MaxBytesPerPass = kDefaultMaxBytesPerPass;
  bool StartAtBeginning = false;

  // The cursors' and the checkpoint's times are read from clock; the
  // checkpoint is written through files.
  Reader(const Clock& clock, FileWriter& files) : clock_(clock), files_(files) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One pass over paths in order. The cursors advance in memory; Save
  // writes them. A symbolic link anywhere in a path is followed only when
  // root made it and root owns what it leads to; otherwise the file is
  // refused (ReadStats::Refused).
  // Once stop (when given) has ended, a line being passed over (too long
  // to deliver, so no callback can end the pass) ends the pass as EndPass
  // does, before the next read of it.
  ReadStats Read(const std::vector<std::string>& paths, const LineFunc& fn,
                 const Context* stop = nullptr);
  // From within the callback only: ends the pass after the line being
  // delivered. What the pass did not reach waits for the next pass, which
  // starts where this one stopped.
  void EndPass();
  // Writes the cursors to CheckpointPath with SaveCheckpoint; nothing before
  // the first pass. A failure leaves the cursors in memory as they are.
  Status Save();
  // Loads the checkpoint once; later calls do nothing.
  Status Load();
  // A copy of the cursors (for tests and diagnostics).
  Checkpoint Snapshot() const;

 private:
  // A file descriptor kept between passes, so that the rest of a file that
  // was renamed away can still be read.
  struct Held {
    int fd = -1;
    uint64_t inode = 0;
  };
  // A renamed file still being finished: its descriptor and position.
  struct Retired {
    int fd = -1;
    uint64_t inode = 0;
    int64_t offset = 0;
    std::string carry;
  };
  struct Pass;

  Status LoadLocked();
  Status ReadFile(const std::string& path, Pass& pass);
  void DrainRetired(const std::string& path, Pass& pass);
  int64_t PendingBytes(const std::string& path) const;
  void Forget(const std::vector<std::string>& keep);

  const Clock& clock_;
  FileWriter& files_;
  mutable std::mutex mu_;  // held for a whole pass; guards everything below
  Pass* pass_ = nullptr;   // the pass in progress
  std::optional<Checkpoint> cp_;
  double avg_line_bytes_ = 256;
  bool saw_lines_ = false;
  std::map<std::string, Held> held_;
  std::map<std::string, Retired> retired_;
};

}  // namespace nv::webstats
