#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/text.h"
#include "base/time.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {
namespace {

using json::Json;
using json::ObjectReader;

struct Settings {
  std::size_t limit;
  const std::vector<SiteAlias>* aliases;
  std::string_view node_hint;
  const Clock& clock;
  // In mode "auto" the log may change layout between two records (its format
  // changed and nginx reloaded): a record of the other layout is read as
  // that layout.
  bool mixed = false;
};

// No boundary line is this long: a longer line is taken without waiting for
// its end.
constexpr std::size_t kMaxBoundaryLine = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(std::string_view s) { return LowerASCII(s); }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

int DecimalOrZero(std::string_view s) { return ParseInt<int>(s).value_or(0); }

// ---- time ----

bool ValidWeekday(std::string_view d) {
  for (std::string_view w : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (d == w) return true;
  }
  return false;
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, std::size_t* i, std::size_t n, int* out) {
  if (*i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

struct Civil {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

bool ToTime(const Civil& c, TimePoint* out) {
  auto t = FromCivilTime(CivilTime{c.year, c.mon + 1, c.day, c.hour, c.min, c.sec, c.nanos},
                         std::chrono::seconds(c.offset));
  if (!t) return false;
  *out = *t;
  return true;
}

// "+hhmm" / "-hhmm".
bool NumericZone(std::string_view s, std::size_t* i, long* offset) {
  if (*i >= s.size() || (s[*i] != '+' && s[*i] != '-')) return false;
  int sign = s[*i] == '-' ? -1 : 1;
  ++*i;
  int hh = 0, mm = 0;
  if (!Digits(s, i, 2, &hh) || !Digits(s, i, 2, &mm)) return false;
  *offset = sign * (hh * 3600L + mm * 60L);
  return true;
}

bool Clock3(std::string_view s, std::size_t* i, Civil* c) {
  return Digits(s, i, 2, &c->hour) && Expect(s, i, ':') && Digits(s, i, 2, &c->min) &&
         Expect(s, i, ':') && Digits(s, i, 2, &c->sec);
}

// Sun Dec 13 19:06:55 2026, the day unpadded or two digits.
bool ParseAsctime(std::string_view s, TimePoint* out) {
  Civil c;
  if (s.size() < 20 || !ValidWeekday(s.substr(0, 3)) || s[3] != ' ') return false;
  c.mon = MonthNumber(s.substr(4, 3)) - 1;
  if (c.mon < 0 || s[7] != ' ') return false;
  std::size_t i = 8;
  if (i + 2 <= s.size() && s[i + 1] != ' ') {
    if (!Digits(s, &i, 2, &c.day)) return false;
  } else if (!Digits(s, &i, 1, &c.day)) {
    return false;
  }
  if (!Expect(s, &i, ' ') || !Clock3(s, &i, &c) || !Expect(s, &i, ' ') ||
      !Digits(s, &i, 4, &c.year) || i != s.size())
    return false;
  return ToTime(c, out);
}

// 2026-12-13 19:06:55.123 +0000 UTC, and 2026/12/13 19:06:55 (UTC).
bool ParseSpaced(std::string_view s, char sep, bool zoned, TimePoint* out) {
  Civil c;
  std::size_t i = 0;
  if (!Digits(s, &i, 4, &c.year) || !Expect(s, &i, sep) || !Digits(s, &i, 2, &c.mon) ||
      !Expect(s, &i, sep) || !Digits(s, &i, 2, &c.day) || !Expect(s, &i, ' ') || !Clock3(s, &i, &c))
    return false;
  c.mon -= 1;
  if (zoned) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      long scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale > 0) c.nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return false;
    }
    if (!Expect(s, &i, ' ') || !NumericZone(s, &i, &c.offset) || !Expect(s, &i, ' ')) return false;
    std::size_t z = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || s[i] == '+' || s[i] == '-' ||
                            (s[i] >= '0' && s[i] <= '9')))
      ++i;
    if (i == z) return false;
  }
  if (i != s.size()) return false;
  return ToTime(c, out);
}

// ---- JSON helpers ----

// A member whose JSON type the layout leaves open (a number or a string).
struct Scalar {
  enum Kind { kAbsent, kInteger, kFloat, kString, kOther } kind = kAbsent;
  std::int64_t i = 0;  // kInteger (kFloat when it does not fit 64 signed bits)
  double d = 0;        // kInteger and kFloat
  std::string s;       // kString
};

// A JSON integer, or a string holding a decimal integer; 0 otherwise.
int FlexibleInt(const Scalar& v) {
  if (v.kind == Scalar::kInteger) {
    return (v.i > INT32_MAX || v.i < INT32_MIN) ? 0 : static_cast<int>(v.i);
  }
  if (v.kind == Scalar::kString) return DecimalOrZero(TrimSpace(v.s));
  return 0;
}

std::string VersionFromNumber(double d) {
  if (d == 0 || !std::isfinite(d)) return "";
  return fmt::format("HTTP/{:.1f}", d);
}

std::string FormatHTTPVersionRaw(const Scalar& v) {
  if (v.kind == Scalar::kInteger || v.kind == Scalar::kFloat) return VersionFromNumber(v.d);
  if (v.kind != Scalar::kString) return "";
  std::string_view s = TrimSpace(v.s);
  if (s.empty()) return "";
  if (Lower(s.substr(0, 5)) == "http/") return std::string(s);
  double d = 0;  // a float: the whole-text readers in base take integers only
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return VersionFromNumber(d);
  return "HTTP/" + std::string(s);
}

