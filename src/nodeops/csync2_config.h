// Reading csync2's own files and listings: the parts of csync2.cfg the node
// acts on, and the dirty and conflict listings of a csync2 run.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::nodeops {

// One host of csync2.cfg: "host name@address;" (address empty when absent).
struct Csync2Host {
  std::string name;
  std::string address;
};

struct Csync2Config {
  std::vector<std::string> includes;  // one entry per include path, file order
  std::vector<Csync2Host> hosts;
};

// Reads the host and include statements wherever they stand: statements end
// at ";", "{", "}" or a line end, so several on one line, or a whole group on
// one line, are all seen. A "#" that starts a word comments out the rest of
// its line. An include statement gives one entry per path it names; a host
// statement gives one host (its value split at the last "@").
Csync2Config ParseCsync2Cfg(std::string_view text);

// "name@address" -> (name, address); semicolons and blanks around are dropped.
std::pair<std::string, std::string> SplitCsync2Host(std::string_view text);

// One row of "csync2 -T": the kind of difference, both peers, the file.
struct Csync2Conflict {
  std::string type;
  std::string local;
  std::string remote;
  std::string path;
};

nlohmann::json ToJSON(const Csync2Conflict& c);
nlohmann::json ToJSON(const std::vector<Csync2Conflict>& cs);

// The files of "csync2 -M": csync2 prints one tab-separated row per file and
// peer (flag, this host, peer, file); each file is listed once, in order.
// Bare path lines are taken too.
std::vector<std::string> ParseCsync2Dirty(std::string_view output);

// The rows of "csync2 -T": tab-separated (type, local, remote, file) as
// csync2 prints them; rows without tabs are split at blanks, the file being
// the rest of the row.
std::vector<Csync2Conflict> ParseCsync2ConflictTable(std::string_view output);

// csync2 on PATH, else /usr/sbin/csync2, else /sbin/csync2.
std::optional<std::string> LookCsync2();

}  // namespace nv::nodeops
