#include "nodeops/fail2ban_section.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "bans/fail2ban_mirror.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"
#include "base/time.h"
#include "nodeops/fail2ban_socket.h"
#include "nodeops/sections.h"

namespace nv::nodeops {

using fail2banjails::Fail2banJailStatus;
using fail2banjails::parseFail2banJails;
using fail2banjails::parseFail2banJailStatus;
using fail2banjails::ToJson;
namespace {

constexpr std::string_view kClientMissing =
    "fail2ban-client not found (expected with palisor-telemetry; node/package may be stripped or "
    "broken)";
constexpr std::string_view kStatusFailed =
    "fail2ban-client status failed (is fail2ban.service running?)";
constexpr std::string_view kSectionTimedOut = "fail2ban timed out";

bool IsRegularish(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ParentDir(const std::string& dir) {
  const std::string clean = CleanPath(dir);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Names in dir ending in suffix, ascending; none when the directory cannot
// be listed.
std::vector<std::string> FilesWithSuffix(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  auto entries = ReadDirSorted(dir);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    if (std::string_view(e.name).ends_with(suffix)) out.push_back(JoinPath({dir, e.name}));
  }
  return out;
}

}  // namespace

void appendFail2banConfiguredLogpath(std::vector<std::string>& list, std::string_view value) {
  value = TrimSpace(value);
  if (value.empty() || value.front() == '#' || value.front() == ';') return;
  const auto fields = Fields(value);
  if (fields.size() > 1 && (fields.back() == "head" || fields.back() == "tail")) {
    value = TrimSpace(value.substr(0, fields.back().data() - value.data()));
  }
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.emplace_back(value);
}

Fail2banLogpaths parseFail2banConfiguredLogpaths(std::string_view text) {
  Fail2banLogpaths out;
  std::string section;
  bool in_logpath = false;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = std::string(TrimSpace(line.substr(1, line.size() - 2)));
      in_logpath = false;
      return;
    }
    if (section.empty() || EqualFoldASCII(section, "DEFAULT")) {
      in_logpath = false;
      return;
    }
    if (const auto eq = raw.find('='); eq != std::string_view::npos) {
      in_logpath = EqualFoldASCII(TrimSpace(raw.substr(0, eq)), "logpath");
      if (in_logpath) {
        std::vector<std::string>& list = out[section];
        list.clear();
        appendFail2banConfiguredLogpath(list, raw.substr(eq + 1));
      }
      return;
    }
    if (in_logpath && (raw.front() == ' ' || raw.front() == '\t')) {
      appendFail2banConfiguredLogpath(out[section], raw);
      return;
    }
    in_logpath = false;
  });
  return out;
}

Fail2banLogpaths loadFail2banConfiguredLogpaths() {
  const std::string jail_dir = fail2banjails::JailDir();
  const std::string conf_dir = ParentDir(jail_dir);
  std::vector<std::string> files{JoinPath({conf_dir, "jail.conf"})};
  for (auto& f : FilesWithSuffix(jail_dir, ".conf")) files.push_back(std::move(f));
  files.push_back(JoinPath({conf_dir, "jail.local"}));
  for (auto& f : FilesWithSuffix(jail_dir, ".local")) files.push_back(std::move(f));

  Fail2banLogpaths merged;
  for (const std::string& file : files) {
    auto text = ReadFile(file);
    if (!text) continue;
    for (auto& [jail, paths] : parseFail2banConfiguredLogpaths(*text)) {
      merged[jail] = std::move(paths);
    }
  }
  for (const fail2banjails::CatalogEntry& row : fail2banjails::Catalog()) {
    if (merged.contains(std::string(row.Name)) || TrimSpace(row.Logpath).empty()) continue;
    std::vector<std::string>& list = merged[std::string(row.Name)];
    for (std::string_view f : Fields(row.Logpath)) list.emplace_back(f);
  }
  return merged;
}

