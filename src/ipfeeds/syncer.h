// The feed syncer, one template for both twins: it holds the current feed
// section, owns the feed cache, and runs one task that brings every enabled
// feed up to date shortly after start, then periodically with jitter, and at
// once when woken. Each download is cached before the kernel is loaded; an
// unchanged feed is refilled from the cache when the kernel lost it.
//
// ST (sync traits) adds to the section traits (ST::ConfigTraits):
//   kLogWord                    "bot" or "cti", first word of the log lines
//   kDisabledError              the forced sync's error for a section that is off
//   kLoader                     the loader's LoaderKind
//   Fetch(ctx, doer, base, key, etag) -> FetchResult
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "ipfeeds/config.h"
#include "ipfeeds/feed_meta.h"
#include "ipfeeds/fetch.h"
#include "ipfeeds/loader.h"
#include "ipfeeds/restore.h"
#include "ipfeeds/store.h"

namespace nv::ipfeeds {

template <typename ST>
class Syncer {
 public:
  using CT = typename ST::ConfigTraits;
  using Config = ipfeeds::Config<CT>;
  using SyncResult = std::map<std::string, FeedMeta>;

  Syncer(std::unique_ptr<Store> store, Logger& log, Host host)
      : store_(std::move(store)), log_(log), host_(std::move(host)), client_(DefaultDoer()) {}

  // Closes the cache once a running cache operation ends, and cuts short a
  // running sync. Idempotent.
  void Close() {
    life_.Cancel();
    store_->Close();
  }

  void SetClient(HTTPDoer client) {
    if (!client) return;
    std::lock_guard lk(mu_);
    client_ = std::move(client);
  }
  // The base used when the section gives none.
  void SetDefaultBaseURL(std::string_view base) {
    std::lock_guard lk(mu_);
    default_base_ = TrimBaseURL(base);
  }
  // Stores the section; true when its fingerprint changed.
  bool SetConfig(std::optional<Config> cfg) {
    std::string fp = ConfigFingerprint(cfg);
    std::lock_guard lk(mu_);
    const bool changed = fp != fp_;
    cfg_ = std::move(cfg);
    fp_ = std::move(fp);
    return changed;
  }
  // A wake-up for a forced sync; one pending wake-up absorbs the next.
  void RequestSync() {
    std::lock_guard lk(wake_mu_);
    wake_ = true;
    nap_.Cancel();
  }

  // The syncer's task: returns when ctx ends or the syncer is closed.
  void Run(const Context& ctx) {
    Context run = ctx.WithCancel();
    const auto life_id = life_.OnDone([run] { run.Cancel(); });
    auto due = host_.clock.SteadyNow() + RandomUpTo(std::chrono::seconds(2));
    for (;;) {
      bool forced = false;
      Context nap;
      {
        std::lock_guard lk(wake_mu_);
        // A wake-up ends the wait by ending its context.
        nap_ = nap = run.WithCancel();
        if (wake_) nap.Cancel();
      }
      host_.clock.WaitUntil(nap, due);
      if (run.Done()) break;
      {
        std::lock_guard lk(wake_mu_);
        forced = wake_;
        wake_ = false;
      }
      if (!forced && host_.clock.SteadyNow() < due) continue;
      (void)SyncAll(run, forced);
      const std::chrono::nanoseconds d = std::chrono::minutes(Interval());
      due = host_.clock.SteadyNow() + d + RandomUpTo(d / 20);
    }
    life_.RemoveOnDone(life_id);
  }

  // Brings every enabled feed up to date; force downloads each in full.
  SyncResult SyncAll(const Context& ctx, bool force) {
    SyncResult out;
    std::optional<Config> cfg;
    std::string base;
    {
      std::lock_guard lk(mu_);
      cfg = cfg_;
      base = ResolvedBaseURL(cfg);
      if (base.empty()) base = default_base_;
    }
    if (!cfg || !cfg->Enabled) return out;
    for (const std::string& key : EnabledKeys(cfg)) {
      if (ctx.Done()) break;
      FeedMeta m;
      if (auto err = SyncOne(ctx, base, key, force, &m)) {
        log_.Printf("{} feed {} sync failed: {}", ST::kLogWord, key, *err);
        (void)store_->SetLastError(key, err->message());
        m.LastError = err->message();
      }
      out[key] = std::move(m);
    }
    return out;
  }

  // Loads every enabled feed into the kernel from the cache; the first
  // failure.
  Status RepopulateFromCache(const Context& ctx) {
    std::optional<Config> cfg = CurrentConfig();
    if (!cfg || !cfg->Enabled) return {};
    return RepopulateFromCache(ctx, EnabledKeys(cfg));
  }

