// The current bundle as the cycle's pieces read it. A policy of a thousand
// sites takes tens of milliseconds to decode and half a dozen pieces of one
// cycle read it: the decoded form is kept for as long as the file's identity
// (device, inode, size, modification and change time) stays the same.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "nginxpolicy/policy.h"

namespace nv::telemetry {

// apply::loadPolicy of the file, decoded once per version of it.
std::shared_ptr<const Result<nginxpolicy::Policy>> CurrentPolicy(const std::string& bundle_path);

// The bundle member of the stored signed bundle, parsed as JSON, once per
// version of the file; readable is false when the file cannot be read or
// decoded as a signed bundle (doc then says nothing).
struct BundleDocument {
  bool readable = false;
  Result<json::Json> doc = json::Json();
};
std::shared_ptr<const Result<BundleDocument>> CurrentBundleDocument(const std::string& bundle_path);

}  // namespace nv::telemetry
