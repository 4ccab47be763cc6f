// JSON for the whole code base: parsing into nlohmann documents with the
// control plane's decoder rules, the one writer for every document the node
// produces, and a scanner that finds the exact bytes of a value without
// decoding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace nv::json {

using Json = nlohmann::json;                 // objects sorted by key bytes
using OrderedJson = nlohmann::ordered_json;  // objects in document/insertion order

// Deepest nesting of arrays and objects accepted by the parser and scanner.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses exactly one JSON value (surrounding white space allowed). Errors read
// like "invalid character 'x' looking for beginning of value" or "unexpected
// end of JSON input". Invalid UTF-8 and lone surrogate escapes inside strings
// become U+FFFD; duplicate object keys keep the last value. Integer literals
// become number_unsigned / number_integer when they fit 64 bits, other
// numbers doubles ("-0" too, so that it writes back as "-0"; integer fields
// still accept it); a number beyond the double range is an error.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The one writer. Compact for indent 0, otherwise one member or element per
// line indented by `indent` spaces per level, "key": value, empty containers
// as {} and []. Object members in the document's own order (Json: sorted by
// key bytes). <, >, &, U+2028 and U+2029 are escaped, invalid UTF-8 is
// written as \ufffd, floats in the shortest form that reads back (exponent
// form below 1e-6 and from 1e21, "1e-7" not "1e-07"). Fails only for a
// non-finite number ("json: unsupported value: NaN") or a binary value.
Result<std::string> Encode(const Json& value, int indent = 0);
Result<std::string> Encode(const OrderedJson& value, int indent = 0);

// The text of a float as Encode writes it (finite values only).
std::string FormatFloat(double v);

// ---- Raw text ----

// Skips white space at pos, then validates exactly one value; returns the
// offset just past its last byte. Nothing after the value is looked at. Text
// that ends inside the value fails with ErrorCode::kTruncated (more bytes
// may still complete it), as the decoders do.
Result<std::size_t> ScanValue(std::string_view text, std::size_t pos = 0);

// Validates that `text` is one value with nothing but white space around it.
Status Valid(std::string_view text);

// The exact bytes of a top-level member's value in an object's text (which
// must be one valid object). The member is matched as the decoders do: an
// exactly named member if there is one, else an ASCII case-insensitive match;
// among several matches the last one wins. A member whose value is null is
// returned as "null". nullopt when no member matches.
Result<std::optional<std::string_view>> RawMember(std::string_view object_text,
                                                  std::string_view name);

// A stream of values separated by white space ("{..} {..}\n[..]").
class ValueStream {
 public:
  explicit ValueStream(std::string_view text) : text_(text) {}
  // The next value's bytes; nullopt once only white space is left. After an
  // error the stream stays failed.
  Result<std::optional<std::string_view>> Next();
  // Offset just past the last value returned.
  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// ---- Decoding records ----

// The JSON word for a value's kind: "string", "number", "bool", "array",
// "object", "null".
template <typename J>
std::string KindName(const J& v);

// "json: <path>: want <JSON kind>, got <what>" for a member of the decoded
// record (type is the field's C++-side kind: "string", "int32", "[]T", a
// record name); without a path, "json: want <JSON kind>, got <what>".
// Messages speak of the document's members, not of our types.
Error UnmarshalTypeError(std::string_view what, std::string_view path, std::string_view type);

// Reads the members of one object into a record's fields with the control
// plane's rules: exact name first, else ASCII case-insensitive; null counts as
// absent (the field keeps its value, except optional/vector/map which are
// reset as Go resets pointers, slices and maps); unknown members are ignored;
// integer fields refuse fractions, exponents and out-of-range values; a wrong
// type is an error naming the record, member and expected type. A reader over
// null or any other non-object finds no member; Check() reports a non-object
// other than null.
//
//   ObjectReader r(doc, "Policy");
//   if (auto s = r.Get("sites", &p.sites); !s) return Fail(s.error());
template <typename J>
class BasicObjectReader {
 public:
  BasicObjectReader(const J& obj, std::string record, std::string path = "");

  // An error when the value is neither an object nor null.
  Status Check() const;
  // The matching member, nullptr when absent or null.
  const J* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  Status Get(std::string_view name, std::string* out) const;
  Status Get(std::string_view name, bool* out) const;
  Status Get(std::string_view name, double* out) const;
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
      Get(std::string_view name, T* out)
  const {
    const J* v = Find(name);
    if (v == nullptr) return {};
    std::int64_t s = 0;
    std::uint64_t u = 0;
    bool is_signed = std::is_signed_v<T>;
    auto st =
        DecodeInteger(*v, name, IntTypeName<T>(), is_signed,
                      is_signed ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0,
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()), &s, &u);
    if (!st) return st;
    *out = is_signed ? static_cast<T>(s) : static_cast<T>(u);
    return {};
  }
  Status Get(std::string_view name, std::vector<std::string>* out) const;
  Status Get(std::string_view name, std::map<std::string, std::string>* out) const;
  // Keeps the member's value as a document (null included when present).
  Status Get(std::string_view name, J* out) const;
  // Pointer-like fields: absent leaves it, null resets it, else decodes into it.
  template <typename T>
  Status Get(std::string_view name, std::optional<T>* out) const {
    const J* v = FindAny(name);
    if (v == nullptr) return {};
    if (v->is_null()) {
      out->reset();
      return {};
    }
    T tmp{};
    if (out->has_value()) tmp = **out;
    auto st = Get(name, &tmp);
    if (!st) return st;
    *out = std::move(tmp);
    return {};
  }

  // A nested record: fn runs with a reader over the member's object (not run
  // when absent or null).
  Status GetObject(std::string_view name, std::string_view type,
                   const std::function<Status(const BasicObjectReader&)>& fn) const;
  // An array of records: fn runs once per element (a null element reads as
  // an empty object); `index` is the element's position.
  Status GetObjects(
      std::string_view name, std::string_view type,
      const std::function<Status(std::size_t index, const BasicObjectReader&)>& fn) const;
  // A map of records keyed by member name, in the document's order.
  Status GetObjectMap(
      std::string_view name, std::string_view type,
      const std::function<Status(const std::string& key, const BasicObjectReader&)>& fn) const;
  // Any other shape: fn gets the (non-null) value and the member's path for
  // error messages.
  Status GetWith(std::string_view name,
                 const std::function<Status(const J& value, const std::string& path)>& fn) const;

  const J& value() const { return *obj_; }
  const std::string& record() const { return record_; }
  // The path of a member for messages: "sites" or "outer.sites".
  std::string PathOf(std::string_view name) const;

 private:
  const J* FindAny(std::string_view name) const;  // null members included
  Status DecodeInteger(const J& v, std::string_view name, std::string_view type, bool is_signed,
                       std::int64_t min, std::uint64_t max, std::int64_t* s,
                       std::uint64_t* u) const;
  template <typename T>
  static constexpr std::string_view IntTypeName() {
    if constexpr (std::is_same_v<T, std::int8_t>)
      return "int8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
      return "int16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
      return "int";
    else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>)
      return "int64";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
      return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
      return "uint32";
    else
      return "uint64";
  }

  const J* obj_;
  std::string record_;
  std::string path_;
};

using ObjectReader = BasicObjectReader<Json>;
using OrderedObjectReader = BasicObjectReader<OrderedJson>;

extern template class BasicObjectReader<Json>;
extern template class BasicObjectReader<OrderedJson>;

}  // namespace nv::json
