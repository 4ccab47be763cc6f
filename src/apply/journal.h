// The on-disk record of an apply that has not finished: whether its tree was
// committed and what its certificate installation replaced. It is written
// before the first certificate is replaced and again before the tree switch,
// marked committed before the previous tree is forgotten, and removed when
// the apply has committed or rolled back. A crash leaves it for the recovery
// at start-up (or at the next apply) to finish the job.
#pragma once

#include <optional>
#include <string>

#include "apply/certs.h"
#include "base/error.h"
#include "paths/paths.h"

namespace nv::apply {

struct ApplyJournal {
  // The live tree is the committed one; without the mark the committed tree
  // is "generated.old" while it exists.
  bool committed = false;
  CertUndo undo;  // entries whose bytes go back unless committed
};

std::string applyJournalPath(const paths::Paths& p);

// Replaces the journal as a whole (0600: it holds replaced private keys).
Status keepApplyJournal(const paths::Paths& p, const ApplyJournal& j);

// None when there is no journal.
Result<std::optional<ApplyJournal>> readApplyJournal(const paths::Paths& p);

Status dropApplyJournal(const paths::Paths& p);

}  // namespace nv::apply
