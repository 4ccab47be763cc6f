// The key-block pass: private keys and certificates between their armour
// lines, and a key whose END line is missing.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

// Key body lines of a key's width, and its short last line.
constexpr const char* kBodyLine1 =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV";
constexpr const char* kBodyLine2 = "2mRk3jL8sT5vW1yB4nD6fH9aQ0cE2gI4kM6oP8rS0uV2xZ4bD6fH8jK0mN2pR4";
constexpr const char* kBodyLast = "tV6xZ8bD0fH2jL4n==";

// A key cut short (its END line missing: a tail's window, a writer's limit)
// hides what it holds of its body, and what follows the body stays: the
// writer's next messages, the members after the string it was written in.
TEST(KeyBlocks, AKeyCutShortHidesItsBodyAndNoMore) {
  const std::string b1 = kBodyLine1, b2 = kBodyLine2, last = kBodyLast;
  struct Row {
    const char* name;
    std::string in;
    std::string kept;  // after the key, as it stands
  };
  const Row rows[] = {
      {"lines, then a message",
       "-----BEGIN PRIVATE KEY-----\n" + b1 + "\n" + b2 + "\n" + last +
           "\nupstream timed out (110: Connection timed out) while reading",
       "\nupstream timed out (110: Connection timed out) while reading"},
      {"short lines, then a message", "-----BEGIN RSA PRIVATE KEY-----\nDG51\nMII\norder 17 placed",
       "\norder 17 placed"},
      {"in a JSON string, escaped line breaks",
       R"({"msg":"-----BEGIN PRIVATE KEY-----\n)" + b1 + R"(\n)" + last +
           R"(","next":"keep me","n":3})",
       R"(","next":"keep me","n":3})"},
      {"an encrypted key's headers",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\n" +
           b1 + "\nreloaded",
       "\nreloaded"},
      {"on one line, then nginx's context",
       "-----BEGIN EC PRIVATE KEY----- " + b1 + " " + b2 + ", client: 10.0.0.2, server: shop.test",
       ", client: 10.0.0.2, server: shop.test"},
  };
  for (const Row& r : rows) {
    const std::string out = Text(r.in);
    for (const std::string& secret : {b1, b2, last, std::string("DG51"), std::string("MII\n")})
      EXPECT_EQ(out.find(secret), std::string::npos) << r.name << ": " << secret << "\n" << out;
    EXPECT_TRUE(out.ends_with(r.kept)) << r.name << "\n" << out;
  }
}

// A key's END with its BEGIN not in the text (a command's output or an
// excerpt that starts inside the key), or closed early by a forged END of
// another private key's label: the body lines above the END, its short
// last line too, are hidden in any text, not only in shipped log lines.
TEST(KeyBlocks, ABodyAboveAnEndWithoutItsBeginIsHidden) {
  const std::string b1 = kBodyLine1, b2 = kBodyLine2, last = kBodyLast;
  struct Row {
    const char* name;
    std::string in;
    std::string kept;
  };
  const Row rows[] = {
      {"the head cut off",
       "order 17 placed\n" + b1 + "\n" + b2 + "\n" + last + "\n-----END PRIVATE KEY-----\n",
       "order 17 placed\n"},
      {"a forged END of another label in the body",
       "-----BEGIN PRIVATE KEY-----\n" + b1 + "\n-----END RSA PRIVATE KEY-----\n" + b2 + "\n" + b1 +
           "\n" + last + "\n-----END PRIVATE KEY-----",
       ""},
      {"indented lines, the head cut off",
       "keys:\n    " + b1 + "\n    " + b2 + "\n    " + last + "\n    -----END PRIVATE KEY-----\n",
       "keys:\n"},
      {"breaks as character references, cut short",
       R"(<k v="-----BEGIN PRIVATE KEY-----&#10;)" + b1 + "&#10;/" + b2 + "&#10;" + last +
           R"(&#10;"/> more)",
       R"(<k v=")"},
      {"breaks percent-encoded, cut short",
       "key=-----BEGIN+PRIVATE+KEY-----%0D%0A" + b1 + "%0D%0A" + last + "%0D%0A&next=1", "key="},
      {"escaped breaks, the head cut off",
       R"({"out":"order 17 placed\n)" + b2 + R"(\n)" + last + R"(\n-----END PRIVATE KEY-----"})",
       R"({"out":"order 17 placed\n)"},
  };
  for (const Row& r : rows) {
    for (const std::string& out : {Text(r.in), Line(r.in)}) {
      for (const std::string& secret : {b1, b2, last})
        EXPECT_EQ(out.find(secret), std::string::npos) << r.name << ": " << secret << "\n" << out;
      EXPECT_TRUE(out.starts_with(r.kept)) << r.name << "\n" << out;
    }
  }
}