std::vector<fail2banjails::CatalogInventoryEntry> buildFail2banCatalogInventory(
    const std::set<std::string>* live) {
  const std::string jail_dir = fail2banjails::JailDir();
  std::vector<fail2banjails::CatalogInventoryEntry> out;
  for (const fail2banjails::CatalogEntry& row : fail2banjails::Catalog()) {
    fail2banjails::CatalogInventoryEntry e;
    e.Name = std::string(row.Name);
    e.Filter = std::string(row.Filter);
    e.Group = std::string(row.Group);
    e.DefaultEnable = row.DefaultEnable;
    e.Summary = std::string(row.Summary);
    e.FilterPresent = fail2banjails::FilterPresent(row.Filter);
    e.Live = live != nullptr && live->contains(e.Name);
    e.Configured = IsRegularish(JoinPath({jail_dir, "norvale-" + e.Name + ".conf"}));
    if (!e.FilterPresent) e.UnavailableReason = "filter_missing";
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// How the section asks fail2ban: on the server's socket when its
// configuration names one that answers, else through the client program.
// A server that lets an ask run out of time is asked nothing more in this
// collection, on the socket or through the client (which would wait on the
// same server): one stopped server costs one ask's limit, not one per jail.
class Fail2banAsker {
 public:
  Fail2banAsker(const Context& ctx, exec::Runner& run, const Clock& clock, std::string client)
      : ctx_(ctx), run_(run), clock_(clock), client_(std::move(client)) {
    const std::string conf_dir = ParentDir(fail2banjails::JailDir());
    // Without its main configuration there is no server of this node to ask.
    if (IsRegularish(JoinPath({conf_dir, "fail2ban.conf"}))) {
      socket_ = ReadFail2banServerFiles(conf_dir).socket;
    }
  }

  exec::Output Status() {
    if (Ended()) return exec::Output{.error = *stuck_};
    if (!socket_.empty()) {
      auto a = AskFail2ban(ctx_, clock_, socket_, {"status"});
      if (a) return exec::Output{.out = FormatFail2banStatus(*a)};
      if (GaveUp(a.error())) return exec::Output{.error = a.error()};
      socket_.clear();  // the client says what is wrong, or knows better
    }
    return Judged(RunCommand(ctx_, run_, client_, {"status"}));
  }
  exec::Output JailStatus(const std::string& jail) {
    return Ask({"status", jail},
               [&](const nlohmann::json& a) { return FormatFail2banJailStatus(jail, a); });
  }
  // The jail's bans with their times, one "<ip> \t<start> + <bantime> =
  // <end>" line each, as the client prints them.
  exec::Output BanTimes(const std::string& jail) {
    return Ask({"get", jail, "banip", "--with-time"}, [](const nlohmann::json& a) {
      std::string lines;
      if (a.is_array()) {
        for (const auto& line : a) {
          if (line.is_string()) lines += line.get<std::string>() + "\n";
        }
      }
      return lines;
    });
  }
  // Some ask was cut short by the collection's deadline or cancellation:
  // what the section says is not all the server would have said.
  bool CutShort() const { return stuck_.has_value() && ctx_.Done(); }

 private:
  // An ask after the overall status: on the socket when that answered
  // there, the answer written by format as the client prints it.
  template <class Format>
  exec::Output Ask(const std::vector<std::string>& command, Format&& format) {
    if (Ended()) return exec::Output{.error = *stuck_};
    if (socket_.empty()) return Judged(RunCommand(ctx_, run_, client_, command));
    auto a = AskFail2ban(ctx_, clock_, socket_, command);
    if (!a) {
      (void)GaveUp(a.error());
      return exec::Output{.error = a.error()};
    }
    return exec::Output{.out = format(*a)};
  }

  // A server that did not answer in time, or a collection that was
  // cancelled: nothing more is asked.
  bool GaveUp(const Error& e) {
    if (!e.Is(ErrorCode::kTimeout) && !e.Is(ErrorCode::kCancelled) && !ctx_.Done()) return false;
    stuck_ = e;
    return true;
  }
  // The client's run that failed as the collection's time ran out was cut
  // short by it, whatever the program said.
  exec::Output Judged(exec::Output out) {
    if (!out.ok() && ctx_.Done()) stuck_ = ctx_.Err();
    return out;
  }
  // No time is left for another ask (nor for a client's run, which would
  // only be refused).
  bool Ended() {
    if (!stuck_ && ctx_.Done()) stuck_ = ctx_.Err();
    return stuck_.has_value();
  }

  const Context& ctx_;
  exec::Runner& run_;
  const Clock& clock_;
  std::string client_;
  std::string socket_;
  std::optional<Error> stuck_;
};

// A collection and how long what it says holds.
struct Fail2banCollection {
  nlohmann::json section;
  // The end of the first listed ban that runs out; none when no ban's end
  // was asked for or none runs out.
  std::optional<std::chrono::system_clock::time_point> first_ban_end;
  // Some listed ban's end could not be learnt.
  bool ban_end_unknown = false;
};

// The end of each listed ban is asked for only with ban_ends: the section
// never shows it, but a kept section must not outlive a ban it lists.
// ctx is the section's own (see CollectFail2banWith).
Fail2banCollection CollectFail2banUnder(const Context& ctx, exec::Runner& run, const Clock& clock,
                                        bool ban_ends) {
  Fail2banCollection c;
  nlohmann::json& section = c.section;
  section = nlohmann::json::object();
  section["jails"] = nlohmann::json::array();
  section["jail_status"] = nlohmann::json::array();
  section["catalog"] = nlohmann::json::array();
  const auto now = clock.Now();
  section["collected_at"] = FormatRFC3339(now);
  auto catalog = [&](const std::set<std::string>* live) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : buildFail2banCatalogInventory(live))
      list.push_back(fail2banjails::ToJson(e));
    section["catalog"] = std::move(list);
  };

  const auto client = run.Find("fail2ban-client");
  if (!client) {
    section["available"] = false;
    section["error"] = kClientMissing;
    catalog(nullptr);
    return c;
  }
  section["available"] = true;
  Fail2banAsker ask(ctx, run, clock, *client);
  const exec::Output status = ask.Status();
  if (!status.ok()) {
    section["error"] = ask.CutShort() ? kSectionTimedOut : kStatusFailed;
    catalog(nullptr);
    return c;
  }
  const auto jails = parseFail2banJails(status.out);
  section["jails"] = jails ? nlohmann::json(*jails) : nlohmann::json(nullptr);
  const Fail2banLogpaths configured = loadFail2banConfiguredLogpaths();

  // fail2ban prints times in whole seconds: a ban ends no earlier than the
  // second it names.
  const auto now_s = std::chrono::time_point_cast<std::chrono::seconds>(now);
  std::set<std::string> live;
  nlohmann::json statuses = nlohmann::json::array();
  for (const std::string& jail : jails.value_or(std::vector<std::string>{})) {
    live.insert(jail);
    const exec::Output one = ask.JailStatus(jail);
    Fail2banJailStatus s;
    if (one.ok()) {
      s = parseFail2banJailStatus(jail, one.out);
    } else {
      s.name = jail;
    }
    if (ban_ends && !s.banned_ips.empty()) {
      const exec::Output timed = ask.BanTimes(jail);
      std::map<std::string, std::int64_t> left;
      if (timed.ok()) {
        for (auto& [ip, secs] : bans::parseFail2banBansWithTime(timed.out, now)) left[ip] = secs;
      }
      for (const std::string& ip : s.banned_ips) {
        const auto it = left.find(ip);
        if (it == left.end()) {
          c.ban_end_unknown = true;
        } else if (it->second > 0) {  // 0: a ban that never runs out
          const auto end = now_s + std::chrono::seconds(it->second);
          if (!c.first_ban_end || end < *c.first_ban_end) c.first_ban_end = end;
        }
      }
    }
    if (auto it = configured.find(jail); it != configured.end()) s.configured_logpaths = it->second;
    statuses.push_back(ToJson(s));
  }
  section["jail_status"] = std::move(statuses);
  catalog(&live);
  // What was learnt before the time ran out is sent, marked as cut short.
  if (ask.CutShort()) section["error"] = kSectionTimedOut;
  return c;
}

