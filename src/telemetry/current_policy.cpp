#include "telemetry/current_policy.h"

#include "apply/apply.h"
#include "base/files.h"
#include "bundle/bundle.h"

namespace nv::telemetry {
namespace {

Result<BundleDocument> DecodeBundleDocument(const std::string& path) {
  BundleDocument d;
  auto raw = ReadFile(path);
  if (!raw) return d;
  auto sc = bundle::Decode(*raw);
  if (!sc) return d;
  d.readable = true;
  d.doc = json::Parse(sc->bundle);
  return d;
}

}  // namespace

std::shared_ptr<const Result<nginxpolicy::Policy>> CurrentBundle::Policy(
    const std::string& bundle_path) {
  return policy_.Get(bundle_path, &apply::loadPolicy);
}

std::shared_ptr<const Result<BundleDocument>> CurrentBundle::Document(
    const std::string& bundle_path) {
  return document_.Get(bundle_path, &DecodeBundleDocument);
}

std::shared_ptr<const Result<ActivePolicyFile>> CurrentBundle::ActivePolicy(
    const std::string& policy_path, const nodeops::FileMemo<ActivePolicyFile>::Decode& decode) {
  return active_policy_.Get(policy_path, decode);
}

std::shared_ptr<const Result<nginxpolicy::Policy>> CurrentPolicy(const std::string& bundle_path,
                                                                 CurrentBundle* bundle) {
  if (bundle != nullptr) return bundle->Policy(bundle_path);
  return std::make_shared<const Result<nginxpolicy::Policy>>(apply::loadPolicy(bundle_path));
}

std::shared_ptr<const Result<BundleDocument>> CurrentBundleDocument(const std::string& bundle_path,
                                                                    CurrentBundle* bundle) {
  if (bundle != nullptr) return bundle->Document(bundle_path);
  return std::make_shared<const Result<BundleDocument>>(DecodeBundleDocument(bundle_path));
}

}  // namespace nv::telemetry
