// Canonical form + SHA-256 of generated bundles (default 1, 12.9 and 50 MB)
// as whole processes: canonical_sha256 against `jq -cS . | sha256sum` on the
// same file, in alternating rounds, so the speedup compares like with like
// (process start, file read and first-touch memory included on both sides).
// Then bundle verification in process (canonical form, SHA-256, Ed25519),
// each size in its own child so that its peak resident size is its own.
//
//   bench_canonicaljson [size_mb...] [--rounds N] [--baseline PROGRAM]
//
// --baseline times another build of canonical_sha256 (an earlier commit's,
// say) in the same rounds and requires its digests to equal ours.
// NV_BENCH_KEEP=1 in the environment keeps the generated files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "bundle/bundle.h"
#include "canonicaljson/canonicaljson.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A bundle of about target bytes: many sites with upstreams, rules and
// embedded PEM certificates, long firewall blocklists and feed lists. Keys
// are not sorted and spacing varies, as a sender's encoder might leave them.
std::string GenerateBundle(std::size_t target) {
  std::mt19937 rng(42);
  auto num = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto ip = [&] {
    return std::to_string(num(223) + 1) + "." + std::to_string(num(256)) + "." +
           std::to_string(num(256)) + "." + std::to_string(num(256));
  };
  auto pem = [&] {
    std::string body;
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int line = 0; line < 20; ++line) {
      for (int i = 0; i < 64; ++i) body.push_back(kB64[num(64)]);
      body += "\\n";
    }
    return "-----BEGIN CERTIFICATE-----\\n" + body + "-----END CERTIFICATE-----\\n";
  };
  std::string out;
  out.reserve(target + (1 << 16));
  out += "{\n  \"version\": 7,\n  \"nginx\": {\n    \"sites\": [";
  const std::size_t sites_budget = target * 55 / 100;
  for (int s = 0; out.size() < sites_budget; ++s) {
    if (s) out += ",";
    std::string id = "site-" + std::to_string(s);
    out += "\n      {\"name\": \"Shop \\u00e9 " + std::to_string(s) + " <main> & co\", \"id\": \"" +
           id + "\", \"enabled\": true, \"domains\": [\"" + id + ".example.test\", \"www." + id +
           ".example.test\"], \"upstreams\": [";
    for (int u = 0; u < 4; ++u) {
      if (u) out += ", ";
      out += "{\"port\": " + std::to_string(8000 + u) + ", \"host\": \"" + ip() +
             "\", \"weight\": 1.50, \"max_fails\": 3}";
    }
    out += "], \"rules\": [";
    for (int r = 0; r < 8; ++r) {
      if (r) out += ",";
      out += "{\"path\":\"/api/v" + std::to_string(r) +
             "/\\/items\",\"rate\":" + std::to_string(num(1000)) +
             ",\"action\":\"challenge\",\"burst\":1e2}";
    }
    out += "], \"tls\": {\"key_pem\": \"" + pem() + "\", \"cert_pem\": \"" + pem() + "\"}}";
  }
  out += "\n    ]\n  },\n  \"firewall\": {\"enabled\": true, \"blocklist\": [";
  const std::size_t fw_budget = target * 85 / 100;
  for (int i = 0; out.size() < fw_budget; ++i) {
    if (i) out += ", ";
    out += "\"" + ip() + "/32\"";
  }
  out += "]},\n  \"cti_feeds\": {\"feeds\": [{\"name\": \"blocklist\", \"entries\": [";
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ",";
    out += "{\"ip\":\"" + ip() + "\",\"score\":" + std::to_string(num(100)) + "}";
  }
  out += "]}]}\n}\n";
  return out;
}

long VmHWMKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

struct OurResult {
  double first_seconds = 0;  // the first run, on memory the process never touched
  double seconds = 0;        // best of the runs
  long baseline_kib = 0;
  long peak_kib = 0;
  bool ok = false;
};

