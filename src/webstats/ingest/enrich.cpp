/*
 * Turns one parsed access-log Record into an Observation: a visitor hash, status flags, a
 * static-asset flag, the hour, browser and OS keys, country and ASN, referring site, MIME type,
 * TLS key and UTM campaign. The helpers parse user agents, URLs, query strings and addresses into
 * those keys. GeoDB wraps up to two MaxMind databases behind a shared mutex: OpenGeoInto fills
 * them under an exclusive lock, Lookup reads under shared locks, and Close or the destructor
 * releases them. BuildObservationInto keeps per-thread caches of agent and referrer keys and a
 * per-thread key buffer, so concurrent callers never share that state.
 */
#include "webstats/ingest/enrich.h"

#include "webstats/ingest/mask.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/netaddr.h"
#include "base/text.h"
#include "webstats/counters/hll.h"

namespace nv::webstats {
namespace {

// Appends "YYYY-MM-DD" (the UTC date of t, or of the given civil date).
void AppendYMD(std::string* out, int y, unsigned m, unsigned d) {
  // Years outside 0..9999 do not fit the fixed four-digit buffer, so they go through fmt, which
  // keeps the sign and any extra digits.
  if (y < 0 || y > 9999) {
    *out += fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
    return;
  }
  // The fast path writes the ten characters directly; month and day are taken modulo 100, so each
  // fills exactly two places, and a year of 987 becomes "0987".
  char b[10] = {static_cast<char>('0' + y / 1000),
                static_cast<char>('0' + y / 100 % 10),
                static_cast<char>('0' + y / 10 % 10),
                static_cast<char>('0' + y % 10),
                '-',
                static_cast<char>('0' + m / 10 % 10),
                static_cast<char>('0' + m % 10),
                '-',
                static_cast<char>('0' + d / 10 % 10),
                static_cast<char>('0' + d % 10)};
  out->append(b, sizeof(b));
}

void AppendDate(std::string* out, TimePoint t) {
  using namespace std::chrono;
  // Flooring to whole days before the conversion picks the day that contains t, including times
  // before the epoch, where plain truncation would round toward it.
  year_month_day ymd{floor<days>(t)};
  AppendYMD(out, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()));
}

// The visitor key appended to *out (nothing without a client address).
void AppendVisitorKey(std::string* out, const Record& r) {
  // With no client address the key stays empty, and BuildObservationInto then records a visitor
  // hash of 0.
  if (r.RemoteAddr.empty() || r.RemoteAddr == "-") return;
  using namespace std::chrono;
  // Without a time the date part falls back to year 1, month 1, day 1, so the key still has all
  // three fields.
  int y = 1;
  unsigned m = 1, d = 1;
  if (r.Time != kNoTime) {
    year_month_day ymd{floor<days>(r.Time)};
    y = static_cast<int>(ymd.year());
    m = static_cast<unsigned>(ymd.month());
    d = static_cast<unsigned>(ymd.day());
  }
  // The 12 extra bytes are the two '|' separators plus the ten date characters.
  out->reserve(out->size() + r.RemoteAddr.size() + r.UserAgent.size() + 12);
  *out += r.RemoteAddr;
  *out += '|';
  *out += r.UserAgent;
  *out += '|';
  // The key has the form "addr|agent|YYYY-MM-DD", so one address and agent hash alike for a whole
  // day and differ across days.
  AppendYMD(out, y, m, d);
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool Has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Byte offset of needle in hay, ignoring the case of ASCII letters; offsets
// are those of the text as received.
std::size_t IndexFold(std::string_view hay, std::string_view needle) {
  // An empty needle matches at 0, as string_view::find does.
  if (needle.empty()) return 0;
  if (needle.size() > hay.size()) return std::string_view::npos;
  // A plain scan that compares each start position in turn and returns the first full match.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && LowerASCII(hay[i + k]) == LowerASCII(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// After trimming, the token ends at the first blank, parenthesis, comma, slash or semicolon: "
// 120.0.1 Safari" gives "120.0.1".
std::string FirstToken(std::string_view s) {
  s = TrimSpace(s);
  std::size_t end = s.find_first_of(" (),/;");
  return std::string(s.substr(0, end));
}

const std::unordered_set<std::string_view>& StaticExtensions() {
  // Built once on first use; the entries are lowercase with their leading dot and are matched
  // exactly.
  static const std::unordered_set<std::string_view> set = {
      ".css",  ".js",  ".mjs",  ".map",  ".jpg",   ".jpeg", ".png", ".gif", ".webp", ".svg",
      ".ico",  ".bmp", ".avif", ".woff", ".woff2", ".ttf",  ".otf", ".eot", ".mp3",  ".mp4",
      ".webm", ".ogg", ".wav",  ".pdf",  ".zip",   ".gz",   ".br",  ".wasm"};
  return set;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit; callers treat it as a malformed escape.
  return -1;
}

// Form decoding of one key or value: "+" is a blank, %XX a byte; false for a
// malformed escape.
bool QueryUnescape(std::string_view s, std::string* out) {
  // Cleared first so a reused buffer never carries text from the last call.
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters: "a%4" fails, and so does a trailing "%".
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The decoded byte may be any value, NUL included.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// ASCII characters a URL's host may hold; anything else makes the URL
// unparseable.
bool HostChar(unsigned char c) {
  // Bytes of 0x80 and above are accepted, so raw UTF-8 host names pass.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test is needed because strchr would otherwise find the terminating NUL.
  return c != 0 && std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr;
}

// An empty port passes, so "host:" is accepted.
bool ValidPort(std::string_view p) {
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host (with its port) of an absolute URL; nullopt when it does not parse.
std::optional<std::string> URLHost(std::string_view s) {
  // Any control character makes the whole URL unparseable.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;  // no scheme at all
  std::string_view scheme = s.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // nullopt means the text does not parse; an empty string means it parsed but has no host, as for
  // a bad scheme here or a missing "//" below.
  if (!alpha(scheme[0])) return std::string();  // no scheme: a path without host
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::string();
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut before the query, so a '?' inside the fragment cannot shorten the host
  // part.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // A scheme without "//", as in "mailto:x", has no authority and so no host.
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last '@' ends the user information: "a@b@h" gives the host "h".
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A bracketed IPv6 literal holds colons of its own; only after the ']' may a ":digits" port
  // follow.
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1)))) return std::nullopt;
  } else {
    // Otherwise the last colon starts the port, and "h:80x" is rejected.
    std::size_t pc = host.rfind(':');
    if (pc != std::string_view::npos && !ValidPort(host.substr(pc + 1))) return std::nullopt;
  }
  for (char c : host)
    if (!HostChar(static_cast<unsigned char>(c))) return std::nullopt;
  // Percent escapes in a host must be well formed.
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || Unhex(host[i + 1]) < 0 || Unhex(host[i + 2]) < 0)
        return std::nullopt;
    }
  }
  return std::string(host);
}

