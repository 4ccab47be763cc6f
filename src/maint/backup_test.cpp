/*
 * Exercises the backup and restore commands end to end on a temporary root, and the archive
 * writer, extractor, pruner and manifest listing directly. Helpers build gzip-compressed tar
 * archives with chosen entries (links, devices, hostile names) through libarchive and list
 * archives back for inspection. The fixture points the paths at a temporary etc and var and drives
 * commands through a host whose manual clock fixes each backup id; advancing it between runs gives
 * each run its own id. Some tests swap in a fake file writer that refuses chosen paths, hooks that
 * act before a file is read or renamed, or a small tmpfs.
 */
#include "maint/backup.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// Defined only in an address-sanitizer build; elsewhere `#if NV_LSAN` sees an undefined name,
// which the preprocessor takes as 0.
#define NV_LSAN 1
#endif
#endif

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/time.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::maint {
namespace {

// Stops the leak checker from recording allocations until Resume() (or the
// end of the scope); nothing outside a sanitizer build.
class LeakCheckPause {
 public:
  // The pause starts at construction, so a scope holding one covers everything after its
  // declaration.
  LeakCheckPause() {
#if NV_LSAN
    __lsan_disable();
#endif
  }
  // Resuming from the destructor re-enables leak recording even when an ASSERT returns from the
  // test early.
  ~LeakCheckPause() { Resume(); }
  // Safe to call twice: resumed_ keeps the destructor from calling __lsan_enable a second time, so
  // exactly one enable matches the one disable.
  void Resume() {
#if NV_LSAN
    if (!resumed_) __lsan_enable();
#endif
    resumed_ = true;
  }

 private:
  // Set in every build, so Resume behaves the same with or without the sanitizer.
  bool resumed_ = false;
};

using ::testing::ElementsAre;

// One entry for MakeArchive; the defaults describe a regular file with mode 0644 and no content,
// so a case only names what differs.
struct Entry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content{};
  unsigned perm = 0644;
  std::string symlink{};   // target of an AE_IFLNK entry
  std::string hardlink{};  // target of a hard-link entry
};

// A gzip-compressed tar archive with exactly these entries, names as given.
void MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
  // The writer stacks a gzip filter on a pax-restricted tar format, matching what the restore
  // reads.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_copy_pathname(h, e.name.c_str());
    // The type is taken as given, so symbolic links, hard links and devices can be written even
    // though a real backup never holds them.
    archive_entry_set_filetype(h, e.type);
    archive_entry_set_perm(h, e.perm);
    if (!e.symlink.empty()) archive_entry_copy_symlink(h, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_copy_hardlink(h, e.hardlink.c_str());
    // A character device entry needs a device number to form a valid header; the value itself does
    // not matter to the tests.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(h, makedev(1, 3));
    // Only a regular file that is not a hard link carries a size; e.g. {.hardlink = "x"} is
    // AE_IFREG by default but gets size 0, so no data follows its header.
    archive_entry_set_size(h, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    ASSERT_EQ(archive_write_header(a, h), ARCHIVE_OK) << archive_error_string(a);
    // Skipping empty content keeps a zero-size entry from receiving a zero-length data write.
    if (e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(h);
  }
  // Closing flushes the gzip stream and the tar end padding; without it the file would be
  // truncated.
  archive_write_close(a);
  archive_write_free(a);
}

struct Listed {
  std::string name;
  unsigned type;
  unsigned perm;
  std::string content;
};

// Reads every entry's name, type, permission bits and full data; it is used only to inspect
// archives the code under test wrote.
std::vector<Listed> ListArchive(const std::string& path) {
  std::vector<Listed> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // EXPECT rather than ASSERT, so an unopenable archive gives an empty list and the caller's own
  // checks fail.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // Stops at the end of the archive or at the first read error, returning what was read so far.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed l{archive_entry_pathname(e), archive_entry_filetype(e),
             static_cast<unsigned>(archive_entry_perm(e)), ""};
    char buf[4096];
    // Reads until archive_read_data returns 0 (end of entry) or a negative error; directories give
    // no data and keep empty content.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) l.content.append(buf, n);
    out.push_back(std::move(l));
  }
  archive_read_free(a);
  return out;
}

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The marker makes a missing file fail a content comparison visibly instead of reading as empty.
std::string Read(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

class BackupTest : public ::testing::Test {
 protected:
  // Only etc is created; var and the backups directory are left to the code under test, so a test
  // can check that the backup run creates the backups directory with mode 0700.
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    ASSERT_TRUE(MkdirAll(p_.EtcDir, 0755));
  }
  std::string Etc(std::string_view rel) const { return p_.EtcDir + "/" + std::string(rel); }

  testing::TempRoot root_;
  paths::Paths p_;
  // Every BackupID follows from this instant, which is why the tests can spell the expected id
  // out.
  ManualClock clock_{FromUnixSeconds(1797188815)};  // 2026-12-13T19:06:55Z
  // Members are initialized in declaration order: the clock before os_, which uses it, and os_
  // before host_, which refers to it.
  Host os_{exec::DefaultRunner(), clock_, DiskWriter()};
  commands::Host host_{.os = os_};
};

