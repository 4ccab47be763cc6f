/*
 * Runs the system nginx against a generated config inside throwaway mount and network namespaces
 * created by the unshare command. A Harness owns a temporary tree with generated/, tmp/ and
 * stage/. WriteTree places rendered files under generated, AddHostFile records files for absolute
 * host paths, and Prepare writes main.conf and stages those files. Test and Serve then run a fixed
 * shell script that mounts tmpfs over /etc/nginx and /var/log/nginx, copies the staged trees in
 * and creates the log directories LogDirs found, before checking the config or serving while a
 * client command runs. Standalone helpers issue a loopback GET, compile Lua with luajit, pull out
 * the webapp_json log format and make a self-signed certificate.
 */
#include "testing/nginx/nginx_harness.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <sstream>

#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"

namespace nv::testing::nginx {
namespace {

constexpr const char* kModulesDir = "/usr/lib/nginx/modules";
// Available requires every module here, and WriteMainConf loads them in this order.
constexpr const char* kModules[] = {
    "ndk_http_module.so",          "ngx_http_lua_module.so",
    "ngx_http_set_misc_module.so", "ngx_http_modsecurity_module.so",
    "ngx_stream_module.so",
};

// Fixed script; every varying value comes in as an argument.
constexpr const char* kNamespaceScript = R"(set -e
prefix="$1"; shift
mount -t tmpfs nv-test /var/log/nginx
mount -t tmpfs nv-test /etc/nginx
cp -a "$prefix/stage/etc/nginx/." /etc/nginx/
cp -a "$prefix/stage/var/log/nginx/." /var/log/nginx/
if [ $# -gt 0 ]; then mkdir -p "$@"; fi
exec "$NV_NGINX" -t -p "$prefix" -c "$prefix/main.conf" -e "$prefix/error.log"
)";

// The master runs in the background while the client runs; "$1" is the
// prefix, "$2" the port, "$3" a log file to print (or ""), the rest the
// client's argument vector.
constexpr const char* kServeScript = R"(set -e
prefix="$1"; port="$2"; log="$3"; shift 3
mount -t tmpfs nv-test /var/log/nginx
mount -t tmpfs nv-test /etc/nginx
cp -a "$prefix/stage/etc/nginx/." /etc/nginx/
cp -a "$prefix/stage/var/log/nginx/." /var/log/nginx/
if [ -n "$NV_LOG_DIRS" ]; then mkdir -p $NV_LOG_DIRS; fi
ip link set lo up
"$NV_NGINX" -p "$prefix" -c "$prefix/main.conf" -e "$prefix/error.log" -g "daemon off;" &
nginx_pid=$!
i=0
until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do
  i=$((i+1)); [ $i -lt 100 ] || { kill $nginx_pid; cat "$prefix/error.log"; exit 1; }
  sleep 0.05
done
set +e
"$@"
rc=$?
kill -QUIT $nginx_pid; wait $nginx_pid
if [ -n "$log" ]; then echo; echo "==> log"; cat "$log"; fi
exit $rc
)";

// Fixed paths are checked before PATH; an empty result means nginx is not installed to every
// caller here.
std::string FindNginx() {
  for (const char* c : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (FileExists(c)) return c;
  }
  auto p = exec::LookPath("nginx");
  return p ? *p : "";
}

}  // namespace

Harness::Harness() {
  // Errors are ignored here; WriteTree and Prepare create the parent directories they write into.
  for (const char* d : {"generated", "tmp", "stage/etc/nginx/includes", "stage/var/log/nginx"}) {
    (void)MkdirAll(dir_.Sub(d), 0755);
  }
}

// Checks run in order and `why` names the first one missing. The last check actually runs `unshare
// -mn true`, limited to 10 seconds, since having the binary does not mean namespaces may be
// created.
bool Harness::Available(std::string* why) {
  if (FindNginx().empty()) {
    *why = "nginx is not installed";
    return false;
  }
  for (const char* m : kModules) {
    if (!FileExists(fmt::format("{}/{}", kModulesDir, m))) {
      *why = fmt::format("nginx module {} is not installed", m);
      return false;
    }
  }
  if (!exec::LookPath("unshare")) {
    *why = "unshare is not installed";
    return false;
  }
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(10)),
                       {.argv = {"unshare", "-mn", "true"}});
  if (!out.ok()) {
    *why = "cannot create mount and network namespaces (needs root): " + out.out;
    return false;
  }
  return true;
}

