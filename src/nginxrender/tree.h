// Moving the generated tree between its places below the variable directory:
// the candidate <var>/pending/generated and the live <var>/active/generated
// that the host's nginx includes, with "generated.old" (the previous live
// tree until the change is committed) and "generated.validate-stash" (the
// live tree parked while a candidate is validated in its place).
//
// Trees move by renaming whole directories, so nginx never sees a half-written
// live tree; across file systems a complete copy is made under a temporary
// name first. A switch cut short by a crash leaves its parked tree where the
// next operation (or RecoverInterruptedSwitch at start-up) puts it back.
//
// None of these take a lock: the agent runs them one after another.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/host.h"
#include "nginxrender/render.h"
#include "paths/paths.h"

namespace nv::nginxrender {

// Replaces the pending tree with the files of artifacts. The files that carry
// the proof-of-work secret are 0600 and belong to the writer (root), since
// nginx's master loads them before it starts its workers; every other file is
// 0644.
Status WritePending(FileWriter& files, const paths::Paths& paths, const Artifacts& artifacts);

// Runs check while a copy of the pending tree stands at the live path, then
// puts the live tree back (or removes the copy when there was none). The
// check's error wins over any error of putting the tree back.
Status WithPendingIncludes(FileWriter& files, const paths::Paths& paths,
                           const std::function<Status()>& check);

// Makes the pending tree live and keeps the previous live tree as
// "generated.old". A failure puts the previous tree back.
Status Activate(const paths::Paths& paths);

// Forgets the previous tree.
Status CommitActivate(const paths::Paths& paths);

// Puts the previous tree back; true when there was one.
Result<bool> RestorePreviousActive(const paths::Paths& paths);

// For start-up, before any other switch: puts back a tree parked by a switch
// that a crash cut short (a validation stash, or a previous tree that was
// never committed) and removes half-finished copies, so the live tree is again
// the last one that was committed. live_committed says the caller knows the
// live tree was committed: a previous tree left beside it is then the rest of
// a commit cut short and is forgotten instead. True when the live tree was
// replaced, in which case nginx should be reloaded.
Result<bool> RecoverInterruptedSwitch(const paths::Paths& paths, bool live_committed = false);

}  // namespace nv::nginxrender
