/*
 * Turns a parsed nginx policy into the vhost model's bundle, and into the keys that match rendered
 * server blocks to sites. Site conversion writes certificate paths into the bundle's metadata
 * under CertKey, and CertPathsForSite reads them back by the same key, so the two must stay in
 * step. Stream upstreams go through splitHostPortLoose, while a site's upstream text is kept
 * whole.
 */
#include "vhostctl/from_policy.h"


#include "base/text.h"
#include "nginxrender/render.h"
#include "nginxrender/text.h"

namespace nv::vhostctl {
namespace {

// Metadata key shared by the writer and the reader: site "shop" with "crt" gives "cert:shop:crt".
std::string CertKey(std::string_view site_id, std::string_view which) {
  return "cert:" + std::string(site_id) + ":" + std::string(which);
}

model::Site SiteFromItem(const nginxpolicy::Site& item, std::string_view certs_dir,
                         std::map<std::string, std::string>& metadata) {
  model::Site site;
  site.ID = std::string(TrimSpace(item.id));
  // The trimmed name stands in for a missing id. With neither, the id stays empty and is left for
  // validation to refuse. Name itself is kept untrimmed.
  if (site.ID.empty()) site.ID = std::string(TrimSpace(item.name));
  site.Name = item.name;
  site.Kind = std::string(model::kKindHTTP);
  site.Enabled = item.enable;
  if (item.server_names) site.ServerNames = *item.server_names;
  site.Maintenance.Enabled = item.maintenance;
  if (item.maintenance_page && item.maintenance_page->retry_after) {
    site.Maintenance.RetryAfterSeconds = *item.maintenance_page->retry_after;
  }
  // An absent or disabled tls section leaves the certificate fields untouched. An enabled one
  // marks the source as imported even when the name is empty.
  if (item.tls && item.tls->enable) {
    site.Certificate.Source = "imported";
    site.Certificate.Name = std::string(TrimSpace(item.tls->certificate));
    site.Certificate.Hostnames = site.ServerNames;
    // Only a name that stays one file name under the directory is resolved.
    if (!certs_dir.empty() && IsSafeName(site.Certificate.Name)) {
      metadata[CertKey(site.ID, "crt")] = JoinPath({certs_dir, site.Certificate.Name + ".crt"});
      metadata[CertKey(site.ID, "key")] = JoinPath({certs_dir, site.Certificate.Name + ".key"});
    }
  }
  if (item.locations) {
    // Only the first location with a non-blank upstream becomes the site's upstream; later ones
    // are ignored.
    for (const auto& loc : *item.locations) {
      std::string_view upstream = TrimSpace(loc.upstream);
      if (upstream.empty()) continue;
      // Upstream names carry no port; a "host:port" text is kept whole.
      site.Upstreams.push_back({std::string(upstream), 0, "http"});
      break;
    }
  }
  return site;
}

model::Stream StreamFromItem(const nginxpolicy::StreamItem& item) {
  model::Stream stream;
  stream.ID = std::string(TrimSpace(item.name));
  // An unnamed stream takes its id from the port: listen 8443 gives "stream-8443". The protocol is
  // lower-cased but not trimmed.
  if (stream.ID.empty()) stream.ID = "stream-" + std::to_string(item.listen);
  stream.Enabled = item.enable;
  stream.Protocol = LowerASCII(item.protocol);
  stream.ListenPort = item.listen;
  if (!TrimSpace(item.upstream).empty()) {
    auto [host, port] = splitHostPortLoose(item.upstream);
    stream.Backends.push_back({std::move(host), port, ""});
  }
  return stream;
}

}  // namespace

// Every item of each present section is mapped, whatever the enable flag of the section or the
// item. All sites write into the one metadata map.
model::Bundle BundleFromPolicy(const nginxpolicy::Policy* policy, std::string_view certs_dir) {
  model::Bundle bundle;
  if (policy == nullptr) return bundle;
  if (policy->sites && policy->sites->items) {
    for (const auto& item : *policy->sites->items) {
      bundle.Sites.push_back(SiteFromItem(item, certs_dir, bundle.Metadata));
    }
  }
  if (policy->streams && policy->streams->items) {
    for (const auto& item : *policy->streams->items) bundle.Streams.push_back(StreamFromItem(item));
  }
  return bundle;
}

live::TreeKeys TreeKeysFromPolicy(const nginxpolicy::Policy& policy) {
  live::TreeKeys keys;
  for (const nginxpolicy::Site* site : nginxrender::RenderedSites(policy)) {
    // The name is used only when the id is the empty string. An id of spaces trims to empty, and
    // the site is skipped.
    const std::string id(TrimSpace(site->id.empty() ? site->name : site->id));
    if (id.empty()) continue;
    // An app id entry is added only when the site's slug differs from its id, as for id "x/y" with
    // slug "x_y". emplace keeps the first site that claims a slug or a server name.
    if (const std::string app = nginxrender::siteMaintSlug(*site); app != id) {
      keys.AppIDs.emplace(app, id);
    }
    for (const auto& n : nginxpolicy::Items(site->server_names)) {
      keys.SiteByName.emplace(LowerASCII(TrimSpace(n)), id);
    }
  }
  return keys;
}

std::pair<std::string, std::string> CertPathsForSite(const model::Bundle* bundle,
                                                     std::string_view site_id) {
  if (bundle == nullptr) return {};
  auto find = [&](std::string_view which) {
    auto it = bundle->Metadata.find(CertKey(site_id, which));
    return it == bundle->Metadata.end() ? std::string() : it->second;
  };
  return {find("crt"), find("key")};
}

std::pair<std::string, int64_t> splitHostPortLoose(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {"", 0};
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto port = ParseInt<int64_t>(s.substr(colon + 1))) {
      return {std::string(s.substr(0, colon)), *port};
    }
  }
  return {std::string(s), 0};
}

}  // namespace nv::vhostctl