// The section runs under a deadline of its own, a share of what its caller
// has left: a server that answers each ask slowly, within the ask's limit,
// would otherwise spend one limit per jail, and with it the deadline of the
// whole snapshot it is part of.
Fail2banCollection CollectFail2banWith(const Context& ctx, exec::Runner& run, const Clock& clock,
                                       bool ban_ends) {
  const Context::Duration left = ctx.Remaining();
  const Context::Duration share =
      left == Context::Duration::max()
          ? Context::Duration(kFail2banSectionLimit)
          : std::min<Context::Duration>(left / kFail2banSectionShare, kFail2banSectionLimit);
  const Context own = ctx.WithTimeout(share);
  Fail2banCollection c = CollectFail2banUnder(own, run, clock, ban_ends);
  own.Cancel();
  return c;
}

// Whether a section holds all a server could say: the client was found, the
// server answered with a jail list, and every jail's own status came.
bool Fail2banSectionWhole(const nlohmann::json& section) {
  if (section.contains("error") || section.value("available", false) != true) return false;
  const auto jails = section.find("jails");
  if (jails == section.end() || !jails->is_array()) return false;
  const auto statuses = section.find("jail_status");
  if (statuses == section.end() || !statuses->is_array() || statuses->size() != jails->size()) {
    return false;
  }
  for (const auto& s : *statuses) {
    if (!s.is_object() || s.value("status_available", false) != true) return false;
  }
  return true;
}

}  // namespace

nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock) {
  return CollectFail2banWith(ctx, run, clock, false).section;
}

namespace {

// What the fail2ban section is computed from, as it is now: the server
// (its pid and socket), its configuration and the jails' (every file of the
// configuration directory, jail.d and filter.d), its database, where every
// ban is written, and the log files the jails watch, which the kept section
// names (failures count before any ban).
std::optional<InputStamp> StampFail2ban(const nlohmann::json& section, exec::Runner& run) {
  InputStamp s;
  s.AddValue("client", run.Find("fail2ban-client").value_or(""));
  const std::string jail_dir = fail2banjails::JailDir();
  const std::string conf_dir = ParentDir(jail_dir);
  const Fail2banServerFiles server = ReadFail2banServerFiles(conf_dir);
  // A server without a database keeps a ban asked for by hand in memory
  // alone: nothing on disk would show it. Nor would a database that is not
  // where the configuration says.
  if (server.dbfile.empty() || !IsRegularish(server.dbfile)) return std::nullopt;
  auto pid = ReadFile(server.pidfile, 64);
  const std::string p(pid ? TrimSpace(*pid) : "");
  s.AddValue("pid", p);
  if (!p.empty()) s.AddFile("/proc/" + p);
  s.AddFile(server.socket);
  for (const std::string& dir : {conf_dir, jail_dir, fail2banjails::FilterDir()}) {
    s.AddFile(dir);
    if (auto entries = ReadDirSorted(dir)) {
      for (const DirEntry& e : *entries) {
        if (!e.is_dir) s.AddFile(JoinPath({dir, e.name}));
      }
    }
  }
  for (const std::string& f : server.config_files) s.AddFile(f);
  for (const char* suffix : {"", "-journal", "-wal"}) s.AddFile(server.dbfile + suffix);
  if (auto it = section.find("jail_status"); it != section.end() && it->is_array()) {
    for (const auto& jail : *it) {
      auto files = jail.find("file_list");
      if (files == jail.end() || !files->is_array()) continue;
      for (const auto& f : *files) {
        if (f.is_string()) s.AddFile(f.get<std::string>());
      }
    }
  }
  return s;
}

}  // namespace

nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock,
                               SectionCaches& caches) {
  nlohmann::json section = caches.fail2ban.Get(
      clock, [&](const nlohmann::json& kept) { return StampFail2ban(kept, run); },
      [&] {
        Fail2banCollection fresh = CollectFail2banWith(ctx, run, clock, true);
        // A server or a jail that did not answer is asked again next time,
        // and fail2ban lifts a ban that runs out in memory only, which no
        // file shows: the section is kept until the first listed ban ends.
        const bool keep = Fail2banSectionWhole(fresh.section) && !fresh.ban_end_unknown;
        return Computed<nlohmann::json>{std::move(fresh.section), keep, fresh.first_ban_end};
      });
  section["collected_at"] = FormatRFC3339(clock.Now());
  return section;
}

}  // namespace nv::nodeops
