#include "logmask/logmask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "logmask/internal.h"

namespace nv::logmask {
namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Members whose value is hidden whole. Besides these names, any key that
// contains one of kSensitiveParts is hidden too, at any depth: secrets nest
// (request headers, upstream settings) and keys vary ("access_token",
// "X-Api-Key").
constexpr std::string_view kSensitiveKeys[] = {
    "authorization", "cookie", "set-cookie",  "set_cookie", "password",
    "passwd",        "secret", "private_key", "key_pem",    "cert_pem",
};
constexpr std::string_view kSensitiveParts[] = {
    "token", "secret", "passw", "api_key", "apikey", "api-key", "authorization", "cookie",
};

// A string in place, left alone (no copy) when it holds nothing to hide.
void MaskString(std::string& str) {
  std::string out;
  if (MaskSecretsInto(str, &out)) str = std::move(out);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// Two members whose names differ only in a secret are one once the names
// are masked: their counts add up, their objects merge; other values keep
// the first.
template <typename J>
void MergeInto(J& into, J&& from) {
  if (into.is_number_integer() && from.is_number_integer()) {
    std::int64_t a = into.template get<std::int64_t>(), b = from.template get<std::int64_t>(), sum;
    if (!__builtin_add_overflow(a, b, &sum)) {
      into = sum;
      return;
    }
  }
  if (into.is_number() && from.is_number()) {
    into = into.template get<double>() + from.template get<double>();
  } else if (into.is_object() && from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      auto found = into.find(it.key());
      if (found == into.end()) {
        into[it.key()] = std::move(it.value());
      } else {
        MergeInto(*found, std::move(it.value()));
      }
    }
  }
}

// A few names matched in any case, asked of every member a document
// holds: most keys are ruled out by their length and first letter alone,
// before any name is compared.
template <std::size_t N>
struct FoldSet {
  std::string_view names[N];
  // By length: the first letters of its names, folded to their low five
  // bits (a letter and its capital alike), a bit each.
  std::uint32_t firsts[32] = {};

  bool Has(std::string_view key) const {
    if (key.empty() || key.size() >= std::size(firsts) ||
        (firsts[key.size()] >> (static_cast<unsigned char>(key[0]) & 31) & 1) == 0)
      return false;
    return std::any_of(std::begin(names), std::end(names),
                       [key](std::string_view n) { return EqualFold(key, n); });
  }
};
template <typename... S>
constexpr auto Names(S... names) {
  FoldSet<sizeof...(S)> set{{std::string_view(names)...}};
  for (std::string_view n : set.names)
    set.firsts[n.size()] |= std::uint32_t{1} << (static_cast<unsigned char>(n[0]) & 31);
  return set;
}

// Keys under which an object names the thing it describes.
constexpr auto kNameLikeKeys =
    Names("name", "key", "k", "id", "param", "parameter", "field", "header", "variable", "var",
          "env", "label", "attribute", "attr", "property", "prop", "option", "setting", "arg",
          "argument", "secret_name");
bool NameLikeKey(std::string_view key) { return kNameLikeKeys.Has(key); }
// Keys under which it says what kind of thing that is.
constexpr auto kTypeLikeKeys =
    Names("type", "kind", "datatype", "data_type", "format", "input_type");
bool TypeLikeKey(std::string_view key) { return kTypeLikeKeys.Has(key); }
// Keys under which it tells about the thing rather than holding it: a
// package named "passwd" or "python3-jwt" keeps its version, a unit its
// state.
constexpr auto kDescribingKeys = Names("version", "description", "status", "state", "active",
                                       "load", "sub", "arch", "architecture", "source", "origin");
bool DescribingKey(std::string_view key) { return kDescribingKeys.Has(key); }

// What an object's shape says is a secret, whatever the strings hold: a
// JSON Web Key's private members, and the strings of an object that
// describes a credential ({"type": "password", "value": ...}). Only strings are hidden:
// no number or record of the node's own changes type.
template <typename J>
void HideByShape(J& obj) {
  auto kty = obj.find("kty");
  if (kty != obj.end() && kty->is_string()) {
    for (const char* name : {"d", "p", "q", "dp", "dq", "qi", "k"}) {
      auto m = obj.find(name);
      if (m != obj.end() && m->is_string()) *m = std::string(kRedacted);
    }
    // A multi-prime key's other primes: each one's factor, exponent and
    // coefficient.
    auto oth = obj.find("oth");
    if (oth != obj.end() && oth->is_array()) {
      for (auto& prime : *oth) {
        if (!prime.is_object()) continue;
        for (const char* name : {"r", "d", "t"}) {
          auto m = prime.find(name);
          if (m != prime.end() && m->is_string()) *m = std::string(kRedacted);
        }
      }
    }
  }
  // An object that describes one credential: a member under a name-like or
  // type-like key whose value is a secret's name ({"param": "password",
  // ...}, {"type": "password", ...}). Every other string of it is taken for
  // the credential's value, whatever its key ("value", "val", "data",
  // "content", ...) and however many members stand beside it; the names
  // and types stay, and what tells about it (a version, a state), so the
  // control plane still reads what was described.
  bool typed = false;
  for (auto it = obj.begin(); it != obj.end() && !typed; ++it)
    typed = it.value().is_string() && (NameLikeKey(it.key()) || TypeLikeKey(it.key())) &&
            IsSecretName(it.value().template get_ref<const std::string&>());
  if (!typed) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_string() && !NameLikeKey(it.key()) && !TypeLikeKey(it.key()) &&
        !DescribingKey(it.key()))
      it.value() = std::string(kRedacted);
  }
}

