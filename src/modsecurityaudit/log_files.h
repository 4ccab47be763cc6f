// The audit log's files as the collector reads them: the live log and the
// generations rotation left beside it (renamed, copied, gzip-compressed),
// each read through one interface whatever its form.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace nv::modsecurityaudit {

// The bytes of one log file: as it stands on disk, or as its compressed
// form expands.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // Up to n bytes from pos; fewer only where the source ends (a plain file
  // at its size when last examined). A plain file that shrank under the
  // read is an error.
  virtual Result<std::size_t> ReadAt(std::int64_t pos, char* out, std::size_t n) = 0;
  // The size when last examined; -1 for a compressed file, whose length is
  // known only once it has been read to its end.
  virtual std::int64_t Size() const = 0;
  // Looks at the file again (a plain file may have grown since).
  virtual Status Refresh() { return {}; }
  // Why the bytes end before the file does (a compressed file cut short or
  // corrupt); empty while nothing is wrong.
  virtual const std::string& Broken() const { return broken_; }

  std::string path;  // for messages
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  // The clock file times come from, read just before mtime_ns and the size
  // were: a time after mtime_ns shows the file was not written in the same
  // tick after them, where its time would have stayed the same.
  std::int64_t stat_ns = 0;

 protected:
  std::string broken_;
};

// A plain file read through fd (already opened without following links).
Result<std::unique_ptr<LogSource>> PlainLogSource(UniqueFd fd, std::string path);
// A gzip file (one or more members) read through fd; reading forward never
// expands a byte twice, reading back starts over.
Result<std::unique_ptr<LogSource>> GzipLogSource(UniqueFd fd, std::string path);

// One file rotation left beside the log: its name begins with the log's
// name followed by ".", "-" or "_" ("modsec_audit.log.1",
// "modsec_audit.log.2.gz", "modsec_audit.log-20261215").
struct Generation {
  std::string path;
  bool gzip = false;
  bool compressed = false;  // gzip or another compression
  // Why it cannot be read (a link, another kind of file, a compression this
  // reader does not expand); empty when it can.
  std::string unreadable;
  bool numbered = false;  // ".N", compressed or not
  std::uint64_t number = 0;
  std::string key;    // the name without its compression suffix
  struct stat st {};  // of the name itself (lstat)
};

// The generations of log, oldest first: names other than numbered ones (the
// dates of dateext) in the order of their last writes, then numbered ones
// from the highest number down. When a file and its compressed form both exist, compression
// is under way and only the plain one is listed. Directories are left out.
std::vector<Generation> ListGenerations(const std::string& log);

// Opens a generation for reading (no link followed, regular files only) and
// checks it is still the file that was listed; kNotFound when it moved.
Result<std::unique_ptr<LogSource>> OpenGeneration(const Generation& g);

// The time of st as nanoseconds since the epoch.
std::int64_t MtimeNs(const struct stat& st);
// The clock file times are stamped with, now (coarse, as the kernel stamps).
std::int64_t FileClockNs();

}  // namespace nv::modsecurityaudit
