// What the firewall commands share: running nft and other programs, and
// trimming program output for detail records and messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace nv::firewall {

// The sets of the managed table that mirror fail2ban's bans.
inline constexpr std::string_view kFail2banSetV4 = "nv_fail2ban4";
inline constexpr std::string_view kFail2banSetV6 = "nv_fail2ban6";

inline constexpr std::chrono::seconds kNftRunLimit{30};

// Runs the nft that runner finds with args, under kNftRunLimit, stdin_text on
// standard input when not empty; "nft binary not found" when there is none.
// The runs' output is combined.
exec::Output RunNft(exec::Runner& runner, const Context& ctx, std::string_view stdin_text,
                    const std::vector<std::string>& args);

// Runs program with args under limit within ctx, stdin from stdin_text when
// given.
exec::Output RunProgram(exec::Runner& runner, const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        std::optional<std::string> stdin_text = std::nullopt);

// An IPv4 or IPv6 address, or one with a prefix length, as the one address
// parser reads it (nv::ParsePrefix).
bool IsIPOrCIDR(std::string_view text);

// The canonical text an address is kept under in the fail2ban sets: IPv4
// (also when written IPv4-mapped) dotted, IPv6 as fail2ban printed it;
// nullopt for a text that is no address. v4 tells the set.
struct MirrorAddr {
  std::string text;
  bool v4 = false;
};
std::optional<MirrorAddr> MirrorAddress(std::string_view text);

}  // namespace nv::firewall