// One backup of a populated etc and a bundle, then a restore after the node has changed, checking
// what is archived, in which order and how it comes back.
TEST_F(BackupTest, BackupLeavesOutIdentityLinksAndSpecialFilesAndRestoresInPlace) {
  root_.Write("etc/endpoint.yaml", "endpoint: {}\n", 0640);
  root_.Write("etc/b/two.conf", "two\n", 0600);
  root_.Write("etc/a.conf", "a\n");
  root_.Write("etc/identity/node.key", "SECRET\n", 0600);
  // A sibling whose name only starts with "identity": it must be archived, so the exclusion works
  // on whole path components rather than a string prefix.
  root_.Write("etc/identity-old/kept", "old\n");
  // A link pointing outside the root and a named pipe: neither is a directory nor a regular file,
  // so neither may appear in the archive.
  ASSERT_EQ(::symlink("/etc/passwd", Etc("passwd-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Etc("pipe").c_str(), 0600), 0);
  root_.Write("var/bundles/current.json", "{\"v\":1}");

  // An empty payload is accepted; the run needs no arguments.
  commands::CommandResult r = BackupRun(Context(), p_, "c1", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  const std::string id = "norvale-backup-2026-12-13T19-06-55Z";
  const std::string archive = p_.BackupsDir() + "/" + id + ".tar.gz";
  EXPECT_EQ(r.detail["engine"], "builtin");
  EXPECT_EQ(r.detail["backup_id"], id);
  EXPECT_EQ(r.detail["name"], id + ".tar.gz");
  EXPECT_EQ(r.detail["path"], archive);
  // The bundle is listed because it exists here; MissingBundleIsNotListed covers the other case.
  EXPECT_EQ(r.detail["contents"], json::Json({p_.EtcDir, p_.CurrentBundle()}));
  EXPECT_EQ(r.detail["excluded"], json::Json({Etc("identity")}));
  // No earlier backups exist, so nothing is pruned and the key holds null.
  EXPECT_TRUE(r.detail["pruned"].is_null());
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The reported size is the archive's size on disk after it was renamed into place.
  EXPECT_EQ(r.detail["size"], st.st_size);
  EXPECT_EQ(ModeOf(archive), 0600u);
  EXPECT_EQ(ModeOf(p_.BackupsDir()), 0700u);

  // Depth-first, names in byte order, each directory before its contents,
  // absolute names (a directory's with the tar format's trailing "/"); no
  // identity, link or pipe; owners and modes as on disk.
  std::vector<std::string> names;
  const std::vector<Listed> listed = ListArchive(archive);
  for (const Listed& l : listed) names.push_back(l.name);
  EXPECT_THAT(names, ElementsAre(p_.EtcDir + "/", Etc("a.conf"), Etc("b/"), Etc("b/two.conf"),
                                 Etc("endpoint.yaml"), Etc("identity-old/"),
                                 Etc("identity-old/kept"), p_.CurrentBundle()));
  // In the order above: [2] is the "b/" directory and [3] is b/two.conf, which was written with
  // mode 0600.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[3].perm, 0600u);
  EXPECT_EQ(listed[3].content, "two\n");
  EXPECT_EQ(listed[2].type, static_cast<unsigned>(AE_IFDIR));

  const std::string manifest = p_.BackupsDir() + "/" + id + ".json";
  EXPECT_EQ(ModeOf(manifest), 0600u);
  // The manifest is indented by two spaces with keys in the struct's order; the doubled braces are
  // fmt escapes for literal ones.
  EXPECT_EQ(Read(manifest),
            fmt::format(R"({{
  "id": "{0}",
  "name": "{0}.tar.gz",
  "created_at": "2026-12-13T19:06:55Z",
  "size": {1},
  "contents": [
    "{2}",
    "{3}"
  ],
  "excluded": [
    "{4}"
  ]
}})",
                        id, st.st_size, p_.EtcDir, p_.CurrentBundle(), Etc("identity")));

  // Change the node, then restore: files come back, an existing file keeps
  // its mode, a missing one gets the stored mode, later files stay.
  root_.Write("etc/a.conf", "changed\n");
  ASSERT_EQ(::chmod(Etc("a.conf").c_str(), 0640), 0);
  ASSERT_EQ(::unlink(Etc("b/two.conf").c_str()), 0);
  // identity is excluded from the backup, so the new key must survive the restore.
  root_.Write("etc/identity/node.key", "NEW KEY\n", 0600);
  // A file not in the archive: the restore only writes, it never removes what the backup lacks.
  root_.Write("etc/added-later", "x");
  root_.Write("var/bundles/current.json", "{\"v\":2}");

  r = BackupRestore(Context(), p_, "c2", R"({"backup_id":")" + id + R"("})", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["engine"], "builtin");
  // Only regular files are reported as restored, in archive order; directories and the excluded
  // identity are absent.
  EXPECT_EQ(r.detail["restored"],
            json::Json({Etc("a.conf"), Etc("b/two.conf"), Etc("endpoint.yaml"),
                        Etc("identity-old/kept"), p_.CurrentBundle()}));
  EXPECT_EQ(Read(Etc("a.conf")), "a\n");
  // a.conf existed before the restore, so it keeps the 0640 it had, not the stored bits.
  EXPECT_EQ(ModeOf(Etc("a.conf")), 0640u);
  EXPECT_EQ(Read(Etc("b/two.conf")), "two\n");
  // b/two.conf had been removed, so it is created with the stored 0600.
  EXPECT_EQ(ModeOf(Etc("b/two.conf")), 0600u);
  EXPECT_EQ(Read(Etc("identity/node.key")), "NEW KEY\n");
  EXPECT_EQ(Read(Etc("added-later")), "x");
  EXPECT_EQ(Read(p_.CurrentBundle()), "{\"v\":1}");
  // The archived link was skipped, so nothing was written through it into the host's file.
  EXPECT_EQ(Read("/etc/passwd").find("SECRET"), std::string::npos);
}

// A backup file or a restored file the host refuses to write fails the run
// with the refusal, and leaves no backup without its manifest behind.
TEST_F(BackupTest, RefusedWritesFailTheRunAndLeaveNothingHalf) {
  root_.Write("etc/a.conf", "a\n");
  // TestHost's file writer can be told to refuse chosen paths with a given error; it is shared by
  // both phases below.
  TestHost test;
  Host os{exec::DefaultRunner(), clock_, test.files};
  commands::Host host{.os = os};
  const std::string id = "norvale-backup-2026-12-13T19-06-55Z";
  const std::string archive = p_.BackupsDir() + "/" + id + ".tar.gz";
  const std::string manifest = p_.BackupsDir() + "/" + id + ".json";
  // One run per phase: the first refuses the archive's write, the second lets the archive through
  // and refuses the manifest's.
  for (const auto& [refused, phase] : {std::pair{archive, "archive"}, {manifest, "manifest"}}) {
    SCOPED_TRACE(phase);
    // Heal clears the previous iteration's refusal before the new one is set, so only one path
    // fails per run.
    test.files.Heal().FailPath(refused, SysError("write", refused, ENOSPC));
    commands::CommandResult r = BackupRun(Context(), p_, "c1", "", host);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], phase) << r.detail.dump();
    // The error is passed through as text: "write", the path, then the message for ENOSPC.
    EXPECT_EQ(r.detail["error"], "write " + refused + ": no space left on device");
    EXPECT_FALSE(FileExists(archive));
    // Checked also in the manifest phase: a refused manifest must take the already written archive
    // with it, or the listing would miss a backup whose archive sits on disk.
    EXPECT_FALSE(FileExists(manifest));
    EXPECT_TRUE(ListBackups(p_.BackupsDir()).empty());
  }

  // Both failed runs left no files at the base id, so this run at the same clock second gets the
  // base id without a suffix, which the restore below relies on.
  test.files.Heal();
  ASSERT_TRUE(BackupRun(Context(), p_, "c1", "", host).success);
  root_.Write("etc/a.conf", "changed\n");
  // Only the restored file is refused; earlier steps of the restore still write.
  test.files.FailPath(Etc("a.conf"), SysError("write", Etc("a.conf"), ENOSPC));
  commands::CommandResult r =
      BackupRestore(Context(), p_, "c2", R"({"backup_id":")" + id + R"("})", host);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "extract");
  EXPECT_EQ(r.detail["error"], "write " + Etc("a.conf") + ": no space left on device");
  // The refused file keeps its current content, since each file is written to a temporary file and
  // renamed only when whole.
  EXPECT_EQ(Read(Etc("a.conf")), "changed\n");
}

