/*
 * Encodes, saves, loads and re-renders the record of the host's own prefixes that the apply keeps
 * out of deny rules. One encoder builds the record both for a render's files and for the copy
 * written into the active tree, so the two compare byte for byte. RenderAsCommitted reads that
 * record and the stored host decisions from the active tree instead of asking the host, then adds
 * both back as records so a drift comparison covers them too.
 */
#include "apply/committed_render.h"

#include "apply/apply.h"
#include "base/files.h"
#include "base/json.h"

namespace nv::apply {

namespace {

// The record holds a few addresses and networks of one host.
constexpr std::size_t kNeverDenyMaxBytes = std::size_t{1} << 20;

// Builds {"never_deny": [...]} with the prefixes in their given order, indented by two and ending
// in a newline; an empty list still gives the key with an empty array.
Result<std::string> EncodeNeverDeny(const std::vector<IPPrefix>& prefixes) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const IPPrefix& g : prefixes) list.push_back(FormatPrefix(g));
  json::OrderedJson doc = json::OrderedJson::object();
  doc["never_deny"] = std::move(list);
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace

std::string NeverDenyFile(const paths::Paths& p) {
  return JoinPath({p.ActiveGeneratedDir(), kNeverDenyRecord});
}

Status AddNeverDenyRecord(nginxrender::Artifacts& art, const std::vector<IPPrefix>& prefixes) {
  auto text = EncodeNeverDeny(prefixes);
  if (!text) return Fail(text.error());
  nginxrender::AddFile(art, nginxrender::File{std::string(kNeverDenyRecord), std::move(*text)});
  return {};
}

// Encodes first and creates the generated directory only after that, so a failed encoding leaves
// the disk untouched.
Status SaveNeverDeny(FileWriter& files, const paths::Paths& p,
                     const std::vector<IPPrefix>& prefixes) {
  auto text = EncodeNeverDeny(prefixes);
  if (!text) return Fail(text.error());
  if (auto s = MkdirAll(p.ActiveGeneratedDir(), 0755); !s) return s;
  return files.WriteAtomic(NeverDenyFile(p), *text, 0644);
}

std::vector<IPPrefix> LoadNeverDeny(const paths::Paths& p) {
  // A missing file, a link at the path, a non-regular file or one over 1 MiB all fail the read
  // here and yield an empty list.
  auto text = ReadFileNoFollow(NeverDenyFile(p), kNeverDenyMaxBytes, LinkAtEnd::kRefused);
  if (!text) return {};
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  auto list = doc->find("never_deny");
  if (list == doc->end() || !list->is_array()) return {};
  std::vector<IPPrefix> out;
  // A single bad element discards the whole list rather than keeping the prefixes parsed before
  // it, so a partly readable record never narrows the exclusion to a part.
  for (const auto& item : *list) {
    // A record that does not read whole is not the apply's.
    if (!item.is_string()) return {};
    auto prefix = ParsePrefix(item.get<std::string>());
    if (!prefix) return {};
    out.push_back(*prefix);
  }
  return out;
}

Result<nginxrender::Artifacts> RenderAsCommitted(const nginxpolicy::Policy& policy,
                                                 const paths::Paths& p, const config::Nginx& nginx,
                                                 bool modsecurity, const Clock& clock) {
  // Host decisions come from the stored record, not from fresh lookups, and the same object is
  // reused below for the record added to the render.
  const nginxrender::HostDecisions hosts = nginxrender::LoadHostDecisions(p);
  nginxrender::Options opts = ComparingRenderOptions(p, nginx, modsecurity, &hosts, clock);
  opts.NeverDeny = LoadNeverDeny(p);
  auto art = nginxrender::Render(policy, opts);
  if (!art) return art;
  // Rendered back as the files the apply wrote, so drift compares the
  // records too: one that does not read back whole reads as changed.
  if (auto s = nginxrender::AddHostDecisionsRecord(*art, hosts); !s) return Fail(s.error());
  // The record is encoded from opts.NeverDeny, which is exactly what the render used, so an
  // unreadable record comes back as an empty one and then differs from the file on disk.
  if (auto s = AddNeverDenyRecord(*art, opts.NeverDeny); !s) return Fail(s.error());
  return art;
}

}  // namespace nv::apply