// Two views of a decoded record with the decoders' member rules (exact name
// first, else ASCII case-insensitive, the last of several winning; null
// counts as absent): simdjson's DOM for the common case, and nlohmann's for
// records simdjson refuses (invalid UTF-8, which the module writes as it
// comes). The json_v3 reading below is written once against either.
class SimdView {
 public:
  explicit SimdView(simdjson::dom::element v) : v_(v) {}
  bool IsNull() const { return v_.is_null(); }
  bool IsObject() const { return v_.is_object(); }
  std::optional<SimdView> Member(std::string_view name) const {
    simdjson::dom::object o;
    if (v_.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    std::optional<simdjson::dom::element> exact, folded;
    for (auto field : o) {
      if (field.key.size() != name.size()) continue;  // neither match: cheap to rule out
      if (field.key == name) {
        exact = field.value;
      } else if (EqualFoldASCII(field.key, name)) {
        folded = field.value;
      }
    }
    auto found = exact ? exact : folded;
    if (!found || found->is_null()) return std::nullopt;
    return SimdView(*found);
  }
  bool String(std::string_view* out) const {
    return v_.get_string().get(*out) == simdjson::SUCCESS;
  }
  bool String(std::string* out) const {
    std::string_view sv;
    if (!String(&sv)) return false;
    out->assign(sv);
    return true;
  }
  bool Int(int* out) const {
    if (!v_.is_int64()) return false;  // a fraction, or beyond int
    std::int64_t i = v_.get_int64().value_unsafe();
    if (i > INT32_MAX || i < INT32_MIN) return false;
    *out = static_cast<int>(i);
    return true;
  }
  Scalar AsScalar() const {
    Scalar s;
    if (v_.is_int64()) {
      s.kind = Scalar::kInteger;
      s.i = v_.get_int64().value_unsafe();
      s.d = static_cast<double>(s.i);
    } else if (v_.is_uint64()) {
      s.kind = Scalar::kFloat;
      s.d = static_cast<double>(v_.get_uint64().value_unsafe());
    } else if (v_.is_double()) {
      s.kind = Scalar::kFloat;
      s.d = v_.get_double().value_unsafe();
    } else if (v_.is_string()) {
      s.kind = Scalar::kString;
      s.s = std::string(v_.get_string().value_unsafe());
    } else {
      s.kind = Scalar::kOther;
    }
    return s;
  }
  // fn(SimdView) per element; false when not an array.
  template <typename F>
  bool Elements(F fn) const {
    simdjson::dom::array a;
    if (v_.get_array().get(a) != simdjson::SUCCESS) return false;
    for (auto e : a) {
      if (!fn(SimdView(e))) return false;
    }
    return true;
  }
  // fn(key, SimdView) per member; false when not an object.
  template <typename F>
  bool Members(F fn) const {
    simdjson::dom::object o;
    if (v_.get_object().get(o) != simdjson::SUCCESS) return false;
    for (auto field : o) {
      if (!fn(field.key, SimdView(field.value))) return false;
    }
    return true;
  }

 private:
  simdjson::dom::element v_;
};

class TreeView {
 public:
  explicit TreeView(const Json& v) : v_(&v) {}
  bool IsNull() const { return v_->is_null(); }
  bool IsObject() const { return v_->is_object(); }
  std::optional<TreeView> Member(std::string_view name) const {
    if (!v_->is_object()) return std::nullopt;
    const Json* found = nullptr;
    auto it = v_->find(name);
    if (it != v_->end()) {
      found = &*it;
    } else {
      for (auto m = v_->begin(); m != v_->end(); ++m) {
        if (EqualFoldASCII(m.key(), name)) found = &m.value();
      }
    }
    if (found == nullptr || found->is_null()) return std::nullopt;
    return TreeView(*found);
  }
  // The view lasts as long as the document.
  bool String(std::string_view* out) const {
    if (!v_->is_string()) return false;
    *out = v_->get_ref<const std::string&>();
    return true;
  }
  bool String(std::string* out) const {
    if (!v_->is_string()) return false;
    *out = v_->get_ref<const std::string&>();
    return true;
  }
  bool Int(int* out) const {
    if (!v_->is_number_integer()) return false;  // unsigned ones included
    if (v_->is_number_unsigned()) {
      auto u = v_->get<std::uint64_t>();
      if (u > INT32_MAX) return false;
      *out = static_cast<int>(u);
      return true;
    }
    auto i = v_->get<std::int64_t>();
    if (i > INT32_MAX || i < INT32_MIN) return false;
    *out = static_cast<int>(i);
    return true;
  }
  Scalar AsScalar() const {
    Scalar s;
    if (v_->is_number_unsigned()) {
      auto u = v_->get<std::uint64_t>();
      s.kind = u > static_cast<std::uint64_t>(INT64_MAX) ? Scalar::kFloat : Scalar::kInteger;
      s.i = static_cast<std::int64_t>(u);
      s.d = static_cast<double>(u);
    } else if (v_->is_number_integer()) {
      s.kind = Scalar::kInteger;
      s.i = v_->get<std::int64_t>();
      s.d = static_cast<double>(s.i);
    } else if (v_->is_number_float()) {
      s.kind = Scalar::kFloat;
      s.d = v_->get<double>();
    } else if (v_->is_string()) {
      s.kind = Scalar::kString;
      s.s = v_->get_ref<const std::string&>();
    } else {
      s.kind = Scalar::kOther;
    }
    return s;
  }
  template <typename F>
  bool Elements(F fn) const {
    if (!v_->is_array()) return false;
    for (const auto& e : *v_) {
      if (!fn(TreeView(e))) return false;
    }
    return true;
  }
  template <typename F>
  bool Members(F fn) const {
    if (!v_->is_object()) return false;
    for (auto m = v_->begin(); m != v_->end(); ++m) {
      if (!fn(std::string_view(m.key()), TreeView(m.value()))) return false;
    }
    return true;
  }

