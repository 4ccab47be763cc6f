/*
 * Implements the read-only vhost views behind the status, validate, diff, vhosts and drift
 * commands, plus the helpers they share. Each Run function parses its flags and, except vhosts,
 * checks the node's two roots first. The planning views then chain the helpers: CheckCurrentBundle
 * gates the work, RenderExpectedTree renders current.json again in memory, DriftModel turns that
 * into per-site expected hashes, and NewReadOnlyService reads the live tree with the same keys
 * before Plan compares the two. Each command prints indented JSON or text lines and returns the
 * exit status, with fatal errors going through Fatal in the form --json chose.
 */
#include "nvctl/views.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "apply/apply.h"
#include "apply/committed_render.h"
#include "apply/nginx_conf.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "identity/identity.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "nginxrender/text.h"
#include "nginxvhosts/nginxvhosts.h"
#include "nvctl/flags.h"
#include "state/state.h"
#include "vhostctl/differ/differ.h"
#include "vhostctl/from_policy.h"
#include "vhostctl/live/directory_reader.h"
#include "vhostctl/live/live.h"
#include "vhostctl/render/render.h"

namespace nv::nvctl {

namespace {

using json::OrderedJson;

// The flags every view shares; live_dir stays empty unless the command registered --live-dir.
struct ViewFlags {
  bool json = false;
  std::string live_dir;
};

// -1 to go on; otherwise the exit status.
int ParseViewFlags(const std::string& name, bool with_live_dir,
                   const std::vector<std::string>& args, ViewFlags& f, Env& env) {
  // --live-dir is registered only when with_live_dir is set, which the diff and drift views do.
  FlagSet fs(name);
  fs.Bool("json", &f.json, false, "emit JSON");
  if (with_live_dir) {
    fs.String("live-dir", &f.live_dir, "", "optional directory of live *.conf files");
  }
  // Any value of 0 or above is the status to exit with, so callers test rc >= 0 and return it.
  return ParseCommandFlags(fs, args, *env.out, *env.err, &f.json);
}

// Every fatal view error exits 1 and is reported in the form --json selected.
int Fatal(Env& env, const ViewFlags& f, const std::string& msg) {
  return ReportError(*env.out, *env.err, f.json, 1, msg);
}

// Indented by 2; when encoding fails nothing is written, not even the newline.
void WriteJSON(Env& env, const OrderedJson& v) {
  auto text = json::Encode(v, 2);
  if (text) *env.out << *text << "\n";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// A --live-dir the operator named that cannot be read is said plainly, in
// the operator's words rather than those of the walk inside it. Returns -1
// when there is none or it reads.
int CheckLiveDir(const char* view, const ViewFlags& f, Env& env) {
  if (f.live_dir.empty()) return -1;
  // The handle is only a probe: the unique_ptr closes it through closedir on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(f.live_dir.c_str()), ::closedir);
  if (d) return -1;
  return Fatal(env, f,
               fmt::format("{}: cannot read live directory {}: {}", view, Quote(f.live_dir),
                           ErrnoText(errno)));
}

// The drift of the node: its live tree (or live_dir) against the tree its
// last apply wrote for the current bundle, site by site. Without a readable
// bundle there is nothing to compare with.
Result<vhostctl::PlanResult> PlanFromLocal(const paths::Paths& p, const std::string& live_dir,
                                           const Host& host) {
  // Checking first turns a missing or unreadable bundle into an error; RenderExpectedTree alone
  // would fall back to an empty tree and the plan would compare against nothing.
  if (auto s = CheckCurrentBundle(p); !s) {
    return Fail(
        Error(s.error().message() + "; nothing to compare the live tree with", s.error().code()));
  }
  // The expected tree feeds both sides: its keys and snapshot tell the live reader how to split
  // files into sites, and DriftModel takes per-site hashes from it, so the two sides line up site
  // by site.
  const ExpectedTree expected = RenderExpectedTree(p, host);
  vhostctl::Service svc = NewReadOnlyService(p, live_dir, host.clock, expected);
  vhostctl::model::Bundle bundle = DriftModel(p, expected);
  return svc.Plan(Context::Background(), &bundle, nullptr);
}

bool Blocking(const vhostctl::differ::Result& r) { return vhostctl::differ::HasBlockingDrift(r); }

}  // namespace

Status CheckNodeRoots(const paths::Paths& p) {
  // Each root must exist and be a directory; the first failure returns, so at most one root is
  // named.
  for (const std::string& root : {p.EtcDir, p.VarDir}) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return Fail(Wrap(SysError("stat", root, errno), "node root"));
    }
    // A file there would read as a node without any of its files.
    if (!S_ISDIR(st.st_mode)) return Fail(Wrap(SysError("open", root, ENOTDIR), "node root"));
  }
  return {};
}