// Whether a member's name is a plain word ("request_id", "X-Api-Key"): no
// form the masker knows fits in one, so the name needs no look. Names made
// of data (a URI, a host with a port) are looked at.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  return t;
}();
bool PlainName(std::string_view name) {
  for (char c : name) {
    if (!kWordBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// How a document's members with a secret name are hidden.
enum class Named {
  // A logged JSON line: the whole value, whatever its type.
  kWhole,
  // A document the node sends: every string and number in the value,
  // booleans kept (a record's "password_set": true keeps its type), but
  // for the node's own members below.
  kStrings,
};

// Members of the node's own documents whose names hold a secret's word but
// whose values the control plane needs as they are: the enrolment's
// one-time token (the request cannot work without it) and an ACME
// challenge's token (published by the node at a well-known URL anyway);
// where a key file lies, what a panel's key column is called, which
// algorithm a certificate's public key uses. Their strings are still
// masked by what they hold.
constexpr std::string_view kNodeMembers[] = {
    "token", "key_path", "installed_key", "key_label", "public_key_algorithm",
};
bool NodeMember(std::string_view name, bool own) {
  if (name == "token") return own;
  return std::find(std::begin(kNodeMembers), std::end(kNodeMembers), name) !=
         std::end(kNodeMembers);
}

template <typename J>
void HideStrings(J& v) {
  if (v.is_string()) {
    v = std::string(kRedacted);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) HideStrings(e);
  }
}

// What a credential's name holds: its strings and its numbers (a PIN, a
// numeric password), booleans kept ("password_set": true says no secret),
// and a string that is a status alone ("token": "expired").
template <typename J>
void HideNamed(J& v) {
  if (v.is_string() && internal::StatusOnly(v.template get_ref<const std::string&>())) return;
  if (v.is_string() || v.is_number()) {
    v = std::string(kRedacted);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) HideNamed(e);
  }
}

// Names and values kept apart in one body and paired by their place: the
// value at a credential name's index in a parallel list ({"names": [...],
// "values": [...]}), and an object that holds a "value" right after one
// that holds only a credential's name ([{"key": "password"}, {"value":
// x}]). Only strings are hidden, as HideByShape hides them.
constexpr auto kListsOfNames = Names("names", "keys", "fields", "headers");
constexpr auto kListsOfValues = Names("values", "vals");
constexpr auto kNamingKeys = Names("key", "name", "field", "k");
constexpr auto kValueKeys = Names("value", "val", "v");
template <typename J>
void HideByPlace(J& v) {
  if (v.is_object()) {
    const J* names = nullptr;
    J* values = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_array()) continue;
      if (kListsOfNames.Has(it.key())) names = &it.value();
      if (kListsOfValues.Has(it.key())) values = &it.value();
    }
    if (names == nullptr || values == nullptr) return;
    for (std::size_t i = 0; i < names->size() && i < values->size(); ++i) {
      const J& name = (*names)[i];
      if (name.is_string() && IsSecretName(name.template get_ref<const std::string&>()))
        HideStrings((*values)[i]);
    }
    return;
  }
  if (!v.is_array()) return;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    const J& named = v[i];
    if (!named.is_object() || named.size() != 1) continue;
    const auto only = named.begin();
    if (!only.value().is_string() || !kNamingKeys.Has(only.key()) ||
        !IsSecretName(only.value().template get_ref<const std::string&>()))
      continue;
    J& next = v[i + 1];
    if (!next.is_object()) continue;
    for (auto it = next.begin(); it != next.end(); ++it) {
      if (kValueKeys.Has(it.key())) HideStrings(it.value());
    }
  }
}

