// The shape pass: key material and issued tokens hidden by their shape,
// named or not, and what has a key's width but not its make.
#include <algorithm>
#include <random>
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

// The head of a key's DER body, the planted value ending it.
constexpr const char* kKeyBody =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV2mR";
struct ShapeCase {
  const char* name;
  std::string text;
  std::string planted;
};

// Key bodies and issued tokens are hidden by their shape, wherever they
// stand and whatever names them (nothing does).
TEST(Shapes, KeyBodiesAndTokensAreHidden) {
  const std::string ghp_body = "1SkHbn88HxjSI6bWHtP3fS2qHx6kwXoIIXGv";
  const std::string pat_body =
      "OoNZYW2mZp0zVZomHFwUbbYrEqmSM9wCZ7Uw9_xfogoEmvnEN5N1aE6PwZPf1Qh6yYTWmE4lBYOvfZ8_Uz";
  const ShapeCase cases[] = {
      {"OpenSSH body line", std::string("app: ") + kOpenSSHLine, kOpenSSHLine},
      {"MIME-wrapped line", std::string(kMIMELine) + "\n", kMIMELine},
      {"a run's short last line",
       std::string(kOpenSSHLine) + "\n" + kShortLastLine + "\n-----END OPENSSH PRIVATE KEY-----",
       kShortLastLine},
      {"the short last line inside a JSON string",
       std::string(R"({"k":"\n)") + kMIMELine + R"(\n)" + kShortLastLine + R"(\n"})",
       kShortLastLine},
      {"a DER key on one line", std::string("key=") + kKeyBody + kOpenSSHLine + kMIMELine + " rest",
       kOpenSSHLine},
      {"an OpenSSH key on one line",
       std::string("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ") + kOpenSSHLine, kOpenSSHLine},
      {"GitHub token", "pushed with ghp_" + ghp_body + " ok", ghp_body},
      {"GitHub fine-grained token", "t=github_pat_" + pat_body, pat_body},
      {"GitLab token", "glpat-" + ghp_body.substr(0, 20), ghp_body.substr(0, 20)},
      {"Slack bot token", "hook xoxb-1234567890-" + ghp_body.substr(0, 24), ghp_body.substr(0, 24)},
      {"Stripe key", "sk_live_" + ghp_body.substr(0, 24), ghp_body.substr(0, 24)},
      {"AWS access key id", "id AKIAIOSFODNN7Q2X4ZPL in use", "IOSFODNN7Q2X4ZPL"},
      {"PuTTY Ed25519 private line (short)",
       std::string("Private-Lines: 1\n") + kShortLastLine + "\nPrivate-MAC: ab", kShortLastLine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.text).find(c.planted), std::string::npos) << c.name << ": " << Text(c.text);
  }
}

// What has a key's width but not its make stays: digests in hex, paths,
// words, short base64, public PEM blocks (a certificate request must reach
// its signer), prefixes of a token's shape at the wrong length.
TEST(Shapes, OrdinaryTextStays) {
  const std::string texts[] = {
      "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "digest 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 ok",
      "GET /static/js/vendor/components/DashboardWidgetContainer/index.bundle.js HTTP/1.1",
      "integrity=sha384-oqVuAfXRKap7fdgcCY5uykM6+R9GqQ8K/uxy9rx7HNQlGYl1kPzQho1wx4JwY8wC",
      "ThisIsAVeryLongIdentifierWithoutDigitsThatGoesOnAndOnForeverAndEver",
      "request_id=0f8fad5b-d9cb-469f-a165-70867728950e user=bob",
      "etag dma+8hW5KCv+IAcml+d3zqclnNOY+nmo71knjIwhBQM=",
      "ghp_tooShort AKIAlowercase1234567 xoxb- sk_live_short",
      "-----BEGIN CERTIFICATE REQUEST-----\n" + std::string(kOpenSSHLine).substr(0, 64) + "\n" +
          kShortLastLine + "\n-----END CERTIFICATE REQUEST-----\n",
      "-----BEGIN PUBLIC KEY-----\n" + std::string(kMIMELine).substr(0, 64) +
          "\n-----END PUBLIC KEY-----",
  };
  for (const auto& t : texts) EXPECT_EQ(Text(t), t);
}