// No bundle is written here, so contents must hold etc alone.
TEST_F(BackupTest, MissingBundleIsNotListed) {
  root_.Write("etc/endpoint.yaml", "x");
  commands::CommandResult r = BackupRun(Context(), p_, "c1", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["contents"], json::Json({p_.EtcDir}));
}

// Eleven runs one second apart give eleven distinct ids; only the eleventh exceeds the ten kept,
// so exactly the first is pruned.
TEST_F(BackupTest, EleventhBackupPrunesTheOldest) {
  root_.Write("etc/endpoint.yaml", "x");
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    commands::CommandResult r = BackupRun(Context(), p_, "c", "", host_);
    ASSERT_TRUE(r.success) << r.detail.dump();
    ids.push_back(r.detail["backup_id"]);
    if (i < 10) {
      EXPECT_TRUE(r.detail["pruned"].is_null()) << i;
    }
    if (i == 10) {
      EXPECT_EQ(r.detail["pruned"], json::Json({ids[0]}));
    }
    // Advancing after each run keeps ids and created_at values apart and strictly increasing.
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + ids[0] + ".tar.gz"));
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + ids[0] + ".json"));
  auto listed = ListBackups(p_.BackupsDir());
  ASSERT_EQ(listed.size(), 10u);
  // ListBackups sorts newest first: the last run leads, and the second run is the oldest left.
  EXPECT_EQ(listed.front().ID, ids[10]);
  EXPECT_EQ(listed.back().ID, ids[1]);
}

