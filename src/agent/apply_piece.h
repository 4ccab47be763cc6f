#pragma once

#include "agent/collaborators.h"

namespace nv::agent {

// The builtin apply as the apply engine, and the validate, reload_nginx and
// cert_renew handlers, all over one applier.
void addApply(const CollaboratorInputs& in, Collaborators& c);

}  // namespace nv::agent
