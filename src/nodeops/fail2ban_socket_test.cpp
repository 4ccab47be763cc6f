#include "nodeops/fail2ban_socket.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "fail2banjails/status.h"
#include "nodeops/sections.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Pickles written by Python 3.11's pickle.dumps at the protocol the server
// uses (5).
TEST(Fail2banPickle, DecodesWhatTheServerWrites) {
  struct Case {
    std::string name, hex;
    Json want;
  } cases[] = {
      {"status",
       "80059535000000000000005d94284b005d94288c0e4e756d626572206f66206a61696c944b0286948c094a616"
       "96c206c697374948c04612c206294869465652e",
       Json::parse(R"([0,[["Number of jail",2],["Jail list","a, b"]]])")},
      {"a jail with addresses wrapped in str(), the second through the memo",
       "800595ea000000000000005d94284b005d94288c0646696c746572945d94288c1043757272656e746c792066"
       "61696c6564944b0086948c0c546f74616c206661696c6564944b0386948c0946696c65206c697374945d948c"
       "0a2f7661722f6c6f672f61946186946586948c07416374696f6e73945d94288c1043757272656e746c792062"
       "616e6e6564944b0186948c0c546f74616c2062616e6e6564944b0186948c0e42616e6e6564204950206c6973"
       "74945d94288c086275696c74696e73948c037374729493948c093139322e302e322e37948594529468178c0b"
       "323030313a6462383a3a31948594529465869465869465652e",
       Json::parse(R"([0,[["Filter",[["Currently failed",0],["Total failed",3],
           ["File list",["/var/log/a"]]]],["Actions",[["Currently banned",1],["Total banned",1],
           ["Banned IP list",["192.0.2.7","2001:db8::1"]]]]]])")},
      {"scalars, a dict, tuples of one and none",
       "8005952f000000000000007d948c016b945d94284e88894afdffffff8a06000000000001473ff80000000000"
       "004b018594298c02c3a99465732e",
       Json::parse(R"({"k":[null,true,false,-3,1099511627776,1.5,[1],[],"\u00e9"]})")},
  };
  for (const auto& c : cases) {
    auto got = DecodePickle(Unhex(c.hex));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Fail2banPickle, RefusesWhatItCannotRead) {
  const std::string status = Unhex(
      "80059535000000000000005d94284b005d94288c0e4e756d626572206f66206a61696c944b0286948c094a"
      "61696c206c697374948c04612c206294869465652e");
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short", status.substr(0, status.size() / 2)},
      {"no stop", status.substr(0, status.size() - 1)},
      // [0, os.path.join]: a global other than str.
      {"another global",
       Unhex("8005951c000000000000005d94284b008c09706f73697870617468948c046a6f696e949394652e")},
      {"an unknown opcode", Unhex("8005") + "c" + "."},
      {"a text longer than the pickle", Unhex("8005") + "X\xff\xff\xff\x7f" + "ab."},
      {"get of a memo never put", Unhex("8005") + "h\x07."},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodePickle(c.bytes).has_value()) << c.name;
}

// A key that is no text is written out as its JSON text; the server's
// texts need not be UTF-8, and one that is not is replaced in that text
// rather than thrown over.
TEST(Fail2banPickle, AKeyThatIsNoTextIsWrittenOut) {
  struct Case {
    std::string name, pickle, key;
  } cases[] = {
      {"a number", std::string("\x80\x02}K\x07Ns.", 8), "7"},
      {"a tuple of a text that is no UTF-8",
       std::string("\x80\x02}X\x01\x00\x00\x00\xff\x85Ns.", 13), "[\"\xef\xbf\xbd\"]"},
  };
  for (const auto& c : cases) {
    auto got = DecodePickle(c.pickle);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    ASSERT_TRUE(got->is_object()) << c.name;
    EXPECT_TRUE(got->contains(c.key)) << c.name << ": " << got->dump(-1, ' ', true);
  }
}

// Decoding within its budget still takes time: the caller's context ends it.
TEST(Fail2banPickle, DecodingEndsWithItsContext) {
  const std::string nones = "\x80\x02](" + std::string(100'000, 'N') + "e.";
  ASSERT_TRUE(DecodePickle(Context::Background(), nones).has_value());
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  auto got = DecodePickle(ended, nones);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("context canceled"), std::string::npos)
      << got.error().message();
}

