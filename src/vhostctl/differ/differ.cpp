#include "vhostctl/differ/differ.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/text.h"

namespace nv::vhostctl::differ {
namespace {

std::string ArtifactID(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kConf = ".conf";
  if (base.size() >= kConf.size() && base.substr(base.size() - kConf.size()) == kConf) {
    base.remove_suffix(kConf.size());
  }
  return std::string(base);
}

std::string ExpectedHash(const std::string& desired, const std::string& id,
                         const std::unordered_map<std::string, std::string>& table) {
  if (!TrimSpace(desired).empty()) return desired;
  auto it = table.find(id);
  if (it != table.end() && !TrimSpace(it->second).empty()) return it->second;
  return "";
}

std::string SortedJoined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::vector<Change> semanticSiteDiff(const model::Site& site, const live::SiteSnapshot& live) {
  std::vector<Change> changes;
  if (!site.ServerNames.empty() && !live.ServerNames.empty()) {
    std::string want = SortedJoined(site.ServerNames);
    std::string got = SortedJoined(live.ServerNames);
    if (want != got) changes.push_back({"server_names", want, got});
  }
  for (const auto& d : live.UnknownDirectives) changes.push_back({"unknown_directive", "", d});
  return changes;
}

// Live sites by lower-cased server name, built once per diff on first use so
// that matching many model sites costs one pass over the snapshot. Among
// live sites sharing a name the first in key order wins.
class ServerNameIndex {
 public:
  explicit ServerNameIndex(const live::Snapshot& snapshot) : snapshot_(snapshot) {}

  const live::SiteSnapshot* Find(const std::vector<std::string>& names) {
    if (!built_) Build();
    for (const auto& n : names) {
      auto it = index_.find(LowerASCII(n));
      if (it != index_.end()) return it->second;
    }
    return nullptr;
  }

 private:
  void Build() {
    built_ = true;
    for (const auto& [key, site] : snapshot_.Sites) {
      for (const auto& n : site.ServerNames) index_.emplace(LowerASCII(n), &site);
    }
  }

