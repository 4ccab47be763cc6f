#include "modsecurityaudit/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/text.h"

namespace nv::modsecurityaudit {
namespace {

Error Corrupt(const std::string& path, const Error& cause) {
  return Error(fmt::format("checkpoint {}: {}", path, cause.message()), ErrorCode::kInvalid);
}

struct SpoolFile {
  std::string name;
  std::uint64_t size = 0;
  struct timespec mtime {};
};

bool IsSpoolName(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json") && name.front() != '.';
}

// The spool files of dir with their sizes and times, in name order; a
// missing directory has none. A file whose details cannot be read counts
// with size 0 and the oldest time.
Result<std::vector<SpoolFile>> ListSpoolFiles(const std::string& dir) {
  auto entries = ReadDirSorted(dir);
  if (!entries) {
    if (entries.error().Is(ErrorCode::kNotFound)) return std::vector<SpoolFile>{};
    return Fail(entries.error());
  }
  std::vector<SpoolFile> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !IsSpoolName(e.name)) continue;
    SpoolFile f{e.name};
    struct stat st {};
    if (::stat((dir + "/" + e.name).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.mtime = st.st_mtim;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool Older(const SpoolFile& a, const SpoolFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
  return a.name < b.name;
}

// Removes the oldest files of dir while it holds more than max_bytes; one
// listing, however many files go. Returns how many were removed.
Result<int> EnforceLimit(const std::string& dir, std::int64_t max_bytes) {
  if (max_bytes <= 0) return 0;
  auto files = ListSpoolFiles(dir);
  if (!files) return Fail(files.error());
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.size;
  if (total <= static_cast<std::uint64_t>(max_bytes)) return 0;
  std::sort(files->begin(), files->end(), Older);
  int removed = 0;
  for (const auto& f : *files) {
    if (total <= static_cast<std::uint64_t>(max_bytes)) break;
    std::string path = dir + "/" + f.name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(SysError("remove", path, errno));
    total -= f.size;
    ++removed;
  }
  return removed;
}

// A crash leaves the old file or the new one, and a leftover temporary file
// (hidden) is not a spool file.
Status WriteSpoolFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  return WriteFileAtomic(dir + "/" + name, bytes, 0640);
}

// Reads exactly n bytes at off into out.
Status ReadAt(int fd, std::int64_t off, char* out, std::size_t n, const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (r == 0) {
      return Fail(Errorf("read {}: short read ({} of {} bytes)", path, done, n));
    }
    done += static_cast<std::size_t>(r);
  }
  return {};
}

// Where rotation puts a log: "<log>.1" first, then any other name beside
// the log that begins with the log's name.
std::vector<std::string> RotationNames(const std::string& log) {
  std::vector<std::string> names{log + ".1"};
  std::string base = std::filesystem::path(log).filename().string();
  if (auto entries = ReadDirSorted(DirOf(log))) {
    for (const auto& e : *entries) {
      if (!e.is_dir && e.name.size() > base.size() && e.name.starts_with(base) &&
          e.name != base + ".1") {
        names.push_back(JoinPath({DirOf(log), e.name}));
      }
    }
  }
  return names;
}

// The file with this inode where rotation puts a log.
UniqueFd OpenRenamed(const std::string& log, std::uint64_t inode, struct stat* st,
                     std::string* path) {
  const std::vector<std::string> names = RotationNames(log);
  for (const auto& name : names) {
    struct stat nst {};
    if (::stat(name.c_str(), &nst) != 0 || static_cast<std::uint64_t>(nst.st_ino) != inode) {
      continue;
    }
    UniqueFd fd = OpenRegularNoFollow(name).value_or(UniqueFd());
    if (fd.valid() && ::fstat(fd.get(), st) == 0 &&
        static_cast<std::uint64_t>(st->st_ino) == inode) {
      *path = name;
      return fd;
    }
  }
  return UniqueFd();
}

// The copy that copytruncate left where rotation puts a log: a regular
// file (no link followed: the directory is the web server's) that begins
// with the bytes the checkpoint's fingerprint covers and reaches its offset.
UniqueFd OpenCopy(const std::string& log, const Checkpoint& cp, struct stat* st,
                  std::string* path) {
  for (const auto& name : RotationNames(log)) {
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) ||
        static_cast<std::uint64_t>(st->st_ino) == cp.Inode || st->st_size < cp.Offset ||
        st->st_size < cp.FingerprintBytes) {
      continue;
    }
    std::string head(static_cast<std::size_t>(cp.FingerprintBytes), '\0');
    if (!ReadAt(fd.get(), 0, head.data(), head.size(), name) ||
        crypto::Sha256Hex(head) != cp.Fingerprint) {
      continue;
    }
    *path = name;
    return fd;
  }
  return UniqueFd();
}

}  // namespace

