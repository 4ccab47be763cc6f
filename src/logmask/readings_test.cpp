// The readings of a text other than as it stands: lookalike characters
// folded, escapes and encodings decoded.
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

// Names and values a reader reads through an encoding or a lookalike
// character: the text is read as the reader reads it, and what is found
// there hidden where it was written.
TEST(Readings, EncodedAndFoldedFormsNeverLeave) {
  const std::string s = kFormPlanted;
  const std::string b64_named = base64::Encode("password=" + s);
  const std::string b64_json = base64::Encode(R"({"user":"bob","password":")" + s + "\"}");
  std::string b64_url = base64::Encode("api_key=" + s + "&x=1");
  for (char& c : b64_url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64_url.ends_with('=')) b64_url.pop_back();
  ExpectRows({
      // Names a reader reads as "password".
      {"Cyrillic a in password", kFormPlanted, [s] { return Text("p\xD0\xB0ssword=" + s); }},
      {"fullwidth password", kFormPlanted,
       [s] {
         return Text(
             "\xEF\xBD\x90\xEF\xBD\x81\xEF\xBD\x93\xEF\xBD\x93\xEF\xBD\x97\xEF\xBD\x8F\xEF\xBD\x92"
             "\xEF\xBD\x84=" +
             s);
       }},
      {"soft hyphen inside the name", kFormPlanted, [s] { return Text("pass\xC2\xADword=" + s); }},
      {"zero-width space after a header name", kFormPlanted,
       [s] { return Text("X-Api-Key\xE2\x80\x8B: " + s); }},
      // Encoded text read as a reader reads it.
      {"base64 of a name=value pair in text", b64_named,
       [b64_named] { return Text("payload " + b64_named); }, false},
      {"base64 of a name=value pair in a body", b64_named,
       [b64_named] { return OutgoingText(R"({"blob":")" + b64_named + "\"}"); }, false},
      {"Lua decimal escapes in a key", s,
       [s] { return Text(R"({ ["\112assword"] = ")" + s + "\" }"); }, false},
      {"byte-order mark escaped in a JSON name", s,
       [s] { return Text(R"({"\ufeffpassword":")" + s + "\"}"); }, false},
      {"Lua decimal escapes, every letter", s,
       [s] { return Text(R"(local t = { \116\111\107\101\110 = ")" + s + "\" })"); }, false},
      // Encodings.
      {"base64 of a JSON body", b64_json, [b64_json] { return Text("blob " + b64_json); }, false},
      {"base64url of a form, unpadded", b64_url,
       [b64_url] { return Text("state=" + b64_url + " next"); }, false},
      {"zero-width space escaped in a JSON name", s,
       [s] { return Text(R"({"pass\u200bword":")" + s + "\"}"); }, false},
  });
}

}  // namespace
}  // namespace nv::logmask
