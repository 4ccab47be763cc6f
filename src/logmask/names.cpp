// The rule on a name's words, for every exit alike: text, JSON members,
// URL query names and panel keys ask IsSecretName, which asks this. A name
// is split into words ("-", "_", ".", blanks, and where a small letter
// meets a capital); one word that says credential makes it a credential's
// name, unless its last word says it names something about a credential
// (how many, how long, when, how, which) rather than the credential itself.
// A word that only begins like a credential's ("tokenizer", "secretary")
// names something else, and its letters count for no credential.
#include <algorithm>
#include <array>
#include <iterator>

#include "logmask/internal.h"

namespace nv::logmask::internal {
namespace {

template <std::size_t N>
bool OneOf(std::string_view w, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

// What may come before "key" in one word of a name ("privatekey",
// "signingkey") for the word to name a key that is a secret.
constexpr std::string_view kKeyQualifiers[] = {
    "private",    "secret",  "signing", "sign",    "session", "client", "master",  "hmac",
    "encryption", "encrypt", "enc",     "license", "licence", "shared", "account", "service",
    "storage",    "host",    "ssh",     "app",     "api",     "access", "auth",    "crypto"};

// What may come before "code" for the code to be a credential: the codes
// that sign in, recover an account or confirm a device ("recovery_code",
// "backup-code", "mfaCode"). Alone, "code" is a status or an error's.
constexpr std::string_view kCodeQualifiers[] = {
    "recovery", "backup",   "verification", "verify",     "auth",     "authorization", "authz",
    "device",   "reset",    "otp",          "mfa",        "2fa",      "twofa",         "login",
    "access",   "security", "confirmation", "confirm",    "invite",   "activation",    "sms",
    "onetime",  "unlock",   "pairing",      "enrollment", "enrolment"};

// Words that end "pass" without meaning a password.
constexpr std::string_view kPassWords[] = {"bypass",   "compass",  "surpass",
                                           "trespass", "overpass", "underpass"};

// Last words that make a name say something about a credential: how many,
// how long, when, how or which ("token_count", "password_min_length",
// "auth_date", "authentication_method", "token_expires_in", "key_version").
constexpr std::string_view kAttributes[] = {
    "count",      "counts",  "length",  "len",       "size",    "min",       "max",     "minlength",
    "maxlength",  "date",    "time",    "timestamp", "expires", "expiry",    "expire",  "expired",
    "expiration", "exp",     "ttl",     "lifetime",  "age",     "seconds",   "secs",    "timeout",
    "method",     "methods", "type",    "kind",      "alg",     "algorithm", "version", "created",
    "updated",    "changed", "rotated", "issued",    "enabled", "required",  "set",     "id",
    "ids",        "url",     "uri",     "endpoint",  "name",    "names"};
// Words that stand after the attribute they end ("expires_in", "created_at").
constexpr std::string_view kTrailers[] = {"in", "at", "on", "after"};
// Ids that are the credential: a session's, a key's, an application
// role's secret ("session_id", "aws_access_key_id", "secret_id").
constexpr std::string_view kSecretIds[] = {"session", "sess", "key", "secret"};

// How words begin that start with a credential's word but name something
// else: what splits text into tokens, a secretary, a gland's secretion.
// Only these: a glued name ("tokenvalue", "secretkey") still names one.
constexpr std::string_view kOtherWordStems[] = {"tokeniz",  "tokenise",  "tokenisa",
                                                "secretar", "secretion", "secretive"};

bool OtherWord(std::string_view lower_word) {
  return std::any_of(std::begin(kOtherWordStems), std::end(kOtherWordStems),
                     [lower_word](std::string_view s) { return lower_word.starts_with(s); });
}

constexpr std::size_t kMaxName = 64, kMaxWords = 33;

// A name lower-cased into lower (name.size() bytes) and split into words
// ("-", "_", ".", blanks, and where a small letter meets a capital);
// returns how many.
std::size_t SplitWords(std::string_view name, char* lower,
                       std::array<std::string_view, kMaxWords>& words) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view k(lower, name.size());
  std::size_t count = 0, begin = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size();
    const bool sep = end || name[i] == '-' || name[i] == '_' || name[i] == '.' || name[i] == ' ';
    const bool camel = !sep && i > 0 && name[i] >= 'A' && name[i] <= 'Z' && name[i - 1] >= 'a' &&
                       name[i - 1] <= 'z';
    if ((sep || camel) && i > begin && count < words.size())
      words[count++] = k.substr(begin, i - begin);
    if (sep) begin = i + 1;
    if (camel) begin = i;
  }
  return count;
}

// The rule on one word, lower-cased, at index i of a name's words.
bool CredentialWord(const std::string_view* words, std::size_t count, std::size_t i) {
  const std::string_view w = words[i];
  // "pass" and what starts with it but "passthrough", "passive",
  // "passenger": "passwd", "passcode", "passphrase", "passkey", "pass2".
  if (w.starts_with("pass") &&
      (w.size() == 4 || std::string_view("wcpk0123456789").find(w[4]) != std::string_view::npos ||
       w.starts_with("passwort")))
    return true;
  // By the last letter, which tells the rules below apart at one look.
  switch (w.back()) {
    case 's':
      // A password glued to what it opens ("adminpass", "dbpass"), and
      // the password flags of key tools (Java's "-storepass", "-keypass");
      // credentials in short.
      return (w.size() > 4 && w.ends_with("pass") && !OneOf(w, kPassWords)) || w == "creds";
    case 'w':
      return w.ends_with("pw") && w.size() <= 12;  // "pw", "rootpw", "bindPw"
    case 'd':
      return w.ends_with("pwd") || w.ends_with("passwd") || w == "cred";
    case 't':
      // German's "Kennwort" ("Passwort" above), OpenSSL's "-passout", a
      // SAML artifact.
      return w.ends_with("kennwort") || w == "passout" || w == "samlart";
    case 'e':
      // French's "mot de passe" (one word of three), a SAML response, a
      // signature (a presigned URL's "X-Amz-Signature"), a code that
      // signs in or recovers ("recovery_code", "mfaCode"; alone, "code" is
      // a status's or an error's).
      if (w == "code") return i > 0 && OneOf(words[i - 1], kCodeQualifiers);
      return w == "motdepasse" || (w == "passe" && count > 1) || w == "samlresponse" ||
             w.ends_with("signature");
    case 'n':
      // OpenSSL's "-passin"; an API's "sign" ("sign_in" is none).
      return w == "pin" || w == "passin" || (w == "sign" && i + 1 == count);
    case 'p':
      return w == "otp" || w == "totp" || w == "hotp";
    case 'k':
      return w == "psk";  // a pre-shared key
    case 'c':
      return w == "hmac";
    case 'r':
      return w.ends_with("verifier");  // PKCE's, OAuth 1's
    case 'g':
      return w == "sig";  // a shared access signature's
    case 'h':
      // Alone, a refresh token ("refresh=..."); in a longer name, a period.
      return w == "refresh" && count == 1;
    case 'y':
      // "key" as one word of a longer name ("X-License-Key", "clientKey");
      // alone ("key: none") or inside a word ("keyword", "monkey") it is
      // not, unless what comes before it names a secret key ("privatekey").
      if (w == "key") return count > 1;
      return w.size() > 3 && w.ends_with("key") && OneOf(w.substr(0, w.size() - 3), kKeyQualifiers);
    default:
      return false;
  }
}

}  // namespace

