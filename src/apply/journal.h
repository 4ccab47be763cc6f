// The on-disk record of an apply that has not finished: whether its tree was
// committed and what its certificate installation replaced. It is written
// before the first certificate is replaced and again before the tree switch,
// marked committed before the previous tree is forgotten, and removed when
// the apply has committed or rolled back. A crash leaves it for the recovery
// at start-up (or at the next apply) to finish the job.
//
// Every other change to certificate pairs (cert_renew, ACME issuance, the
// failover renewal) keeps the same journal while it writes, so that the
// recovery can put back a pair that a crash cut in half, whoever cut it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apply/certs.h"
#include "base/error.h"
#include "paths/paths.h"

namespace nv::apply {

struct ApplyJournal {
  // The live tree is the committed one; without the mark the committed tree
  // is "generated.old" while it exists.
  bool committed = false;
  CertUndo undo;  // entries whose bytes go back unless committed
  // The kernel's boot id when the change began (empty: unknown). Another
  // one at the recovery means the host went down meanwhile, and with it an
  // nginx that no service manager starts again; the same one means an
  // nginx found stopped was stopped by someone on purpose.
  std::string boot_id;
  // Whether nginx's master ran when the change began; none when that is not
  // known (journals of earlier versions, no nginx found). After a restart of
  // the host the recovery starts only an nginx that ran before the change:
  // one an operator had stopped stays stopped.
  std::optional<bool> nginx_ran;
};

std::string applyJournalPath(const paths::Paths& p);

// Replaces the journal as a whole (0600: it holds replaced private keys).
Status keepApplyJournal(FileWriter& files, const paths::Paths& p, const ApplyJournal& j);

// None when there is no journal.
Result<std::optional<ApplyJournal>> readApplyJournal(const paths::Paths& p);

Status dropApplyJournal(const paths::Paths& p);

// installCerts outside an apply: what the pairs replace is journaled before
// the first file is written, and the journal goes once the pairs on disk are
// whole again (installed, or put back after a failure). A journal that is
// already there belongs to an interrupted apply that the recovery has not
// finished: nothing is written then, since a second undo would replace its.
// boot_id is the kernel's id of the running boot, and nginx_runs tells
// whether nginx runs as the change begins (asked only once a pair is about
// to change); both are kept with the journal.
CertInstall installCertsJournaled(FileWriter& files, const paths::Paths& p,
                                  const std::string& boot_id,
                                  const std::function<std::optional<bool>()>& nginx_runs,
                                  const std::string& dir,
                                  const std::optional<certpolicy::Certificates>& certs);

// Removes what writes of the agent's own files that were cut short left
// behind (temporary files beside the journal, the certificate pairs and the
// stored bundles, which hold private keys): only regular files named as its
// writer names them, in directories that are not links. Returns the paths
// removed; a directory that cannot be read is passed over.
std::vector<std::string> removeLeftoverTemporaries(const paths::Paths& p);

}  // namespace nv::apply