bool IsMissing(const Error& e) { return e.sys_errno() == ENOENT; }

Result<bool> Enrolled(const paths::Paths& p) {
  // The files are checked in this order and the first missing one answers false at once, so a
  // later file that stat cannot examine goes unreported in that case.
  for (const std::string& path : {p.NodeKey(), p.NodeCert(), p.CACert(), p.EndpointPub()}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    // errno is read straight after the failed stat, before any other call can change it.
    if (errno == ENOENT) return false;
    return Fail(SysError("stat", path, errno));
  }
  return true;
}

Status CheckCurrentBundle(const paths::Paths& p) {
  const std::string path = p.CurrentBundle();
  // Failures are told apart: missing (ENOENT), unreadable, read but empty, and holding a policy
  // that does not parse.
  auto current = bundle::LoadCurrent(p);
  if (!current) {
    if (IsMissing(current.error())) {
      return Fail(Errorf("no current bundle: {} does not exist", path));
    }
    return Fail(Wrap(current.error(), "current bundle {} cannot be read", path));
  }
  if (current->bundle.empty()) {
    return Fail(Errorf("current bundle {} holds no configuration", path));
  }
  if (auto policy = nginxpolicy::Parse(current->bundle); !policy) {
    return Fail(Wrap(policy.error(), "current bundle {} holds a policy that cannot be read", path));
  }
  return {};
}

ExpectedTree RenderExpectedTree(const paths::Paths& p, const Host& host) {
  // Each failure below returns out as it stands with rendered still false; a render failure after
  // the keys were computed returns them with an empty snapshot.
  ExpectedTree out;
  auto current = bundle::LoadCurrent(p);
  if (!current) return out;
  auto policy = nginxpolicy::Parse(current->bundle);
  if (!policy) return out;
  out.keys = vhostctl::TreeKeysFromPolicy(*policy);
  // The default config is resolved first so a missing or unreadable config still yields an nginx
  // setup; a config that loads replaces it.
  config::Nginx nginx = config::Default(p).ResolvedNginx(p);
  if (auto cfg = config::Load(p)) nginx = cfg->ResolvedNginx(p);
  // ModSecurity is detected through the host's runner because RenderAsCommitted takes the result
  // and the rendered text depends on it.
  const bool modsecurity =
      apply::DetectModSecurity(Context::Background(), nginx, host.runner).available;
  auto art = apply::RenderAsCommitted(*policy, p, nginx, modsecurity, host.clock);
  if (!art) return out;
  std::vector<vhostctl::live::TreeFile> files;
  // Each file is placed under the active generated directory so its paths match those the live
  // reader finds there; the content is moved out of art.
  for (auto& f : art->Files) {
    files.push_back({JoinPath({p.ActiveGeneratedDir(), f.Path}), std::move(f.Content)});
  }
  // The snapshot is stamped with the host clock's current time.
  out.snapshot = vhostctl::live::SnapshotOfTree(files, out.keys, host.clock.Now());
  out.rendered = true;
  return out;
}

