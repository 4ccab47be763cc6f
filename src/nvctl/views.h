// The read-only views of the node's vhost state. They read local files only
// (endpoint.yaml, agent.json, current.json, the identity, the active
// generated tree, what `nginx -T` prints) and never change anything.
#pragma once

#include <string>
#include <vector>

#include "nvctl/cli.h"
#include "paths/paths.h"
#include "vhostctl/model/model.h"
#include "vhostctl/service.h"

namespace nv::nvctl {

int RunVhostctlStatus(const std::vector<std::string>& args, Env& env);
int RunVhostctlValidate(const std::vector<std::string>& args, Env& env);
int RunVhostctlDiff(const std::vector<std::string>& args, Env& env);
int RunVhostctlVhosts(const std::vector<std::string>& args, Env& env);
int RunVhostctlDrift(const std::vector<std::string>& args, Env& env);

// A vhost control service that only reads: the live state from live_dir,
// else from the active generated tree when it exists, else empty.
vhostctl::Service NewReadOnlyService(const paths::Paths& p, const std::string& live_dir);

// The node's desired sites: those of current.json's nginx policy, with the
// bundle's version and agent.json's node id. Never fails: without a readable
// current.json (or policy) the model is empty.
vhostctl::model::Bundle LoadModelBundle(const paths::Paths& p);

}  // namespace nv::nvctl
