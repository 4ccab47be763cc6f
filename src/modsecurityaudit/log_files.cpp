#include "modsecurityaudit/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/listing.h"
#include "base/text.h"

namespace nv::modsecurityaudit {
namespace {

class PlainSource : public LogSource {
 public:
  explicit PlainSource(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> ReadAt(std::int64_t pos, char* out, std::size_t n) override {
    if (pos >= size_) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - pos));
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(pos) + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path, errno));
      }
      if (r == 0) return Fail(Errorf("read {}: short read ({} of {} bytes)", path, done, n));
      done += static_cast<std::size_t>(r);
    }
    return n;
  }
  std::int64_t Size() const override { return size_; }
  Status Refresh() override {
    struct stat st {};
    stat_ns = FileClockNs();
    if (::fstat(fd_.get(), &st) != 0) return Fail(SysError("stat", path, errno));
    size_ = st.st_size;
    inode = static_cast<std::uint64_t>(st.st_ino);
    mtime_ns = MtimeNs(st);
    return {};
  }

 private:
  UniqueFd fd_;
  std::int64_t size_ = 0;
};

class GzipSource : public LogSource {
 public:
  explicit GzipSource(UniqueFd fd) : fd_(std::move(fd)), in_(1 << 16) {}
  ~GzipSource() override {
    if (init_) inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Status Start() {
    if (init_) inflateEnd(&zs_);
    zs_ = z_stream{};
    // 16 + window bits: a gzip header and trailer around each member.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      init_ = false;
      return Fail(Errorf("inflate {}: cannot start", path));
    }
    init_ = true;
    in_off_ = 0;
    out_pos_ = 0;
    ended_ = false;
    between_members_ = false;
    broken_.clear();
    return {};
  }

  Result<std::size_t> ReadAt(std::int64_t pos, char* out, std::size_t n) override {
    if (pos < out_pos_) {
      if (auto s = Start(); !s) return Fail(s.error());
    }
    char skip[8192];
    while (out_pos_ < pos) {
      auto got = Expand(
          skip, static_cast<std::size_t>(std::min<std::int64_t>(sizeof skip, pos - out_pos_)));
      if (!got) return Fail(got.error());
      if (*got == 0) return std::size_t{0};
    }
    std::size_t done = 0;
    while (done < n) {
      auto got = Expand(out + done, n - done);
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }
  std::int64_t Size() const override { return -1; }

 private:
  // Up to n expanded bytes; 0 at the end (broken_ says when the end came
  // early).
  Result<std::size_t> Expand(char* out, std::size_t n) {
    if (!init_ || ended_) return std::size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out == n) {
      if (zs_.avail_in == 0) {
        ssize_t r;
        do {
          r = ::pread(fd_.get(), in_.data(), in_.size(), static_cast<off_t>(in_off_));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return Fail(SysError("read", path, errno));
        if (r == 0) {
          ended_ = true;
          if (!between_members_) broken_ = "unexpected end of compressed data";
          break;
        }
        in_off_ += r;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(r);
      }
      between_members_ = false;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow (gzip files can be concatenated).
        between_members_ = true;
        if (inflateReset(&zs_) != Z_OK) {
          ended_ = true;
          broken_ = "cannot read the next compressed member";
        }
        continue;
      }
      if (rc != Z_OK) {
        ended_ = true;
        broken_ = zs_.msg != nullptr ? zs_.msg : "corrupt compressed data";
        break;
      }
    }
    const std::size_t got = n - zs_.avail_out;
    out_pos_ += static_cast<std::int64_t>(got);
    return got;
  }

  UniqueFd fd_;
  std::vector<char> in_;
  z_stream zs_{};
  bool init_ = false;
  std::int64_t in_off_ = 0;   // compressed bytes taken from the file
  std::int64_t out_pos_ = 0;  // expanded bytes produced
  bool ended_ = false;
  bool between_members_ = false;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compressions logrotate can be told to use that this reader does not expand.
constexpr std::string_view kOtherCompressions[] = {".xz",   ".bz2", ".zst", ".lz4",
                                                   ".lzma", ".lzo", ".Z",   ".br"};

}  // namespace

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t FileClockNs() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Result<std::unique_ptr<LogSource>> PlainLogSource(UniqueFd fd, std::string path) {
  auto src = std::make_unique<PlainSource>(std::move(fd));
  src->path = std::move(path);
  if (auto s = src->Refresh(); !s) return Fail(s.error());
  return std::unique_ptr<LogSource>(std::move(src));
}