  // Loads these feeds into the kernel from the cache, whatever the section
  // says: after a firewall apply re-created the sets empty, the feeds the
  // loaded table declares (after a rollback, those of the bundle committed
  // before, not the section already switched to the refused one).
  //
  // What the refill opens is bounded together, as a sync bounds it: each
  // cache was judged beside the others cached then, not beside feeds that
  // were off at the time. The feeds loaded first keep their place; one that
  // would pass the share stays out and its record says so.
  Status RepopulateFromCache(const Context& ctx, const std::vector<std::string>& keys) {
    std::optional<Error> first;
    const FeedBounds& bounds = ST::kLoader.bounds;
    const bool shared = bounds.max_v4_addresses > 0 || bounds.max_v6_64s > 0;
    std::vector<FeedLists> opened;
    for (const std::string& key : keys) {
      std::lock_guard load(load_mu_);
      auto lists = store_->LoadAll(key, ST::kLoader.form);
      if (!lists) {
        if (!first) first = lists.error();
        continue;
      }
      if (auto st = JudgeFeedTogether(bounds, ST::kLoader.package, key, *lists, opened); !st) {
        log_.Printf("{} feed {} repopulate refused: {}", ST::kLogWord, key, st.error());
        (void)store_->SetLastError(key, st.error().message());
        if (!first) first = st.error();
        continue;
      }
      std::optional<FeedLists> kept;
      if (shared) kept = *lists;
      if (auto err = Load(ctx, key, std::move(*lists), nullptr)) {
        log_.Printf("{} feed {} repopulate failed: {}", ST::kLogWord, key, *err);
        if (!first) first = std::move(err);
        continue;
      }
      if (kept) opened.push_back(std::move(*kept));
    }
    if (first) return Fail(*first);
    return {};
  }

  // Downloads, caches and loads every enabled feed in full. A section that is
  // absent or off is an error; single feeds' failures are in their records.
  Result<SyncResult> SyncForced(const Context& ctx) {
    std::optional<Config> cfg = CurrentConfig();
    if (!cfg || !cfg->Enabled) return Fail(Error(std::string(ST::kDisabledError)));
    return SyncAll(ctx, true);
  }

  // The feeds as the node inventory reports them.
  json::Json InventorySection() {
    json::Json s = {{"enabled", false}, {"feeds", json::Json::object()}};
    std::optional<Config> cfg = CurrentConfig();
    if (!cfg) return s;
    s["enabled"] = cfg->Enabled;
    s["base_url"] = ResolvedBaseURL(cfg);
    s["sync_interval_minutes"] = ResolvedInterval(cfg);
    const std::vector<std::string> enabled = EnabledKeys(cfg);
    const std::set<std::string> on(enabled.begin(), enabled.end());
    json::Json& feeds = s["feeds"];
    for (FeedMeta m : store_->AllMeta()) {
      CountLoaded(&m);
      feeds[m.Type] = {{"enabled", on.contains(m.Type)},
                       {"count_v4", m.CountV4},
                       {"count_v6", m.CountV6},
                       {"etag", m.ETag},
                       {"last_synced_at", m.LastSyncedAt},
                       {"etag_matched", m.ETagMatched},
                       {"last_error", m.LastError},
                       {"set_v4", CT::SetName(m.Type, "v4")},
                       {"set_v6", CT::SetName(m.Type, "v6")}};
    }
    for (const std::string& key : enabled) {
      if (feeds.contains(key)) continue;
      feeds[key] = {{"enabled", true},
                    {"count_v4", 0},
                    {"count_v6", 0},
                    {"set_v4", CT::SetName(key, "v4")},
                    {"set_v6", CT::SetName(key, "v6")}};
    }
    return s;
  }

 private:
  // The counts of what the last load put into the kernel, where one is
  // recorded: the cache's lists may hold entries the sets do not.
  void CountLoaded(FeedMeta* m) {
    const CachedFeed loaded = DecodeLoadRecord(store_->LoadedMarker(m->Type));
    if (loaded.loaded_marker.empty()) return;
    m->CountV4 = loaded.count_v4;
    m->CountV6 = loaded.count_v6;
  }

  std::optional<Config> CurrentConfig() {
    std::lock_guard lk(mu_);
    return cfg_;
  }
  int Interval() { return ResolvedInterval(CurrentConfig()); }

  std::chrono::nanoseconds RandomUpTo(std::chrono::nanoseconds max) {
    if (max.count() <= 0) return {};
    std::lock_guard lk(mu_);
    return std::chrono::nanoseconds(
        std::uniform_int_distribution<std::int64_t>(0, max.count())(rng_));
  }

  // An allow list opens the node ahead of every drop: what the enabled
  // feeds open together, this one's lists with the others' as cached (what
  // the kernel holds of them), stays within the one share a feed may open.
  // The feeds synced first keep their place; the one that would pass the
  // share is refused and its record says so.
  [[nodiscard]] std::optional<Error> JudgeWithOthers(const std::string& key,
                                                     const FeedLists& lists) {
    const FeedBounds& b = ST::kLoader.bounds;
    if (b.max_v4_addresses == 0 && b.max_v6_64s == 0) return std::nullopt;
    std::vector<FeedLists> others;
    for (const std::string& other : EnabledKeys(CurrentConfig())) {
      if (other == key) continue;
      auto cached = store_->LoadAll(other, ST::kLoader.form);
      // What cannot be read may be in the kernel: nothing is opened beside it.
      if (!cached) return cached.error();
      others.push_back(std::move(*cached));
    }
    if (auto st = JudgeFeedTogether(b, ST::kLoader.package, key, lists, others); !st) {
      return st.error();
    }
    return std::nullopt;
  }

