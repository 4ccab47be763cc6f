// The bundle's certificates section: certificate and key pairs, in PEM, that
// are installed under the node's certificate directory by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::certpolicy {

struct Cert {
  std::string name;
  std::string cert_pem;
  std::string key_pem;

  // A name of [A-Za-z0-9._-] only (so it stays one file name under the
  // certificate directory) and both PEM texts present; the PEM is not parsed.
  bool Valid() const;
};

struct Certificates {
  std::vector<Cert> items;
};

// The member "certificates" of the bundle document; nullopt when the document
// is empty, lacks the member or holds null there.
Result<std::optional<Certificates>> Parse(std::string_view bundle);

}  // namespace nv::certpolicy
