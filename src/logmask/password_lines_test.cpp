// The password-line pass: a password file's lines ("host:port:db:user:pw").
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "logmask/form_rows.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using namespace rows;

// A password file's line, wherever a log or a listing shows one.
TEST(PasswordLines, PasswordFileLinesNeverLeave) {
  const std::string s = kFormPlanted;
  ExpectRows({
      // A password file's line.
      {"pgpass line", s, [s] { return Text("db:5432:app:app:" + s); }, false},
      {"pgpass lines with a wildcard port and CRLF", s,
       [s] { return Text("# h:p:d:u:pw\r\n10.0.0.5:*:*:replicator:" + s + "\r\nx"); }, false},
      {"pgpass line after a line of prose", s,
       [s] { return Text("saved the file\nreplica.example:6432:app:bob:" + s); }, false},
      {"pgpass line in a tool's listing", s,
       [s] {
         return JoinedLines({"$ cat ~/.pgpass", "localhost:5432:app:bob:" + s + ":x"});
       },
       false},
  });
}

}  // namespace
}  // namespace nv::logmask