std::string sanitizeFileName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "unknown" : out;
}

// ---- checkpoint ----

Result<Checkpoint> LoadCheckpoint(const std::string& path) {
  auto text = ReadFile(path, std::size_t{64} << 20);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return Checkpoint{};
    return Fail(text.error());
  }
  auto doc = json::Parse(*text);
  if (!doc) return Fail(Corrupt(path, doc.error()));
  if (!doc->is_object()) {
    return Fail(Corrupt(path, Errorf("want an object, got {}", json::KindName(*doc))));
  }
  json::ObjectReader r(*doc, "Checkpoint");
  Checkpoint cp;
  std::string carry;
  for (auto st :
       {r.Get("path", &cp.Path), r.Get("inode", &cp.Inode), r.Get("offset", &cp.Offset),
        r.Get("carry", &carry), r.Get("layout", &cp.Layout), r.Get("fingerprint", &cp.Fingerprint),
        r.Get("fingerprint_bytes", &cp.FingerprintBytes)}) {
    if (!st) return Fail(Corrupt(path, st.error()));
  }
  if (cp.Offset < 0) return Fail(Corrupt(path, Errorf("negative offset {}", cp.Offset)));
  if (!carry.empty()) {
    auto raw = base64::Decode(carry);
    if (!raw) return Fail(Corrupt(path, raw.error()));
    cp.Carry = std::move(*raw);
  }
  return cp;
}

Status SaveCheckpoint(const std::string& path, const Checkpoint& cp) {
  if (auto st = MkdirAll(DirOf(path), 0755); !st) return st;
  json::OrderedJson o = json::OrderedJson::object();
  o["path"] = cp.Path;
  o["inode"] = cp.Inode;
  o["offset"] = cp.Offset;
  if (!cp.Carry.empty()) o["carry"] = base64::Encode(cp.Carry);
  if (!cp.Layout.empty()) o["layout"] = cp.Layout;
  if (cp.FingerprintBytes > 0) {
    o["fingerprint"] = cp.Fingerprint;
    o["fingerprint_bytes"] = cp.FingerprintBytes;
  }
  auto text = json::Encode(o, 2);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(path, *text, 0644);
}

// ---- spool ----

std::string Spool::DeadLetterPath() const {
  if (!DeadLetterDir.empty()) return DeadLetterDir;
  return JoinPath({DirOf(CleanPath(Dir)), "dead-letter"});
}

Result<int> Spool::Enqueue(const std::vector<Event>& events) {
  if (auto st = MkdirAll(Dir, 0750); !st) return Fail(st.error());
  for (const auto& e : events) {
    auto text = EncodeEvent(e);
    if (!text) return Fail(text.error());
    if (auto st = WriteSpoolFile(Dir, sanitizeFileName(e.EventID) + ".json", *text); !st) {
      return Fail(st.error());
    }
  }
  if (!events.empty()) {
    if (auto st = SyncDir(Dir); !st) return Fail(st.error());
  }
  return EnforceLimit(Dir, MaxBytes);
}

