// Certificates from an ACME authority through certbot in webroot mode: the
// acme_preflight and acme_issue commands and the issuance they share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "base/log.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "config/config.h"
#include "dnscheck/dnscheck.h"
#include "nginxpolicy/policy.h"
#include "paths/paths.h"

namespace nv::apply {

// The per-slug issue stamps of the node state and how to keep them.
struct IssueStamps {
  std::function<std::optional<int64_t>(const std::string& slug)> get;
  std::function<void(const std::string& slug, int64_t unix)> set;
  std::function<Status()> save;
};

struct AcmeDeps {
  paths::Paths p;
  config::Config cfg;
  Logger* log = nullptr;
  dnscheck::ResolveAddrs resolver;  // DefaultResolveA when empty
  IssueStamps stamps;
  // How long certbot may run before its process group is killed.
  std::chrono::milliseconds certbot_limit{std::chrono::minutes(10)};
  int selfcheck_port = 80;
  // The kernel's id of the running boot, kept with the journal of the
  // pair's installation (see Deps of the apply).
  std::string boot_id_file = kBootIDFile;
};

// The site's slug: the renderer's (id, else name, every character outside
// [-._0-9A-Za-z] as "_"), so the pair installed is the one its server block names.
std::string SiteSlug(const nginxpolicy::Site& site);
// LDH labels, an optional leading "*.", at most 253 characters.
bool ValidHostName(std::string_view name);
// local@domain without spaces, quotes, commas or angle brackets.
bool PlainEmail(std::string_view email);

class Acme {
 public:
  // certbot and nginx run through host's runner.
  Acme(const Host& host, AcmeDeps deps);

  commands::CommandResult acmePreflight(const Context& ctx, const std::string& command_id,
                                        const std::string& payload);
  commands::CommandResult acmeIssue(const Context& ctx, const std::string& command_id,
                                    const std::string& payload);
  // certbot, the copy into <etc>/certs/le, nginx test and reload; the
  // result carries d's record with the phase reached.
  commands::CommandResult runCertbotAndInstall(const Context& ctx, const std::string& email,
                                               const std::vector<std::string>& names,
                                               commands::Report& d, const std::string& slug);
  // The given address, else acme.email, else none (certbot registers
  // without one): a customer's domain never gets a guessed contact.
  std::string resolveAcmeEmail(const std::string& given) const;

  const AcmeDeps& deps() const { return d_; }
  const Clock& clock() const { return clock_; }

 private:
  AcmeDeps d_;
  exec::Runner& runner_;
  const Clock& clock_;
  FileWriter& files_;
};

// The site's custom certificate is readable, valid for more than 15 days
// after now and covers every name.
bool customCertValidForNames(const std::string& certs_dir,
                             const std::optional<nginxpolicy::SiteTLS>& tls,
                             const std::vector<std::string>& names, int64_t now_unix);

}  // namespace nv::apply
