/*
 * Tests the built-in backup and restore commands against a temporary root. The fixture points the
 * etc and var directories there and gives the host a manual clock, so backup ids and manifest
 * times are fixed and change only when a test advances the clock. Helpers write gzip tar archives
 * with hand-chosen entries, including hostile ones, and read archives back as name, type, mode and
 * content. The tests cover archive layout and manifest text, restore, pruning past ten backups,
 * payload checks, unsafe entries, links and devices, corrupt archives and hand-over to hook
 * scripts.
 */
#include "commands/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/time.h"
#include "testing/temp_root.h"

namespace nv::commands {
namespace {

using ::testing::ElementsAre;

// One entry for MakeArchive; tests set only the fields that matter with designated initialisers,
// so by default an entry is a regular 0644 file.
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
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // An ASSERT_ failing inside a void helper returns only from the helper, so the calling test goes
  // on and reports later mismatches too.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_copy_pathname(h, e.name.c_str());
    archive_entry_set_filetype(h, e.type);
    archive_entry_set_perm(h, e.perm);
    if (!e.symlink.empty()) archive_entry_copy_symlink(h, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_copy_hardlink(h, e.hardlink.c_str());
    // Character-device entries get a device number so their header is complete.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(h, makedev(1, 3));
    // Hard-link and non-regular entries carry no data and so have size zero; a regular file's size
    // must match the bytes written below.
    archive_entry_set_size(h, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    ASSERT_EQ(archive_write_header(a, h), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct Listed {
  std::string name;
  unsigned type;
  unsigned perm;
  std::string content;
};

std::vector<Listed> ListArchive(const std::string& path) {
  std::vector<Listed> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // 10240 is the read block size; EXPECT_ is used because ASSERT_ cannot return from a function
  // that returns a value.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed l{archive_entry_pathname(e), archive_entry_filetype(e),
             static_cast<unsigned>(archive_entry_perm(e)), ""};
    char buf[4096];
    // Appends the entry's data in chunks until archive_read_data returns 0 at its end or a
    // negative error.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) l.content.append(buf, n);
    out.push_back(std::move(l));
  }
  archive_read_free(a);
  return out;
}

// lstat reports a link's own mode rather than its target's; the mask keeps permission and special
// bits.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A sentinel for absent files, so EXPECT_EQ shows a readable difference.
std::string Read(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

class BackupTest : public ::testing::Test {
 protected:
  // Only etc is created here; var is left for the code under test and for root_.Write.
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    ASSERT_TRUE(MkdirAll(p_.EtcDir, 0755));
    // The host reads time through this pointer, so clock_.Advance changes the next backup id.
    host_.clock = &clock_;
  }
  std::string Etc(std::string_view rel) const { return p_.EtcDir + "/" + std::string(rel); }

  testing::TempRoot root_;
  paths::Paths p_;
  // Fixed start time from which the expected backup id and created_at below follow.
  ManualClock clock_{FromUnixSeconds(1797188815)};  // 2026-12-13T19:06:55Z
  Host host_;
};

TEST_F(BackupTest, BackupLeavesOutIdentityLinksAndSpecialFilesAndRestoresInPlace) {
  root_.Write("etc/endpoint.yaml", "endpoint: {}\n", 0640);
  root_.Write("etc/b/two.conf", "two\n", 0600);
  root_.Write("etc/a.conf", "a\n");
  root_.Write("etc/identity/node.key", "SECRET\n", 0600);
  root_.Write("etc/identity-old/kept", "old\n");
  // A symlink to a system file and a FIFO: the backup must leave both out.
  ASSERT_EQ(::symlink("/etc/passwd", Etc("passwd-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Etc("pipe").c_str(), 0600), 0);
  root_.Write("var/bundles/current.json", "{\"v\":1}");

  CommandResult r = BackupRun(Context(), p_, "c1", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  // The id is the clock's time with colons turned into hyphens, usable as a file name.
  const std::string id = "norvale-backup-2026-12-13T19-06-55Z";
  const std::string archive = p_.BackupsDir() + "/" + id + ".tar.gz";
  EXPECT_EQ(r.detail["engine"], "builtin");
  EXPECT_EQ(r.detail["backup_id"], id);
  EXPECT_EQ(r.detail["name"], id + ".tar.gz");
  EXPECT_EQ(r.detail["path"], archive);
  // Only what exists is listed, and the bundle appears as its file rather than its directory.
  EXPECT_EQ(r.detail["contents"], json::Json({p_.EtcDir, p_.CurrentBundle()}));
  // Only identity itself is excluded; identity-old, which shares its prefix, is archived.
  EXPECT_EQ(r.detail["excluded"], json::Json({Etc("identity")}));
  EXPECT_TRUE(r.detail["pruned"].is_null());
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(r.detail["size"], st.st_size);
  // The archive and its directory are both owner-only.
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
  // By the order above, index 3 is b/two.conf and index 2 the b/ directory.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[3].perm, 0600u);
  EXPECT_EQ(listed[3].content, "two\n");
  EXPECT_EQ(listed[2].type, static_cast<unsigned>(AE_IFDIR));

  const std::string manifest = p_.BackupsDir() + "/" + id + ".json";
  EXPECT_EQ(ModeOf(manifest), 0600u);
  // The exact manifest text: two-space indent and key order id, name, created_at, size, contents,
  // excluded; {{ and }} escape braces for fmt.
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
  // The new mode on a.conf checks that restore keeps an existing file's mode rather than the
  // stored one.
  ASSERT_EQ(::chmod(Etc("a.conf").c_str(), 0640), 0);
  ASSERT_EQ(::unlink(Etc("b/two.conf").c_str()), 0);
  // identity was never archived, so its changed key must survive the restore.
  root_.Write("etc/identity/node.key", "NEW KEY\n", 0600);
  root_.Write("etc/added-later", "x");
  root_.Write("var/bundles/current.json", "{\"v\":2}");

  r = BackupRestore(Context(), p_, "c2", R"({"backup_id":")" + id + R"("})");
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["engine"], "builtin");
  // restored lists files only, in archive order; directories are left out.
  EXPECT_EQ(r.detail["restored"],
            json::Json({Etc("a.conf"), Etc("b/two.conf"), Etc("endpoint.yaml"),
                        Etc("identity-old/kept"), p_.CurrentBundle()}));
  EXPECT_EQ(Read(Etc("a.conf")), "a\n");
  EXPECT_EQ(ModeOf(Etc("a.conf")), 0640u);
  EXPECT_EQ(Read(Etc("b/two.conf")), "two\n");
  EXPECT_EQ(ModeOf(Etc("b/two.conf")), 0600u);
  EXPECT_EQ(Read(Etc("identity/node.key")), "NEW KEY\n");
  EXPECT_EQ(Read(Etc("added-later")), "x");
  // The bundle rolls back to the backed-up version.
  EXPECT_EQ(Read(p_.CurrentBundle()), "{\"v\":1}");
  // The symlink pointing at a system file was not archived, so nothing was written through it.
  EXPECT_EQ(Read("/etc/passwd").find("SECRET"), std::string::npos);
}

TEST_F(BackupTest, MissingBundleIsNotListed) {
  root_.Write("etc/endpoint.yaml", "x");
  CommandResult r = BackupRun(Context(), p_, "c1", "", host_);
  ASSERT_TRUE(r.success) << r.detail.dump();
  // Without a current bundle, only the etc directory is in contents.
  EXPECT_EQ(r.detail["contents"], json::Json({p_.EtcDir}));
}

TEST_F(BackupTest, EleventhBackupPrunesTheOldest) {
  root_.Write("etc/endpoint.yaml", "x");
  std::vector<std::string> ids;
  // Eleven runs one second apart give eleven distinct ids; with a limit of ten, only the last run
  // prunes, and exactly the oldest.
  for (int i = 0; i < 11; ++i) {
    CommandResult r = BackupRun(Context(), p_, "c", "", host_);
    ASSERT_TRUE(r.success) << r.detail.dump();
    ids.push_back(r.detail["backup_id"]);
    if (i < 10) EXPECT_TRUE(r.detail["pruned"].is_null()) << i;
    if (i == 10) EXPECT_EQ(r.detail["pruned"], json::Json({ids[0]}));
    // Without advancing, every run would get the same id.
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + ids[0] + ".tar.gz"));
  EXPECT_FALSE(FileExists(p_.BackupsDir() + "/" + ids[0] + ".json"));
  auto listed = ListBackups(p_.BackupsDir());
  ASSERT_EQ(listed.size(), 10u);
  // ListBackups returns the newest first.
  EXPECT_EQ(listed.front().ID, ids[10]);
  EXPECT_EQ(listed.back().ID, ids[1]);
}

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
  // The newest manifest, kept by a limit of 1; the archive it names need not exist.
  manifest("new.json", "norvale-backup-2026-01-03T00-00-00Z", "x.tar.gz", "2026-01-03T00:00:00Z");
  // Older than the one kept: the first names a file outside the directory,
  // the second carries an id that could leave it.
  manifest("old.json", "norvale-backup-2026-01-02T00-00-00Z", "../../victim",
           "2026-01-02T00:00:00Z");
  // This id is itself a path, so it fails validation and neither it nor evil.json is acted on.
  manifest("evil.json", "../../victim", "../../victim", "2026-01-01T00:00:00Z");
  root_.Write("var/backups/norvale-backup-2026-01-02T00-00-00Z.tar.gz", "old archive");
  // The archive derived from old.json's valid id is what pruning deletes; its name field pointing
  // outside is not followed.
  root_.Write("var/backups/norvale-backup-2026-01-02T00-00-00Z.json", "not json");

  // Sorted by created_at, new is kept and old is pruned by its id; evil's invalid id is skipped
  // and not returned.
  EXPECT_THAT(pruneBackups(dir, 1), ElementsAre("norvale-backup-2026-01-02T00-00-00Z"));
  EXPECT_EQ(Read(victim), "keep me");
  EXPECT_FALSE(FileExists(dir + "/norvale-backup-2026-01-02T00-00-00Z.tar.gz"));
  EXPECT_TRUE(FileExists(dir + "/evil.json")) << "an invalid id is never acted on";
  // With a limit above the count nothing is pruned.
  EXPECT_TRUE(pruneBackups(dir, 10).empty());
  // A missing directory lists as empty, not as an error.
  EXPECT_TRUE(ListBackups(root_.Sub("nowhere")).empty());
}

TEST_F(BackupTest, RestorePayloadIsCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Every payload but the last fails validation before any archive is looked up: ids with a
  // suffix, a slash or a trailing space are rejected. The last is valid but names an absent
  // backup.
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
    CommandResult r = BackupRestore(Context(), p_, "c", c.payload);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["error"], c.error) << c.payload;
  }
}

// Each archive holds a harmless entry first, then the hostile one: the first
// stays written, the hostile one stops the restore and writes nothing.
TEST_F(BackupTest, HostileArchivesStopAtTheUnsafeEntry) {
  const std::string etc = p_.EtcDir;
  struct Case {
    std::string what;
    Entry hostile;
  };
  // Each case hits a different check: names must be absolute, under etc or be the bundle file,
  // hold no ".." even within a component, and not clean into the identity directory.
  const std::vector<Case> cases = {
      {"relative name", {.name = "etc/x", .content = "x"}},
      {"dot-dot climbing out", {.name = etc + "/../../outside", .content = "x"}},
      {"dot-dot inside a name", {.name = etc + "/a..b", .content = "x"}},
      {"absolute name elsewhere", {.name = root_.Sub("outside"), .content = "x"}},
      {"cleans into identity", {.name = etc + "//identity/./node.key", .content = "x"}},
      {"identity directory", {.name = etc + "/identity", .type = AE_IFDIR}},
      {"beside the bundle", {.name = p_.BundlesDir() + "/other.json", .content = "x"}},
  };
  // The first file is unlinked at the start of each case, so its presence after restore proves
  // this case wrote it before stopping.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Etc("first").c_str());
    const std::string id = "norvale-backup-1";
    ASSERT_TRUE(MkdirAll(p_.BackupsDir(), 0700));
    MakeArchive(p_.BackupsDir() + "/" + id + ".tar.gz",
                {{.name = Etc("first"), .content = "1"}, c.hostile});
    CommandResult r = BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id + R"("})");
    EXPECT_FALSE(r.success);
    // The tar format stores a directory's name with a trailing "/".
    const std::string stored = c.hostile.name + (c.hostile.type == AE_IFDIR ? "/" : "");
    EXPECT_EQ(r.detail["error"], "backup: unsafe archive entry \"" + stored + "\"");
    // phase names the failed stage, and the id is echoed back.
    EXPECT_EQ(r.detail["phase"], "extract");
    EXPECT_EQ(r.detail["backup_id"], id);
    EXPECT_EQ(Read(Etc("first")), "1");
    EXPECT_FALSE(FileExists(root_.Sub("outside")));
    EXPECT_FALSE(FileExists(Etc("identity/node.key")));
    EXPECT_FALSE(FileExists(p_.BundlesDir() + "/other.json"));
  }
}