// The port is stripped before parsing. With written_v4 set the four bytes from V4() fill an
// AF_INET address; otherwise all 16 bytes fill an AF_INET6 one. Zeroing first leaves every other
// field 0.
bool ParseAddr(std::string_view text, sockaddr_storage* ss) {
  auto ip = ParseIP(StripPort(text));
  if (!ip) return false;
  std::memset(ss, 0, sizeof(*ss));
  if (ip->written_v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, ip->V4(), 4);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  v6->sin6_family = AF_INET6;
  std::memcpy(&v6->sin6_addr, ip->bytes.data(), 16);
  return true;
}

// stat runs first so a missing file reports its own errno. On failure the heap struct is freed and
// *out is left untouched; on success the caller owns it until CloseOne.
Status OpenOne(const std::string& path, MMDB_s** out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  auto* db = new MMDB_s();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
  if (rc != MMDB_SUCCESS) {
    delete db;
    // An I/O error with errno set is reported as a system error; anything else carries the
    // library's message.
    if (rc == MMDB_IO_ERROR && errno != 0) return Fail(SysError("open", path, errno));
    return Fail(Errorf("open {}: {}", path, MMDB_strerror(rc)));
  }
  *out = db;
  return {};
}

// The pointer is nulled, so a second close does nothing.
void CloseOne(MMDB_s** db) {
  if (*db == nullptr) return;
  MMDB_close(*db);
  delete *db;
  *db = nullptr;
}

}  // namespace

