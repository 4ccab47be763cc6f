// Usage: bench_webstats_ingest [lines] [work dir]
//
// Generates one log in the JSON format and the same requests in the combined
// format, then, each in a child process pinned to one CPU (the first the
// run may use: taskset -c N picks it):
//   - the engine over the JSON log and over the combined log, from the first
//     line to the last, then every implemented panel resolved for 24h and one
//     runtime snapshot cycle written;
//   - simdjson on-demand touching every member of every JSON line;
//   - goaccess over the combined log writing its JSON report;
//   - the engine and goaccess again over a combined log of skewed traffic
//     (see Profile);
//   - the engine over both combined logs once more, its clock then moved past
//     the live window and one pass made without a line: the resident set
//     left.
//   - the parser alone and simdjson alone over the same lines held in memory
//     (best of five passes each); simdjson also reading every value and
//     building a DOM, for reference.
// Prints lines per second and peak RSS of each, and the ratios; the two
// ratios with goals come from pairs run in turn (see Paired).
//
// bench_webstats_ingest LINES DIR PART runs one part (simdjson, parser-json,
// parser-auto, front-json, front-auto, engine-json, engine-auto, and
// engine-panels: each panel's query timed; engine-skewed: engine-auto over
// the skewed traffic; engine-quiet: the resident set once quiet) in this
// process over the logs an earlier full run left in DIR (the engine parts
// write fresh ones), for a profiler.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "webstats/engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pins to the first CPU this process may run on: CPU 0 unless the run was
// started pinned elsewhere (taskset -c N), so that a quiet CPU can be chosen
// on a busy machine.
void PinToOneCPU() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cpu = 0;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    if (cpu == CPU_SETSIZE) cpu = 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

struct Measure {
  double seconds = 0;
  long max_rss_kb = 0;
  int64_t extra = 0;  // the engine's own memory estimate
  bool ok = false;
};

