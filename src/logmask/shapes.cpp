// Key material and issued tokens by their shape, named or not: vendors'
// tokens (a table of prefixes and lengths), a key's body lines, crypt's
// password hashes, base64 of a PEM block or of text that holds a
// credential.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

namespace {

// Key material and issued tokens by their shape, named or not. A key's
// body reaches the node's exits without its BEGIN line (a tail cut below
// it, a key logged over JSON lines, a key pasted into a field), and a
// vendor's token carries its own fixed prefix and length.
constexpr std::array<bool, 256> kShapeBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '_' || c == '-';
  }
  return t;
}();
__attribute__((always_inline)) inline bool ShapeChar(char c) {
  return kShapeBytes[static_cast<unsigned char>(c)];
}
// Where the first run of kMinShape bytes or more of ShapeChar starts, npos
// when there is none: most texts hold none, and need no other look.
std::size_t FirstLongRunPlain(const char* p, std::size_t n, std::size_t i, std::size_t run) {
  for (; i < n; ++i) {
    run = ShapeChar(p[i]) ? run + 1 : 0;
    if (run >= kMinShape) return i + 1 - run;
  }
  return std::string_view::npos;
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The bytes of ShapeChar among the 64 at p, a bit each: each byte
// classified by two table lookups (the groups of bytes whose low nibble,
// and whose high nibble, a byte has: ShapeChar's bytes are where the two
// meet).
__attribute__((target("avx2"), always_inline)) inline std::uint64_t ShapeMask64(const char* p) {
  // Groups: 1 "+", "-", "/"; 2 digits; 4 "A"-"O", "a"-"o"; 8 "P"-"Z",
  // "p"-"z"; 16 "_".
  const __m256i low_groups =
      _mm256_setr_epi8(2 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8,
                       2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 4 | 8, 1 | 4, 4, 1 | 4, 4, 1 | 4 | 16,
                       2 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8,
                       2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 4 | 8, 1 | 4, 4, 1 | 4, 4, 1 | 4 | 16);
  const __m256i high_groups = _mm256_setr_epi8(0, 0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
  std::uint64_t outside = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    const __m256i lo = _mm256_shuffle_epi8(low_groups, _mm256_and_si256(v, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high_groups, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    outside |= std::uint64_t{static_cast<std::uint32_t>(
                   _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), zero)))}
               << (32 * half);
  }
  return ~outside;
}

// Where twenty bits from a bit on are all set, found by and-ing the mask
// with itself shifted: the first such bit, or 64.
inline std::size_t RunOfTwenty(std::uint64_t m) {
  static_assert(kMinShape == 20, "the shifts below find runs of twenty");
  m &= m >> 1;
  m &= m >> 2;
  m &= m >> 4;
  m &= m >> 8;
  m &= m >> 4;
  return static_cast<std::size_t>(std::countr_zero(m));
}

// Sixty-four bytes a step, a run carried across steps; the last bytes in
// one more step that ends with the text, a text shorter than a step in a
// copy with bytes of no shape after it.
__attribute__((target("avx2"))) std::size_t FirstLongRunAVX2(const char* p, std::size_t n) {
  if (n < 64) {
    char padded[64] = {};
    std::memcpy(padded, p, n);
    const std::size_t at = RunOfTwenty(ShapeMask64(padded));
    return at < 64 ? at : std::string_view::npos;
  }
  std::size_t i = 0, run = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t m = ShapeMask64(p + i);
    if (m == ~std::uint64_t{0}) {
      run += 64;
      if (run >= kMinShape) return i + 64 - run;
      continue;
    }
    if (run + static_cast<std::size_t>(std::countr_one(m)) >= kMinShape) return i - run;
    if (const std::size_t at = RunOfTwenty(m); at < 64) return i + at;
    run = static_cast<std::size_t>(std::countl_one(m));
  }
  // Too few bytes left to make a run, with the one carried.
  if (run + (n - i) < kMinShape) return std::string_view::npos;
  const std::size_t last = n - 64;
  const std::uint64_t m = ShapeMask64(p + last);
  if (run + static_cast<std::size_t>(std::countr_one(m >> (i - last))) >= kMinShape) return i - run;
  const std::size_t at = RunOfTwenty(m);
  return at < 64 ? last + at : std::string_view::npos;
}
#endif
}  // namespace

std::size_t FirstLongRun(std::string_view text) {
  if (text.size() < kMinShape) return std::string_view::npos;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !t_plain_scans) return FirstLongRunAVX2(text.data(), text.size());
#endif
  return FirstLongRunPlain(text.data(), text.size(), 0, 0);
}