Status Harness::WriteTree(const std::vector<nginxrender::File>& files) {
  for (const auto& f : files) {
    std::string path = GeneratedDir() + "/" + f.Path;
    // Example: "openresty/x.conf" gives the parent generated/openresty. The first error stops the
    // loop and leaves the earlier files written.
    std::string parent = path.substr(0, path.rfind('/'));
    if (auto st = MkdirAll(parent, 0755); !st) return st;
    if (auto st = WriteFileInPlace(path, f.Content, 0644); !st) return st;
  }
  return {};
}

void Harness::AddHostFile(const std::string& abs_path, std::string content) {
  // A second call for the same path replaces the content; nothing touches disk until Prepare.
  host_files_[abs_path] = std::move(content);
}

std::string Harness::WriteMainConf() const {
  const std::string& p = dir_.path();
  std::string conf;
  for (const char* m : kModules) conf += fmt::format("load_module {}/{};\n", kModulesDir, m);
  conf += fmt::format("pid {}/nginx.pid;\nerror_log {}/error.log;\nworker_processes 1;\n", p, p);
  conf += "events {\n    worker_connections 64;\n}\n";
  conf += "http {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += fmt::format("    {}_temp_path {}/tmp/{};\n", t, p, t);
  }
  conf += fmt::format("    access_log {}/access.log;\n", p);
  conf += fmt::format("    include {}/openresty/norvale_http.conf;\n", GeneratedDir());
  conf += fmt::format("    include {}/openresty/norvale_sites.conf;\n", GeneratedDir());
  conf += "}\n";
  // The streams file is included only when it was rendered, and it sits outside the http block.
  if (FileExists(GeneratedDir() + "/openresty/norvale_streams.conf")) {
    conf += fmt::format("include {}/openresty/norvale_streams.conf;\n", GeneratedDir());
  }
  return conf;
}

// Log directories the tree writes into, created inside the tmpfs.
std::set<std::string> Harness::LogDirs() const {
  std::set<std::string> dirs;
  // Example: "access_log /var/log/nginx/shop/access.log json;" yields /var/log/nginx/shop. Paths
  // outside /var/log/nginx are ignored, and so are files that cannot be read.
  static const std::regex kLog(R"((?:access_log|error_log)\s+(/var/log/nginx/\S+))");
  for (const char* f : {"openresty/norvale_http.conf", "openresty/norvale_sites.conf"}) {
    auto text = ReadFile(GeneratedDir() + "/" + f);
    if (!text) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), kLog), end; it != end; ++it) {
      std::string path = (*it)[1].str();
      dirs.insert(path.substr(0, path.rfind('/')));
    }
  }
  return dirs;
}

// Every call rewrites main.conf and the staged files.
Status Harness::Prepare() const {
  if (auto st = WriteFileInPlace(dir_.Sub("main.conf"), WriteMainConf(), 0644); !st) return st;
  for (const auto& [abs, content] : host_files_) {
    // `abs` starts with '/', so /etc/nginx/x is staged at stage/etc/nginx/x, where the scripts
    // copy from.
    std::string staged = dir_.Sub("stage" + abs);
    if (auto st = MkdirAll(staged.substr(0, staged.rfind('/')), 0755); !st) return st;
    if (auto st = WriteFileInPlace(staged, content, 0644); !st) return st;
  }
  // nginx's workers run as an unprivileged user and read the tree.
  if (chmod(dir_.path().c_str(), 0755) != 0) return Fail(SysError("chmod", dir_.path(), errno));
  return {};
}