// The order of the checks decides the family: Edge and Opera agents also carry "Chrome/" and
// "Safari/", and Chrome agents carry "Safari/", so the narrower families are tested first.
// Matching runs on a lowercased copy, while versions come from the original text through a
// case-folding search. A blank agent gives two empty strings.
std::pair<std::string, std::string> ParseBrowser(std::string_view ua_in) {
  std::string_view ua = TrimSpace(ua_in);
  if (ua.empty()) return {};
  std::string l = nv::LowerASCII(ua);
  if (Has(l, "edg/") || Has(l, "edgios/") || Has(l, "edga/"))
    return {"Edge", TokenVersion(ua, {"Edg/", "EdgA/", "EdgiOS/"})};
  if (Has(l, "opr/") || Has(l, "opera")) return {"Opera", TokenVersion(ua, {"OPR/", "Opera/"})};
  if (Has(l, "firefox/") || Has(l, "fxios/"))
    return {"Firefox", TokenVersion(ua, {"Firefox/", "FxiOS/"})};
  // Agents that mention "chromium" fall through to the Chromium branch; one that carries both
  // "chrome/" and "CriOS/" takes its version from CriOS/.
  if (Has(l, "chrome/") && !Has(l, "chromium")) {
    if (Has(l, "crios/")) return {"Chrome", TokenVersion(ua, {"CriOS/"})};
    return {"Chrome", TokenVersion(ua, {"Chrome/"})};
  }
  if (Has(l, "chromium/")) return {"Chromium", TokenVersion(ua, {"Chromium/"})};
  if (Has(l, "safari/") && Has(l, "version/")) return {"Safari", TokenVersion(ua, {"Version/"})};
  // "MSIE 9.0;" yields "9.0" because the token stops at ';', and "rv:11.0)" yields "11.0".
  if (Has(l, "msie ") || Has(l, "trident/")) return {"MSIE", TokenVersion(ua, {"MSIE ", "rv:"})};
  if (Has(l, "curl/")) return {"curl", TokenVersion(ua, {"curl/"})};
  if (Has(l, "wget/")) return {"wget", TokenVersion(ua, {"Wget/"})};
  // These are plain substring tests, so "robot" anywhere in the agent also counts as a crawler.
  if (Has(l, "bot") || Has(l, "spider") || Has(l, "crawler")) return {"Crawlers", ""};
  return {"Unknown", ""};
}

// Android is tested before Linux, so an agent that names both counts as Android. iOS and macOS
// versions written with underscores, such as "17_2", become "17.2".
std::pair<std::string, std::string> ParseOS(std::string_view ua_in) {
  std::string_view ua = TrimSpace(ua_in);
  if (ua.empty()) return {};
  std::string l = nv::LowerASCII(ua);
  auto underscores = [](std::string v) {
    for (char& c : v)
      if (c == '_') c = '.';
    return v;
  };
  if (Has(l, "android")) return {"Android", TokenVersion(ua, {"Android "})};
  if (Has(l, "iphone") || Has(l, "ipad") || Has(l, "ipod"))
    return {"iOS", underscores(TokenVersion(ua, {"OS "}))};
  // Both NT 10 and NT 11 map to "10+", which IsVersionShape accepts as a special case.
  if (Has(l, "windows nt 10") || Has(l, "windows nt 11")) return {"Windows", "10+"};
  if (Has(l, "windows")) return {"Windows", TokenVersion(ua, {"Windows NT "})};
  if (Has(l, "mac os x") || Has(l, "macintosh"))
    return {"macOS", underscores(TokenVersion(ua, {"Mac OS X "}))};
  // Chrome OS is tested before Linux, so an agent that names both counts as Chrome OS.
  if (Has(l, "cros")) return {"Chrome OS", ""};
  if (Has(l, "linux")) return {"Linux", ""};
  if (Has(l, "freebsd")) return {"FreeBSD", ""};
  return {"Unknown", ""};
}

// "120.0.1" gives "120"; a leading dot, as in ".5", keeps the whole text.
std::string MajorVersion(std::string_view v) {
  v = TrimSpace(v);
  std::size_t dot = v.find('.');
  if (dot != std::string_view::npos && dot > 0) return std::string(v.substr(0, dot));
  return std::string(v);
}

