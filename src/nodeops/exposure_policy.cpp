/*
 * Classifies the listeners already written into an inventory against the firewall policy of the
 * current bundle. enrichExposureSection reads the listeners back out of the JSON and gets the
 * policy through a memo that calls loadFirewallPolicy (read, decode, parse). It then normalises
 * the policy into ExposureRule values and writes the classified list back in place. The
 * inventory's firewall.managed_present flag is read, and it is forced false when the policy cannot
 * be loaded or normalised.
 */
#include "nodeops/exposure_policy.h"

#include <cmath>

#include "base/files.h"
#include "bundle/bundle.h"

namespace nv::nodeops {

using json::OrderedJson;

namespace {

// A member that is missing or not a string reads as empty.
std::string Text(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int Port(const OrderedJson& o) {
  auto it = o.find("port");
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return static_cast<int>(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) && std::fabs(d) < 2e9 ? static_cast<int>(d) : 0;
  }
  return 0;
}

}  // namespace

// Only a list is accepted. Entries that are not objects are skipped, while objects missing members
// are still kept with empty fields.
std::optional<std::vector<nodeops::ExposureListener>> extractExposureListeners(
    const OrderedJson& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<nodeops::ExposureListener> out;
  for (const OrderedJson& e : value) {
    if (!e.is_object()) continue;
    nodeops::ExposureListener& l = out.emplace_back();
    l.proto = Text(e, "proto");
    l.port = Port(e);
    l.bind = Text(e, "bind");
    l.family = Text(e, "family");
    l.process = Text(e, "process");
    l.state = Text(e, "state");
    l.class_ = Text(e, "class");
  }
  return out;
}

// Read and decode errors are wrapped with the bundle path. An absent firewall object comes back as
// an empty optional, not as an error.
Result<std::optional<firewallpolicy::Firewall>> loadFirewallPolicy(const std::string& bundle_path) {
  auto raw = ReadFile(bundle_path);
  if (!raw) return Fail(Wrap(raw.error(), "read bundle {}", bundle_path));
  auto sc = bundle::Decode(*raw);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", bundle_path));
  return firewallpolicy::Parse(sc->bundle);
}

// A fresh memo on each call means the bundle is decoded every time.
void enrichExposureSection(const paths::Paths& p, Logger& log, OrderedJson& inventory) {
  FirewallPolicyMemo once;
  enrichExposureSection(p, log, inventory, once);
}

void enrichExposureSection(const paths::Paths& p, Logger& log, OrderedJson& inventory,
                           FirewallPolicyMemo& policies) {
  // These early returns come before the policy is loaded, so an inventory with nothing to classify
  // causes no log line.
  auto exposure = inventory.find("exposure");
  if (exposure == inventory.end() || !exposure->is_object()) return;
  auto listeners_it = exposure->find("listeners");
  if (listeners_it == exposure->end()) return;
  auto listeners = extractExposureListeners(*listeners_it);
  if (!listeners) return;

  bool managed = false;
  if (auto fw = inventory.find("firewall"); fw != inventory.end() && fw->is_object()) {
    if (auto m = fw->find("managed_present"); m != fw->end() && m->is_boolean()) {
      managed = m->get<bool>();
    }
  }

  bool valid = false;
  std::string default_policy = "drop";
  std::vector<nodeops::ExposureRule> rules;
  // The memo decodes the bundle only when the file's version has changed.
  const auto held = policies.Get(p.CurrentBundle(), &loadFirewallPolicy);
  const auto& policy = *held;
  // A load error clears managed, so the classifier gives every non-loopback listener "unknown".
  if (!policy) {
    log.Printf(
        "exposure: cannot load desired firewall policy: {} (listeners will report class=unknown)",
        policy.error().message());
    managed = false;
  } else if (*policy) {
    auto n = (*policy)->Normalized();
    if (!n) {
      log.Printf(
          "exposure: desired firewall policy invalid: {} (listeners will report class=unknown)",
          n.error().message());
      managed = false;
    } else {
      valid = true;
      default_policy = n->DefaultInputPolicy;
      for (const auto& r : n->Rules) {
        rules.push_back({.Protocol = r.Protocol,
                         .Ports = r.Ports,
                         .Action = r.Action,
                         .SourceZone = r.SourceZone,
                         .Destination = r.Destination});
      }
    }
  }

  // The classified list always replaces the original as an array.
  OrderedJson out = OrderedJson::array();
  for (const auto& l :
       nodeops::ApplyExposureClasses(*listeners, managed, valid, default_policy, rules)) {
    out.push_back(l.ToJson());
  }
  *listeners_it = std::move(out);
}

}  // namespace nv::nodeops