// In a child: read the file, verify it three times, report through a pipe.
OurResult MeasureOurs(const std::string& path, const std::string& version,
                      const std::string& signature, const std::string& pub,
                      const std::string& tiny_signature) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    OurResult r;
    // OpenSSL sets itself up on first use; that is not the document's cost.
    (void)nv::bundle::Verify("", "{}", tiny_signature, "", pub);
    r.baseline_kib = VmHWMKiB();
    auto text = nv::ReadFile(path);
    r.seconds = 1e9;
    r.ok = bool(text);
    for (int i = 0; r.ok && i < 3; ++i) {
      auto start = Clock::now();
      auto st = nv::bundle::Verify(version, *text, signature, "", pub);
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!st) {
        fprintf(stderr, "verify: %s\n", st.error().message().c_str());
        r.ok = false;
      }
      r.seconds = std::min(r.seconds, s);
      if (i == 0) r.first_seconds = s;
    }
    r.peak_kib = VmHWMKiB();
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  OurResult r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

// One whole run of a command line (a pipeline when more than one): wall
// time from the first spawn to the last exit, and the largest peak resident
// size among its processes. The last command's output is captured.
struct ProcessRun {
  double seconds = 0;
  long peak_kib = 0;
  std::string output;
  bool ok = false;
};

