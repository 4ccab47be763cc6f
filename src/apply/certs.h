// The bundle's certificate pairs installed under <etc>/certs by name, where
// the site server blocks find them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "certpolicy/certpolicy.h"

namespace nv::apply {

// The certificates section of a stored signed bundle; none when the bundle
// document is empty or has no section.
Result<std::optional<certpolicy::Certificates>> loadCerts(const std::string& bundle_path);

// What an installation replaced, so that a failed apply can put back the
// files its live configuration names.
class CertUndo {
 public:
  // Puts back the earlier bytes of every file the installation replaced
  // (newest first, so a name installed twice ends with its first bytes).
  // Files that did not exist before stay. Every file is tried; the first
  // failure is returned.
  Status Restore();
  bool empty() const { return saved_.empty(); }

 private:
  friend struct CertInstall;
  struct Saved {
    std::string path;
    std::string bytes;
    mode_t mode = 0;
    bool key = false;
  };
  std::vector<Saved> saved_;
};

struct CertInstall {
  std::vector<std::string> installed;  // names written, in bundle order
  CertUndo undo;
  std::optional<Error> error;

  // Notes a file's current bytes before it is replaced.
  void Remember(const std::string& path, bool key);
};

// Writes <dir>/<name>.crt (created 0644, written in place) and <dir>/<name>.key
// for each pair, in order, with a final newline added to texts without one.
// A key is always written 0600 through a temporary file and a rename, so it
// is never readable by others, not even for a moment, whatever mode an
// earlier file had. The first invalid item or failure stops the run; pairs
// written before it stay (and are listed, with their undo record).
CertInstall installCerts(const std::string& certs_dir,
                         const std::optional<certpolicy::Certificates>& certs);

}  // namespace nv::apply
