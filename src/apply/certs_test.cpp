#include "apply/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::string LinkOf(const std::string& path) {
  char buf[512];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// Whatever stands at a pair's names beforehand, the pair lands as two
// regular files and nothing outside the directory is written.
TEST(CertPair, WritesThroughNoLinkAndKeepsCertMode) {
  struct Case {
    const char* name;
    bool crt_link, key_link;
    mode_t crt_before;  // 0: no regular file before
    mode_t crt_after;
  };
  const Case cases[] = {
      {"nothing before", false, false, 0, 0644},
      {"files before", false, false, 0640, 0640},
      {"link at the certificate", true, false, 0, 0644},
      {"link at the key", false, true, 0, 0644},
      {"links at both", true, true, 0, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string certs = dir.Sub("certs"), outside = dir.Sub("outside");
    ASSERT_TRUE(MkdirAll(certs, 0755) && MkdirAll(outside, 0755));
    const std::string crt = certs + "/a.crt", key = certs + "/a.key";
    ASSERT_TRUE(WriteFileInPlace(outside + "/victim", "precious\n", 0644));
    if (c.crt_link) {
      ASSERT_EQ(::symlink((outside + "/victim").c_str(), crt.c_str()), 0);
    }
    if (c.key_link) {
      ASSERT_EQ(::symlink((outside + "/victim").c_str(), key.c_str()), 0);
    }
    if (c.crt_before != 0) {
      ASSERT_TRUE(WriteFileAtomic(crt, "old\n", c.crt_before));
    }
    if (!c.key_link) {
      ASSERT_TRUE(WriteFileAtomic(key, "old key\n", 0644));
    }

    ASSERT_TRUE(writeCertPairSafely(DiskWriter(), crt, "CERT", key, "KEY\n"));
    EXPECT_EQ(*ReadFile(outside + "/victim"), "precious\n");
    EXPECT_EQ(*ReadFile(crt), "CERT\n");
    EXPECT_EQ(*ReadFile(key), "KEY\n");
    EXPECT_TRUE(S_ISREG(ModeOf(crt)));
    EXPECT_TRUE(S_ISREG(ModeOf(key)));
    EXPECT_EQ(ModeOf(crt) & 07777, c.crt_after);
    EXPECT_EQ(ModeOf(key) & 07777, 0600u);
  }
}

// The undo of an installation puts back what each name held: bytes and
// mode of a file, a link as a link (its target never written), and leaves a
// name that was free.
TEST(CertPair, UndoPutsBackFilesAndLinks) {
  testing::TempDir dir;
  const std::string certs = dir.Sub("certs");
  ASSERT_TRUE(MkdirAll(certs, 0755));
  ASSERT_TRUE(WriteFileInPlace(dir.Sub("victim"), "precious\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(certs + "/f.crt", "F CERT\n", 0640));
  ASSERT_TRUE(WriteFileAtomic(certs + "/f.key", "F KEY\n", 0600));
  ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), (certs + "/l.crt").c_str()), 0);

  certpolicy::Certificates set;
  for (const char* n : {"f", "l", "new", "f"}) {
    set.items.push_back({n, std::string("CERT ") + n, std::string("KEY ") + n});
  }
  std::vector<std::string> kept;
  CertInstall inst = installCerts(DiskWriter(), certs, set, [&](const CertUndo& u) {
    // Handed over before any file changed.
    EXPECT_EQ(*ReadFile(certs + "/f.crt"), "F CERT\n");
    for (const auto& s : u.saved()) kept.push_back(s.prior.path);
    return Status{};
  });
  ASSERT_FALSE(inst.error) << inst.error->message();
  EXPECT_EQ(inst.installed, (std::vector<std::string>{"f", "l", "new", "f"}));
  EXPECT_EQ(kept.size(), 6u);  // two names each for f, l and new; f once
  EXPECT_EQ(*ReadFile(dir.Sub("victim")), "precious\n");

  ASSERT_TRUE(inst.undo.Restore(DiskWriter()));
  EXPECT_EQ(*ReadFile(certs + "/f.crt"), "F CERT\n");
  EXPECT_EQ(ModeOf(certs + "/f.crt") & 07777, 0640u);
  EXPECT_EQ(*ReadFile(certs + "/f.key"), "F KEY\n");
  EXPECT_TRUE(S_ISLNK(ModeOf(certs + "/l.crt")));
  EXPECT_EQ(LinkOf(certs + "/l.crt"), dir.Sub("victim"));
  EXPECT_EQ(*ReadFile(dir.Sub("victim")), "precious\n");
  EXPECT_EQ(*ReadFile(certs + "/new.crt"), "CERT new\n");
}