// Runs fn in a child pinned to one CPU; the child writes its time and figure
// to a pipe.
template <typename F>
Measure InChild(F fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    PinToOneCPU();
    auto start = Clock::now();
    int64_t extra = fn();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    char buf[128];
    int n = std::snprintf(buf, sizeof(buf), "%.9f %lld", secs, static_cast<long long>(extra));
    (void)!write(p[1], buf, static_cast<size_t>(n));
    _exit(extra < 0 ? 1 : 0);
  }
  close(p[1]);
  char buf[128] = {};
  ssize_t n = read(p[0], buf, sizeof(buf) - 1);
  close(p[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  long long extra = 0;
  if (n > 0 && std::sscanf(buf, "%lf %lld", &m.seconds, &extra) == 2)
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.extra = extra;
  m.max_rss_kb = ru.ru_maxrss;
  return m;
}

Measure RunProgram(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    PinToOneCPU();
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.max_rss_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// goaccess over a combined log, writing its JSON report to out.
Measure RunGoaccess(const std::string& log, const std::string& out) {
  return RunProgram({"goaccess", log, "--log-format=COMBINED", "--no-global-config", "-o", out});
}

// A shared machine's speed can change by half within a minute, and a ratio
// whose two sides ran a minute apart measures that as much as the code. The
// goal ratios are therefore taken from pairs run back to back, the order
// alternating from pair to pair, and reported as the median pair with the
// range of all of them.
constexpr int kPairs = 5;

struct PairedRatio {
  double median = 0;
  double low = 0;
  double high = 0;
  bool ok = false;
};

// ratio(a, b) of each pair, a and b each measured once per pair.
template <typename A, typename B, typename R>
PairedRatio Paired(A a, B b, R ratio) {
  std::vector<double> rs;
  for (int i = 0; i < kPairs; ++i) {
    Measure ma, mb;
    if (i % 2 == 0) {
      ma = a();
      mb = b();
    } else {
      mb = b();
      ma = a();
    }
    if (!ma.ok || !mb.ok) return {};
    rs.push_back(ratio(ma, mb));
  }
  std::sort(rs.begin(), rs.end());
  return PairedRatio{rs[rs.size() / 2], rs.front(), rs.back(), true};
}

void PrintPaired(const char* what, const PairedRatio& r, const char* goal) {
  if (!r.ok) {
    std::printf("%s: a run failed\n", what);
    return;
  }
  std::printf("%s = %.2f, median of %d pairs in turn (range %.2f-%.2f) (goal %s)\n", what, r.median,
              kPairs, r.low, r.high, goal);
}

struct Generated {
  std::string json_path, combined_path;
  int64_t json_bytes = 0, combined_bytes = 0;
};

// Two shapes of traffic. "uniform": every request from a new address for
// any of 160,000 pages, the worst case for every per-key counter. "skewed":
// page, visitor and referrer popularity follow Zipf laws (20,000 visitors,
// each keeping one address and one browser; 5,000 pages), as real sites see.
enum class Profile { kUniform, kSkewed };

// Draws from a Zipf law over n ranks with exponent s.
class Zipf {
 public:
  Zipf(std::size_t n, double s) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / std::pow(static_cast<double>(i + 1), s);
    dist_ = std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }
  std::size_t operator()(std::mt19937_64& rng) { return dist_(rng); }

 private:
  std::discrete_distribution<std::size_t> dist_;
};

Generated Generate(const std::string& dir, int64_t lines, Profile profile = Profile::kUniform) {
  Generated g;
  std::string suffix = profile == Profile::kSkewed ? ".skewed" : "";
  g.json_path = dir + "/access.json" + suffix + ".log";
  g.combined_path = dir + "/access.combined" + suffix + ".log";
  std::ofstream js(g.json_path, std::ios::trunc), cb(g.combined_path, std::ios::trunc);
  std::mt19937_64 rng(42);
  const char* uas[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.1.2",
  };
  const char* exts[] = {"", ".css", ".js", ".png", "", "", ".html", ".php"};
  const int statuses[] = {200, 200, 200, 200, 304, 301, 404, 500};
  Zipf pages(5000, 1.1), visitors(20000, 1.0), referrers(30, 1.2);
  // A busy node: 1000 requests a second, ending now.
  auto now = std::chrono::system_clock::now();
  auto span = std::chrono::milliseconds(lines);
  auto start = now - span;
  auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(span) / lines;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int64_t i = 0; i < lines; ++i) {
    auto t = start + step * i;
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char iso[40], clf[40];
    std::snprintf(iso, sizeof(iso), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(clf, sizeof(clf), "%02d/%s/%04d:%02d:%02d:%02d +0000", tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    uint64_t r = rng();
    // Uniform: every field from the bits of one draw. Skewed: the visitor
    // decides the address and the browser, the page its own draw, the
    // referrer another; the rest still comes from the draw.
    uint64_t who = r, page = (r >> 32) % 40 + 40 * ((r >> 40) % 500), ext = (r >> 50) % 8;
    uint64_t ref_site = (r >> 36) % 30;
    if (profile == Profile::kSkewed) {
      who = (visitors(rng) + 1) * 0x9e3779b97f4a7c15ULL;
      uint64_t p = pages(rng);
      page = p;
      ext = (p * 0x2545f4914f6cdd1dULL >> 40) % 8;  // one extension per page
      ref_site = referrers(rng);
    }
    std::string ip = fmt::format("{}.{}.{}.{}", 10 + who % 200, (who >> 8) % 256, (who >> 16) % 64,
                                 (who >> 24) % 250 + 1);
    std::string uri = fmt::format("/section{}/page{}{}", page % 40, page / 40 % 500, exts[ext]);
    if ((r >> 54) % 10 == 0) uri += fmt::format("?utm_campaign=c{}", (r >> 56) % 9);
    int status = statuses[(r >> 58) % 8];
    int64_t bytes = static_cast<int64_t>((r >> 20) % 50000);
    const char* ua = uas[(who >> 44) % 6];
    std::string ref = (r >> 46) % 3 == 0
                          ? fmt::format("https://ref{}.example/p{}", ref_site, (r >> 12) % 9)
                          : "-";
    js << "{\"ts\":\"" << iso << "\",\"app_id\":\"site1\",\"request_id\":\"" << std::hex << r
       << std::dec << "\",\"host\":\"shop" << (r % 5) << ".example\",\"remote_addr\":\"" << ip
       << "\",\"method\":\"GET\",\"uri\":\"" << uri << "\",\"status\":" << status
       << ",\"bytes\":" << bytes << ",\"request_time\":\"0.0" << (r % 90 + 10)
       << "\",\"ssl_protocol\":\"TLSv1.3\",\"http_user_agent\":\"" << ua << "\",\"http_referer\":\""
       << ref
       << "\",\"remote_user\":\"-\",\"ssl_cipher\":\"TLS_AES_128_GCM_SHA256\",\"upstream_cache_"
          "status\":\"-\","
          "\"sent_http_content_type\":\"text/html\",\"server_protocol\":\"HTTP/2.0\"}\n";
    cb << ip << " - - [" << clf << "] \"GET " << uri << " HTTP/2.0\" " << status << " " << bytes
       << " \"" << ref << "\" \"" << ua << "\"\n";
  }
  js.close();
  cb.close();
  struct stat st {};
  stat(g.json_path.c_str(), &st);
  g.json_bytes = st.st_size;
  stat(g.combined_path.c_str(), &st);
  g.combined_bytes = st.st_size;
  return g;
}

// The resident set now, in KiB.
int64_t CurrentRSSKiB() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// after_quiet: the engine's clock stands still during the run and then moves
// past the live window; one more pass finds no line. Returns the resident
// set after that pass (KiB) instead of the memory estimate.
int64_t RunEngine(const std::string& log, const std::string& mode, const std::string& dir,
                  int64_t lines, bool per_panel = false, bool after_quiet = false) {
  nv::Logger quiet("", [](std::string_view) {});
  nv::ManualClock clock(std::chrono::system_clock::now());
  nv::webstats::Options o;
  o.LogPaths = {log};
  o.ParseMode = mode;
  o.ReplayExisting = true;
  o.MaxLinesPerCycle = 1000000000;
  o.CheckpointEnabled = false;
  o.LogCheckpointPath = dir + "/reader-" + mode + ".json";
  o.RuntimeDir = dir + "/run-" + mode;
  o.Logger = &quiet;
  o.Files = &nv::DiskWriter();
  ::unlink(o.LogCheckpointPath.c_str());
  const nv::Clock& engine_clock =
      after_quiet ? static_cast<const nv::Clock&>(clock) : nv::WallClock();
  auto e = nv::webstats::New(engine_clock, o);
  int64_t parsed = 0;
  auto t0 = Clock::now();
  for (;;) {
    auto st = e->IngestOnce(nv::Context::Background());
    parsed += st.Parsed;
    if (st.Lines == 0) break;
  }
  auto t1 = Clock::now();
  for (const auto& panel : nv::webstats::ImplementedPanels()) {
    nv::webstats::Query q;
    q.Panel = panel;
    q.Window = "24h";
    if (!e->Resolve(nv::Context::Background(), q)) return -1;
  }
  if (per_panel) {
    // What each panel costs over the windows a snapshot covers.
    for (const char* window : {"live", "24h"}) {
      for (const auto& panel : nv::webstats::ImplementedPanels()) {
        nv::webstats::Query q;
        q.Panel = panel;
        q.Window = window;
        auto p0 = Clock::now();
        if (!e->Resolve(nv::Context::Background(), q)) return -1;
        std::fprintf(stderr, "    %s %s: %.1f ms\n", window, panel.c_str(),
                     std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      }
    }
  }
  auto t2 = Clock::now();
  e->writeRuntimeSnapshots();
  auto t3 = Clock::now();
  std::fprintf(stderr,
               "  engine (%s): ingest %.3f s (%.0f lines/s), queries %.3f s, snapshot %.3f s\n",
               mode.c_str(), std::chrono::duration<double>(t1 - t0).count(),
               static_cast<double>(lines) / std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count(),
               std::chrono::duration<double>(t3 - t2).count());
  if (parsed != lines) {
    std::fprintf(stderr, "engine (%s) parsed %lld of %lld lines\n", mode.c_str(),
                 static_cast<long long>(parsed), static_cast<long long>(lines));
    return -1;
  }
  if (after_quiet) {
    int64_t busy = CurrentRSSKiB();
    clock.Advance(std::chrono::minutes(6));
    if (e->IngestOnce(nv::Context::Background()).Lines != 0) return -1;
    int64_t rss = CurrentRSSKiB();
    std::fprintf(stderr, "  engine (%s): RSS %.1f MB after the run, %.1f MB once quiet\n",
                 mode.c_str(), static_cast<double>(busy) / 1024, static_cast<double>(rss) / 1024);
    return rss;
  }
  return e->Health().RingsMemoryBytes;
}

// The front of the pipeline alone: reader, parser and enrichment, without
// the rings.
int64_t RunFront(const std::string& log, const std::string& mode, const std::string& dir) {
  nv::webstats::Reader reader(nv::WallClock(), nv::DiskWriter());
  reader.CheckpointPath = dir + "/reader-front.json";
  reader.StartAtBeginning = true;
  reader.MaxLinesPerCycle = 1000000000;
  ::unlink(reader.CheckpointPath.c_str());
  nv::webstats::Parser parser = nv::webstats::NewParser(mode, false);
  nv::webstats::Record rec;
  int64_t n = 0, lines = 0;
  for (;;) {
    nv::webstats::ReadStats st = reader.Read({log}, [&](std::string_view line, const std::string&) {
      if (parser.ParseLineInto(line, &rec)) {
        nv::webstats::Observation o = nv::webstats::BuildObservation(rec, nullptr);
        n += o.hour >= 0;
      }
    });
    (void)reader.Save();  // as the engine does after every pass
    lines += st.Lines;
    if (st.Lines == 0) break;
  }
  return n == lines ? n : -1;
}

std::vector<std::string> LoadLines(const std::string& log, std::size_t padding) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    line.append(padding, '\0');
    lines.push_back(line);
  }
  return lines;
}

// Runs one pass over n lines `rounds` times; the best pass's lines per
// second (a busy machine only ever makes a pass slower), -1 on a failure.
template <typename Pass>
int64_t BestRate(std::size_t n, int rounds, Pass pass) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!pass()) return -1;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (secs > 0) best = std::max(best, static_cast<double>(n) / secs);
  }
  return static_cast<int64_t>(best);
}

