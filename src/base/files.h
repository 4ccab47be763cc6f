// File operations with the system's error texts ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; path only names the
// file in the error.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// The directory part of path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path);

// The name of the file whose temporary file is name, as an atomic write
// names it beside its target ("." + the target's name cut to 128 bytes +
// ".tmp-" + ten of [a-z0-9]); none for any other name. What a write cut
// short by a crash left is found by it.
std::optional<std::string_view> AtomicWriteTarget(std::string_view name);

// How an atomic write places its file.
struct WriteOptions {
  mode_t mode = 0644;
  // When >= 0, the file is the last element of path inside this open
  // directory (path then only names it in errors), so a link swapped into the
  // path above it cannot redirect the write.
  int dir_fd = -1;
  // An existing target is an error (kExists) instead of being replaced.
  bool no_replace = false;
  // An existing regular file at the target passes on its owner, group and
  // mode (mode applies otherwise); a failure to give away the owner is
  // ignored where the writer lacks the privilege.
  bool keep_owner_and_mode = false;
  // The new file's group; set before its mode, which a change of owner
  // would clear set-id bits from.
  std::optional<gid_t> group;
  // The file and its directory are not flushed here: a writer of many files
  // that only count once all are there (a tree switched in by a rename) flushes
  // them together with one SyncFilesystem, at a fraction of the cost.
  bool defer_sync = false;
};

// Flushes everything written to the file system that holds path (syncfs).
Status SyncFilesystem(const std::string& path);

// Replaces path as a whole: temporary file in the same directory, write,
// fsync, owner and mode, rename over the target, fsync the directory. Readers
// see the old bytes or the new ones, never a mix, even across a crash. A link
// at the target is replaced, never written through.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);
Status WriteFileAtomic(const std::string& path, std::string_view bytes, const WriteOptions& opts);

// The same, for content produced while writing: fill writes to the temporary
// file's descriptor (its errors name tmp_name), and an error from it leaves the
// target as it was.
using FillFn = std::function<Status(int fd, const std::string& tmp_name)>;
Status WriteFileAtomicFrom(const std::string& path, const WriteOptions& opts, const FillFn& fill);

// Files written beside their targets first and switched in together by
// Commit: the targets end up all old or all new, whatever fails in between,
// a crash included. A journal records the set while it is written: a
// failure during the commit puts every old file back at once, and a crash
// leaves the journal for RecoverStagedFiles, which finishes the change the
// same way at the next start (the old files back unless the switch was
// complete). The targets may lie in several directories and file systems.
class StagedFiles {
 public:
  // journal: where the set's record is kept while it is written (its
  // directory is made when missing). One set at a time per journal: a lock
  // beside it (<journal>.lock) is held from the first Add to the end.
  explicit StagedFiles(std::string journal);
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // What was not committed is removed, the journal with it.
  ~StagedFiles();

  // Writes and flushes a temporary file beside path (whose directory must
  // exist). A journal left by a change that was cut short is an error
  // (kExists) until it has been recovered, and so is a set under way
  // elsewhere (kUnavailable). no_replace, dir_fd and defer_sync are not
  // supported here, nor the same path twice. The first Add waits a few
  // seconds for readers that hold the files (HoldStagedFilesForReading).
  Status Add(const std::string& path, std::string_view bytes, const WriteOptions& opts);
  // Sets every old file aside (a second name), renames the staged files
  // over their targets in the order added, then forgets the old ones. A
  // failure before the last rename puts the old files back (and removes
  // targets that did not exist) and is returned; should putting back fail
  // too, the journal stays for RecoverStagedFiles.
  Status Commit();