// An undo that cannot be kept stops the installation before any write.
TEST(CertPair, UndoNotKeptWritesNothing) {
  testing::TempDir dir;
  const std::string certs = dir.Sub("certs");
  ASSERT_TRUE(MkdirAll(certs, 0755));
  ASSERT_TRUE(WriteFileAtomic(certs + "/a.crt", "OLD\n", 0644));
  certpolicy::Certificates set{{{"a", "NEW", "NEW KEY"}}};
  CertInstall inst = installCerts(DiskWriter(), certs, set,
                                  [](const CertUndo&) { return Status(Fail(Error("disk full"))); });
  ASSERT_TRUE(inst.error);
  EXPECT_NE(inst.error->message().find("disk full"), std::string::npos);
  EXPECT_TRUE(inst.installed.empty());
  EXPECT_EQ(*ReadFile(certs + "/a.crt"), "OLD\n");
  EXPECT_FALSE(FileExists(certs + "/a.key"));
}

// A key that cannot be written leaves no pair cut in half: its certificate
// is put back as it was just before (for a name met twice, as the earlier
// item left it), or removed when there was none. Pairs written before stay.
TEST(CertPair, KeyThatCannotBeWrittenPutsItsCertificateBack) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // the items in order; the last b's key fails
    std::optional<std::string> crt_before;
    std::optional<std::string> crt_after;  // none: absent
    std::vector<std::string> installed;
  };
  const std::vector<Case> cases = {
      {"over an earlier pair", {"a", "b"}, "OLD b\n", "OLD b\n", {"a"}},
      {"where there was none", {"a", "b"}, std::nullopt, std::nullopt, {"a"}},
      {"a name met twice", {"b", "a", "b"}, "OLD b\n", "CERT 1\n", {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string certs = dir.Sub("certs");
    ASSERT_TRUE(MkdirAll(certs, 0755));
    if (c.crt_before) {
      ASSERT_TRUE(WriteFileAtomic(certs + "/b.crt", *c.crt_before, 0644));
    }
    certpolicy::Certificates set;
    int i = 0;
    for (const auto& n : c.names) {
      ++i;
      set.items.push_back({n, "CERT " + std::to_string(i), "KEY " + std::to_string(i)});
    }
    const long wanted = std::count(c.names.begin(), c.names.end(), "b");
    long seen = 0;
    testhooks::SetBeforeAtomicRename(
        [&](const std::string& path) { return path != certs + "/b.key" || ++seen < wanted; });
    CertInstall inst = installCerts(DiskWriter(), certs, set);
    testhooks::SetBeforeAtomicRename(nullptr);
    ASSERT_TRUE(inst.error);
    EXPECT_NE(inst.error->message().find("cert \"b\": write key"), std::string::npos)
        << inst.error->message();
    EXPECT_FALSE(inst.cut);
    EXPECT_EQ(inst.installed, c.installed);
    auto crt = ReadFile(certs + "/b.crt");
    EXPECT_EQ(crt.has_value(), c.crt_after.has_value());
    if (crt && c.crt_after) {
      EXPECT_EQ(*crt, *c.crt_after);
    }
    EXPECT_EQ(*ReadFile(certs + "/a.crt"), c.names.size() == 2 ? "CERT 1\n" : "CERT 2\n");
  }
}

}  // namespace
}  // namespace nv::apply
