#pragma once

#include <memory>

#include "agent/collaborators.h"

namespace nv::agent {

// The feed syncers; absent (and logged) when their cache cannot be opened.
// The bot syncer downloads through the control plane's client and uses its
// address as the default feed base.
std::unique_ptr<FeedSyncer> newCTIFeeds(const CollaboratorInputs& in);
std::unique_ptr<FeedSyncer> newBotFeeds(const CollaboratorInputs& in);

}  // namespace nv::agent