  // Loads both lists and records the load; the backend goes to *backend.
  [[nodiscard]] std::optional<Error> Load(const Context& ctx, const std::string& key,
                                          FeedLists lists, std::string* backend) {
    ApplyOutcome o =
        ApplyFeed(ctx, host_.runner, ST::kLoader, key, std::move(lists), host_.control_plane);
    if (o.self_refused > 0) {
      log_.Printf("{} feed {}: kept {} entries out that would drop the node itself", ST::kLogWord,
                  key, o.self_refused);
    }
    if (backend != nullptr) *backend = o.backend;
    if (o.error) return o.error;
    o.loaded.loaded_marker = host_.boot_id ? host_.boot_id() : std::string();
    (void)store_->MarkLoaded(key, EncodeLoadRecord(o.loaded));
    return std::nullopt;
  }

  // One feed; *m is its record (the one read first when the sync fails).
  [[nodiscard]] std::optional<Error> SyncOne(const Context& ctx, const std::string& base,
                                             const std::string& key, bool force, FeedMeta* m) {
    *m = store_->Meta(key).value_or(FeedMeta{});
    m->Type = key;
    m->Enabled = true;
    HTTPDoer client;
    {
      std::lock_guard lk(mu_);
      client = client_;
    }
    FetchResult fr = ST::Fetch(ctx, client, base, key, force ? "" : m->ETag);
    if (fr.error) return fr.error;

    if (fr.not_modified) {
      (void)store_->TouchUnmodified(key, fr.etag);
      *m = store_->Meta(key).value_or(*m);
      m->Enabled = true;
      m->ETagMatched = true;
      CountLoaded(m);
      std::lock_guard load(load_mu_);
      const CachedFeed loaded = DecodeLoadRecord(store_->LoadedMarker(key));
      if (!LiveFeedNeedsApply(ctx, host_, ST::kLoader, key, loaded)) return std::nullopt;
      auto lists = store_->LoadAll(key, ST::kLoader.form);
      if (!lists) return lists.error();
      if (auto err = JudgeWithOthers(key, *lists)) return err;
      return Load(ctx, key, std::move(*lists), nullptr);
    }

    auto parsed = ParseRestore(fr.body, ST::kLoader.form, ST::kLoader.package,
                               ST::kLoader.bounds.max_entries);
    // The document is read: its memory goes back before the lists are
    // written out again for the cache and the kernel.
    fr.body = std::string();
    if (!parsed) return parsed.error();
    if (parsed->skipped > 0) {
      log_.Printf("{} feed {}: skipped {} invalid entries", ST::kLogWord, key, parsed->skipped);
    }
    // Judged whole before the cache takes it: a feed refused here leaves
    // the last good list in the cache and in the kernel.
    if (auto st = JudgeFeed(ST::kLoader.bounds, ST::kLoader.package, key, parsed->lists); !st) {
      return st.error();
    }
    if (auto err = JudgeWithOthers(key, parsed->lists)) return err;
    std::string backend;
    {
      std::lock_guard load(load_mu_);
      if (auto st = store_->ReplaceFeed(key, parsed->lists, fr.etag); !st) return st.error();
      if (auto err = Load(ctx, key, std::move(parsed->lists), &backend)) return err;
    }
    *m = store_->Meta(key).value_or(*m);
    m->Enabled = true;
    CountLoaded(m);
    log_.Printf("{} feed {} synced: v4={} v6={} backend={}", ST::kLogWord, key, m->CountV4,
                m->CountV6, backend);
    return std::nullopt;
  }

  std::unique_ptr<Store> store_;
  Logger& log_;
  const Host host_;
  Context life_ = Context::Background().WithCancel();

  // Held from a feed's cache write or live check to the end of its kernel
  // load, never across a download: the task's periodic sync, a forced sync
  // and a refill then never load the same sets at once (on ipsets they would
  // share the temporary set), the kernel never holds another list than the
  // cache after any of them, and a stalled download cannot hold up the
  // refill that follows a firewall apply.
  std::mutex load_mu_;

  std::mutex mu_;  // guards cfg_, fp_, client_, default_base_, rng_
  std::optional<Config> cfg_;
  std::string fp_;
  HTTPDoer client_;
  std::string default_base_;
  std::mt19937_64 rng_{std::random_device{}()};

  std::mutex wake_mu_;  // guards wake_ and nap_
  bool wake_ = false;
  Context nap_;  // the task's current wait
};

}  // namespace nv::ipfeeds
