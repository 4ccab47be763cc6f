// fail2ban_action and the jail drop-ins: bans and unbans (mirrored into the
// managed sets), jail start and stop, reload, the whole set of drop-ins
// rewritten from a payload (rolled back when fail2ban refuses it), and a
// mirror rebuild on request. At start every catalog jail without a drop-in
// gets one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bans/fail2ban_mirror.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "commands/hooks.h"
#include "paths/paths.h"

namespace nv::bans {

inline constexpr std::chrono::seconds kFail2banClientLimit{30};

struct Fail2banJail {
  std::string Name;
  bool Enable = false;
  std::string Filter{};
  std::string Logpath{};
  std::string Backend{};
  std::optional<std::int64_t> Bantime{};
  std::optional<std::int64_t> Findtime{};
  std::optional<std::int64_t> Maxretry{};
  std::string Action{};
  std::vector<std::string> IgnoreIP{};
};

struct Fail2banConfig {
  bool Enable = false;
  std::vector<Fail2banJail> Jails;
};

struct Fail2banPayload {
  std::string Action;
  std::string Jail;
  std::string IP;
  std::optional<Fail2banConfig> Config;

  // fail2ban-client's arguments; none for apply_config and rebuild_mirror.
  std::vector<std::string> args() const;
};

// The address as fail2ban-client is given it: trimmed, and an IPv4-mapped
// IPv6 address in its dotted IPv4 form.
std::string Fail2banClientAddress(std::string_view ip);

// The number of bans `fail2ban-client set <jail> unbanip` reports lifted;
// 0 when its output is not a count.
std::int64_t Fail2banUnbanCount(std::string_view output);

struct Fail2banSkipped {
  std::string Jail;
  std::string Reason;
};

Result<Fail2banPayload> ParseFail2banPayload(std::string_view payload);

// <jail dir>/norvale-<jail>.conf
std::string Fail2banDropInPath(std::string_view jail);
std::string safeFail2banValue(std::string_view v);
// never_ban: what fail2ban must never ban (the node itself as no drop set
// may hold it: loopback, its addresses and networks), written into
// ignoreip after the jail's own.
std::string renderFail2banJail(const Fail2banJail& j,
                               const std::vector<std::string>& never_ban = {});
// The catalog jails (defaults overlaid by the payload's entries) then the
// payload's other jails; jails whose filter is not installed are skipped.
// Without a journal reader the journal jails read their syslog files.
std::pair<std::vector<Fail2banJail>, std::vector<Fail2banSkipped>> mergeFail2banJails(
    const Fail2banConfig& cfg, bool journal_reader);
// Creates every plain (non-glob) log path under root (the paths as given
// when root is empty), leaving existing files alone; a link that a less
// trusted user planted on the way is not followed. Returns what could not be
// made, each error naming its path. The handlers pass the host's root unless
// NV_FAIL2BAN_LOG_ROOT names another (a test's); their drop-ins name the
// log paths as given either way. made, when given, gets what was created
// (directories and files, in the order made), so that an apply rolled back
// can take it away again.
std::vector<Error> ensureFail2banLogPathsAtRoot(std::string_view logpath, std::string_view root,
                                                std::vector<std::string>* made = nullptr);

using LogFn = std::function<void(const std::string&)>;
// cp: the control plane's addresses, which every jail's ignoreip holds.
// False when a missing drop-in was left unwritten because cp is unknown (a
// drop-in once written is kept): the seed is to be run again.
bool EnsureFail2banCatalogDropIns(const Context& ctx, const LogFn& log, exec::Runner& runner,
                                  FileWriter& files, const nodeself::ControlPlane& cp);

commands::CommandResult Fail2banAction(const Context& ctx, const paths::Paths& p,
                                       std::string_view command_id, std::string_view payload,
                                       Fail2banBanMirror& mirror, exec::Runner& runner);

}  // namespace nv::bans