// Keeping one manifest: the newest is kept, and the two older ones are pruning candidates, one
// naming a file outside the directory and one whose id would climb out.
TEST_F(BackupTest, PruningRemovesOnlyFilesNamedByAValidID) {
  const std::string dir = p_.BackupsDir();
  ASSERT_TRUE(MkdirAll(dir, 0700));
  const std::string victim = root_.Write("victim", "keep me");
  auto manifest = [&](const std::string& file, const std::string& id, const std::string& name,
                      const std::string& created) {
    root_.Write(
        "var/backups/" + file,
        fmt::format(R"({{"id":"{}","name":"{}","created_at":"{}","size":1}})", id, name, created));
  };
  manifest("new.json", "norvale-backup-2026-01-03T00-00-00Z", "x.tar.gz", "2026-01-03T00:00:00Z");
  // Older than the one kept: the first names a file outside the directory,
  // the second carries an id that could leave it.
  manifest("old.json", "norvale-backup-2026-01-02T00-00-00Z", "../../victim",
           "2026-01-02T00:00:00Z");
  manifest("evil.json", "../../victim", "../../victim", "2026-01-01T00:00:00Z");
  root_.Write("var/backups/norvale-backup-2026-01-02T00-00-00Z.tar.gz", "old archive");
  // This <id>.json is not valid JSON; ListBackups skips it, yet pruning still removes it, since it
  // acts on file names built from the id in old.json.
  root_.Write("var/backups/norvale-backup-2026-01-02T00-00-00Z.json", "not json");

  // Only the middle id is acted on: its <id>.tar.gz and <id>.json go, while old.json itself and
  // the victim its name points at stay.
  EXPECT_THAT(pruneBackups(dir, 1), ElementsAre("norvale-backup-2026-01-02T00-00-00Z"));
  EXPECT_EQ(Read(victim), "keep me");
  EXPECT_FALSE(FileExists(dir + "/norvale-backup-2026-01-02T00-00-00Z.tar.gz"));
  // evil.json's id is not a valid backup id, so no file is derived from it and the manifest stays.
  EXPECT_TRUE(FileExists(dir + "/evil.json")) << "an invalid id is never acted on";
  // Keeping ten exceeds the remaining manifests, so nothing is removed.
  EXPECT_TRUE(pruneBackups(dir, 10).empty());
  // A directory that does not exist gives an empty list instead of an error.
  EXPECT_TRUE(ListBackups(root_.Sub("nowhere")).empty());
}

// A manifest under another file name than its id points at files that do not
// exist: it is never reported as pruned, on any run, while a well-named older
// backup is removed and reported once.
TEST_F(BackupTest, PrunedListsOnlyWhatWasRemoved) {
  const std::string dir = p_.BackupsDir();
  ASSERT_TRUE(MkdirAll(dir, 0700));
  auto manifest = [&](const std::string& file, const std::string& id, const std::string& created) {
    root_.Write("var/backups/" + file,
                fmt::format(R"({{"id":"{}","name":"{}.tar.gz","created_at":"{}","size":1}})", id,
                            id, created));
  };
  // The third id is carried by a manifest whose file name does not match it, so neither
  // <id>.tar.gz nor <id>.json exists for it.
  const std::string kept = "norvale-backup-2026-01-03T00-00-00Z";
  const std::string old = "norvale-backup-2026-01-02T00-00-00Z";
  const std::string renamed = "norvale-backup-2026-01-01T00-00-00Z";
  manifest(kept + ".json", kept, "2026-01-03T00:00:00Z");
  manifest(old + ".json", old, "2026-01-02T00:00:00Z");
  root_.Write("var/backups/" + old + ".tar.gz", "old archive");
  manifest("copy-of-an-old-one.json", renamed, "2026-01-01T00:00:00Z");

  // With keep 1 the two older manifests are candidates; only the middle one has files to remove,
  // so only its id is returned.
  EXPECT_THAT(pruneBackups(dir, 1), ElementsAre(old));
  EXPECT_FALSE(FileExists(dir + "/" + old + ".tar.gz"));
  EXPECT_FALSE(FileExists(dir + "/" + old + ".json"));
  // The renamed manifest stays listed because its own file is never removed, yet no run reports
  // it.
  for (int run = 0; run < 2; ++run) {
    EXPECT_THAT(pruneBackups(dir, 1), ::testing::IsEmpty()) << "run " << run;
  }

  // Through the command: the eleventh backup prunes one real backup and
  // still does not name the renamed manifest.
  root_.Write("etc/endpoint.yaml", "x");
  std::vector<std::string> ids;
  // The runs' clock is later than both written manifests, so each run is newer. After the ninth
  // run the list holds 9 runs, kept and the renamed manifest: 11, and the one past ten is the
  // renamed manifest, which has no files, so pruned stays null. After the tenth run 12 are listed
  // and the two past ten are kept and the renamed manifest; only kept has files, so pruned is
  // {kept}.
  for (int i = 0; i < 10; ++i) {
    commands::CommandResult r = BackupRun(Context(), p_, "c", "", host_);
    ASSERT_TRUE(r.success) << r.detail.dump();
    ids.push_back(r.detail["backup_id"]);
    clock_.Advance(std::chrono::seconds(1));
    if (i < 9) {
      EXPECT_TRUE(r.detail["pruned"].is_null()) << i << r.detail.dump();
    }
    if (i == 9) {
      EXPECT_EQ(r.detail["pruned"], json::Json({kept})) << r.detail.dump();
    }
  }
}

