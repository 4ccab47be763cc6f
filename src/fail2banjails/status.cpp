#include "fail2banjails/status.h"

#include "base/text.h"

namespace nv::fail2banjails {

nlohmann::json ToJson(const Fail2banJailStatus& s) {
  nlohmann::json j = {{"name", s.name}, {"status_available", s.status_available}};
  auto count = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  count("currently_failed", s.currently_failed);
  count("total_failed", s.total_failed);
  list("file_list", s.file_list);
  list("configured_logpaths", s.configured_logpaths);
  count("currently_banned", s.currently_banned);
  count("total_banned", s.total_banned);
  list("banned_ips", s.banned_ips);
  if (!s.last_processed_log.empty()) j["last_processed_log"] = s.last_processed_log;
  return j;
}

std::optional<std::vector<std::string>> parseFail2banJails(std::string_view out) {
  constexpr std::string_view kMarker = "Jail list:";
  std::optional<std::vector<std::string>> jails;
  ForEachLine(out, [&](std::string_view line) {
    if (jails) return;
    const auto at = line.find(kMarker);
    if (at == std::string_view::npos) return;
    jails.emplace();
    std::string_view rest = TrimSpace(line.substr(at + kMarker.size()));
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view piece = TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) jails->emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return jails;
}

std::optional<std::string_view> fail2banValue(std::string_view line, std::string_view key) {
  std::string needle(key);
  needle += ':';
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return TrimSpace(line.substr(at + needle.size()));
}

std::vector<std::string> splitFail2banList(std::string_view value) {
  std::vector<std::string> out;
  value = TrimSpace(value);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') continue;
    const std::string_view piece = TrimSpace(value.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

Fail2banJailStatus parseFail2banJailStatus(std::string_view name, std::string_view out) {
  Fail2banJailStatus s;
  s.name = std::string(name);
  s.status_available = true;
  ForEachLine(out, [&](std::string_view line) {
    auto number = [&](std::string_view key, std::int64_t& field) {
      if (auto v = fail2banValue(line, key)) {
        if (auto n = ParseInt<std::int64_t>(*v)) field = *n;
      }
    };
    auto list = [&](std::string_view key, std::vector<std::string>& field) {
      if (auto v = fail2banValue(line, key)) field = splitFail2banList(*v);
    };
    number("Currently failed", s.currently_failed);
    number("Total failed", s.total_failed);
    list("File list", s.file_list);
    if (auto v = fail2banValue(line, "Journal matches"); v && s.last_processed_log.empty()) {
      s.last_processed_log = std::string(*v);
    }
    number("Currently banned", s.currently_banned);
    number("Total banned", s.total_banned);
    list("Banned IP list", s.banned_ips);
  });
  return s;
}

}  // namespace nv::fail2banjails