// A pickle of depth levels, each a pair holding the level below twice
// through the memo: four bytes a level, two to the depth leaves.
std::string PickleBombF2b(int depth) {
  std::string p = "\x80\x02]\x94";
  for (int k = 1; k <= depth; ++k) {
    p += 'h';
    p += static_cast<char>(k - 1);
    p += "\x86\x94";
  }
  return p + ".";
}

// Dicts keyed by dicts, depth deep: a key that is no text is written out as
// JSON text, and each level's key holds the one below it written out, its
// quotes and backslashes escaped once more, so the innermost key's text
// about doubles at every level while the pickle grows by two bytes.
std::string DictKeyBombF2b(int depth) {
  std::string p = "\x80\x02" + std::string(static_cast<std::size_t>(depth), '}');
  p += std::string(
           "X\x01\x00\x00\x00"
           "a",
           6) +
       "Ns";
  for (int k = 1; k < depth; ++k) p += "Ns";
  return p + ".";
}

// What decoding may build is bounded, whatever the pickle's length: memo
// references count each time they are used, the decoder's own records
// count as they are made, and a bomb a few hundred bytes long stops at the
// default bound instead of filling memory.
TEST(Fail2banPickle, DecodingStopsAtItsBound) {
  const std::string kilo_text = "X" + std::string("\xe8\x03\x00\x00", 4) + std::string(1000, 'a');
  std::string texts = "\x80\x02](" + kilo_text + "\x94";
  for (int i = 0; i < 999; ++i) texts += std::string("h\x00", 2);
  texts += "e.";
  const std::string nones = "\x80\x02](" + std::string(1000, 'N') + "e.";
  // A list holding itself twice: without end once expanded.
  const std::string self = std::string("\x80\x02]\x94(h\x00h\x00", 8) + "e.";
  struct Case {
    std::string name, pickle;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"4096 leaves within a mebibyte", PickleBombF2b(12), 1 << 20, true},
      {"4096 leaves past 64 KiB", PickleBombF2b(12), 64 << 10, false},
      {"a kilobyte text used 1000 times within the default", texts, kFail2banMaxDecoded, true},
      {"a kilobyte text used 1000 times past 256 KiB", texts, 256 << 10, false},
      {"1000 nones within a mebibyte", nones, 1 << 20, true},
      // The values made count before any is built: the list of nones itself
      // decodes to well under this bound.
      {"1000 nones' records past 40 KB", nones, 40'000, false},
      {"a list that holds itself", self, 1 << 20, false},
      {"a 225-byte bomb of 2^55 leaves", PickleBombF2b(55), kFail2banMaxDecoded, false},
      {"dicts keyed by dicts 4 deep within a mebibyte", DictKeyBombF2b(4), 1 << 20, true},
      // 25 levels write a 64 MiB key from a 60-byte pickle; 60 would write
      // an exbibyte.
      {"dicts keyed by dicts 25 deep", DictKeyBombF2b(25), kFail2banMaxDecoded, false},
  };
  for (const auto& c : cases) {
    auto got = DecodePickle(c.pickle, c.limit);
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? got->dump().substr(0, 80) : got.error().message());
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().Is(ErrorCode::kTooLarge) || c.name == "a list that holds itself")
          << c.name << ": " << got.error().message();
    }
  }
}

// Each step of an ask on a socket that takes no part: the server end of a
// socket pair the test holds, or a listener that never accepts.
TEST(Fail2banSocketSteps, EachStepEndsAtItsDeadlineOrCap) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const Context brief = Context::Background().WithTimeout(200ms);

  // Nothing is ever written back: the read ends at the deadline.
  auto silent = ReadFail2banAnswer(brief, ours.get(), "pair");
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().Is(ErrorCode::kTimeout)) << silent.error().message();

  // An answer that never ends is cut at the cap, not read on.
  const std::string flood(4096, 'x');
  ASSERT_TRUE(WriteAll(theirs.get(), flood, "pair"));
  auto big = ReadFail2banAnswer(Context::Background().WithTimeout(30s), ours.get(), "pair", 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrorCode::kTooLarge)) << big.error().message();

  // A whole answer within the cap reads without its end marker.
  UniqueFd a2, b2;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  a2.reset(pair[0]);
  b2.reset(pair[1]);
  ASSERT_TRUE(WriteAll(b2.get(), "abc<F2B_END_COMMAND>", "pair"));
  EXPECT_EQ(ReadFail2banAnswer(Context::Background().WithTimeout(30s), a2.get(), "pair", 20)
                .value_or("?"),
            "abc");

  // A peer that reads nothing: the send fills the socket's buffer and ends
  // at the deadline.
  auto full = SendFail2ban(brief, ours.get(), std::string(8 << 20, 'y'), "pair");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrorCode::kTimeout)) << full.error().message();

  // A cancellation reads as one, not as a server that did not answer.
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = ReadFail2banAnswer(cancelled, a2.get(), "pair");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(ErrorCode::kCancelled)) << stopped.error().message();
}

