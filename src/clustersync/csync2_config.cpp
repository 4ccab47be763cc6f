#include "clustersync/csync2_config.h"

#include <unordered_set>

#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"

namespace nv::clustersync {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (IsBlank(s[i]) || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsBlank(s[j]) && s[j] != '\n') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> SplitTabs(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto t = s.find('\t', start);
    out.emplace_back(TrimSpace(s.substr(start, t == std::string_view::npos ? t : t - start)));
    if (t == std::string_view::npos) break;
    start = t + 1;
  }
  return out;
}

std::string JoinFrom(const std::vector<std::string>& f, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < f.size(); ++i) {
    if (i > from) out += sep;
    out += f[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> SplitCsync2Host(std::string_view text) {
  std::string_view v = TrimSpace(text);
  while (!v.empty() && (v.front() == ';' || v.back() == ';')) {
    if (v.front() == ';') v.remove_prefix(1);
    if (!v.empty() && v.back() == ';') v.remove_suffix(1);
  }
  v = TrimSpace(v);
  if (v.empty()) return {};
  const auto at = v.rfind('@');
  if (at == std::string_view::npos) return {std::string(v), ""};
  return {std::string(TrimSpace(v.substr(0, at))), std::string(TrimSpace(v.substr(at + 1)))};
}

std::vector<Csync2Token> LexCsync2Cfg(std::string_view text) {
  std::vector<Csync2Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c) || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == ';') {
      out.push_back({Csync2Token::kEnd, ";"});
      ++i;
    } else if (c == '"') {
      const auto close = text.find('"', i + 1);
      const auto end = close == std::string_view::npos ? text.size() : close;
      out.push_back({Csync2Token::kString, std::string(text.substr(i + 1, end - i - 1))});
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      std::size_t j = i;
      while (j < text.size() && !IsBlank(text[j]) && text[j] != '\n' && text[j] != ';' &&
             text[j] != '#' && text[j] != '"') {
        ++j;
      }
      std::string w(text.substr(i, j - i));
      const auto kind = w == "{"   ? Csync2Token::kOpen
                        : w == "}" ? Csync2Token::kClose
                                   : Csync2Token::kWord;
      out.push_back({kind, std::move(w)});
      i = j;
    }
  }
  return out;
}

Csync2Config ParseCsync2Cfg(std::string_view text) {
  Csync2Config cfg;
  std::vector<std::string> stmt;
  auto flush = [&] {
    if (stmt.size() >= 2) {
      const std::string key = LowerASCII(stmt[0]);
      if (key == "host") {
        auto [name, address] = SplitCsync2Host(JoinFrom(stmt, 1, " "));
        if (!name.empty()) cfg.hosts.push_back({std::move(name), std::move(address)});
      } else if (key == "include") {
        cfg.includes.insert(cfg.includes.end(), stmt.begin() + 1, stmt.end());
      } else if (key == "backup-directory") {
        cfg.backup_dirs.insert(cfg.backup_dirs.end(), stmt.begin() + 1, stmt.end());
      } else if (key == "key") {
        cfg.keys.insert(cfg.keys.end(), stmt.begin() + 1, stmt.end());
      } else if (key == "tempdir") {
        cfg.tempdirs.insert(cfg.tempdirs.end(), stmt.begin() + 1, stmt.end());
      } else if (key == "database") {
        cfg.databases.insert(cfg.databases.end(), stmt.begin() + 1, stmt.end());
      }
    }
    stmt.clear();
  };
  for (auto& t : LexCsync2Cfg(text)) {
    if (t.kind == Csync2Token::kWord || t.kind == Csync2Token::kString) {
      stmt.push_back(std::move(t.text));
    } else {
      flush();
    }
  }
  flush();
  return cfg;
}

nlohmann::json ToJSON(const Csync2Conflict& c) {
  return {{"type", c.type}, {"local", c.local}, {"remote", c.remote}, {"path", c.path}};
}

nlohmann::json ToJSON(const std::vector<Csync2Conflict>& cs) {
  auto out = nlohmann::json::array();
  for (const auto& c : cs) out.push_back(ToJSON(c));
  return out;
}

std::vector<std::string> ParseCsync2Dirty(std::string_view output) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string path) {
    if (!path.empty() && seen.insert(path).second) out.push_back(std::move(path));
  };
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view raw = output.substr(start, nl - start);
    start = nl + 1;
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\t') != std::string_view::npos) {
      const auto cols = SplitTabs(line);
      if (cols.size() >= 4) take(JoinFrom(cols, 3, "\t"));
      continue;
    }
    const std::string lower = LowerASCII(line);
    if (lower.starts_with("dirty") || lower.find("no dirty") != std::string::npos) continue;
    if (lower.starts_with("filename")) continue;
    if (line.find(' ') != std::string_view::npos && line.front() != '/') continue;
    take(std::string(line));
  }
  return out;
}

std::vector<Csync2Conflict> ParseCsync2ConflictTable(std::string_view output) {
  std::vector<Csync2Conflict> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::string lower = LowerASCII(line);
    if (lower.starts_with("type") && lower.find("filename") != std::string::npos) continue;
    const bool tabbed = line.find('\t') != std::string_view::npos;
    const auto f = tabbed ? SplitTabs(line) : Fields(line);
    if (f.size() < 4 || f[0].size() > 4) continue;
    out.push_back({f[0], f[1], f[2], JoinFrom(f, 3, tabbed ? "\t" : " ")});
  }
  return out;
}

}  // namespace nv::clustersync