vhostctl::model::Bundle DriftModel(const paths::Paths& p, const ExpectedTree& expected) {
  // Starts from the bundle's own sites; without a rendered tree they are returned unchanged with
  // the model's own hashes.
  vhostctl::model::Bundle b = LoadModelBundle(p);
  if (!expected.rendered) return b;
  std::set<std::string> claimed;
  // Example: model sites {a, b} and snapshot sites {a, c}: a takes the snapshot's hash and server
  // names, b keeps what the model gave it, and c is added below as an enabled http site.
  for (auto& site : b.Sites) {
    auto e = expected.snapshot.Sites.find(site.ID);
    if (e == expected.snapshot.Sites.end()) continue;
    claimed.insert(site.ID);
    site.DesiredHash = e->second.Hash;
    site.ServerNames = e->second.ServerNames;
  }
  // Snapshot parts that no model site claimed become sites of their own, so drift on them is still
  // reported.
  for (const auto& [key, e] : expected.snapshot.Sites) {
    if (claimed.contains(key)) continue;
    vhostctl::model::Site s;
    s.ID = key;
    s.Kind = "http";
    s.Enabled = true;
    s.ServerNames = e.ServerNames;
    s.DesiredHash = e.Hash;
    b.Sites.push_back(std::move(s));
  }
  // The streams are a part of the tree (their file) like the node's own
  // server blocks; the model's own texts for them are not what is written.
  b.Streams.clear();
  return b;
}

vhostctl::Service NewReadOnlyService(const paths::Paths& p, const std::string& live_dir,
                                     const Clock& clock, const ExpectedTree& expected) {
  vhostctl::Dependencies deps;
  // The error_code form of exists does not throw; a failed check counts as absent and falls
  // through to the empty reader.
  std::error_code ec;
  // An explicit live_dir wins over the active tree without being checked here; the diff and drift
  // views run CheckLiveDir on it beforehand.
  if (!live_dir.empty()) {
    deps.LiveReader = std::make_shared<vhostctl::live::TreeReader>(live_dir, expected.keys,
                                                                   expected.snapshot, clock);
  } else if (std::filesystem::exists(p.ActiveGeneratedDir(), ec)) {
    deps.LiveReader = std::make_shared<vhostctl::live::TreeReader>(
        p.ActiveGeneratedDir(), expected.keys, expected.snapshot, clock);
  } else {
    deps.LiveReader = std::make_shared<vhostctl::live::NopReader>(clock);
  }
  // The renderer and the differ are the defaults, stamped by the same clock.
  return vhostctl::New(std::move(deps), clock);
}

vhostctl::model::Bundle LoadModelBundle(const paths::Paths& p) {
  vhostctl::model::Bundle b;
  auto current = bundle::LoadCurrent(p);
  // A load failure returns a default-constructed bundle with no sites, version or node id.
  if (!current) return b;
  // The desired sites are the bundle's own: the active tree holds every site
  // in one sites file, so its file names say nothing about them.
  if (auto policy = nginxpolicy::Parse(current->bundle)) {
    // A policy that does not parse leaves the sites empty, but the version, source and node id
    // below are still filled in.
    b = vhostctl::BundleFromPolicy(&*policy, p.CertsDir());
  }
  b.Version = current->config_version;
  b.Metadata["source"] = "current_bundle";
  // An agent.json that fails to load only leaves NodeID unset.
  if (auto st = state::Load(p)) b.NodeID = st->NodeID;
  return b;
}