// A server that accepts nothing with its one-place queue full, as a stopped
// fail2ban-server is: the connect ends at the deadline instead of waiting
// for ever, and goes through once the server takes a connection again.
TEST(Fail2banSocketSteps, ConnectToAFullQueueEndsOrGoesThrough) {
  testing::TempDir dir;
  const std::string path = dir.Sub("s.sock");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::vector<UniqueFd> pending;
  for (int i = 0; i < 2; ++i) {
    auto fd = ConnectFail2ban(Context::Background().WithTimeout(30s), WallClock(), path);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    pending.push_back(std::move(*fd));
  }
  // A blocking connect would never return here: closing the listener is
  // what frees it, after the test has failed.
  auto full = std::async(std::launch::async, [&] {
    return ConnectFail2ban(Context::Background().WithTimeout(300ms), WallClock(), path);
  });
  if (full.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the connect to a full queue did not end at its deadline";
    listener.reset();
  }
  auto got = full.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorCode::kTimeout)) << got.error().message();
  EXPECT_NE(got.error().message().find("connect"), std::string::npos) << got.error().message();

  // Waiting on a clock of the test's: once the connect is seen retrying,
  // the server takes one connection and the next try goes through.
  ManualClock clock;
  auto later = std::async(std::launch::async, [&] {
    return ConnectFail2ban(Context::Background().WithTimeout(30s), clock, path);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1, 30s)) << "the connect never waited to try again";
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  clock.Advance(1s);
  auto through = later.get();
  EXPECT_TRUE(through.has_value()) << through.error().message();
}

TEST(Fail2banPickle, WordsReadBack) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"status"}, {"status", "sshd"}, {std::string(300, 'x')}}) {
    auto back = DecodePickle(EncodePickleWords(words));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Json(words));
  }
}

TEST(Fail2banStatusText, ReadsAsTheClientsText) {
  const std::string overall =
      FormatFail2banStatus(Json::parse(R"([["Number of jail",2],["Jail list","a, b"]])"));
  EXPECT_EQ(overall, "Status\n|- Number of jail:\t2\n`- Jail list:\ta, b\n");
  EXPECT_EQ(fail2banjails::parseFail2banJails(overall), (std::vector<std::string>{"a", "b"}));
  // A value the server wrote as a dict, with a text that is no UTF-8, is
  // written out with the bytes replaced, not thrown over.
  Json odd = Json::array({Json::array({"Odd", Json::object({{"k\xff", 1}})})});
  EXPECT_EQ(FormatFail2banStatus(odd), "Status\n`- Odd:\t{\"k\xef\xbf\xbd\":1}\n");

  const Json jail = Json::parse(R"([["Filter",[["Currently failed",1],["Total failed",3],
      ["File list",["/var/log/a","/var/log/b"]]]],["Actions",[["Currently banned",2],
      ["Total banned",5],["Banned IP list",["192.0.2.7","2001:db8::1"]]]]])");
  const std::string text = FormatFail2banJailStatus("sshd", jail);
  EXPECT_EQ(text,
            "Status for the jail: sshd\n"
            "|- Filter\n"
            "|  |- Currently failed:\t1\n"
            "|  |- Total failed:\t3\n"
            "|  `- File list:\t/var/log/a /var/log/b\n"
            "`- Actions\n"
            "   |- Currently banned:\t2\n"
            "   |- Total banned:\t5\n"
            "   `- Banned IP list:\t192.0.2.7 2001:db8::1\n");
  const auto s = fail2banjails::parseFail2banJailStatus("sshd", text);
  EXPECT_EQ(s.total_banned, 5);
  EXPECT_EQ(s.banned_ips, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
}

