// The vhost model of a signed bundle's nginx policy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "nginxpolicy/policy.h"
#include "vhostctl/live/directory_reader.h"
#include "vhostctl/model/model.h"

namespace nv::vhostctl {

// Every listed site and stream, enabled or not; sites with a named TLS
// certificate get its file paths below certs_dir in the metadata. A null
// policy gives an empty bundle.
model::Bundle BundleFromPolicy(const nginxpolicy::Policy* policy, std::string_view certs_dir);

// How the server blocks of the tree rendered from policy are told apart:
// by the sites the renderer renders, and only by them, so a site it left out
// (its slug already another site's, or disabled) claims neither the other
// site's block nor its names.
live::TreeKeys TreeKeysFromPolicy(const nginxpolicy::Policy& policy);

// The certificate and key paths recorded for a site; empty when absent.
std::pair<std::string, std::string> CertPathsForSite(const model::Bundle* bundle,
                                                     std::string_view site_id);

// "host:port" split at the last colon when a decimal number follows it;
// anything else is all host with port 0. Brackets of an IPv6 host stay.
std::pair<std::string, int64_t> splitHostPortLoose(std::string_view text);

}  // namespace nv::vhostctl
