// What is live on the node, against which drift is measured: one entry per
// deployed site and stream with its content hash and file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::vhostctl::live {

struct SiteSnapshot {
  std::string ID;
  std::string Hash;
  std::string File;
  std::vector<std::string> UnknownDirectives;
  std::vector<std::string> ServerNames;
  bool Managed = false;
};

struct StreamSnapshot {
  std::string ID;
  std::string Hash;
  std::string File;
};

struct Snapshot {
  std::optional<TimePoint> CollectedAt;  // unset: the zero time
  std::map<std::string, SiteSnapshot> Sites;
  std::map<std::string, StreamSnapshot> Streams;
  std::vector<std::string> Unmanaged;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<Snapshot> Read(const Context& ctx) = 0;
};

// Reports an empty live state collected now; never fails.
class NopReader : public Reader {
 public:
  explicit NopReader(const nv::Clock& clock) : clock_(clock) {}
  Result<Snapshot> Read(const Context& ctx) override;

 private:
  const nv::Clock& clock_;
};

// Keys in field order; everything but ids and the time left out when empty.
void to_json(json::OrderedJson& j, const SiteSnapshot& v);
void to_json(json::OrderedJson& j, const StreamSnapshot& v);
void to_json(json::OrderedJson& j, const Snapshot& v);

}  // namespace nv::vhostctl::live
