// The password-line pass: a password file's lines ("host:port:db:user:pw").
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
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
      // A field's colon escaped, as the file writes an IPv6 host.
      {"pgpass line for an IPv6 host", s, [s] { return Text("\\:\\:1:5432:app:bob:" + s); }, false},
      {"pgpass line for a network's first IPv6 address", s,
       [s] { return Text("2001\\:db8\\:\\::5432:app:bob:" + s); }, false},
      {"pgpass line for a scoped IPv6 host", s,
       [s] { return Text("fe80\\:\\:1%eth0:*:app:bob:" + s); }, false},
      {"pgpass line with a colon in a database's name", s,
       [s] { return Text("db:5432:my\\:db:bob:" + s + "\nnext"); }, false},
  });
}

// Addresses and fingerprints written with colons are no password file's
// lines, whichever of their groups hold letters: a client's address at an
// access log line's start, a MAC address, a certificate's fingerprint.
TEST(PasswordLines, AddressesAndFingerprintsStay) {
  const std::string fingerprint =
      "D7:81:2A:FE:B9:6E:53:B7:35:4D:C0:AC:C2:63:04:DA:D6:84:4F:0F:DA:78:2B:E5:04:37:BA:49:F7:23:"
      "DB:62";
  const std::string rows[] = {
      "2a02:8071:b8c:9d00:1c2e:55ff:fe12:3456",
      "2a02:8071:b8c:9d00::1",
      "fe80:1234:ab:cd::1%eth0",
      "2a02:8071:b8c:9d00:1c2e:55ff:fe12:3456 - - [17/Dec/2026:10:00:00 +0000] \"GET / "
      "HTTP/1.1\" 200 5",
      "f7:69:c1:a7:74:2d",
      "f7:69:c1:a7:74:2d dev eth0 lladdr",
      fingerprint,
  };
  for (const std::string& row : rows) {
    EXPECT_EQ(Text(row), row);
    EXPECT_EQ(Lines(std::vector<std::string>{row})[0], row);
    json::OrderedJson doc = {{"ip", row}};
    Outgoing(doc);
    EXPECT_EQ(doc["ip"], row);
  }
}

}  // namespace
}  // namespace nv::logmask