// A list of strings read as one text as well as string by string: a header
// given as a pair (["X-Api-Key", "x"]) or a command's arguments (["mysql",
// "-p", "x"]) holds its secret across its strings.
template <typename J>
void MaskStringList(J& list) {
  constexpr std::size_t kMaxJoined = 4096;
  if (list.size() < 2 || list.size() > 64) return;
  std::size_t total = 0;
  for (const auto& e : list) {
    if (!e.is_string()) return;
    total += e.template get_ref<const std::string&>().size() + 1;
  }
  if (total > kMaxJoined) return;
  // A pair whose first string is a secret's name: the second is its value.
  // (A longer list that opens with such a word is a list of words.)
  if (list.size() == 2 && IsSecretName(list[0].template get_ref<const std::string&>())) {
    list[1] = std::string(kRedacted);
    return;
  }
  std::string joined;
  std::vector<std::size_t> starts;
  for (const auto& e : list) {
    if (!joined.empty()) joined.push_back(' ');
    starts.push_back(joined.size());
    joined += e.template get_ref<const std::string&>();
  }
  std::vector<internal::Span> found;
  internal::CollectSpans(joined, found);
  if (found.empty()) return;
  std::vector<internal::Span> own;
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& s = list[i].template get_ref<const std::string&>();
    own.clear();
    for (const auto& f : found) {
      std::size_t b = std::max(f.begin, starts[i]), e = std::min(f.end, starts[i] + s.size());
      if (b < e) own.push_back({b - starts[i], e - starts[i]});
    }
    if (own.empty()) continue;
    internal::CollectSpans(s, own);
    internal::ApplySpans(s, own, &out);
    list[i] = out;
  }
}

// Every string of a document through the masker, member names too (a name
// can be made of data: a URI with its query); members whose name says
// credential are hidden as named says.
// own: whether v is an object where the node's own documents put a
// "token": the top level (the enrolment request's token)
// and an acknowledgement's "detail" (a command's report, an ACME
// challenge's token). Anywhere deeper a "token" is data.
template <typename J>
void MaskDocument(J& v, Named named, bool own = true, bool top = true) {
  if (v.is_string()) {
    MaskString(v.template get_ref<std::string&>());
    return;
  }
  if (v.is_array()) {
    MaskStringList(v);
    HideByPlace(v);
    for (auto& e : v) MaskDocument(e, named, false, false);
    return;
  }
  if (!v.is_object()) return;
  HideByShape(v);
  HideByPlace(v);
  // The members whose names masking changes, by their place, with the
  // names masked: each name is masked once.
  std::vector<std::pair<std::size_t, std::string>> renames;
  std::string masked;
  std::size_t place = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++place) {
    // The names every other form of the masker hides ("pwd", "auth",
    // "jwt") hide a member as well.
    if ((IsSensitiveKey(it.key()) || IsSecretName(it.key())) &&
        (named == Named::kWhole || !NodeMember(it.key(), own))) {
      if (named == Named::kWhole) {
        // A string that is a status alone ("password": "incorrect")
        // stays, as it stays in text; any other value goes whole.
        const J& value = it.value();
        if (!value.is_string() ||
            !internal::StatusOnly(value.template get_ref<const std::string&>()))
          it.value() = std::string(kRedacted);
      } else if (PlainName(it.key())) {
        HideNamed(it.value());
      } else {
        // A name made of data ("/cb?access_token=..." keying a summary) is
        // masked as a name; its numbers count what it keys.
        HideStrings(it.value());
      }
    } else {
      MaskDocument(it.value(), named, top && it.key() == "detail", false);
    }
    if (!PlainName(it.key()) && MaskSecretsInto(it.key(), &masked))
      renames.emplace_back(place, std::move(masked));
  }
  if (renames.empty()) return;
  // The masked names are looked up in a table of their own: an object in
  // document order finds a name by walking its members, and a document of
  // many renamed members (a summary keyed by URI) would walk them all for
  // each one.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::pair<std::string, J>> members;
  auto rename = renames.begin();
  place = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++place) {
    std::string name = it.key();
    if (rename != renames.end() && rename->first == place) name = std::move((rename++)->second);
    const auto [at, added] = index.try_emplace(name, members.size());
    if (added) {
      members.emplace_back(std::move(name), std::move(it.value()));
    } else {
      MergeInto(members[at->second].second, std::move(it.value()));
    }
  }
  J out = J::object();
  auto& object = out.template get_ref<typename J::object_t&>();
  for (auto& [name, value] : members) {
    // The names are distinct already: appended to an ordered object, not
    // looked for in it again.
    if constexpr (requires(typename J::object_t & o, std::string n, J j) {
                    o.emplace_back(std::move(n), std::move(j));
                  }) {
      object.emplace_back(std::move(name), std::move(value));
    } else {
      object.emplace(std::move(name), std::move(value));
    }
  }
  v = std::move(out);
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  // "token_expires_in", "password_min_length": about a credential, none.
  return internal::SensitiveKeyWords(key) &&
         internal::JudgeNameWords(key) != internal::NameWords::kAttribute;
}

