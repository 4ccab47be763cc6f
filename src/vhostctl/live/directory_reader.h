// The live state of a directory of nginx files: one site per server block,
// keyed by site id, with the block's content hash, file, server names and
// the directives the vhost model does not know. Only reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "nginxvhosts/nginxvhosts.h"
#include "vhostctl/live/live.h"

namespace nv::vhostctl::live {

class DirectoryReader : public Reader {
 public:
  explicit DirectoryReader(std::string root = "",
                           std::map<std::string, std::string> id_by_server_name = {},
                           const nv::Clock& clock = WallClock())
      : Root(std::move(root)), IDByServerName(std::move(id_by_server_name)), clock_(clock) {}

  // Any error of the walk (a missing root, a directory that cannot be
  // listed, a .conf file that cannot be read) fails the whole read.
  Result<Snapshot> Read(const Context& ctx) override;

  std::string Root;
  std::map<std::string, std::string> IDByServerName;  // lower-case server name -> site id

 private:
  const nv::Clock& clock_;
};

std::string resolveSiteID(const std::map<std::string, std::string>& id_by_server_name,
                          const nginxvhosts::VHost& vhost);
std::vector<std::string> extractUnknownDirectives(std::string_view text);

}  // namespace nv::vhostctl::live