// Accepts a leading digit followed by digits and dots, with at most five digits before the first
// dot: "120.0" and "1." pass, while "123456" and "1a" fail.
bool IsVersionShape(std::string_view v) {
  constexpr std::size_t kMaxMajor = 5;
  // Windows 10 and 11 share one build line and are counted as one.
  if (v == "10+") return true;
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  std::size_t major = 0;
  bool in_major = true;
  for (char c : v) {
    if (c == '.') {
      in_major = false;
    } else if (c < '0' || c > '9') {
      return false;
    } else if (in_major && ++major > kMaxMajor) {
      return false;
    }
  }
  return true;
}

// Accepts a bare family name or "family major" whose suffix has a version shape and no dot, the
// forms FamilyKey produces: "Chrome 120" and "Windows 10+" pass, "Chrome 120.0" fails.
bool IsAgentKey(std::string_view key) {
  static constexpr std::string_view kFamilies[] = {
      "Edge", "Opera",   "Firefox", "Chrome",    "Chromium", "Safari",
      "MSIE", "curl",    "wget",    "Crawlers",  "Unknown",  "Android",
      "iOS",  "Windows", "macOS",   "Chrome OS", "Linux",    "FreeBSD"};
  for (std::string_view f : kFamilies) {
    if (key == f) return true;
    if (key.size() > f.size() + 1 && key.starts_with(f) && key[f.size()] == ' ' &&
        IsVersionShape(key.substr(f.size() + 1)) &&
        key.substr(f.size() + 1).find('.') == std::string_view::npos)
      return true;
  }
  return false;
}

// Tokens are tried in the listed order, and the first one found wins even if nothing follows it.
std::string TokenVersion(std::string_view ua, std::initializer_list<std::string_view> tokens) {
  for (std::string_view t : tokens) {
    std::size_t i = IndexFold(ua, t);
    if (i != std::string_view::npos) return FirstToken(ua.substr(i + t.size()));
  }
  return {};
}

namespace {
// A version is whatever a user agent writes after a product token, so it
// is kept only in the shape versions have (digits and dots, a short major
// part) and dropped otherwise: "Chrome/<token>" counts as "Chrome".
std::string FamilyKey(std::string_view family, std::string_view version) {
  // An empty family, as returned for a blank agent, gives an empty key.
  if (family.empty()) return {};
  std::string out(family);
  // ("Chrome", "120.0.6099") gives "Chrome 120", ("Chrome", "abc") gives "Chrome", and ("Safari",
  // "") gives "Safari".
  if (IsVersionShape(version)) {
    out += ' ';
    out += MajorVersion(version);
  }
  return out;
}
}  // namespace

std::string BrowserKey(std::string_view family, std::string_view version) {
  return FamilyKey(family, version);
}
std::string OSKey(std::string_view family, std::string_view version) {
  return FamilyKey(family, version);
}

// The first branch handles paths that need no cleaning without allocating; the rest are rooted and
// cleaned first.
bool IsStatic(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  // Without "//", a "." or ".." element or a trailing slash, the path is
  // already clean and its last element is what follows the last slash.
  if (!trimmed.empty() && trimmed.back() != '/' && !Has(trimmed, "//") && !Has(trimmed, "/.") &&
      trimmed.front() != '.') {
    std::size_t slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = last.substr(dot);
    // The extension includes its dot, and anything longer than 8 bytes would not fit the lowercase
    // buffer below.
    if (ext.size() > 8) return false;  // longer than any static extension
    char lower[8];
    for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = LowerASCII(ext[i]);
    return StaticExtensions().count(std::string_view(lower, ext.size())) > 0;
  }
  // Rooting with a slash gives CleanPath an absolute path; the extension of the last element is
  // then lowercased and looked up.
  std::string p = "/";
  p += trimmed;
  std::string clean = CleanPath(p);
  std::size_t slash = clean.rfind('/');
  std::string_view last =
      std::string_view(clean).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = nv::LowerASCII(last.substr(dot));
  return StaticExtensions().count(ext) > 0;
}