 private:
  struct Entry;
  Status Lock();
  Status Keep(std::string_view state);
  Status Abandon();
  std::string journal_;
  UniqueFd lock_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// What RecoverStagedFiles found and did.
enum class StagedRecovery {
  kNothing,    // no journal: no change was cut short
  kBusy,       // a set is being written right now; left to its writer
  kPutBack,    // a change cut short before its switch: the old files are back
  kCompleted,  // a change cut short after its switch: the new files stay
};

// Finishes a change of StagedFiles cut short by a crash, from its journal:
// before the last rename the old files go back (targets that did not exist
// are removed), after it the new ones stay; the temporary files and the old
// files set aside are removed and so is the journal. Creates nothing when
// there is no journal. A step that fails leaves the journal for the next
// attempt, which starts over safely.
Result<StagedRecovery> RecoverStagedFiles(const std::string& journal);

// What a reader of the files of the sets kept under a journal holds while it
// reads them: no set is switched meanwhile (a writer waits for the hold to
// end, a few seconds at most, then gives up), so the reader sees every file
// of a set old or every one new, never some of each.
struct StagedReadHold {
  // What was finished before the hold; kBusy when nothing is held (a set
  // is being written: read later).
  StagedRecovery recovered = StagedRecovery::kNothing;
  UniqueFd lock;  // the shared lock, held until this goes
  // Which switch of the sets the files read under the hold are from: every
  // switch, and every recovery of one, makes a new one.
  std::string generation;
};
// Finishes a change cut short (as RecoverStagedFiles) and takes the hold.
Result<StagedReadHold> HoldStagedFilesForReading(const std::string& journal);
// The same hold again, for a reader that writes some of the files from what
// it read: taken only while no set was switched since generation (nullopt
// once one was: what it read is not the node's any more); kUnavailable
// while a set is being written.
Result<std::optional<UniqueFd>> HoldStagedFilesUnchanged(const std::string& journal,
                                                         const std::string& generation);

// Renames from (in from_dir) to to (in to_dir) only where to does not exist
// yet (EEXIST otherwise); -1 with errno set on failure, like renameat.
int RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Writes path in place (create or truncate). mode applies when the file is
// created; an existing file keeps its mode.
Status WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a whole regular file; a file larger than max_bytes is an error
// (kTooLarge). Anything else at path (a FIFO, a device, a directory) is
// refused without a read that could wait (kUnsupported, "not a regular
// file"). A link is followed.
Result<std::string> ReadFile(const std::string& path,
                             std::size_t max_bytes = std::size_t{256} << 20);

// Opens a file for reading where a less trusted user may have written on the
// way (nginx's log directories belong to the web server's user): every
// component is opened under its parent's descriptor without following links,
// so the links checked are the links followed. A symbolic link is followed
// only when root (or this process's own user) made it and owns what it leads
// to: the administrator's, like a log directory moved to another volume. The
// file must be a regular file with one name, since a second name (a hard
// link) may have been made by someone who could not read the file.
// Errors name path: kNotFound when it (or what a followed link names) does
// not exist; kPermission for a refused link or a hard link; kUnsupported for
// anything but a regular file (a pipe, a device, a directory), which is never
// opened for reading.
Result<UniqueFd> OpenRegularNoFollow(const std::string& path);

// Whether a link standing at the file's own name may be followed (on the
// trust above) or is refused (kPermission) whoever made it: for a file its
// writer only ever renames into place, a link there is never the
// administrator's.
enum class LinkAtEnd { kTrusted, kRefused };
Result<UniqueFd> OpenRegularNoFollow(const std::string& path, LinkAtEnd link_at_end);

// Reads a whole file opened as OpenRegularNoFollow opens it: never a pipe or
// a device (no read that can wait on a writer), never through a link the
// trust above refuses; more than max_bytes is an error (kTooLarge).
Result<std::string> ReadFileNoFollow(const std::string& path, std::size_t max_bytes,
                                     LinkAtEnd link_at_end = LinkAtEnd::kTrusted);

// Creates path as an empty regular file (mode) when it is missing, with its
// missing parent directories (dir_mode), where a less trusted user may have
// written on the way: the walk and the trust in links are those of
// OpenRegularNoFollow, so a link that user planted, at the file or at a
// directory above it, is refused rather than followed and nothing is created
// where it leads. Directories are made under their parent's descriptor and
// the file without following anything at its name. An existing regular file
// is left as it is. Errors name path, with OpenRegularNoFollow's codes:
// kPermission for a refused link, kUnsupported for anything but a regular
// file at the end (a directory, a pipe, a device).
// made, when given, gets what the call created.
struct MadeOnTheWay {
  std::vector<std::string> dirs;  // outermost first
  bool file = false;
};
Status EnsureRegularNoFollow(const std::string& path, mode_t mode, mode_t dir_mode = 0755,
                             MadeOnTheWay* made = nullptr);

// Undoes such a creation: removes path when it is an empty regular file of
// one name or an empty directory, walking to it as OpenRegularNoFollow walks
// (a link a less trusted user planted is refused, not followed) and
// removing it by its name in the directory that holds it. A missing path, a
// file written to since or a directory that holds something is left alone
// without an error.
Status RemoveEmptyNoFollow(const std::string& path);

// Creates path and its missing parents with mode (like mkdir -p).
Status MkdirAll(const std::string& path, mode_t mode);

bool FileExists(const std::string& path);

// Where the kernel gives the id of the running boot: it changes at every
// boot, so one recorded earlier tells a restart of the host (a power loss)
// from a restart of a process.
inline constexpr const char* kBootIDFile = "/proc/sys/kernel/random/boot_id";
// The id file holds, without surrounding white space; empty when it cannot
// be read.
std::string ReadBootID(const std::string& file);

// Flushes a directory's entries to disk.
Status SyncDir(const std::string& dir);

namespace testhooks {
// Called by every atomic write (StagedFiles::Commit: per file) with the
// target path once the temporary file is written and flushed, before the
// rename; returning false stops the write there (the target keeps its old
// bytes), as a crash at that point would.
void SetBeforeAtomicRename(std::function<bool(const std::string& path)> hook);
// Called before each step of a change that a crash could cut short, with
// the step's name and the path it acts on: "rename" (every atomic write and
// staged file), StagedFiles' "aside", "forget", "restore", "remove" and
// "drop" (its journal), and the steps other packages report through AtStep.
// Returning false makes the step fail as the system refusing it would; a
// test that kills its process there sees what a crash leaves.
using StepHook = std::function<bool(std::string_view step, const std::string& path)>;
void SetAtStep(StepHook hook);
// Reports a step to the hook: an error (kCancelled) when the hook refuses it.
Status AtStep(std::string_view step, const std::string& path);
}  // namespace testhooks

}  // namespace nv
