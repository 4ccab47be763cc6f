/*
 * Turns a vhost bundle into one small nginx text per enabled site and stream, plus a ModSecurity
 * stub for http sites. It also wraps nginxrender's full file tree in the same Output form.
 * BundleRenderer::RenderBundle and RenderDigests build byte-identical texts from Header, SiteText
 * and StreamText, but each reads the clock on its own. ContentDigest strips the generated_at line
 * through WithoutGeneratedAt, so the two paths still give equal digests for equal configuration.
 * Tree files get their class from path patterns alone.
 */
#include "vhostctl/render/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"

namespace nv::vhostctl::render {
namespace {

// WithoutGeneratedAt treats a text as headed only when it begins with exactly this line, so both
// constants must match what Header writes.
constexpr std::string_view kHeaderFirstLine = "# managed-by: norvale-vhostctl\n";
constexpr std::string_view kGeneratedAtPrefix = "# generated_at: ";

// Example: ("shop", "http", "v1", "T") gives the managed-by line, then "# app_id: shop", "# kind:
// http", "# bundle_version: v1", "# generated_at: T" and a blank line. An empty version drops its
// line.
std::string Header(std::string_view id, std::string_view kind, std::string_view version,
                   std::string_view generated_at) {
  std::string out(kHeaderFirstLine);
  out += fmt::format("# app_id: {}\n# kind: {}\n", id, kind);
  if (!version.empty()) out += fmt::format("# bundle_version: {}\n", version);
  out += fmt::format("{}{}\n\n", kGeneratedAtPrefix, generated_at);
  return out;
}

std::string SiteText(const model::Site& site) {
  // Port 80 is always listened on; 443 ssl is added when the certificate has a name or any
  // hostnames.
  std::string out = "server {\n    listen 80;\n";
  if (!site.Certificate.Name.empty() || !site.Certificate.Hostnames.empty()) {
    out += "    listen 443 ssl;\n";
  }
  std::string names;
  // Names are joined by single spaces, so ["a.test", "b.test"] gives "server_name a.test b.test;".
  for (const auto& n : site.ServerNames) {
    if (!names.empty()) names += ' ';
    names += n;
  }
  // Names that join to nothing (none, or only empty ones) become the catch-all.
  out += fmt::format("    server_name {};\n", names.empty() ? "_" : names);
  if (!site.Certificate.Name.empty()) {
    out += fmt::format("    # certificate_ref {}\n", site.Certificate.Name);
  }
  if (site.Maintenance.Enabled) out += "    set $nv_maintenance 1;\n";
  if (!site.Upstreams.empty()) {
    const auto& up = site.Upstreams.front();
    // The doubled braces are fmt escapes for the literal braces of the location block.
    out += fmt::format("    location / {{\n        proxy_pass {}://{}:{};\n    }}\n",
                       up.Scheme.empty() ? "http" : up.Scheme, up.Host, up.Port);
  }
  // Each group is marked by a comment line, then its lines follow with a four-space indent.
  for (const auto& [group, lines] : site.CustomSnippets) {
    out += fmt::format("    # custom_snippet:{}\n", group);
    for (const auto& line : lines) {
      out += "    ";
      out += line;
      // The empty check comes first so that back() is never called on an empty line; an empty line
      // still becomes its own indented line.
      if (line.empty() || line.back() != '\n') out += '\n';
    }
  }
  out += "}\n";
  return out;
}

std::string StreamText(const model::Stream& stream) {
  std::string out = "server {\n";
  // With no address only the port is written: port 53 with protocol "udp" gives "listen 53 udp;".
  // Any other protocol gets a plain listen.
  std::string listen = stream.ListenAddress.empty()
                           ? std::to_string(stream.ListenPort)
                           : fmt::format("{}:{}", stream.ListenAddress, stream.ListenPort);
  out += stream.Protocol == "udp" ? fmt::format("    listen {} udp;\n", listen)
                                  : fmt::format("    listen {};\n", listen);
  // Only the first backend is proxied to.
  if (!stream.Backends.empty()) {
    const auto& b = stream.Backends.front();
    out += fmt::format("    proxy_pass {}:{};\n", b.Host, b.Port);
  }
  out += "}\n";
  return out;
}

// The text without the generation-time line of a leading vhostctl header;
// any other text is returned whole.
std::string_view WithoutGeneratedAt(std::string_view text, std::string& scratch) {
  // substr clamps to the text's length, so a text shorter than the header line is returned whole
  // rather than throwing.
  if (text.substr(0, kHeaderFirstLine.size()) != kHeaderFirstLine) return text;
  std::size_t pos = kHeaderFirstLine.size();
  // Only the run of '#' lines right after the first line is searched; the blank line that ends a
  // header stops the search.
  while (pos < text.size() && text[pos] == '#') {
    std::size_t eol = text.find('\n', pos);
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    // Drops the first generated_at line together with its newline. The returned view points into
    // scratch, so the caller must keep scratch alive while using it.
    if (text.substr(pos, kGeneratedAtPrefix.size()) == kGeneratedAtPrefix) {
      scratch.reserve(text.size() - (next - pos));
      scratch.append(text.substr(0, pos));
      scratch.append(text.substr(next));
      return scratch;
    }
    pos = next;
  }
  return text;
}

}  // namespace

// The fields are in order: vhost directory, stream directory, ModSecurity directory, and headers
// on.
Options DefaultOptions() { return Options{"vhost", "stream", "modsecurity", true}; }

BundleRenderer NewBundleRenderer(Options options, const nv::Clock& clock) {
  Options defaults = DefaultOptions();
  // Only empty directories are replaced; a caller's false header flag is kept.
  if (options.VHostDir.empty()) options.VHostDir = defaults.VHostDir;
  if (options.StreamDir.empty()) options.StreamDir = defaults.StreamDir;
  if (options.ModSecurityDir.empty()) options.ModSecurityDir = defaults.ModSecurityDir;
  return BundleRenderer(std::move(options), clock);
}

// The general form renders everything, then moves the path and class out of the local output,
// skipping "modsecurity" and "json".
Result<std::vector<ArtifactDigest>> Renderer::RenderDigests(const Context& ctx,
                                                            const model::Bundle* bundle) {
  auto out = RenderBundle(ctx, bundle);
  if (!out) return Fail(out.error());
  std::vector<ArtifactDigest> digests;
  for (auto& a : out->Artifacts) {
    if (a.Class != "vhost" && a.Class != "stream") continue;
    digests.push_back({std::move(a.Path), std::move(a.Class), ContentDigest(a.Content)});
  }
  return digests;
}

Result<Output> BundleRenderer::RenderBundle(const Context&, const model::Bundle* bundle) {
  Output out;
  // The output is stamped and labelled before the null check, but a null bundle still returns only
  // the error.
  out.GeneratedAt = clock_.Now();
  out.Metadata["renderer"] = "vhostctl.bundle";
  if (bundle == nullptr) return Fail(Error("vhostctl/render: bundle is required"));
  if (!bundle->Version.empty()) out.Metadata["version"] = bundle->Version;
  if (!bundle->NodeID.empty()) out.Metadata["node_id"] = bundle->NodeID;

  // Reserves for the worst case, where every site also adds a stub.
  out.Artifacts.reserve(2 * bundle->Sites.size() + bundle->Streams.size());
  // Every header carries the same time: formatted once.
  const std::string generated_at =
      Options.IncludeMetadataHeaders ? FormatRFC3339(out.GeneratedAt) : std::string();
  auto header = [&](std::string_view id, std::string_view kind) {
    if (!Options.IncludeMetadataHeaders) return std::string();
    return Header(id, kind, bundle->Version, generated_at);
  };
  for (const auto& site : bundle->Sites) {
    // A disabled site yields nothing, not even its stub.
    if (!site.Enabled) continue;
    // The site header always says the http kind, whatever site.Kind holds.
    out.Artifacts.push_back({JoinPath({Options.VHostDir, site.ID + ".conf"}),
                             header(site.ID, model::kKindHTTP) + SiteText(site), "vhost"});
    // An empty kind counts as http here.
    if (site.Kind.empty() || site.Kind == model::kKindHTTP) {
      out.Artifacts.push_back(
          {JoinPath({Options.ModSecurityDir, site.ID + ".conf"}),
           fmt::format("# vhostctl modsecurity stub for {}\nSecRuleEngine Off\n", site.ID),
           "modsecurity"});
    }
  }
  for (const auto& stream : bundle->Streams) {
    if (!stream.Enabled) continue;
    out.Artifacts.push_back({JoinPath({Options.StreamDir, stream.ID + ".conf"}),
                             header(stream.ID, model::kKindStream) + StreamText(stream), "stream"});
  }
  // The count includes the stubs.
  out.Metadata["artifact_count"] = std::to_string(out.Artifacts.size());
  return out;
}

Result<std::vector<ArtifactDigest>> BundleRenderer::RenderDigests(const Context&,
                                                                  const model::Bundle* bundle) {
  if (bundle == nullptr) return Fail(Error("vhostctl/render: bundle is required"));
  // The same texts as RenderBundle, made the same way.
  const std::string generated_at =
      Options.IncludeMetadataHeaders ? FormatRFC3339(clock_.Now()) : std::string();
  auto header = [&](std::string_view id, std::string_view kind) {
    if (!Options.IncludeMetadataHeaders) return std::string();
    return Header(id, kind, bundle->Version, generated_at);
  };
  std::vector<ArtifactDigest> out;
  // The reserve is exact at most, because no stubs are produced here.
  out.reserve(bundle->Sites.size() + bundle->Streams.size());
  for (const auto& site : bundle->Sites) {
    if (!site.Enabled) continue;
    out.push_back({JoinPath({Options.VHostDir, site.ID + ".conf"}), "vhost",
                   ContentDigest(header(site.ID, model::kKindHTTP) + SiteText(site))});
  }
  for (const auto& stream : bundle->Streams) {
    if (!stream.Enabled) continue;
    out.push_back({JoinPath({Options.StreamDir, stream.ID + ".conf"}), "stream",
                   ContentDigest(header(stream.ID, model::kKindStream) + StreamText(stream))});
  }
  return out;
}

std::string ContentHash(std::string_view text) {
  auto digest = ContentDigest(text);
  // 32 digest bytes become 64 lower-case hex characters.
  return crypto::HexLower(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::array<unsigned char, 32> ContentDigest(std::string_view text) {
  std::string scratch;
  // scratch lives until the end of this function, so the view passed to Sha256 stays valid.
  std::string raw = crypto::Sha256(WithoutGeneratedAt(text, scratch));
  std::array<unsigned char, 32> out{};
  // A SHA-256 digest is 32 bytes, which fills the array.
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

Result<Output> RenderPolicy(const nginxpolicy::Policy* policy,
                            const nginxrender::Options& options) {
  // The render refuses options without a clock, so it is there past it.
  auto artifacts = nginxrender::Render(policy, options);
  if (!artifacts) return Fail(artifacts.error());
  // The dereference depends on the clock check inside the render, as noted above.
  return FromNginxrenderArtifacts(&*artifacts, *options.Clock);
}

Output FromNginxrenderArtifacts(const nginxrender::Artifacts* artifacts, const nv::Clock& clock) {
  Output out;
  out.GeneratedAt = clock.Now();
  out.Metadata["renderer"] = "nginxrender";
  // A null list yields only the timestamp and the renderer label, with no artifact_count.
  if (artifacts == nullptr) return out;
  out.Artifacts.reserve(artifacts->Files.size());
  for (const auto& f : artifacts->Files) {
    out.Artifacts.push_back({f.Path, f.Content, classifyNginxrenderPath(f.Path)});
  }
  out.Metadata["artifact_count"] = std::to_string(out.Artifacts.size());
  return out;
}

ArtifactClass classifyNginxrenderPath(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  // The checks run in order and the first match wins, so "stream/modsecurity.conf" is modsecurity
  // and "stream/x.json" is stream, not json.
  if (path.find("modsecurity") != std::string_view::npos || ends_with(".rules")) {
    return "modsecurity";
  }
  if (path.find("stream") != std::string_view::npos) return "stream";
  if (ends_with(".json")) return "json";
  return "vhost";
}

void to_json(json::OrderedJson& j, const Artifact& v) {
  j = json::OrderedJson::object();
  j["path"] = v.Path;
  j["content"] = v.Content;
  j["class"] = v.Class;
}

void to_json(json::OrderedJson& j, const Output& v) {
  j = json::OrderedJson::object();
  json::OrderedJson arr = json::OrderedJson::array();
  // Each artifact goes through the Artifact to_json above, keeping path, content, class order.
  for (const auto& a : v.Artifacts) arr.push_back(a);
  j["artifacts"] = std::move(arr);
  j["generated_at"] = FormatRFC3339Nano(v.GeneratedAt);
  // Empty metadata is left out; the time is written with nanoseconds.
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
}

}  // namespace nv::vhostctl::render
