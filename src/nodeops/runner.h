// How the node inventory runs host programs: read-only commands, each under
// its own short deadline, standard output only. A command that cannot run or
// fails is simply absent from the inventory, so the runner reports a flag and
// never an error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace nv::nodeops {

inline constexpr std::chrono::seconds kCommandLimit{10};

struct CommandOutput {
  std::string out;  // standard output; standard error is discarded
  bool ok = false;  // started, not stopped by the deadline, exit status 0
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Resolves program as a shell does (a bare name through PATH, a path as it
  // is; it must be an executable file) and runs it under min(ctx, 10 s). A
  // program that does not resolve gives (empty, false) without a start.
  virtual CommandOutput Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
  // The first candidate that resolves to an executable file.
  virtual std::optional<std::string> Find(const std::vector<std::string>& candidates) = 0;
};

CommandRunner& DefaultCommandRunner();

// Where programs that may live outside PATH are looked for, in order.
inline const std::vector<std::string> kAuditctlCandidates{"auditctl", "/usr/sbin/auditctl",
                                                          "/sbin/auditctl"};
inline const std::vector<std::string> kFail2banClientCandidates{
    "fail2ban-client", "/usr/bin/fail2ban-client", "/usr/sbin/fail2ban-client"};
inline const std::vector<std::string> kIpsetCandidates{"ipset", "/usr/sbin/ipset", "/sbin/ipset"};
inline const std::vector<std::string> kNftCandidates{"nft", "/usr/sbin/nft", "/sbin/nft",
                                                     "/usr/bin/nft"};
inline const std::vector<std::string> kIptablesCandidates{"iptables", "/usr/sbin/iptables",
                                                          "/sbin/iptables"};
inline const std::vector<std::string> kSsCandidates{"ss", "/usr/sbin/ss", "/usr/bin/ss", "/bin/ss"};

// Canned answers for tests: keyed by the program as given and its arguments
// joined by single spaces ("nft -j list ruleset"). Unknown commands fail;
// Find answers the first candidate listed in `present`.
class FakeCommandRunner : public CommandRunner {
 public:
  void Set(const std::string& command_line, std::string out, bool ok = true) {
    answers[command_line] = CommandOutput{std::move(out), ok};
  }
  CommandOutput Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
  std::optional<std::string> Find(const std::vector<std::string>& candidates) override;

  std::map<std::string, CommandOutput> answers;
  std::vector<std::string> present;  // programs that Find resolves
  std::vector<std::string> calls;    // command lines in the order run
};

}  // namespace nv::nodeops
