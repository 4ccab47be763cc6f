// The read-only views of the node's vhost state. They read local files only
// (endpoint.yaml, agent.json, current.json, the identity, the active
// generated tree, what `nginx -T` prints) and never change anything.
#pragma once

#include <string>
#include <vector>

#include "nvctl/cli.h"
#include "paths/paths.h"
#include "vhostctl/live/directory_reader.h"
#include "vhostctl/live/live.h"
#include "vhostctl/model/model.h"
#include "vhostctl/service.h"

namespace nv::nvctl {

// The node's two roots are directories; the error names the one that is not.
Status CheckNodeRoots(const paths::Paths& p);
// Whether the error is the system's "no such file or directory": the file is
// simply not there (a file in the place of a directory is another matter).
bool IsMissing(const Error& e);
// Whether the node holds its four identity files (HasIdentity); an error
// when one of them cannot be examined, where HasIdentity would say "no".
Result<bool> Enrolled(const paths::Paths& p);
// current.json loads and its nginx policy reads: without that the node has
// nothing to apply and the views nothing to compare. The error says which.
Status CheckCurrentBundle(const paths::Paths& p);

int RunVhostctlStatus(const std::vector<std::string>& args, Env& env);
int RunVhostctlValidate(const std::vector<std::string>& args, Env& env);
int RunVhostctlDiff(const std::vector<std::string>& args, Env& env);
int RunVhostctlVhosts(const std::vector<std::string>& args, Env& env);
int RunVhostctlDrift(const std::vector<std::string>& args, Env& env);

// The tree the node's last apply wrote for current.json, rendered again in
// memory as that apply rendered it (its ModSecurity detection, its upstream
// host answers, the node's proof-of-work secret), read per site as the live
// tree is read; and the keys that tie its server blocks to the model's sites.
struct ExpectedTree {
  vhostctl::live::TreeKeys keys;
  vhostctl::live::Snapshot snapshot;
  bool rendered = false;
};
ExpectedTree RenderExpectedTree(const paths::Paths& p, const Host& host);

// The model the drift views plan with: the sites of LoadModelBundle, each
// expecting the hash and server names of its part of the expected tree, and
// one site for each other part (the node's own server blocks, the streams).
vhostctl::model::Bundle DriftModel(const paths::Paths& p, const ExpectedTree& expected);

// A vhost control service that only reads: the live state from live_dir,
// else from the active generated tree when it exists, else empty; read per
// site as the expected tree is. The clock stamps its readings and reports
// and judges the certificates.
vhostctl::Service NewReadOnlyService(const paths::Paths& p, const std::string& live_dir,
                                     const Clock& clock, const ExpectedTree& expected = {});

// The node's desired sites: those of current.json's nginx policy, with the
// bundle's version and agent.json's node id. Never fails: without a readable
// current.json (or policy) the model is empty.
vhostctl::model::Bundle LoadModelBundle(const paths::Paths& p);

}  // namespace nv::nvctl
