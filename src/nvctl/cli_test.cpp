#include "nvctl/cli.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nvctl/flags.h"
#include "testing/temp_root.h"

namespace nv::nvctl {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

Ran Call(const std::vector<std::string>& args, const std::string& in = "") {
  std::ostringstream out, err;
  std::istringstream input(in);
  Env env{&out, &err, &input, RealHost()};
  int code = Main(args, env);
  return Ran{code, out.str(), err.str()};
}

TEST(DispatchTest, ExitCodesAndWhereTheTextGoes) {
  testing::TempRoot root;  // no node files: nothing reaches the real /etc
  const std::string usage = Call({"help"}).out;
  ASSERT_EQ(usage.rfind("nvctl - Norvale node CLI\n\nUsage:\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("  nvctl endpoint status [--json]\n"), std::string::npos);
  EXPECT_NE(usage.find("  nvctl endpoint enroll (--token TOKEN | --token - | --token-file FILE) "
                       "[--endpoint URL]"),
            std::string::npos)
      << usage;

  // The flag summaries spell flags as the usage text does.
  const std::string status_flags = "Usage of endpoint status:\n  --json\n    \temit JSON\n";
  const std::string enroll_flags = Call({"endpoint", "enroll", "--help"}).out;
  EXPECT_EQ(enroll_flags.rfind("Usage of endpoint enroll:\n  --endpoint string\n", 0), 0u)
      << enroll_flags;
  EXPECT_EQ(enroll_flags.find("\n  -e"), std::string::npos) << enroll_flags;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // whole texts; "*" accepts any
  };
  const std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-help"}, 2, "", "nvctl: unknown command \"-help\"\n" + usage},
      {{"foo"}, 2, "", "nvctl: unknown command \"foo\"\n" + usage},
      {{"version"}, 0, "nvctl 0.1.0\n", ""},
      {{"--version"}, 0, "nvctl 0.1.0\n", ""},
      {{"-version"}, 0, "nvctl 0.1.0\n", ""},
      {{"endpoint"}, 2, "", usage},
      {{"endpoint", "list"}, 2, "", "nvctl endpoint: unknown subcommand \"list\"\n" + usage},
      {{"endpoint", "status", "--bogus"},
       2,
       "",
       "flag provided but not defined: --bogus\n" + status_flags},
      {{"endpoint", "status", "-h"}, 0, status_flags, ""},
      {{"endpoint", "status", "--help"}, 0, status_flags, ""},
      // Arguments after the flags are a usage error, whatever the command.
      {{"endpoint", "status", "extra"}, 2, "", "unexpected argument \"extra\"\n" + status_flags},
      {{"endpoint", "status", "--json", "extra"},
       2,
       "{\n  \"error\": \"unexpected argument \\\"extra\\\"\"\n}\n",
       "unexpected argument \"extra\"\n" + status_flags},
      {{"status", "extra"}, 2, "", "*"},
      {{"validate", "--json", "x"},
       2,
       "{\n  \"error\": \"unexpected argument \\\"x\\\"\"\n}\n",
       "*"},
      {{"diff", "--live-dir", "/d", "x"}, 2, "", "*"},
      {{"vhosts", "--", "x"}, 2, "", "*"},
      {{"drift", "x", "--json"}, 2, "", "*"},
      {{"endpoint", "enroll", "--endpoint", "https://127.0.0.1:1", "--token", "t", "x"},
       2,
       "",
       "*"},
      {{"endpoint", "status", "--json"},
       0,
       "{\n  \"applied_version\": \"\",\n  \"desired_version\": \"\",\n"
       "  \"drift_acknowledgements\": 0,\n  \"endpoint_yaml_found\": false,\n"
       "  \"enrolled\": false,\n  \"node_id\": \"\"\n}\n",
       ""},
      {{"endpoint", "enroll", "-h"}, 0, "*", ""},
      {{"endpoint", "enroll", "--nope"}, 2, "", "*"},
      // This build has no default endpoint: without one there is nothing to
      // enrol with.
      {{"endpoint", "enroll"},
       2,
       "",
       "--endpoint URL is required: this build has no default endpoint\n" + enroll_flags},
      {{"endpoint", "enroll", "--token", "t", "--endpoint="},
       2,
       "",
       "--endpoint URL is required: this build has no default endpoint\n" + enroll_flags},
      // Without a token there is nothing to enrol with: a usage error.
      {{"endpoint", "enroll", "--endpoint", "https://127.0.0.1:1"},
       2,
       "",
       "--token TOKEN is required (or --token - or --token-file FILE)\n" + enroll_flags},
      {{"endpoint", "enroll", "--endpoint", "https://127.0.0.1:1", "--token="},
       2,
       "",
       "--token TOKEN is required (or --token - or --token-file FILE)\n" + enroll_flags},
      {{"endpoint", "enroll", "--endpoint", "https://127.0.0.1:1", "--token", "-"},
       1,
       "",
       "nvctl: no token on standard input\n"},
      // A password in the endpoint is refused, and never repeated.
      {{"endpoint", "enroll", "--endpoint", "https://user:s3cret@127.0.0.1:1/api", "--token", "t"},
       2,
       "",
       "--endpoint \"https://user:xxxxx@127.0.0.1:1/api\" must not carry a user name or "
       "password\n" +
           enroll_flags},
      {{"endpoint", "enroll", "--endpoint", "http://user:s3cret@127.0.0.1:1", "--token", "t"},
       2,
       "",
       "--endpoint \"http://user:xxxxx@127.0.0.1:1\" must not carry a user name or password\n" +
           enroll_flags},
      // However the user information is written: without a scheme, or
      // with its colon percent-encoded (the client decodes it).
      {{"endpoint", "enroll", "--endpoint", "user:s3cret@127.0.0.1:1", "--token", "t"},
       2,
       "",
       "--endpoint \"user:xxxxx@127.0.0.1:1\" must not carry a user name or password\n" +
           enroll_flags},
      {{"endpoint", "enroll", "--endpoint", "https://user%3As3cret@127.0.0.1:1", "--token", "t"},
       2,
       "",
       "--endpoint \"https://user%3Axxxxx@127.0.0.1:1\" must not carry a user name or "
       "password\n" +
           enroll_flags},
      {{"endpoint", "enroll", "--token", "t", "--token-file", "/x"},
       2,
       "",
       "give either --token or --token-file\n" + enroll_flags},
      {{"endpoint", "enroll", "--token=t", "--endpoint", "https://127.0.0.1:1", "--server-ca",
        root.Sub("missing.pem")},
       1,
       "",
       "nvctl: read server CA \"" + root.Sub("missing.pem") + "\": open " +
           root.Sub("missing.pem") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Ran r = Call(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A token file that other users can read is used, with a warning first.
TEST(EnrollTokenFileTest, WarnsWhenOthersCanReadIt) {
  testing::TempRoot root;
  struct Case {
    mode_t mode;
    bool warns;
  };
  for (const Case& c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true},
                        Case{0644, true}}) {
    SCOPED_TRACE(c.mode);
    const std::string file = root.Write("token", "tok\n", c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // Nothing listens on port 1: the enrolment itself fails after the token.
    Ran r = Call({"endpoint", "enroll", "--token-file", file, "--endpoint", "https://127.0.0.1:1"});
    EXPECT_EQ(r.code, 1);
    const std::string warning = fmt::format(
        "nvctl: warning: token file \"{}\" is readable by other users (mode {:04o}); keep it "
        "0600\n",
        file, c.mode);
    EXPECT_EQ(r.err.rfind(warning, 0) == 0, c.warns) << r.err;
    EXPECT_NE(r.err.find("nvctl: enrollment failed: "), std::string::npos) << r.err;
  }
}

TEST(FlagSetTest, ParsesAsOperatorsWriteFlags) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string url;
    bool json;
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{"-url", "u1"}, O::kOK, "u1", false, {}, ""},
      {{"--url=u2", "--json"}, O::kOK, "u2", true, {}, ""},
      {{"-json=false", "tail", "-url", "x"}, O::kOK, "d", false, {"tail", "-url", "x"}, ""},
      {{"--json", "true"}, O::kOK, "d", true, {"true"}, ""},
      {{"--", "-url", "x"}, O::kOK, "d", false, {"-url", "x"}, ""},
      {{"-", "x"}, O::kOK, "d", false, {"-", "x"}, ""},
      {{"-url"}, O::kError, "d", false, {}, "flag needs an argument: --url"},
      {{"-json=maybe"},
       O::kError,
       "d",
       false,
       {},
       "invalid boolean value \"maybe\" for --json: parse error"},
      {{"-nope"}, O::kError, "d", false, {}, "flag provided but not defined: --nope"},
      {{"---url"}, O::kError, "d", false, {}, "bad flag syntax: ---url"},
      {{"-help"}, O::kHelp, "d", false, {}, ""},
      {{"-h"}, O::kHelp, "d", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    FlagSet fs("demo");
    std::string url;
    bool json = false;
    fs.String("url", &url, "d", "where");
    fs.Bool("json", &json, false, "emit JSON");
    EXPECT_EQ(fs.Parse(c.args), c.outcome);
    if (c.outcome == O::kOK) {
      EXPECT_EQ(url, c.url);
      EXPECT_EQ(json, c.json);
      EXPECT_EQ(fs.rest(), c.rest);
    }
    EXPECT_EQ(fs.error(), c.error);
  }
  FlagSet fs("demo");
  std::string url;
  bool json;
  fs.String("url", &url, "d", "where");
  fs.Bool("json", &json, false, "emit JSON");
  EXPECT_EQ(
      fs.Usage(),
      "Usage of demo:\n  --json\n    \temit JSON\n  --url string\n    \twhere (default \"d\")\n");
}

}  // namespace
}  // namespace nv::nvctl