// A key with its END line hides to its END, and what follows stays; two
// keys, each with its own END, are two blocks.
TEST(KeyBlocks, AKeyWithItsEndLineIsHiddenToIt) {
  const std::string key = std::string("-----BEGIN PRIVATE KEY-----\n") + kBodyLine1 + "\n" +
                          kBodyLast + "\n-----END PRIVATE KEY-----";
  EXPECT_EQ(Text("a " + key + " b " + key + " c"), "a [REDACTED] b [REDACTED] c");
}

// A certificate request as a node makes one: its last line ends in "cPw=",
// which reads as a credential's name ("pw") with the END line as its value.
constexpr const char* kRequest =
    "-----BEGIN CERTIFICATE REQUEST-----\n"
    "MIHjMIGKAgEAMCgxFTATBgNVBAoMDE5vcnZhbGUgTm9kZTEPMA0GA1UEAwwGZWRn\n"
    "ZS03MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEb2pCuEOUIv+JsaL5eqL4CNh6\n"
    "omNJYeG2PCgDR9tYkqra/Q6emytsiEYjv1rU7/jQt3gzATviYZGSQYqmTsNAG6AA\n"
    "MAoGCCqGSM49BAMCA0gAMEUCIQDOeekdhZ9BXmsUbYXdboGQXDIkVhZGKk9MbtDN\n"
    "W1CXgAIgCbTPbNcKaIGfuvFEGrPRUtLlsZkyxADAcSF7wlJZcPw=\n"
    "-----END CERTIFICATE REQUEST-----\n";

// Public material a peer parses leaves whole, whatever its base64 happens
// to spell: a mark inside it breaks the document for its reader. Words
// around it are read as ever, and a block that only borrows the armour
// (its body no DER structure) is read as any text.
TEST(KeyBlocks, APublicBlockLeavesWholeAndWhatSurroundsItIsRead) {
  const std::string request = kRequest;
  std::string crlf, escaped;
  for (char c : request) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (char c : request) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string in_json = R"({"csr":")" + escaped + R"("})";
  // Each public label over its own structure.
  const std::string public_key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsXAFPIsp7z5cSJhX1W5q0Peju3MV\n"
      "FLF46JN+oXQUU8SkrMiAqGMjSW8Zx37+p9GMvuUw7+27loHl13M7koBlsw==\n"
      "-----END PUBLIC KEY-----\n";
  const std::string rsa_public_key =
      "-----BEGIN RSA PUBLIC KEY-----\n"
      "MEgCQQC6CsFXXj7KlepitI7EFKDva948bUvEUIeuQjO8L1LOtIsGTRLAHygh5us8\n"
      "dVwjySsUmZSDoPYGKWlTOr6puT1dAgMBAAE=\n"
      "-----END RSA PUBLIC KEY-----\n";
  struct Row {
    const char* name;
    std::string in, want;
  };
  const Row rows[] = {
      {"alone", request, request},
      {"written with CRLF", crlf, crlf},
      {"in a JSON string, escaped line breaks", in_json, in_json},
      {"a public key", public_key, public_key},
      {"an RSA public key", rsa_public_key, rsa_public_key},
      {"after a credential's name with no value", "password=\n" + request, "password=\n" + request},
      {"after a credential", "token: S3cr3t-Val-77 " + request, "token: [REDACTED]" + request},
      {"a credential after it", request + "password=S3cr3t-Val-77",
       request + "password=[REDACTED]"},
      {"a body that is no DER structure",
       "-----BEGIN PUBLIC KEY-----\npw=S3cr3tVal77\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\npw=[REDACTED]\n-----END PUBLIC KEY-----"},
  };
  for (const Row& r : rows) EXPECT_EQ(Text(r.in), r.want) << r.name;
  // Logged one line per record, as a log's lines leave together; the
  // request's own "cPw=" line sits above its END line there too.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < request.size();) {
    const std::size_t eol = request.find('\n', at);
    lines.push_back(request.substr(at, eol - at));
    at = eol + 1;
  }
  EXPECT_EQ(Lines(lines), lines);
  json::OrderedJson doc = {{"csr", request}};
  Outgoing(doc);
  EXPECT_EQ(doc["csr"], request);
}

