// Backup and restore of a configuration tree against tar czf / tar xzf of
// the same tree: wall time and peak RSS of each, every run in a child
// process of its own so that its peak is its own.
//
//   bench_backup [files] [total MB] [rounds]   (default 10000 50 3)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "maint/backup.h"

namespace {

// One run's wall time and peak resident size; ok is set only when the child exited normally with
// status 0.
struct Sample {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Runs fn in a forked child; its exit status 0 means success.
Sample InChild(const std::function<int()>& fn) {
  // The clock starts before fork, so the measured time includes the cost of forking and, for
  // Program, of exec.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The child leaves with _exit so that it does not flush stdio buffers copied from the parent a
  // second time.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // wait4 reports the peak of this child alone, which on Linux is in kilobytes.
  s.max_rss_kb = ru.ru_maxrss;
  // A child killed by a signal counts as a failure.
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

// argv is taken by value so the child can pass non-const data() pointers to execvp.
Sample Program(std::vector<std::string> argv) {
  return InChild([&] {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // This is reached only when execvp fails, for example when the program is not on PATH.
    return 127;
  });
}

// Text that looks like configuration: words, numbers and punctuation, so
// gzip has as much to do as on a real tree.
void MakeTree(const std::string& root, int files, std::size_t total) {
  static const char* kWords[] = {"server",   "listen", "location", "proxy_pass", "include",
                                 "upstream", "ssl",    "return",   "header",     "timeout"};
  std::mt19937 rng(42);
  // For example, 50 MB over 10000 files gives 52428800 / 10000 = 5242 bytes per file, and the
  // remainder is dropped.
  const std::size_t per_file = total / static_cast<std::size_t>(files);
  std::string buf;
  for (int i = 0; i < files; ++i) {
    // Files go 100 to a directory, so file 250 lands in d2.
    const std::string dir = root + "/d" + std::to_string(i / 100);
    // The directory is made once, at the first file of its group.
    if (i % 100 == 0) (void)nv::MkdirAll(dir, 0755);
    buf.clear();
    while (buf.size() < per_file) {
      buf += kWords[rng() % 10];
      buf += ' ';
      buf += std::to_string(rng() % 100000);
      // About one token in four ends a line.
      buf += (rng() % 4 == 0) ? ";\n" : " ";
    }
    // This trims the overshoot of the last token so that every file is exactly per_file bytes.
    buf.resize(per_file);
    (void)nv::WriteFileInPlace(dir + "/f" + std::to_string(i) + ".conf", buf, 0644);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this picks the upper middle value, for example index 2 of 4.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  char tmpl[] = "/var/tmp/nv-bench-backup-XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  nv::paths::Paths p{.EtcDir = base + "/etc", .VarDir = base + "/var"};
  // Shifting by 20 turns megabytes into bytes.
  MakeTree(p.EtcDir, files, mb << 20);
  (void)nv::MkdirAll(p.BackupsDir(), 0700);
  const std::string ours = p.BackupsDir() + "/norvale-backup-bench.tar.gz";
  const std::string theirs = base + "/tar.tar.gz";
  const std::string scratch = base + "/scratch";

  std::vector<double> t_ours, t_tar, r_ours, r_tar;
  long rss_ours = 0, rss_tar = 0, rss_rours = 0, rss_rtar = 0;
  for (int i = 0; i < rounds; ++i) {
    Sample a = InChild([&] {
      auto out =
          nv::maint::writeBackupArchive(nv::DiskWriter(), ours, {p.EtcDir}, {p.IdentityDir()});
      return out.error ? 1 : 0;
    });
    // With -C / and the leading slash stripped, tar stores relative names for the same tree it
    // archives.
    Sample b = Program({"tar", "czf", theirs, "-C", "/", p.EtcDir.substr(1)});
    // The tree is removed so that the restore must recreate every file, which is then checked
    // against the file count.
    std::filesystem::remove_all(p.EtcDir);
    Sample c = InChild([&] {
      auto out = nv::maint::extractBackupArchive(nv::DiskWriter(), ours, p);
      return out.error || out.restored.size() != static_cast<std::size_t>(files) ? 1 : 0;
    });
    // Scratch is emptied each round so tar xzf always extracts into an empty directory.
    std::filesystem::remove_all(scratch);
    (void)nv::MkdirAll(scratch, 0755);
    Sample d = Program({"tar", "xzf", theirs, "-C", scratch});
    // A single failed run stops the benchmark with status 1.
    if (!a.ok || !b.ok || !c.ok || !d.ok) {
      std::fprintf(stderr, "a run failed: backup %d tar czf %d restore %d tar xzf %d\n", a.ok, b.ok,
                   c.ok, d.ok);
      return 1;
    }
    t_ours.push_back(a.seconds);
    t_tar.push_back(b.seconds);
    r_ours.push_back(c.seconds);
    r_tar.push_back(d.seconds);
    // Times are reported as medians across rounds, and memory as the peak across rounds.
    rss_ours = std::max(rss_ours, a.max_rss_kb);
    rss_tar = std::max(rss_tar, b.max_rss_kb);
    rss_rours = std::max(rss_rours, c.max_rss_kb);
    rss_rtar = std::max(rss_rtar, d.max_rss_kb);
  }
  struct stat st {};
  ::stat(ours.c_str(), &st);
  std::printf("tree: %d files, %zu MB; archive %lld bytes; %d rounds (median time, max RSS)\n",
              files, mb, static_cast<long long>(st.st_size), rounds);
  std::printf("backup   %.3f s  %ld KB   | tar czf %.3f s  %ld KB  | ratio %.2f\n", Median(t_ours),
              rss_ours, Median(t_tar), rss_tar, Median(t_ours) / Median(t_tar));
  std::printf("restore  %.3f s  %ld KB   | tar xzf %.3f s  %ld KB  | ratio %.2f\n", Median(r_ours),
              rss_rours, Median(r_tar), rss_rtar, Median(r_ours) / Median(r_tar));
  std::filesystem::remove_all(base);
  return 0;
}