Result<std::vector<Event>> Spool::Peek(int n) {
  auto entries = ReadDirSorted(Dir);
  if (!entries) {
    if (entries.error().Is(ErrorCode::kNotFound)) return std::vector<Event>{};
    return Fail(entries.error());
  }
  std::vector<Event> out;
  std::vector<std::string> unusable;
  for (const auto& entry : *entries) {
    if (n > 0 && static_cast<int>(out.size()) >= n) break;
    if (entry.is_dir || !IsSpoolName(entry.name)) continue;
    auto text = ReadFile(Dir + "/" + entry.name, std::size_t{64} << 20);
    if (!text) {
      // Acknowledged meanwhile: simply gone.
      if (!text.error().Is(ErrorCode::kNotFound)) unusable.push_back(entry.name);
      continue;
    }
    auto ev = DecodeEvent(*text);
    if (!ev) {
      unusable.push_back(entry.name);
      continue;
    }
    out.push_back(std::move(*ev));
  }
  if (!unusable.empty()) {
    std::vector<std::string> ids;
    for (auto& name : unusable) ids.push_back(name.substr(0, name.size() - 5));
    if (auto st = DeadLetter(ids); !st) return Fail(st.error());
  }
  return out;
}

Status Spool::Ack(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    std::string path = Dir + "/" + sanitizeFileName(id) + ".json";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(SysError("remove", path, errno));
  }
  return {};
}

Status Spool::DeadLetter(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::string dead = DeadLetterPath();
  if (auto st = MkdirAll(dead, 0750); !st) return st;
  for (const auto& id : ids) {
    std::string name = sanitizeFileName(id) + ".json";
    std::string from = Dir + "/" + name;
    if (::rename(from.c_str(), (dead + "/" + name).c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("rename", from, errno));
    }
    ++DeadLettered;
  }
  // The dead letters are kept for an operator to look at, within the same
  // byte limit as the spool.
  if (auto removed = EnforceLimit(dead, MaxBytes); !removed) return Fail(removed.error());
  return {};
}

Result<Spool::DepthInfo> Spool::Depth() const {
  auto files = ListSpoolFiles(Dir);
  if (!files) return Fail(files.error());
  DepthInfo d;
  for (const auto& f : *files) {
    ++d.Files;
    d.Bytes += f.size;
  }
  return d;
}

// ---- collector ----

void Collector::RefreshDepth() {
  auto d = Spool.Depth();
  Stats.SpoolDepth = d ? d->Files : 0;
  Stats.SpoolBytes = d ? d->Bytes : 0;
  Stats.EventsDeadLettered = Spool.DeadLettered;
}

Result<Checkpoint> Collector::LoadOrSetAside() {
  auto cp = LoadCheckpoint(CheckpointPath);
  if (cp || !cp.error().Is(ErrorCode::kInvalid)) return cp;
  // A checkpoint that cannot be decoded would stop every read until someone
  // repaired it: keep it for a look, and start over at the end of the log
  // (records already there may have been spooled before).
  std::string aside = CheckpointPath + ".corrupt";
  std::string where = "moved to " + aside;
  if (::rename(CheckpointPath.c_str(), aside.c_str()) != 0) {
    where =
        "could not be moved aside (" + SysError("rename", CheckpointPath, errno).message() + ")";
  }
  if (Log != nullptr && !corrupt_reported_) {
    Log->Printf(
        "modsecurity audit checkpoint is corrupt ({}); {}; reading restarts at the end of {}",
        cp.error().message(), where, LogPath);
  }
  corrupt_reported_ = true;
  return Checkpoint{};
}

Result<bool> Collector::SameFile(const Opened& f, const Checkpoint& cp) {
  if (cp.Path != LogPath || cp.Inode != static_cast<std::uint64_t>(f.st.st_ino) ||
      f.st.st_size < cp.Offset)
    return false;
  if (cp.FingerprintBytes <= 0) return true;
  if (f.st.st_size < cp.FingerprintBytes) return false;
  std::string head(static_cast<std::size_t>(cp.FingerprintBytes), '\0');
  if (auto s = ReadAt(f.fd.get(), 0, head.data(), head.size(), f.path); !s) return Fail(s.error());
  return crypto::Sha256Hex(head) == cp.Fingerprint;
}