TEST_F(BackupTest, LinksAndDevicesInAnArchiveAreNeverCreatedOrFollowed) {
  const std::string outside = root_.Sub("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  root_.Write("outside/target", "untouched");
  // Already on the node: a directory link and a file link pointing out.
  ASSERT_EQ(::symlink(outside.c_str(), Etc("dirlink").c_str()), 0);
  // filelink points at a file outside; restore must replace the link itself, not write through it.
  ASSERT_EQ(::symlink((outside + "/target").c_str(), Etc("filelink").c_str()), 0);

  const std::string id = "norvale-backup-2";
  ASSERT_TRUE(MkdirAll(p_.BackupsDir(), 0700));
  // A symlink, a hard link and a device, all skipped; then a file under the skipped link's name,
  // which needs a real directory; then a file over the existing file link.
  MakeArchive(p_.BackupsDir() + "/" + id + ".tar.gz",
              {
                  {.name = Etc("sym"), .type = AE_IFLNK, .symlink = outside},
                  {.name = Etc("hard"), .hardlink = outside + "/target"},
                  {.name = Etc("null"), .type = AE_IFCHR},
                  {.name = Etc("sym/through"), .content = "via new dir"},
                  {.name = Etc("filelink"), .content = "replaces the link"},
              });
  CommandResult r = BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id + R"("})");
  ASSERT_TRUE(r.success) << r.detail.dump();
  // Skipped entries are not errors and do not appear in restored.
  EXPECT_EQ(r.detail["restored"], json::Json({Etc("sym/through"), Etc("filelink")}));
  struct stat st {};
  ASSERT_EQ(::lstat(Etc("sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real directory, not the archived link";
  EXPECT_FALSE(FileExists(Etc("hard")));
  EXPECT_FALSE(FileExists(Etc("null")));
  ASSERT_EQ(::lstat(Etc("filelink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(Etc("filelink")), "replaces the link");
  EXPECT_EQ(Read(outside + "/target"), "untouched");

  // A file below a link on the node: refused, nothing lands outside.
  const std::string id2 = "norvale-backup-3";
  // dirlink already exists on the node as a link; opening it as a directory fails, so the restore
  // stops instead of following it.
  MakeArchive(p_.BackupsDir() + "/" + id2 + ".tar.gz",
              {{.name = Etc("dirlink/escaped"), .content = "x"}});
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":")" + id2 + R"("})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "extract");
  EXPECT_EQ(r.detail["error"], "open " + Etc("dirlink") + ": not a directory");
  EXPECT_FALSE(FileExists(outside + "/escaped"));
}

TEST_F(BackupTest, CorruptArchiveFailsInExtract) {
  // Not gzip data at all: the id passes, and the failure comes while extracting.
  root_.Write("var/backups/norvale-backup-4.tar.gz", "not a gzip stream at all");
  CommandResult r = BackupRestore(Context(), p_, "c", R"({"backup_id":"norvale-backup-4"})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "extract");
  EXPECT_FALSE(r.detail["error"].get<std::string>().empty());
}

TEST_F(BackupTest, HooksTakeOver) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  // The hooks echo their inputs: backup_run the raw payload from NV_COMMAND_PAYLOAD,
  // backup_restore the id from NV_BACKUP_ID.
  root_.Write("etc/hooks/backup_run", "#!/bin/sh\necho run \"$NV_COMMAND_PAYLOAD\"\n", 0755);
  root_.Write("etc/hooks/backup_restore", "#!/bin/sh\necho restore $NV_BACKUP_ID\n", 0755);

  // With a hook the payload is not parsed as JSON, no engine key is added and no backups directory
  // is made.
  CommandResult r = BackupRun(Context(), p_, "c", "not even json", host_);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["output"], "run not even json\n");
  EXPECT_FALSE(r.detail.contains("engine"));
  EXPECT_FALSE(FileExists(p_.BackupsDir()));

  // The id is still validated when a hook exists, and the failure detail holds only the error.
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":"../x"})");
  EXPECT_EQ(r.detail, json::Json({{"error", R"(commands: invalid backup_id "../x")"}}));
  // A well-formed id reaches the hook even though no such backup exists.
  r = BackupRestore(Context(), p_, "c", R"({"backup_id":"norvale-backup-5"})");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "restore norvale-backup-5\n");
}

}  // namespace
}  // namespace nv::commands
