// The default index page and the error pages for a few statuses that nginx
// serves from two host directories outside the generated tree, managed by the
// bundle's openresty_defaults section. Each replacement is atomic and comes
// after a backup of the page it replaces.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/host.h"
#include "nginxpolicy/policy.h"
#include "paths/paths.h"

namespace nv::apply {

// Page key ("index", "403", "404", "500", "502", "503", "504") -> file name.
const std::map<std::string, std::string>& ManagedDefaultPages();

inline constexpr std::size_t kMaxDefaultPageBytes = 262144;

struct PageWrite {
  bool changed = false;
  std::string backup;  // empty when there was no earlier page or nothing changed
};

// Replaces target with body unless it already holds exactly that; a
// differing earlier page is first saved in backup_dir as
// "<file>.<UTC yyyymmddThhmmssZ>.bak" (0600), with ".1", ".2"... before
// ".bak" when that name is taken, so two backups within one second never
// overwrite each other. A symbolic link or directory at target is refused.
Result<PageWrite> writeManagedDefaultPage(FileWriter& files, const std::string& target,
                                          const std::string& backup_dir, const std::string& body,
                                          const Clock& clock);

// Validates and writes the pages of the policy's section, in order; the
// first error stops (pages before it stay written). The record lists the
// directories, what was written and the backups made.
Result<nlohmann::json> applyOpenRestyDefaults(FileWriter& files, const paths::Paths& p,
                                              const nginxpolicy::Policy& policy,
                                              const Clock& clock);

}  // namespace nv::apply