namespace {

// Issued tokens whose issuer documents a fixed prefix and a length: the
// whole word is the credential.
struct VendorToken {
  std::string_view prefix;
  std::size_t min_body, max_body;
  bool (*body_char)(char);
};
bool AlnumUnderscore(char c) { return AlnumByte(c) || c == '_'; }
bool AlnumDashUnderscore(char c) { return AlnumByte(c) || c == '_' || c == '-'; }
bool AlnumDash(char c) { return AlnumByte(c) || c == '-'; }
bool UpperDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool Base64Byte(char c) { return AlnumByte(c) || c == '+' || c == '/'; }
constexpr VendorToken kVendorTokens[] = {
    {"ghp_", 36, 36, AlnumByte},
    {"gho_", 36, 36, AlnumByte},
    {"ghu_", 36, 36, AlnumByte},
    {"ghs_", 36, 36, AlnumByte},
    {"ghr_", 36, 36, AlnumByte},
    // Fine-grained: 22 and 59 characters around a "_", given or take the
    // issuer's next revision.
    {"github_pat_", 60, 255, AlnumUnderscore},
    {"glpat-", 20, 20, AlnumDashUnderscore},
    {"xoxb-", 10, 250, AlnumDash},
    {"xoxp-", 10, 250, AlnumDash},
    {"xoxa-", 10, 250, AlnumDash},
    {"xoxr-", 10, 250, AlnumDash},
    {"sk_live_", 24, 247, AlnumByte},
    {"rk_live_", 24, 247, AlnumByte},
    {"AKIA", 16, 16, UpperDigit},
    {"ASIA", 16, 16, UpperDigit},
    {"AIza", 30, 64, AlnumDashUnderscore},
    // The model vendors' keys: a family prefix, then the key.
    {"sk-proj-", 20, 300, AlnumDashUnderscore},
    {"sk-svcacct-", 20, 300, AlnumDashUnderscore},
    {"sk-admin-", 20, 300, AlnumDashUnderscore},
    {"sk-ant-", 20, 300, AlnumDashUnderscore},
    {"hf_", 30, 64, AlnumByte},
    {"dop_v1_", 40, 80, AlnumByte},
    {"doo_v1_", 40, 80, AlnumByte},
    {"dor_v1_", 40, 80, AlnumByte},
    {"shpat_", 32, 32, AlnumByte},
    {"shpca_", 32, 32, AlnumByte},
    {"shppa_", 32, 32, AlnumByte},
    {"shpss_", 32, 32, AlnumByte},
    {"npm_", 36, 36, AlnumByte},
    // age's identity: Bech32 after its human-readable part.
    {"AGE-SECRET-KEY-1", 58, 58, UpperDigit},
    {"whsec_", 24, 88, Base64Byte},
    {"GOCSPX-", 24, 40, AlnumDashUnderscore},
    {"glrt-", 20, 64, AlnumDashUnderscore},
    {"gldt-", 20, 64, AlnumDashUnderscore},
    {"glptt-", 20, 64, AlnumDashUnderscore},
    {"glsa_", 32, 48, AlnumUnderscore},
    {"pypi-", 50, 300, AlnumDashUnderscore},
    {"dckr_pat_", 24, 64, AlnumDashUnderscore},
    {"xapp-", 20, 250, AlnumDash},
    {"lin_api_", 32, 64, AlnumByte},
    {"PMAK-", 50, 80, AlnumDash},
    {"sntrys_", 40, 300, Base64Byte},
    {"sntryu_", 40, 80, AlnumByte},
};
// The first bytes of the prefixes above: most words start otherwise and
// are passed at one look.
constexpr std::array<bool, 256> kVendorFirsts = [] {
  std::array<bool, 256> t{};
  for (const auto& v : kVendorTokens) t[static_cast<unsigned char>(v.prefix[0])] = true;
  return t;
}();

// Tokens whose prefix ends in a ".", which no word of a shape holds:
// SendGrid's "SG.<id>.<secret>", Vault's "hvs.<token>" (and its batch and
// recovery kinds), Terraform's "<id>.atlasv1.<secret>". The word at [b, e)
// is the token's body; the span covers prefix and body (and SendGrid's
// second part, Terraform's id).
std::optional<Span> DottedToken(std::string_view text, std::size_t b, std::size_t e) {
  auto prefix = [&](std::string_view p) {
    return b >= p.size() && text.compare(b - p.size(), p.size(), p) == 0 &&
           (b == p.size() || !AlnumByte(text[b - p.size() - 1]));
  };
  for (std::string_view vault : {"hvs.", "hvb.", "hvr."}) {
    if (prefix(vault)) return Span{b - vault.size(), e};
  }
  if (prefix("SG.") && e < text.size() && text[e] == '.') {
    std::size_t f = e + 1;
    while (f < text.size() && AlnumDashUnderscore(text[f])) ++f;
    if (f - e > 20) return Span{b - 3, f};
  }
  constexpr std::string_view kAtlas = ".atlasv1.";
  constexpr std::size_t kAtlasId = 14;
  if (b >= kAtlas.size() + kAtlasId &&
      text.compare(b - kAtlas.size(), kAtlas.size(), kAtlas) == 0) {
    const std::size_t id = b - kAtlas.size() - kAtlasId;
    if (std::all_of(text.begin() + static_cast<std::ptrdiff_t>(id),
                    text.begin() + static_cast<std::ptrdiff_t>(b - kAtlas.size()), AlnumByte) &&
        (id == 0 || !AlnumByte(text[id - 1])))
      return Span{id, e};
  }
  return std::nullopt;
}

// Secrets that are a URL's path, by the path's shape: a chat webhook's
// last segments (".../services/T.../B.../<secret>", ".../api/webhooks/
// <id>/<secret>") and a bot's token ("/bot<digits>:<secret>/"). The word at
// [b, e) is a run of a path's bytes; whether it held one.
bool URLPathSecrets(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  auto segment_end = [&](std::size_t from) {
    const std::size_t slash = w.find('/', from);
    return slash == std::string_view::npos ? w.size() : slash;
  };
  bool found = false;
  // "bot123456:" stands before the word, which ":" ended.
  if (b > 1 && text[b - 1] == ':') {
    std::size_t d = b - 1;
    while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
    if (d < b - 1 && d >= 4 && text.compare(d - 4, 4, "/bot") == 0) {
      spans.push_back({b, b + segment_end(0)});
      found = true;
    }
  }
  for (std::size_t at = w.find("api/webhooks/"); at != std::string_view::npos;
       at = w.find("api/webhooks/", at + 1)) {
    std::size_t id = at + 13, ide = id;
    while (ide < w.size() && w[ide] >= '0' && w[ide] <= '9') ++ide;
    if (ide == id || ide >= w.size() || w[ide] != '/' || ide + 1 >= w.size()) continue;
    spans.push_back({b + ide + 1, b + segment_end(ide + 1)});
    found = true;
  }
  for (std::size_t at = w.find("services/T"); at != std::string_view::npos;
       at = w.find("services/T", at + 1)) {
    // services/T<team>/B<hook>/<secret>
    std::size_t team_end = segment_end(at + 9);
    if (team_end + 2 >= w.size() || w[team_end + 1] != 'B') continue;
    std::size_t hook_end = segment_end(team_end + 1);
    if (hook_end + 1 >= w.size()) continue;
    spans.push_back({b + hook_end + 1, b + segment_end(hook_end + 1)});
    found = true;
  }
  return found;
}

void AWSSecretAfter(std::string_view text, std::size_t from, std::vector<Span>& spans);

// Whether the word at [b, e) is a vendor's token, hidden then.
bool VendorTokenAt(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  if (w.empty() || !kVendorFirsts[static_cast<unsigned char>(w[0])]) return false;
  for (const auto& t : kVendorTokens) {
    if (t.prefix[0] != w[0] || !w.starts_with(t.prefix)) continue;
    std::string_view body = w.substr(t.prefix.size());
    if (body.size() < t.min_body || body.size() > t.max_body ||
        !std::all_of(body.begin(), body.end(), t.body_char))
      return false;
    spans.push_back({b, e});
    if (w[0] == 'A' && (w[1] == 'K' || w[1] == 'S')) AWSSecretAfter(text, e, spans);
    return true;
  }
  return false;
}

// A key id's secret: AWS prints (and people paste) the access key id and
// its 40-character secret key together, on one line.
constexpr std::size_t kMinAWSSecret = 40, kMaxAWSSecret = 64, kAWSPairReach = 256;
void AWSSecretAfter(std::string_view text, std::size_t from, std::vector<Span>& spans) {
  const std::size_t stop = std::min(text.size(), from + kAWSPairReach);
  auto base64 = [](char c) { return AlnumByte(c) || c == '+' || c == '/'; };
  for (std::size_t i = from; i < stop && text[i] != '\n';) {
    if (!base64(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && base64(text[e])) ++e;
    if (e - i >= kMinAWSSecret && e - i <= kMaxAWSSecret) {
      spans.push_back({i, e});
      return;
    }
    i = e;
  }
}
// A key's body line: base64 of a key's line width (PEM and PuTTY 64,
// OpenSSH 70, MIME 76, give or take a short line) with the mix of capitals,
// small letters and digits that random bytes have and words, hex digests
// and paths do not; or, at any length, the encoding of a DER key or
// certificate ("MII", "MHc", "MIG") or of an OpenSSH key.
constexpr std::size_t kMinKeyLine = 60, kMaxKeyLine = 76;
bool KeyBody(std::string_view w) {
  if (w.size() < kMinKeyLine) return false;
  std::size_t upper = 0, lower = 0, digits = 0, slashes = 0;
  for (char c : w) {
    if (c == '-' || c == '_') return false;  // base64 of the URL's alphabet: a token's
    upper += c >= 'A' && c <= 'Z';
    lower += c >= 'a' && c <= 'z';
    digits += c >= '0' && c <= '9';
    slashes += c == '/';
  }
  constexpr std::string_view kDER[] = {"MII", "MHc", "MIG", "b3BlbnNzaC1rZXktdjE"};
  for (std::string_view der : kDER) {
    if (w.starts_with(der)) return true;
  }
  if (w.size() > kMaxKeyLine || w.front() == '/') return false;
  return upper >= 8 && lower >= 8 && digits >= 1 && slashes <= 4;
}

// "-----BEGIN" in base64, as a secret store or a manifest holds a whole
// PEM file encoded once, on one line.
constexpr std::string_view kEncodedBegin = "LS0tLS1CRUdJTi";
// Whether the base64 word w decodes to a PEM block the masker hides (a
// key, a certificate).
bool EncodedSecretPem(std::string_view w) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string decoded;
  decoded.reserve(w.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : w) {
    const int v = value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  std::vector<Span> found, blocks;
  PemBlocks(decoded, found, blocks);
  return !found.empty();
}

// A password hash in crypt's form ("$6$salt$hash", "$2y$10$...",
// "$apr1$salt$hash", "$y$j9T$salt$hash"), as shadow and htpasswd files
// hold them: whoever reads one can guess the password offline. The word
// at [b, e) is a run of its last part; whether it was one (hidden from its
// first "$" on, the user's name before it kept).
bool CryptHash(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  auto crypt_char = [](char c) { return AlnumByte(c) || c == '.' || c == '/'; };
  constexpr std::size_t kReach = 160;
  std::size_t s = b;
  while (s > 0 && b - s < kReach && (crypt_char(text[s - 1]) || text[s - 1] == '$')) --s;
  // The hash's first "$", which nothing of the hash's alphabet comes before.
  while (s < b && text[s] != '$') ++s;
  if (s >= b) return false;
  const std::size_t id_end = text.find('$', s + 1);
  if (id_end == std::string_view::npos || id_end >= b) return false;
  const std::string_view id = text.substr(s + 1, id_end - s - 1);
  constexpr std::string_view kIds[] = {"1", "2a", "2b", "2y",   "5",   "6",
                                       "7", "y",  "gy", "apr1", "sha1"};
  if (std::find(std::begin(kIds), std::end(kIds), id) == std::end(kIds)) return false;
  // The id, its parameters or salt, then the hash: three "$" at least.
  if (std::count(text.begin() + s, text.begin() + b, '$') < 3) return false;
  std::size_t end = e;
  while (end < text.size() && crypt_char(text[end])) ++end;
  spans.push_back({s, end});
  return true;
}

// Whether the base64 word w (either alphabet) decodes to text that holds a
// credential as the masker reads text: "name=value" and JSON sent encoded
// once, a form or a header's value. Only words that decode to printable
// text are read, and that is judged byte by byte, so a key's or a hash's
// base64 stops at its first bytes. Decoded text is not decoded again.
thread_local bool t_in_encoded_text = false;
bool EncodedCredential(std::string_view w) {
  constexpr std::size_t kMaxEncoded = 64 << 10;
  if (t_in_encoded_text || w.size() % 4 == 1 || w.size() > kMaxEncoded) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    return 63;  // "/" or "_": the word holds base64's bytes alone
  };
  std::string decoded;
  decoded.reserve(w.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  bool separator = false;
  for (char c : w) {
    bits = (bits << 6) | static_cast<std::uint32_t>(value(c));
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const char byte = static_cast<char>((bits >> count) & 0xFF);
    if ((byte < ' ' || byte > '~') && byte != '\t' && byte != '\n' && byte != '\r') return false;
    separator |= byte == '=' || byte == ':';
    decoded.push_back(byte);
  }
  if (!separator) return false;
  t_in_encoded_text = true;
  std::vector<Span> found;
  internal::CollectSpans(decoded, found);
  t_in_encoded_text = false;
  if (found.empty()) return false;
  // Text masked before it was encoded (a record the node encodes itself)
  // is found again where it says "[REDACTED]": only a value still in the
  // clear counts.
  std::string masked;
  Apply(decoded, found, &masked);
  return masked != decoded;
}

}  // namespace

// Texts are probed every kMinShape bytes from the first long word on: a
// word as long as the shortest shape holds a probed byte, so most text
// costs the look for that first word alone.
// blocks: the text's PEM blocks in order, whose base64 is judged with its
// block.
void Shapes(std::string_view text, const std::vector<Span>& blocks, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("Shapes");
  const std::size_t n = text.size();
  const std::size_t first = FirstLongRun(text);
  if (first == std::string_view::npos) return;
  std::size_t next_block = 0;
  for (std::size_t probe = first + kMinShape - 1; probe < n;) {
    if (!ShapeChar(text[probe])) {
      probe += kMinShape;
      continue;
    }
    // The first probe stands in the run found, which starts at first.
    std::size_t b = probe == first + kMinShape - 1 ? first : probe, e = probe + 1;
    while (b > 0 && ShapeChar(text[b - 1])) --b;
    while (e < n && ShapeChar(text[e])) ++e;
    probe = e + kMinShape;
    // A JSON string's "\n" before a line of it: the "n" is the escape's.
    if (b > 0 && text[b - 1] == '\\' && (text[b] == 'n' || text[b] == 'r' || text[b] == 't')) ++b;
    if (e - b < kMinShape) continue;
    // Inside a PEM block: judged with the block.
    while (next_block < blocks.size() && blocks[next_block].end <= b) ++next_block;
    if (next_block < blocks.size() && blocks[next_block].begin <= b) {
      probe = std::max(probe, blocks[next_block].end + kMinShape - 1);
      continue;
    }
    std::string_view w = text.substr(b, e - b);
    if (VendorTokenAt(text, b, e, spans)) continue;
    // A token as a segment of a path ("/static/AIza.../map.js").
    bool in_path = false;
    for (std::size_t slash = w.find('/'); slash != std::string_view::npos;) {
      const std::size_t next = w.find('/', slash + 1);
      const std::size_t seg_end = next == std::string_view::npos ? w.size() : next;
      if (seg_end - slash > kMinShape)
        in_path |= VendorTokenAt(text, b + slash + 1, b + seg_end, spans);
      slash = next;
    }
    if (in_path) continue;
    if (b > 0 && text[b - 1] == '.') {
      if (const auto token = DottedToken(text, b, e)) {
        spans.push_back(*token);
        probe = std::max(probe, token->end + kMinShape);
        continue;
      }
    }
    if (URLPathSecrets(text, b, e, spans)) continue;
    if (w.starts_with(kEncodedBegin)) {
      std::size_t end = e;
      while (end < n && end - e < 2 && text[end] == '=') ++end;
      if (EncodedSecretPem(w)) {
        spans.push_back({b, end});
        continue;
      }
    }
    if (b > 0 && In("$./", text[b - 1]) && CryptHash(text, b, e, spans)) {
      probe = std::max(probe, e + kMinShape);
      continue;
    }
    if (EncodedCredential(w)) {
      std::size_t end = e;
      while (end < n && end - e < 2 && text[end] == '=') ++end;
      spans.push_back({b, end});
      continue;
    }
    if (e - b < kMinKeyLine - 2) continue;
    std::size_t end = e;
    while (end < n && end - e < 2 && text[end] == '=') ++end;
    if (!KeyBody(text.substr(b, end - b))) continue;
    spans.push_back({b, end});
    // The run's last line is short: it goes with the lines above it.
    std::size_t next = end + (end < n && text[end] == '\r' ? 1 : 0);
    std::size_t brk = BreakAt(text, next);
    if (brk == 0) continue;
    std::size_t lb = next + brk, le = lb;
    while (le < n && (text[le] == '+' || text[le] == '/' || AlnumByte(text[le]))) ++le;
    std::size_t pe = le;
    while (pe < n && pe - le < 2 && text[pe] == '=') ++pe;
    if (pe > lb && (pe == n || BreakAt(text, pe) != 0 || In("\r\"\\", text[pe]))) {
      spans.push_back({lb, pe});
      probe = std::max(probe, pe + kMinShape);
    }
  }
}

}  // namespace nv::logmask::internal