Result<std::unique_ptr<LogSource>> GzipLogSource(UniqueFd fd, std::string path) {
  struct stat st {};
  const std::int64_t stat_ns = FileClockNs();
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  auto src = std::make_unique<GzipSource>(std::move(fd));
  src->path = std::move(path);
  src->inode = static_cast<std::uint64_t>(st.st_ino);
  src->mtime_ns = MtimeNs(st);
  src->stat_ns = stat_ns;
  if (auto s = src->Start(); !s) return Fail(s.error());
  return std::unique_ptr<LogSource>(std::move(src));
}

std::vector<Generation> ListGenerations(const std::string& log) {
  const std::string dir = DirOf(log);
  const std::string base = std::filesystem::path(log).filename().string();
  std::vector<Generation> out;
  auto entries = ReadDirSorted(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.size() <= base.size() + 1 || !e.name.starts_with(base)) continue;
    const char sep = e.name[base.size()];
    if (sep != '.' && sep != '-' && sep != '_') continue;
    Generation g;
    g.path = JoinPath({dir, e.name});
    if (::lstat(g.path.c_str(), &g.st) != 0 || S_ISDIR(g.st.st_mode)) continue;
    std::string_view rest = std::string_view(e.name).substr(base.size());
    if (rest.ends_with(".gz")) {
      g.gzip = g.compressed = true;
      rest.remove_suffix(3);
    } else {
      for (std::string_view ext : kOtherCompressions) {
        if (rest.size() > ext.size() && rest.ends_with(ext)) {
          g.compressed = true;
          g.unreadable = fmt::format("compressed as {}, which this reader does not expand", ext);
          rest.remove_suffix(ext.size());
          break;
        }
      }
    }
    if (!S_ISREG(g.st.st_mode)) {
      g.unreadable = S_ISLNK(g.st.st_mode) ? "a symbolic link, not followed" : "not a regular file";
    }
    g.key = base + std::string(rest);
    if (rest.size() > 1 && rest[0] == '.' && AllDigits(rest.substr(1))) {
      g.numbered = true;
      g.number = ParseInt<std::uint64_t>(rest.substr(1)).value_or(UINT64_MAX);
    }
    out.push_back(std::move(g));
  }
  // A file and its compressed form at once: the compression has not
  // finished, and the plain file holds all of it.
  std::map<std::string, bool> plain;
  for (const auto& g : out) {
    if (!g.compressed && g.unreadable.empty()) plain[g.key] = true;
  }
  std::erase_if(out, [&](const Generation& g) { return g.compressed && plain.contains(g.key); });
  // A dated name is written by a format of the operator's choice ("-%d%m%Y",
  // "-%b%d"), which need not sort as its dates do; the time of its last
  // write does (rotation and compression keep it), the name only breaks a tie.
  std::stable_sort(out.begin(), out.end(), [](const Generation& a, const Generation& b) {
    if (a.numbered != b.numbered) return !a.numbered;
    if (a.numbered) return a.number > b.number;
    const std::int64_t ta = MtimeNs(a.st), tb = MtimeNs(b.st);
    if (ta != tb) return ta < tb;
    return a.key < b.key;
  });
  return out;
}

Result<std::unique_ptr<LogSource>> OpenGeneration(const Generation& g) {
  if (!g.unreadable.empty()) return Fail(Errorf("{}: {}", g.path, g.unreadable));
  auto fd = OpenRegularNoFollow(g.path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(SysError("stat", g.path, errno));
  if (st.st_ino != g.st.st_ino || st.st_dev != g.st.st_dev) {
    return Fail(
        Error(fmt::format("open {}: replaced since it was listed", g.path), ErrorCode::kNotFound));
  }
  if (g.gzip) return GzipLogSource(std::move(*fd), g.path);
  return PlainLogSource(std::move(*fd), g.path);
}

}  // namespace nv::modsecurityaudit
