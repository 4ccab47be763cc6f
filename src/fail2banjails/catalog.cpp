#include "fail2banjails/catalog.h"

#include <sys/stat.h>

#include <array>

#include "base/files.h"
#include "base/text.h"

namespace nv::fail2banjails {
namespace {

constexpr std::string_view kErrorLogs =
    "/var/log/nginx/error.log /var/log/nginx/default-error.log /var/log/nginx/sites/*.error.log "
    "/var/log/nginx/webapps/*/error.log";
constexpr std::string_view kAccessLogs =
    "/var/log/nginx/fail2ban-access.log /var/log/nginx/default-access.log "
    "/var/log/nginx/access.log /var/log/nginx/sites/*.access.log";

// Debian's syslog files, as fail2ban's own paths-debian.conf names them.
constexpr std::string_view kAuthLog = "/var/log/auth.log";
constexpr std::string_view kMailLog = "/var/log/mail.log";

constexpr std::array<CatalogEntry, 11> kCatalog{{
    {"sshd", "sshd", "ssh", true, "", true, "SSH brute-force authentication failures", kAuthLog},
    {"nginx-http-auth", "nginx-http-auth", "http", true, kErrorLogs, false,
     "HTTP basic-auth failures in nginx error logs"},
    {"nginx-limit-req", "nginx-limit-req", "http", true, kErrorLogs, false,
     "nginx limit_req limiting (HTTP 503) in error logs"},
    {"nginx-botsearch", "nginx-botsearch", "http", true, kAccessLogs, false,
     "Scanner and bot URL probes in combined access logs"},
    {"nginx-bad-request", "nginx-bad-request", "http", true, kAccessLogs, false,
     "Malformed HTTP requests in combined access logs"},
    {"recidive", "recidive", "recidive", false, "/var/log/fail2ban.log", false,
     "Re-ban IPs that repeatedly trip other jails"},
    {"dropbear", "dropbear", "ssh", false, "", true, "Dropbear SSH authentication failures",
     kAuthLog},
    {"postfix", "postfix", "mail", false, "", true, "Postfix SMTP abuse and auth failures",
     kMailLog},
    {"dovecot", "dovecot", "mail", false, "", true, "Dovecot IMAP/POP auth failures", kMailLog},
    {"pam-generic", "pam-generic", "auth", false, "", true, "Generic PAM authentication failures",
     kAuthLog},
    {"sshd-ddos", "sshd-ddos", "ssh", false, "", true,
     "SSH connection flooding (legacy; often merged into sshd)", kAuthLog},
}};

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = Getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

std::span<const CatalogEntry> Catalog() { return kCatalog; }

const CatalogEntry* ByName(std::string_view name) {
  for (const CatalogEntry& e : kCatalog) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

namespace {

// The interpreter fail2ban's programs name on their first line; "python3"
// when neither names a python (a wrapper script, say).
std::string Fail2banPython(exec::Runner& runner) {
  for (const char* program : {"fail2ban-server", "fail2ban-client"}) {
    auto path = runner.Find(program);
    if (!path) continue;
    auto head = ReadFile(*path, 1 << 20);
    if (!head || !head->starts_with("#!")) continue;
    const std::string_view line = std::string_view(*head).substr(2, head->find('\n') - 2);
    std::vector<std::string_view> words = Fields(line);
    if (!words.empty() && words[0].ends_with("/env")) words.erase(words.begin());
    if (words.empty()) continue;
    const std::string_view name = words[0];
    const auto slash = name.rfind('/');
    if (name.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("python")) {
      return std::string(name);
    }
  }
  return "python3";
}

}  // namespace

bool JournalReaderPresent(const Context& ctx, exec::Runner& runner) {
  auto python = runner.Find(Fail2banPython(runner));
  if (!python) return false;
  exec::Spec spec{.argv = {*python, "-c", "import systemd.journal"}};
  spec.capture = exec::Capture::kDiscard;
  return runner.Run(ctx.WithTimeout(kJournalReaderLimit), spec).ok();
}

JailSource DefaultSource(const CatalogEntry& e, bool journal_reader) {
  if (!e.Journal) return {"auto", e.Logpath};
  if (journal_reader) return {"systemd", ""};
  return {"auto", e.SyslogPath};
}

std::string JailDir() { return EnvOr("NV_FAIL2BAN_JAIL_D", "/etc/fail2ban/jail.d"); }
std::string FilterDir() { return EnvOr("NV_FAIL2BAN_FILTER_D", "/etc/fail2ban/filter.d"); }

bool FilterPresent(std::string_view filter) {
  const std::string_view name = TrimSpace(filter);
  if (name.empty()) return false;
  const std::string path = JoinPath({FilterDir(), std::string(name) + ".conf"});
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

nlohmann::json ToJson(const CatalogInventoryEntry& e) {
  nlohmann::json j = {{"name", e.Name},       {"filter", e.Filter},
                      {"group", e.Group},     {"default_enable", e.DefaultEnable},
                      {"summary", e.Summary}, {"filter_present", e.FilterPresent},
                      {"live", e.Live},       {"configured", e.Configured}};
  if (!e.UnavailableReason.empty()) j["unavailable_reason"] = e.UnavailableReason;
  return j;
}

}  // namespace nv::fail2banjails
