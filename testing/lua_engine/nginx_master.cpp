#include "testing/lua_engine/nginx_master.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

#include "base/files.h"

namespace nv::testing::nginx {
namespace {

constexpr const char* kModulesDir = "/usr/lib/nginx/modules";
constexpr const char* kModules[] = {"ndk_http_module.so", "ngx_http_lua_module.so"};

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Worker processes of this master, read from /proc.
std::vector<pid_t> Workers(pid_t master) {
  std::vector<pid_t> out;
  auto list = ReadFile(fmt::format("/proc/{}/task/{}/children", master, master));
  if (!list) return out;
  std::size_t pos = 0;
  while (pos < list->size()) {
    std::size_t end = list->find(' ', pos);
    if (end == std::string::npos) end = list->size();
    if (end > pos) out.push_back(static_cast<pid_t>(std::stol(list->substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

}  // namespace

Status Master::Start(int port) {
  const std::string& p = opts_.prefix;
  for (const char* t : {"tmp/client_body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"}) {
    if (auto st = MkdirAll(p + "/" + t, 0755); !st) return st;
  }
  if (mount("nv-test", "/var/log/nginx", "tmpfs", 0, nullptr) != 0) {
    return Fail(SysError("mount tmpfs", "/var/log/nginx", errno));
  }
  static const std::regex kLog(R"((?:access_log|error_log)\s+(/var/log/nginx/[^\s;]+))");
  for (const char* f : {"openresty/norvale_http.conf", "openresty/norvale_sites.conf"}) {
    auto text = ReadFile(opts_.generated_dir + "/" + f);
    if (!text) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), kLog), end; it != end; ++it) {
      std::string path = (*it)[1].str();
      if (it->str().starts_with("error_log")) site_error_logs_.push_back(path);
      if (auto st = MkdirAll(path.substr(0, path.rfind('/')), 0755); !st) return st;
    }
  }
  std::string conf;
  for (const char* m : kModules) conf += fmt::format("load_module {}/{};\n", kModulesDir, m);
  conf +=
      fmt::format("user {1};\npid {0}/nginx.pid;\nerror_log {0}/error.log info;\n", p, opts_.user);
  conf += fmt::format("worker_processes {};\n", opts_.workers);
  conf += "events {\n    worker_connections 1024;\n}\nhttp {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += fmt::format("    {}_temp_path {}/tmp/{};\n", t, p, t);
  }
  conf += fmt::format("    access_log off;\n    types {{ text/plain txt; }}\n");
  conf += fmt::format("    include {}/openresty/norvale_http.conf;\n", opts_.generated_dir);
  conf += fmt::format("    include {}/openresty/norvale_sites.conf;\n", opts_.generated_dir);
  conf += opts_.extra_http;
  conf += "}\n";
  if (auto st = WriteFileInPlace(p + "/main.conf", conf, 0644); !st) return st;

  std::string conf_path = p + "/main.conf";
  std::string err_path = p + "/error.log";
  std::vector<std::string> args = opts_.wrapper;
  for (const std::string& a :
       {std::string("/usr/sbin/nginx"), std::string("-p"), p, std::string("-c"), conf_path,
        std::string("-e"), err_path, std::string("-g"), std::string("daemon off;")}) {
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail(SysError("fork", "nginx", errno));
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < opts_.start_seconds * 20; ++i) {
    if (Accepts(port) && static_cast<int>(Workers(pid_).size()) >= opts_.workers) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return Fail(Errorf("nginx exited at start: {}", ErrorLog()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(Errorf("nginx did not listen on port {}: {}", port, ErrorLog()));
}

Status Master::Reload() {
  if (pid_ == 0) return Fail(Errorf("nginx is not running"));
  std::vector<pid_t> before = Workers(pid_);
  if (kill(pid_, SIGHUP) != 0) return Fail(SysError("kill", "nginx", errno));
  // The new generation is up when none of the old workers is left among the
  // master's children and the full count of new ones runs. The master
  // compiles every pattern of the policy first: on a loaded machine that
  // takes far longer than a start, so the wait only keeps a broken reload
  // from hanging the test.
  for (int i = 0; i < opts_.start_seconds * 20 * 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<pid_t> now = Workers(pid_);
    bool old_left = false;
    for (pid_t w : now) {
      for (pid_t b : before) old_left |= (w == b);
    }
    if (!old_left && static_cast<int>(now.size()) >= opts_.workers) return {};
  }
  return Fail(Errorf("nginx reload did not finish: {}", ErrorLog()));
}

void Master::Stop() {
  if (pid_ == 0) return;
  kill(pid_, SIGQUIT);
  int status = 0;
  for (int i = 0; i < opts_.start_seconds * 40; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = 0;
}

std::vector<pid_t> Master::WorkerPids() const {
  return pid_ ? Workers(pid_) : std::vector<pid_t>{};
}

std::string Master::ErrorLog() const {
  auto text = ReadFile(opts_.prefix + "/error.log");
  std::string out = text ? *text : "";
  for (const auto& path : site_error_logs_) {
    if (auto site = ReadFile(path)) out += "==> " + path + "\n" + *site;
  }
  return out;
}

}  // namespace nv::testing::nginx
