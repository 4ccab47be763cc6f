/*
 * Tests bundle verification, the stored form and the store's files. A Signer makes a fresh Ed25519
 * key, signs the canonical bytes of a document and derives its version, so each test can build
 * genuine records. The Verify tests show that respelled copies of a document still verify, that a
 * changed value does not, and that the checks fail in order, each with its message. The store
 * tests work under a TempRoot and cover the private modes, whole-file replacement rather than
 * writing through, writes refused by a TestHost, Restore's refusal of files that do not verify,
 * and versions that try to name other files.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "canonicaljson/canonicaljson.h"
#include "testing/temp_root.h"

namespace nv::bundle {
namespace {

// The control plane's side: sign the canonical bytes, derive the version.
struct Signer {
  // A new key per Signer, so two Signers never verify each other's signatures.
  crypto::Pkey key = *crypto::GenerateEd25519();
  std::string pub = *crypto::Ed25519RawPublic(key.get());

  // The version and the signature both come from the canonical bytes, while the bundle keeps the
  // text as given; issued_at is a fixed string.
  SignedConfig Sign(std::string_view text) const {
    std::string canon = *canonicaljson::CanonicalizeRaw(text);
    return SignedConfig{"sha256:" + crypto::Sha256Hex(canon), std::string(text),
                        base64::Encode(*crypto::Ed25519Sign(key.get(), canon)),
                        "2026-12-14T10:00:00Z"};
  }
};

Status VerifySC(const SignedConfig& sc, const std::string& pub) {
  return Verify(sc.config_version, sc.bundle, sc.signature, sc.issued_at, pub);
}

// The document holds the characters Reindent escapes (<, >, & and U+2028), a number with a
// trailing zero, an empty array and a PEM string with \n escapes, so storing and verifying
// exercise each of them.
constexpr std::string_view kDoc =
    R"({"sites":[{"id":"s1","name":"a<b>&c","port":443,"ratio":1.50}],"firewall":{"enabled":true,"allow":[]},"note":"line )"
    "\u2028"
    R"( sep","pem":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})";

TEST(Verify, RespelledCopiesVerify) {
  Signer s;
  SignedConfig sc = s.Sign(kDoc);
  ASSERT_TRUE(VerifySC(sc, s.pub));
  // Each respelling canonicalises to the same bytes as kDoc, so the original signature and version
  // still hold.
  const std::string respelled[] = {
      // Spaced out and reordered.
      "{\n \"note\" : \"line \u2028 sep\",\n \"firewall\" : { \"allow\" : [ ], \"enabled\" : true "
      "},"
      "\n \"pem\": \"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n\",\n"
      " \"sites\" : [ { \"ratio\" : 1.50, \"port\" : 443, \"name\" : \"a<b>&c\", \"id\" : \"s1\" } "
      "] }",
      // Escaped differently.
      R"({"sites":[{"id":"\u0073\u0031","name":"a\u003cb\u003e\u0026c","port":443,"ratio":1.50}],)"
      R"("firewall":{"enabled":true,"allow":[]},"note":"line \u2028 sep",)"
      R"("pem":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\u000a"})",
  };
  for (const auto& text : respelled) {
    EXPECT_TRUE(Verify(sc.config_version, text, sc.signature, "", s.pub)) << text;
  }
  // issued_at is not covered.
  EXPECT_TRUE(Verify(sc.config_version, sc.bundle, sc.signature, "yesterday", s.pub));
  // A changed value is not the same document.
  std::string changed(kDoc);
  // Changing the port changes the canonical bytes, so the signature no longer matches.
  changed.replace(changed.find("443"), 3, "444");
  EXPECT_FALSE(Verify(sc.config_version, changed, sc.signature, "", s.pub));
}

TEST(Verify, ChecksFailInTheirOrder) {
  Signer s, other;
  SignedConfig sc = s.Sign(kDoc);
  std::string canon = *canonicaljson::CanonicalizeRaw(kDoc);
  std::string computed = "sha256:" + crypto::Sha256Hex(canon);
  std::string upper = computed;
  // Upper-cases only the hex after the 7-character "sha256:" prefix.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  // Unpadded base64 is refused by the standard decoder.
  std::string unpadded = sc.signature;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = base64::Encode(std::string(64, '\xfb'));  // "+" in the standard alphabet
  // Swapping to the URL-safe alphabet yields characters that standard decoding refuses.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Sixty-three bytes still decode, so this case fails at verification rather than at the encoding
  // check.
  std::string short_sig = base64::Encode(base64::Decode(sc.signature)->substr(0, 63));

  // Several cases carry more than one fault to show which check wins. In the first two, the "!!"
  // signature is never decoded because canonicalisation fails first. With a wrong key and a wrong
  // version, the signature fails before the version is compared.
  struct Case {
    std::string name, version, bundle, signature, pub, want_prefix;
  } cases[] = {
      {"malformed bundle first", "x", "{\"a\":", "!!", other.pub,
       "bundle: canonicalize: canonicaljson: decode: unexpected EOF"},
      {"empty bundle", "x", "", "!!", other.pub,
       "bundle: canonicalize: canonicaljson: decode: EOF"},
      {"unpadded signature", "x", std::string(kDoc), unpadded, s.pub,
       "bundle: bad signature encoding: "},
      {"url-safe signature", "x", std::string(kDoc), url_safe, s.pub,
       "bundle: bad signature encoding: "},
      {"bad signature with wrong version", "x", std::string(kDoc), sc.signature, other.pub,
       "bundle: signature verification failed"},
      {"short signature", computed, std::string(kDoc), short_sig, s.pub,
       "bundle: signature verification failed"},
      {"good signature, wrong version", "sha256:00", std::string(kDoc), sc.signature, s.pub,
       "bundle: config_version mismatch: got sha256:00, computed " + computed},
      {"upper-case version", upper, std::string(kDoc), sc.signature, s.pub,
       "bundle: config_version mismatch: got " + upper + ", computed " + computed},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.version, c.bundle, c.signature, "", c.pub);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << st.error().message();
    // A prefix ending in a space is followed by the decoder's own message, so only the prefix is
    // compared; every other message must match exactly.
    if (c.want_prefix.back() != ' ') {
      EXPECT_EQ(st.error().message(), c.want_prefix) << c.name;
    }
  }
}

// Returns 0 when stat fails, so a missing file cannot pass a mode check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Store, StoredFileVerifiesAgainAndIsCurrent) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  Signer s;
  SignedConfig sc = s.Sign(kDoc);
  auto path = Store(DiskWriter(), p, sc);
  ASSERT_TRUE(path) << path.error().message();
  // The file name swaps "sha256:" for "sha256_" and keeps the 64 hex digits.
  EXPECT_EQ(*path, p.BundlesDir() + "/sha256_" + sc.config_version.substr(7) + ".json");
  EXPECT_EQ(*path, VersionedPath(p, sc.config_version));
  std::string stored = *ReadFile(*path);
  EXPECT_EQ(*ReadFile(p.CurrentBundle()), stored);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(p.CurrentBundle()), 0600u);
  EXPECT_EQ(ModeOf(p.BundlesDir()), 0700u);
  // Parents keep 0755; only the bundles directory becomes private.
  EXPECT_EQ(ModeOf(p.VarDir), 0755u) << "only the store itself is private";
  // Re-formatted: indented with the document, HTML-sensitive characters and
  // line separators escaped, numbers as received.
  EXPECT_EQ(stored.rfind("{\n  \"config_version\": \"sha256:", 0), 0u) << stored;
  EXPECT_NE(stored.find("\n  \"bundle\": {\n    \"sites\": [\n      {\n        \"id\": \"s1\",\n"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"name\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos);
  EXPECT_NE(stored.find("\"ratio\": 1.50"), std::string::npos);
  EXPECT_NE(stored.find("\"allow\": []"), std::string::npos);
  EXPECT_NE(stored.find("line \\u2028 sep"), std::string::npos);
  // The last 37 characters are the issued_at member, a line feed and the closing brace, with no
  // trailing line feed.
  EXPECT_EQ(stored.substr(stored.size() - 37), "\"issued_at\": \"2026-12-14T10:00:00Z\"\n}");

  auto loaded = LoadCurrent(p);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config_version, sc.config_version);
  EXPECT_EQ(loaded->issued_at, sc.issued_at);
  // The loaded bundle is the re-indented text, not the signed text, yet it verifies because its
  // canonical form is unchanged.
  EXPECT_NE(loaded->bundle, sc.bundle);
  EXPECT_TRUE(VerifySC(*loaded, s.pub));
  EXPECT_TRUE(HasVersion(p, sc.config_version));

  // A record without a bundle is written with null.
  SignedConfig empty{"v:1", "", "", ""};
  ASSERT_TRUE(Store(DiskWriter(), p, empty));
  EXPECT_NE(ReadFile(VersionedPath(p, "v:1"))->find("\"bundle\": null,"), std::string::npos);
}

TEST(Store, VersionNamesAndRestore) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  Signer s;
  EXPECT_FALSE(HasVersion(p, ""));
  // Both ':' and '/' become '_' in the file name.
  EXPECT_EQ(VersionedPath(p, "a:b/c"), p.BundlesDir() + "/a_b_c.json");
  SignedConfig one = s.Sign(R"({"n":1})");
  SignedConfig two = s.Sign(R"({"n":2})");
  ASSERT_TRUE(Store(DiskWriter(), p, one));
  ASSERT_TRUE(Store(DiskWriter(), p, two));
  EXPECT_TRUE(FileExists(p.BundlesDir() + "/sha256_" + one.config_version.substr(7) + ".json"));
  // The second Store made "n":2 current.
  EXPECT_NE(LoadCurrent(p)->bundle.find("2"), std::string::npos);

  std::string stored_one = *ReadFile(VersionedPath(p, one.config_version));
  ASSERT_TRUE(Restore(DiskWriter(), p, one.config_version, s.pub));
  EXPECT_EQ(*ReadFile(p.CurrentBundle()), stored_one);

  auto empty = Restore(DiskWriter(), p, "", s.pub);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "bundle: cannot restore empty version");
  // "v9" passes the version checks and fails only when its file is read; the error wraps the read
  // failure with the version.
  auto missing = Restore(DiskWriter(), p, "v9", s.pub);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "bundle: restore v9: open " + p.BundlesDir() + "/v9.json: no such file or directory");
  EXPECT_EQ(*ReadFile(p.CurrentBundle()), stored_one);

  // A directory at a versioned name is not a stored version.
  ASSERT_TRUE(MkdirAll(VersionedPath(p, "dir"), 0755));
  EXPECT_FALSE(HasVersion(p, "dir"));
}

// A write the host refuses is the store's or the restore's error, and
// current.json stays as it was; a new version whose own file went in is
// stored without being current.
TEST(Store, RefusedWritesLeaveCurrentAsItWas) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  Signer s;
  const SignedConfig one = s.Sign(R"({"n":1})");
  const SignedConfig two = s.Sign(R"({"n":2})");
  ASSERT_TRUE(Store(DiskWriter(), p, one));
  ASSERT_TRUE(Store(DiskWriter(), p, two));
  const std::string current = *ReadFile(p.CurrentBundle());
  const SignedConfig three = s.Sign(R"({"n":3})");
  const std::string versioned = VersionedPath(p, three.config_version);
  struct Case {
    std::string name;
    std::string refused;  // the path the host refuses
    std::function<Status(FileWriter&)> op;
    // Whether three's versioned file should exist after the operation.
    bool versioned_stored;
  };
  const std::vector<Case> cases = {
      {"store, versioned file", versioned,
       [&](FileWriter& f) { return Store(f, p, three).transform([](auto&&) {}); }, false},
      {"store, current", p.CurrentBundle(),
       [&](FileWriter& f) { return Store(f, p, three).transform([](auto&&) {}); }, true},
      {"restore", p.CurrentBundle(),
       [&](FileWriter& f) { return Restore(f, p, one.config_version, s.pub); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(versioned.c_str());
    TestHost h;
    // The TestHost writer refuses only this path, with ENOSPC.
    h.files.FailPath(c.refused, SysError("write", c.refused, ENOSPC));
    auto r = c.op(h.files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write " + c.refused + ": no space left on device");
    EXPECT_EQ(*ReadFile(p.CurrentBundle()), current);
    // In "store, current" the versioned write succeeded before current.json was refused, so the
    // version is stored but not current.
    EXPECT_EQ(HasVersion(p, three.config_version), c.versioned_stored);
  }
}

// A stored version becomes current only as the control plane signed it: a
// file torn by a crash, changed since, or holding another version is refused
// and current.json stays as it was.
TEST(Store, RestoreRefusesWhatDoesNotVerify) {
  Signer s, other;
  const SignedConfig good = s.Sign(R"({"n":1,"certificates":{"items":[]}})");
  const SignedConfig newer = s.Sign(R"({"n":2})");
  const std::string encoded = *Encode(good);
  struct Case {
    const char* name;
    // A function, so each case computes its bytes once good's encoding is in hand.
    std::function<std::string()> stored;  // the bytes at good's versioned path
    std::string key;
    std::string want;  // in the error
  };
  const std::vector<Case> cases = {
      {"torn in half", [&] { return encoded.substr(0, encoded.size() / 2); }, s.pub,
       "stored file does not decode"},
      {"empty", [] { return std::string(); }, s.pub, "stored file does not decode"},
      {"bundle changed",
       [&] {
         std::string t = encoded;
         // Six characters covering "n": 1 in the re-indented bundle; the new value changes the
         // canonical bytes, so the signature fails.
         t.replace(t.find("\"n\": 1"), 6, "\"n\": 7");
         return t;
       },
       s.pub, "stored file does not verify: bundle: signature verification failed"},
      {"another version's file", [&] { return *Encode(newer); }, s.pub,
       "stored file holds version " + newer.config_version},
      {"signed by another key", [&] { return encoded; }, other.pub,
       "stored file does not verify: bundle: signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so one case's files never reach the next.
    testing::TempRoot root;
    paths::Paths p = paths::Default();
    ASSERT_TRUE(Store(DiskWriter(), p, newer));
    const std::string current = *ReadFile(p.CurrentBundle());
    ASSERT_TRUE(MkdirAll(p.BundlesDir(), 0700));
    // Bypasses Store to put exactly these bytes at good's versioned path.
    ASSERT_TRUE(WriteFileAtomic(VersionedPath(p, good.config_version), c.stored(), 0600));
    auto r = Restore(DiskWriter(), p, good.config_version, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("bundle: restore " + good.config_version + ": ", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(*ReadFile(p.CurrentBundle()), current);
  }
}

// The versioned file is replaced whole: one that a reader holds open keeps
// its old bytes, and a link planted at its name is replaced, not written
// through.
TEST(Store, VersionedFileIsReplacedNeverWrittenThrough) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  Signer s;
  const SignedConfig sc = s.Sign(R"({"n":1})");
  ASSERT_TRUE(MkdirAll(p.BundlesDir(), 0700));
  const std::string outside = root.Write("outside.json", "precious", 0644);
  // A link at the versioned name points outside the store.
  ASSERT_EQ(::symlink(outside.c_str(), VersionedPath(p, sc.config_version).c_str()), 0);
  ASSERT_TRUE(Store(DiskWriter(), p, sc));
  // The outside file keeps its content, and lstat below shows a regular file now sits at the name.
  EXPECT_EQ(*ReadFile(outside), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(VersionedPath(p, sc.config_version).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(Restore(DiskWriter(), p, sc.config_version, s.pub));
}

TEST(Store, NetworkVersionsCannotNameOtherFiles) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  struct Case {
    std::string version, want;
  } cases[] = {
      {std::string("v1\0x", 4), "bundle: invalid version \"v1\\x00x\": contains a NUL byte"},
      {"../../etc/passwd",
       "bundle: invalid version \"../../etc/passwd\": contains a \"..\" component"},
      {"sha256:a/../b", "bundle: invalid version \"sha256:a/../b\": contains a \"..\" component"},
      {"..", "bundle: invalid version \"..\": contains a \"..\" component"},
      {"", "bundle: empty version"},
  };
  for (const auto& c : cases) {
    auto r = Store(DiskWriter(), p, SignedConfig{c.version, "{}", "", ""});
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(HasVersion(p, c.version));
    if (!c.version.empty()) {
      auto rs = Restore(DiskWriter(), p, c.version, "");
      ASSERT_FALSE(rs);
      EXPECT_EQ(rs.error().message(), c.want);
    }
  }
  // None of the refused versions created the store directory.
  EXPECT_FALSE(FileExists(p.BundlesDir()));
  // ".." inside a longer name is just text.
  EXPECT_TRUE(Store(DiskWriter(), p, SignedConfig{"a..b", "{}", "", ""}));
}

TEST(Store, CurrentIsReplacedNotRewritten) {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  ASSERT_TRUE(Store(DiskWriter(), p, SignedConfig{"v1", R"({"n":1})", "", ""}));
  std::string first = *ReadFile(p.CurrentBundle());
  // A reader that opened current.json before a store keeps reading a whole
  // document: the new one arrives under the name, not over the old bytes.
  int fd = ::open(p.CurrentBundle().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Store(DiskWriter(), p, SignedConfig{"v2", R"({"n":2,"more":[1,2,3]})", "", ""}));
  std::string seen(4096, '\0');
  // Reading from offset 0 of the descriptor opened earlier yields the first document, because the
  // store replaced the file under its name rather than overwriting it.
  ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
  ::close(fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, first);
  EXPECT_NE(*ReadFile(p.CurrentBundle()), first);

  // A failed versioned write leaves current.json as it was.
  std::string current = *ReadFile(p.CurrentBundle());
  // A directory at v3's versioned path makes the versioned write fail before current.json is
  // reached.
  ASSERT_TRUE(MkdirAll(VersionedPath(p, "v3"), 0755));
  EXPECT_FALSE(Store(DiskWriter(), p, SignedConfig{"v3", R"({"n":3})", "", ""}));
  EXPECT_EQ(*ReadFile(p.CurrentBundle()), current);
}

// Bundles carry private keys; a store that an older version left readable by
// everyone is closed by the next store or restore, and by SecureStore at start.
TEST(Store, KeepsTheStorePrivate) {
  struct Case {
    std::string what;
    std::function<Status(const paths::Paths&)> act;
  };
  const Case cases[] = {
      {"store",
       [](const paths::Paths& p) -> Status {
         auto stored = Store(DiskWriter(), p, SignedConfig{"v1", "{}", "", ""});
         if (!stored) return Fail(stored.error());
         return {};
       }},
      {"restore",
       [](const paths::Paths& p) -> Status {
         Signer s;
         const SignedConfig sc = s.Sign("{}");
         if (auto w = WriteFileInPlace(VersionedPath(p, sc.config_version), *Encode(sc), 0644);
             !w) {
           return w;
         }
         return Restore(DiskWriter(), p, sc.config_version, s.pub);
       }},
      {"secure", [](const paths::Paths& p) { return SecureStore(p); }},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    paths::Paths p = paths::Default();
    ASSERT_TRUE(MkdirAll(p.BundlesDir(), 0755));
    ::chmod(p.BundlesDir().c_str(), 0755);
    const std::string v1 = root.Write("var/bundles/v1.json", R"({"config_version":"v1"})", 0644);
    const std::string current = root.Write("var/bundles/current.json", "{}", 0644);
    // A leftover temporary file; only SecureStore's sweep is expected to tighten it.
    const std::string left = root.Write("var/bundles/.current.json.tmp-x", "{}", 0640);
    const std::string outside = root.Write("elsewhere.json", "{}", 0644);
    // A link inside the store whose target must keep its mode.
    ASSERT_EQ(::symlink(outside.c_str(), (p.BundlesDir() + "/link.json").c_str()), 0);
    ASSERT_TRUE(MkdirAll(p.BundlesDir() + "/sub", 0755));

    ASSERT_TRUE(c.act(p)) << c.what;
    EXPECT_EQ(ModeOf(p.BundlesDir()), 0700u) << c.what;
    EXPECT_EQ(ModeOf(current), 0600u) << c.what;
    // Restore writes only current.json and does not change other files, so v1 is checked only
    // where the action writes it (store) or sweeps the directory (secure).
    if (c.what != "restore") {
      EXPECT_EQ(ModeOf(v1), 0600u) << c.what;
    }
    if (c.what == "secure") {
      EXPECT_EQ(ModeOf(left), 0600u);
    }
    EXPECT_EQ(ModeOf(outside), 0644u) << c.what << ": a link is not followed";
    // Subdirectories keep their mode; only regular files are changed.
    EXPECT_EQ(ModeOf(p.BundlesDir() + "/sub"), 0755u) << c.what;
  }

  testing::TempRoot root;
  paths::Paths p = paths::Default();
  EXPECT_TRUE(SecureStore(p));
  // SecureStore on a root with no store succeeds and creates nothing.
  EXPECT_FALSE(FileExists(p.BundlesDir())) << "a missing store is not created";
}

TEST(Decode, WireForm) {
  auto sc = Decode(
      R"({"CONFIG_VERSION":"v","bundle": {"b" : [1, 2]} ,"signature":"c2ln","issued_at":null})");
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_EQ(sc->config_version, "v");
  EXPECT_EQ(sc->bundle, R"({"b" : [1, 2]})");
  EXPECT_EQ(sc->signature, "c2ln");
  EXPECT_EQ(sc->issued_at, "");
  auto bad = Decode(R"({"config_version": 5})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("json: config_version: want a string, got number"),
            std::string::npos)
      << bad.error().message();
  // A document cut off inside the bundle member fails to decode.
  EXPECT_FALSE(Decode("{\"bundle\": "));
}

}  // namespace
}  // namespace nv::bundle