  const live::Snapshot& snapshot_;
  bool built_ = false;
  std::unordered_map<std::string, const live::SiteSnapshot*> index_;
};

}  // namespace

std::string StableDriftID(std::string_view id, std::string_view kind) {
  std::string input(kind.empty() ? model::kKindHTTP : kind);
  input += ':';
  input += id;
  return "drift-" + crypto::Sha256Hex(input).substr(0, 16);
}

bool HasBlockingDrift(const Result& result) {
  return std::any_of(result.Entries.begin(), result.Entries.end(),
                     [](const Drift& d) { return d.State == kLiveChangedManualDrift; });
}

std::string normalizeHash(std::string_view hash) {
  std::string h = LowerASCII(TrimSpace(hash));
  constexpr std::string_view kPrefix = "sha256:";
  if (h.compare(0, kPrefix.size(), kPrefix) == 0) h.erase(0, kPrefix.size());
  return h;
}

nv::Result<Result> HashEngine::Diff(const Context& ctx, const model::Bundle* bundle,
                                    const live::Snapshot* snapshot) {
  Result result;
  result.GeneratedAt = clock_.Now();
  if (bundle == nullptr) return result;

  std::unordered_map<std::string, std::string> expected;
  if (Renderer) {
    auto out = Renderer->RenderBundle(ctx, bundle);
    if (!out) return Fail(Wrap(out.error(), "vhostctl/differ: render for hash"));
    for (const auto& a : out->Artifacts) {
      if (a.Class != "vhost" && a.Class != "stream") continue;
      expected[ArtifactID(a.Path)] = render::ContentHash(a.Content);
    }
  }

  std::unordered_set<std::string> claimed;
  std::optional<ServerNameIndex> by_name;
  if (snapshot != nullptr) by_name.emplace(*snapshot);
  result.Entries.reserve(bundle->Sites.size() + bundle->Streams.size());

  for (const auto& site : bundle->Sites) {
    Drift d;
    d.ID = StableDriftID(site.ID, site.Kind);
    d.TargetID = site.ID;
    d.ExpectedHash = ExpectedHash(site.DesiredHash, site.ID, expected);
    d.State = kJSONChangedPendingRender;
    const live::SiteSnapshot* match = nullptr;
    if (snapshot != nullptr) {
      auto it = snapshot->Sites.find(site.ID);
      match = it != snapshot->Sites.end() ? &it->second : by_name->Find(site.ServerNames);
    }
    if (match != nullptr && (!match->Hash.empty() || !match->File.empty())) {
      claimed.insert(match->ID);
      d.LiveHash = match->Hash;
      d.SemanticChanges = semanticSiteDiff(site, *match);
      bool both = !d.ExpectedHash.empty() && !d.LiveHash.empty();
      bool drifted = !d.SemanticChanges.empty() ||
                     (both && normalizeHash(d.ExpectedHash) != normalizeHash(d.LiveHash));
      d.State = drifted ? kLiveChangedManualDrift : kInSync;
    }
    result.Entries.push_back(std::move(d));
  }

  for (const auto& stream : bundle->Streams) {
    Drift d;
    d.ID = StableDriftID(stream.ID, model::kKindStream);
    d.TargetID = stream.ID;
    d.ExpectedHash = ExpectedHash(stream.DesiredHash, stream.ID, expected);
    d.State = kJSONChangedPendingRender;
    if (snapshot != nullptr) {
      auto it = snapshot->Streams.find(stream.ID);
      if (it != snapshot->Streams.end()) {
        claimed.insert(it->second.ID);
        d.LiveHash = it->second.Hash;
        if (!d.ExpectedHash.empty() && !d.LiveHash.empty() &&
            normalizeHash(d.ExpectedHash) == normalizeHash(d.LiveHash)) {
          d.State = kInSync;
        } else if (!d.LiveHash.empty()) {
          d.State = kLiveChangedManualDrift;
        }
      }
    }
    result.Entries.push_back(std::move(d));
  }

  if (snapshot != nullptr) {
    for (const auto& [key, site] : snapshot->Sites) {
      if (claimed.count(key) != 0) continue;
      Drift d;
      d.ID = StableDriftID(key, "unmanaged");
      d.TargetID = key;
      d.State = kLiveChangedManualDrift;
      d.LiveHash = site.Hash;
      d.SemanticChanges.push_back({"managed", "", "false"});
      result.Entries.push_back(std::move(d));
    }
  }

  std::sort(result.Entries.begin(), result.Entries.end(),
            [](const Drift& a, const Drift& b) { return a.ID < b.ID; });
  return result;
}

void to_json(json::OrderedJson& j, const Change& v) {
  j = json::OrderedJson::object();
  j["field"] = v.Field;
  if (!v.Expected.empty()) j["expected"] = v.Expected;
  if (!v.Actual.empty()) j["actual"] = v.Actual;
}

void to_json(json::OrderedJson& j, const Drift& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  j["target_id"] = v.TargetID;
  j["state"] = v.State;
  if (!v.ExpectedHash.empty()) j["expected_hash"] = v.ExpectedHash;
  if (!v.LiveHash.empty()) j["live_hash"] = v.LiveHash;
  if (!v.SemanticChanges.empty()) {
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& c : v.SemanticChanges) arr.push_back(c);
    j["semantic_changes"] = std::move(arr);
  }
}

void to_json(json::OrderedJson& j, const Result& v) {
  j = json::OrderedJson::object();
  j["generated_at"] = FormatRFC3339Nano(v.GeneratedAt);
  if (!v.Entries.empty()) {
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& d : v.Entries) arr.push_back(d);
    j["entries"] = std::move(arr);
  }
}

}  // namespace nv::vhostctl::differ
