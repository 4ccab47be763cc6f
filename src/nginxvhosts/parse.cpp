#include <re2/re2.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/listing.h"
#include "base/text.h"
#include "nginxvhosts/nginxvhosts.h"

namespace nv::nginxvhosts {

namespace {

const RE2& DumpMarker() {
  static const RE2 re(R"re((?m)^# configuration file (.+):\s*$)re");
  return re;
}
const RE2& ListenAddress() {
  static const RE2 re(R"re((?:\[?[0-9a-fA-F:.]+\]?:)?(\d+))re");
  return re;
}
[[maybe_unused]] const bool kCompiledAtStart = (DumpMarker(), ListenAddress(), true);

// Calls fn for every line of text (split at "\n"; a text that ends with a
// newline has an empty last line, as a split would give).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<VHost> parseServerBlock(const std::string& block, const std::string& file) {
  VHost v;
  v.File = file;
  bool in_location = false;
  bool first_line = true;
  int balance = 0;
  std::string loc_path, loc_text;

  auto take = [&v](const Directive& d) {
    if (d.Name == "server_name") {
      v.ServerNames.insert(v.ServerNames.end(), d.Args.begin(), d.Args.end());
    } else if (d.Name == "ssl_certificate" && !d.Args.empty()) {
      v.TLSCertificate = d.Args.front();
    } else if (d.Name == "listen") {
      if (auto l = parseListen(d.Args)) v.Listen.push_back(*l);
    }
  };

  ForEachLine(block, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    bool opener = first_line;
    first_line = false;
    if (line.empty() || line.front() == '#') return;
    if (in_location) {
      loc_text.append(raw).push_back('\n');
      balance += braceDelta(raw);
      if (balance <= 0) {
        if (auto loc = parseLocation(loc_path, loc_text)) v.Locations.push_back(std::move(*loc));
        in_location = false;
      }
      return;
    }
    if (line.size() >= 8 && StartsWith(line, "location")) {
      auto path = locationPath(line);
      if (!path) return;
      loc_path = std::move(*path);
      loc_text.assign(raw).push_back('\n');
      balance = braceDelta(raw);
      if (balance <= 0) {
        if (auto loc = parseLocation(loc_path, loc_text)) v.Locations.push_back(std::move(*loc));
      } else {
        in_location = true;
      }
      return;
    }
    if (opener) {
      // Directives written on the opening line itself ("server { listen
      // 8080; }", a whole block on one line) count like lines of their own.
      std::string_view rest = line.substr(line.find('{') + 1);
      if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
      rest = TrimSpace(rest);
      if (!rest.empty() && rest.back() == '}') rest.remove_suffix(1);
      while (!rest.empty()) {
        auto semi = rest.find(';');
        if (auto d = splitDirective(rest.substr(0, semi))) take(*d);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      return;
    }
    if (auto d = splitDirective(line)) take(*d);
  });

  if (v.ServerNames.empty() && v.Listen.empty()) return std::nullopt;
  if (v.Listen.empty()) v.Listen.push_back(Listen{80, false, false});
  v.ID = Fingerprint(file, v.ServerNames, v.Listen);
  v.Hash = HashContent(block);
  v.ExcerptTruncated = block.size() > kMaxExcerpt;
  v.ContentExcerpt = block.substr(0, kMaxExcerpt);
  return v;
}

}  // namespace

std::string HashContent(std::string_view text) { return "sha256:" + crypto::Sha256Hex(text); }

std::string Fingerprint(const std::string& file, const std::vector<std::string>& server_names,
                        const std::vector<Listen>& listen) {
  std::string text = file + "\n";
  std::vector<std::string> names = server_names;
  std::sort(names.begin(), names.end());
  for (const auto& n : names) text.append(n).push_back('\n');
  std::vector<Listen> ls = listen;
  std::stable_sort(ls.begin(), ls.end(), [](const Listen& a, const Listen& b) {
    return std::tie(a.Port, a.SSL, a.DefaultServer) < std::tie(b.Port, b.SSL, b.DefaultServer);
  });
  for (const auto& l : ls) {
    text += std::to_string(l.Port);
    text += l.SSL ? ":true:" : ":false:";
    text += l.DefaultServer ? "true\n" : "false\n";
  }
  return "vhost-" + crypto::Sha256Hex(text).substr(0, 12);
}

bool isServerOpen(std::string_view line) {
  if (line == "server {" || line == "server{") return true;
  if (!StartsWith(line, "server ") || line.find('{') == std::string_view::npos) return false;
  std::string_view rest = TrimSpace(line.substr(6));
  return !rest.empty() && rest.front() == '{';
}

int braceDelta(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  int delta = 0;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote && (i == 0 || line[i - 1] != '\\')) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'')
      quote = c;
    else if (c == '{')
      ++delta;
    else if (c == '}')
      --delta;
  }
  return delta;
}

