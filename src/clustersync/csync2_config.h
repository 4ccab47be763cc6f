// Reading csync2's own files and listings: the parts of csync2.cfg the node
// acts on, and the dirty and conflict listings of a csync2 run.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::clustersync {

// One host of csync2.cfg: "host name@address;" (address empty when absent).
struct Csync2Host {
  std::string name;
  std::string address;
};

struct Csync2Config {
  std::vector<std::string> includes;  // one entry per include path, file order
  std::vector<Csync2Host> hosts;
  std::vector<std::string> backup_dirs;  // every backup-directory value, file order
  std::vector<std::string> keys;         // every key statement's value, file order
  std::vector<std::string> tempdirs;     // every tempdir value, file order
  std::vector<std::string> databases;    // every database value, file order
};

// One token of csync2.cfg as csync2 itself reads it: line breaks are blanks
// like any other; "#" outside a quoted string comments out the rest of its
// line, also in the middle of a word; a quoted string runs to the next
// double quote, across line breaks, with no escapes; a word ends at a blank,
// ";", "#" or a double quote. A word that is exactly "{" or "}" is a brace.
struct Csync2Token {
  enum Kind { kWord, kString, kEnd /* ";" */, kOpen, kClose };
  Kind kind;
  std::string text;
};
std::vector<Csync2Token> LexCsync2Cfg(std::string_view text);

// Reads the host, include, backup-directory, key, tempdir and database
// statements from the tokens: a statement runs from a word to the next ";",
// "{" or "}", wherever the line breaks fall. An include statement gives one
// entry per path it names; a host statement gives one host (its value split
// at the last "@").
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

}  // namespace nv::clustersync