// A file that changes while it is archived: shorter, longer, or rewritten to
// the same size. The archive never keeps it torn.
TEST_F(BackupTest, AFileChangedWhileArchivedStopsTheArchive) {
  // Large enough that reading the file's content is not a single trivial step.
  const std::string file = root_.Write("etc/big.conf", std::string(200000, 'a'));
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"shrinks", [&] { ASSERT_EQ(::truncate(file.c_str(), 1000), 0); }},
      {"grows",
       [&] {
         // Appending four bytes makes the size larger than the header recorded.
         UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND));
         ASSERT_EQ(::write(fd.get(), "more", 4), 4);
       }},
      {"rewritten at the same size",
       [&] {
         UniqueFd fd(::open(file.c_str(), O_WRONLY));
         ASSERT_EQ(::pwrite(fd.get(), "b", 1, 0), 1);
         // Same size, so only the modification time can reveal the rewrite; UTIME_OMIT leaves the
         // access time alone and the second entry sets a fixed modification time differing from
         // the current one.
         const timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
         ASSERT_EQ(::futimens(fd.get(), t), 0);
       }},
  };
  const std::string archive = root_.Sub("out.tar.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the full original file, since the previous case changed it.
    root_.Write("etc/big.conf", std::string(200000, 'a'));
    // The hook fires for every regular file; only the big file is changed.
    ArchiveOptions opts{.before_read = [&](const std::string& path) {
      if (path == file) c.change();
    }};
    // The same archive path is reused on every case: a failed archive leaves nothing at it, so the
    // next attempt is never refused for finding a file there.
    ArchiveOutcome got = writeBackupArchive(nv::DiskWriter(), archive, {p_.EtcDir}, {}, opts);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.changed);
    EXPECT_EQ(got.error->message(), "backup: " + file + " changed while it was archived");
  }
  // Left alone, the same file archives whole.
  root_.Write("etc/big.conf", std::string(200000, 'a'));
  ArchiveOutcome got = writeBackupArchive(nv::DiskWriter(), archive, {p_.EtcDir}, {});
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_FALSE(got.changed);
  bool found = false;
  for (const Listed& l : ListArchive(archive)) {
    if (l.name == file) {
      found = true;
      EXPECT_EQ(l.content, std::string(200000, 'a'));
    }
  }
  EXPECT_TRUE(found);
}

// Through the command: a file cut short once is archived whole on the second
// pass; one cut short on every pass fails the backup and leaves nothing.
TEST_F(BackupTest, BackupRetriesOnceThenFails) {
  // The hook below is set on the command host, so BackupRun passes it to every pass of the archive
  // writer.
  const std::string file = root_.Write("etc/big.conf", std::string(300000, 'a'));
  int reads = 0;
  host_.backup_before_read = [&](const std::string& path) {
    if (path != file) return;
    // Only the first read truncates: the first pass sees a changed file, the retry sees it stable
    // and archives it.
    if (++reads == 1) {
      ASSERT_EQ(::truncate(file.c_str(), 1000), 0);
    }
  };
  commands::CommandResult r = BackupRun(Context(), p_, "c", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  // Two reads prove exactly one retry happened.
  EXPECT_EQ(reads, 2);
  std::string archived;
  for (const Listed& l : ListArchive(r.detail["path"])) {
    if (l.name == file) archived = l.content;
  }
  EXPECT_EQ(archived, std::string(1000, 'a')) << "the file as it was on the second pass";

  clock_.Advance(std::chrono::seconds(1));
  reads = 0;
  // Every pass changes the file, truncating it to 10 bytes and then rewriting it to 5000, so the
  // size differs from the header each time and both passes fail.
  host_.backup_before_read = [&](const std::string& path) {
    if (path != file) return;
    ++reads;
    ASSERT_EQ(::truncate(file.c_str(), 10), 0);
    root_.Write("etc/big.conf", std::string(5000, 'c'));
  };
  r = BackupRun(Context(), p_, "c", "", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(reads, 2);
  // A failed run's detail holds only the error and its phase.
  EXPECT_EQ(r.detail, json::Json({{"error", "backup: " + file + " changed while it was archived"},
                                  {"phase", "archive"}}));
  // The failed run used this instant's id; the earlier successful backup is one second older, so
  // the id carries no suffix.
  const std::string id = BackupID(clock_.Now());
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + id + ".tar.gz"));
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + id + ".json"));
  // Only the first successful backup remains listed.
  EXPECT_EQ(ListBackups(p_.BackupsDir()).size(), 1u);
}