std::string ReferringSite(std::string_view referrer) {
  std::string_view r = TrimSpace(referrer);
  if (r.empty() || r == "-") return {};
  if (!Has(r, "://")) {
    std::size_t slash = r.find('/');
    if (slash == 0) return nv::LowerASCII(r);
    std::string_view host = r.substr(0, slash);
    // A bare "user:password@host" names the host after its user
    // information, as a URL's authority does.
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return nv::LowerASCII(host);
  }
  // With a scheme the host comes from URLHost, port kept; an unparseable or hostless URL gives an
  // empty site.
  auto host = URLHost(r);
  if (!host || host->empty()) return {};
  return nv::LowerASCII(*host);
}

// Any ';' or malformed escape rejects the whole query. The first occurrence of each utm key wins,
// and the result is the trimmed campaign if it is non-blank, else the source, else the medium.
std::string UTMCampaign(std::string_view query) {
  if (query.empty()) return {};
  if (Has(query, ";")) return {};
  std::string campaign, source, medium;
  bool have_c = false, have_s = false, have_m = false;
  std::string key, value;
  std::size_t pos = 0;
  // Setting pos to size+1 after the last part ends the loop once every part, the final one
  // included, has been read.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view part =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // Empty parts from "&&" or a trailing '&' are skipped.
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!QueryUnescape(k, &key) || !QueryUnescape(v, &value)) return {};
    if (key == "utm_campaign" && !have_c) {
      campaign = value;
      have_c = true;
    } else if (key == "utm_source" && !have_s) {
      source = value;
      have_s = true;
    } else if (key == "utm_medium" && !have_m) {
      medium = value;
      have_m = true;
    }
  }
  for (const std::string* v : {&campaign, &source, &medium}) {
    std::string_view t = TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

namespace {

// "Text/HTML; charset=utf-8" gives "text/html"; blank or "-" gives an empty key.
void AssignMIME(std::string* out, std::string_view ct) {
  out->clear();
  std::string_view t = TrimSpace(ct);
  if (t.empty() || t == "-") return;
  t = TrimSpace(t.substr(0, t.find(';')));
  out->assign(t);
  for (char& c : *out) c = LowerASCII(c);
}

// Both present gives "protocol / cipher"; one present gives that one alone; neither gives an empty
// key.
void AssignTLSKey(std::string* out, std::string_view protocol, std::string_view cipher) {
  std::string_view p = TrimSpace(protocol), c = TrimSpace(cipher);
  if (!p.empty() && !c.empty()) {
    out->assign(p);
    out->append(" / ");
    out->append(c);
    return;
  }
  out->assign(p.empty() ? c : p);
}

}  // namespace

std::string NormalizeMIME(std::string_view ct) {
  std::string out;
  AssignMIME(&out, ct);
  return out;
}

std::string TLSKey(std::string_view protocol, std::string_view cipher) {
  std::string out;
  AssignTLSKey(&out, protocol, cipher);
  return out;
}

std::string DayKey(TimePoint t) {
  if (t == kNoTime) return {};
  std::string out;
  AppendDate(&out, t);
  return out;
}

std::string AnonymizeIP(std::string_view addr) {
  if (addr.empty() || addr == "-") return std::string(addr);
  auto ip = ParseIP(StripPort(addr));
  if (!ip) return std::string(addr);
  if (ip->IsV4()) {
    const std::uint8_t* b = ip->V4();
    return fmt::format("{}.{}.{}.0", b[0], b[1], b[2]);
  }
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, ip->bytes.data(), out, sizeof(out)) == nullptr) return std::string(addr);
  return out;
}

std::string VisitorKey(const Record& r) {
  std::string out;
  AppendVisitorKey(&out, r);
  return out;
}

// The trimmed code is uppercased in ASCII, so "us " becomes "US".
std::string GeoResult::CountryKey() const {
  std::string k(TrimSpace(Country));
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return k;
}

std::string GeoResult::ASNKey() const {
  // ASN 0 means none, so ASNKey is empty; otherwise it reads "AS64500 Org", or "AS64500" without
  // an organisation.
  if (ASN == 0) return {};
  if (!ASNOrg.empty()) return fmt::format("AS{} {}", ASN, ASNOrg);
  return fmt::format("AS{}", ASN);
}

