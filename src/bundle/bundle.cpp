/*
 * Checks that a signed configuration bundle is genuine and keeps accepted bundles on disk. Verify
 * canonicalises the bundle's JSON, checks the Ed25519 signature over those bytes, then compares
 * the stated version with their SHA-256 digest. Decode and Encode move between the wire record and
 * the stored text; Encode re-indents the bundle without changing its canonical form, so a stored
 * file still verifies. Store, Restore and SecureStore refuse bad versions before touching the
 * disk, make the directory private, and write through the FileWriter by whole-file replacement.
 * Restore verifies the stored file again before making it current, while LoadCurrent only reads
 * and decodes current.json.
 */
#include "bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "canonicaljson/canonicaljson.h"

namespace nv::bundle {

Status Verify(std::string_view config_version, std::string_view bundle, std::string_view signature,
              std::string_view /*issued_at*/, std::string_view public_key) {
  // Canonicalising first means respellings that differ only in spacing, key order or escapes are
  // checked against the same bytes. A malformed or empty bundle fails here, before the signature
  // is even decoded.
  auto canon = canonicaljson::CanonicalizeRaw(bundle);
  if (!canon) return Fail(Wrap(canon.error(), "bundle: canonicalize"));
  auto sig = base64::Decode(signature);
  if (!sig) return Fail(Wrap(sig.error(), "bundle: bad signature encoding"));
  if (!crypto::Ed25519Verify(public_key, *canon, *sig)) {
    return Fail(Error("bundle: signature verification failed", ErrorCode::kInvalid));
  }
  // The version is derived from the same canonical bytes and compared exactly, so a digest written
  // in upper-case hex is a mismatch.
  std::string computed = "sha256:" + crypto::Sha256Hex(*canon);
  if (config_version != computed) {
    return Fail(Errorf(ErrorCode::kInvalid, "bundle: config_version mismatch: got {}, computed {}",
                       config_version, computed));
  }
  return {};
}

namespace {

// Returns an empty string both for an absent member and for JSON null. Any other non-string value
// is an unmarshal type error naming the member; for example, {"config_version": 5} fails with
// "want a string, got number".
Result<std::string> StringMember(std::string_view doc, std::string_view name) {
  auto raw = json::RawMember(doc, name);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return std::string();
  auto v = json::Parse(**raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return Fail(json::UnmarshalTypeError(json::KindName(*v), name, "string"));
  }
  return v->get<std::string>();
}

// Starts a new line indented by two spaces per level, so depth 2 yields "\n" followed by four
// spaces.
void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The raw value re-formatted the way the document around it is written:
// white space dropped and re-indented from depth, "<", ">", "&", U+2028 and
// U+2029 inside strings escaped; every other byte as received.
Result<std::string> Reindent(std::string_view raw, int depth) {
  // Validating first lets the scan below assume balanced brackets and complete escapes.
  if (auto st = json::Valid(raw); !st) return Fail(st.error());
  std::string out;
  // The extra quarter leaves room for the added line breaks, indentation and escapes.
  out.reserve(raw.size() + raw.size() / 4);
  bool in_string = false;
  // Example: Reindent({"a":[1]}, 1) gives {, then a new line at depth 2 holding "a": [, then 1 at
  // depth 3, then ] back at depth 2, then } at depth 1. The opening brace is not indented, because
  // the caller places it after its own member name.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Inside a string, white space is kept and bytes are copied unchanged, apart from the five
    // characters handled below.
    if (in_string) {
      switch (c) {
        case '"':
          in_string = false;
          out.push_back(c);
          break;
        case '\\':
          out.push_back(c);
          out.push_back(raw[++i]);  // a valid document never ends inside an escape
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; any other sequence starting with
        // E2 is copied unchanged.
        case '\xE2':
          if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
              (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            break;
          }
          out.push_back(c);
          break;
        default:
          out.push_back(c);
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      // An empty object or array stays on one line. The scan looks past white space for the
      // matching closer, emits both brackets and skips to it, so "[ ]" becomes "[]" and depth does
      // not change.
      case '[': {
        char close = c == '{' ? '}' : ']';
        std::size_t j = i + 1;
        while (j < raw.size() &&
               (raw[j] == ' ' || raw[j] == '\t' || raw[j] == '\n' || raw[j] == '\r'))
          ++j;
        out.push_back(c);
        if (j < raw.size() && raw[j] == close) {
          out.push_back(close);
          i = j;
          break;
        }
        Indent(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // The closer goes on its own line, one level out from its contents.
        Indent(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Indent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Numbers, true, false and null are copied byte for byte, so a value such as 1.50 keeps
        // its trailing zero.
        out.push_back(c);
    }
  }
  return out;
}

Result<std::string> EncodeString(const std::string& s) { return json::Encode(json::Json(s)); }

Error InvalidVersion(std::string_view version, std::string_view why) {
  return Errorf(ErrorCode::kInvalid, "bundle: invalid version {}: {}", Quote(version), why);
}

// Maps ':' and '/' to '_', so "sha256:ab" names the file "sha256_ab".
std::string SanitizeVersion(std::string_view version) {
  std::string name(version);
  for (char& c : name) {
    if (c == ':' || c == '/') c = '_';
  }
  return name;
}

// Versions come from the network and name files: a version that is empty,
// holds a NUL byte or a ".." component, or would leave a path separator in
// the file name is refused before the disk is touched.
Status CheckVersion(std::string_view version) {
  if (version.empty()) return Fail(Error("bundle: empty version", ErrorCode::kInvalid));
  if (version.find('\0') != std::string_view::npos) {
    return Fail(InvalidVersion(version, "contains a NUL byte"));
  }
  // Splits at each '/' and checks every component, including the one after the last slash.
  // "sha256:a/../b" yields "sha256:a", ".." and "b" and is refused at the second component, while
  // "a..b" is a single component and passes.
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t slash = version.find('/', start);
    std::string_view part = version.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return Fail(InvalidVersion(version, "contains a \"..\" component"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (SanitizeVersion(version).find('/') != std::string::npos) {
    return Fail(InvalidVersion(version, "contains a path separator"));
  }
  return {};
}

// Creates the store (its parents as before, 0755) or brings an existing one
// to kStoreDirMode, whatever the umask or an older version left.
Status PrivateStoreDir(const std::string& dir) {
  // Parents are made 0755, so only the store directory itself is private.
  if (auto st = MkdirAll(DirOf(dir), 0755); !st) return st;
  // EEXIST is accepted here; the stat below then rejects a non-directory, since a file at that
  // name also gives EEXIST.
  if (::mkdir(dir.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir, ENOTDIR));
  // The comparison covers all of 07777, so setuid, setgid or sticky bits also trigger the chmod.
  if ((st.st_mode & 07777) != kStoreDirMode && ::chmod(dir.c_str(), kStoreDirMode) != 0) {
    return Fail(SysError("chmod", dir, errno));
  }
  return {};
}

}  // namespace

// Members are read in record order, and the first failure is returned. Absent members stay empty,
// and the bundle keeps its raw text exactly as received for Verify to canonicalise.
Result<SignedConfig> Decode(std::string_view doc) {
  SignedConfig sc;
  auto version = StringMember(doc, "config_version");
  if (!version) return Fail(version.error());
  sc.config_version = std::move(*version);
  auto raw = json::RawMember(doc, "bundle");
  if (!raw) return Fail(raw.error());
  if (raw->has_value()) sc.bundle = std::string(**raw);
  auto sig = StringMember(doc, "signature");
  if (!sig) return Fail(sig.error());
  sc.signature = std::move(*sig);
  auto issued = StringMember(doc, "issued_at");
  if (!issued) return Fail(issued.error());
  sc.issued_at = std::move(*issued);
  return sc;
}

// All three strings are encoded before any failure is checked. An empty bundle is written as null;
// otherwise it is re-indented from depth 1 so it sits under the two-space top level.
Result<std::string> Encode(const SignedConfig& sc) {
  auto version = EncodeString(sc.config_version);
  auto sig = EncodeString(sc.signature);
  auto issued = EncodeString(sc.issued_at);
  if (!version) return Fail(version.error());
  if (!sig) return Fail(sig.error());
  if (!issued) return Fail(issued.error());
  std::string body = "null";
  if (!sc.bundle.empty()) {
    auto r = Reindent(sc.bundle, 1);
    if (!r) return Fail(Wrap(r.error(), "bundle: encode"));
    body = std::move(*r);
  }
  std::string out;
  // The 80 bytes cover the fixed member names, quotes and line breaks.
  out.reserve(body.size() + version->size() + sig->size() + issued->size() + 80);
  out += "{\n  \"config_version\": ";
  out += *version;
  out += ",\n  \"bundle\": ";
  out += body;
  out += ",\n  \"signature\": ";
  out += *sig;
  out += ",\n  \"issued_at\": ";
  out += *issued;
  out += "\n}";
  return out;
}

std::string VersionedPath(const paths::Paths& p, std::string_view version) {
  return p.BundlesDir() + "/" + SanitizeVersion(version) + ".json";
}

Result<std::string> Store(FileWriter& files, const paths::Paths& p, const SignedConfig& sc) {
  // The version is checked before any directory is created, so a refused version leaves no store
  // behind.
  if (auto st = CheckVersion(sc.config_version); !st) return Fail(st.error());
  if (auto st = PrivateStoreDir(p.BundlesDir()); !st) return Fail(st.error());
  auto doc = Encode(sc);
  if (!doc) return Fail(doc.error());
  std::string path = VersionedPath(p, sc.config_version);
  // Whole or not at all, and never through a link: a torn versioned file
  // would be what a later rollback restores.
  if (auto st = files.WriteAtomic(path, *doc, kStoreFileMode); !st) return Fail(st.error());
  // current.json is written only after the versioned file went in. If this write fails, the new
  // version is stored but not current.
  if (auto st = files.WriteAtomic(p.CurrentBundle(), *doc, kStoreFileMode); !st) {
    return Fail(st.error());
  }
  return path;
}

bool HasVersion(const paths::Paths& p, std::string_view version) {
  // An empty or invalid version is false without a stat.
  if (version.empty() || !CheckVersion(version)) return false;
  struct stat st {};
  if (::stat(VersionedPath(p, version).c_str(), &st) != 0) return false;
  // stat follows links, and a directory at the versioned name does not count as a stored version.
  return !S_ISDIR(st.st_mode);
}

Status Restore(FileWriter& files, const paths::Paths& p, std::string_view version,
               std::string_view public_key) {
  if (version.empty()) {
    return Fail(Error("bundle: cannot restore empty version", ErrorCode::kInvalid));
  }
  if (auto st = CheckVersion(version); !st) return st;
  auto bytes = ReadFile(VersionedPath(p, version));
  if (!bytes) return Fail(Wrap(bytes.error(), "bundle: restore {}", version));
  // What becomes current is what the control plane signed, for the version
  // asked for: a file torn or changed since it was stored is refused.
  auto sc = Decode(*bytes);
  if (!sc)
    return Fail(Wrap(sc.error(), "bundle: restore {}: stored file does not decode", version));
  // A file copied under this version's name but holding another version is refused, even when its
  // own signature is good.
  if (sc->config_version != version) {
    return Fail(
        Errorf("bundle: restore {}: stored file holds version {}", version, sc->config_version));
  }
  if (auto v = Verify(sc->config_version, sc->bundle, sc->signature, sc->issued_at, public_key);
      !v) {
    return Fail(Wrap(v.error(), "bundle: restore {}: stored file does not verify", version));
  }
  if (auto st = PrivateStoreDir(p.BundlesDir()); !st) return st;
  // The bytes read from the versioned file are written as they are, not re-encoded.
  return files.WriteAtomic(p.CurrentBundle(), *bytes, kStoreFileMode);
}

Status SecureStore(const paths::Paths& p) {
  const std::string dir = p.BundlesDir();
  // A store that does not exist is not created.
  if (!FileExists(dir)) return {};
  if (auto st = PrivateStoreDir(dir); !st) return st;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(SysError("open", dir, errno));
  // Holds only the first chmod failure; later ones are dropped so that every file is still tried.
  Status first;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link and skipped by the S_ISREG check below.
    // Entries that vanish or cannot be stat'ed are skipped.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == kStoreFileMode) continue;
    if (::fchmodat(::dirfd(d.get()), e->d_name, kStoreFileMode, 0) != 0 && first) {
      first = Fail(SysError("chmod", dir + "/" + std::string(name), errno));
    }
  }
  return first;
}

Result<SignedConfig> LoadCurrent(const paths::Paths& p) {
  auto bytes = ReadFile(p.CurrentBundle());
  if (!bytes) return Fail(bytes.error());
  // The document is decoded but not verified; callers that need a genuine bundle must call Verify
  // themselves.
  return Decode(*bytes);
}

}  // namespace nv::bundle
