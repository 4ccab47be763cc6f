#include "bans/fail2ban_mirror.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "commands/tables.h"
#include "fail2banjails/status.h"
#include "firewall/firewall_apply.h"
#include "nodeself/nodeself.h"

namespace nv::bans {
namespace {

constexpr std::string_view kTable = "norvale_filter";
constexpr std::chrono::seconds kIncrementalLimit{10};
constexpr std::chrono::seconds kCollectLimit{60};
constexpr std::chrono::seconds kBantimeLimit{10};
constexpr std::chrono::seconds kKernelLimit{120};
constexpr std::size_t kNftElementsPerLine = 1000;
constexpr const char* kIncrementalFailed =
    "incremental mirror sync failed; a full mirror rebuild may be required";

std::string Cut(const exec::Output& r, std::size_t limit) {
  return commands::TrimAndCut(r.out, limit);
}

bool Contains(std::string text, std::initializer_list<std::string_view> needles) {
  text = LowerASCII(text);
  for (std::string_view n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

// What nft or ipset said when it refused: only a program that ran and
// exited with a status of its own has said anything. Our own error for a
// run (a program that could not start, one killed at its limit) tells
// nothing about the set, whatever its words.
bool Refused(const exec::Output& r, std::initializer_list<std::string_view> needles) {
  return !r.ok() && r.exit_code > 0 && Contains(r.out, needles);
}

bool AlreadyExists(const exec::Output& r) { return Refused(r, {"file exists", "already exists"}); }

bool Missing(const exec::Output& r) {
  return Refused(r, {"no such file", "does not exist", "not found"});
}

std::string AddSetLine(std::string_view set, std::string_view type) {
  return fmt::format("add set inet {} {} {{ type {}; flags interval,timeout; }}\n", kTable, set,
                     type);
}

std::string BootstrapScript() {
  std::string s;
  s += fmt::format("add table inet {}\n", kTable);
  s += AddSetLine(firewall::kFail2banSetV4, "ipv4_addr");
  s += AddSetLine(firewall::kFail2banSetV6, "ipv6_addr");
  s += fmt::format(
      "add chain inet {} input {{ type filter hook input priority filter; policy accept; }}\n",
      kTable);
  s += fmt::format("add rule inet {} input ip saddr @{} counter drop comment {}\n", kTable,
                   firewall::kFail2banSetV4, Quote("fail2ban mirror v4"));
  s += fmt::format("add rule inet {} input ip6 saddr @{} counter drop comment {}\n", kTable,
                   firewall::kFail2banSetV6, Quote("fail2ban mirror v6"));
  return s;
}

void AppendElementLines(std::string& script, std::string_view verb, std::string_view set,
                        const std::vector<std::string>& elems) {
  for (std::size_t i = 0; i < elems.size(); i += kNftElementsPerLine) {
    const auto end = std::min(elems.size(), i + kNftElementsPerLine);
    script += fmt::format("{} element inet {} {} {{ {} }}\n", verb, kTable, set,
                          fmt::join(elems.begin() + i, elems.begin() + end, ", "));
  }
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> parseFail2banBansWithTime(
    std::string_view text, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::string_view raw : SplitLines(text)) {
    const auto f = Fields(raw);
    // ip, start date, start time, "+", bantime, "=", end date, end time
    if (f.size() != 8 || f[3] != "+" || f[5] != "=" || !ParseIP(f[0])) continue;
    auto parsed = ParseInt<std::int64_t>(f[4]);
    if (!parsed) continue;
    const std::int64_t bantime = *parsed;
    if (bantime <= 0) {
      out.emplace_back(std::string(f[0]), 0);
      continue;
    }
    const std::string end = std::string(f[6]) + " " + std::string(f[7]);
    std::tm tm{};
    const char* rest = ::strptime(end.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (rest == nullptr || *rest != '\0') continue;
    tm.tm_isdst = -1;  // fail2ban prints the server's local time
    const std::time_t until = std::mktime(&tm);
    if (until == static_cast<std::time_t>(-1)) continue;
    const std::int64_t left =
        static_cast<std::int64_t>(until) -
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A ban past its end that fail2ban has not lifted yet still holds.
    out.emplace_back(std::string(f[0]), std::max<std::int64_t>(left, 1));
  }
  return out;
}

NftSetListing parseNFTSetList(std::string_view text) {
  NftSetListing out;
  std::string gathered;
  bool in_block = false;
  for (std::string_view raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    if (!in_block) {
      if (line.starts_with("flags") && line.find("timeout") != std::string_view::npos) {
        out.timeout = true;
      }
      const auto at = line.find("elements");
      if (at == std::string_view::npos) continue;
      const auto brace = line.find('{', at);
      if (brace == std::string_view::npos) continue;
      line = line.substr(brace + 1);
      in_block = true;
    }
    const auto close = line.find('}');
    gathered += line.substr(0, close);
    if (close != std::string_view::npos) in_block = false;
  }
  std::size_t start = 0;
  while (start <= gathered.size()) {
    const auto comma = gathered.find(',', start);
    const std::string_view piece = std::string_view(gathered).substr(
        start, comma == std::string::npos ? comma : comma - start);
    auto fields = Fields(TrimSpace(piece));
    if (!fields.empty() && ParseIP(fields[0])) out.members.emplace_back(fields[0]);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

NftSetListing parseIpsetList(std::string_view text) {
  NftSetListing out;
  bool members = false;
  for (std::string_view raw : SplitLines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (members) {
      std::string_view f = Fields(line)[0];
      if (ParsePrefix(f)) out.members.emplace_back(f.substr(0, f.find('/')));
      continue;
    }
    if (line.starts_with("Header:")) out.timeout = line.find(" timeout ") != std::string_view::npos;
    if (line == "Members:") members = true;
  }
  return out;
}

Fail2banBanMirror::Fail2banBanMirror(paths::Paths p, const Host& host, Tools tools)
    : p_(std::move(p)), host_(host), tools_(std::move(tools)) {}

exec::Runner& Fail2banBanMirror::Runner() const { return host_.runner; }
const Clock& Fail2banBanMirror::Time() const { return host_.clock; }
FileWriter& Fail2banBanMirror::Files() const { return host_.files; }
exec::Output Fail2banBanMirror::Run(const Context& ctx, const std::string& bin,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit, std::string_view in) const {
  std::optional<std::string> input;
  if (!in.empty()) input = std::string(in);
  return firewall::RunProgram(Runner(), ctx, bin, args, limit, std::move(input));
}

std::string Fail2banBanMirror::StatusPath() const {
  return JoinPath({p_.VarDir, "firewall", "fail2ban-mirror-status.json"});
}

void Fail2banBanMirror::LoadPending() {
  auto bytes = ReadFile(StatusPath());
  if (!bytes) return;
  json::Json doc;
  try {
    doc = json::Json::parse(*bytes);
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;
  Fail2banMirrorStatus s;
  json::ObjectReader r(doc, "fail2banMirrorStatus");
  Status st = r.Get("pending_count", &s.PendingCount);
  if (st) st = r.Get("last_rebuild_at", &s.LastRebuildAt);
  if (st) st = r.Get("last_error", &s.LastError);
  if (st) st = r.Get("member_count_v4", &s.MemberCountV4);
  if (st) st = r.Get("member_count_v6", &s.MemberCountV6);
  if (!st) return;
  std::lock_guard lock(status_mu_);
  pending_ = s.PendingCount;
  last_error_ = s.LastError;
  count_v4_ = s.MemberCountV4;
  count_v6_ = s.MemberCountV6;
  if (!s.LastRebuildAt.empty()) {
    if (auto t = ParseRFC3339(s.LastRebuildAt)) last_rebuild_ = *t;
  }
}

Fail2banMirrorStatus Fail2banBanMirror::Snapshot() const {
  std::lock_guard lock(status_mu_);
  Fail2banMirrorStatus s;
  s.PendingCount = pending_;
  s.LastError = last_error_;
  s.MemberCountV4 = count_v4_;
  s.MemberCountV6 = count_v6_;
  s.SkippedCount = skipped_;
  if (last_rebuild_) s.LastRebuildAt = FormatRFC3339(*last_rebuild_);
  return s;
}

nlohmann::json Fail2banBanMirror::StatusMap() const {
  const Fail2banMirrorStatus s = Snapshot();
  nlohmann::json m = {{"pending_count", s.PendingCount},
                      {"set_v4", s.SetV4},
                      {"set_v6", s.SetV6},
                      {"member_count_v4", s.MemberCountV4},
                      {"member_count_v6", s.MemberCountV6}};
  if (!s.LastRebuildAt.empty()) m["last_rebuild_at"] = s.LastRebuildAt;
  if (!s.LastError.empty()) m["last_error"] = s.LastError;
  if (s.SkippedCount > 0) m["skipped_count"] = s.SkippedCount;
  return m;
}

void Fail2banBanMirror::Persist() {
  std::lock_guard lock(persist_mu_);
  const Fail2banMirrorStatus s = Snapshot();
  json::OrderedJson doc;
  doc["pending_count"] = s.PendingCount;
  if (!s.LastRebuildAt.empty()) doc["last_rebuild_at"] = s.LastRebuildAt;
  if (!s.LastError.empty()) doc["last_error"] = s.LastError;
  doc["set_v4"] = s.SetV4;
  doc["set_v6"] = s.SetV6;
  doc["member_count_v4"] = s.MemberCountV4;
  doc["member_count_v6"] = s.MemberCountV6;
  auto bytes = json::Encode(doc);
  if (!bytes) return;
  const std::string path = StatusPath();
  if (!MkdirAll(JoinPath({p_.VarDir, "firewall"}), 0755)) return;
  (void)host_.files.WriteAtomic(path, *bytes, 0644);
}

std::int64_t Fail2banBanMirror::JailBantime(const Context& ctx, const std::string& client,
                                            std::string_view jail) const {
  jail = TrimSpace(jail);
  if (!commands::kJailNamePattern.Matches(jail)) return 0;
  exec::Output r = Run(ctx, client, {"get", std::string(jail), "bantime"}, kBantimeLimit);
  if (!r.ok()) return 0;
  std::string out = r.out;
  std::replace(out.begin(), out.end(), '\n', ' ');
  auto fields = Fields(out);
  if (fields.empty()) return 0;
  return ParseDigits<std::int64_t>(fields.back()).value_or(0);
}

std::string Fail2banBanMirror::RefusesBan(const nodeself::NeverDrop& never,
                                          std::string_view address) {
  auto addr = firewall::MirrorAddress(address);
  std::string why = never.Refuses(addr ? std::string_view(addr->text) : address);
  if (why.empty()) return why;
  {
    std::lock_guard lock(status_mu_);
    ++skipped_;
    if (never.unreadable()) last_error_ = never.unreadable()->message();
  }
  Persist();
  return why;
}

void Fail2banBanMirror::SyncIP(const Context& ctx, std::string_view jail, bool ban,
                               std::string_view address, const nodeself::NeverDrop* never) {
  auto addr = firewall::MirrorAddress(address);
  if (!addr) return;
  // The node never drops itself, whoever bans it.
  if (ban) {
    std::optional<nodeself::NeverDrop> read;
    if (never == nullptr) never = &read.emplace(firewall::ReadNeverDrop(ctx, Runner(), p_));
    if (!RefusesBan(*never, addr->text).empty()) return;
  }
  const std::string set(addr->v4 ? firewall::kFail2banSetV4 : firewall::kFail2banSetV6);
  std::int64_t bantime = 0;
  if (ban) {
    if (auto client = Runner().Find("fail2ban-client")) bantime = JailBantime(ctx, *client, jail);
  }
  Context limited = ctx.WithTimeout(kIncrementalLimit);
  bool ok = false;
  if (auto nft = Runner().Find("nft")) {
    std::vector<std::string> base{
        ban ? "add" : "delete", "element", "inet", std::string(kTable), set, "{", addr->text};
    auto with = base;
    if (ban && bantime > 0) {
      with.emplace_back("timeout");
      with.push_back(fmt::format("{}s", bantime));
    }
    with.emplace_back("}");
    exec::Output r = Run(limited, *nft, with, kIncrementalLimit);
    if (!r.ok() && ban && bantime > 0) {
      base.emplace_back("}");
      r = Run(limited, *nft, base, kIncrementalLimit);
    }
    // An address that is not in the set is already unbanned.
    ok = r.ok() || (!ban && Missing(r));
  } else if (auto ipset = Runner().Find("ipset")) {
    std::vector<std::string> base{ban ? "add" : "del", set, addr->text};
    auto with = base;
    if (ban && bantime > 0) {
      with.emplace_back("timeout");
      with.push_back(std::to_string(std::min(bantime, kIpsetMaxTimeout)));
    }
    with.emplace_back("-exist");
    exec::Output r = Run(limited, *ipset, with, kIncrementalLimit);
    if (!r.ok() && ban && bantime > 0) {
      base.emplace_back("-exist");
      r = Run(limited, *ipset, base, kIncrementalLimit);
    }
    ok = r.ok();
  }
  limited.Cancel();
  std::int64_t pending = 0;
  {
    std::lock_guard lock(status_mu_);
    if (ok) {
      ++pending_;
      last_error_.clear();
    } else {
      last_error_ = kIncrementalFailed;
    }
    pending = pending_;
  }
  Persist();
  if (pending >= kFail2banRebuildPending) (void)Rebuild(ctx);
}

Result<Fail2banBans> Fail2banBanMirror::CollectBannedIPs(const Context& ctx) const {
  auto client = Runner().Find("fail2ban-client");
  if (!client) return Fail(Error("fail2ban-client not found (expected with palisor-telemetry)"));
  Context limited = ctx.WithTimeout(kCollectLimit);
  exec::Output st = Run(limited, *client, {"status"}, kCollectLimit);
  if (!st.ok()) {
    limited.Cancel();
    return Fail(Errorf("fail2ban-client status: {} ({})", st.error->message(), Cut(st, 256)));
  }
  std::vector<Fail2banBan> all;
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& jail :
       fail2banjails::parseFail2banJails(st.out).value_or(std::vector<std::string>{})) {
    exec::Output js = Run(limited, *client, {"status", jail}, kCollectLimit);
    if (!js.ok()) continue;
    const std::int64_t bantime = JailBantime(limited, *client, jail);
    // What is left of each ban, so that a rebuild (which writes every
    // member again) does not lengthen bans to their full time; the jail's
    // bantime stands in where fail2ban does not say.
    std::unordered_map<std::string, std::int64_t> left;
    if (bantime > 0) {
      exec::Output timed =
          Run(limited, *client, {"get", jail, "banip", "--with-time"}, kCollectLimit);
      if (timed.ok()) {
        for (auto& [ip, secs] : parseFail2banBansWithTime(timed.out, Time().Now())) {
          if (auto addr = firewall::MirrorAddress(ip)) left[addr->text] = secs;
        }
      }
    }
    for (const std::string& raw : fail2banjails::parseFail2banJailStatus(jail, js.out).banned_ips) {
      auto addr = firewall::MirrorAddress(raw);
      if (!addr) continue;
      auto known = left.find(addr->text);
      const std::int64_t timeout = known != left.end() ? known->second : bantime;
      auto [it, fresh] = index.emplace(addr->text, all.size());
      if (fresh) {
        all.push_back({addr->text, timeout});
      } else {
        // A permanent ban (0) in one jail does not shorten another jail's.
        all[it->second].Timeout = std::max(all[it->second].Timeout, timeout);
      }
    }
  }
  limited.Cancel();
  Fail2banBans out;
  for (Fail2banBan& b : all) {
    (firewall::MirrorAddress(b.IP)->v4 ? out.v4 : out.v6).push_back(std::move(b));
  }
  return out;
}

Status Fail2banBanMirror::RebuildNft(const Context& ctx, const std::string& nft,
                                     const Fail2banBans& bans) const {
  const std::string table(kTable);
  // Whether the table exists, asked by a dry run of the v4 set's creation:
  // nft 1.0.6 fetches every element of every set for any listing, even of
  // the table names, and large interval sets take seconds to hand out.
  auto probe = [&]() -> Result<bool> {
    exec::Output r = Run(ctx, nft, {"--check", "-f", "-"}, kKernelLimit,
                         AddSetLine(firewall::kFail2banSetV4, "ipv4_addr"));
    if (r.ok() || AlreadyExists(r)) return true;
    if (Missing(r)) return false;
    return Fail(Errorf("nft list table inet {}: {} ({})", table, r.error->message(), Cut(r, 256)));
  };
  auto exists = probe();
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    exec::Output r = Run(ctx, nft, {"-f", "-"}, kKernelLimit, BootstrapScript());
    if (!r.ok()) {
      if (!AlreadyExists(r)) {
        return Fail(
            Errorf("nft bootstrap inet {}: {} ({})", table, r.error->message(), Cut(r, 512)));
      }
      auto again = probe();
      if (!again) {
        return Fail(Wrap(again.error(),
                         "nft bootstrap inet {} reported an existing object; re-probe failed",
                         table));
      }
    }
  }
  for (auto [set, type] : {std::pair{firewall::kFail2banSetV4, "ipv4_addr"},
                           {firewall::kFail2banSetV6, "ipv6_addr"}}) {
    exec::Output r = Run(ctx, nft, {"-f", "-"}, kKernelLimit, AddSetLine(set, type));
    if (!r.ok() && !AlreadyExists(r)) {
      return Fail(Errorf("nft ensure set {}: {} ({})", set, r.error->message(), Cut(r, 512)));
    }
  }
  // The sets are made equal to the bans by flushing them and adding every
  // ban again, all in one transaction, instead of listing the members and
  // deleting the stale ones: the kernel hands out a large interval set at a
  // cost that grows with the square of its size (100,000 members took over
  // ten seconds to list), and nft takes minutes over deletions from one.
  // Members that stay are written again with what is left of their ban
  // (CollectBannedIPs asks fail2ban for it). The
  // elements go in highest address first: the kernel adds such a run to its
  // interval tree with less work than fail2ban's unordered list.
  auto script = [&](bool timeouts) {
    std::string s;
    for (auto [set, wanted] : {std::pair{firewall::kFail2banSetV4, &bans.v4},
                               std::pair{firewall::kFail2banSetV6, &bans.v6}}) {
      s += fmt::format("flush set inet {} {}\n", table, set);
      std::vector<std::pair<IPAddr, const Fail2banBan*>> order;
      order.reserve(wanted->size());
      for (const Fail2banBan& b : *wanted) order.emplace_back(ParseIP(b.IP).value_or(IPAddr{}), &b);
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first.bytes > b.first.bytes; });
      std::vector<std::string> elems;
      elems.reserve(wanted->size());
      for (const auto& [ip, b] : order) {
        elems.push_back(
            timeouts && b->Timeout > 0 ? fmt::format("{} timeout {}s", b->IP, b->Timeout) : b->IP);
      }
      AppendElementLines(s, "add", set, elems);
    }
    return s;
  };
  exec::Output r = Run(ctx, nft, {"-f", "-"}, kKernelLimit, script(true));
  const auto timed = [](const Fail2banBan& b) { return b.Timeout > 0; };
  // A set declared without the timeout flag (by hand) refuses timeouts: its
  // members go in without one.
  if (!r.ok() && !ctx.Err() &&
      (std::any_of(bans.v4.begin(), bans.v4.end(), timed) ||
       std::any_of(bans.v6.begin(), bans.v6.end(), timed))) {
    r = Run(ctx, nft, {"-f", "-"}, kKernelLimit, script(false));
  }
  if (!r.ok()) {
    return Fail(Errorf("nft sync Fail2Ban mirror sets: {} ({})", r.error->message(), Cut(r, 512)));
  }
  return {};
}

Status Fail2banBanMirror::RebuildIpset(const Context& ctx, const std::string& ipset,
                                       std::string_view set_name, std::string_view family,
                                       const std::vector<Fail2banBan>& bans,
                                       std::int64_t* skipped) const {
  const std::string set(set_name);
  NftSetListing cur;
  if (Run(ctx, ipset, {"list", set}, kKernelLimit).ok()) {
    exec::Output r = Run(ctx, ipset, {"list", set}, kKernelLimit);
    if (!r.ok()) {
      return Fail(Errorf("ipset list {}: {} ({})", set, r.error->message(), Cut(r, 256)));
    }
    cur = parseIpsetList(r.out);
  } else {
    exec::Output r =
        Run(ctx, ipset, {"create", set, "hash:ip", "family", std::string(family), "timeout", "0"},
            kKernelLimit);
    if (!r.ok()) {
      return Fail(Errorf("ipset create {}: {} ({})", set, r.error->message(), Cut(r, 512)));
    }
    cur.timeout = true;
  }
  std::unordered_set<std::string_view> want;
  for (const Fail2banBan& b : bans) want.insert(b.IP);
  const std::unordered_set<std::string> members(cur.members.begin(), cur.members.end());
  for (const std::string& m : members) {
    if (want.contains(m)) continue;
    exec::Output r = Run(ctx, ipset, {"del", set, m, "-exist"}, kKernelLimit);
    if (!r.ok()) {
      if (ctx.Err()) {
        return Fail(Errorf("ipset del {} {}: {} ({})", set, m, r.error->message(), Cut(r, 512)));
      }
      ++*skipped;
    }
  }
  for (const Fail2banBan& b : bans) {
    if (members.contains(b.IP)) continue;
    std::vector<std::string> args{"add", set, b.IP};
    if (cur.timeout && b.Timeout > 0) {
      args.emplace_back("timeout");
      args.push_back(std::to_string(std::min(b.Timeout, kIpsetMaxTimeout)));
    }
    args.emplace_back("-exist");
    exec::Output r = Run(ctx, ipset, args, kKernelLimit);
    if (!r.ok()) {
      if (ctx.Err()) {
        return Fail(Errorf("ipset add {} {}: {} ({})", set, b.IP, r.error->message(), Cut(r, 512)));
      }
      // One address the set cannot hold ("Null-valued element" for
      // 0.0.0.0) must not keep every later ban, and the other set, out.
      ++*skipped;
    }
  }
  return {};
}

Error Fail2banBanMirror::RecordFailure(Error err) {
  {
    std::lock_guard lock(status_mu_);
    last_error_ = err.message();
  }
  Persist();
  return err;
}

Status Fail2banBanMirror::Rebuild(const Context& ctx) {
  std::lock_guard rebuild(rebuild_mu_);
  auto bans = tools_.collect ? tools_.collect(ctx) : CollectBannedIPs(ctx);
  if (!bans) return Fail(RecordFailure(bans.error()));
  Context limited = ctx.WithTimeout(kKernelLimit);
  Status st;
  std::int64_t skipped = 0;
  const nodeself::NeverDrop never = firewall::ReadNeverDrop(limited, Runner(), p_);
  // The sets keep the bans they hold rather than take ones that cannot be
  // told from the node's own addresses.
  if (never.unreadable()) {
    limited.Cancel();
    return Fail(RecordFailure(Wrap(*never.unreadable(), "fail2ban mirror rebuild")));
  }
  // Bans too many to judge in the time left leave the sets as they are.
  std::size_t judged = 0;
  std::optional<Error> ended;
  for (auto* list : {&bans->v4, &bans->v6}) {
    skipped += static_cast<std::int64_t>(std::erase_if(*list, [&](const Fail2banBan& b) {
      if (!ended) ended = nodeself::EndedAt(limited, judged++);
      return !ended && !never.Refuses(b.IP).empty();
    }));
  }
  if (ended) {
    limited.Cancel();
    return Fail(RecordFailure(Wrap(*ended,
                                   "fail2ban mirror rebuild: bans not judged against the "
                                   "node's own addresses in time")));
  }
  if (auto nft = Runner().Find("nft")) {
    st = RebuildNft(limited, *nft, *bans);
  } else if (auto ipset = Runner().Find("ipset")) {
    st = RebuildIpset(limited, *ipset, firewall::kFail2banSetV4, "inet", bans->v4, &skipped);
    if (st)
      st = RebuildIpset(limited, *ipset, firewall::kFail2banSetV6, "inet6", bans->v6, &skipped);
  } else {
    st = Fail(Error("neither nft nor ipset found for Fail2Ban mirror rebuild"));
  }
  limited.Cancel();
  if (!st) return Fail(RecordFailure(st.error()));
  {
    std::lock_guard lock(status_mu_);
    pending_ = 0;
    last_rebuild_ = std::chrono::time_point_cast<std::chrono::seconds>(Time().Now());
    last_error_.clear();
    count_v4_ = static_cast<std::int64_t>(bans->v4.size());
    count_v6_ = static_cast<std::int64_t>(bans->v6.size());
    skipped_ = skipped;
  }
  Persist();
  return {};
}

void Fail2banBanMirror::MaybeScheduledRebuild(const Context& ctx) {
  std::optional<std::chrono::system_clock::time_point> last;
  {
    std::lock_guard lock(status_mu_);
    last = last_rebuild_;
  }
  if (last && Time().Now() - *last < std::chrono::hours(1)) return;
  (void)Rebuild(ctx);
}

}  // namespace nv::bans
