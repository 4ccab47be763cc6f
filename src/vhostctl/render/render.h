// One small nginx text per site and stream of a vhost model, each with a
// content hash, for drift comparison only: these texts are never written to
// the node. The full generated tree is wrapped in the same output form so
// that every file of it can be hashed the same way.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "vhostctl/model/model.h"

namespace nv::vhostctl::render {

// "vhost", "stream", "modsecurity" or "json".
using ArtifactClass = std::string;

struct Artifact {
  std::string Path;  // relative, "/" separated
  std::string Content;
  ArtifactClass Class;
};

// A rendered artifact's path and class with the digest of its text (the
// raw bytes of ContentHash), the text itself not kept.
struct ArtifactDigest {
  std::string Path;
  ArtifactClass Class;
  std::array<unsigned char, 32> Digest;
};

struct Output {
  std::vector<Artifact> Artifacts;
  TimePoint GeneratedAt;
  std::map<std::string, std::string> Metadata;
};

struct Options {
  std::string VHostDir;
  std::string StreamDir;
  std::string ModSecurityDir;
  // Puts the comment header (owner, id, kind, bundle version, time of
  // rendering) in front of site and stream texts.
  bool IncludeMetadataHeaders = false;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // A null bundle is an error.
  virtual Result<Output> RenderBundle(const Context& ctx, const model::Bundle* bundle) = 0;

  // The "vhost" and "stream" artifacts RenderBundle gives, in its order,
  // each with its digest. This one renders the whole bundle first; a
  // renderer that can digest each text as it makes it need not hold them all.
  virtual Result<std::vector<ArtifactDigest>> RenderDigests(const Context& ctx,
                                                            const model::Bundle* bundle);
};

// "vhost", "stream", "modsecurity", headers on.
Options DefaultOptions();

class BundleRenderer : public Renderer {
 public:
  // The clock stamps the header and the output.
  BundleRenderer(render::Options options, const nv::Clock& clock)
      : Options(std::move(options)), clock_(clock) {}

  // Enabled sites (each followed by its ModSecurity stub when of kind http),
  // then enabled streams, in model order.
  Result<Output> RenderBundle(const Context& ctx, const model::Bundle* bundle) override;
  // Each text is digested as it is made and then dropped.
  Result<std::vector<ArtifactDigest>> RenderDigests(const Context& ctx,
                                                    const model::Bundle* bundle) override;

  render::Options Options;

 private:
  const nv::Clock& clock_;
};

// Empty directory options take their defaults; the header flag is kept.
BundleRenderer NewBundleRenderer(Options options, const nv::Clock& clock);

// Lower-case hex SHA-256 of a text. The "# generated_at:" line of the
// comment header that BundleRenderer writes is left out, so that a text
// hashes the same whenever it was rendered: the hash changes only when the
// configuration does.
std::string ContentHash(std::string_view text);
// The same as 32 raw bytes.
std::array<unsigned char, 32> ContentDigest(std::string_view text);

// The whole generated tree of a policy, as the apply would write it,
// stamped by the options' clock.
Result<Output> RenderPolicy(const nginxpolicy::Policy* policy, const nginxrender::Options& options);

// The generated file list in its own order, stamped by the clock; a null
// list gives no artifacts.
Output FromNginxrenderArtifacts(const nginxrender::Artifacts* artifacts, const nv::Clock& clock);

// "modsecurity" for paths that name it or end in ".rules", else "stream" for
// paths that name it, else "json" for ".json", else "vhost".
ArtifactClass classifyNginxrenderPath(std::string_view path);

void to_json(json::OrderedJson& j, const Artifact& v);
void to_json(json::OrderedJson& j, const Output& v);

}  // namespace nv::vhostctl::render