// Runs in the same second never share an id: a second run cut short before
// its archive is in place (as a full disk or a crash would) leaves the first
// backup whole and listed, and the next run takes an id of its own.
TEST_F(BackupTest, AFailedRunInTheSameSecondKeepsTheBackupBeforeIt) {
  root_.Write("etc/endpoint.yaml", "first");
  commands::CommandResult first = BackupRun(Context(), p_, "c1", "", host_);
  ASSERT_TRUE(first.success) << first.detail.dump();
  const std::string first_id = first.detail["backup_id"];
  const std::string archive = p_.BackupsDir() + "/" + first_id + ".tar.gz";
  const std::string manifest = p_.BackupsDir() + "/" + first_id + ".json";
  const std::string archive_bytes = Read(archive), manifest_bytes = Read(manifest);

  root_.Write("etc/endpoint.yaml", "second");
  // The hook answers false only for a path ending in .tar.gz, and this run is expected to fail in
  // the archive phase before its archive is in place.
  testhooks::SetBeforeAtomicRename(
      [](const std::string& path) { return !path.ends_with(".tar.gz"); });
  commands::CommandResult failed = BackupRun(Context(), p_, "c2", "", host_);
  // Cleared at once so later runs rename normally.
  testhooks::SetBeforeAtomicRename(nullptr);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.detail["phase"], "archive") << failed.detail.dump();
  EXPECT_EQ(Read(archive), archive_bytes) << "the first archive is untouched";
  EXPECT_EQ(Read(manifest), manifest_bytes);
  ASSERT_EQ(ListBackups(p_.BackupsDir()).size(), 1u);

  commands::CommandResult third = BackupRun(Context(), p_, "c3", "", host_);
  ASSERT_TRUE(third.success) << third.detail.dump();
  // The clock has not moved and the first id's files exist, so FreshBackupID gives the first free
  // suffix, "-2".
  EXPECT_EQ(third.detail["backup_id"], first_id + "-2");
  EXPECT_EQ(Read(archive), archive_bytes) << "never replaced by a later run";
  EXPECT_EQ(ListBackups(p_.BackupsDir()).size(), 2u);

  root_.Write("etc/endpoint.yaml", "changed since");
  commands::CommandResult restored =
      BackupRestore(Context(), p_, "r1", R"({"backup_id":")" + first_id + R"("})", host_);
  ASSERT_TRUE(restored.success) << restored.detail.dump();
  EXPECT_EQ(Read(Etc("endpoint.yaml")), "first");
  // The suffixed id is a valid restore id too, and brings back the second content.
  restored = BackupRestore(Context(), p_, "r2", R"({"backup_id":")" + first_id + R"(-2"})", host_);
  ASSERT_TRUE(restored.success) << restored.detail.dump();
  EXPECT_EQ(Read(Etc("endpoint.yaml")), "second");
}

// Restoring stops before an entry that passes the byte limit, and names
// what it had already put back.
TEST_F(BackupTest, RestoreStopsAtItsSizeLimit) {
  const std::string archive = root_.Sub("limit.tar.gz");
  // 600 bytes and then 600 more against a limit of 1000: the first fits, and the second would
  // bring the total to 1200.
  MakeArchive(archive, {{.name = Etc("a"), .content = std::string(600, 'a')},
                        {.name = Etc("b"), .content = std::string(600, 'b')}});
  ExtractOutcome got = extractBackupArchive(nv::DiskWriter(), archive, p_,
                                            {.max_total_bytes = 1000, .min_free_bytes = 0});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "backup: " + Etc("b") +
                                      " is 600 bytes: the restore would pass its limit of 1000 "
                                      "bytes");
  EXPECT_THAT(got.restored, ElementsAre(Etc("a")));
  EXPECT_EQ(Read(Etc("a")), std::string(600, 'a'));
  EXPECT_FALSE(FileExists(Etc("b")));

  // An entry that claims 2 GiB is refused from its header, through the
  // command with its default limits, before a byte of it is written.
  const std::string id = "norvale-backup-9";
  ASSERT_TRUE(MkdirAll(p_.BackupsDir(), 0700));
  {
    // Written unblocked into memory and abandoned after the huge entry's
    // first bytes (closing would pad it to its full size), then gzipped.
    // An abandoned writer (archive_write_fail) never closes its output
    // filter, whose few bytes libarchive then leaks: the leak checker is
    // told to look away for this writer alone.
    LeakCheckPause pause;
    std::string tar;
    ::archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // Block size 0 makes libarchive hand each header and data write straight to append without
    // padding it to a block.
    archive_write_set_bytes_per_block(a, 0);
    auto append = [](::archive*, void* out, const void* buf, std::size_t n) -> la_ssize_t {
      static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
      return static_cast<la_ssize_t>(n);
    };
    ASSERT_EQ(archive_write_open2(a, &tar, nullptr, append, nullptr, nullptr), ARCHIVE_OK);
    // The second entry claims 2 << 30 bytes, twice the default limit of 1 << 30.
    for (const auto& [name, size] : std::vector<std::pair<std::string, la_int64_t>>{
             {Etc("small"), 5}, {Etc("huge"), la_int64_t{2} << 30}}) {
      archive_entry* h = archive_entry_new();
      archive_entry_copy_pathname(h, name.c_str());
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_perm(h, 0644);
      archive_entry_set_size(h, size);
      ASSERT_EQ(archive_write_header(a, h), ARCHIVE_OK);
      // Five bytes of data for each entry: the whole small file, and only the start of the huge
      // one.
      archive_write_data(a, "small", 5);
      archive_entry_free(h);
    }
    // Marking the writer failed makes the free below skip closing, which would otherwise pad the
    // huge entry to its full size.
    archive_write_fail(a);
    archive_write_free(a);
    // Recording resumes as soon as the abandoned writer is freed, so the gzip writer below is
    // still checked for leaks.
    pause.Resume();
    ::archive* gz = archive_write_new();
    archive_write_add_filter_gzip(gz);
    // The raw format writes one unnamed stream, so the gzip output is exactly the tar bytes
    // collected above.
    archive_write_set_format_raw(gz);
    ASSERT_EQ(archive_write_open_filename(gz, (p_.BackupsDir() + "/" + id + ".tar.gz").c_str()),
              ARCHIVE_OK);
    archive_entry* h = archive_entry_new();
    // The raw format still needs one regular-file header before any data.
    archive_entry_set_filetype(h, AE_IFREG);
    ASSERT_EQ(archive_write_header(gz, h), ARCHIVE_OK);
    archive_write_data(gz, tar.data(), tar.size());
    archive_entry_free(h);
    archive_write_close(gz);
    archive_write_free(gz);
  }
  commands::CommandResult r =
      BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id + R"("})", host_);
  EXPECT_FALSE(r.success);
  // The detail names the huge entry, the default limit, the phase, the id, and the small file
  // restored before the refusal.
  EXPECT_EQ(r.detail,
            json::Json({{"error", "backup: " + Etc("huge") +
                                      " is 2147483648 bytes: the restore would pass its limit of "
                                      "1073741824 bytes"},
                        {"phase", "extract"},
                        {"backup_id", id},
                        {"restored", {Etc("small")}}}));
  EXPECT_FALSE(FileExists(Etc("huge")));
}

