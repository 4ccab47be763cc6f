// The current bundle as the cycle's pieces read it. A policy of a thousand
// sites takes tens of milliseconds to decode and half a dozen pieces of one
// cycle read it: the decoded form is kept for as long as the file's identity
// (device, inode, size, modification and change time) stays the same, in an
// object the cycle owns and hands to those pieces, so that nothing of it is
// shared by the rest of the process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "nginxpolicy/policy.h"
#include "nodeops/file_memo.h"

namespace nv::telemetry {

// The bundle member of the stored signed bundle, parsed as JSON; readable
// is false when the file cannot be read or decoded as a signed bundle (doc
// then says nothing).
struct BundleDocument {
  bool readable = false;
  Result<json::Json> doc = json::Json();
};

// The active tree's policy.json as the nginx_config section shows it: its
// entry among the key files (masked content, whether it was cut) and the
// WAF as the policy has it (null without one), less what nginx itself
// answers. Both come from the file's bytes alone.
struct ActivePolicyFile {
  json::Json entry;
  json::Json waf;
};

// The decoded forms of the current bundle, once per version of the file.
// Safe for the pieces that run on threads of their own.
class CurrentBundle {
 public:
  // apply::loadPolicy of the file.
  std::shared_ptr<const Result<nginxpolicy::Policy>> Policy(const std::string& bundle_path);
  std::shared_ptr<const Result<BundleDocument>> Document(const std::string& bundle_path);
  // decode(policy_path), once per version of the active policy file (the
  // bundle's version as applied).
  std::shared_ptr<const Result<ActivePolicyFile>> ActivePolicy(
      const std::string& policy_path, const nodeops::FileMemo<ActivePolicyFile>::Decode& decode);

 private:
  nodeops::FileMemo<nginxpolicy::Policy> policy_;
  nodeops::FileMemo<BundleDocument> document_;
  nodeops::FileMemo<ActivePolicyFile> active_policy_;
};

// bundle->Policy(bundle_path), or decoded afresh without a bundle.
std::shared_ptr<const Result<nginxpolicy::Policy>> CurrentPolicy(const std::string& bundle_path,
                                                                 CurrentBundle* bundle);
// bundle->Document(bundle_path), or decoded afresh without a bundle.
std::shared_ptr<const Result<BundleDocument>> CurrentBundleDocument(const std::string& bundle_path,
                                                                    CurrentBundle* bundle);

}  // namespace nv::telemetry
