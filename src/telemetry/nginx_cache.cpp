#include "telemetry/nginx_cache.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace nv::telemetry {
namespace {

constexpr std::string_view kMarker = "# configuration file ";

// Directives whose argument is a file that nginx reads while it loads the
// configuration.
bool LoadsFile(std::string_view directive) {
  static constexpr std::string_view kFiles[] = {
      "ssl_certificate",        "ssl_certificate_key",    "ssl_trusted_certificate",
      "ssl_client_certificate", "ssl_dhparam",            "ssl_crl",
      "ssl_password_file",      "ssl_stapling_file",      "ssl_session_ticket_key",
      "proxy_ssl_certificate",  "proxy_ssl_certificate_key", "proxy_ssl_trusted_certificate"};
  return std::find(std::begin(kFiles), std::end(kFiles), directive) != std::end(kFiles);
}

std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Calls f(name, first argument unquoted) for each simple directive of a
// line ("a b; c d;" holds two); block openings and closings end a statement.
template <class F>
void ForEachDirective(std::string_view line, F&& f) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != ';' && c != '{' && c != '}') continue;
    const std::string_view stmt = line.substr(start, i - start);
    start = i + 1;
    if (c != ';') continue;
    const auto fields = Fields(stmt);
    if (fields.size() < 2) continue;
    std::string arg(fields[1]);
    if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') &&
        arg.back() == arg.front()) {
      arg = arg.substr(1, arg.size() - 2);
    }
    f(fields[0], std::move(arg));
  }
}

}  // namespace

std::vector<std::string> NginxDumpInputs(std::string_view dump) {
  std::set<std::string> out;
  std::string prefix;
  std::vector<std::pair<std::string, bool>> named;  // (path, is a pattern)
  ForEachLine(dump, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with(kMarker) && line.back() == ':') {
      std::string file(TrimSpace(line.substr(kMarker.size(), line.size() - kMarker.size() - 1)));
      if (file.empty()) return;
      if (prefix.empty()) prefix = Dir(file);
      out.insert(Dir(file));
      out.insert(std::move(file));
      return;
    }
    ForEachDirective(line, [&](std::string_view name, std::string arg) {
      if (arg.empty() || arg.find('$') != std::string::npos || arg.starts_with("data:") ||
          arg.starts_with("engine:")) {
        return;
      }
      if (name == "include") {
        named.emplace_back(std::move(arg), true);
      } else if (LoadsFile(name)) {
        named.emplace_back(std::move(arg), false);
      }
    });
  });
  for (auto& [path, pattern] : named) {
    if (!path.starts_with('/')) path = JoinPath({prefix.empty() ? "." : prefix, path});
    out.insert(pattern ? Dir(path) : path);
  }
  return {out.begin(), out.end()};
}

std::optional<nodeops::InputStamp> NginxCaches::Stamp(const std::string& bin,
                                                      const std::vector<std::string>& args,
                                                      exec::Runner& runner) const {
  if (!inputs_) return std::nullopt;
  nodeops::InputStamp s;
  auto [path, found] = nginxrender::ResolveBin(bin, runner);
  s.AddValue("bin", found ? path : "");
  if (found) s.AddFile(path);
  for (const std::string& a : args) s.AddValue("arg", a);
  for (const std::string& f : *inputs_) s.AddFile(f);
  return s;
}

void NginxCaches::SetDump(const std::optional<std::string>& dump) {
  if (dump) {
    inputs_ = NginxDumpInputs(*dump);
  } else {
    inputs_.reset();
  }
}

}  // namespace nv::telemetry
