#include "agent/collaborators.h"

#include "agent/apply_piece.h"
#include "agent/webstats_piece.h"

namespace nv::agent {

Collaborators NewCollaborators(const CollaboratorInputs& in) {
  Collaborators c;
  // Each later subsystem adds its piece here: the apply engine and the
  // agent-side handlers of subsystem 3; the firewall, feed syncers (their
  // store failures logged as "cti feeds store unavailable: %v" / "bot feeds
  // store unavailable: %v") and fail2ban mirror of subsystem 4; the
  // maintenance handlers and csync2 supervisor of subsystem 5; the
  // telemetry cycle of subsystem 7.
  addApply(in, c);
  c.webstats = newWebStats(in);
  return c;
}

}  // namespace nv::agent