TEST(Fail2banServerFiles, LaterFilesWin) {
  testing::TempDir dir;
  dir.Write("fail2ban.conf",
            "[Definition]\nsocket = /run/a.sock\npidfile = /run/a.pid\n"
            "dbfile = /var/lib/a.sqlite3\n[Other]\nsocket = /wrong\n");
  dir.Write("fail2ban.local", "[Definition]\nsocket = /run/b.sock\n");
  dir.Write("fail2ban.d/10.conf", "[Definition]\ndbfile = :memory:\n");
  dir.Write("fail2ban.d/20.local", "[Definition]\npidfile = %(x)s/c.pid\n");
  const Fail2banServerFiles f = ReadFail2banServerFiles(dir.path());
  EXPECT_EQ(f.socket, "/run/b.sock");
  EXPECT_EQ(f.pidfile, "/run/a.pid") << "an interpolated value is fail2ban's own";
  EXPECT_EQ(f.dbfile, "");
  EXPECT_EQ(f.config_files.size(), 4u);
}

// ---- A real server ----

// Debian's fail2ban-server on a configuration of the test's own (two jails,
// no actions, a database file), its socket and pid file named in its
// fail2ban.local as a node's would be. Stopped when the object goes away.
class RealServer {
 public:
  explicit RealServer(const testing::TempDir& dir) : dir_(dir), conf_(dir.Sub("conf")) {
    std::filesystem::copy("/etc/fail2ban", conf_, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(conf_ + "/jail.d");
    std::filesystem::create_directories(conf_ + "/jail.d");
    dir.Write("conf/fail2ban.local", "[Definition]\nlogtarget = " + dir.Sub("server.log") +
                                         "\nsocket = " + dir.Sub("f2b.sock") +
                                         "\npidfile = " + dir.Sub("f2b.pid") +
                                         "\ndbfile = " + dir.Sub("f2b.sqlite3") + "\n");
    log_ = dir.Write("auth.log", "");
    dir.Write("conf/jail.local",
              "[DEFAULT]\nenabled = false\n\n[one]\nenabled = true\n"
              "filter = sshd\nbackend = polling\nlogpath = " +
                  log_ +
                  "\naction =\n\n[two]\nenabled = true\nfilter = sshd\n"
                  "backend = polling\nlogpath = " +
                  log_ + "\naction =\n");
    started_ = exec::Run(Context::Background().WithTimeout(30s),
                         {.argv = {"fail2ban-server", "-b", "-c", conf_}});
  }
  ~RealServer() {
    (void)Client({"stop"});
    if (auto pid = ReadFile(dir_.Sub("f2b.pid"))) {
      const int p = std::atoi(pid->c_str());
      for (int i = 0; i < 100 && p > 0 && ::kill(p, 0) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    }
  }
  exec::Output Client(std::vector<std::string> args) {
    std::vector<std::string> argv{"fail2ban-client", "-c", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec::Run(Context::Background().WithTimeout(30s), {.argv = argv});
  }
  std::string WaitReady() {
    if (!started_.ok()) return "fail2ban-server: " + started_.error->message() + started_.out;
    exec::Output ping;
    for (int i = 0; i < 150; ++i) {
      ping = Client({"ping"});
      if (ping.ok()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "no answer to ping: " + ping.out;
  }
  const std::string& conf() const { return conf_; }

 private:
  const testing::TempDir& dir_;
  std::string conf_, log_;
  exec::Output started_;
};

bool HaveFail2ban() {
  return exec::FindProgram("fail2ban-server").has_value() &&
         exec::FindProgram("fail2ban-client").has_value() && FileExists("/etc/fail2ban/jail.conf");
}

// What the socket says is what the client prints, and the inventory reads it
// without starting the client; a new ban shows in the next collection.
TEST(Fail2banRealServer, SocketAnswersAsTheClientAndANewBanShowsNextTime) {
  if (!HaveFail2ban()) GTEST_SKIP() << "fail2ban is not installed";
  testing::TempDir dir;
  RealServer server(dir);
  ASSERT_EQ(server.WaitReady(), "");
  testing::ScopedEnv jail_d("NV_FAIL2BAN_JAIL_D", server.conf() + "/jail.d");
  const Fail2banServerFiles files = ReadFail2banServerFiles(server.conf());
  ASSERT_EQ(files.socket, dir.Sub("f2b.sock"));

  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"status"}, {"status", "one"}, {"status", "two"}}) {
    auto answer = AskFail2ban(Context::Background(), WallClock(), files.socket, cmd);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const exec::Output printed = server.Client(cmd);
    ASSERT_TRUE(printed.ok()) << printed.out;
    EXPECT_EQ(
        cmd.size() == 1 ? FormatFail2banStatus(*answer) : FormatFail2banJailStatus(cmd[1], *answer),
        printed.out);
  }
  EXPECT_FALSE(AskFail2ban(Context::Background(), WallClock(), files.socket, {"status", "nosuch"})
                   .has_value());

  // The client program is only looked up (the section says whether it is
  // there); no run may reach it.
  exec::FakeRunner run(exec::FakeRunner::Exited(1));
  run.Install("fail2ban-client", "/usr/bin/fail2ban-client");
  ManualClock clock(std::chrono::system_clock::now() + 10s);
  SectionCaches caches;
  auto banned = [&] {
    const Json section = CollectFail2ban(Context::Background(), run, clock, caches);
    EXPECT_EQ(section.at("jails"), Json({"one", "two"})) << section;
    return section.at("jail_status").at(0).value("banned_ips", Json::array());
  };
  EXPECT_EQ(banned(), Json::array());
  clock.Advance(10s);
  EXPECT_EQ(banned(), Json::array());
  EXPECT_EQ(caches.fail2ban.hits(), 1u) << "nothing changed: the section was kept";
  // The server writes a ban to its database from a thread of its own, just
  // after it answers: the next collection after that write shows it.
  auto db_time = [&] {
    struct stat st {};
    return ::stat(dir.Sub("f2b.sqlite3").c_str(), &st) == 0
               ? st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec
               : 0;
  };
  const auto before = db_time();
  ASSERT_TRUE(server.Client({"set", "one", "banip", "192.0.2.7"}).ok());
  for (int i = 0; i < 100 && db_time() == before; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(db_time(), before) << "the ban never reached the database";
  clock.Advance(10s);
  EXPECT_EQ(banned(), Json({"192.0.2.7"}));
  EXPECT_EQ(caches.fail2ban.runs(), 2u);
  EXPECT_TRUE(run.Lines().empty()) << run.Lines().front();
}

// A real server that stops taking connections (stopped by a signal): every
// ask ends at its deadline, the first two waiting for an answer and the
// next ones for the connection, and the section reports that it timed out
// without starting the client, which would wait on the same server. Once
// the server runs again it answers as before.
TEST(Fail2banRealServer, AStoppedServerCostsOneDeadlineAndIsAskedAgainLater) {
  if (!HaveFail2ban()) GTEST_SKIP() << "fail2ban is not installed";
  testing::TempDir dir;
  RealServer server(dir);
  ASSERT_EQ(server.WaitReady(), "");
  testing::ScopedEnv jail_d("NV_FAIL2BAN_JAIL_D", server.conf() + "/jail.d");
  const Fail2banServerFiles files = ReadFail2banServerFiles(server.conf());
  const int pid = std::atoi(ReadFile(dir.Sub("f2b.pid")).value_or("0").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  for (const char* step : {"read", "read", "connect", "connect"}) {
    auto a = AskFail2ban(Context::Background().WithTimeout(300ms), WallClock(), files.socket,
                         {"status"});
    ASSERT_FALSE(a.has_value()) << "a stopped server answered";
    EXPECT_TRUE(a.error().Is(ErrorCode::kTimeout)) << a.error().message();
    EXPECT_NE(a.error().message().find(step), std::string::npos)
        << step << ": " << a.error().message();
  }

  exec::FakeRunner run(exec::FakeRunner::Exited(1));
  run.Install("fail2ban-client", "/usr/bin/fail2ban-client");
  const Json section = CollectFail2ban(Context::Background().WithTimeout(1s), run, WallClock());
  EXPECT_EQ(section.value("error", ""), "fail2ban timed out") << section;
  EXPECT_TRUE(run.Lines().empty()) << "the client was started: " << run.Lines().front();

  ::kill(pid, SIGCONT);
  auto back =
      AskFail2ban(Context::Background().WithTimeout(30s), WallClock(), files.socket, {"status"});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(fail2banjails::parseFail2banJails(FormatFail2banStatus(*back)),
            (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace nv::nodeops