Result<bool> Collector::ReadFrom(const Opened& f, Checkpoint* cp, std::int64_t* budget,
                                 int* count) {
  const auto inode = static_cast<std::uint64_t>(f.st.st_ino);
  const std::int64_t size = f.st.st_size;
  auto same = SameFile(f, *cp);
  if (!same) return Fail(same.error());
  Checkpoint next = *cp;
  next.Path = LogPath;
  next.Inode = inode;
  std::int64_t pos = cp->Offset;
  std::string carry = cp->Carry;
  if (!*same) {
    // Replaced, rotated, truncated (also when written again past the old
    // offset) or another path. On the very first run (or after a corrupt
    // checkpoint) what the log already holds is skipped. A record left
    // unfinished in the file read before is lost, and counted.
    if (!carry.empty() || stream_.InLargeRecord()) ++Stats.ParseErrors;
    carry.clear();
    stream_ = StreamState();
    resume_ = Resume{};
    next.Layout.clear();
    next.Fingerprint.clear();
    next.FingerprintBytes = 0;
    bool named_a_file = !cp->Path.empty() || cp->Inode != 0;
    pos = named_a_file ? 0 : size;
  } else {
    if (stream_.Layout.empty()) stream_.Layout = cp->Layout;
    if (stream_.InLargeRecord()) {
      if (resume_.path == LogPath && resume_.inode == inode && resume_.start == cp->Offset &&
          cp->Carry.empty()) {
        pos = resume_.pos;
        carry = resume_.carry;
      } else {
        // The checkpoint moved on without it (a failed save, say): read
        // again from the checkpoint.
        stream_.DropLargeRecord();
        resume_ = Resume{};
      }
    }
  }
  if (next.FingerprintBytes < kFingerprintBytes && size > next.FingerprintBytes) {
    std::string head(static_cast<std::size_t>(std::min(size, kFingerprintBytes)), '\0');
    if (auto s = ReadAt(f.fd.get(), 0, head.data(), head.size(), f.path); !s) {
      return Fail(s.error());
    }
    next.Fingerprint = crypto::Sha256Hex(head);
    next.FingerprintBytes = static_cast<std::int64_t>(head.size());
  }
  auto place = [&] {
    if (stream_.InLargeRecord()) {
      next.Offset = resume_.start;
      next.Carry.clear();
    } else {
      next.Offset = pos;
      next.Carry = carry;
    }
    next.Layout = stream_.Layout;
  };
  if (pos >= size) {
    place();
    // Nothing new: the file is only rewritten when something moved.
    if (!(next == *cp)) {
      if (auto s = SaveCheckpoint(CheckpointPath, next); !s) return Fail(s.error());
      *cp = next;
    }
    return true;
  }
  std::int64_t end = pos + std::min(size - pos, std::max<std::int64_t>(*budget, 0));
  *budget -= end - pos;
  while (pos < end) {
    std::size_t n = static_cast<std::size_t>(std::min(end - pos, kReadPieceBytes));
    std::string data = std::move(carry);
    std::size_t head = data.size();
    const std::int64_t base = pos - static_cast<std::int64_t>(head);  // data[0] in the file
    data.resize(head + n);
    if (auto s = ReadAt(f.fd.get(), pos, data.data() + head, n, f.path); !s) {
      return Fail(s.error());
    }
    auto r = ParseStream(data, Format, MaxEventBytes, SiteAliases, NodeHint, &stream_, *clock_);
    peak_held_ = std::max(peak_held_, data.capacity() + stream_.HeldBytes() + r.Carry.capacity());
    Stats.ParseErrors += static_cast<std::uint64_t>(r.ParseErrors);
    Stats.EventsParsed += r.Events.size();
    for (const auto& e : r.Events) {
      if (e.RawTruncated) ++Stats.EventsOversized;
      if (e.OccurredAt != TimePoint{}) Stats.LastEventUnix = UnixSeconds(e.OccurredAt);
    }
    // A failed write leaves the checkpoint before this piece: its bytes
    // are parsed again next time and give the same event ids.
    auto removed = Spool.Enqueue(r.Events);
    if (!removed) {
      stream_.DropLargeRecord();
      resume_ = Resume{};
      return Fail(removed.error());
    }
    Stats.EventsDropped += static_cast<std::uint64_t>(*removed);
    *count += static_cast<int>(r.Events.size());
    pos += static_cast<std::int64_t>(n);
    carry = std::move(r.Carry);
    if (stream_.InLargeRecord()) {
      if (stream_.LargeRecordStart() >= 0) {
        resume_ = Resume{LogPath, inode, base + stream_.LargeRecordStart(), 0, ""};
      }
      resume_.pos = pos;
      resume_.carry = carry;
    } else {
      resume_ = Resume{};
    }
    place();
    if (auto s = SaveCheckpoint(CheckpointPath, next); !s) return Fail(s.error());
    *cp = next;
  }
  return pos >= size;
}

