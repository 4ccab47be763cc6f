// Throughput and peak memory of bundle verification (canonical JSON, SHA-256,
// Ed25519) on generated bundles of 1, 10 and 50 MB, next to `jq -cS .` on the
// same files in the same run. Each measurement runs in its own child process
// so that its peak resident size (VmHWM) is its own.
//
//   bench_canonicaljson [size_mb...]     (default: 1 10 50)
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

struct JqResult {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

JqResult MeasureJq(const std::string& path) {
  JqResult best;
  best.seconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"jq", "-cS", ".", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    auto start = Clock::now();
    int rc = posix_spawnp(&pid, "jq", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return best;
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return best;
    best.ok = true;
    best.seconds = std::min(best.seconds, s);
    best.peak_kib = std::max(best.peak_kib, ru.ru_maxrss);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
  if (sizes.empty()) sizes = {1, 10, 50};

  char dir_template[] = "/tmp/bench_canonicaljson.XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  std::string dir = dir_template;

  auto key = nv::crypto::GenerateEd25519();
  std::string pub = *nv::crypto::Ed25519RawPublic(key->get());
  std::string tiny_signature = nv::base64::Encode(*nv::crypto::Ed25519Sign(key->get(), "{}"));

  printf("%-6s %10s %11s %10s %10s %9s %9s %13s %10s %7s %11s\n", "size", "bytes", "first MB/s",
         "best MB/s", "jq MB/s", "speedup1", "speedup", "ours peak MB", "ours +MB", "+/doc",
         "jq peak MB");
  for (int mb : sizes) {
    std::string doc = GenerateBundle(static_cast<std::size_t>(mb) << 20);
    auto canon = nv::canonicaljson::CanonicalizeRaw(doc);
    if (!canon) {
      fprintf(stderr, "generated bundle does not canonicalize: %s\n",
              canon.error().message().c_str());
      return 1;
    }
    std::string version = "sha256:" + nv::crypto::Sha256Hex(*canon);
    std::string signature = nv::base64::Encode(*nv::crypto::Ed25519Sign(key->get(), *canon));
    std::string path = dir + "/bundle-" + std::to_string(mb) + "mb.json";
    if (!nv::WriteFileInPlace(path, doc, 0644)) return 1;
    double size_mb = static_cast<double>(doc.size()) / (1 << 20);
    std::string().swap(doc);
    canon = std::string();

    OurResult ours = MeasureOurs(path, version, signature, pub, tiny_signature);
    JqResult jq = MeasureJq(path);
    if (!ours.ok) {
      fprintf(stderr, "verification failed for %d MB\n", mb);
      return 1;
    }
    double ours_mbs = size_mb / ours.seconds;
    double jq_mbs = jq.ok ? size_mb / jq.seconds : 0;
    double extra_mb = static_cast<double>(ours.peak_kib - ours.baseline_kib) / 1024;
    double first_mbs = size_mb / ours.first_seconds;
    printf("%-6s %10.0f %11.1f %10.1f %10.1f %8.1fx %8.1fx %13.1f %10.1f %7.2f %11.1f\n",
           (std::to_string(mb) + "MB").c_str(), size_mb * (1 << 20), first_mbs, ours_mbs, jq_mbs,
           jq.ok ? first_mbs / jq_mbs : 0.0, jq.ok ? ours_mbs / jq_mbs : 0.0,
           ours.peak_kib / 1024.0, extra_mb, extra_mb / size_mb, jq.peak_kib / 1024.0);
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
  printf(
      "ours: CanonicalizeRaw + SHA-256 + Ed25519 verify (bundle::Verify), file read excluded;\n"
      "first: first of 3 runs in a fresh process; best: best of 3; jq: best of 3 whole runs;\n"
      "+MB: peak resident size above the process's size before reading the file (the file's\n"
      "bytes included).\n");
  return 0;
}