// The parser alone over lines already in memory: lines per second.
int64_t RunParser(const std::string& log, const std::string& mode, int rounds) {
  std::vector<std::string> lines = LoadLines(log, 0);
  nv::webstats::Parser parser = nv::webstats::NewParser(mode, false);
  nv::webstats::Record rec;
  int64_t rate = BestRate(lines.size(), rounds, [&] {
    std::size_t ok = 0;
    for (const auto& l : lines) ok += parser.ParseLineInto(l, &rec) ? 1 : 0;
    return ok == lines.size();
  });
  std::fprintf(stderr, "  parser alone (%s), lines in memory: %lld lines/s\n", mode.c_str(),
               static_cast<long long>(rate));
  return rate;
}

// simdjson over the same lines in memory (already padded, so it copies
// nothing): lines per second. The goal's measure is the on-demand walk
// touching every member's raw token; for reference, the same walk reading
// every value (strings unescaped, numbers converted) and a DOM parse.
enum class SimdjsonPass { kRawTokens, kValues, kDom };

int64_t RunSimdjsonInMemory(const std::string& log, int rounds,
                            SimdjsonPass pass = SimdjsonPass::kRawTokens) {
  std::vector<std::string> lines = LoadLines(log, simdjson::SIMDJSON_PADDING);
  simdjson::ondemand::parser parser;
  simdjson::dom::parser dom;
  int64_t members = 0;
  auto walk = [&](const std::string& l) {
    std::size_t len = l.size() - simdjson::SIMDJSON_PADDING;
    if (pass == SimdjsonPass::kDom) {
      simdjson::dom::object obj;
      if (dom.parse(l.data(), len, false).get(obj)) return false;
      members += static_cast<int64_t>(obj.size());
      return true;
    }
    simdjson::ondemand::document doc;
    if (parser.iterate(l.data(), len, l.size()).get(doc)) return false;
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) return false;
    for (auto f : obj) {
      simdjson::ondemand::field field;
      if (std::move(f).get(field)) return false;
      simdjson::ondemand::value v = field.value();
      if (pass == SimdjsonPass::kRawTokens) {
        members += static_cast<int64_t>(v.raw_json_token().size() > 0);
        continue;
      }
      simdjson::ondemand::json_type type;
      if (v.type().get(type)) return false;
      std::string_view text;
      double number = 0;
      if (type == simdjson::ondemand::json_type::string) {
        if (v.get_string().get(text)) return false;
      } else if (type == simdjson::ondemand::json_type::number) {
        if (v.get_double().get(number)) return false;
      }
      members += static_cast<int64_t>(!text.empty() || number != 0);
    }
    return true;
  };
  int64_t rate = BestRate(lines.size(), rounds, [&] {
    for (const auto& l : lines) {
      if (!walk(l)) return false;
    }
    return true;
  });
  static const char* const kNames[] = {"raw tokens", "every value", "DOM"};
  std::fprintf(stderr, "  simdjson alone (%s), lines in memory: %lld lines/s (%lld members)\n",
               kNames[static_cast<int>(pass)], static_cast<long long>(rate),
               static_cast<long long>(members));
  return rate;
}

