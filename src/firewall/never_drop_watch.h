// The managed table's never-drop sets follow the host between applies. An
// apply fills them from the host as it is then; an address, a gateway or a
// resolver that comes later (an interface brought up, a route changed)
// would be droppable by every set of the table until the next apply. The
// kernel says when addresses and routes change (netlink); each burst of
// changes reads the host again and replaces the two sets' contents in the
// loaded table, whatever else it holds (feeds, bans, blocklist) staying as
// loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>  // std::jthread

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/log.h"
#include "paths/paths.h"

namespace nv::firewall {

// Reads the host (and the control plane's addresses) and replaces the
// never-drop sets of the loaded table in one transaction. A host that
// cannot be read leaves the sets as they are (an error); a node without
// the managed table has nothing to refresh (no error).
Status RefreshNeverDrop(const Context& ctx, exec::Runner& runner, const paths::Paths& p);

// A netlink socket subscribed to the host's address, route and link
// changes.
Result<int> OpenChangeSocket();
// Reads everything sock holds; true when some of it can change what the
// sets hold: an address, a default route, a link, or messages lost to an
// overrun. A route to a network moves no gateway.
bool DrainChanges(int sock);

class NeverDropWatcher {
 public:
  // How long a burst of changes is let settle before the host is read: an
  // interface brought up brings its addresses and routes a few at a time.
  static constexpr std::chrono::milliseconds kSettle{200};
  // How soon a refresh that failed (the host unreadable, nft refused) is
  // tried again, whether or not the host changes meanwhile: until then the
  // sets may lack an address the node has.
  static constexpr std::chrono::seconds kRetry{10};
  // How often the control plane's name is resolved again between changes
  // of the host: without nft a drop set that lists its new address cuts
  // the node off from it (and so from every later apply).
  static constexpr std::chrono::seconds kFollowControlPlane{60};

  NeverDropWatcher(paths::Paths p, exec::Runner& runner, const Clock& clock, Logger& log);
  ~NeverDropWatcher() { Close(); }
  NeverDropWatcher(const NeverDropWatcher&) = delete;
  NeverDropWatcher& operator=(const NeverDropWatcher&) = delete;

  // Subscribes to the kernel's address and route changes and starts the
  // task, which refreshes the sets once at once and after each burst.
  Status Start();
  void Close();
  // Asks for a refresh as if the host had changed: after a load that put
  // in sets read earlier (an apply's commit, a rollback's restore).
  void Poke();
  // Refreshes attempted so far.
  std::uint64_t Refreshes() const { return refreshes_.load(); }

 private:
  void Run();
  // False when it failed; a failure is logged once until one succeeds.
  bool Refresh();
  // Resolves the control plane again; true when it is not where the record
  // says (or either is unknown).
  bool ControlPlaneMoved();

  paths::Paths p_;
  exec::Runner& runner_;
  const Clock& clock_;
  Logger& log_;
  Context ctx_ = Context::Background().WithCancel();
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> refreshes_{0};
  bool failing_ = false;
  std::jthread thread_;
};

}  // namespace nv::firewall
