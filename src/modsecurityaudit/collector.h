// Follows the ModSecurity audit log across restarts and rotation, turns what
// it gained into events (audit.h) and keeps them in a disk spool until the
// control plane has them. The agent's telemetry cycle is the only user: it
// refreshes the settings, calls ReadNew, takes a batch with Peek, and
// removes delivered events with AckDelivered (rejected ones with
// DeadLetterRejected). No locking: one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/host.h"
#include "base/log.h"
#include "modsecurityaudit/audit.h"
#include "modsecurityaudit/log_files.h"

namespace nv::modsecurityaudit {

inline constexpr std::int64_t kDefaultSpoolMaxBytes = 33554432;
// What one ReadNew takes from the log at most; the rest waits for the next
// read (after the agent was down while the log kept growing, say).
inline constexpr std::int64_t kDefaultMaxReadBytes = 8 << 20;
// A read is parsed and spooled in pieces of this size, each followed by the
// checkpoint, so the memory a read takes does not grow with the cap.
inline constexpr std::int64_t kReadPieceBytes = 1 << 20;
// How many first bytes of the log its fingerprint covers.
inline constexpr std::int64_t kFingerprintBytes = 1024;

struct CollectorStats {
  std::uint64_t ParseErrors = 0;
  std::uint64_t EventsParsed = 0;
  std::uint64_t EventsDropped = 0;  // spool files removed by the byte limit
  std::uint64_t EventsOversized = 0;
  std::int64_t SpoolDepth = 0;
  std::uint64_t SpoolBytes = 0;
  std::int64_t LastEventUnix = 0;
  std::int64_t LastReadUnix = 0;
  std::uint64_t Retries = 0;             // incremented by the agent
  std::uint64_t EventsDeadLettered = 0;  // spool files moved to the dead-letter directory
};

// The read position, kept across restarts.
struct Checkpoint {
  std::string Path;
  std::uint64_t Inode = 0;
  std::int64_t Offset = 0;
  std::string Carry;  // the unfinished record at the end of the last read
  // The log's layout once known ("json" or "native"), kept so that reading
  // resumed in the middle of a record keeps to it.
  std::string Layout;
  // Hex SHA-256 of the file's first FingerprintBytes bytes: a file truncated
  // in place and written again past the old offset is a new file although
  // its identity and size say otherwise.
  std::string Fingerprint;
  std::int64_t FingerprintBytes = 0;
  // What the file was seen to hold at the last read (more than Offset when
  // that read stopped short of its end), and when it was last written: once
  // it cannot be found, these tell whether something was lost with it and
  // which generations were written after it.
  std::int64_t Seen = 0;
  std::int64_t MtimeNs = 0;
  // When Seen and MtimeNs were taken, by the clock file times come from: a
  // later tick than MtimeNs shows that a file found later with that very
  // time was not written after the read.
  std::int64_t StatNs = 0;
  // The file is finished with (a later one holds what the writer wrote
  // since, and what could not be read of it is counted); it names where
  // reading goes on.
  bool Done = false;

  bool operator==(const Checkpoint&) const = default;
};

// A missing file is an empty checkpoint. A file that cannot be decoded is an
// error with code kInvalid; one that cannot be read keeps the system's code.
Result<Checkpoint> LoadCheckpoint(const std::string& path);
// Replaces the file through files (mode 0600, for the carry holds a
// record's raw bytes; the directory made 0755); a failed write leaves the
// file as it was.
Status SaveCheckpoint(FileWriter& files, const std::string& path, const Checkpoint& cp);

// One file per event, named by its id made safe, holding its compact JSON.
// Files are written to a temporary name and renamed, so a reader never sees
// half an event; files that cannot be decoded, and events the control plane
// rejects, move to a dead-letter directory so they never hold up newer ones.
class Spool {
 public:
  // Event files are written through files.
  explicit Spool(FileWriter& files) : files_(&files) {}

  std::string Dir;
  std::int64_t MaxBytes = 0;  // 0 or less: no limit; also bounds the dead letters
  // Where unusable files go; empty means "dead-letter" beside Dir.
  std::string DeadLetterDir;
  // Files moved to the dead-letter directory by this object.
  std::uint64_t DeadLettered = 0;

  // Writes each event's file (an event with the same id replaces its file),
  // then removes the oldest files while the spool is over MaxBytes. Returns
  // how many files the limit removed.
  Result<int> Enqueue(const std::vector<Event>& events);
  // Up to n events (n of 0 or less: all) in order of file name. Files that
  // cannot be read or decoded are moved to the dead-letter directory on the
  // way and do not take a place.
  Result<std::vector<Event>> Peek(int n);
  // Removes the files of the ids; an id without a file is fine.
  Status Ack(const std::vector<std::string>& ids);
  // Moves the files of the ids to the dead-letter directory.
  Status DeadLetter(const std::vector<std::string>& ids);
  struct DepthInfo {
    std::int64_t Files = 0;
    std::uint64_t Bytes = 0;
  };
  Result<DepthInfo> Depth() const;