// The status of Close is dropped because a destructor cannot report it.
GeoDB::~GeoDB() { (void)Close(); }

bool GeoDB::HasCity() const {
  std::shared_lock lk(mu_);
  return city_ != nullptr;
}
bool GeoDB::HasASN() const {
  std::shared_lock lk(mu_);
  return asn_ != nullptr;
}

// The address is parsed before the lock is taken, and an unparseable one returns an empty result.
// Each database that is open fills only its own fields.
GeoResult GeoDB::Lookup(std::string_view addr) const {
  GeoResult res;
  sockaddr_storage ss;
  if (!ParseAddr(addr, &ss)) return res;
  std::shared_lock lk(mu_);
  int mmdb_err = 0;
  if (city_ != nullptr) {
    MMDB_lookup_result_s r =
        MMDB_lookup_sockaddr(city_, reinterpret_cast<const sockaddr*>(&ss), &mmdb_err);
    if (mmdb_err == MMDB_SUCCESS && r.found_entry) {
      MMDB_entry_data_s d;
      if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
          d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING)
        res.Country.assign(d.utf8_string, d.data_size);
    }
  }
  if (asn_ != nullptr) {
    MMDB_lookup_result_s r =
        MMDB_lookup_sockaddr(asn_, reinterpret_cast<const sockaddr*>(&ss), &mmdb_err);
    if (mmdb_err == MMDB_SUCCESS && r.found_entry) {
      MMDB_entry_data_s d;
      if (MMDB_get_value(&r.entry, &d, "autonomous_system_number", nullptr) == MMDB_SUCCESS &&
          d.has_data) {
        // A negative int32 or a uint64 above UINT32_MAX becomes 0, which ASNKey treats as no ASN.
        switch (d.type) {
          case MMDB_DATA_TYPE_UINT32:
            res.ASN = d.uint32;
            break;
          case MMDB_DATA_TYPE_UINT16:
            res.ASN = d.uint16;
            break;
          case MMDB_DATA_TYPE_INT32:
            res.ASN = d.int32 > 0 ? static_cast<uint32_t>(d.int32) : 0;
            break;
          case MMDB_DATA_TYPE_UINT64:
            res.ASN = d.uint64 <= UINT32_MAX ? static_cast<uint32_t>(d.uint64) : 0;
            break;
          default:
            break;
        }
      }
      // The organisation is read even when the number is missing or of another type.
      if (MMDB_get_value(&r.entry, &d, "autonomous_system_organization", nullptr) == MMDB_SUCCESS &&
          d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING)
        res.ASNOrg.assign(d.utf8_string, d.data_size);
    }
  }
  return res;
}

// The exclusive lock waits for running lookups to finish, so none uses a database while it closes.
Status GeoDB::Close() {
  std::unique_lock lk(mu_);
  CloseOne(&city_);
  CloseOne(&asn_);
  return {};
}

// Blank paths are skipped. Both databases are tried even if the city one fails; the city error is
// reported first, and an ASN error is returned only when the city database opened. A failed open
// leaves that slot as it was.
Status OpenGeoInto(GeoDB* db, const std::string& city_path, const std::string& asn_path) {
  std::optional<Error> city_err;
  std::string city(TrimSpace(city_path)), asn(TrimSpace(asn_path));
  std::unique_lock lk(db->mu_);
  if (!city.empty()) {
    if (auto s = OpenOne(city, &db->city_); !s) city_err = s.error();
  }
  if (!asn.empty()) {
    if (auto s = OpenOne(asn, &db->asn_); !s && !city_err) return s;
  }
  if (city_err) return Fail(*city_err);
  return {};
}

// A GeoDB is always returned; opened holds the status, and the db can serve whichever database did
// open.
OpenedGeo OpenGeo(const std::string& city_path, const std::string& asn_path) {
  OpenedGeo out;
  out.db = std::make_unique<GeoDB>();
  out.opened = OpenGeoInto(out.db.get(), city_path, asn_path);
  return out;
}

