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
  // The clock stamps each snapshot.
  DirectoryReader(std::string root, std::map<std::string, std::string> id_by_server_name,
                  const nv::Clock& clock)
      : Root(std::move(root)), IDByServerName(std::move(id_by_server_name)), clock_(clock) {}

  // Any error of the walk (a missing root, a directory that cannot be
  // listed, a .conf file that cannot be read) fails the whole read.
  Result<Snapshot> Read(const Context& ctx) override;

  std::string Root;
  std::map<std::string, std::string> IDByServerName;  // lower-case server name -> site id

 private:
  const nv::Clock& clock_;
};

// One file of a configuration tree.
struct TreeFile {
  std::string path;
  std::string content;
};

// How the server blocks of a generated tree are told apart: the block that
// sets $norvale_app_id belongs to that site (by AppIDs, app id -> site id,
// when the two differ), else a block with a server name of SiteByName (lower
// case -> site id) to that site, else to its file (the base name without
// ".conf", such as "norvale_http").
struct TreeKeys {
  std::map<std::string, std::string> AppIDs;
  std::map<std::string, std::string> SiteByName;
};

// One entry per site or file of the *.conf files: its hash covers every
// block of it in order, its server names are those of its blocks (each once,
// in order), its unknown directives theirs. The same for the tree on disk
// and for a rendering of it in memory, so the two compare like with like.
Snapshot SnapshotOfTree(const std::vector<TreeFile>& files, const TreeKeys& keys,
                        TimePoint collected_at);

// The live state of a generated tree as SnapshotOfTree reads it. A
// directive that the expected entry of the same key has too is not reported
// as unknown: only what was added by hand is.
class TreeReader : public Reader {
 public:
  TreeReader(std::string root, TreeKeys keys, Snapshot expected, const nv::Clock& clock)
      : Root(std::move(root)),
        Keys(std::move(keys)),
        Expected(std::move(expected)),
        clock_(clock) {}

  // Any error of the walk fails the whole read, as for DirectoryReader.
  Result<Snapshot> Read(const Context& ctx) override;

  std::string Root;
  TreeKeys Keys;
  Snapshot Expected;

 private:
  const nv::Clock& clock_;
};

// The value of `set $norvale_app_id "...";` in a server block; empty without.
std::string blockAppID(std::string_view block);

std::string resolveSiteID(const std::map<std::string, std::string>& id_by_server_name,
                          const nginxvhosts::VHost& vhost);
std::vector<std::string> extractUnknownDirectives(std::string_view text);

}  // namespace nv::vhostctl::live