std::vector<std::string> extractServerBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  bool in_block = false;
  int balance = 0;
  std::string cur;
  ForEachLine(text, [&](std::string_view line) {
    if (!in_block) {
      std::string_view trimmed = TrimSpace(line);
      if (!isServerOpen(trimmed)) return;
      balance = braceDelta(line);
      cur.assign(line).push_back('\n');
      if (balance == 0 && trimmed.find('}') != std::string_view::npos) {
        blocks.push_back(std::move(cur));
        cur.clear();
        return;
      }
      in_block = true;
      return;
    }
    cur.append(line).push_back('\n');
    balance += braceDelta(line);
    if (balance <= 0) {
      blocks.push_back(std::move(cur));
      cur.clear();
      balance = 0;
      in_block = false;
    }
  });
  return blocks;
}

std::optional<Directive> splitDirective(std::string_view line) {
  line = TrimSpace(line);
  if (auto hash = line.find('#'); hash != std::string_view::npos) {
    line = TrimSpace(line.substr(0, hash));
  }
  if (!line.empty() && line.back() == ';') line = TrimSpace(line.substr(0, line.size() - 1));
  if (line.empty() || line.front() == '{' || line.front() == '}') return std::nullopt;
  if (line.back() == '{') line.remove_suffix(1);
  auto fields = Fields(line);
  if (fields.empty()) return std::nullopt;
  Directive d;
  d.Name = std::string(fields.front());
  d.Args.assign(fields.begin() + 1, fields.end());
  return d;
}

std::optional<std::string> locationPath(std::string_view line) {
  if (StartsWith(line, "location")) line.remove_prefix(8);
  auto fields = Fields(line);
  if (fields.empty()) return std::nullopt;
  std::string path(fields[0]);
  if (path == "=" || path == "~" || path == "^~" || path == "~*") {
    if (fields.size() < 2) return std::nullopt;
    path = std::string(fields[1]);
  }
  if (!path.empty() && path.back() == '{') path.pop_back();
  path = std::string(TrimSpace(path));
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<Location> parseLocation(const std::string& path, std::string_view text) {
  std::string handler, target;
  ForEachLine(text, [&](std::string_view line) {
    auto d = splitDirective(TrimSpace(line));
    if (!d) return;
    if (d->Name == "proxy_pass") {
      handler = "proxy";
      if (!d->Args.empty()) target = d->Args.front();
    } else if (d->Name == "return") {
      handler = "return";
      if (!d->Args.empty()) {
        target.clear();
        for (std::size_t i = 0; i < d->Args.size(); ++i) {
          if (i > 0) target.push_back(' ');
          target += d->Args[i];
        }
      }
    } else if (d->Name == "root" || d->Name == "alias") {
      if (handler.empty()) handler = "static";
      if (target.empty() && !d->Args.empty()) target = d->Args.front();
    }
  });
  if (handler.empty()) return std::nullopt;
  return Location{path, handler, target};
}

std::optional<Listen> parseListen(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Listen l;
  re2::StringPiece port;
  if (RE2::PartialMatch(args.front(), ListenAddress(), &port)) {
    l.Port = ParseDigits<int>(std::string_view(port.data(), port.size())).value_or(80);
  } else {
    l.Port = 80;
    l.SSL = args.front() == "ssl";
  }
  for (const auto& a : args) {
    if (a == "ssl") l.SSL = true;
    if (a == "default" || a == "default_server") l.DefaultServer = true;
  }
  return l;
}

std::vector<VHost> ParseConfigText(std::string_view text, const std::string& file) {
  std::vector<VHost> out;
  for (const std::string& block : extractServerBlocks(text)) {
    if (auto v = parseServerBlock(block, file)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<VHost> ParseNginxTDump(std::string_view output) {
  struct Chunk {
    std::size_t begin;  // just after the marker
    std::size_t marker;
    std::string file;
  };
  std::vector<Chunk> chunks;
  re2::StringPiece input(output.data(), output.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= output.size() &&
         DumpMarker().Match(input, pos, output.size(), RE2::UNANCHORED, groups, 2)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - output.data());
    std::size_t end = start + groups[0].size();
    chunks.push_back({end, start, std::string(groups[1].data(), groups[1].size())});
    // The marker always holds text, so every match moves forward.
    pos = end > pos ? end : pos + 1;
  }
  if (chunks.empty()) return ParseConfigText(output, "");
  std::vector<VHost> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::size_t stop = i + 1 < chunks.size() ? chunks[i + 1].marker : output.size();
    auto part =
        ParseConfigText(output.substr(chunks[i].begin, stop - chunks[i].begin), chunks[i].file);
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<std::string> extractIncludes(std::string_view text) {
  std::vector<std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto d = splitDirective(line);
    if (d && d->Name == "include" && !d->Args.empty()) out.push_back(d->Args.front());
  });
  return out;
}

}  // namespace nv::nginxvhosts
