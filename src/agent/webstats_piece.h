#pragma once

#include <memory>

#include "agent/collaborators.h"

namespace nv::agent {

// The web statistics engine and, when it is enabled, its channel to the
// control plane; absent when the engine cannot be created.
std::unique_ptr<WebStats> newWebStats(const CollaboratorInputs& in);

}  // namespace nv::agent
