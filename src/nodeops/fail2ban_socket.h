// Asking fail2ban-server directly on its socket, as fail2ban-client does
// (a pickled list of words, answered by a pickled [code, value]), without
// starting a Python interpreter per question. The answers are written as
// fail2ban-client prints them, so that one reader serves both ways in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace nv::nodeops {

// Where the server keeps its socket, pid file and database, as its own
// configuration in conf_dir says ([Definition] of fail2ban.conf, then
// fail2ban.local, then fail2ban.d/*.conf and *.local, a later value winning);
// fail2ban's defaults where it says nothing. dbfile is empty for ":memory:"
// or "None" (no file).
struct Fail2banServerFiles {
  std::string socket = "/var/run/fail2ban/fail2ban.sock";
  std::string pidfile = "/var/run/fail2ban/fail2ban.pid";
  std::string dbfile = "/var/lib/fail2ban/fail2ban.sqlite3";
  // The configuration files read, in order.
  std::vector<std::string> config_files;
};
Fail2banServerFiles ReadFail2banServerFiles(const std::string& conf_dir);

// A pickle as fail2ban's server writes one (protocols 2 to 5): lists and
// tuples become arrays, dicts objects (keys as text), str text, int and float
// numbers, None null, bools; the server's wrapped addresses (str applied to a
// text) become that text. Anything else is an error.
Result<nlohmann::json> DecodePickle(std::string_view bytes);
// A list of texts as a pickle (protocol 2).
std::string EncodePickleWords(const std::vector<std::string>& words);

// The value of one command's answer; an error when the server cannot be
// reached, answers with a non-zero code, or the answer does not decode. The
// wait for the answer is bounded by ctx and by 10 seconds.
Result<nlohmann::json> AskFail2ban(const Context& ctx, const std::string& socket,
                                   const std::vector<std::string>& command);

// fail2ban-client's text for the answer to "status" and to "status JAIL".
std::string FormatFail2banStatus(const nlohmann::json& answer);
std::string FormatFail2banJailStatus(std::string_view jail, const nlohmann::json& answer);

}  // namespace nv::nodeops
