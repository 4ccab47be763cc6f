// The collector against the real logrotate running Debian's stanza for
// nginx's logs (its paths moved into a temporary directory): whatever the
// stanza's form (compress with or without delaycompress, copytruncate,
// plain renames) and however many rotations fall between two reads, with
// the agent running or restarted in between, every record that can still be
// read arrives once, and what can no longer be read is counted and logged.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "base/text.h"
#include "modsecurityaudit/collector.h"
#include "testing/temp_root.h"

namespace nv::modsecurityaudit {
namespace {

using ::testing::HasSubstr;

// /etc/logrotate.d/nginx as Debian's nginx package ships it. Only the paths
// are moved into the test's directory ({dir}), and the reopening of nginx's
// logs (invoke-rc.d nginx rotate) is a stand-in that leaves the host's nginx
// alone.
constexpr std::string_view kDebianNginxStanza = R"({dir}/logs/*.log {
	daily
	missingok
	rotate 14
	compress
	delaycompress
	notifempty
	create 0640 www-data adm
	sharedscripts
	prerotate
		if [ -d {dir}/httpd-prerotate ]; then \
			run-parts {dir}/httpd-prerotate; \
		fi \
	endscript
	postrotate
		touch {dir}/reopened >/dev/null 2>&1
	endscript
}
)";

std::string WithDir(std::string_view line, const std::string& dir) {
  std::string out(line);
  for (std::size_t at = out.find("{dir}"); at != std::string::npos; at = out.find("{dir}", at)) {
    out.replace(at, 5, dir);
  }
  return out;
}

// The stanza with lines left out and others added after its first line.
std::string Stanza(const std::string& dir, const std::vector<std::string>& drop,
                   const std::vector<std::string>& add) {
  std::string out;
  for (std::string_view line : SplitLines(kDebianNginxStanza)) {
    const std::string_view word = TrimSpace(line);
    if (std::find(drop.begin(), drop.end(), word) != drop.end()) continue;
    out += WithDir(line, dir) + "\n";
    if (line.ends_with("{")) {
      for (const auto& a : add) out += "\t" + a + "\n";
    }
  }
  return out;
}

std::string Record(const std::string& id) {
  return R"({"transaction":{"unique_id":")" + id +
         R"(","time_stamp":"Tue Dec 15 11:59:26 2026","request":{"method":"GET","uri":"/x?a=)" +
         std::string(120, 'q') +
         R"("},"response":{"http_code":403},"messages":[{"message":"m","details":{"ruleId":"1"}}]}})"
         "\n";
}

constexpr std::size_t kRound = 3;

struct Form {
  const char* name;
  std::vector<std::string> drop, add;
};

const Form kForms[] = {
    {"Debian's stanza (compress, delaycompress)", {}, {}},
    {"compress without delaycompress", {"delaycompress"}, {}},
    {"copytruncate with compress, no delaycompress",
     {"delaycompress", "create 0640 www-data adm"},
     {"copytruncate"}},
    {"plain renames", {"compress", "delaycompress"}, {}},
};

class LogrotateRun {
 public:
  LogrotateRun(const Form& form, bool restart) : restart_(restart) {
    EXPECT_TRUE(MkdirAll(dir_.Sub("logs"), 0755));
    conf_ = dir_.Write("logrotate.conf", Stanza(dir_.path(), form.drop, form.add), 0644);
    log_ = dir_.Sub("logs/modsec_audit.log");
    EXPECT_TRUE(WriteFileInPlace(log_, "", 0640));
    c_ = Make();
    Read();  // the first read only notes where the log ends
  }