namespace internal {

bool SensitiveKeyName(std::string_view key) {
  return std::any_of(std::begin(kSensitiveKeys), std::end(kSensitiveKeys),
                     [key](std::string_view s) { return EqualFold(key, s); });
}

bool SensitiveKeyWords(std::string_view key) {
  // A per-thread buffer: members are judged by the million, and this saves
  // an allocation per name.
  thread_local std::string k;
  k.resize(key.size());
  std::transform(key.begin(), key.end(), k.begin(), [](char c) { return LowerASCII(c); });
  for (auto s : kSensitiveKeys) {
    if (k == s) return true;
  }
  auto holds_part = [] {
    return std::any_of(std::begin(kSensitiveParts), std::end(kSensitiveParts),
                       [](std::string_view s) { return k.find(s) != std::string::npos; });
  };
  // Most names hold no part; one that does is looked at again without its
  // words that only begin like a credential's ("tokenizer").
  if (!holds_part()) return false;
  LowerWithoutOtherWords(key, k);
  return holds_part();
}

}  // namespace internal

std::string maskPlain(std::string_view text) { return MaskSecrets(text); }

std::string Text(std::string_view text) { return MaskSecrets(text); }

void Outgoing(json::OrderedJson& doc) {
  NV_LOGMASK_PASS("Outgoing");
  MaskDocument(doc, Named::kStrings);
}

namespace internal {

std::optional<std::string> MaskedJSONObject(std::string_view trimmed) {
  NV_LOGMASK_PASS("MaskedJSONObject");
  auto doc = json::Parse(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  MaskDocument(*doc, Named::kWhole);
  auto encoded = json::Encode(*doc);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace internal

std::string maskJSONLine(std::string_view trimmed) {
  if (auto masked = internal::MaskedJSONObject(trimmed)) return std::move(*masked);
  return maskPlain(trimmed);
}

std::string Line(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) return std::string(line);
  if (trimmed.front() == '{') return maskJSONLine(trimmed);
  return maskPlain(line);
}

std::string PreferTS(std::string_view line, std::string_view fallback) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty() || trimmed.front() != '{') return std::string(fallback);
  auto doc = json::Parse(trimmed);
  if (!doc || !doc->is_object()) return std::string(fallback);
  auto it = doc->find("ts");
  if (it == doc->end() || !it->is_string()) return std::string(fallback);
  std::string_view ts = TrimSpace(it->get_ref<const std::string&>());
  if (ts.empty()) return std::string(fallback);
  return std::string(ts);
}

}  // namespace nv::logmask