ProcessRun RunPipeline(const std::vector<std::vector<std::string>>& commands) {
  ProcessRun r;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return r;
  std::vector<pid_t> pids;
  int stdin_fd = -1;
  auto start = Clock::now();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    int link[2] = {-1, -1};
    bool last = i + 1 == commands.size();
    if (!last && pipe(link) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, last ? out_pipe[1] : link[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    if (!last) posix_spawn_file_actions_addclose(&fa, link[0]);
    std::vector<std::string> args = commands[i];
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
    if (!last) {
      close(link[1]);
      stdin_fd = link[0];
    }
    if (rc != 0) break;
    pids.push_back(pid);
  }
  if (stdin_fd >= 0) close(stdin_fd);
  close(out_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
    r.output.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  r.ok = pids.size() == commands.size();
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
    r.peak_kib = std::max(r.peak_kib, ru.ru_maxrss);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// The rounds of one side: median and best wall time, largest peak.
struct Side {
  std::vector<double> seconds;
  long peak_kib = 0;
  std::string digest;
  bool ok = true;

  void Add(const ProcessRun& run) {
    ok = ok && run.ok;
    seconds.push_back(run.seconds);
    peak_kib = std::max(peak_kib, run.peak_kib);
    std::string d = run.output.substr(0, run.output.find_first_of(" \n"));
    if (digest.empty()) digest = d;
    if (d != digest) ok = false;  // the same input must hash the same every round
  }
  double Median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double Best() const {
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
  }
};

// The program next to this one.
std::string Sibling(const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  std::string hasher = Sibling("canonical_sha256");
  std::string baseline;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else {
      sizes.push_back(atof(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {1, 12.9, 50};

  // NV_BENCH_KEEP=1 keeps the generated bundles, for a profiler.
  const bool keep = getenv("NV_BENCH_KEEP") != nullptr;
  char dir_template[] = "/tmp/bench_canonicaljson.XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  std::string dir = dir_template;

  auto key = nv::crypto::GenerateEd25519();
  std::string pub = *nv::crypto::Ed25519RawPublic(key->get());
  std::string tiny_signature = nv::base64::Encode(*nv::crypto::Ed25519Sign(key->get(), "{}"));

  struct Row {
    std::string label;
    double size_mb;
    OurResult in_process;
    Side ours, base, jq;
  };
  std::vector<Row> rows;
  int status = 0;
  for (double mb : sizes) {
    Row row;
    char label[32];
    snprintf(label, sizeof label, "%gMB", mb);
    row.label = label;
    std::string doc = GenerateBundle(static_cast<std::size_t>(mb * (1 << 20)));
    auto canon = nv::canonicaljson::CanonicalizeRaw(doc);
    if (!canon) {
      fprintf(stderr, "generated bundle does not canonicalize: %s\n",
              canon.error().message().c_str());
      return 1;
    }
    std::string digest = nv::crypto::Sha256Hex(*canon);
    std::string version = "sha256:" + digest;
    std::string signature = nv::base64::Encode(*nv::crypto::Ed25519Sign(key->get(), *canon));
    std::string path = dir + "/bundle-" + row.label + ".json";
    if (!nv::WriteFileInPlace(path, doc, 0644)) return 1;
    row.size_mb = static_cast<double>(doc.size()) / (1 << 20);
    std::string().swap(doc);
    canon = std::string();

    row.in_process = MeasureOurs(path, version, signature, pub, tiny_signature);
    if (!row.in_process.ok) {
      fprintf(stderr, "verification failed for %s\n", row.label.c_str());
      return 1;
    }
    // Whole processes, alternating so that a busy machine weighs on every
    // side alike.
    for (int r = 0; r < rounds; ++r) {
      row.ours.Add(RunPipeline({{hasher, path}}));
      if (!baseline.empty()) row.base.Add(RunPipeline({{baseline, path}}));
      row.jq.Add(RunPipeline({{"jq", "-cS", ".", path}, {"sha256sum"}}));
    }
    if (!row.ours.ok || row.ours.digest != digest) {
      fprintf(stderr, "%s: %s gave %s, want %s\n", row.label.c_str(), hasher.c_str(),
              row.ours.digest.c_str(), digest.c_str());
      status = 1;
    }
    if (!baseline.empty() && (!row.base.ok || row.base.digest != digest)) {
      fprintf(stderr, "%s: baseline %s gave %s, want %s\n", row.label.c_str(), baseline.c_str(),
              row.base.digest.c_str(), digest.c_str());
      status = 1;
    }
    rows.push_back(std::move(row));
    if (keep) {
      fprintf(stderr, "kept %s\n", path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  if (!keep) rmdir(dir.c_str());

  printf("whole process, %d alternating rounds: median ms (best ms), peak RSS MB\n", rounds);
  printf("%-7s %10s %18s %18s %9s %9s %9s", "size", "bytes", "ours", "jq|sha256sum", "speedup",
         "ours MB", "jq MB");
  if (!baseline.empty()) printf(" %18s %9s", "baseline", "vs base");
  printf("\n");
  for (const auto& row : rows) {
    auto cell = [](const Side& s) {
      char b[32];
      snprintf(b, sizeof b, "%.1f (%.1f)", s.Median() * 1e3, s.Best() * 1e3);
      return std::string(b);
    };
    printf("%-7s %10.0f %18s %18s %8.2fx %9.1f %9.1f", row.label.c_str(), row.size_mb * (1 << 20),
           cell(row.ours).c_str(), row.jq.ok ? cell(row.jq).c_str() : "failed",
           row.jq.ok ? row.jq.Median() / row.ours.Median() : 0.0, row.ours.peak_kib / 1024.0,
           row.jq.peak_kib / 1024.0);
    if (!baseline.empty()) {
      printf(" %18s %8.2fx", cell(row.base).c_str(), row.base.Median() / row.ours.Median());
    }
    printf("\n");
  }
  printf(
      "ours: canonical_sha256 FILE (read, canonical form, SHA-256, print); jq: `jq -cS . FILE |\n"
      "sha256sum`; speedup: jq's median over ours. Both sides hash their own canonical form.\n\n");

  printf("in process: bundle::Verify (canonical form, SHA-256, Ed25519), file read excluded\n");
  printf("%-7s %11s %10s %13s %10s %7s\n", "size", "first MB/s", "best MB/s", "ours peak MB",
         "ours +MB", "+/doc");
  for (const auto& row : rows) {
    const OurResult& o = row.in_process;
    double extra_mb = static_cast<double>(o.peak_kib - o.baseline_kib) / 1024;
    printf("%-7s %11.1f %10.1f %13.1f %10.1f %7.2f\n", row.label.c_str(),
           row.size_mb / o.first_seconds, row.size_mb / o.seconds, o.peak_kib / 1024.0, extra_mb,
           extra_mb / row.size_mb);
  }
  printf(
      "first: first of 3 runs in a fresh process; best: best of 3; +MB: peak resident size\n"
      "above the process's size before reading the file (the file's bytes included).\n");
  return status;
}
