// Asking fail2ban-server directly on its socket, as fail2ban-client does
// (a pickled list of words, answered by a pickled [code, value]), without
// starting a Python interpreter per question. The answers are written as
// fail2ban-client prints them, so that one reader serves both ways in.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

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

// An ask is four steps, each bounded on its own so a server that stops
// answering (stopped, wedged, or with its one-place accept queue full) costs
// at most the ask's deadline: connect, send, read, decode.

// The whole ask's limit, below ctx's own deadline: a healthy server answers
// in milliseconds.
inline constexpr std::chrono::seconds kFail2banAskLimit{3};
// The most an answer may hold on the wire, its end marker included.
inline constexpr std::size_t kFail2banMaxAnswer = 16 << 20;
// What decoding may build, in bytes of the values made (the decoder's own
// records, memo references and the values they expand to, text included).
inline constexpr std::size_t kFail2banMaxDecoded = 32 << 20;

// A connected stream socket to the server, without ever blocking: the
// server's queue of connections it has not accepted holds two, and a
// connect that finds it full is tried again (waiting through clock) until
// ctx ends. A deadline reads as ErrorCode::kTimeout, a cancellation as
// ctx's own error.
Result<UniqueFd> ConnectFail2ban(const Context& ctx, const Clock& clock, const std::string& socket);
// Writes all of bytes on the connected socket fd before ctx ends.
Status SendFail2ban(const Context& ctx, int fd, std::string_view bytes, const std::string& socket);
// Reads one answer up to its end marker (which is cut off) before ctx ends;
// more than max_bytes is an error (ErrorCode::kTooLarge), as is a server
// that closes first.
Result<std::string> ReadFail2banAnswer(const Context& ctx, int fd, const std::string& socket,
                                       std::size_t max_bytes = kFail2banMaxAnswer);

// A pickle as fail2ban's server writes one (protocols 2 to 5): lists and
// tuples become arrays, dicts objects (keys as text), str text, int and float
// numbers, None null, bools; the server's wrapped addresses (str applied to a
// text) become that text. Anything else is an error, and so is a pickle that
// would build more than max_decoded bytes of values (ErrorCode::kTooLarge):
// a value referenced through the memo counts each time it is used, so a few
// hundred bytes that nest references cannot expand without end.
// A dict keyed by a list or dict (which Python cannot hash) is an error.
Result<nlohmann::json> DecodePickle(std::string_view bytes,
                                    std::size_t max_decoded = kFail2banMaxDecoded);
// The same, ended also by ctx (its deadline or cancellation).
Result<nlohmann::json> DecodePickle(const Context& ctx, std::string_view bytes,
                                    std::size_t max_decoded = kFail2banMaxDecoded);
// A list of texts as a pickle (protocol 2).
std::string EncodePickleWords(const std::vector<std::string>& words);

// The value of one command's answer: the four steps under ctx limited to
// kFail2banAskLimit. An error when the server cannot be reached, does not
// answer in time (ErrorCode::kTimeout), answers with a non-zero code, or the
// answer does not decode.
Result<nlohmann::json> AskFail2ban(const Context& ctx, const Clock& clock,
                                   const std::string& socket,
                                   const std::vector<std::string>& command);

// fail2ban-client's text for the answer to "status" and to "status JAIL".
std::string FormatFail2banStatus(const nlohmann::json& answer);
std::string FormatFail2banJailStatus(std::string_view jail, const nlohmann::json& answer);

}  // namespace nv::nodeops
