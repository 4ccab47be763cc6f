// Writes small MaxMind DB files for tests: an IPv6 search tree (IPv4
// networks below ::/96), 32-bit records, a data section and the metadata.
// Enough of the public format for city/country and ASN lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nv::testing::mmdb {

struct Value {
  enum class Kind { kString, kUint16, kUint32, kUint64, kDouble, kBool, kMap, kArray };
  Kind kind = Kind::kMap;
  std::string str;
  uint64_t num = 0;
  double dbl = 0;
  bool boolean = false;
  // A map's keys, and its values (or an array's elements) in items.
  std::vector<std::string> keys;
  std::vector<Value> items;

  static Value String(std::string s);
  static Value Uint16(uint16_t v);
  static Value Uint32(uint32_t v);
  static Value Uint64(uint64_t v);
  static Value Double(double v);
  static Value Bool(bool v);
  static Value Map(std::vector<std::pair<std::string, Value>> m);
  static Value Array(std::vector<Value> a);
};

// {"country": {"iso_code": iso}}.
Value CountryRecord(std::string iso);
// {"autonomous_system_number": n, "autonomous_system_organization": org}.
Value ASNRecord(uint32_t number, std::string org);

class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) {}
  // "203.0.113.0/24" or "2001:db8::/32"; networks must not overlap.
  Status Insert(std::string_view cidr, Value v);
  std::string Build() const;
  Status WriteFile(const std::string& path) const;

 private:
  std::string type_;
  std::vector<std::pair<std::vector<bool>, Value>> networks_;
};

// Appends the data-section encoding of v.
void Encode(const Value& v, std::string* out);

}  // namespace nv::testing::mmdb
