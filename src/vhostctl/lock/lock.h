// Named locks around vhost-control operations. Declared for the service's
// dependency set; nothing takes one yet.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nv::vhostctl::lock {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status WithLock(const Context& ctx, const std::string& name,
                          const std::function<Status(const Context&)>& fn) = 0;
};

// Runs the function without taking any lock.
class NopManager : public Manager {
 public:
  Status WithLock(const Context& ctx, const std::string&,
                  const std::function<Status(const Context&)>& fn) override {
    return fn ? fn(ctx) : Status{};
  }
};

}  // namespace nv::vhostctl::lock
