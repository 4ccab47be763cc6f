#include "webstats/ingest/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::webstats {
namespace {

constexpr std::size_t kReadBuffer = 65536;

bool PreadFull(int fd, char* buf, std::size_t n, int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The hash and length of a file's first bytes; (0, 0) for an empty file or
// when they cannot be read.
std::pair<uint64_t, int> FileHead(int fd, int64_t size) {
  int n = static_cast<int>(std::min<int64_t>(size, kHeadBytes));
  if (n <= 0) return {0, 0};
  char buf[kHeadBytes];
  if (!PreadFull(fd, buf, static_cast<std::size_t>(n), 0)) return {0, 0};
  return {HashBytes(std::string_view(buf, static_cast<std::size_t>(n))), n};
}

bool HeadChanged(int fd, const FileCursor& c, int64_t size) {
  if (c.HeadLen <= 0) return false;
  if (size < c.HeadLen) return true;
  int n = std::min(c.HeadLen, kHeadBytes);
  char buf[kHeadBytes];
  if (!PreadFull(fd, buf, static_cast<std::size_t>(n), 0)) return false;
  return HashBytes(std::string_view(buf, static_cast<std::size_t>(n))) != c.Head;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

uint64_t HashBytes(std::string_view b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

const FileCursor* Checkpoint::Cursor(const std::string& path) const {
  auto it = Files.find(path);
  return it == Files.end() ? nullptr : &it->second;
}

void Checkpoint::Set(const std::string& path, FileCursor c, const Clock& clock) {
  c.Path = path;
  c.UpdatedAt = UnixSeconds(clock.Now());
  Files[path] = std::move(c);
}

void Checkpoint::Prune(const std::vector<std::string>& keep) {
  std::set<std::string_view> k(keep.begin(), keep.end());
  for (auto it = Files.begin(); it != Files.end();) {
    if (k.count(it->first) == 0)
      it = Files.erase(it);
    else
      ++it;
  }
}

std::string EncodeCheckpoint(const Checkpoint& cp) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["version"] = cp.Version;
  doc["saved_at"] = cp.SavedAt;
  json::OrderedJson files = json::OrderedJson::object();
  for (const auto& [path, c] : cp.Files) {
    json::OrderedJson f = json::OrderedJson::object();
    f["path"] = c.Path;
    f["inode"] = c.Inode;
    f["offset"] = c.Offset;
    if (!c.Carry.empty()) f["carry"] = base64::Encode(c.Carry);
    if (c.Head != 0) f["head"] = c.Head;
    if (c.HeadLen != 0) f["head_len"] = c.HeadLen;
    if (c.UpdatedAt != 0) f["updated_at"] = c.UpdatedAt;
    files[path] = std::move(f);
  }
  doc["files"] = std::move(files);
  auto out = json::Encode(doc, 2);
  return out ? *out : std::string();
}

std::optional<Checkpoint> DecodeCheckpoint(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::ObjectReader r(*doc, "Checkpoint");
  Checkpoint cp;
  if (!r.Get("version", &cp.Version) || cp.Version != 1) return std::nullopt;
  if (!r.Get("saved_at", &cp.SavedAt)) return std::nullopt;
  const json::Json* files = r.Find("files");
  if (files == nullptr || !files->is_object()) return std::nullopt;
  bool ok = true;
  auto st = r.GetObjectMap(
      "files", "FileCursor", [&](const std::string& key, const json::ObjectReader& fr) -> Status {
        FileCursor c;
        std::string carry;
        if (!fr.Get("path", &c.Path) || !fr.Get("inode", &c.Inode) ||
            !fr.Get("offset", &c.Offset) || !fr.Get("carry", &carry) || !fr.Get("head", &c.Head) ||
            !fr.Get("head_len", &c.HeadLen) || !fr.Get("updated_at", &c.UpdatedAt)) {
          ok = false;
          return {};
        }
        if (!carry.empty()) {
          auto d = base64::Decode(carry);
          if (!d) {
            ok = false;
            return {};
          }
          c.Carry = std::move(*d);
        }
        if (c.Offset < 0) c.Offset = 0;
        cp.Files[key] = std::move(c);
        return {};
      });
  if (!st || !ok) return std::nullopt;
  return cp;
}

nv::Result<Checkpoint> LoadCheckpoint(const std::string& path) {
  if (path.empty()) return Checkpoint{};
  auto data = ReadFile(path, std::size_t{64} << 20);
  if (!data) {
    if (data.error().sys_errno() == ENOENT) return Checkpoint{};
    return Fail(data.error());
  }
  if (data->empty()) return Checkpoint{};
  if (auto cp = DecodeCheckpoint(*data)) return *cp;
  return Checkpoint{};
}

Status SaveCheckpoint(FileWriter& files, const std::string& path, Checkpoint& cp,
                      const Clock& clock) {
  if (path.empty()) return {};
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  const int version = cp.Version;
  const int64_t saved_at = cp.SavedAt;
  cp.Version = 1;
  cp.SavedAt = UnixSeconds(clock.Now());
  auto st = files.WriteAtomic(path, EncodeCheckpoint(cp), 0600);
  if (!st) {
    cp.Version = version;
    cp.SavedAt = saved_at;
  }
  return st;
}

// The state of one pass.
struct Reader::Pass {
  const LineFunc& fn;
  ReadStats st;
  int64_t budget = 1;
  int64_t line_limit = kDefaultMaxLineBytes;
  int64_t byte_limit = kDefaultMaxBytesPerPass;
  bool fresh = false;
  const Context* stop = nullptr;
  std::string buf;
  std::string line;

  // The pass was asked to end: no more lines are taken, as after EndPass.
  bool Stopped() {
    if (stop == nullptr || !stop->Done()) return false;
    budget = 0;
    return true;
  }

  // Reads lines from fd at start, with carry in front of the first one.
  // Stops when the budget is used, byte_limit bytes were read, size (taken
  // when the file was opened) is reached, or the file ends: a line cut there
  // becomes the carry, or is counted as dropped when it is already too long.
  // Returns the bytes read; *failed on a read error.
  int64_t ReadLines(int fd, int64_t start, int64_t size, std::string* carry,
                    const std::string& path, bool* failed);
};

int64_t Reader::Pass::ReadLines(int fd, int64_t start, int64_t size, std::string* carry,
                                const std::string& path, bool* failed) {
  if (buf.size() != kReadBuffer) buf.resize(kReadBuffer);
  // Nothing is fetched past this point, not even to finish a line: a line
  // without end (a sparse file, a writer that never stops) costs one byte
  // budget per pass, and what the writer adds meanwhile waits for the next.
  const int64_t end = size - start > byte_limit ? start + byte_limit : size;
  int64_t read = 0;
  int64_t fpos = start;
  std::size_t bpos = 0, bend = 0;
  while (budget > 0 && start + read < end) {
    // Fast path: a whole line inside the buffer and nothing carried.
    if (carry->empty() && bpos < bend) {
      const char* s = buf.data() + bpos;
      const void* nl = std::memchr(s, '\n', bend - bpos);
      if (nl != nullptr) {
        std::size_t n = static_cast<const char*>(nl) - s + 1;
        bpos += n;
        read += static_cast<int64_t>(n);
        --budget;
        ++st.Lines;
        if (static_cast<int64_t>(n) > line_limit)
          ++st.LongLinesDropped;
        else
          fn(std::string_view(s, n), path);
        continue;
      }
    }
    line.assign(*carry);
    int64_t cur_len = static_cast<int64_t>(carry->size());
    bool discarding = false, got_nl = false, error = false;
    for (;;) {
      if (bpos == bend) {
        // Where a line is passed over no line reaches the caller, who
        // could end the pass: the stop is looked at before each read.
        if (fpos >= end || (discarding && Stopped())) break;
        std::size_t want = static_cast<std::size_t>(
            std::min<int64_t>(static_cast<int64_t>(buf.size()), end - fpos));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(fpos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = true;
        if (n <= 0) break;
        fpos += n;
        bpos = 0;
        bend = static_cast<std::size_t>(n);
      }
      const char* s = buf.data() + bpos;
      const void* nl = std::memchr(s, '\n', bend - bpos);
      std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s + 1) : bend - bpos;
      read += static_cast<int64_t>(take);
      cur_len += static_cast<int64_t>(take);
      // An over-long line is passed over, never held in memory.
      if (!discarding && cur_len > line_limit) {
        discarding = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!discarding) line.append(s, take);
      bpos += take;
      if (nl != nullptr) {
        got_nl = true;
        break;
      }
    }
    if (!got_nl) {
      if (discarding) {
        ++st.LongLinesDropped;
        carry->clear();
      } else {
        carry->swap(line);
      }
      if (error) {
        ++st.FileErrors;
        *failed = true;
      }
      break;
    }
    carry->clear();
    --budget;
    ++st.Lines;
    if (discarding)
      ++st.LongLinesDropped;
    else
      fn(line, path);
  }
  return read;
}

Reader::~Reader() {
  for (auto& [p, h] : held_) CloseFd(&h.fd);
  for (auto& [p, r] : retired_) CloseFd(&r.fd);
}

Status Reader::LoadLocked() {
  if (cp_) return {};
  auto cp = LoadCheckpoint(CheckpointPath);
  if (!cp) {
    cp_ = Checkpoint{};
    return Fail(cp.error());
  }
  cp_ = std::move(*cp);
  return {};
}

Status Reader::Load() {
  std::lock_guard lk(mu_);
  return LoadLocked();
}

Checkpoint Reader::Snapshot() const {
  std::lock_guard lk(mu_);
  return cp_ ? *cp_ : Checkpoint{};
}

void Reader::DrainRetired(const std::string& path, Pass& p) {
  auto it = retired_.find(path);
  if (it == retired_.end()) return;
  Retired& r = it->second;
  struct stat st;
  if (::fstat(r.fd, &st) != 0) {
    CloseFd(&r.fd);
    retired_.erase(it);
    return;
  }
  int64_t size = st.st_size;
  if (r.offset > size) r.offset = size;  // truncated after the rename: nothing left to finish
  bool failed = false;
  int64_t before_budget = p.budget;
  int64_t n = p.budget > 0 ? p.ReadLines(r.fd, r.offset, size, &r.carry, path, &failed) : 0;
  r.offset += n;
  p.st.Bytes += n;
  if (n > 0) ++p.st.FilesWithData;
  if (size - r.offset > 0) p.st.PendingBytes += size - r.offset;
  // Finished once a pass with budget to spare finds nothing new: the writer
  // has moved to the new file by then.
  if ((n == 0 && before_budget > 0) || failed) {
    CloseFd(&r.fd);
    retired_.erase(it);
  }
}

Status Reader::ReadFile(const std::string& path, Pass& p) {
  DrainRetired(path, p);
  if (p.budget <= 0) {
    p.st.PendingBytes += PendingBytes(path);
    return {};
  }
  const FileCursor* cur = cp_->Cursor(path);
  int fd = -1;
  bool using_held = false;
  // Log directories are writable by the web server's user: a link planted
  // there must not make the agent read (and keep pieces of) any file on the
  // host.
  auto opened = OpenRegularNoFollow(path);
  if (opened) {
    fd = opened->release();
  } else if (opened.error().Is(ErrorCode::kNotFound)) {
    // Renamed away and not yet replaced: go on with the descriptor kept
    // from earlier passes while it is still the cursor's file.
    auto h = held_.find(path);
    if (cur == nullptr || h == held_.end() || h->second.inode != cur->Inode) return {};
    fd = h->second.fd;
    using_held = true;
  } else if (opened.error().Is(ErrorCode::kUnsupported)) {
    return {};  // directories, pipes and devices are never read
  } else {
    Error err = Wrap(opened.error(), "webstats");
    // A refusal carries no errno: a link or a second name that was not ours.
    if (err.Is(ErrorCode::kPermission) && err.sys_errno() == 0) {
      p.st.Refused.push_back({path, err.message()});
    }
    return Fail(err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    if (!using_held) ::close(fd);
    return Fail(SysError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {  // directories, pipes and devices are never read
    if (!using_held) ::close(fd);
    return {};
  }
  uint64_t inode = static_cast<uint64_t>(st.st_ino);
  int64_t size = st.st_size;

  int64_t start = 0;
  std::string carry;
  if (cur == nullptr) {
    start = (p.fresh && !StartAtBeginning) ? size : 0;
  } else if (cur->Inode != inode) {
    ++p.st.Rotations;
    start = 0;
    auto h = held_.find(path);
    if (h != held_.end() && h->second.inode == cur->Inode && h->second.fd >= 0) {
      // Finish the renamed file first, from where the cursor left it.
      auto old = retired_.find(path);
      if (old != retired_.end()) {
        CloseFd(&old->second.fd);
        retired_.erase(old);
      }
      Retired r;
      r.fd = h->second.fd;
      r.inode = h->second.inode;
      r.offset = cur->Offset;
      r.carry = static_cast<int64_t>(cur->Carry.size()) > p.line_limit ? std::string() : cur->Carry;
      h->second.fd = -1;
      held_.erase(h);
      retired_[path] = std::move(r);
      DrainRetired(path, p);
    }
  } else if (size < cur->Offset || HeadChanged(fd, *cur, size)) {
    ++p.st.Truncations;
    start = 0;
  } else {
    start = cur->Offset;
    carry = cur->Carry;
  }
  if (static_cast<int64_t>(carry.size()) > p.line_limit) {
    carry.clear();
    ++p.st.LongLinesDropped;
  }
  if (!using_held) {
    Held& h = held_[path];
    if (h.fd >= 0 && h.fd != fd) CloseFd(&h.fd);
    h.fd = fd;
    h.inode = inode;
  }
  auto [head, head_len] = FileHead(fd, size);
  FileCursor next;
  next.Inode = inode;
  next.Head = head;
  next.HeadLen = head_len;
  if (start >= size || p.budget <= 0) {
    next.Offset = start;
    next.Carry = std::move(carry);
    if (size - start > 0) p.st.PendingBytes += size - start;
    cp_->Set(path, std::move(next), clock_);
    return {};
  }
  bool failed = false;
  int64_t n = p.ReadLines(fd, start, size, &carry, path, &failed);
  p.st.Bytes += n;
  if (n > 0) ++p.st.FilesWithData;
  if (size - start - n > 0) p.st.PendingBytes += size - start - n;
  next.Offset = start + n;
  next.Carry = std::move(carry);
  cp_->Set(path, std::move(next), clock_);
  return {};
}

int64_t Reader::PendingBytes(const std::string& path) const {
  const FileCursor* c = cp_->Cursor(path);
  if (c == nullptr) return 0;
  auto fd = OpenRegularNoFollow(path);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) return 0;
  int64_t d = st.st_size - c->Offset;
  return d > 0 ? d : 0;
}

void Reader::Forget(const std::vector<std::string>& keep) {
  std::set<std::string_view> k(keep.begin(), keep.end());
  for (auto it = held_.begin(); it != held_.end();) {
    if (k.count(it->first) == 0) {
      CloseFd(&it->second.fd);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (k.count(it->first) == 0) {
      CloseFd(&it->second.fd);
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

ReadStats Reader::Read(const std::vector<std::string>& paths, const LineFunc& fn,
                       const Context* stop) {
  std::lock_guard lk(mu_);
  (void)LoadLocked();  // a failed load leaves an empty checkpoint; the pass goes on
  Pass p{fn,
         {},
         std::max<int64_t>(MaxLinesPerCycle, 1),
         MaxLineBytes > 0 ? MaxLineBytes : kDefaultMaxLineBytes,
         MaxBytesPerPass > 0 ? MaxBytesPerPass : kDefaultMaxBytesPerPass,
         cp_->Empty(),
         stop,
         {},
         {}};
  p.st.Files = static_cast<int>(paths.size());
  pass_ = &p;
  for (const std::string& path : paths) {
    if (p.budget > 0 || retired_.count(path) > 0) {
      if (auto s = ReadFile(path, p); !s) ++p.st.FileErrors;
    } else {
      p.st.PendingBytes += PendingBytes(path);
    }
  }
  pass_ = nullptr;
  if (p.st.Lines > 0 && p.st.Bytes > 0) {
    double sample = static_cast<double>(p.st.Bytes) / static_cast<double>(p.st.Lines);
    if (!saw_lines_) {
      avg_line_bytes_ = sample;
      saw_lines_ = true;
    } else {
      avg_line_bytes_ = 0.8 * avg_line_bytes_ + 0.2 * sample;
    }
  }
  double avg = avg_line_bytes_ < 1 ? 256 : avg_line_bytes_;
  p.st.LagLines = static_cast<int64_t>(std::ceil(static_cast<double>(p.st.PendingBytes) / avg));
  if (!cp_->Empty()) cp_->Prune(paths);
  Forget(paths);
  return p.st;
}

// An ended budget stops the pass the way MaxLinesPerCycle does: the files
// not reached keep their cursors and count as pending.
void Reader::EndPass() {
  if (pass_ != nullptr) pass_->budget = 0;
}

Status Reader::Save() {
  std::lock_guard lk(mu_);
  if (!cp_) return {};
  return SaveCheckpoint(files_, CheckpointPath, *cp_, clock_);
}

}  // namespace nv::webstats
