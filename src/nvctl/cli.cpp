#include "nvctl/cli.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "identity/identity.h"
#include "nvctl/flags.h"
#include "nvctl/views.h"
#include "state/state.h"
#include "version/version.h"

#ifndef NV_DEFAULT_ENROLL_ENDPOINT
#define NV_DEFAULT_ENROLL_ENDPOINT ""
#endif

namespace nv::nvctl {

namespace {

constexpr std::string_view kDefaultEndpoint = NV_DEFAULT_ENROLL_ENDPOINT;

std::string UsageText() {
  std::string u =
      "nvctl - Norvale node CLI\n"
      "\n"
      "Usage:\n"
      "  nvctl endpoint enroll (--token TOKEN | --token - | --token-file FILE) [--endpoint URL] "
      "[--hostname H] [--machine-id M] [--server-ca FILE]\n"
      "  nvctl endpoint status [--json]\n"
      "  nvctl status [--json]\n"
      "  nvctl validate [--json]\n"
      "  nvctl diff [--json] [--live-dir DIR]\n"
      "  nvctl vhosts [--json]\n"
      "  nvctl drift [--json] [--live-dir DIR]\n"
      "\n";
  if (kDefaultEndpoint.empty()) {
    u += "The endpoint has no built-in default: give --endpoint URL.\n";
  } else {
    u += fmt::format("The endpoint defaults to {}.\n", kDefaultEndpoint);
  }
  u += "Read-only vhostctl commands inspect local files; no daemon IPC required.\n";
  return u;
}

// RFC 3339 in the host's time zone, "Z" for a zero offset.
std::string LocalRFC3339(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return FormatRFC3339(FromUnixSeconds(unix_seconds));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Where a URL's user information ends: the last "@" of its authority
// (after "://", or from the start when there is no scheme); npos when it
// names no user.
std::size_t UserInfoEnd(std::string_view url, std::size_t* start) {
  const std::size_t scheme = url.find("://");
  *start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", *start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  return at == std::string_view::npos || at < *start ? std::string_view::npos : at;
}

// url with the password of its user information hidden ("user:xxxxx@").
std::string RedactedURL(std::string_view url) {
  std::size_t start = 0;
  const std::size_t at = UserInfoEnd(url, &start);
  if (at == std::string_view::npos) return std::string(url);
  // The password begins after the user's colon, written as it is or
  // percent-encoded (the client decodes the user's name).
  const std::string_view info = url.substr(start, at - start);
  std::size_t colon = info.find(':');
  std::size_t skip = 1;
  for (std::size_t i = 0; i + 2 < info.size() && i < colon; ++i) {
    if (info[i] == '%' && info[i + 1] == '3' && (info[i + 2] == 'a' || info[i + 2] == 'A')) {
      colon = i;
      skip = 3;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + skip)) + "xxxxx" + std::string(url.substr(at));
}

// Whether url names a user (and maybe a password) before its host.
bool HasUserInfo(std::string_view url) {
  std::size_t start = 0;
  return UserInfoEnd(url, &start) != std::string_view::npos;
}

int Fatal(Env& env, const std::string& msg) {
  *env.err << "nvctl: " << msg << "\n";
  return 1;
}

// The token from the command line, standard input ("-") or a file: a token
// on the command line is visible to every local user while the tool runs.
Result<std::string> ResolveToken(const std::string& token, const std::string& token_file,
                                 Env& env) {
  if (!token_file.empty()) {
    auto text = ReadFile(token_file, 64 << 10);
    if (!text) return Fail(Wrap(text.error(), "read token file {}", Quote(token_file)));
    struct stat st {};
    if (::stat(token_file.c_str(), &st) == 0 && (st.st_mode & 0044) != 0) {
      *env.err << fmt::format(
          "nvctl: warning: token file {} is readable by other users (mode {:04o}); keep it 0600\n",
          Quote(token_file), st.st_mode & 07777);
    }
    return std::string(TrimSpace(*text));
  }
  if (token == "-") {
    std::string text((std::istreambuf_iterator<char>(*env.in)), std::istreambuf_iterator<char>());
    return std::string(TrimSpace(text));
  }
  return token;
}

int RunEnroll(const std::vector<std::string>& args, Env& env) {
  enroll::Options o;
  std::string token_file;
  FlagSet fs("endpoint enroll");
  fs.String("endpoint", &o.url, std::string(kDefaultEndpoint), "endpoint server base URL");
  fs.String("token", &o.token, "",
            "one-time enrollment token (required); - reads it from standard input");
  fs.String("token-file", &token_file, "", "file holding the one-time enrollment token");
  fs.String("hostname", &o.hostname, "", "node hostname (default: system hostname)");
  fs.String("machine-id", &o.machine_id, "", "stable machine id (default: /etc/machine-id)");
  fs.String("server-ca", &o.server_ca_path, "",
            "PEM file to verify the server's TLS cert on first contact");
  if (int rc = ParseCommandFlags(fs, args, *env.out, *env.err); rc >= 0) return rc;
  if (!token_file.empty() && !o.token.empty()) {
    return UsageError(fs, *env.out, *env.err, false, "give either --token or --token-file");
  }
  if (o.url.empty()) {
    return UsageError(fs, *env.out, *env.err, false,
                      kDefaultEndpoint.empty()
                          ? "--endpoint URL is required: this build has no default endpoint"
                          : "--endpoint URL must not be empty");
  }
  if (o.token.empty() && token_file.empty()) {
    return UsageError(fs, *env.out, *env.err, false,
                      "--token TOKEN is required (or --token - or --token-file FILE)");
  }
  // The node reaches the control plane with its token and certificate; a
  // password in the URL would be sent, stored in endpoint.yaml and repeated
  // in every error that names the URL.
  if (HasUserInfo(o.url)) {
    return UsageError(fs, *env.out, *env.err, false,
                      fmt::format("--endpoint {} must not carry a user name or password",
                                  Quote(RedactedURL(o.url))));
  }
  o.paths = paths::Default();

  auto token = ResolveToken(o.token, token_file, env);
  if (!token) return Fatal(env, token.error().message());
  o.token = *token;
  if (o.token.empty()) {
    return Fatal(env, token_file.empty()
                          ? "no token on standard input"
                          : fmt::format("token file {} holds no token", Quote(token_file)));
  }

  if (o.server_ca_path.empty()) {
    if (auto cfg = config::Load(o.paths)) o.server_ca_path = cfg->endpoint.server_ca;
  }
  if (!o.server_ca_path.empty()) {
    auto pem = ReadFile(o.server_ca_path);
    if (!pem) {
      return Fatal(env, fmt::format("read server CA {}: {}", Quote(o.server_ca_path),
                                    pem.error().message()));
    }
    o.server_ca_pem = std::move(*pem);
  }

  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto reply = enroll::Run(ctx, o, env.os.clock, env.host);
  if (!reply) return Fatal(env, "enrollment failed: " + reply.error().message());

  *env.out << "Enrolled successfully.\n"
           << "  node_id:        " << reply->node_id << "\n"
           << "  config version: " << reply->initial_config.config_version << "\n"
           << "  identity:       " << o.paths.IdentityDir() << "\n"
           << "  endpoint key:   " << o.paths.EndpointPub() << "\n";

  enroll::RestartResult r = enroll::RestartAgent(ctx, env.os.runner, env.restart);
  if (r.restarted || r.manual) {
    *env.out << r.message << "\n";
  } else {
    *env.err << "nvctl: " << r.message << "\n";
  }
  return 0;
}

int RunEndpointStatus(const std::vector<std::string>& args, Env& env) {
  bool as_json = false;
  FlagSet fs("endpoint status");
  fs.Bool("json", &as_json, false, "emit JSON");
  if (int rc = ParseCommandFlags(fs, args, *env.out, *env.err, &as_json); rc >= 0) return rc;
  const paths::Paths p = paths::Default();
  if (auto s = CheckNodeRoots(p); !s) {
    return ReportError(*env.out, *env.err, as_json, 1, "endpoint status: " + s.error().message());
  }
  // Text lines in their order; the JSON form takes the same facts with its
  // keys sorted, times in UTC and counts always present. A file that is
  // there but cannot be read is said in its place and fails the command:
  // the agent cannot start from it either.
  std::vector<std::string> lines;
  std::map<std::string, json::OrderedJson> m;
  std::vector<std::string> problems;
  auto unreadable = [&](const std::string& name, const Error& e, const char* what) {
    const std::string text = fmt::format("{}: cannot be {}: {}", name, what, e.message());
    lines.push_back(text);
    problems.push_back(text);
  };
  auto enrolled_or = Enrolled(p);
  const bool enrolled = enrolled_or.value_or(false);
  if (enrolled_or) {
    lines.push_back(fmt::format("enrolled: {}", enrolled));
    m["enrolled"] = enrolled;
  } else {
    unreadable("identity", enrolled_or.error(), "examined");
    m["identity_error"] = enrolled_or.error().message();
  }
  if (auto cfg = config::Load(p)) {
    const int interval =
        cfg->endpoint.connect_interval_seconds > 0 ? cfg->endpoint.connect_interval_seconds : 15;
    lines.push_back(fmt::format("endpoint.enabled: {}", cfg->endpoint.enabled));
    lines.push_back("endpoint.url: " + RedactedURL(cfg->endpoint.url));
    lines.push_back(fmt::format("connect_interval_seconds: {}", interval));
    m["endpoint_yaml_found"] = true;
    m["endpoint_enabled"] = cfg->endpoint.enabled;
    m["endpoint_url"] = RedactedURL(cfg->endpoint.url);
    m["connect_interval_seconds"] = interval;
  } else if (IsMissing(cfg.error())) {
    lines.emplace_back("endpoint.yaml: not found");
    m["endpoint_yaml_found"] = false;
  } else {
    // A read error carries the system's errno; anything else is the parser's.
    unreadable("endpoint.yaml", cfg.error(), cfg.error().sys_errno() != 0 ? "read" : "parsed");
    m["endpoint_yaml_found"] = true;
    m["endpoint_yaml_error"] = cfg.error().message();
  }
  if (auto st = state::Load(p)) {
    lines.push_back("node_id: " + st->NodeID);
    lines.push_back("applied_version: " + st->AppliedVersion);
    lines.push_back("desired_version: " + st->DesiredVersion);
    m["node_id"] = st->NodeID;
    m["applied_version"] = st->AppliedVersion;
    m["desired_version"] = st->DesiredVersion;
    if (st->LastHeartbeatUnix > 0) {
      lines.push_back("last_heartbeat: " + LocalRFC3339(st->LastHeartbeatUnix));
      m["last_heartbeat"] = FormatRFC3339(FromUnixSeconds(st->LastHeartbeatUnix));
    }
    if (!st->DriftAcknowledgements.empty()) {
      lines.push_back(fmt::format("drift_acknowledgements: {}", st->DriftAcknowledgements.size()));
    }
    m["drift_acknowledgements"] = st->DriftAcknowledgements.size();
  } else {
    unreadable("agent.json", st.error(), "read");
    m["agent_json_error"] = st.error().message();
  }
  if (auto current = bundle::LoadCurrent(p)) {
    lines.push_back("current_bundle_version: " + current->config_version);
    m["current_bundle_version"] = current->config_version;
  } else if (!IsMissing(current.error())) {
    unreadable("current.json", current.error(), "read");
    m["current_bundle_error"] = current.error().message();
  }
  if (enrolled) {
    if (auto expiry = identity::NodeCertExpiry(p)) {
      using namespace std::chrono;
      const auto left =
          seconds(*expiry) - duration_cast<seconds>(system_clock::now().time_since_epoch());
      const auto hours_left = std::llround(duration<double, std::ratio<3600>>(left).count());
      lines.push_back("cert_expires: " + LocalRFC3339(*expiry) + " (in " +
                      FormatDuration(hours(hours_left)) + ")");
      m["cert_expires"] = FormatRFC3339(FromUnixSeconds(*expiry));
      m["cert_expires_in_seconds"] = left.count();
    } else {
      unreadable("node.crt", expiry.error(), "read");
      m["node_cert_error"] = expiry.error().message();
    }
  }
  if (!problems.empty()) m["error"] = fmt::format("{}", fmt::join(problems, "; "));
  if (as_json) {
    json::OrderedJson o = json::OrderedJson::object();
    for (auto& [k, v] : m) o[k] = std::move(v);
    if (auto text = json::Encode(o, 2)) *env.out << *text << "\n";
  } else {
    for (const std::string& line : lines) *env.out << line << "\n";
  }
  for (const std::string& problem : problems)
    *env.err << "nvctl: endpoint status: " << problem << "\n";
  return problems.empty() ? 0 : 1;
}

int EndpointCmd(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) {
    *env.err << UsageText();
    return 2;
  }
  if (args[0] == "enroll") return RunEnroll({args.begin() + 1, args.end()}, env);
  if (args[0] == "status") return RunEndpointStatus({args.begin() + 1, args.end()}, env);
  *env.err << "nvctl endpoint: unknown subcommand " << Quote(args[0]) << "\n" << UsageText();
  return 2;
}

}  // namespace

int Main(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) {
    *env.err << UsageText();
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    *env.out << UsageText();
    return 0;
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    *env.out << "nvctl " << version::Resolve(version::kBuiltin) << "\n";
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "endpoint") return EndpointCmd(rest, env);
  if (cmd == "status") return RunVhostctlStatus(rest, env);
  if (cmd == "validate") return RunVhostctlValidate(rest, env);
  if (cmd == "diff") return RunVhostctlDiff(rest, env);
  if (cmd == "vhosts") return RunVhostctlVhosts(rest, env);
  if (cmd == "drift") return RunVhostctlDrift(rest, env);
  *env.err << "nvctl: unknown command " << Quote(cmd) << "\n" << UsageText();
  return 2;
}

}  // namespace nv::nvctl
