/*
 * Turns a control-plane payload into one ipset command, runs it, and then reports the state of
 * every set. ParseIpsetPayload checks and normalises the payload. It refuses names that ipset
 * would read as options and refuses any change to the agent's own sets. IpsetPayload::args then
 * builds the argument list. IpsetAction parses through commands::Handling and lets a hook take the
 * command over. Otherwise it runs ipset under one time limit, followed by `list -name` and one
 * `list` per set, whose outputs the ipset_list readers turn into the status section.
 */
#include "bans/ipset_action.h"

#include "bans/ipset_list.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "commands/handler.h"
#include "commands/payloads.h"
#include "commands/tables.h"
#include "setnames/names.h"

namespace nv::bans {
namespace {

// Shared by the change and the whole report after it, so listing many sets uses up the same 30
// seconds.
constexpr std::chrono::seconds kIpsetActionLimit{30};

// The kernel keeps at most 31 bytes of a set name, and ipset reads a leading
// "-" as an option ("ipset flush -exist" flushes every set).
constexpr std::size_t kMaxSetName = 31;

// A name passes with 1 to 31 bytes, a letter or digit first, and the whole matching the set name
// pattern. "-exist" and "_x" fail on their first character, and 32 letters fail on length.
bool ValidSetName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSetName) return false;
  const char c = name.front();
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum && commands::kIpsetSetNamePattern.Matches(name);
}

}  // namespace

// Builds ipset's arguments from the action. A list with no set becomes "list -name". Create
// appends "family F" when a family is given, then the create options in order. Add and del carry
// the entry, and any other action, such as flush or destroy, is just the action and the set.
std::vector<std::string> IpsetPayload::args() const {
  if (Action == "list") return {"list", Set.empty() ? std::string("-name") : Set};
  if (Action == "create") {
    std::vector<std::string> a{"create", Set, Type};
    if (!Family.empty()) {
      a.emplace_back("family");
      a.push_back(Family);
    }
    a.insert(a.end(), CreateOpts.begin(), CreateOpts.end());
    return a;
  }
  if (Action == "add" || Action == "del") return {Action, Set, Entry};
  return {Action, Set};
}

// The sets this command may change are those outside the agent's name
// spaces; a set the agent fills, whichever of its packages names it next,
// is never among them.
bool IsManagedIpsetName(std::string_view name) { return setnames::IsAgentSetName(name); }

Status validateIpsetEntry(std::string_view entry) {
  auto bad = [&] { return Fail(Errorf("commands: invalid ipset entry {}", Quote(entry))); };
  if (entry.empty()) return bad();
  // Each character apart from the comma is matched alone against the entry pattern, so that
  // pattern alone decides the allowed alphabet.
  for (char c : entry) {
    if (c != ',' && !commands::kIpsetEntryPattern.Matches(std::string_view(&c, 1))) return bad();
  }
  // An address or network leads every entry; what follows a comma (a port,
  // a protocol, a second address) is ipset's to read.
  if (!ParsePrefix(entry.substr(0, entry.find(',')))) return bad();
  return {};
}

std::string CanonicalIpsetEntry(std::string_view entry) {
  const std::size_t comma = entry.find(',');
  const std::string_view lead = entry.substr(0, comma);
  auto p = ParsePrefix(lead);
  // Only the IPv4-mapped spelling is rewritten: an IPv4 set refuses it, and
  // an IPv6 set holding it would never meet an IPv4 packet.
  if (!p || !p->IsV4() || ParseIP(lead.substr(0, lead.find('/')))->written_v4) {
    return std::string(entry);
  }
  std::string out = FormatPrefixShort(*p);
  if (comma != std::string_view::npos) out += entry.substr(comma);
  return out;
}