// Secret material under a label other than a private key's: a key's DER
// relabelled as public material, a static key whose label does not say
// what it is. Only a block whose body has its label's public structure
// leaves whole; every other armoured block is hidden.
TEST(KeyBlocks, OnlyPublicStructureLeavesUnderAPublicLabel) {
  // A PKCS#8 EC key and a SEC1 EC key (each SEQUENCE of exactly its
  // length, as a public block's body is).
  const std::vector<std::string> pkcs8 = {
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgtufagWo3mFAmPkSF",
      "7zqEKdlQ3VtvqRgLkclHbPwTF/+hRANCAASxcAU8iynvPlxImFfVbmrQ96O7cxUU",
      "sXjok36hdBRTxKSsyICoYyNJbxnHfv6n0Yy+5TDv7buWgeXXczuSgGWz"};
  const std::vector<std::string> sec1 = {
      "MHcCAQEEIPzv7x+fISLjP+SAHuhUxnCHrWeDz+Gn94TLCj8pKSAvoAoGCCqGSM49",
      "AwEHoUQDQgAE754LZkb0OdQOxSUGm8rVjerYvmUvnZgercL4M6mjFiscF6fJtELe",
      "qJNZb/Rp5ixYphWPU0ZF6erymOA5B62KuQ=="};
  // A request carrying a challenge password among its attributes
  // ("Chal-S3cret-77"), as a client of an issuing service sends one.
  const std::vector<std::string> challenged = {
      "MIHrMIGSAgEAMBExDzANBgNVBAMMBmVkZ2UtMTBZMBMGByqGSM49AgEGCCqGSM49",
      "AwEHA0IABO+eC2ZG9DnUDsUlBpvK1Y3q2L5lL52YHq3C+DOpoxYrHBenybRC3qiT",
      "WW/0aeYsWKYVj1NGRenq8pjgOQetirmgHzAdBgkqhkiG9w0BCQcxEAwOQ2hhbC1T",
      "M2NyZXQtNzcwCgYIKoZIzj0EAwIDSAAwRQIhAOANgQW9i8RZNrzhghqSxiS6grNH",
      "vOESjr7VA6WHtR/GAiBXq2y0WZOARIYmBQmqc92K1jd0K156N7wNNCOlFOXa6Q=="};
  const std::vector<std::string> static_key = {"b0371a95aca013127c11c0c87e9fa23f",
                                               "7d896cd76cd0a5547e3b07243e654c52"};
  const auto block = [](std::string_view label, const std::vector<std::string>& body) {
    std::string b = "-----BEGIN " + std::string(label) + "-----\n";
    for (const auto& l : body) b += l + "\n";
    return b + "-----END " + std::string(label) + "-----\n";
  };
  struct Row {
    std::string label;
    const std::vector<std::string>& body;
  };
  const Row rows[] = {
      {"PUBLIC KEY", pkcs8},
      {"PUBLIC KEY", sec1},
      {"RSA PUBLIC KEY", sec1},
      {"RSA PUBLIC KEY", pkcs8},
      {"CERTIFICATE REQUEST", pkcs8},
      {"NEW CERTIFICATE REQUEST", sec1},
      {"X509 CRL", pkcs8},
      {"OpenVPN Static key V1", static_key},
      {"SECRET DATA", pkcs8},
      {"CERTIFICATE REQUEST", challenged},
  };
  for (const Row& r : rows) {
    // Also one line per string of a list (an acknowledgement's lines).
    json::OrderedJson list = {{"lines", json::OrderedJson::array()}};
    list["lines"].push_back("-----BEGIN " + r.label + "-----");
    for (const auto& line : r.body) list["lines"].push_back(line);
    list["lines"].push_back("-----END " + r.label + "-----");
    Outgoing(list);
    for (const auto& line : r.body) {
      for (const auto& out : list["lines"])
        EXPECT_EQ(out.get<std::string>().find(line), std::string::npos) << r.label << " " << line;
    }
    const std::string in = "reply: " + block(r.label, r.body) + "done";
    json::OrderedJson doc = {{"output", in}};
    Outgoing(doc);
    for (const std::string& masked : {Text(in), doc["output"].get<std::string>()}) {
      for (const auto& line : r.body)
        EXPECT_EQ(masked.find(line), std::string::npos) << r.label << " " << line << "\n" << masked;
      EXPECT_TRUE(masked.starts_with("reply: ")) << masked;
      EXPECT_TRUE(masked.ends_with("done")) << masked;
    }
  }
  // The public structure itself still leaves whole, under each label.
  EXPECT_EQ(Text(kRequest), kRequest);
}

}  // namespace
}  // namespace nv::logmask
