// The readings of a text other than as it stands: lookalike characters
// folded, escapes and encodings decoded.
#include <algorithm>
#include <cctype>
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

// Line breaks and tabs written as two characters ("\\n", "\\r", "\\t", as
// Python's repr, JSON strings and many programs print them) separate words
// as real ones do, before any name is judged: a text so written is masked
// as the text it stands for, no more and no less. Each row is given with
// real breaks and tabs; written with escapes it must come back as its
// masking with real ones, written with escapes: exactly where the row holds
// no secret, and with every word kept there kept where it holds one (the
// text as it stands is read too, and may hide an escape after a value).
TEST(Readings, EscapedBreaksAndTabsReadAsTheyAreMeant) {
  auto escaped = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    return out;
  };
  const std::string s = kFormPlanted;
  const std::vector<std::string> texts = {
      // A name opening a line, or after a tab.
      "x\npassword=\"" + s + "\"",
      "x\r\npassword: " + s,
      "x\tpassword=" + s + "\ty",
      "x\rapi_key=" + s,
      // fail2ban's own report of an action's raw value (Python's repr).
      "Raw value: 'iptables-multiport[name=sshd]\ncloudflare[cfuser=\"ops@example.com\", "
      "cftoken=\"" +
          s + "\"]\nabuseipdb[abuseipdb_apikey=\"" + s + "k3j\"]'",
      // A header on a line of its own, and the lines after it its own.
      "curl -v\nAuthorization: Basic " + s + "\nnext words stay\n",
      "> GET / HTTP/1.1\r\n> X-Api-Key: " + s + "\r\n> Accept: */*\r\n",
      "config:\n  password: " + s + "\n  user: bob\n",
      "machine h\n  login bob\n  password " + s + "\n",
      // Ordinary text: what the lines say stays.
      "usage: tool\n  run the tool\n  token count: 3\n  auth: failed for bob\n",
      "C:\tnew\tfolder\nreport of 12 lines\n",
      "first line\nsecond line with a key word\nthird\n",
  };
  for (const std::string& t : texts) {
    const std::string want = escaped(Text(t));
    const std::string got = Text(escaped(t));
    if (t.find(s) == std::string::npos) {
      EXPECT_EQ(got, want) << escaped(t);
      continue;
    }
    EXPECT_FALSE(LeaksAny(got, s)) << got;
    std::string word;
    for (char c : Text(t) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
        word += c;
        continue;
      }
      if (word.size() >= 3 && word != "REDACTED") {
        EXPECT_NE(got.find(word), std::string::npos) << word << " lost in " << got;
      }
      word.clear();
    }
  }
  // Escaped backslashes stay what they are: "\\\\n" is a backslash and an
  // "n", no line break.
  const std::string literal = "C:\\\\new\\\\password_rules.txt";
  EXPECT_EQ(Text(literal), literal);
  // Through every exit: the acknowledgement's output, and a shipped line.
  const std::string report = escaped(texts[4]);
  EXPECT_FALSE(LeaksAny(OutgoingText(R"({"detail":{"output":)" +
                                     json::Encode(json::OrderedJson(report)).value_or("") + "}}"),
                        s));
  EXPECT_FALSE(LeaksAny(JoinedLines({"fail2ban reload", report}), s));
}

