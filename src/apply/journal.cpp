#include "apply/journal.h"

#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace nv::apply {
namespace {

const char* KindName(PriorEntry::Kind k) {
  switch (k) {
    case PriorEntry::Kind::kFile:
      return "file";
    case PriorEntry::Kind::kLink:
      return "link";
    case PriorEntry::Kind::kAbsent:
      break;
  }
  return "absent";
}

}  // namespace

std::string applyJournalPath(const paths::Paths& p) {
  return JoinPath({p.VarDir, "apply-journal.json"});
}

Status keepApplyJournal(const paths::Paths& p, const ApplyJournal& j) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["committed"] = j.committed;
  json::OrderedJson certs = json::OrderedJson::array();
  for (const auto& s : j.undo.saved()) {
    json::OrderedJson e = json::OrderedJson::object();
    e["path"] = s.prior.path;
    e["kind"] = KindName(s.prior.kind);
    e["key"] = s.key;
    e["mode"] = static_cast<unsigned>(s.prior.mode);
    // Base64, since a replaced file need not be text.
    e["bytes"] = base64::Encode(s.prior.bytes);
    certs.push_back(std::move(e));
  }
  doc["certs"] = std::move(certs);
  auto text = json::Encode(doc);
  if (!text) return Fail(text.error());
  if (auto s = MkdirAll(p.VarDir, 0755); !s) return s;
  return WriteFileAtomic(applyJournalPath(p), *text + "\n", 0600);
}

Result<std::optional<ApplyJournal>> readApplyJournal(const paths::Paths& p) {
  const std::string path = applyJournalPath(p);
  if (!FileExists(path)) return std::optional<ApplyJournal>();
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Fail(Wrap(doc.error(), "apply journal {}", path));
  auto bad = [&](std::string_view why) { return Fail(Errorf("apply journal {}: {}", path, why)); };
  if (!doc->is_object()) return bad("not an object");
  ApplyJournal j;
  auto c = doc->find("committed");
  if (c == doc->end() || !c->is_boolean()) return bad("committed is not a boolean");
  j.committed = c->get<bool>();
  auto certs = doc->find("certs");
  if (certs == doc->end() || !certs->is_array()) return bad("certs is not a list");
  for (const auto& e : *certs) {
    if (!e.is_object() || !e.value("path", json::Json()).is_string() ||
        !e.value("kind", json::Json()).is_string() || !e.value("key", json::Json()).is_boolean() ||
        !e.value("mode", json::Json()).is_number_unsigned() ||
        !e.value("bytes", json::Json()).is_string()) {
      return bad("malformed certificate entry");
    }
    CertUndo::Saved s;
    s.prior.path = e["path"].get<std::string>();
    const std::string kind = e["kind"].get<std::string>();
    if (kind == "file") {
      s.prior.kind = PriorEntry::Kind::kFile;
    } else if (kind == "link") {
      s.prior.kind = PriorEntry::Kind::kLink;
    } else if (kind == "absent") {
      s.prior.kind = PriorEntry::Kind::kAbsent;
    } else {
      return bad("unknown entry kind " + kind);
    }
    s.prior.mode = static_cast<mode_t>(e["mode"].get<unsigned>() & 07777);
    s.key = e["key"].get<bool>();
    auto bytes = base64::Decode(e["bytes"].get<std::string>());
    if (!bytes) return Fail(Wrap(bytes.error(), "apply journal {}", path));
    s.prior.bytes = std::move(*bytes);
    j.undo.Add(std::move(s));
  }
  return std::optional<ApplyJournal>(std::move(j));
}

Status dropApplyJournal(const paths::Paths& p) {
  const std::string path = applyJournalPath(p);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("unlink", path, errno));
  }
  return SyncDir(p.VarDir);
}

}  // namespace nv::apply