int64_t RunSimdjson(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  simdjson::ondemand::parser parser;
  std::string buf;
  int64_t members = 0;
  while (std::getline(in, line)) {
    buf.assign(line);
    buf.resize(line.size() + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document doc;
    if (parser.iterate(buf.data(), line.size(), buf.size()).get(doc)) return -1;
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) return -1;
    for (auto f : obj) {
      simdjson::ondemand::field field;
      if (std::move(f).get(field)) return -1;
      std::string_view raw = field.value().raw_json_token();
      members += static_cast<int64_t>(raw.size() > 0);
    }
  }
  return members;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t lines = argc > 1 ? std::atoll(argv[1]) : 500000;
  std::string dir = argc > 2 ? argv[2] : "/tmp/bench_webstats_ingest";
  ::mkdir(dir.c_str(), 0755);
  // A third argument runs one part in this process, without children or
  // comparison, over the logs a previous run left in the work dir: for
  // profilers.
  if (argc > 3) {
    std::string part = argv[3];
    std::string json_log = dir + "/access.json.log", combined_log = dir + "/access.combined.log";
    // The engine's windows end now: its parts need logs that do too.
    if (part.starts_with("engine")) {
      if (part == "engine-skewed") {
        combined_log = Generate(dir, lines, Profile::kSkewed).combined_path;
      } else {
        Generate(dir, lines);
      }
    }
    int64_t r = -1;
    // Enough passes for a profile of some seconds.
    int rounds = static_cast<int>(std::max<int64_t>(20, 4000000 / std::max<int64_t>(lines, 1)));
    if (part == "simdjson") r = RunSimdjsonInMemory(json_log, rounds);
    if (part == "parser-json") r = RunParser(json_log, "json", rounds);
    if (part == "parser-auto") r = RunParser(combined_log, "auto", rounds);
    auto start = Clock::now();
    if (part == "front-json") r = RunFront(json_log, "json", dir);
    if (part == "front-auto") r = RunFront(combined_log, "auto", dir);
    if (part.starts_with("front"))
      std::fprintf(
          stderr, "  %s: %.0f lines/s\n", part.c_str(),
          static_cast<double>(r) / std::chrono::duration<double>(Clock::now() - start).count());
    if (part == "engine-json") r = RunEngine(json_log, "json", dir, lines);
    if (part == "engine-auto" || part == "engine-skewed")
      r = RunEngine(combined_log, "auto", dir, lines);
    if (part == "engine-panels") r = RunEngine(combined_log, "auto", dir, lines, true);
    if (part == "engine-quiet") r = RunEngine(combined_log, "auto", dir, lines, false, true);
    if (r < 0) std::fprintf(stderr, "%s failed or unknown\n", part.c_str());
    return r < 0 ? 1 : 0;
  }
  std::printf("generating %lld lines in %s\n", static_cast<long long>(lines), dir.c_str());
  Generated g = Generate(dir, lines);
  // Page the files in once so that every run reads from the cache.
  RunProgram({"cat", g.json_path, g.combined_path});

  Measure sj = InChild([&] { return RunSimdjson(g.json_path); });
  Measure sj_mem = InChild([&] { return RunSimdjsonInMemory(g.json_path, 5); });
  Measure sj_values =
      InChild([&] { return RunSimdjsonInMemory(g.json_path, 5, SimdjsonPass::kValues); });
  Measure sj_dom = InChild([&] { return RunSimdjsonInMemory(g.json_path, 5, SimdjsonPass::kDom); });
  Measure pj_mem = InChild([&] { return RunParser(g.json_path, "json", 5); });
  Measure pc_mem = InChild([&] { return RunParser(g.combined_path, "auto", 5); });
  Measure fj = InChild([&] { return RunFront(g.json_path, "json", dir); });
  Measure fc = InChild([&] { return RunFront(g.combined_path, "auto", dir); });
  Measure ej = InChild([&] { return RunEngine(g.json_path, "json", dir, lines); });
  Measure ec = InChild([&] { return RunEngine(g.combined_path, "auto", dir, lines); });
  Measure ga = RunGoaccess(g.combined_path, dir + "/goaccess.json");
  // The same comparison over skewed traffic.
  Generated gs = Generate(dir, lines, Profile::kSkewed);
  RunProgram({"cat", gs.combined_path});
  Measure ecs = InChild([&] { return RunEngine(gs.combined_path, "auto", dir, lines); });
  Measure gas = RunGoaccess(gs.combined_path, dir + "/goaccess-skewed.json");
  // What the engine keeps once its live window has passed without a line.
  Measure ecq = InChild(
      [&] { return RunEngine(g.combined_path, "auto", dir, lines, false, true); });
  Measure ecsq = InChild(
      [&] { return RunEngine(gs.combined_path, "auto", dir, lines, false, true); });

  auto lps = [&](const Measure& m) {
    return m.seconds > 0 ? static_cast<double>(lines) / m.seconds : 0;
  };
  PairedRatio parser_ratio = Paired(
      [&] { return InChild([&] { return RunParser(g.json_path, "json", 5); }); },
      [&] { return InChild([&] { return RunSimdjsonInMemory(g.json_path, 5); }); },
      [](const Measure& parser, const Measure& sj) {
        return sj.extra > 0 ? static_cast<double>(parser.extra) / static_cast<double>(sj.extra) : 0;
      });
  PairedRatio engine_ratio = Paired(
      [&] { return InChild([&] { return RunEngine(g.combined_path, "auto", dir, lines); }); },
      [&] { return RunGoaccess(g.combined_path, dir + "/goaccess.json"); },
      [&](const Measure& engine, const Measure& goaccess) {
        return lps(goaccess) > 0 ? lps(engine) / lps(goaccess) : 0;
      });
  std::printf("%-28s %10s %14s %12s %s\n", "run", "seconds", "lines/s", "peak RSS MB", "ok");
  auto row = [&](const char* name, const Measure& m) {
    std::printf("%-28s %10.3f %14.0f %12.1f %s\n", name, m.seconds, lps(m), m.max_rss_kb / 1024.0,
                m.ok ? "yes" : "NO");
  };
  row("simdjson on-demand (JSON)", sj);
  row("reader+parser+enrich, JSON", fj);
  row("reader+parser+enrich, comb.", fc);
  row("engine, JSON format", ej);
  row("engine, combined format", ec);
  row("goaccess, combined format", ga);
  row("engine, combined, skewed", ecs);
  row("goaccess, combined, skewed", gas);
  std::printf("JSON log %.1f MB, combined log %.1f MB\n", g.json_bytes / 1048576.0,
              g.combined_bytes / 1048576.0);
  std::printf("engine memory estimate: JSON %.1f MB, combined %.1f MB\n", ej.extra / 1048576.0,
              ec.extra / 1048576.0);
  std::printf(
      "in memory (best of 5 passes): simdjson alone %lld lines/s, parser alone JSON %lld "
      "lines/s, parser alone combined %lld lines/s\n",
      static_cast<long long>(sj_mem.extra), static_cast<long long>(pj_mem.extra),
      static_cast<long long>(pc_mem.extra));
  PrintPaired("parser alone (JSON lines) / simdjson alone (same lines), both in memory",
              parser_ratio, ">= 0.60");
  if (sj_values.ok && sj_dom.ok && sj_values.extra > 0 && sj_dom.extra > 0)
    std::printf(
        "for reference: simdjson reading every value %lld lines/s, DOM parse %lld lines/s; "
        "parser alone / each = %.2f, %.2f\n",
        static_cast<long long>(sj_values.extra), static_cast<long long>(sj_dom.extra),
        static_cast<double>(pj_mem.extra) / static_cast<double>(sj_values.extra),
        static_cast<double>(pj_mem.extra) / static_cast<double>(sj_dom.extra));
  PrintPaired(
      "whole engine (combined log, from file to snapshot) / goaccess (same log), lines per "
      "second",
      engine_ratio, ">= 5");
  if (gas.ok && lps(gas) > 0)
    std::printf(
        "the same over skewed traffic (Zipf pages, visitors and referrers) = %.2f; peak RSS / "
        "twice the estimate %.2f\n",
        lps(ecs) / lps(gas),
        ecs.extra > 0 ? ecs.max_rss_kb * 1024.0 / (2.0 * static_cast<double>(ecs.extra)) : 0);
  if (ga.ok && lps(ga) > 0)
    std::printf(
        "reader+parser+enrich without the rings (combined log) / goaccess, lines per second = "
        "%.2f\n",
        lps(fc) / lps(ga));
  if (sj.ok && lps(sj) > 0)
    std::printf(
        "reader+parser+enrich (JSON log) / simdjson reading the same file, lines per second = "
        "%.2f\n",
        lps(fj) / lps(sj));
  if (ej.extra > 0)
    std::printf("peak RSS / twice the estimate: JSON %.2f, combined %.2f (goal <= 1)\n",
                ej.max_rss_kb * 1024.0 / (2.0 * static_cast<double>(ej.extra)),
                ec.max_rss_kb * 1024.0 / (2.0 * static_cast<double>(ec.extra)));
  std::printf("engine / goaccess peak RSS: %.2f; skewed %.2f\n",
              ga.max_rss_kb > 0 ? static_cast<double>(ec.max_rss_kb) / ga.max_rss_kb : 0,
              gas.max_rss_kb > 0 ? static_cast<double>(ecs.max_rss_kb) / gas.max_rss_kb : 0);
  if (ecq.ok && ecsq.ok)
    std::printf(
        "engine RSS once the live window has passed without a line: %.1f MB, skewed %.1f MB\n",
        static_cast<double>(ecq.extra) / 1024, static_cast<double>(ecsq.extra) / 1024);
  return (sj.ok && sj_mem.ok && pj_mem.ok && pc_mem.ok && ej.ok && ec.ok && parser_ratio.ok &&
          engine_ratio.ok)
             ? 0
             : 1;
}