NameWords JudgeNameWords(std::string_view name) {
  if (name.size() < 2 || name.size() > kMaxName) return NameWords::kNone;
  std::array<char, kMaxName> lower;
  std::array<std::string_view, kMaxWords> words{};
  const std::size_t count = SplitWords(name, lower.data(), words);
  if (count == 0) return NameWords::kNone;
  std::size_t last = count - 1;
  while (last > 0 && OneOf(words[last], kTrailers)) --last;
  if (last > 0 && OneOf(words[last], kAttributes) &&
      !((words[last] == "id" || words[last] == "ids") && OneOf(words[last - 1], kSecretIds)))
    return NameWords::kAttribute;
  for (std::size_t i = 0; i < count; ++i) {
    if (CredentialWord(words.data(), count, i)) return NameWords::kCredential;
  }
  return NameWords::kNone;
}

void LowerWithoutOtherWords(std::string_view name, std::string& out) {
  out.resize(name.size());
  std::transform(name.begin(), name.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  // Most names hold no stem and are left at one look for each.
  if (name.size() > kMaxName ||
      std::none_of(std::begin(kOtherWordStems), std::end(kOtherWordStems),
                   [&out](std::string_view stem) { return out.find(stem) != std::string::npos; }))
    return;
  std::array<std::string_view, kMaxWords> words{};
  const std::size_t count = SplitWords(name, out.data(), words);
  for (std::size_t i = 0; i < count; ++i) {
    if (OtherWord(words[i]))
      std::fill_n(out.begin() + (words[i].data() - out.data()), words[i].size(), ' ');
  }
}

}  // namespace nv::logmask::internal
