#include "apply/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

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

// A temporary file of an atomic write whose target ours tells is one of
// the agent's own files there.
bool TemporaryOf(std::string_view name, const std::function<bool(std::string_view)>& ours) {
  auto target = AtomicWriteTarget(name);
  return target && ours(*target);
}

// The link restorePrior makes aside before it renames it into place.
bool RestoreLinkOf(std::string_view name, const std::function<bool(std::string_view)>& ours) {
  constexpr std::string_view kMark = ".restore-link";
  return name.ends_with(kMark) && name.size() > kMark.size() &&
         ours(name.substr(0, name.size() - kMark.size()));
}

void RemoveLeftoversIn(const std::string& dir, const std::function<bool(std::string_view)>& ours,
                       std::vector<std::string>& removed) {
  // A directory that is a link is not where the agent writes.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  const int listing = ::dup(fd.get());
  if (listing < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
  if (!d) {
    ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    struct stat st {};
    if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool ours_now = (S_ISREG(st.st_mode) && TemporaryOf(name, ours)) ||
                          (S_ISLNK(st.st_mode) && RestoreLinkOf(name, ours));
    if (ours_now && ::unlinkat(fd.get(), e->d_name, 0) == 0) {
      removed.push_back(JoinPath({dir, std::string(name)}));
    }
  }
}

}  // namespace

std::string applyJournalPath(const paths::Paths& p) {
  return JoinPath({p.VarDir, "apply-journal.json"});
}

Status keepApplyJournal(FileWriter& files, const paths::Paths& p, const ApplyJournal& j) {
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
  if (!j.boot_id.empty()) doc["boot_id"] = j.boot_id;
  if (j.nginx_ran) doc["nginx_ran"] = *j.nginx_ran;
  auto text = json::Encode(doc);
  if (!text) return Fail(text.error());
  if (auto s = MkdirAll(p.VarDir, 0755); !s) return s;
  return files.WriteAtomic(applyJournalPath(p), *text + "\n", 0600);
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
  // Journals of earlier versions carry none: the boot is then unknown.
  if (auto boot = doc->find("boot_id"); boot != doc->end()) {
    if (!boot->is_string()) return bad("boot_id is not a string");
    j.boot_id = boot->get<std::string>();
  }
  if (auto ran = doc->find("nginx_ran"); ran != doc->end()) {
    if (!ran->is_boolean()) return bad("nginx_ran is not a boolean");
    j.nginx_ran = ran->get<bool>();
  }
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
  if (auto st = testhooks::AtStep("drop", path); !st) return st;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("unlink", path, errno));
  }
  return SyncDir(p.VarDir);
}

CertInstall installCertsJournaled(FileWriter& files, const paths::Paths& p,
                                  const std::string& boot_id,
                                  const std::function<std::optional<bool>()>& nginx_runs,
                                  const std::string& dir,
                                  const std::optional<certpolicy::Certificates>& certs) {
  const std::string journal = applyJournalPath(p);
  if (struct stat st{}; ::lstat(journal.c_str(), &st) == 0) {
    CertInstall r;
    r.error = Errorf("apply journal {} is still there: an interrupted apply awaits its recovery",
                     journal);
    return r;
  }
  bool kept = false;
  std::optional<std::optional<bool>> nginx_ran;
  CertInstall r = installCerts(files, dir, certs, [&](const CertUndo& u) {
    if (!nginx_ran) nginx_ran = nginx_runs();
    Status s = keepApplyJournal(
        files, p, {.committed = false, .undo = u, .boot_id = boot_id, .nginx_ran = *nginx_ran});
    kept = s.has_value();
    return s;
  });
  if (!kept) return r;
  if (r.cut) {
    // Only the journal can make that pair whole again: it stays.
    r.error = Wrap(*r.error, "the recovery puts back what {} held", dir);
    return r;
  }
  if (auto s = dropApplyJournal(p); !s && !r.error) r.error = s.error();
  return r;
}

std::vector<std::string> removeLeftoverTemporaries(const paths::Paths& p) {
  // A target cut to 128 bytes has lost its extension, but not its place.
  auto cut_or = [](std::initializer_list<std::string_view> exts) {
    return [exts](std::string_view target) {
      if (target.size() == 128) return true;
      for (auto e : exts) {
        if (target.size() > e.size() && target.ends_with(e)) return true;
      }
      return false;
    };
  };
  std::vector<std::string> removed;
  RemoveLeftoversIn(
      p.VarDir, [](std::string_view t) { return t == "apply-journal.json"; }, removed);
  RemoveLeftoversIn(p.CertsDir(), cut_or({".crt", ".key"}), removed);
  RemoveLeftoversIn(p.LetsEncryptCertDir(), cut_or({".crt", ".key"}), removed);
  RemoveLeftoversIn(p.BundlesDir(), cut_or({".json"}), removed);
  return removed;
}

}  // namespace nv::apply
