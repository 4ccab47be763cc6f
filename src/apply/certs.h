// The bundle's certificate pairs installed under <etc>/certs by name, where
// the site server blocks find them, and the one safe way to write a pair.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host.h"
#include "certpolicy/certpolicy.h"

namespace nv::apply {

// The certificates section of a stored signed bundle; none when the bundle
// document is empty or has no section.
Result<std::optional<certpolicy::Certificates>> loadCerts(const std::string& bundle_path);

// What stood at a path before a write replaced it.
struct PriorEntry {
  enum class Kind { kAbsent, kFile, kLink };
  std::string path;
  Kind kind = Kind::kAbsent;
  std::string bytes;  // a file's content, or a link's target text
  mode_t mode = 0;    // a file's permission bits
};

// Notes what stands at path now. Anything but a regular file, a symbolic
// link or nothing (a directory, say) is an error: a write would not replace
// it as a whole.
Result<PriorEntry> notePrior(const std::string& path);

// Puts a noted entry back by a rename over whatever stands at its path now
// (a key file always 0600). An entry that was absent is left as it is now:
// a name the live configuration did not use needs nothing back.
Status restorePrior(FileWriter& files, const PriorEntry& prior, bool key);

// Writes a certificate chain to crt_path and its private key to key_path,
// each through a temporary file in the target's directory and a rename, so
// a symbolic link planted at either name is replaced, never followed, and a
// reader sees the old bytes or the new ones. The certificate keeps the mode
// of the regular file it replaces (0644 when there was none); the key is
// always 0600. A final newline is added to a text without one. The
// certificate is written first; a failure of either stops there.
Status writeCertPairSafely(FileWriter& files, const std::string& crt_path,
                           std::string_view cert_pem, const std::string& key_path,
                           std::string_view key_pem);

// What an installation replaced, so that a failed apply can put back the
// files its live configuration names.
class CertUndo {
 public:
  struct Saved {
    PriorEntry prior;
    bool key = false;
  };

  // Puts back every entry the installation replaced. Files that did not
  // exist before stay. Every entry is tried; the first failure is returned.
  Status Restore(FileWriter& files);
  bool empty() const { return saved_.empty(); }
  const std::vector<Saved>& saved() const { return saved_; }
  // Takes entries noted earlier (read back from disk after a crash).
  void Add(Saved s) { saved_.push_back(std::move(s)); }

 private:
  std::vector<Saved> saved_;
};

struct CertInstall {
  std::vector<std::string> installed;  // names written, in bundle order
  CertUndo undo;
  std::optional<Error> error;
  // A key could not be written after its certificate was, and the
  // certificate could not be put back either: only the undo (the journal)
  // can make that pair whole again.
  bool cut = false;
};

// Called once with the full undo of an installation before its first file
// is replaced; a failure stops the installation with nothing written.
using CertUndoKeeper = std::function<Status(const CertUndo&)>;

// Writes <dir>/<name>.crt and <dir>/<name>.key for each pair, in order, with
// writeCertPairSafely. What the pairs up to the first invalid item replace
// is noted first (the first bytes of a name that occurs twice) and handed to
// keep. The first invalid item or failure stops the run; pairs written
// before it stay (and are listed, with their undo record). A key that cannot
// be written puts its certificate back as it was just before, so no pair is
// left cut in half (cut tells when even that failed).
CertInstall installCerts(FileWriter& files, const std::string& certs_dir,
                         const std::optional<certpolicy::Certificates>& certs,
                         const CertUndoKeeper& keep = {});

}  // namespace nv::apply
