// What the firewall commands share: finding host programs, running nft, and
// trimming program output for detail records and messages.
#pragma once

#include <chrono>
#include <functional>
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

// The first candidate that the executable search finds (a bare name on
// PATH, a path as it stands); tests replace it to hide or point at programs.
using ProgramFinder =
    std::function<std::optional<std::string>(const std::vector<std::string>& candidates)>;

std::optional<std::string> LookBin(const std::vector<std::string>& candidates);

extern const std::vector<std::string> kNftCandidates;
extern const std::vector<std::string> kIptablesCandidates;
extern const std::vector<std::string> kIp6tablesCandidates;
extern const std::vector<std::string> kIpsetCandidates;
extern const std::vector<std::string> kIptablesLegacyCandidates;
extern const std::vector<std::string> kIp6tablesLegacyCandidates;

// Combined output and the run's error (a non-zero exit included).
struct ProgramRun {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

class NftRunner {
 public:
  virtual ~NftRunner() = default;
  virtual std::optional<std::string> Resolve() = 0;
  // Runs nft with args, stdin_text on standard input when not empty.
  virtual ProgramRun Run(const Context& ctx, std::string_view stdin_text,
                         const std::vector<std::string>& args) = 0;
};

inline constexpr std::chrono::seconds kNftRunLimit{30};

// Runs the nft that `find` resolves, each run under kNftRunLimit; "nft
// binary not found" when there is none.
class ExecNftRunner : public NftRunner {
 public:
  explicit ExecNftRunner(exec::Runner& runner = exec::DefaultRunner(), ProgramFinder find = {});
  std::optional<std::string> Resolve() override;
  ProgramRun Run(const Context& ctx, std::string_view stdin_text,
                 const std::vector<std::string>& args) override;

 private:
  exec::Runner& runner_;
  ProgramFinder find_;
};

// Runs program with args under limit within ctx, stdin from stdin_text when
// given.
ProgramRun RunProgram(exec::Runner& runner, const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      std::optional<std::string> stdin_text = std::nullopt);

// An IPv4 or IPv6 address, or one with a prefix length that fits its family.
bool IsIPOrCIDR(std::string_view text);

// Trimmed and cut to limit bytes followed by "...(truncated)".
std::string CutOutput(std::string_view output, std::size_t limit);

// The canonical text an address is kept under in the fail2ban sets: IPv4
// (also when written IPv4-mapped) dotted, IPv6 as fail2ban printed it;
// nullopt for a text that is no address. v4 tells the set.
struct MirrorAddr {
  std::string text;
  bool v4 = false;
};
std::optional<MirrorAddr> MirrorAddress(std::string_view text);

// The values after "Jail list:" and "Banned IP list:" of `fail2ban-client
// status` output, split at commas and white space.
std::vector<std::string> parseFail2banJailNames(std::string_view text);
std::vector<std::string> parseFail2banBannedIPList(std::string_view text);

}  // namespace nv::firewall
