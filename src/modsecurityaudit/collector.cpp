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
Status WriteSpoolFile(FileWriter& files, const std::string& dir, const std::string& name,
                      std::string_view bytes) {
  return files.WriteAtomic(dir + "/" + name, bytes, 0640);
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
        r.Get("fingerprint_bytes", &cp.FingerprintBytes), r.Get("seen", &cp.Seen),
        r.Get("mtime_ns", &cp.MtimeNs), r.Get("stat_ns", &cp.StatNs), r.Get("done", &cp.Done)}) {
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

Status SaveCheckpoint(FileWriter& files, const std::string& path, const Checkpoint& cp) {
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
  if (cp.Seen != 0) o["seen"] = cp.Seen;
  if (cp.MtimeNs != 0) o["mtime_ns"] = cp.MtimeNs;
  if (cp.StatNs != 0) o["stat_ns"] = cp.StatNs;
  if (cp.Done) o["done"] = true;
  auto text = json::Encode(o, 2);
  if (!text) return Fail(text.error());
  // The carry is a record's raw bytes (headers, bodies, credentials) as the
  // audit log holds them, and the log is no one's but root's and its group's
  // to read: its copy here is root's alone.
  return files.WriteAtomic(path, *text, 0600);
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
    if (auto st = WriteSpoolFile(*files_, Dir, sanitizeFileName(e.EventID) + ".json", *text); !st) {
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

void Collector::Lost(std::string_view what) {
  ++Stats.ParseErrors;
  if (Log != nullptr) Log->Printf("modsecurity audit records lost: {}", what);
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

void Collector::StartOn(Checkpoint* cp, const LogSource& src, std::int64_t pos) {
  Checkpoint next;
  next.Path = LogPath;
  next.Inode = src.inode;
  next.Offset = pos;
  next.MtimeNs = src.mtime_ns;
  next.StatNs = src.stat_ns;
  *cp = std::move(next);
  stream_ = StreamState();
  resume_ = Resume{};
}

Status Collector::Save(const Checkpoint& cp) {
  if (auto s = SaveCheckpoint(*files_, CheckpointPath, cp); !s) return s;
  on_disk_ = cp;
  return {};
}

Status Collector::MarkDone(Checkpoint* cp) {
  cp->Done = true;
  cp->Carry.clear();
  if (auto s = Save(*cp); !s) return s;
  stream_ = StreamState();
  resume_ = Resume{};
  return {};
}

Result<bool> Collector::Holds(LogSource& src, const Checkpoint& cp) {
  const std::int64_t size = src.Size();
  if (size >= 0 && size < std::max(cp.Offset, cp.FingerprintBytes)) return false;
  if (cp.FingerprintBytes <= 0) return true;
  std::string head(static_cast<std::size_t>(cp.FingerprintBytes), '\0');
  auto got = src.ReadAt(0, head.data(), head.size());
  if (!got) return Fail(got.error());
  return *got == head.size() && crypto::Sha256Hex(head) == cp.Fingerprint;
}

Status Collector::Pass(const LogSource& src, Checkpoint* cp) {
  if (!src.Broken().empty()) {
    Lost(fmt::format("{}: {}; what it held past that point is lost", src.path, src.Broken()));
  } else if (!cp->Carry.empty() || stream_.InLargeRecord()) {
    Lost(fmt::format("{} ends inside a record, which is lost", src.path));
  }
  return MarkDone(cp);
}

Status Collector::PassUnreadable(const Generation& g, std::string_view why, Checkpoint* cp) {
  Lost(fmt::format("{} cannot be read ({}); its records are lost", g.path, why));
  return PassOn(g, cp);
}

bool Collector::ReadToItsEnd(const Generation& g, const Checkpoint& cp) const {
  return cp.StatNs > cp.MtimeNs && MtimeNs(g.st) == cp.MtimeNs && cp.Seen > 0 &&
         cp.Offset >= cp.Seen && cp.Carry.empty() && !stream_.InLargeRecord();
}

Status Collector::PassOn(const Generation& g, Checkpoint* cp) {
  *cp = Checkpoint{};
  cp->Path = LogPath;
  cp->Inode = static_cast<std::uint64_t>(g.st.st_ino);
  cp->MtimeNs = MtimeNs(g.st);
  return MarkDone(cp);
}

Result<Collector::Uncompared> Collector::UncomparedCopy(const Generation& g, const Checkpoint& cp) {
  Uncompared u;
  if (!g.unreadable.empty()) {
    u.taken = true;
    return u;
  }
  if (!g.gzip || cp.FingerprintBytes <= 0) return u;
  auto src = OpenGeneration(g);
  if (!src) return u;
  std::string head(static_cast<std::size_t>(cp.FingerprintBytes), '\0');
  auto got = (*src)->ReadAt(0, head.data(), head.size());
  if (!got) return Fail(got.error());
  // Whole first bytes that differ make it another file.
  if (*got == head.size() || (*src)->Broken().empty()) return u;
  u.taken = true;
  u.src = std::move(*src);
  return u;
}

Result<bool> Collector::ReadFrom(LogSource& src, Checkpoint* cp, std::int64_t* budget, int* count) {
  const std::int64_t size = src.Size();  // -1: until the source ends
  Checkpoint next = *cp;
  next.Path = LogPath;
  next.Inode = src.inode;
  next.MtimeNs = src.mtime_ns;
  // A time already after the file's last write stays the witness: the
  // checkpoint is only rewritten when something moved.
  if (!(cp->Inode == src.inode && cp->MtimeNs == src.mtime_ns && cp->StatNs > cp->MtimeNs)) {
    next.StatNs = src.stat_ns;
  }
  std::int64_t pos = cp->Offset;
  std::string carry = cp->Carry;
  if (stream_.Layout.empty()) stream_.Layout = cp->Layout;
  if (stream_.InLargeRecord()) {
    if (resume_.path == LogPath && resume_.inode == src.inode && resume_.start == cp->Offset &&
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
  // A compressed file does not change: its first bytes are taken once.
  if (next.FingerprintBytes < kFingerprintBytes &&
      (size < 0 ? next.FingerprintBytes == 0 : size > next.FingerprintBytes)) {
    std::string head(
        static_cast<std::size_t>(size < 0 ? kFingerprintBytes : std::min(size, kFingerprintBytes)),
        '\0');
    auto got = src.ReadAt(0, head.data(), head.size());
    if (!got) return Fail(got.error());
    head.resize(*got);
    if (!head.empty()) {
      next.Fingerprint = crypto::Sha256Hex(head);
      next.FingerprintBytes = static_cast<std::int64_t>(head.size());
    }
  }
  bool ended = false;  // the source ended before the budget did
  auto place = [&] {
    if (stream_.InLargeRecord()) {
      next.Offset = resume_.start;
      next.Carry.clear();
    } else {
      next.Offset = pos;
      next.Carry = carry;
    }
    next.Layout = stream_.Layout;
    next.Seen = size >= 0 ? size : pos + (ended ? 0 : 1);
  };
  bool saved = false;
  while (*budget > 0) {
    std::int64_t want = std::min(*budget, kReadPieceBytes);
    if (size >= 0) want = std::min(want, size - pos);
    if (want <= 0) {
      ended = true;
      break;
    }
    std::string data = std::move(carry);
    const std::size_t head = data.size();
    const std::int64_t base = pos - static_cast<std::int64_t>(head);  // data[0] in the file
    data.resize(head + static_cast<std::size_t>(want));
    auto got = src.ReadAt(pos, data.data() + head, static_cast<std::size_t>(want));
    if (!got) return Fail(got.error());
    data.resize(head + *got);
    if (*got == 0) {
      carry = std::move(data);
      ended = true;
      break;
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
    pos += static_cast<std::int64_t>(*got);
    *budget -= static_cast<std::int64_t>(*got);
    carry = std::move(r.Carry);
    if (stream_.InLargeRecord()) {
      if (stream_.LargeRecordStart() >= 0) {
        resume_ = Resume{LogPath, src.inode, base + stream_.LargeRecordStart(), 0, ""};
      }
      resume_.pos = pos;
      resume_.carry = carry;
    } else {
      resume_ = Resume{};
    }
    if (*got < static_cast<std::size_t>(want)) ended = true;
    place();
    if (auto s = Save(next); !s) return Fail(s.error());
    *cp = next;
    saved = true;
    if (ended) break;
  }
  if (size >= 0 && pos >= size) ended = true;
  if (!saved) {
    place();
    // Nothing new: the file is only rewritten when something moved.
    if (!(next == on_disk_)) {
      if (auto s = Save(next); !s) return Fail(s.error());
      *cp = next;
    }
  }
  return ended;
}

Result<int> Collector::ReadNew() {
  Stats.LastReadUnix = UnixSeconds(clock_->Now());
  auto loaded = LoadOrSetAside();
  if (!loaded) return Fail(loaded.error());
  Checkpoint cp = *loaded;
  on_disk_ = cp;

  // The audit log's directory may be writable by the web server's user.
  std::unique_ptr<LogSource> live;
  std::optional<Error> live_error;
  if (auto fd = OpenRegularNoFollow(LogPath)) {
    auto src = PlainLogSource(std::move(*fd), LogPath);
    if (!src) return Fail(src.error());
    live = std::move(*src);
  } else if (!fd.error().Is(ErrorCode::kNotFound)) {
    live_error = fd.error();
  }
  std::int64_t budget = MaxReadBytes > 0 ? MaxReadBytes : kDefaultMaxReadBytes;
  int count = 0;
  // The sources opened by this read; the one the checkpoint ends on is held
  // for the next (to follow it under another name, or without one).
  std::vector<std::unique_ptr<LogSource>> opened;
  LogSource* current = nullptr;
  auto done = [&](Status st) -> Result<int> {
    if (current != nullptr && current->inode == cp.Inode) {
      if (current != held_.get()) {
        for (auto& o : opened) {
          if (o.get() == current) held_ = std::move(o);
        }
        if (current == live.get()) held_ = std::move(live);
      }
    }
    RefreshDepth();
    if (!st) return Fail(st.error());
    if (live_error) return Fail(*live_error);
    return count;
  };

  if (cp.Path != LogPath || cp.Inode == 0) {
    // The very first run (or one after a corrupt checkpoint) skips what the
    // log already holds; a log named anew in the settings, or one after a
    // file that could not be found, is read from its start.
    if (!live) {
      if (live_error) return Fail(*live_error);
      return 0;  // nothing else is done
    }
    if (!cp.Path.empty() && cp.Path != LogPath && (!cp.Carry.empty() || stream_.InLargeRecord())) {
      Lost(fmt::format("{} ends inside a record, which is lost (the log is {} now)", cp.Path,
                       LogPath));
    }
    const bool named_a_file = !cp.Path.empty() || cp.Inode != 0;
    StartOn(&cp, *live, named_a_file ? 0 : live->Size());
    current = live.get();
    auto read = ReadFrom(*live, &cp, &budget, &count);
    return done(read ? Status{} : Status(Fail(read.error())));
  }

  // Where the file the checkpoint stands in is now, and which files came
  // after it: the generations rotation left, oldest first, then the log.
  LogSource* f = nullptr;
  int f_index = -1;
  std::vector<Generation> gens;
  std::vector<const Generation*> after;
  if (live && live->inode == cp.Inode && !cp.Done) {
    auto same = Holds(*live, cp);
    if (!same) return done(Fail(same.error()));
    if (*same) f = live.get();
  }
  if (f != nullptr) {
    // Nothing of it read yet: a copy made of it before (copytruncate) may
    // hold what it was written first.
    if (cp.FingerprintBytes == 0 && cp.Offset == 0 && cp.MtimeNs > 0) {
      gens = ListGenerations(LogPath);
      for (const auto& g : gens) {
        if (MtimeNs(g.st) >= cp.MtimeNs) after.push_back(&g);
      }
    }
    if (after.empty()) {
      current = live.get();
      auto read = ReadFrom(*live, &cp, &budget, &count);
      return done(read ? Status{} : Status(Fail(read.error())));
    }
    f = nullptr;  // read after them, from its start, as it stands
    cp.Done = true;
  } else {
    gens = ListGenerations(LogPath);
    // Renamed, the file may still be written by the module (it keeps its
    // audit log open until nginx restarts): the descriptor held since the
    // last read follows it under any name, or none.
    if (held_ && held_->inode == cp.Inode && held_->Refresh()) {
      // A compressed file cannot change; a plain one may have been cut.
      auto same = held_->Size() < 0 ? Result<bool>(true) : Holds(*held_, cp);
      if (same && *same) f = held_.get();
    }
    auto take = [&](std::size_t i) -> Result<bool> {
      const Generation& g = gens[i];
      if (!g.unreadable.empty()) {
        // Only a file already passed is looked for among these.
        if (!cp.Done || MtimeNs(g.st) != cp.MtimeNs) return false;
        f_index = static_cast<int>(i);
        return true;
      }
      auto src = OpenGeneration(g);
      if (!src) return false;
      auto same = Holds(**src, cp);
      if (!same) return Fail(same.error());
      if (!*same) return false;
      f_index = static_cast<int>(i);
      if (f == nullptr) {
        f = src->get();
        opened.push_back(std::move(*src));
      }
      return true;
    };
    // By identity while it keeps one (renamed), else by its first bytes
    // (copied, or compressed since).
    for (std::size_t i = 0; i < gens.size() && f_index < 0; ++i) {
      if (gens[i].st.st_ino != cp.Inode) continue;
      if (auto t = take(i); !t) return done(Fail(t.error()));
    }
    for (std::size_t i = 0; i < gens.size() && f_index < 0 && cp.FingerprintBytes > 0; ++i) {
      if (!gens[i].unreadable.empty()) continue;
      if (auto t = take(i); !t) return done(Fail(t.error()));
    }
    // Not found, yet perhaps there in a form whose first bytes cannot be
    // compared: compressed by a tool this reader does not expand, cut short
    // within them, a link put at its rotated name. The oldest file written
    // since the last read is then taken for it (for a file still followed
    // through its descriptor, only one with its very time, as compression
    // keeps it), so that what it lost is counted once, as its own, rather
    // than once for it and again for the file met after.
    if (f_index < 0 && !cp.Done && cp.MtimeNs > 0) {
      const std::int64_t since = f != nullptr ? f->mtime_ns : cp.MtimeNs;
      std::optional<std::size_t> oldest;
      for (std::size_t i = 0; i < gens.size() && !oldest; ++i) {
        const std::int64_t t = MtimeNs(gens[i].st);
        if (f != nullptr ? t == since : t >= since) oldest = i;
      }
      if (oldest) {
        auto uncompared = UncomparedCopy(gens[*oldest], cp);
        if (!uncompared) return done(Fail(uncompared.error()));
        if (uncompared->taken) {
          f_index = static_cast<int>(*oldest);
          if (f == nullptr && ReadToItsEnd(gens[*oldest], cp)) {
            // Compressed or cut only after it was read whole: passed, not lost.
            if (auto s = PassOn(gens[*oldest], &cp); !s) return done(Fail(s.error()));
          } else if (f == nullptr && uncompared->src) {
            f = uncompared->src.get();
            opened.push_back(std::move(uncompared->src));
          }
        }
      }
    }
    if (f == nullptr && f_index >= 0 && !cp.Done) {
      // Taken above for a file that cannot be read at all.
      const Generation& g = gens[static_cast<std::size_t>(f_index)];
      if (auto s = PassUnreadable(g, g.unreadable, &cp); !s) return done(Fail(s.error()));
    }
    if (f_index >= 0) {
      for (std::size_t i = static_cast<std::size_t>(f_index) + 1; i < gens.size(); ++i) {
        after.push_back(&gens[i]);
      }
    } else if (cp.MtimeNs > 0) {
      // Its place among them is not known (moved elsewhere, or gone): those
      // written since it was read came after it.
      for (const auto& g : gens) {
        if (MtimeNs(g.st) >= cp.MtimeNs && (f == nullptr || g.st.st_ino != f->inode)) {
          after.push_back(&g);
        }
      }
    }
    if (f == nullptr && f_index < 0 && !cp.Done) {
      // What it held past the last read cannot be read any more. Known to
      // be there (a record under way, bytes seen but not read), or left
      // behind by a rotation, it is counted; a file cut in place without a
      // copy may have held nothing more (the operator emptied it), and is
      // only said.
      const bool known = !cp.Carry.empty() || stream_.InLargeRecord() || cp.Seen > cp.Offset;
      const bool rotated_away = !live || live->inode != cp.Inode;
      const std::string what = fmt::format(
          "{} (inode {}) read up to offset {} cannot be found any more, under its "
          "name or a rotated one",
          LogPath, cp.Inode, cp.Offset);
      if (known || rotated_away) {
        Lost(what + "; what it held after that is lost");
      } else if (Log != nullptr) {
        Log->Printf("modsecurity audit: {}; anything written to it after that was not read", what);
      }
      if (auto s = MarkDone(&cp); !s) return done(Fail(s.error()));
    }
  }

  // Whether any file after the k-th of `after` holds something: the file
  // before it is then finished (the writer moved on), else it may grow yet.
  auto later_written = [&](std::size_t k) {
    for (std::size_t j = k; j < after.size(); ++j) {
      const Generation& g = *after[j];
      if (!g.unreadable.empty() || (!g.gzip && g.st.st_size > 0)) return true;
      if (g.gzip) {
        auto src = OpenGeneration(g);
        char c;
        if (!src || (*src)->ReadAt(0, &c, 1).value_or(1) > 0) return true;
      }
    }
    return live != nullptr && live->Size() > 0;
  };
  // Generations missing between two numbered ones were removed unread.
  const Generation* prev = f_index >= 0 ? &gens[static_cast<std::size_t>(f_index)] : nullptr;
  auto missing_up_to = [&](std::uint64_t to) {
    if (prev == nullptr || !prev->numbered) return;
    for (std::uint64_t n = prev->number; n > to + 1; --n) {
      Lost(fmt::format("{}.{} is missing (removed before it was read); its records are lost",
                       LogPath, n - 1));
    }
  };

  if (f != nullptr && !cp.Done) {
    current = f;
    auto ended = ReadFrom(*f, &cp, &budget, &count);
    if (!ended) return done(Fail(ended.error()));
    if (!*ended || !later_written(0)) return done({});
    if (auto s = Pass(*f, &cp); !s) return done(Fail(s.error()));
  }
  for (std::size_t k = 0; k < after.size(); ++k) {
    const Generation& g = *after[k];
    auto src = OpenGeneration(g);
    if (!src && src.error().Is(ErrorCode::kNotFound) && g.unreadable.empty()) {
      // Renamed again since it was listed (a rotation under way): the next
      // read finds its way from the checkpoint.
      return done({});
    }
    if (g.numbered) {
      missing_up_to(g.number);
      prev = &g;
    }
    if (!src) {
      const std::string why = g.unreadable.empty() ? src.error().message() : g.unreadable;
      if (auto s = PassUnreadable(g, why, &cp); !s) return done(Fail(s.error()));
      continue;
    }
    LogSource* s = src->get();
    opened.push_back(std::move(*src));
    StartOn(&cp, *s, 0);
    current = s;
    auto ended = ReadFrom(*s, &cp, &budget, &count);
    if (!ended) return done(Fail(ended.error()));
    if (!*ended || !later_written(k + 1)) return done({});
    if (auto st = Pass(*s, &cp); !st) return done(Fail(st.error()));
  }
  if (!live) return done({});
  missing_up_to(0);
  StartOn(&cp, *live, 0);
  current = live.get();
  auto read = ReadFrom(*live, &cp, &budget, &count);
  return done(read ? Status{} : Status(Fail(read.error())));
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