Result<int> Collector::ReadNew() {
  Stats.LastReadUnix = UnixSeconds(clock_->Now());
  auto loaded = LoadOrSetAside();
  if (!loaded) return Fail(loaded.error());
  Checkpoint cp = *loaded;

  Opened cur;
  cur.path = LogPath;
  // The audit log's directory may be writable by the web server's user.
  auto opened = OpenRegularNoFollow(LogPath);
  if (opened) {
    cur.fd = std::move(*opened);
  } else if (!opened.error().Is(ErrorCode::kNotFound)) {
    return Fail(opened.error());
  }
  if (cur.fd.valid() && ::fstat(cur.fd.get(), &cur.st) != 0) {
    return Fail(SysError("stat", LogPath, errno));
  }
  std::int64_t budget = MaxReadBytes > 0 ? MaxReadBytes : kDefaultMaxReadBytes;
  int count = 0;
  // After a rotation the file the checkpoint stands in has left the path,
  // and the rest of it comes first. Renamed, the writer may still append to
  // it (the ModSecurity module keeps its audit log open until nginx reopens
  // its logs): it is followed by its identity. Copied and then truncated in
  // place (copytruncate), what was written since the last read is only in
  // the copy, found by the fingerprint of its first bytes. The checkpoint
  // keeps naming that file until it is drained.
  if (cp.Path == LogPath && cp.Inode != 0) {
    const bool moved = !cur.fd.valid() || static_cast<std::uint64_t>(cur.st.st_ino) != cp.Inode;
    Opened old;
    if (moved && held_.valid() && held_inode_ == cp.Inode) {
      old.fd = UniqueFd(::fcntl(held_.get(), F_DUPFD_CLOEXEC, 0));
      old.path = LogPath + " (renamed)";
      if (old.fd.valid() && ::fstat(old.fd.get(), &old.st) != 0) old.fd = UniqueFd();
    } else if (moved) {
      // Restarted since: the file is looked for by its identity.
      old.fd = OpenRenamed(LogPath, cp.Inode, &old.st, &old.path);
    }
    if (!old.fd.valid() && cp.FingerprintBytes > 0) {
      bool cut = moved;
      if (!moved) {
        auto same = SameFile(cur, cp);
        if (!same) return Fail(same.error());
        cut = !*same;
      }
      if (cut) {
        old.fd = OpenCopy(LogPath, cp, &old.st, &old.path);
        // The copy stands in for the file the checkpoint named.
        if (old.fd.valid()) cp.Inode = static_cast<std::uint64_t>(old.st.st_ino);
      }
    }
    if (old.fd.valid() && static_cast<std::uint64_t>(old.st.st_ino) == cp.Inode) {
      auto drained = ReadFrom(old, &cp, &budget, &count);
      if (!drained || !*drained) {
        RefreshDepth();
        if (!drained) return Fail(drained.error());
        return count;
      }
    }
  }
  if (!cur.fd.valid()) {
    if (count > 0) RefreshDepth();
    return count;
  }
  auto read = ReadFrom(cur, &cp, &budget, &count);
  held_ = std::move(cur.fd);
  held_inode_ = static_cast<std::uint64_t>(cur.st.st_ino);
  RefreshDepth();
  if (!read) return Fail(read.error());
  return count;
}

Result<std::vector<Event>> Collector::Peek(int n) {
  auto events = Spool.Peek(n);
  RefreshDepth();
  return events;
}

Status Collector::AckDelivered(const std::vector<std::string>& ids) {
  if (auto st = Spool.Ack(ids); !st) return st;
  RefreshDepth();
  return {};
}

Status Collector::DeadLetterRejected(const std::vector<std::string>& ids) {
  auto st = Spool.DeadLetter(ids);
  RefreshDepth();
  return st;
}

}  // namespace nv::modsecurityaudit