namespace {

struct AgentKeys {
  std::string browser;
  std::string os;
};

// The browser and OS keys of a user agent. A node sees the same few hundred
// agents over and over, so each thread remembers the keys of the agents it
// met (forgetting them all when there are too many to keep).
const AgentKeys& AgentKeysOf(std::string_view ua) {
  // When the cache reaches this size it is cleared whole rather than evicted one entry at a time.
  constexpr std::size_t kMaxAgents = 4096;
  thread_local std::unordered_map<std::string, AgentKeys> known;
  thread_local std::string probe;
  // Reusing a thread-local probe string means an agent already seen is found without allocating.
  probe.assign(ua.data(), ua.size());
  if (auto it = known.find(probe); it != known.end()) return it->second;
  // Clearing invalidates references returned earlier, so callers copy the keys before this thread
  // calls again.
  if (known.size() >= kMaxAgents) known.clear();
  AgentKeys keys;
  auto [bf, bv] = ParseBrowser(ua);
  keys.browser = BrowserKey(bf, bv);
  auto [of, ov] = ParseOS(ua);
  keys.os = OSKey(of, ov);
  return known.emplace(probe, std::move(keys)).first->second;
}

// The referring site of a referrer, remembered the same way.
const std::string& ReferringSiteOf(std::string_view referrer) {
  // Shares the per-thread caching and clear-on-full rule of AgentKeysOf.
  constexpr std::size_t kMaxReferrers = 4096;
  thread_local std::unordered_map<std::string, std::string> known;
  thread_local std::string probe;
  probe.assign(referrer.data(), referrer.size());
  if (auto it = known.find(probe); it != known.end()) return it->second;
  if (known.size() >= kMaxReferrers) known.clear();
  return known.emplace(probe, ReferringSite(referrer)).first->second;
}

}  // namespace

Observation BuildObservation(const Record& r, const GeoDB* geo) {
  Observation o;
  BuildObservationInto(r, geo, &o);
  return o;
}

void BuildObservationInto(const Record& r, const GeoDB* geo, Observation* out) {
  // Every field is set, so a reused observation keeps nothing of the last
  // record but its strings' storage.
  Observation& o = *out;
  // The observation points at r, so it must not be used after the record is gone.
  o.rec = &r;
  // The key only feeds the hash: built in a buffer the thread keeps.
  thread_local std::string vk;
  vk.clear();
  AppendVisitorKey(&vk, r);
  // An empty key, meaning no client address, gives a visitor hash of 0.
  o.visitorHash = vk.empty() ? 0 : HLLHash(vk);
  o.notFound = r.Status == 404;
  // failed covers every status from 400 up, 404 included.
  o.failed = r.Status > 399;
  o.isStatic = IsStatic(r.Path);
  // -1 means no time; otherwise it is the hour, 0..23, within the day that AppendDate uses.
  o.hour = -1;
  if (r.Time != kNoTime) {
    using namespace std::chrono;
    auto since = r.Time - floor<days>(r.Time);
    o.hour = static_cast<int>(duration_cast<hours>(since).count());
  }
  // The keys are copied out at once, before a later call on this thread can clear the cache.
  const AgentKeys& agent = AgentKeysOf(r.UserAgent);
  o.browser = agent.browser;
  o.os = agent.os;
  o.country.clear();
  o.asn.clear();
  // Without a GeoDB, country and ASN stay empty.
  if (geo != nullptr) {
    GeoResult g = geo->Lookup(r.RemoteAddr);
    o.country = g.CountryKey();
    o.asn = g.ASNKey();
  }
  o.referrer = r.Referer;
  o.refSite.clear();
  if (!r.Referer.empty()) o.refSite = ReferringSiteOf(r.Referer);
  AssignMIME(&o.mime, r.ContentType);
  // Masking runs after normalisation and receives both the normalised key and the raw header.
  MaskMIMEKey(&o.mime, r.ContentType);
  AssignTLSKey(&o.tls, r.SSLProtocol, r.SSLCipher);
  MaskTLSKey(&o.tls);
  o.utm = UTMCampaign(r.Query);
  o.remoteUser = r.RemoteUser;
  o.cacheStatus = r.CacheStatus;
  o.visitorDay.clear();
  // visitorDay uses the same YYYY-MM-DD form as the date part of the visitor key.
  if (r.Time != kNoTime) AppendDate(&o.visitorDay, r.Time);
}

}  // namespace nv::webstats