// The prefix, port and log file become the script's $1 to $3, and the client's argv follows as
// "$@". When nginx is missing or Prepare fails, ok stays false and the output holds the reason.
CheckResult Harness::Serve(int port, const std::vector<std::string>& client_argv,
                           const std::string& log_file) {
  CheckResult r;
  std::string nginx = FindNginx();
  if (nginx.empty()) {
    r.output = "nginx is not installed";
    return r;
  }
  if (auto st = Prepare(); !st) {
    r.output = st.error().message();
    return r;
  }
  std::string dirs;
  // Example: /var/log/nginx/a and /var/log/nginx/b become "/var/log/nginx/a /var/log/nginx/b",
  // which the script splits again by expanding NV_LOG_DIRS unquoted.
  for (const auto& d : LogDirs()) dirs += (dirs.empty() ? "" : " ") + d;
  exec::Spec spec;
  spec.argv = {"unshare",    "-mn",  "bash",      "-c",
               kServeScript, "bash", dir_.path(), std::to_string(port),
               log_file};
  spec.argv.insert(spec.argv.end(), client_argv.begin(), client_argv.end());
  spec.env_extra = {"NV_NGINX=" + nginx, "NV_LOG_DIRS=" + dirs};
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  r.ok = out.ok();
  r.output = out.out;
  if (!r.ok && out.error) r.output += "\n" + out.error->message();
  return r;
}

CheckResult Harness::Test() {
  CheckResult r;
  std::string nginx = FindNginx();
  if (nginx.empty()) {
    r.output = "nginx is not installed";
    return r;
  }
  if (auto st = Prepare(); !st) {
    r.output = st.error().message();
    return r;
  }
  std::set<std::string> dirs = LogDirs();
  exec::Spec spec;
  // The "sh" after the script becomes $0, so the prefix is $1 and the log directories follow as
  // the arguments mkdir -p gets.
  spec.argv = {"unshare", "-mn", "sh", "-c", kNamespaceScript, "sh", dir_.path()};
  spec.argv.insert(spec.argv.end(), dirs.begin(), dirs.end());
  spec.env_extra = {"NV_NGINX=" + nginx};
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  r.ok = out.ok();
  r.output = out.out;
  if (!r.ok && out.error) r.output += "\n" + out.error->message();
  return r;
}

// Returns the log_format webapp_json directive through its closing "';\n" inclusive, hence end + 3
// - at; empty when rendering fails, no file has it, or it is not closed.
std::string GeneratedLogFormat() {
  nginxrender::Options o;
  o.ActiveGeneratedDir = "/etc/nginx/generated";
  o.Clock = &WallClock();
  auto art = nginxrender::Render(nullptr, o);
  if (!art) return {};
  for (const auto& f : art->Files) {
    const std::size_t at = f.Content.find("log_format webapp_json");
    if (at == std::string::npos) continue;
    const std::size_t end = f.Content.find("';\n", at);
    if (end == std::string::npos) return {};
    return f.Content.substr(at, end + 3 - at);
  }
  return {};
}

// Returns the status code, or 0 when the socket, the connect or a response shorter than 12 bytes
// gets in the way. It reads until the server closes, then takes the three characters after
// "HTTP/1.1 ", for example "200".
int LoopbackGet(int port, const std::string& target, const std::string& host,
                const std::string& user_agent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: " + user_agent +
                          "\r\nReferer: https://News.Example/x\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return 0;
  return ParseInt<int>(std::string_view(resp).substr(9, 3)).value_or(0);
}

CheckResult LuajitCompiles(const std::string& path) {
  CheckResult r;
  // `luajit -bl` compiles the file and lists its bytecode; ok means it compiled, and the output
  // holds either the listing or the error.
  auto out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                       {.argv = {"luajit", "-bl", path}});
  r.ok = out.ok();
  r.output = out.out;
  return r;
}

Status MakeSelfSignedPair(const std::string& cert_path, const std::string& key_path, int days) {
  // A P-256 EC key, written without a passphrase (-nodes), with subject CN=nv-test; on failure the
  // error carries openssl's output.
  auto out =
      exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=nv-test", "-days",
                          std::to_string(days), "-keyout", key_path, "-out", cert_path}});
  if (!out.ok()) return Fail(Errorf("openssl req: {}", out.out));
  return {};
}

}  // namespace nv::testing::nginx