int RunVhostctlStatus(const std::vector<std::string>& args, Env& env) {
  ViewFlags f;
  // status takes no --live-dir and plans only against the active tree.
  if (int rc = ParseViewFlags("status", false, args, f, env); rc >= 0) return rc;
  const paths::Paths p = paths::Default();
  if (auto s = CheckNodeRoots(p); !s) return Fatal(env, f, "status: " + s.error().message());
  // Keys in sorted order, as the JSON form lists them. A file that is there
  // but cannot be read is said in its place and fails the command, as in
  // endpoint status: the agent cannot start from it either.
  std::map<std::string, OrderedJson> m;
  std::vector<std::string> problems;
  std::map<std::string, std::string> said;  // the text line of each problem, by its key
  // Records a problem three ways: the raw message under its JSON key, the full sentence for the
  // text form, and that sentence in the list that sets the exit code.
  auto unreadable = [&](const char* key, const std::string& name, const Error& e,
                        const char* what) {
    m[key] = e.message();
    said[key] = fmt::format("{}: cannot be {}: {}", name, what, e.message());
    problems.push_back(said[key]);
  };
  if (auto enrolled = Enrolled(p)) {
    m["enrolled"] = *enrolled;
  } else {
    unreadable("identity_error", "identity", enrolled.error(), "examined");
  }
  if (auto st = state::Load(p)) {
    m["node_id"] = st->NodeID;
    m["applied_version"] = st->AppliedVersion;
    m["desired_version"] = st->DesiredVersion;
    m["drift_acknowledgements"] = st->DriftAcknowledgements.size();
  } else {
    unreadable("agent_json_error", "agent.json", st.error(), "read");
  }
  // A missing current.json is no problem for status: its version key is simply left out.
  if (auto current = bundle::LoadCurrent(p)) {
    m["current_bundle_version"] = current->config_version;
  } else if (!IsMissing(current.error())) {
    unreadable("current_bundle_error", "current.json", current.error(), "read");
  }
  struct stat st {};
  // Only whole seconds of the directory's mtime are kept; the nanoseconds in st_mtim are dropped.
  if (::stat(p.ActiveGeneratedDir().c_str(), &st) == 0) {
    m["active_generated"] = p.ActiveGeneratedDir();
    m["active_generated_mtime"] = FormatRFC3339(
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
  }
  // A plan failure is shown under plan_error but, unlike the unreadable files, does not change the
  // exit code.
  if (auto plan = PlanFromLocal(p, "", env.os)) {
    m["drift_entries"] = plan->Drift.Entries.size();
    m["blocking_drift"] = Blocking(plan->Drift);
  } else {
    m["plan_error"] = plan.error().message();
  }
  const int code = problems.empty() ? 0 : 1;
  // Example: problems p1 and p2 give error "p1; p2" and exit status 1.
  if (!problems.empty()) m["error"] = fmt::format("{}", fmt::join(problems, "; "));
  // Problems go to stderr in both forms, before the chosen output.
  for (const std::string& problem : problems) *env.err << "nvctl: status: " << problem << "\n";
  if (f.json) {
    OrderedJson o = OrderedJson::object();
    // m is a std::map, so its keys are copied into the ordered object in sorted order.
    for (auto& [k, v] : m) o[k] = v;
    WriteJSON(env, o);
    return code;
  }
  // Strings print bare; numbers and booleans print as their JSON text, such as true or 3.
  auto text = [](const OrderedJson& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
  };
  // Where a file could not be read, its own line says so in its place.
  for (const char* k :
       {"enrolled", "identity_error", "node_id", "agent_json_error", "applied_version",
        "desired_version", "current_bundle_version", "current_bundle_error", "active_generated",
        "drift_entries", "blocking_drift", "plan_error"}) {
    // A key absent from both maps prints no line; active_generated_mtime and error are not in this
    // list and appear only in JSON.
    if (auto line = said.find(k); line != said.end()) {
      *env.out << line->second << "\n";
    } else if (auto it = m.find(k); it != m.end()) {
      *env.out << k << ": " << text(it->second) << "\n";
    }
  }
  return code;
}

int RunVhostctlValidate(const std::vector<std::string>& args, Env& env) {
  ViewFlags f;
  if (int rc = ParseViewFlags("validate", false, args, f, env); rc >= 0) return rc;
  const paths::Paths p = paths::Default();
  // Without its roots or a bundle that reads there is nothing to judge (an
  // empty model would pass), and the node cannot apply anything.
  if (auto s = CheckNodeRoots(p); !s) return Fatal(env, f, "validate: " + s.error().message());
  if (auto s = CheckCurrentBundle(p); !s) {
    return Fatal(env, f, "validate: " + s.error().message() + "; the node has nothing to apply");
  }
  vhostctl::model::Bundle bundle = LoadModelBundle(p);
  // The default ExpectedTree is passed: validate does not render the expected tree.
  vhostctl::Service svc = NewReadOnlyService(p, "", env.os.clock);
  auto r = svc.Validate(Context::Background(), &bundle, nullptr, nullptr, false, false);
  if (!r) return Fatal(env, f, "validate: " + r.error().message());
  if (f.json) {
    // The JSON form exits 0 whenever validation ran, whatever its verdict; only the text form
    // turns the verdict into the exit status.
    WriteJSON(env, OrderedJson(*r));
    return 0;
  }
  // The verdict of the JSON form: the model, and no certificate report with
  // errors (a pair the apply would refuse).
  const bool valid = r->Bundle && r->Bundle->Valid && !r->CertBlocking;
  *env.out << "valid: " << Bool(valid) << "\n";
  // Without a Bundle result the verdict above is already false; its issues are listed only when it
  // exists.
  if (r->Bundle) {
    for (const auto& i : r->Bundle->Issues) {
      *env.out << "- [" << i.Severity << "] " << i.Field << ": " << i.Message << "\n";
    }
  }
  // Certificate errors and warnings are listed per AppID; of the certificate results, only
  // CertBlocking enters the verdict.
  for (const auto& c : r->Certs) {
    for (const auto& e : c.Errors) {
      *env.out << "- [error] certs[" << c.AppID << "]: " << c.Status << ": " << e << "\n";
    }
    for (const auto& w : c.Warnings) {
      *env.out << "- [warning] certs[" << c.AppID << "]: " << w << "\n";
    }
  }
  return valid ? 0 : 1;
}

int RunVhostctlDiff(const std::vector<std::string>& args, Env& env) {
  ViewFlags f;
  if (int rc = ParseViewFlags("diff", true, args, f, env); rc >= 0) return rc;
  const paths::Paths p = paths::Default();
  if (auto s = CheckNodeRoots(p); !s) return Fatal(env, f, "diff: " + s.error().message());
  if (int rc = CheckLiveDir("diff", f, env); rc >= 0) return rc;
  auto plan = PlanFromLocal(p, f.live_dir, env.os);
  if (!plan) return Fatal(env, f, "diff: " + plan.error().message());
  const vhostctl::differ::Result& d = plan->Drift;
  if (f.json) {
    WriteJSON(env, OrderedJson(d));
    // Diff exits 0 even when drift entries exist; only a failure to plan exits 1.
    return 0;
  }
  *env.out << "generated_at: " << FormatRFC3339(d.GeneratedAt) << "\n"
           << "entries: " << d.Entries.size() << "\n";
  for (const auto& e : d.Entries) {
    *env.out << fmt::format("- {} target={} state={} expected={} live={}\n", e.ID, e.TargetID,
                            e.State, e.ExpectedHash, e.LiveHash);
    // Each semantic change is indented under its entry, with both values quoted.
    for (const auto& c : e.SemanticChanges) {
      *env.out << fmt::format("    {} expected={} actual={}\n", c.Field, Quote(c.Expected),
                              Quote(c.Actual));
    }
  }
  return 0;
}

int RunVhostctlVhosts(const std::vector<std::string>& args, Env& env) {
  ViewFlags f;
  if (int rc = ParseViewFlags("vhosts", false, args, f, env); rc >= 0) return rc;
  // vhosts checks neither the node roots nor the current bundle, so it runs even where those are
  // absent.
  const paths::Paths p = paths::Default();
  std::string bin = "nginx";
  // The nginx binary comes from the node config when that loads; otherwise the plain name nginx is
  // used.
  if (auto cfg = config::Load(p)) bin = cfg->ResolvedNginx(p).bin;
  const char* env_root = std::getenv("NV_NGINX_CONFIG_ROOT");
  // An unset or empty NV_NGINX_CONFIG_ROOT falls back to /etc/nginx.
  const std::string root = env_root != nullptr && *env_root != '\0' ? env_root : "/etc/nginx";
  nginxvhosts::CollectOptions o;
  o.NginxBin = bin;
  o.ConfigRoot = root;
  // The active generated directory is scanned beside the three host nginx directories, and
  // ManagedPrefixes marks the vhosts found under it as managed.
  o.Dirs = {root + "/sites-enabled", root + "/sites-available", root + "/conf.d",
            p.ActiveGeneratedDir()};
  o.ManagedPrefixes = {p.ActiveGeneratedDir()};
  nginxvhosts::Section s =
      nginxvhosts::Collect(Context::Background(), o, env.os.runner, env.os.clock);
  if (f.json) {
    WriteJSON(env, s.ToJson());
    return 0;
  }
  *env.out << "source: " << s.Source << "\n"
           << "count: " << s.Count << "\n";
  for (const auto& v : s.VHosts) {
    *env.out << fmt::format("- {} file={} names={} managed={} hash={}\n", v.ID, v.File,
                            fmt::join(v.ServerNames, ","), Bool(v.Managed), v.Hash);
  }
  return 0;
}

int RunVhostctlDrift(const std::vector<std::string>& args, Env& env) {
  ViewFlags f;
  if (int rc = ParseViewFlags("drift", true, args, f, env); rc >= 0) return rc;
  const paths::Paths p = paths::Default();
  if (auto s = CheckNodeRoots(p); !s) return Fatal(env, f, "drift: " + s.error().message());
  if (int rc = CheckLiveDir("drift", f, env); rc >= 0) return rc;
  auto plan = PlanFromLocal(p, f.live_dir, env.os);
  if (!plan) return Fatal(env, f, "drift: " + plan.error().message());
  // The acknowledgements are agent.json's: one that cannot be read would show
  // every entry as unacknowledged.
  auto st = state::Load(p);
  if (!st) return Fatal(env, f, "drift: agent.json: cannot be read: " + st.error().message());

  // entry points into plan->Drift.Entries, which is complete before rows is built and outlives it,
  // so the pointers stay valid.
  struct Row {
    const vhostctl::differ::Drift* entry;
    std::string ack;
  };
  std::vector<Row> rows;
  for (const auto& e : plan->Drift.Entries) {
    Row r{&e, ""};
    // Acknowledgements match by drift entry ID; an entry without one keeps an empty action, shown
    // as - in text and omitted from JSON.
    if (auto it = st->DriftAcknowledgements.find(e.ID); it != st->DriftAcknowledgements.end()) {
      r.ack = it->second.Action;
    }
    rows.push_back(std::move(r));
  }
  const bool blocking = Blocking(plan->Drift);
  // Counts every stored acknowledgement, including any whose ID matches no current entry.
  const std::size_t acks = st->DriftAcknowledgements.size();
  if (f.json) {
    OrderedJson entries = OrderedJson::array();
    for (const Row& r : rows) {
      OrderedJson row(*r.entry);
      if (!r.ack.empty()) row["acknowledged_action"] = r.ack;
      entries.push_back(std::move(row));
    }
    OrderedJson o = OrderedJson::object();
    o["acknowledgements"] = acks;
    o["blocking"] = blocking;
    o["entries"] = std::move(entries);
    // The JSON timestamp keeps nanoseconds, while the diff view's text form uses plain RFC 3339.
    o["generated_at"] = FormatRFC3339Nano(plan->Drift.GeneratedAt);
    WriteJSON(env, o);
    return 0;
  }
  *env.out << "blocking: " << Bool(blocking) << "\n"
           << "acknowledgements: " << acks << "\n";
  for (const Row& r : rows) {
    *env.out << fmt::format("- {} target={} state={} ack={}\n", r.entry->ID, r.entry->TargetID,
                            r.entry->State, r.ack.empty() ? "-" : r.ack);
  }
  // Like diff, drift exits 0 even when blocking is true.
  return 0;
}

}  // namespace nv::nvctl