 private:
  const Json* v_;
};

// Member readers: an absent member leaves *out; a member of the wrong type
// fails (false). A string may be read as a view of the document where only
// its type or a short look matters (bodies and header values can be long).
template <typename V, typename Text>
bool GetString(const V& obj, std::string_view name, Text* out) {
  auto m = obj.Member(name);
  return !m || m->String(out);
}
template <typename V>
bool GetInt(const V& obj, std::string_view name, int* out) {
  auto m = obj.Member(name);
  return !m || m->Int(out);
}
template <typename V>
bool GetStrings(const V& obj, std::string_view name, std::vector<std::string>* out) {
  auto m = obj.Member(name);
  if (!m) return true;
  out->clear();
  return m->Elements([&](const V& e) {
    out->emplace_back();
    return e.IsNull() || e.String(&out->back());
  });
}
template <typename V>
Scalar GetScalar(const V& obj, std::string_view name) {
  auto m = obj.Member(name);
  return m ? m->AsScalar() : Scalar{};
}
// fn(object view) for an object member; absent is fine, another type fails.
template <typename V, typename F>
bool WithObject(const V& obj, std::string_view name, F fn) {
  auto m = obj.Member(name);
  if (!m) return true;
  if (!m->IsObject()) return false;
  return fn(*m);
}

// ---- shared event steps ----

std::string InferAction(std::string_view engine_mode, int status,
                        const std::vector<RuleHit>& hits) {
  if (Lower(TrimSpace(engine_mode)).find("detection") == std::string::npos &&
      (status == 403 || status == 406 || status == 429))
    return "blocked";
  return hits.empty() ? "passed" : "detected";
}

// What sets the time an event's id is derived from: the record's own time
// when it has one. A record without a time gets the parse time as its
// occurred_at, but its id leaves the time out, so parsing it again (after a
// failed spool write, say) names the same event.
//
// head is the record's raw bytes, or only its first bytes (bytes tells the
// whole length) for a record followed piece by piece; sha256 is the hash of
// the whole record.
void FinalizeFacts(std::string_view head, std::string sha256, std::int64_t bytes, Event* e,
                   const Settings& s) {
  MaskEvent(e);
  e->RawSHA256 = std::move(sha256);
  e->RawBytes = bytes;
  // The masked copy is only read here: one buffer per thread spares an
  // allocation of a record's size per masked record.
  thread_local std::string masked;
  std::string_view kept = MaskInto(head, &masked) ? std::string_view(masked) : head;
  e->RawTruncated = kept.size() > s.limit || bytes > static_cast<std::int64_t>(head.size());
  e->RawBase64 = base64::Encode(kept.size() > s.limit ? kept.substr(0, s.limit) : kept);
  if (masked.capacity() > (std::size_t{64} << 10)) std::string().swap(masked);
  bool has_time = e->OccurredAt != TimePoint{};
  if (!has_time) e->OccurredAt = s.clock.Now();
  if (e->TransactionID.empty()) e->TransactionID = e->RawSHA256.substr(0, 32);
  std::string id_input;
  id_input.reserve(s.node_hint.size() + e->TransactionID.size() + 100);
  id_input.append(s.node_hint);
  id_input.push_back('\0');
  id_input.append(e->TransactionID);
  id_input.push_back('\0');
  if (has_time) id_input.append(FormatRFC3339Nano(e->OccurredAt));
  id_input.push_back('\0');
  id_input.append(e->RawSHA256);
  e->EventID = crypto::Sha256Hex(id_input);
  e->SiteName = resolveSite(e->Host, *s.aliases);
  if (e->Action.empty()) e->Action = "unknown";
  e->ParserVersion = std::string(kParserVersion);
}

void FinalizeEvent(std::string_view raw, Event* e, const Settings& s) {
  FinalizeFacts(raw, crypto::Sha256Hex(raw), static_cast<std::int64_t>(raw.size()), e, s);
}

// Adds the tags not in *out yet. A record has a handful of tags: a linear
// look beats a set's allocations.
void AddTags(const std::vector<std::string>& tags, std::vector<std::string>* out) {
  for (const auto& t : tags) {
    if (std::find(out->begin(), out->end(), t) == out->end()) out->push_back(t);
  }
}

// ---- json_v3 ----

template <typename V>
bool ParseV3Transaction(const V& tx, Event* e) {
  if (!tx.IsNull() && !tx.IsObject()) return false;
  std::string time_stamp, server_id, hostname, engine;
  if (!GetString(tx, "client_ip", &e->ClientIP) || !GetString(tx, "time_stamp", &time_stamp) ||
      !GetString(tx, "host_ip", &e->ServerIP) || !GetString(tx, "unique_id", &e->TransactionID) ||
      !GetString(tx, "server_id", &server_id) || !GetInt(tx, "client_port", &e->ClientPort) ||
      !GetInt(tx, "host_port", &e->ServerPort))
    return false;
  std::string host_header;
  Scalar http_version, http_code;
  bool ok = WithObject(tx, "request", [&](const V& q) {
    std::string_view body;
    if (!GetString(q, "method", &e->Method) || !GetString(q, "uri", &e->URI) ||
        !GetString(q, "hostname", &hostname) || !GetString(q, "body", &body))
      return false;
    http_version = GetScalar(q, "http_version");
    auto headers = q.Member("headers");
    if (!headers) return true;
    return headers->Members([&](std::string_view name, const V& value) {
      std::string_view v;
      if (!value.IsNull() && !value.String(&v)) return false;
      if (host_header.empty() && !v.empty() && EqualFoldASCII(name, "Host")) host_header = v;
      return true;
    });
  });
  ok = ok && WithObject(tx, "response", [&](const V& q) {
         http_code = GetScalar(q, "http_code");
         return true;
       });
  ok = ok && WithObject(tx, "producer", [&](const V& q) {
         return GetString(q, "modsecurity", &e->Producer) &&
                GetString(q, "connector", &e->ServerSoftware) &&
                GetString(q, "secrules_engine", &engine);
       });
  if (!ok) return false;
  if (auto messages = tx.Member("messages")) {
    ok = messages->Elements([&](const V& m) {
      if (!m.IsNull() && !m.IsObject()) return false;
      std::string message, severity, match;
      RuleHit hit;
      Scalar line;
      if (!GetString(m, "message", &message)) return false;
      bool details = WithObject(m, "details", [&](const V& d) {
        if (!GetString(d, "ruleId", &hit.RuleID) || !GetString(d, "file", &hit.File) ||
            !GetString(d, "data", &hit.Data) || !GetString(d, "severity", &severity) ||
            !GetString(d, "match", &match) || !GetStrings(d, "tags", &hit.Tags))
          return false;
        line = GetScalar(d, "lineNumber");
        return true;
      });
      if (!details) return false;
      hit.Severity = severityToInt(severity);
      hit.Line = FlexibleInt(line);
      if (!message.empty()) e->Messages.push_back(message);
      AddTags(hit.Tags, &e->Tags);
      if (!TrimSpace(message).empty()) {
        hit.Message = message;
      } else if (!TrimSpace(match).empty()) {
        hit.Message = match;
      }
      e->HighestSeverity = std::max(e->HighestSeverity, hit.Severity);
      e->RuleHits.push_back(std::move(hit));
      return true;
    });
    if (!ok) return false;
  }

  e->OccurredAt = parseFlexibleTime(time_stamp);
  if (http_code.kind == Scalar::kInteger) {
    e->Status = FlexibleInt(http_code);
  } else if (http_code.kind == Scalar::kString) {
    e->Status = DecimalOrZero(http_code.s);
  }
  e->Host = !host_header.empty() ? host_header : Trimmed(hostname);
  e->Action = InferAction(engine, e->Status, e->RuleHits);
  if (TrimSpace(e->TransactionID).empty()) e->TransactionID.clear();
  e->HTTPVersion = FormatHTTPVersionRaw(http_version);
  e->EngineMode = engine;
  return true;
}

// ---- native H lines (also the messages of json_v2) ----

struct HPatterns {
  RE2 action{R"re((?i)Action:\s*"?([^"\n]+)"?)re"};
  RE2 engine{R"re((?i)Engine-Mode:\s*"?([^"\n]+)"?)re"};
};

const HPatterns& Patterns() {
  static const HPatterns p;
  return p;
}

// Where text first holds word (lower-case ASCII, ending in ':') in any case;
// npos if nowhere. Looked for from its colon, the rarest of its bytes. No
// character outside ASCII folds to the letters of the words asked for.
std::size_t FindFoldASCII(std::string_view text, std::string_view word) {
  const std::size_t before = word.size() - 1;
  for (std::size_t c = text.find(':', before); c != std::string_view::npos;
       c = text.find(':', c + 1)) {
    if (EqualFoldASCII(text.substr(c - before, before), word.substr(0, before))) return c - before;
  }
  return std::string_view::npos;
}

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The bracketed details of one message line, `[name "value"]`, in one pass
// (this is the per-record hot spot of the serial log): the first id, msg,
// severity, data, file and line, and every tag. A value holds no quote;
// id, severity, tag, file and line must not be empty.
struct HFields {
  std::optional<std::string_view> id, msg, severity, data, file, line;
  std::vector<std::string> tags;
};

HFields ScanHLine(std::string_view line) {
  HFields f;
  for (std::size_t i = line.find('['); i != std::string_view::npos; i = line.find('[', i + 1)) {
    std::size_t k = i + 1;
    while (k < line.size() && line[k] >= 'a' && line[k] <= 'z') ++k;
    std::string_view name = line.substr(i + 1, k - i - 1);
    std::size_t v = k;
    while (v < line.size() && IsRegexSpace(line[v])) ++v;
    if (v == k || v >= line.size() || line[v] != '"') continue;
    std::size_t q = line.find('"', v + 1);
    if (q == std::string_view::npos || q + 1 >= line.size() || line[q + 1] != ']') continue;
    std::string_view value = line.substr(v + 1, q - v - 1);
    std::optional<std::string_view>* slot = nullptr;
    bool may_be_empty = false;
    if (name == "id") {
      slot = &f.id;
    } else if (name == "msg") {
      slot = &f.msg;
      may_be_empty = true;
    } else if (name == "severity") {
      slot = &f.severity;
    } else if (name == "data") {
      slot = &f.data;
      may_be_empty = true;
    } else if (name == "file") {
      slot = &f.file;
    } else if (name == "line") {
      slot = &f.line;
    } else if (name == "tag") {
      if (!value.empty()) f.tags.emplace_back(value);
      continue;
    } else {
      continue;
    }
    if ((value.empty() && !may_be_empty) || slot->has_value()) continue;
    *slot = value;
  }
  return f;
}

std::vector<RuleHit> ParseHMessages(const std::vector<std::string_view>& lines) {
  std::vector<RuleHit> hits;
  for (auto line : lines) {
    if (line.find('[') == std::string_view::npos) continue;
    HFields f = ScanHLine(line);
    bool considered = f.id.has_value() || line.find("[id \"") != std::string_view::npos ||
                      line.find("[id '") != std::string_view::npos;
    if (!considered) continue;
    RuleHit hit;
    hit.RuleID = std::string(f.id.value_or(""));
    hit.Message = std::string(f.msg.value_or(""));
    hit.Severity = severityToInt(f.severity.value_or(""));
    hit.Data = std::string(f.data.value_or(""));
    hit.File = std::string(f.file.value_or(""));
    hit.Line = DecimalOrZero(f.line.value_or(""));
    hit.Tags = std::move(f.tags);
    if (!hit.RuleID.empty() || !hit.Message.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

void SummariseHits(Event* e) {
  for (const auto& h : e->RuleHits) {
    AddTags(h.Tags, &e->Tags);
    e->HighestSeverity = std::max(e->HighestSeverity, h.Severity);
  }
}

// ---- json_v2 ----

Event ParseV2JSON(const Json& doc) {
  Event e;
  e.Format = "json_v2";
  // Each member and field on its own: what does not fit is left empty.
  auto sub = [&](const char* name) -> const Json* {
    auto it = doc.find(name);
    return (it != doc.end() && it->is_object()) ? &*it : nullptr;
  };
  std::string time;
  if (const Json* tx = sub("transaction")) {
    ObjectReader r(*tx, "v2Tx");
    (void)r.Get("time", &time);
    (void)r.Get("transaction_id", &e.TransactionID);
    (void)r.Get("remote_address", &e.ClientIP);
    (void)r.Get("remote_port", &e.ClientPort);
    (void)r.Get("local_address", &e.ServerIP);
    (void)r.Get("local_port", &e.ServerPort);
  }
  if (const Json* rq = sub("request")) {
    ObjectReader r(*rq, "v2Req");
    (void)r.Get("method", &e.Method);
    (void)r.Get("http_version", &e.HTTPVersion);
    (void)r.Get("uri", &e.URI);
    if (const Json* h = r.Find("headers"); h != nullptr && h->is_object()) {
      for (const char* name : {"Host", "host"}) {
        auto it = h->find(name);
        if (it == h->end() || !it->is_array() || it->empty()) continue;
        if ((*it)[0].is_string()) e.Host = (*it)[0].get<std::string>();
        break;
      }
    }
  }
  if (const Json* rs = sub("response")) {
    ObjectReader r(*rs, "v2Resp");
    (void)r.Get("http_code", &e.Status);
  }
  std::string action;
  if (const Json* ad = sub("audit_data")) {
    ObjectReader r(*ad, "v2Audit");
    std::vector<std::string> messages, errors;
    (void)r.Get("messages", &messages);
    (void)r.Get("error_messages", &errors);
    e.Messages = std::move(messages);
    e.Messages.insert(e.Messages.end(), errors.begin(), errors.end());
    (void)r.Get("action", &action);
    (void)r.Get("producer", &e.Producer);
    (void)r.Get("server", &e.ServerSoftware);
    (void)r.Get("engine_mode", &e.EngineMode);
  }
  std::vector<std::string_view> lines(e.Messages.begin(), e.Messages.end());
  e.RuleHits = ParseHMessages(lines);
  SummariseHits(&e);
  action = Lower(TrimSpace(action));
  if (action.empty()) {
    e.Action = InferAction(e.EngineMode, e.Status, e.RuleHits);
  } else {
    e.Action = action == "intercepted" ? "blocked" : action;
  }
  if (TrimSpace(e.TransactionID).empty()) e.TransactionID.clear();
  e.OccurredAt = parseFlexibleTime(time);
  return e;
}

// ---- JSON stream ----

// Parses raw with this thread's simdjson parser: false for bytes simdjson
// refuses. *doc stays valid until the thread's next call.
bool SimdParse(std::string_view raw, simdjson::dom::element* doc) {
  thread_local simdjson::dom::parser parser;
  thread_local simdjson::padded_string buf;
  if (buf.size() < raw.size()) buf = simdjson::padded_string(raw.size() * 2);
  std::memcpy(buf.data(), raw.data(), raw.size());
  return parser.parse(buf.data(), raw.size(), false).get(*doc) == simdjson::SUCCESS;
}

// One record that simdjson read, when it has the json_v3 layout; nullopt
// sends it to the general path (another layout).
std::optional<Result<Event>> ParseV3Fast(simdjson::dom::element doc) {
  simdjson::dom::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> tx;
  for (auto field : top) {
    if (field.key == "request" || field.key == "audit_data") return std::nullopt;
    if (field.key == "transaction") tx = field.value;
  }
  if (!tx) return std::nullopt;
  Event e;
  e.Format = "json_v3";
  if (!ParseV3Transaction(SimdView(*tx), &e)) {
    return Result<Event>(Fail(Errorf("modsecurityaudit: transaction does not fit the layout")));
  }
  return Result<Event>(std::move(e));
}

// The event of one JSON record, without the facts of its raw bytes; parsed
// is raw as simdjson read it, when the caller did already.
Result<Event> BuildJSONEvent(std::string_view raw, const simdjson::dom::element* parsed = nullptr) {
  simdjson::dom::element doc;
  if (parsed == nullptr && SimdParse(raw, &doc)) parsed = &doc;
  if (parsed != nullptr) {
    if (auto fast = ParseV3Fast(*parsed)) return std::move(*fast);
  }
  auto tree = json::Parse(raw);
  if (!tree) return Fail(tree.error());
  if (!tree->is_object() && !tree->is_null()) {
    return Fail(Errorf("modsecurityaudit: record is a JSON {}", json::KindName(*tree)));
  }
  Event e;
  bool v3 = tree->is_object() && tree->contains("transaction") && !tree->contains("request") &&
            !tree->contains("audit_data");
  if (v3) {
    e.Format = "json_v3";
    if (!ParseV3Transaction(TreeView((*tree)["transaction"]), &e)) {
      return Fail(Errorf("modsecurityaudit: transaction does not fit the layout"));
    }
  } else {
    e = ParseV2JSON(*tree);
  }
  return e;
}

Result<Event> ParseJSONObject(std::string_view raw, const Settings& s,
                              const simdjson::dom::element* parsed = nullptr) {
  auto e = BuildJSONEvent(raw, parsed);
  if (e) FinalizeEvent(raw, &*e, s);
  return e;
}

// Whether a complete line is the first boundary of a native record;
// defined with the native stream below.
bool OpensNativeRecord(std::string_view line);

// How every record of the JSON layouts begins, as the module writes them.
constexpr std::string_view kJSONRecordStart = "{\"transaction\"";

// Whether the last line of the data, unfinished, may yet become a native
// boundary: it waits for its end rather than being taken for garbage.
bool MayBecomeBoundary(std::string_view tail) {
  if (tail.size() > kMaxBoundaryLine || !std::string_view("--").starts_with(tail.substr(0, 2))) {
    return false;
  }
  // A boundary holds letters, digits and dashes, with blanks at its end:
  // any other byte means this line is none, however it ends.
  return std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The start of the next line at or after pos that opens a record: its first
// byte opens a JSON object, or (in a log that may change layout) it is a
// native record's first boundary or may yet become one; npos when there is
// none. Records are written one per line, so this is where reading can pick
// up after bytes it could not read.
std::size_t NextRecordLine(std::string_view data, std::size_t pos, const Settings& s) {
  for (std::size_t nl = data.find('\n', pos); nl != std::string_view::npos;
       nl = data.find('\n', nl + 1)) {
    if (nl + 1 >= data.size()) break;
    if (data[nl + 1] == '{') return nl + 1;
    if (!s.mixed || data[nl + 1] != '-') continue;
    std::size_t end = data.find('\n', nl + 1);
    std::string_view line = data.substr(nl + 1, end == std::string_view::npos ? end : end - nl - 1);
    if (end == std::string_view::npos ? MayBecomeBoundary(line) : OpensNativeRecord(line)) {
      return nl + 1;
    }
  }
  return std::string_view::npos;
}

// The longest unfinished record carried whole. A reader that keeps state
// follows anything longer piece by piece (its raw copy would be cut at the
// byte limit anyway); without state it is dropped past twice the limit.
std::size_t CarryCap(const Settings& s, const StreamState* state) {
  return state != nullptr ? s.limit : 2 * s.limit;
}

// A record too large to hold, begun at start (an offset into the data of
// the ParseStream call); defined with the native stream below.
void BeginLargeRecord(bool json, std::string_view from_start, std::int64_t start, const Settings& s,
                      StreamState* state, ParseResult* out);

// Returns npos when it read to the end of the data, else the offset where a
// native record begins (in a log that may change layout).
std::size_t ParseJSONStream(std::string_view data, const Settings& s, ParseResult* out,
                            StreamState* state, std::size_t base) {
  std::size_t pos = 0;  // just after the last value read
  while (true) {
    std::size_t i = pos;
    while (i < data.size() && IsBlank(data[i])) ++i;
    if (i >= data.size()) return std::string_view::npos;
    if (s.mixed && data[i] == '-') {
      std::size_t nl = data.find('\n', i);
      if (nl == std::string_view::npos && MayBecomeBoundary(data.substr(i))) {
        out->Carry.assign(data.substr(i));
        return std::string_view::npos;
      }
      if (nl != std::string_view::npos && OpensNativeRecord(data.substr(i, nl - i))) return i;
    }
    // A record is written on one line: when the line from here is one
    // object simdjson reads, that is the record (the general scan below
    // would end it at the same byte, as it accepts all that simdjson does),
    // and it is read once instead of scanned and then read.
    if (data[i] == '{') {
      std::size_t nl = data.find('\n', i);
      std::size_t e = nl;
      while (e != std::string_view::npos && e > i && IsBlank(data[e - 1])) --e;
      simdjson::dom::element doc;
      if (nl != std::string_view::npos && SimdParse(data.substr(i, e - i), &doc) &&
          doc.is_object()) {
        auto ev = ParseJSONObject(data.substr(i, e - i), s, &doc);
        if (ev) {
          out->Events.push_back(std::move(*ev));
        } else {
          ++out->ParseErrors;
        }
        pos = e;
        continue;
      }
    }
    auto end = json::ScanValue(data, i);
    if (!end) {
      std::size_t next = NextRecordLine(data, i, s);
      // A record cut without its line end runs straight into the next one,
      // whose first bytes cannot stand inside a record (a string holds its
      // quotes escaped): reading picks up there.
      if (std::size_t in_line = data.find(kJSONRecordStart, i + 1);
          in_line != std::string_view::npos && in_line < next) {
        next = in_line;
      }
      bool incomplete = end.error().Is(ErrorCode::kTruncated);
      if (incomplete && next == std::string_view::npos) {
        // Still being written: carried to the next read (not an error, the
        // record is not lost), unless it has grown past any record worth
        // waiting for.
        if (data.size() - pos <= CarryCap(s, state)) {
          out->Carry.assign(data.substr(pos));
        } else if (state != nullptr) {
          BeginLargeRecord(true, data.substr(i), static_cast<std::int64_t>(base + i), s, state,
                           out);
        } else {
          ++out->ParseErrors;
        }
        return std::string_view::npos;
      }
      ++out->ParseErrors;
      // Malformed, or a record cut short by a later one: skip to the next
      // record line (nothing to carry when there is none).
      if (next == std::string_view::npos) return std::string_view::npos;
      pos = next;
      continue;
    }
    auto ev = ParseJSONObject(data.substr(i, *end - i), s);
    if (ev) {
      out->Events.push_back(std::move(*ev));
    } else {
      ++out->ParseErrors;
    }
    pos = *end;
  }
}

// ---- native stream ----

struct Boundary {
  std::string_view id;
  char letter = 0;  // 0 for a bare boundary
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "--<hex id>-A--" (a bare "--<hex id>--" ends a record too) and
// libmodsecurity's own "---<id>---A--", with trailing white space allowed.
bool MatchBoundary(std::string_view line, Boundary* b) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\f' || line.back() == '\v'))
    line.remove_suffix(1);
  if (line.size() < 5 || line[0] != '-' || line[1] != '-') return false;
  if (line[2] == '-') {
    // ---id---A--
    std::size_t i = 3;
    while (i < line.size() && IsAlnum(line[i])) ++i;
    if (i == 3 || line.size() != i + 6 || line.compare(i, 3, "---") != 0 || line[i + 3] < 'A' ||
        line[i + 3] > 'Z' || line.compare(i + 4, 2, "--") != 0)
      return false;
    b->id = line.substr(3, i - 3);
    b->letter = line[i + 3];
    return true;
  }
  std::size_t i = 2;
  while (i < line.size() && IsHex(line[i])) ++i;
  if (i == 2) return false;
  b->id = line.substr(2, i - 2);
  std::string_view rest = line.substr(i);
  if (rest == "--") {
    b->letter = 0;
    return true;
  }
  if (rest.size() == 4 && rest[0] == '-' && rest[1] >= 'A' && rest[1] <= 'Z' && rest[2] == '-' &&
      rest[3] == '-') {
    b->letter = rest[1];
    return true;
  }
  return false;
}

struct Section {
  char letter;
  std::size_t begin, end;  // the lines after its boundary line
};

// A section's text: its lines, each ended by a newline, without the carriage
// return of CR LF line ends. That is the section's bytes as they stand when
// they end in a newline and hold no CR LF (the rule): then the text is a view
// of data, else it is built in *buf.
std::string_view SectionText(std::string_view data, const std::vector<Section>& sections,
                             char letter, std::string* buf) {
  const Section* found = nullptr;
  for (const auto& sec : sections) {
    if (sec.letter == letter) found = &sec;
  }
  if (found == nullptr) return "";
  std::string_view body = data.substr(found->begin, found->end - found->begin);
  if (body.empty() || (body.back() == '\n' && body.find("\r\n") == std::string_view::npos)) {
    return body;
  }
  std::string& out = *buf;
  out.clear();
  out.reserve(body.size());
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t nl = body.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::size_t text_end = (end > at && body[end - 1] == '\r') ? end - 1 : end;
    out.append(body.substr(at, text_end - at));
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

// The event of one native record from its sections (offsets into data),
// without the facts of its raw bytes.
Event BuildNativeEvent(std::string_view data, std::string_view id,
                       const std::vector<Section>& sections) {
  Event e;
  e.Format = "native";
  // A: [time] unique-id client-ip client-port server-ip server-port
  std::string buf;  // a section's text when it must be rewritten
  std::string_view a = SectionText(data, sections, 'A', &buf);
  std::string_view at = TrimSpace(a);
  bool a_ok = false;
  if (at.size() > 2 && at[0] == '[') {
    std::size_t close = at.find(']');
    if (close != std::string_view::npos && close > 1) {
      std::string_view rest = at.substr(close + 1);
      auto fields = Fields(rest);
      if (fields.size() == 5 && !rest.empty() && IsBlank(rest[0])) {
        e.OccurredAt = parseFlexibleTime(at.substr(1, close - 1));
        e.TransactionID = std::string(fields[0]);
        e.ClientIP = std::string(fields[1]);
        e.ClientPort = DecimalOrZero(fields[2]);
        e.ServerIP = std::string(fields[3]);
        e.ServerPort = DecimalOrZero(fields[4]);
        a_ok = true;
      }
    }
  }
  if (!a_ok) e.TransactionID = std::string(id);

  // B: request line and headers.
  std::string_view b = SectionText(data, sections, 'B', &buf);
  auto b_lines = SplitLines(TrimSpace(b));
  if (!b_lines.empty()) {
    auto f = Fields(TrimSpace(b_lines[0]));
    if (f.size() == 3 && !f[0].empty() &&
        std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        f[2].substr(0, 5) == "HTTP/") {
      e.Method = std::string(f[0]);
      e.URI = std::string(f[1]);
      e.HTTPVersion = std::string(f[2]);
    }
    for (std::size_t i = 1; i < b_lines.size(); ++i) {
      if (TrimSpace(b_lines[i]).empty()) break;
      std::size_t colon = b_lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      if (EqualFoldASCII(TrimSpace(b_lines[i].substr(0, colon)), "Host")) {
        e.Host = Trimmed(b_lines[i].substr(colon + 1));
      }
    }
  }
  // F: the response status line.
  std::string_view f = SectionText(data, sections, 'F', &buf);
  auto f_first = SplitLines(TrimSpace(f));
  if (!f_first.empty()) {
    auto fields = Fields(f_first[0]);
    if (fields.size() >= 2) e.Status = DecimalOrZero(fields[1]);
  }
  // H: the audit trailer.
  std::string_view h = SectionText(data, sections, 'H', &buf);
  e.RuleHits = ParseHMessages(SplitLines(h));
  for (const auto& hit : e.RuleHits) {
    if (!hit.Message.empty()) e.Messages.push_back(hit.Message);
  }
  SummariseHits(&e);
  const auto& p = Patterns();
  std::string engine, action;
  // A match begins where its word does; most trailers hold neither word,
  // and finding the word is much cheaper than running the pattern.
  auto match_from_word = [&h](std::string_view word, const RE2& re, std::string* out) {
    std::size_t at = FindFoldASCII(h, word);
    return at != std::string_view::npos &&
           RE2::PartialMatch(std::string_view(h).substr(at), re, out);
  };
  if (match_from_word("engine-mode:", p.engine, &engine)) e.EngineMode = Trimmed(engine);
  if (match_from_word("action:", p.action, &action)) {
    action = Lower(TrimSpace(action));
    if (action.find("intercepted") != std::string::npos) {
      e.Action = "blocked";
    } else if (action.find("allow") != std::string::npos ||
               action.find("pass") != std::string::npos) {
      e.Action = "passed";
    } else {
      e.Action = "detected";
    }
  } else {
    e.Action = InferAction(e.EngineMode, e.Status, e.RuleHits);
  }
  return e;
}

Event ParseNativeEntry(std::string_view data, std::string_view raw, std::string_view id,
                       const std::vector<Section>& sections, const Settings& s) {
  Event e = BuildNativeEvent(data, id, sections);
  FinalizeEvent(raw, &e, s);
  return e;
}

// Whether a line opens a record of the JSON layouts: every one begins with
// its "transaction" member. A line of a request body that merely holds an
// object is no record.
bool OpensJSONRecord(std::string_view line) {
  if (line.empty() || line[0] != '{') return false;
  std::size_t i = 1;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return line.substr(i).starts_with("\"transaction\"");
}

bool OpensNativeRecord(std::string_view line) {
  Boundary b;
  return line.size() <= kMaxBoundaryLine && MatchBoundary(line, &b) && b.letter == 'A';
}

// Where the first boundary line of record id begins at or after pos (a line
// start); npos when the data holds none.
std::size_t NextBoundaryOf(std::string_view data, std::size_t pos, std::string_view id) {
  for (std::size_t at = pos; at < data.size();) {
    std::size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) break;
    Boundary b;
    if (nl - at <= kMaxBoundaryLine && data.compare(at, 2, "--") == 0 &&
        MatchBoundary(data.substr(at, nl - at), &b) && b.id == id) {
      return at;
    }
    at = nl + 1;
  }
  return std::string_view::npos;
}

// Where a record's first boundary begins inside a line, after other text:
// a writer that stopped inside a line leaves the next record's boundary on
// the same line. npos when the line does not end so.
std::size_t FirstBoundaryAfterText(std::string_view line, Boundary* b) {
  std::string_view t = line;
  while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
  if (!t.ends_with("-A--")) return std::string_view::npos;
  const std::size_t from = t.size() > kMaxBoundaryLine ? t.size() - kMaxBoundaryLine : 1;
  for (std::size_t p = std::max<std::size_t>(from, 1); p + 5 <= t.size(); ++p) {
    if (t.compare(p, 2, "--") == 0 && MatchBoundary(line.substr(p), b) && b->letter == 'A') {
      return p;
    }
  }
  return std::string_view::npos;
}

constexpr std::size_t kNotLooked = std::string_view::npos - 1;

// Whether a boundary of record id follows pos in data. *at keeps the answer
// of the last look (kNotLooked before any), so a record's body is looked
// through once however many of its lines ask.
bool BoundaryFollows(std::string_view data, std::size_t pos, std::string_view id, std::size_t* at) {
  if (*at == kNotLooked || (*at != std::string_view::npos && *at < pos)) {
    *at = NextBoundaryOf(data, pos, id);
  }
  return *at != std::string_view::npos;
}

// Returns npos when it read to the end of the data, else the offset where a
// JSON record begins (in a log that may change layout). Lines outside any
// record are garbage: each run of them counts as one parse error.
std::size_t ParseNativeStream(std::string_view data, const Settings& s, ParseResult* out,
                              StreamState* state, std::size_t base) {
  bool open = false;
  std::string_view id;
  std::vector<Section> sections;
  std::size_t start = 0, consumed = 0;
  bool stray = false;  // lines outside any record since the last count
  // The next boundary of the open record's id, once looked for.
  std::size_t boundary_at = kNotLooked;
  auto count_stray = [&] {
    if (stray) ++out->ParseErrors;
    stray = false;
  };
  auto close = [&](std::size_t end) {
    out->Events.push_back(ParseNativeEntry(data, data.substr(start, end - start), id, sections, s));
    open = false;
    sections.clear();
  };
  std::size_t line = 0;
  while (line < data.size()) {
    std::size_t nl = data.find('\n', line);
    // A last line without its newline is still being written ("--ab-Z-"
    // may yet become a boundary, and a boundary's newline belongs to the
    // record): it waits in the carry, unless it opens a JSON record, which
    // the JSON stream follows however large it grows.
    if (nl == std::string_view::npos) {
      if (s.mixed && !open && OpensJSONRecord(data.substr(line))) {
        count_stray();
        return line;
      }
      break;
    }
    std::size_t next = nl + 1;
    std::string_view text = data.substr(line, nl - line);
    Boundary b;
    if (std::size_t cut =
            MatchBoundary(text, &b) ? std::string_view::npos : FirstBoundaryAfterText(text, &b);
        cut != std::string_view::npos &&
        (!open || (b.id != id && !BoundaryFollows(data, next, id, &boundary_at)))) {
      // The text before the boundary is what its writer left when it
      // stopped: the end of the open record, or a stray piece.
      if (open) {
        sections.back().end = line + cut;
        close(line + cut);
      } else {
        stray = true;
      }
      count_stray();
      open = true;
      boundary_at = kNotLooked;
      id = b.id;
      start = line + cut;
      consumed = line + cut;
      sections.assign(1, Section{'A', next, next});
    } else if (MatchBoundary(text, &b)) {
      if (b.letter == 'A' && open && b.id != id && BoundaryFollows(data, next, id, &boundary_at)) {
        // A request or response body is the client's to write: a line of
        // it shaped as another record's first boundary is body, told by
        // the boundaries of its own record that follow it.
        sections.back().end = next;
      } else if (b.letter == 'A') {
        if (open) {
          close(line);
          consumed = line;
        }
        count_stray();
        open = true;
        boundary_at = kNotLooked;
        id = b.id;
        start = line;
        sections.assign(1, Section{'A', next, next});
      } else if (open && b.id == id) {
        if (b.letter == 'Z' || b.letter == 0) {
          sections.back().end = line;
          close(next);
          consumed = next;
        } else {
          sections.back().end = line;
          sections.push_back(Section{b.letter, next, next});
        }
      } else if (!open) {
        stray = true;
        consumed = next;
      }
    } else if (open && s.mixed && OpensJSONRecord(text) &&
               !BoundaryFollows(data, next, id, &boundary_at)) {
      // A record cut short (its writer stopped, the log changed format)
      // ends where the next record begins, as at a first boundary; a line
      // of its body that merely looks like one is told by the boundaries of
      // its own id that follow it.
      close(line);
      consumed = line;
      count_stray();
      return line;
    } else if (open) {
      sections.back().end = next;
    } else if (s.mixed && OpensJSONRecord(text)) {
      count_stray();
      return line;
    } else {
      // Outside any record: nothing to wait for.
      stray = stray || !std::all_of(text.begin(), text.end(), IsBlank);
      consumed = next;
    }
    line = next;
  }
  std::string_view rest = data.substr(consumed);
  if (std::all_of(rest.begin(), rest.end(), IsBlank)) {
    count_stray();
    return std::string_view::npos;
  }
  if (rest.size() > CarryCap(s, state)) {
    if (!open) stray = true;
    count_stray();
    if (state != nullptr) {
      // The open record is followed piece by piece from here; an overlong
      // unfinished line outside any record is skipped to its end.
      BeginLargeRecord(false, open ? rest : std::string_view(),
                       static_cast<std::int64_t>(base + consumed), s, state, out);
      return std::string_view::npos;
    }
    // An open record larger than any record worth waiting for: dropped, and
    // reading picks up at the next record's first boundary.
    if (open) ++out->ParseErrors;
    return std::string_view::npos;
  }
  count_stray();
  out->Carry.assign(rest);
  return std::string_view::npos;
}

// ---- records too large to hold ----

// The first bytes kept beyond the byte limit, so that masking sees a secret
// that the cut would split.
constexpr std::size_t kHeadSlack = 4096;
// What a JSON string keeps of its text in the cut copy that gives a large
// record's fields (a request or response body is cut, names and values
// stay); a sixteenth of the byte limit when that is less.
constexpr std::size_t kKeepString = 4096;

}  // namespace

struct StreamState::Large {
  struct Kept {
    char letter;
    std::size_t begin, end;
  };
  bool json = false;
  bool skip_line = false;  // the rest of an overlong line outside any record
  std::int64_t start = -1;
  std::int64_t bytes = 0;
  std::string head;
  crypto::Sha256Hasher hash;
  // native: the record's id, the section being read, and the text of the
  // sections that give fields (A, B, F, H), bounded by the byte limit.
  std::string id;
  char letter = 0;
  bool mid_line = false;
  std::string kept;
  std::vector<Kept> sections;
  // JSON: where the scan stands, and the record with long strings cut.
  int depth = 0;
  bool in_string = false, escape = false, copy_unit = true;
  int hex_left = 0;
  std::size_t string_len = 0;
  std::string reduced;
  bool reduced_full = false;
};

StreamState::StreamState() = default;
StreamState::~StreamState() = default;
StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;
bool StreamState::InLargeRecord() const { return large != nullptr; }
std::int64_t StreamState::LargeRecordStart() const { return large ? large->start : -1; }
std::size_t StreamState::HeldBytes() const {
  if (!large) return 0;
  return large->head.capacity() + large->kept.capacity() + large->reduced.capacity() +
         large->sections.capacity() * sizeof(Large::Kept);
}
void StreamState::DropLargeRecord() { large.reset(); }

namespace {

using Large = StreamState::Large;

// Counts and hashes raw bytes of the record, keeping its first ones.
void Absorb(Large* L, std::string_view bytes, const Settings& s) {
  if (bytes.empty()) return;
  L->hash.Update(bytes);
  L->bytes += static_cast<std::int64_t>(bytes.size());
  std::size_t room = s.limit + kHeadSlack;
  if (L->head.size() < room) L->head.append(bytes.substr(0, room - L->head.size()));
}

// Raw bytes of the current section, kept when the section gives fields; a
// quarter of the byte limit each, so that huge request headers cannot crowd
// out the audit trailer that follows them.
void TakeNative(Large* L, std::string_view bytes, const Settings& s) {
  Absorb(L, bytes, s);
  if (L->sections.empty() || L->sections.back().letter != L->letter) return;
  auto& sec = L->sections.back();
  std::size_t room = std::min(s.limit / 4 - std::min(s.limit / 4, sec.end - sec.begin),
                              s.limit - std::min(s.limit, L->kept.size()));
  if (room == 0) return;
  L->kept.append(bytes.substr(0, room));
  sec.end = L->kept.size();
}

void AddEvent(Event e, Large* L, const Settings& s, ParseResult* out) {
  FinalizeFacts(L->head, crypto::HexLower(L->hash.Final()), L->bytes, &e, s);
  out->Events.push_back(std::move(e));
}

void FinishNative(Large* L, const Settings& s, ParseResult* out) {
  std::vector<Section> sections;
  sections.reserve(L->sections.size());
  for (const auto& k : L->sections) sections.push_back(Section{k.letter, k.begin, k.end});
  AddEvent(BuildNativeEvent(L->kept, L->id, sections), L, s, out);
}

// Feeds data to the native record under way. Returns the offset in data
// just after the record when it ended there (its event added), else npos:
// all of data was taken but for a short unfinished last line, left in the
// carry.
std::size_t ContinueNative(std::string_view data, const Settings& s, Large* L, ParseResult* out) {
  std::size_t pos = 0;
  std::size_t boundary_at = kNotLooked;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    if (L->mid_line) {
      TakeNative(L, data.substr(pos, end - pos), s);
      if (nl != std::string_view::npos) L->mid_line = false;
      pos = end;
      continue;
    }
    if (nl == std::string_view::npos) {
      std::string_view tail = data.substr(pos);
      // A line that may yet be a boundary, or the next record of the other
      // layout, waits for its end.
      if (tail.size() <= kMaxBoundaryLine ||
          (s.mixed && !L->id.empty() && tail.size() <= s.limit && OpensJSONRecord(tail))) {
        out->Carry.assign(tail);
      } else {
        TakeNative(L, tail, s);
        L->mid_line = true;
      }
      return std::string_view::npos;
    }
    std::string_view text = data.substr(pos, nl - pos);
    if (s.mixed && !L->id.empty() && OpensJSONRecord(text) &&
        !BoundaryFollows(data, end, L->id, &boundary_at)) {
      // Cut short and followed by a record of the other layout.
      FinishNative(L, s, out);
      return pos;
    }
    Boundary b;
    if (std::size_t cut = L->bytes > 0 && !L->id.empty() ? FirstBoundaryAfterText(text, &b)
                                                         : std::string_view::npos;
        cut != std::string_view::npos && b.id != L->id &&
        !BoundaryFollows(data, end, L->id, &boundary_at)) {
      // Cut short inside a line, the next record written on after it.
      TakeNative(L, data.substr(pos, cut), s);
      FinishNative(L, s, out);
      return pos + cut;
    }
    if (text.size() <= kMaxBoundaryLine && MatchBoundary(text, &b) &&
        !(b.letter == 'A' && L->bytes > 0 && !L->id.empty() && b.id != L->id &&
          BoundaryFollows(data, end, L->id, &boundary_at))) {
      if (b.letter == 'A') {
        if (L->bytes > 0) {
          // The next record begins: this one ends before it.
          FinishNative(L, s, out);
          return pos;
        }
        L->id = std::string(b.id);
        L->letter = 'A';
        Absorb(L, data.substr(pos, end - pos), s);
        L->sections.push_back({'A', L->kept.size(), L->kept.size()});
        pos = end;
        continue;
      }
      if (b.id == L->id) {
        Absorb(L, data.substr(pos, end - pos), s);
        if (b.letter == 'Z' || b.letter == 0) {
          FinishNative(L, s, out);
          return end;
        }
        L->letter = b.letter;
        // A section repeated without end is not kept over and over.
        if ((b.letter == 'B' || b.letter == 'F' || b.letter == 'H') && L->sections.size() < 16) {
          L->sections.push_back({b.letter, L->kept.size(), L->kept.size()});
        }
        pos = end;
        continue;
      }
    }
    TakeNative(L, data.substr(pos, end - pos), s);
    pos = end;
  }
  return std::string_view::npos;
}

void FinishJSON(Large* L, const Settings& s, ParseResult* out) {
  if (L->reduced_full) {
    // Too many members to read even with the strings cut: an event with
    // what the raw bytes tell.
    Event e;
    e.Format = "json_v2";
    AddEvent(std::move(e), L, s, out);
    return;
  }
  auto e = BuildJSONEvent(L->reduced);
  if (!e) {
    ++out->ParseErrors;
    return;
  }
  AddEvent(std::move(*e), L, s, out);
}

// Feeds data to the JSON record under way: its end is where the braces
// balance again (outside strings). Returns the offset just after the record
// when it ended in data, else npos.
std::size_t ContinueJSON(std::string_view data, const Settings& s, Large* L, ParseResult* out) {
  auto copy = [&](std::string_view b) {
    if (L->reduced_full) return;
    if (L->reduced.size() + b.size() > s.limit) {
      L->reduced_full = true;
      L->reduced = std::string();
      return;
    }
    L->reduced.append(b);
  };
  // A record cut short runs into the next one, whose first bytes cannot
  // stand inside a record: it is lost, and reading picks up there. Those
  // first bytes split across two reads wait in the carry.
  const std::size_t cut = data.find(kJSONRecordStart, L->bytes == 0 ? 1 : 0);
  std::size_t limit = cut;
  if (cut == std::string_view::npos) {
    limit = data.size();
    for (std::size_t k = std::min(data.size(), kJSONRecordStart.size() - 1); k > 0; --k) {
      if (kJSONRecordStart.starts_with(data.substr(data.size() - k))) {
        limit = data.size() - k;
        break;
      }
    }
  }
  std::size_t i = 0;
  while (i < limit) {
    char c = data[i];
    if (L->in_string) {
      if (L->hex_left > 0 || L->escape) {
        if (L->escape && c == 'u') L->hex_left = 5;
        if (L->hex_left > 0) --L->hex_left;
        L->escape = false;
        if (L->copy_unit) copy(data.substr(i, 1));
        ++i;
        continue;
      }
      if (c == '"') {
        L->in_string = false;
        copy(data.substr(i, 1));
        ++i;
        continue;
      }
      // Cut only where a character (or an escape) begins.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        L->copy_unit = L->string_len < std::min(kKeepString, s.limit / 16);
      }
      if (!L->copy_unit && c != '\\') {
        std::size_t j = data.substr(0, limit).find_first_of("\"\\", i);
        i = j == std::string_view::npos ? limit : j;
        continue;
      }
      if (c == '\\') L->escape = true;
      if (L->copy_unit) copy(data.substr(i, 1));
      ++L->string_len;
      ++i;
      continue;
    }
    if (c == '"') {
      L->in_string = true;
      L->string_len = 0;
      L->copy_unit = true;
    } else if (c == '{' || c == '[') {
      ++L->depth;
    } else if (c == '}' || c == ']') {
      --L->depth;
    }
    copy(data.substr(i, 1));
    ++i;
    if (L->depth == 0) {
      Absorb(L, data.substr(0, i), s);
      FinishJSON(L, s, out);
      return i;
    }
  }
  if (cut != std::string_view::npos) {
    ++out->ParseErrors;
    return cut;
  }
  Absorb(L, data.substr(0, limit), s);
  out->Carry.assign(data.substr(limit));
  return std::string_view::npos;
}

void BeginLargeRecord(bool json, std::string_view from_start, std::int64_t start, const Settings& s,
                      StreamState* state, ParseResult* out) {
  state->large = std::make_unique<Large>();
  Large* L = state->large.get();
  L->json = json;
  L->start = start;
  if (from_start.empty()) {
    L->skip_line = true;
    return;
  }
  L->head.reserve(std::min(from_start.size(), s.limit + kHeadSlack));
  // The record is open to the end of the data, so neither ends it here.
  if (json) {
    ContinueJSON(from_start, s, L, out);
  } else {
    ContinueNative(from_start, s, L, out);
  }
}

// Whether a line of data opens a native record.
bool HasRecordStart(std::string_view data) {
  for (std::size_t line = 0; line < data.size();) {
    std::size_t nl = data.find('\n', line);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl;
    Boundary b;
    if (end - line <= kMaxBoundaryLine && data.compare(line, 2, "--") == 0 &&
        MatchBoundary(data.substr(line, end - line), &b) && b.letter == 'A')
      return true;
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return false;
}

// Which layout the data holds in mode "auto": JSON when its first
// non-blank byte opens an object; otherwise the first line that opens a
// JSON record or is a native boundary decides, so that a cut record's tail
// in front does not turn a JSON log into a native one.
bool LooksJSON(std::string_view data, std::size_t first) {
  if (data[first] == '{') return true;
  std::size_t line = first;
  while (line < data.size()) {
    std::size_t nl = data.find('\n', line);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view text = data.substr(line, end - line);
    Boundary b;
    if (!text.empty() && text[0] == '{') return true;
    if (MatchBoundary(text, &b)) return false;
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return false;
}

}  // namespace

int severityToInt(std::string_view text) {
  std::string s = Lower(TrimSpace(text));
  static constexpr std::string_view kWords[] = {"emergency", "alert",  "critical", "error",
                                                "warning",   "notice", "info",     "debug"};
  for (int i = 0; i < 8; ++i) {
    if (s == kWords[i]) return i;
  }
  return ParseInt<int>(s).value_or(0);
}

TimePoint parseFlexibleTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  // RFC 3339 first, tried only on text of its shape (a failed attempt
  // costs an error message per record).
  if (s.size() >= 20 && s[4] == '-' && (s[10] == 'T' || s[10] == 't')) {
    if (auto t = ParseRFC3339(s)) return *t;
  }
  TimePoint t{};
  if (auto common = ParseCommonLogTime(s)) return *common;
  if (ParseAsctime(s, &t) || ParseSpaced(s, '-', true, &t) || ParseSpaced(s, '/', false, &t))
    return t;
  return {};
}

std::string resolveSite(std::string_view host, const std::vector<SiteAlias>& aliases) {
  std::string h = Lower(TrimSpace(host));
  if (h.empty()) return "";
  if (h.front() == '[') {
    std::size_t close = h.find("]:");
    if (close != std::string::npos && h.find(':', close + 2) == std::string::npos)
      h = h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  for (const auto& a : aliases) {
    if (EqualFoldASCII(TrimSpace(a.Host), h)) return a.SiteName;
  }
  return "";
}

std::vector<SiteAlias> BuildSiteAliases(const std::vector<SiteMapping>& mappings) {
  std::vector<SiteAlias> out;
  for (const auto& m : mappings) {
    if (!m.Enable || m.Name.empty()) continue;
    for (const auto& n : m.ServerNames) {
      if (n.empty() || n == "_") continue;
      out.push_back({n, m.Name});
    }
    out.push_back({m.Name, m.Name});
  }
  return out;
}

ParseResult ParseRecords(std::string_view data, std::string_view format,
                         std::int64_t max_event_bytes, const std::vector<SiteAlias>& aliases,
                         std::string_view node_hint, const Clock& clock) {
  return ParseStream(data, format, max_event_bytes, aliases, node_hint, nullptr, clock);
}

ParseResult ParseStream(std::string_view data, std::string_view format,
                        std::int64_t max_event_bytes, const std::vector<SiteAlias>& aliases,
                        std::string_view node_hint, StreamState* state, const Clock& clock) {
  ParseResult out;
  Settings s{
      static_cast<std::size_t>(max_event_bytes > 0 ? max_event_bytes : kDefaultMaxEventBytes),
      &aliases, node_hint, clock};
  std::string mode = Lower(TrimSpace(format));
  const bool automatic = mode != "json" && mode != "native";
  s.mixed = automatic;
  std::size_t at = 0;
  if (state != nullptr && state->large) {
    Large* L = state->large.get();
    L->start = -1;
    std::size_t end;
    if (L->skip_line) {
      end = data.find('\n');
      if (end != std::string_view::npos) ++end;
    } else {
      end = L->json ? ContinueJSON(data, s, L, &out) : ContinueNative(data, s, L, &out);
    }
    if (end == std::string_view::npos) return out;
    state->large.reset();
    at = end;
  }
  std::string_view rest = data.substr(at);
  if (state != nullptr && automatic && !state->Layout.empty()) mode = state->Layout;
  std::size_t first = 0;
  while (first < rest.size() && IsBlank(rest[first])) ++first;
  if (first >= rest.size()) return out;
  bool as_json = mode == "json" || (mode != "native" && LooksJSON(rest, first));
  // While a reader has yet to learn the layout, a native boundary anywhere
  // decides: no line of a JSON log can be one, while the body of a native
  // record read from its middle may well hold lines that open JSON objects.
  if (as_json && state != nullptr && mode != "json" && HasRecordStart(rest)) as_json = false;
  // About one event per KiB read (records run from under one to a few
  // KiB): growing the vector from empty moved every event several times.
  out.Events.reserve(out.Events.size() + rest.size() / 1024);
  std::size_t before = out.Events.size();
  bool switched = false;
  while (true) {
    std::size_t next = as_json ? ParseJSONStream(rest, s, &out, state, at)
                               : ParseNativeStream(rest, s, &out, state, at);
    if (next == std::string_view::npos) break;
    // Each stream stops only at a record the other one reads, so reading
    // moves on with every switch.
    rest.remove_prefix(next);
    at += next;
    as_json = !as_json;
    switched = true;
  }
  // The layout of the last record read: a record carried to the next read
  // is read in it.
  if (state != nullptr && automatic &&
      (switched || (state->Layout.empty() &&
                    (out.Events.size() > before || (state->large && !state->large->skip_line))))) {
    state->Layout = as_json ? "json" : "native";
  }
  return out;
}

}  // namespace nv::modsecurityaudit