  // A round of records by the log's name, as a writer that opens it for each.
  void Write() {
    std::ofstream f(log_, std::ios::app | std::ios::binary);
    for (std::size_t i = 0; i < kRound; ++i) {
      const std::string id = "r" + std::to_string(written_.size());
      f << Record(id);
      written_.push_back(id);
    }
  }
  void Rotate() {
    exec::Output out = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                 {.argv = {"logrotate", "-f", "-s", dir_.Sub("state"), conf_}});
    ASSERT_TRUE(out.ok()) << out.out;
  }
  void Read() {
    if (restart_) c_ = Make();
    auto n = c_->ReadNew();
    EXPECT_TRUE(n.has_value()) << n.error().message();
  }
  // A round read, then a round and a rotation twice: two rotations fall
  // between this read and the next.
  void TwoRotationsAfterARead() {
    Write();
    Read();
    for (int i = 0; i < 2; ++i) {
      Write();
      Rotate();
    }
  }
  std::string Path(const std::string& suffix) const { return log_ + suffix; }

  std::vector<std::string> Spooled() const {
    std::vector<std::string> ids;
    for (const auto& e : c_->Peek(0).value_or(std::vector<Event>{})) ids.push_back(e.TransactionID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The records written, but for those of the given rounds.
  std::vector<std::string> WrittenBut(const std::set<std::size_t>& rounds) const {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < written_.size(); ++i) {
      if (!rounds.contains(i / kRound)) ids.push_back(written_[i]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::uint64_t Lost() const { return c_->Stats.ParseErrors; }
  const std::vector<std::string>& Logged() const { return lines_; }

 private:
  std::unique_ptr<Collector> Make() {
    auto c = std::make_unique<Collector>(clock_, DiskWriter());
    c->LogPath = log_;
    c->CheckpointPath = dir_.Sub("var/checkpoint.json");
    c->Spool.Dir = dir_.Sub("var/spool");
    c->Log = &logger_;
    // Stats of a new agent object start at zero: the losses are summed.
    if (c_) c->Stats.ParseErrors = c_->Stats.ParseErrors;
    return c;
  }

  nv::testing::TempDir dir_;
  ManualClock clock_;
  bool restart_;
  std::string conf_, log_;
  std::vector<std::string> written_;
  std::vector<std::string> lines_;
  Logger logger_{"", [this](std::string_view l) { lines_.emplace_back(l); }};
  std::unique_ptr<Collector> c_;
};

bool CanRun(std::string* why) {
  if (!exec::LookPath("logrotate")) {
    *why = "logrotate is not installed";
  } else if (::geteuid() != 0) {
    *why = "logrotate's create needs root";
  } else if (::getpwnam("www-data") == nullptr || ::getgrnam("adm") == nullptr) {
    *why = "no www-data user or adm group";
  } else {
    return true;
  }
  return false;
}

// Two rotations between two reads, then one: nothing lost.
TEST(AuditLogrotate, EveryFormRunningOrRestartedLosesNothing) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  for (const Form& form : kForms) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(form.name) + (restart ? ", agent restarted" : ", agent running"));
      LogrotateRun run(form, restart);
      run.TwoRotationsAfterARead();
      run.Write();
      run.Read();
      run.Write();
      run.Rotate();
      run.Write();
      run.Read();
      EXPECT_EQ(run.Spooled(), run.WrittenBut({}));
      EXPECT_EQ(run.Lost(), 0u);
      EXPECT_EQ(run.Logged(), std::vector<std::string>{});
    }
  }
}

// Generations removed or damaged before they were read: the rest arrives,
// and each loss is counted and logged.
TEST(AuditLogrotate, WhatCannotBeReadIsCountedAndLogged) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const Form& form;
    bool restart;
    // Between the second rotation and the read; the log's name is given.
    std::function<void(LogrotateRun&)> damage;
    std::set<std::size_t> lost_rounds;
    std::uint64_t lost;
    std::string logged;
  };
  const Form& debian = kForms[0];
  const Form& compress = kForms[1];
  auto remove = [](const char* suffix) {
    return [suffix](LogrotateRun& r) { ASSERT_EQ(::unlink(r.Path(suffix).c_str()), 0); };
  };
  const std::vector<Case> cases = {
      {"the middle generation removed",
       debian,
       true,
       remove(".1"),
       {2},
       1,
       "modsec_audit.log.1 is missing (removed before it was read)"},
      {"the middle generation removed, agent running",
       debian,
       false,
       remove(".1"),
       {2},
       1,
       "modsec_audit.log.1 is missing (removed before it was read)"},
      {"the generation the checkpoint names removed",
       debian,
       true,
       remove(".2.gz"),
       {1},
       1,
       "read up to offset"},
      // The running agent holds it open: nothing is lost.
      {"the generation the checkpoint names removed, agent running",
       debian,
       false,
       remove(".2.gz"),
       {},
       0,
       ""},
      {"a compressed generation cut short",
       compress,
       true,
       [](LogrotateRun& r) {
         const std::string gz = r.Path(".1.gz");
         auto bytes = ReadFile(gz).value_or("");
         ASSERT_EQ(::truncate(gz.c_str(), static_cast<off_t>(bytes.size() * 3 / 4)), 0);
       },
       {},
       1,
       "modsec_audit.log.1.gz: unexpected end of compressed data"},
      {"a generation compressed by another program",
       compress,
       true,
       [](LogrotateRun& r) {
         ASSERT_EQ(::rename(r.Path(".1.gz").c_str(), r.Path(".1.xz").c_str()), 0);
       },
       {2},
       1,
       "modsec_audit.log.1.xz cannot be read (compressed as .xz"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogrotateRun run(tc.form, tc.restart);
    run.TwoRotationsAfterARead();
    tc.damage(run);
    run.Write();
    run.Read();
    std::vector<std::string> got = run.Spooled();
    if (tc.lost_rounds.empty() && tc.lost > 0) {
      // Cut inside a round: what was before the cut arrives.
      for (const auto& id : got) EXPECT_THAT(run.WrittenBut({}), ::testing::Contains(id));
      EXPECT_LT(got.size(), run.WrittenBut({}).size());
    } else {
      EXPECT_EQ(got, run.WrittenBut(tc.lost_rounds));
    }
    EXPECT_EQ(run.Lost(), tc.lost);
    if (tc.logged.empty()) {
      EXPECT_EQ(run.Logged(), std::vector<std::string>{});
    } else {
      ASSERT_EQ(run.Logged().size(), tc.lost);
      EXPECT_THAT(run.Logged()[0], HasSubstr("modsecurity audit records lost: "));
      EXPECT_THAT(run.Logged()[0], HasSubstr(tc.logged));
    }
  }
}

}  // namespace
}  // namespace nv::modsecurityaudit