// On a small file system the restore keeps free space: an entry that would
// leave less than the reserve is refused before it is written; one that
// fits is restored.
TEST_F(BackupTest, RestoreKeepsFreeSpace) {
  // 4 MiB and 20 MiB against a 32 MiB tmpfs with a 16 MiB reserve: the first leaves about 28 MiB
  // free and is restored, the second would leave about 8 MiB and is refused.
  const std::string archive = root_.Sub("space.tar.gz");
  MakeArchive(archive, {{.name = Etc("fits"), .content = std::string(4 << 20, 'f')},
                        {.name = Etc("too-big"), .content = std::string(20 << 20, 't')}});
  // The error is matched only up to "(", since the free space it reports depends on the file
  // system.
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("tmpfs", p_.EtcDir.c_str(), "tmpfs", 0, "size=32m"), 0);
    ExtractOutcome got = extractBackupArchive(
        nv::DiskWriter(), archive, p_, {.max_total_bytes = 1 << 30, .min_free_bytes = 16 << 20});
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error->message(),
                ::testing::StartsWith("backup: " + Etc("too-big") +
                                      " is 20971520 bytes: restoring it would leave less than "
                                      "16777216 bytes free ("));
    EXPECT_THAT(got.restored, ElementsAre(Etc("fits")));
    EXPECT_FALSE(FileExists(Etc("too-big")));
    struct stat st {};
    ASSERT_EQ(::stat(Etc("fits").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);
  });
}

TEST_F(BackupTest, RestorePayloadIsCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // An empty payload and JSON null give the same error; an id with a file suffix, a slash or a
  // trailing space is refused; a well-formed id with no archive is reported as not found.
  const Case cases[] = {
      {"", "commands: empty backup_restore payload"},
      {"null", "commands: empty backup_restore payload"},
      {"[1]", "commands: invalid backup_restore payload: json: want an object, got array"},
      {R"({"backup_id":"norvale-backup-2026-12-13T19-06-55Z.tar.gz"})",
       R"(commands: invalid backup_id "norvale-backup-2026-12-13T19-06-55Z.tar.gz")"},
      {R"({"backup_id":"norvale-backup-1/2"})",
       R"(commands: invalid backup_id "norvale-backup-1/2")"},
      {R"({"backup_id":"norvale-backup-1 "})",
       R"(commands: invalid backup_id "norvale-backup-1 ")"},
      {R"({"backup_id":"norvale-backup-2026-12-13T19-06-55Z"})",
       R"(backup "norvale-backup-2026-12-13T19-06-55Z" not found on this node)"},
  };
  for (const Case& c : cases) {
    // Nothing is created beforehand, so a wrongly accepted payload would show up as some other
    // error rather than a change on disk.
    commands::CommandResult r = BackupRestore(Context(), p_, "c", c.payload, host_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["error"], c.error) << c.payload;
  }
}

// Each archive holds a harmless entry first, then the hostile one: the first
// stays written, the hostile one stops the restore and writes nothing.
TEST_F(BackupTest, HostileArchivesStopAtTheUnsafeEntry) {
  // Each case puts a harmless file first, so the test can check that a refusal keeps what was
  // already written.
  const std::string etc = p_.EtcDir;
  struct Case {
    std::string what;
    Entry hostile;
  };
  const std::vector<Case> cases = {
      {"relative name", {.name = "etc/x", .content = "x"}},
      {"dot-dot climbing out", {.name = etc + "/../../outside", .content = "x"}},
      {"dot-dot inside a name", {.name = etc + "/a..b", .content = "x"}},
      {"absolute name elsewhere", {.name = root_.Sub("outside"), .content = "x"}},
      {"cleans into identity", {.name = etc + "//identity/./node.key", .content = "x"}},
      {"identity directory", {.name = etc + "/identity", .type = AE_IFDIR}},
      {"beside the bundle", {.name = p_.BundlesDir() + "/other.json", .content = "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Etc("first").c_str());
    // The same id is reused; MakeArchive rewrites the archive for each case.
    const std::string id = "norvale-backup-1";
    ASSERT_TRUE(MkdirAll(p_.BackupsDir(), 0700));
    MakeArchive(p_.BackupsDir() + "/" + id + ".tar.gz",
                {{.name = Etc("first"), .content = "1"}, c.hostile});
    commands::CommandResult r =
        BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id + R"("})", host_);
    EXPECT_FALSE(r.success);
    // The tar format stores a directory's name with a trailing "/".
    const std::string stored = c.hostile.name + (c.hostile.type == AE_IFDIR ? "/" : "");
    EXPECT_EQ(r.detail["error"], "backup: unsafe archive entry \"" + stored + "\"");
    EXPECT_EQ(r.detail["phase"], "extract");
    EXPECT_EQ(r.detail["backup_id"], id);
    // The harmless entry was restored before the hostile one stopped the run.
    EXPECT_EQ(r.detail["restored"], json::Json({Etc("first")}));
    EXPECT_EQ(Read(Etc("first")), "1");
    EXPECT_FALSE(FileExists(root_.Sub("outside")));
    EXPECT_FALSE(FileExists(Etc("identity/node.key")));
    EXPECT_FALSE(FileExists(p_.BundlesDir() + "/other.json"));
  }
}