Result<IpsetPayload> ParseIpsetPayload(std::string_view payload) {
  auto doc = commands::ParseRequiredPayload("ipset_action", payload);
  if (!doc) return Fail(doc.error());
  IpsetPayload v;
  json::ObjectReader r(*doc, "IpsetPayload");
  // Each field is read only while the earlier reads succeeded, so the first bad field's error is
  // the one wrapped below.
  Status s = r.Get("action", &v.Action);
  if (s) s = r.Get("set", &v.Set);
  if (s) s = r.Get("type", &v.Type);
  if (s) s = r.Get("family", &v.Family);
  if (s) s = r.Get("entry", &v.Entry);
  if (s) s = r.Get("create_opts", &v.CreateOpts);
  if (!s) return Fail(Wrap(s.error(), "commands: invalid ipset_action payload"));
  // The action is compared before any trimming, so "List" is refused.
  if (!commands::kIpsetActions.Contains(v.Action)) {
    return Fail(Errorf("commands: invalid ipset action {}", Quote(v.Action)));
  }
  v.Set = std::string(TrimSpace(v.Set));
  v.Type = std::string(TrimSpace(v.Type));
  v.Family = std::string(TrimSpace(v.Family));
  v.Entry = std::string(TrimSpace(v.Entry));
  // Only a bare list may omit the set. Every other action, including a list of one set, needs a
  // valid name.
  const bool name_optional = v.Action == "list" && v.Set.empty();
  if (!name_optional && !ValidSetName(v.Set)) {
    return Fail(Errorf("commands: invalid ipset set {}", Quote(v.Set)));
  }
  if (v.Action == "create") {
    if (!commands::kIpsetTypes.Contains(v.Type)) {
      return Fail(Errorf("commands: invalid ipset type {}", Quote(v.Type)));
    }
    if (!v.Family.empty() && v.Family != "inet" && v.Family != "inet6") {
      return Fail(Errorf("commands: invalid ipset family {}", Quote(v.Family)));
    }
    for (const std::string& t : v.CreateOpts) {
      if (!commands::kIpsetCreateOptionPattern.Matches(t)) {
        return Fail(Errorf("commands: invalid ipset create_opts token {}", Quote(t)));
      }
    }
  }
  // The entry is checked and rewritten only for add and del. For other actions it stays as
  // trimmed.
  if (v.Action == "add" || v.Action == "del") {
    if (auto st = validateIpsetEntry(v.Entry); !st) return Fail(st.error());
    v.Entry = CanonicalIpsetEntry(v.Entry);
  }
  // Managed names are tested last, once the name is known to be valid, so an invalid name reports
  // as invalid. Listing a managed set stays allowed.
  if (v.Action != "list" && IsManagedIpsetName(v.Set)) {
    return Fail(Errorf("commands: set {} is Palisor-managed and cannot be mutated via ipset_action",
                       Quote(v.Set)));
  }
  return v;
}

commands::CommandResult IpsetAction(const Context& ctx, const paths::Paths& p,
                                    std::string_view command_id, std::string_view payload,
                                    const commands::Host& host) {
  commands::Handling h(ctx, p, {"ipset_action", command_id, payload}, host.Runner());
  auto v = h.Payload(ParseIpsetPayload);
  if (!v) return h.Outcome();
  std::vector<std::string> env{"NV_ACTION=" + v->Action, "NV_SET=" + v->Set,
                               "NV_ENTRY=" + v->Entry};
  // Type and family are exported only when given, so a hook can tell an absent value from an empty
  // one. Action, set and entry are always exported, even when empty.
  if (!v->Type.empty()) env.push_back("NV_TYPE=" + v->Type);
  if (!v->Family.empty()) env.push_back("NV_FAMILY=" + v->Family);
  // A hook that takes the command over answers in place of ipset. This step comes before the
  // search for the binary, so a hook also works on a node without ipset.
  if (h.TakenOver(std::move(env))) return h.Outcome();
  auto bin = host.Runner().Find("ipset");
  if (!bin) {
    commands::CommandResult r = commands::Failure(
        "ipset binary not found on this node (install the ipset package, e.g. apt install "
        "ipset)");
    r.detail["action"] = v->Action;
    return r;
  }
  // One limit covers the change and the report after it.
  Context limited = ctx.WithTimeout(kIpsetActionLimit);
  auto run = [&](const std::vector<std::string>& args) {
    exec::Spec spec;
    spec.argv.push_back(*bin);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.capture = exec::Capture::kCombined;
    return host.Runner().Run(limited, spec);
  };
  commands::Report d;
  d["action"] = v->Action;
  exec::Output out = run(v->args());
  d["output"] = commands::TrimAndCut(out.out);
  if (!v->Set.empty()) d["set"] = v->Set;
  if (!v->Entry.empty()) d["entry"] = v->Entry;
  // A failed change ends the command with the captured output and the error, and no report is
  // gathered.
  if (out.error) {
    limited.Cancel();
    return d.Fail(*out.error);
  }
  // The report is best effort. If the name listing fails, status is left out, and a set whose
  // listing fails is skipped; either way the command still succeeds.
  exec::Output names = run({"list", "-name"});
  if (!names.error) {
    std::vector<json::Json> sets;
    for (const std::string& name : bans::ParseIpsetNames(names.out)) {
      exec::Output one = run({"list", name});
      if (!one.error) sets.push_back(bans::ParseIpsetListOutput(one.out));
    }
    d["status"] = bans::BuildIpsetSection(sets, host.Time());
  }
  limited.Cancel();
  return d.Result(true);
}

}  // namespace nv::bans
