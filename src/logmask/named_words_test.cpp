// The named-words pass: a name and its value apart by blanks alone.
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

// A name and its value apart by blanks alone, as configuration files and
// tools' listings write them.
TEST(NamedWords, BlankSeparatedPairsNeverLeave) {
  const std::string s = kFormPlanted;
  ExpectRows({
      // Name and value apart by blanks only: configuration files and tools'
      // listings write them so.
      {"netrc entry", s, [s] { return Text("machine api.example.com login bob password " + s); },
       false},
      {"netrc over lines", s,
       [s] {
         return JoinedLines({"machine api.example.com", "  login bob", "  password " + s});
       },
       false},
      {"credentials listing, blank-separated", s,
       [s] { return Text("aws_secret_access_key " + s + "abcdefghijklmnopqrstu"); }, false},
      // Blank-separated pairs.
      {"netrc default entry", s, [s] { return Text("default login bob password " + s); }, false},
      {"netrc entry in capitals", s,
       [s] { return Text("machine h login bob PASSWORD " + s + "x"); }, false},
      {"listing in capitals, tab-separated", s, [s] { return Text("AWS_SECRET_ACCESS_KEY\t" + s); },
       false},
      {"configuration line, name and value", s,
       [s] {
         return JoinedLines({"[smtp]", "smtp_password   " + s, "port 587"});
       },
       false},
      {"quoted value after a credential word", s,
       [s] { return Text("secret \"" + s + " with blanks\""); }, false},
  });
}

}  // namespace
}  // namespace nv::logmask