// Links and devices in the archive are skipped, links already on the node are replaced or refused,
// and no write lands outside etc.
TEST_F(BackupTest, LinksAndDevicesInAnArchiveAreNeverCreatedOrFollowed) {
  const std::string outside = root_.Sub("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  root_.Write("outside/target", "untouched");
  // Already on the node: a directory link and a file link pointing out.
  ASSERT_EQ(::symlink(outside.c_str(), Etc("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target").c_str(), Etc("filelink").c_str()), 0);

  const std::string id = "norvale-backup-2";
  ASSERT_TRUE(MkdirAll(p_.BackupsDir(), 0700));
  // The link, hard link and device entries are skipped; sym/through then needs its parent, which
  // is made a real directory; filelink is a regular file over an existing link.
  MakeArchive(p_.BackupsDir() + "/" + id + ".tar.gz",
              {
                  {.name = Etc("sym"), .type = AE_IFLNK, .symlink = outside},
                  {.name = Etc("hard"), .hardlink = outside + "/target"},
                  {.name = Etc("null"), .type = AE_IFCHR},
                  {.name = Etc("sym/through"), .content = "via new dir"},
                  {.name = Etc("filelink"), .content = "replaces the link"},
              });
  commands::CommandResult r =
      BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id + R"("})", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  // Only the two regular files are reported; the skipped entries leave no trace.
  EXPECT_EQ(r.detail["restored"], json::Json({Etc("sym/through"), Etc("filelink")}));
  struct stat st {};
  ASSERT_EQ(::lstat(Etc("sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real directory, not the archived link";
  EXPECT_FALSE(FileExists(Etc("hard")));
  EXPECT_FALSE(FileExists(Etc("null")));
  ASSERT_EQ(::lstat(Etc("filelink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Renaming the temporary file over filelink replaced the link itself, so its target outside is
  // untouched.
  EXPECT_EQ(Read(Etc("filelink")), "replaces the link");
  EXPECT_EQ(Read(outside + "/target"), "untouched");

  // A file below a link on the node: refused, nothing lands outside.
  const std::string id2 = "norvale-backup-3";
  // A file whose parent on the node is a directory link: opening the parent without following
  // links fails.
  MakeArchive(p_.BackupsDir() + "/" + id2 + ".tar.gz",
              {{.name = Etc("dirlink/escaped"), .content = "x"}});
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id2 + R"("})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "extract");
  EXPECT_EQ(r.detail["error"], "open " + Etc("dirlink") + ": not a directory");
  // Nothing was written before the failure, so the restored list is empty and reported as null.
  EXPECT_TRUE(r.detail["restored"].is_null()) << "nothing was written";
  EXPECT_FALSE(FileExists(outside + "/escaped"));
}

TEST_F(BackupTest, CorruptArchiveFailsInExtract) {
  // A valid id whose archive is not gzip at all; the error text comes from the archive reader and
  // is only checked to be non-empty.
  root_.Write("var/backups/norvale-backup-4.tar.gz", "not a gzip stream at all");
  commands::CommandResult r =
      BackupRestore(Context(), p_, "c", R"({"backup_id":"norvale-backup-4"})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "extract");
  EXPECT_FALSE(r.detail["error"].get<std::string>().empty());
}

TEST_F(BackupTest, HooksTakeOver) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  root_.Write("etc/hooks/backup_run", "#!/bin/sh\necho run \"$NV_COMMAND_PAYLOAD\"\n", 0755);
  root_.Write("etc/hooks/backup_restore", "#!/bin/sh\necho restore $NV_BACKUP_ID\n", 0755);

  // With a hook present the run hands the raw payload to it, even one that is not JSON, and the
  // builtin engine never runs.
  commands::CommandResult r = BackupRun(Context(), p_, "c", "not even json", host_);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["output"], "run not even json\n");
  EXPECT_FALSE(r.detail.contains("engine"));
  // The builtin would have created the backups directory; its absence shows it did not run.
  EXPECT_FALSE(FileExists(p_.BackupsDir()));

  // The restore payload is still checked before the hook is called, so an invalid id fails with
  // the error alone and no output.
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":"../x"})", host_);
  EXPECT_EQ(r.detail, json::Json({{"error", R"(commands: invalid backup_id "../x")"}}));
  // A valid id without an archive on the node still succeeds, since the hook, not the builtin,
  // handles it.
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":"norvale-backup-5"})", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "restore norvale-backup-5\n");
}

}  // namespace
}  // namespace nv::maint
