// Events of vhost control for an audit trail.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::vhostctl::audit {

using EventType = std::string;

struct Event {
  EventType Type;
  TimePoint Timestamp;
  std::string Actor;
  std::string ActorType;
  std::string SourceIP;
  std::string RequestID;
  std::string AppID;
  std::string Result;
  std::map<std::string, std::string> Details;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual Status Emit(const Context& ctx, const Event& event) = 0;
};

// Discards every event.
class NopLogger : public Logger {
 public:
  Status Emit(const Context&, const Event&) override { return {}; }
};

void to_json(json::OrderedJson& j, const Event& v);

}  // namespace nv::vhostctl::audit
