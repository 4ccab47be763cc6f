// The one byte form of a JSON document that bundle signatures and versions
// are computed over: no white space, object keys in ascending order of their
// UTF-8 bytes (the last of duplicate keys wins), numbers exactly as written,
// strings with only the characters that must be escaped escaped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nv::canonicaljson {

// Deepest nesting of arrays and objects accepted, as the control plane's own
// decoder accepts. The input comes from the network before its signature is
// checked, so the decoder never recurses and refuses anything deeper.
inline constexpr std::size_t kMaxDepth = 10000;

// A number kept as its literal text ("1.50", "1e2", "-0").
struct Number {
  std::string text;
};

// A decoded value; the double alternative holds a binary number handed over
// by a caller. Encoding and destruction do not recurse, so values as deep as
// kMaxDepth are safe to build and drop (copying one does recurse).
struct Value {
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  std::variant<std::nullptr_t, bool, std::string, Number, double, Array, Object> v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Number n) : v(std::move(n)) {}
  Value(double d) : v(d) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();
};

// Decodes the first JSON value of raw (whatever follows it is ignored) and
// returns its canonical bytes. Errors read "canonicaljson: decode: <reason>".
Result<std::string> CanonicalizeRaw(std::string_view raw);

// The canonical bytes of a decoded value. A non-finite double fails with
// "canonicaljson: unsupported value: NaN" (or +Inf, -Inf); nesting deeper
// than kMaxDepth with "canonicaljson: exceeded max depth".
Result<std::string> Canonicalize(const Value& value);
// The same for a document: integers as their decimal text, floats in their
// shortest form; a binary value fails with "canonicaljson: unsupported type
// binary".
Result<std::string> Canonicalize(const nlohmann::json& value);

}  // namespace nv::canonicaljson