  std::string DeadLetterPath() const;

 private:
  FileWriter* files_;  // never null
};

// Every byte other than ASCII letters, digits, "-" and "_" becomes "_";
// empty becomes "unknown".
std::string sanitizeFileName(std::string_view id);

struct Collector {
  // Reads and records without a time of their own are stamped from clock;
  // the checkpoint and the spool's files are written through files.
  Collector(const Clock& clock, FileWriter& files) : Spool(files), clock_(&clock), files_(&files) {}

  std::string LogPath = "/var/log/nginx/modsec_audit.log";
  std::string Format = "auto";
  std::int64_t MaxEventBytes = kDefaultMaxEventBytes;
  std::int64_t MaxReadBytes = kDefaultMaxReadBytes;
  std::string CheckpointPath;
  modsecurityaudit::Spool Spool;
  std::vector<SiteAlias> SiteAliases;
  std::string NodeHint;
  CollectorStats Stats;
  Logger* Log = nullptr;  // where a corrupt checkpoint is reported

  // Reads what the log gained since the checkpoint (at most MaxReadBytes),
  // parses and spools it, then moves the checkpoint. Returns the number of
  // new events. After rotations, the rest of the file the checkpoint names
  // is read first, then every generation written after it (renamed, copied
  // or gzip-compressed beside the log), oldest first, then the log. The
  // file is found through the descriptor held since the last read (under
  // any name, or none), else by its identity, else by its first bytes. A
  // file is left for the next one only once a later one holds something:
  // the module keeps writing to a renamed log until nginx restarts. What
  // can no longer be read (a file gone, a generation removed or compressed
  // beyond reach, a compressed file cut short, a record cut off) is counted
  // in ParseErrors and logged.
  //
  // A record too large to hold (over MaxEventBytes) is followed piece
  // by piece and becomes one event with its raw copy cut; while it is under
  // way the checkpoint stays at its start, so a restart reads it again.
  Result<int> ReadNew();
  // Peek of the spool, counting the files it moves aside.
  Result<std::vector<Event>> Peek(int n);
  // Removes the spool files of events the control plane accepted (or
  // already had).
  Status AckDelivered(const std::vector<std::string>& ids);
  // Moves the spool files of events the control plane rejected aside.
  Status DeadLetterRejected(const std::vector<std::string>& ids);

  // The most bytes one read held at once: the piece read with the carry in
  // front, and what a record too large to hold keeps of itself.
  std::size_t PeakHeldBytes() const { return peak_held_; }

 private:
  // Reads src from where *cp stands (cp names src), at most *budget bytes,
  // and moves *cp with the saved checkpoint; true when src was read to its
  // end.
  Result<bool> ReadFrom(LogSource& src, Checkpoint* cp, std::int64_t* budget, int* count);
  // Points *cp at the start of src, forgetting the record under way.
  void StartOn(Checkpoint* cp, const LogSource& src, std::int64_t pos);
  // Whether src holds what *cp was read from (at least its offset, the same
  // first bytes).
  Result<bool> Holds(LogSource& src, const Checkpoint& cp);
  // Finishes with the file *cp names, counting a record left open in it or
  // what a broken compressed file hid.
  Status Pass(const LogSource& src, Checkpoint* cp);
  // Counts g, which cannot be read (why), as lost and points *cp past it.
  Status PassUnreadable(const Generation& g, std::string_view why, Checkpoint* cp);
  // Goes on past g, read or lost already.
  Status PassOn(const Generation& g, Checkpoint* cp);
  // Whether the last read took all that the file cp names held and g, taken
  // for that file, was not written since: nothing of it is left to lose.
  bool ReadToItsEnd(const Generation& g, const Checkpoint& cp) const;
  // Whether g may be the file *cp names in a form whose first bytes cannot
  // be compared with it: unreadable, or compressed and cut short within
  // them (src then opened to read what is left of it).
  struct Uncompared {
    bool taken = false;
    std::unique_ptr<LogSource> src;
  };
  Result<Uncompared> UncomparedCopy(const Generation& g, const Checkpoint& cp);
  Status MarkDone(Checkpoint* cp);
  Status Save(const Checkpoint& cp);
  void Lost(std::string_view what);
  void RefreshDepth();
  Result<Checkpoint> LoadOrSetAside();
  bool corrupt_reported_ = false;
  Checkpoint on_disk_;  // as last loaded or saved

  const Clock* clock_;  // never null
  FileWriter* files_;   // never null
  StreamState stream_;
  // Where reading stands inside a large record; the checkpoint on disk
  // holds its start.
  struct Resume {
    std::string path;
    std::uint64_t inode = 0;
    std::int64_t start = -1, pos = 0;
    std::string carry;
  } resume_;
  // The file the checkpoint names as last read, kept open so that its rest
  // can be read after it was renamed or removed (and a compressed one is
  // not expanded again from its start).
  std::unique_ptr<LogSource> held_;
  std::size_t peak_held_ = 0;
};

}  // namespace nv::modsecurityaudit