// Vendors' tokens, by their prefix and length, and secrets that are a
// URL's path, wherever they stand.
TEST(Shapes, TokensNeverLeave) {
  const std::string s = kFormPlanted;
  const std::string npm = s + "abcdefghijklmnopqrstu";  // 36 after the prefix
  const std::string age = "QZ7HQX4LW9PV2MRQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
  ExpectRows({
      // Bare tokens of vendors whose shapes are not looked for.
      {"GitHub fine-grained PAT", kFormPlanted,
       [s] {
         return Text("using github_pat_11ABCDEFG0" + s +
                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
       }},
      {"Google API key", kFormPlanted,
       [s] { return Text("maps AIzaSyA1b2C3d4E5f6G7h8" + s + "abcdefgh"); }},
      {"OpenAI project key", kFormPlanted,
       [s] { return Text("llm sk-proj-" + s + "abcdefghijklmnopqrstuvwxyz0123456789AB"); }},
      {"sk-ant key", kFormPlanted,
       [s] { return Text("llm sk-ant-api03-" + s + "abcdefghijklmnopqrstuvwxyz0123456789"); }},
      {"SendGrid", kFormPlanted,
       [s] {
         return Text("mail SG.abcdefghijklmnopqrstuv." + s + "abcdefghijklmnopqrstuvwxyz01234");
       }},
      {"Hugging Face", kFormPlanted, [s] { return Text("hub hf_" + s + "abcdefghijklmnopqrst"); }},
      {"DigitalOcean", kFormPlanted,
       [s] {
         return Text("do dop_v1_" + s + "0123456789abcdef0123456789abcdef0123456789abcdef01");
       }},
      {"Shopify", kFormPlanted, [s] { return Text("shop shpat_" + s + "0123456789abcdef0"); }},
      {"Vault service token", kFormPlanted,
       [s] { return Text("vault hvs.CAESI" + s + "abcdefghijklmnopqrstuvwxyz"); }},
      {"AWS secret next to its access key id", kFormPlanted,
       [s] { return Text("AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfi" + s + "Y"); }},
      // Secrets that are a URL's path.
      {"Slack webhook", kFormPlanted,
       [s] { return Text("notify https://hooks.slack.com/services/T0001/B0001/" + s); }},
      {"Discord webhook", kFormPlanted,
       [s] { return Text("notify https://discord.com/api/webhooks/1234/" + s); }},
      {"Telegram bot token", kFormPlanted,
       [s] { return Text("GET https://api.telegram.org/bot123456:" + s + "/sendMessage"); }},
      // Token shapes.
      {"JSON Web Token with blanks around its dots", s,
       [s] {
         return Text("token eyJhbGciOiJIUzI1NiJ9 . eyJzdWIiOiIxMjM0NTY3ODkwIn0 . " + s +
                     "abcdefghijkl");
       },
       false},
      {"JSON Web Encryption, five parts", s,
       [s] {
         return Text("eyJhbGciOiJSU0EtT0FFUCJ9." + s +
                     "abcdefgh.48V1_ALb6US04U3b.5eym8TW_c8SuK0ltJ3rpYIzOeDQz7TALvtu6UG9oMo4v."
                     "XFBoMYUZodetZdvTiFvSkQ");
       },
       false},
      {"npm token", npm, [npm] { return Text("published with npm_" + npm); }, false},
      {"age secret key", age, [age] { return Text("AGE-SECRET-KEY-1" + age); }, false},
      {"Stripe webhook secret", s, [s] { return Text("STRIPE_WH whsec_" + s + "abcdefghijklmno"); },
       false},
      {"Google OAuth client secret", s,
       [s] { return Text("client GOCSPX-" + s + "abcdefghijklm"); }, false},
      {"GitLab runner token", s, [s] { return Text("runner glrt-" + s + "abcde"); }, false},
      {"Grafana service account token", s,
       [s] { return Text("grafana glsa_" + s + "abcdefghijklmnop_0123abcd"); }, false},
      {"Terraform API token", s,
       [s] {
         return Text("abcdefghijklmn.atlasv1." + s +
                     "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnop");
       },
       false},
      {"lower-case PEM armour", s,
       [s] {
         return Text("-----begin private key-----\nMIIEvQIBADANBgkqhkiG9w0" + s +
                     "\n-----end private key-----");
       },
       false},
      // Vendors' tokens by their prefix, wherever they stand.
      {"npm token as a path segment", s,
       [s] { return Text("GET /-/npm/v1/tokens/npm_" + s + "abcdefghijklmnopqrstu HTTP/1.1"); },
       false},
      {"webhook secret in a body", s,
       [s] { return OutgoingText(R"({"endpoint":{"secret_ref":"whsec_)" + s + "abcdefghijk\"}}"); },
       false},
      {"OAuth client secret in a command", s,
       [s] { return Text("gcloud x --client-secret-value=GOCSPX-" + s + "abcdefghijklm"); }, false},
      {"JSON Web Encryption with direct encryption (empty key part)", s,
       [s] {
         return Text("eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIn0..48V1_ALb6US04U3b." + s +
                     "abcdefgh.XFBoMYUZodetZdvTiFvSkQ");
       },
       false},
  });
}

// The first run of twenty shape bytes, as the trigger scan finds it in its
// vector blocks, is where a byte-by-byte look finds it: runs across a
// block's edge, in the last bytes the blocks leave, in texts shorter than a
// block, and next to bytes that turn into shape bytes when their bit 5 is
// set ("\r" into "-", "\x0f" into "/", "\x10" into "0", DEL and "_").
TEST(Shapes, FirstRunAgreesWithPlainLook) {
  const std::string_view others = ".\r\x0b\x0f\x10\x19\x7f \"=:@\xc3";
  std::mt19937 rng(20261217);
  auto plain_first_run = [](std::string_view t) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      const bool shape = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '_' || c == '-';
      run = shape ? run + 1 : 0;
      if (run == 20) return i - 19;
    }
    return std::string::npos;
  };
  for (std::size_t n = 0; n <= 200; ++n) {
    for (int round = 0; round < 60; ++round) {
      // Mostly shape bytes, so that runs of about twenty are common.
      const unsigned other_in = 6 + rng() % 20;
      std::string text;
      for (std::size_t i = 0; i < n; ++i) {
        text += rng() % other_in == 0 ? others[rng() % others.size()] : "aZ09+/_-"[rng() % 8];
      }
      const std::size_t fast = internal::FirstShapeRun(text);
      std::size_t plain = 0;
      {
        internal::PlainScans reference;
        plain = internal::FirstShapeRun(text);
      }
      ASSERT_EQ(fast, plain_first_run(text)) << n << ": " << testing::PrintToString(text);
      ASSERT_EQ(plain, fast) << n << ": " << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace nv::logmask
