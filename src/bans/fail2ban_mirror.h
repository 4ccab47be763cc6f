// The fail2ban ban mirror: every address fail2ban bans is copied into the
// sets nv_fail2ban4 and nv_fail2ban6 of the managed nftables table (or into
// ipsets of those names where nft is missing), one address after each ban
// or unban and the whole list by rebuild. The agent owns one mirror; its
// status lives in memory and in <var>/firewall/fail2ban-mirror-status.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/host.h"
#include "firewall/firewall_tools.h"
#include "nodeself/nodeself.h"
#include "paths/paths.h"

namespace nv::bans {

inline constexpr std::int64_t kFail2banRebuildPending = 200;
inline constexpr std::int64_t kIpsetMaxTimeout = 2147483;

struct Fail2banBan {
  std::string IP;
  std::int64_t Timeout = 0;  // seconds; 0: none
};

struct Fail2banBans {
  std::vector<Fail2banBan> v4;
  std::vector<Fail2banBan> v6;
};

struct Fail2banMirrorStatus {
  std::int64_t PendingCount = 0;
  std::string LastRebuildAt;  // RFC 3339; empty: never
  std::string LastError;
  std::string SetV4{firewall::kFail2banSetV4};
  std::string SetV6{firewall::kFail2banSetV6};
  std::int64_t MemberCountV4 = 0;
  std::int64_t MemberCountV6 = 0;
  // Bans the last rebuild could not put into a set (an address the set
  // refuses, such as 0.0.0.0 in an ipset) or kept out of it because they
  // would drop the node itself, and such bans since; shown only when some
  // were.
  std::int64_t SkippedCount = 0;
};

// `fail2ban-client get <jail> banip --with-time` lines ("<ip> \t<start> +
// <bantime> = <end>", local time): each address with the seconds left of its
// ban at now, 0 for a permanent ban; lines that do not read so are left out.
std::vector<std::pair<std::string, std::int64_t>> parseFail2banBansWithTime(
    std::string_view text, std::chrono::system_clock::time_point now);

// The addresses of an `nft list set` listing and whether it has timeouts.
struct NftSetListing {
  std::vector<std::string> members;
  bool timeout = false;
};
NftSetListing parseNFTSetList(std::string_view text);
// The same for one set of `ipset list`.
NftSetListing parseIpsetList(std::string_view text);

// What the mirror reads beyond the host.
struct Fail2banMirrorTools {
  // The bans to mirror; CollectBannedIPs when empty.
  std::function<Result<Fail2banBans>(const Context&)> collect{};
};

class Fail2banBanMirror {
 public:
  using Tools = Fail2banMirrorTools;

  // Programs run through host's runner, time from its clock.
  Fail2banBanMirror(paths::Paths p, const Host& host, Tools tools = {});

  // Loads the status file into memory; a missing or broken file changes nothing.
  void LoadPending();
  Fail2banMirrorStatus Snapshot() const;
  nlohmann::json StatusMap() const;

  // Why a ban of address must not be made, "" when it may: the node never
  // drops itself (loopback, its addresses and networks, its SSH peers, and
  // every address while the host cannot be read). A refusal is counted as
  // skipped.
  std::string RefusesBan(const nodeself::NeverDrop& never, std::string_view address);
  // The one address after a ban or unban; failures only show in the status.
  // A ban is judged against never when given, else against the host read
  // now.
  void SyncIP(const Context& ctx, std::string_view jail, bool ban, std::string_view address,
              const nodeself::NeverDrop* never = nullptr);
  Status Rebuild(const Context& ctx);
  // Rebuilds when the last rebuild is an hour old or there was none.
  void MaybeScheduledRebuild(const Context& ctx);

  // Every jail's bans from fail2ban-client, one entry per address with the
  // longest bantime.
  Result<Fail2banBans> CollectBannedIPs(const Context& ctx) const;

  // The host's writer, which the jails' drop-ins go through too.
  FileWriter& Files() const;

 private:
  exec::Runner& Runner() const;
  const Clock& Time() const;
  exec::Output Run(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, std::string_view in = {}) const;
  std::int64_t JailBantime(const Context& ctx, const std::string& client,
                           std::string_view jail) const;
  Status RebuildNft(const Context& ctx, const std::string& nft, const Fail2banBans& bans) const;
  // *skipped counts the members and bans ipset refused one by one.
  Status RebuildIpset(const Context& ctx, const std::string& ipset, std::string_view set,
                      std::string_view family, const std::vector<Fail2banBan>& bans,
                      std::int64_t* skipped) const;
  Error RecordFailure(Error err);
  void Persist();
  std::string StatusPath() const;

  paths::Paths p_;
  Host host_;
  Tools tools_;
  // Taken in this order: rebuild, persist, status.
  std::mutex rebuild_mu_;
  std::mutex persist_mu_;
  mutable std::mutex status_mu_;
  std::int64_t pending_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_rebuild_;
  std::string last_error_;
  std::int64_t count_v4_ = 0;
  std::int64_t count_v6_ = 0;
  std::int64_t skipped_ = 0;
};

}  // namespace nv::bans
