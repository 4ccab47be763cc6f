// The nginx server blocks a node serves, each described by its names, listen
// ports, certificate, locations, a content hash, a stable identifier and a
// bounded excerpt. The configuration nginx itself reports (`nginx -T`) is
// preferred; the usual directories are read when it cannot be had. Nothing
// here writes a file or touches nginx beyond running it with -T.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"

namespace nv::nginxvhosts {

inline constexpr std::size_t kMaxVHosts = 200;
inline constexpr std::size_t kMaxExcerpt = 8192;

struct CollectOptions {
  std::string NginxBin;
  std::string ConfigRoot;  // only reported
  std::vector<std::string> Dirs;
  std::vector<std::string> ManagedPrefixes;
};

struct Listen {
  int Port = 0;
  bool SSL = false;
  bool DefaultServer = false;
};

struct Location {
  std::string Path;
  std::string Handler;  // "proxy", "return" or "static"
  std::string Target;
};

struct VHost {
  std::string ID;
  std::vector<std::string> ServerNames;
  std::vector<::nv::nginxvhosts::Listen> Listen;
  std::string File;
  bool Managed = false;
  std::string TLSCertificate;
  std::vector<Location> Locations;
  std::string Hash;
  std::string ContentExcerpt;
  bool ExcerptTruncated = false;

  json::OrderedJson ToJson() const;  // the record's own encoding
};

struct Section {
  std::string Source = "none";  // "nginx -T", "walk" or "none"
  bool Available = false;
  bool Readable = false;
  bool ParseError = false;
  std::string ConfigRoot;
  std::string CollectedAt;
  std::size_t Count = 0;
  bool Truncated = false;
  std::string Error;
  std::vector<VHost> VHosts;

  // The record's own encoding, keys in field order.
  json::OrderedJson ToJson() const;
  // The inventory's generic form: the same keys, as a map (sorted keys).
  json::Json ToMap() const;
};

// Never fails: every problem is reported inside the section.
Section Collect(const Context& ctx, const CollectOptions& opts, exec::Runner& runner,
                const Clock& clock);

std::vector<VHost> ParseConfigText(std::string_view text, const std::string& file);
std::vector<VHost> ParseNginxTDump(std::string_view output);
std::pair<std::vector<VHost>, std::optional<Error>> WalkDirs(const std::vector<std::string>& dirs);

std::string HashContent(std::string_view text);
std::string Fingerprint(const std::string& file, const std::vector<std::string>& server_names,
                        const std::vector<Listen>& listen);

// Inner steps, exposed for their tests.
std::vector<VHost> DedupByID(std::vector<VHost> vhosts);
bool isManaged(const std::string& file, const std::vector<std::string>& prefixes);
std::vector<std::string> extractServerBlocks(std::string_view text);
bool isServerOpen(std::string_view trimmed);
int braceDelta(std::string_view line);
struct Directive {
  std::string Name;
  std::vector<std::string> Args;
};
std::optional<Directive> splitDirective(std::string_view line);
std::optional<std::string> locationPath(std::string_view line);
std::optional<Location> parseLocation(const std::string& path, std::string_view text);
std::optional<Listen> parseListen(const std::vector<std::string>& args);
std::vector<std::string> extractIncludes(std::string_view text);

}  // namespace nv::nginxvhosts