// A backslash is a byte a password may hold: where the value's own
// "\n" or "\t" would be read as a break, the text as it stands is read
// too, and what either reading finds is hidden. Breaks written in the other
// escapings programs print (JSON's "\u000a", octal, a JSON string inside a
// JSON string) and a terminal's colour codes around a name are read as the
// writer meant them.
TEST(Readings, EveryReadingOfAnEscapeIsHidden) {
  const std::string s = kFormPlanted;
  const std::string inside = "Zq7h\\nQx4Lw9pV2mR";  // a value holding a backslash
  const std::string tab = "Kp9w\\tR4zQx7Lm2Vb";
  const std::string esc = "\x1b";
  ExpectRows({
      {"a value's own \\n, bare", inside, [&] { return Text("password=" + inside + " user=bob"); }},
      {"a value's own \\t, bare", tab, [&] { return Text("login ok password=" + tab + " next"); }},
      {"a value's own \\n, quoted", inside, [&] { return Text("password='" + inside + "'"); }},
      {"a value's own \\n after a colon", inside,
       [&] { return Text("password: \"" + inside + "\""); }},
      {"a value's own \\n after a flag", inside,
       [&] { return Text("--password " + inside + " --user bob"); }},
      {"a value's own \\n in a shipped line", inside,
       [&] { return JoinedLines({"db: DB_PASSWORD=" + inside}); }},
      {"a value's own \\n in an acknowledgement", inside,
       [&] {
         return OutgoingText(R"({"detail":{"output":)" +
                             json::Encode(json::OrderedJson("password=" + inside)).value_or("") +
                             "}}");
       }},
      {"JSON inside a JSON string", s,
       [&] { return Text(R"(msg="{\"m\":\"x\\npassword=)" + s + R"(\"}")"); }},
      {"JSON's \\u000a", s, [&] { return Text(R"(x\u000apassword=)" + s); }},
      {"JSON's \\u0009", s, [&] { return Text(R"(x\u0009api_key: )" + s); }},
      {"octal \\012", s, [&] { return Text(R"(x\012password=)" + s); }},
      {"colour codes around the name", s,
       [&] { return Text(esc + "[1mapi_key" + esc + "[0m=" + s); }},
      {"colour codes escaped", s, [&] { return Text(R"(\x1b[1mapi_key\x1b[0m=)" + s); }},
      {"colour codes in octal", s, [&] { return Text(R"(\033[31mpassword\033[0m: )" + s); }},
      {"a syslog daemon's #012, a key cut short", "tV6xZ8bD0fH2jL4n",
       [&] {
         return JoinedLines(
             {"Dec 17 10:00:00 node app[100]: -----BEGIN PRIVATE KEY-----#012"
              "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV#012"
              "tV6xZ8bD0fH2jL4n==#012more words"});
       }},
      // A member's name quoted two levels deep, and three.
      {"a JSON member inside a JSON string inside one", s,
       [&] { return Text(R"(x\\n\\\"password\\\": \\\")" + s + R"(\\\")"); }},
      {"a JSON member quoted three levels deep", s,
       [&] {
         return Text(R"({"log":"{\"msg\":\"{\\\"req\\\":\\\"{\\\\\\\"api_key\\\\\\\":\\\\\\\")" +
                     s + R"(\\\\\\\"}\\\"}\"}"})");
       }},
      {"fail2ban's raw value quoted twice", s,
       [&] {
         return Text(R"(Raw value: 'a\\nabuseipdb[abuseipdb_apikey=\\\")" + s + R"(\\\"]')");
       }},
      {"a syslog daemon's #011 before a name", s,
       [&] { return Text("app[1]: config#011api_key=" + s); }},
      // A credential's name in another script as an encoder that writes
      // ASCII only escapes it.
      {"a Russian name escaped in a message", s,
       [&] { return Text(R"({"msg":"\u043f\u0430\u0440\u043e\u043b\u044c=)" + s + R"( kept"})"); }},
      {"a Russian member name escaped", s,
       [&] { return Text(R"({"\u043f\u0430\u0440\u043e\u043b\u044c":")" + s + R"("})"); }},
      {"a Spanish name escaped", s, [&] { return Text(R"(contrase\u00f1a: )" + s); }},
      // Markup: a name right after a tag, a key's lines parted by "<br/>".
      {"a name right after a tag", s, [&] { return Text("<td>password=" + s + "</td>"); }},
      {"a key cut short with its lines parted by <br/>", "tV6xZ8bD0fH2jL4n",
       [&] {
         return Text(
             "<p>-----BEGIN PRIVATE KEY-----<br/>"
             "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV<br/>"
             "/vECbD0fH2jL4nKpQ8RsT0uV1wX2yZ3aB4cD5eF6gH7iJ8kL9mN0oP1qR2sT3uV4<br/>"
             "tV6xZ8bD0fH2jL4n==</p> kept words");
       }},
      // A value's own backslash before any byte, or before a break spelled
      // another way, is the value's: it runs on to its end.
      {"a value's own backslash before a letter", R"(Zq7h\qQx4Lw9pV2mR)",
       [&] { return Text(R"(password=Zq7h\qQx4Lw9pV2mR next)"); }},
      {"a value's own doubled backslash", R"(Zq7h\\qQx4Lw9pV2mR)",
       [&] { return Text(R"({"log":"password=Zq7h\\qQx4Lw9pV2mR next"})"); }},
      {"a backslash nginx wrote as \\x5C in a request", R"(Zq7h\x5CQx4Lw9pV2mR)",
       [&] {
         return JoinedLines(
             {R"(127.0.0.1 "GET /login?password=Zq7h\x5CQx4Lw9pV2mR&x=1 HTTP/1.1" 200)"});
       }},
      {"a value's own \\x0a", R"(Zq7h\x0aQx4Lw9pV2mR)",
       [&] { return Text(R"(password=Zq7h\x0aQx4Lw9pV2mR next)"); }},
      {"a value's own \\012", R"(Zq7h\012Qx4Lw9pV2mR)",
       [&] { return Text(R"(api_key=Zq7h\012Qx4Lw9pV2mR next)"); }},
      {"a value of many backslashes", R"(a\b\c\d\e\fZq7hQx4Lw9pV2mR)",
       [&] { return Text(R"(password=a\b\c\d\e\fZq7hQx4Lw9pV2mR next)"); }},
      {"a password holding a backslash in a URL", R"(Zq7h\qQx4Lw9pV2mR)",
       [&] { return Text(R"(redis://:Zq7h\qQx4Lw9pV2mR@10.0.0.1:6379/0)"); }},
  });
  // Read as it stands, a header's value runs to the line's end, which is
  // the text's: the lines after it written with escapes stay.
  EXPECT_EQ(Text(R"(Authorization: Basic Zm9vOmJhcg==\nHost: example.com\nAccept: */*)"),
            R"(Authorization: [REDACTED]\nHost: example.com\nAccept: */*)");
  EXPECT_EQ(Text(R"(auth: failed for bob\nuser: alice\nreason: expired)"),
            R"(auth: failed for bob\nuser: alice\nreason: expired)");
  // So do they where the breaks are written as markup or a form writes
  // them, or colour codes stand before the first (which go with the value).
  const struct {
    std::string_view after, kept;
  } written[] = {
      {"&#13;&#10;Host: example.com&#13;&#10;Accept: */*", ""},
      {"%0D%0AHost: example.com%0D%0AAccept: */*", ""},
      {"%0A%0A%0A%0A%0AHost: example.com%0AAccept: */*", ""},
      {R"(\x1b[0m\x1b[1m\x1b[0m\x1b[1m\nHost: example.com\nAccept: */*)",
       R"(\nHost: example.com\nAccept: */*)"},
  };
  for (const auto& w : written) {
    EXPECT_EQ(Text("Authorization: Basic Zm9vOmJhcg==" + std::string(w.after)),
              "Authorization: [REDACTED]" + std::string(w.kept.empty() ? w.after : w.kept));
  }
  // A name with its value glued after an escaped break is the next line's.
  EXPECT_EQ(Text(R"(key_id=abc\nregion=eu\nCookie: session=x\nHost: example.com)"),
            R"(key_id=[REDACTED]\nregion=eu\nCookie: [REDACTED]\nHost: example.com)");
  // An encoder's escape of a byte that ends a value ends it there.
  EXPECT_EQ(Text(R"({"url":"/cb?token=Zq7hQx4Lw9pV2mR\u0026state=kept"})"),
            R"({"url":"/cb?token=[REDACTED]\u0026state=kept"})");
  // Ordinary text keeps its words.
  for (std::string_view kept :
       {R"(C:\new\table\readme.txt opened)", R"(regex ^\s+\n\t(\w+)$ matched 3 lines)",
        R"(printf("%s\n", name); return 0;)"}) {
    EXPECT_EQ(Text(kept), kept);
  }
}

}  // namespace
}  // namespace nv::logmask
