#include "testing/mmdb/mmdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <fstream>

namespace nv::testing::mmdb {
namespace {

void Control(int type, std::size_t size, std::string* out) {
  unsigned char first;
  std::string ext;
  int type_bits = type <= 7 ? type : 0;
  std::string size_bytes;
  unsigned size_bits;
  if (size < 29) {
    size_bits = static_cast<unsigned>(size);
  } else if (size < 285) {
    size_bits = 29;
    size_bytes.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    size_bits = 30;
    std::size_t v = size - 285;
    size_bytes.push_back(static_cast<char>(v >> 8));
    size_bytes.push_back(static_cast<char>(v & 0xff));
  } else {
    size_bits = 31;
    std::size_t v = size - 65821;
    size_bytes.push_back(static_cast<char>(v >> 16));
    size_bytes.push_back(static_cast<char>((v >> 8) & 0xff));
    size_bytes.push_back(static_cast<char>(v & 0xff));
  }
  first = static_cast<unsigned char>(type_bits << 5 | size_bits);
  out->push_back(static_cast<char>(first));
  if (type > 7) out->push_back(static_cast<char>(type - 7));
  out->append(size_bytes);
}

void Unsigned(int type, uint64_t v, std::string* out) {
  std::string bytes;
  while (v != 0) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  Control(type, bytes.size(), out);
  out->append(bytes);
}

void Put32(uint32_t v, std::string* out) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}

}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.str = std::move(s);
  return v;
}
Value Value::Uint16(uint16_t n) {
  Value v;
  v.kind = Kind::kUint16;
  v.num = n;
  return v;
}
Value Value::Uint32(uint32_t n) {
  Value v;
  v.kind = Kind::kUint32;
  v.num = n;
  return v;
}
Value Value::Uint64(uint64_t n) {
  Value v;
  v.kind = Kind::kUint64;
  v.num = n;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind = Kind::kDouble;
  v.dbl = d;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> m) {
  Value v;
  v.kind = Kind::kMap;
  for (auto& [k, item] : m) {
    v.keys.push_back(std::move(k));
    v.items.push_back(std::move(item));
  }
  return v;
}
Value Value::Array(std::vector<Value> a) {
  Value v;
  v.kind = Kind::kArray;
  v.items = std::move(a);
  return v;
}

Value CountryRecord(std::string iso) {
  return Value::Map({{"country", Value::Map({{"iso_code", Value::String(std::move(iso))}})}});
}

Value ASNRecord(uint32_t number, std::string org) {
  return Value::Map({{"autonomous_system_number", Value::Uint32(number)},
                     {"autonomous_system_organization", Value::String(std::move(org))}});
}

void Encode(const Value& v, std::string* out) {
  switch (v.kind) {
    case Value::Kind::kString:
      Control(2, v.str.size(), out);
      out->append(v.str);
      break;
    case Value::Kind::kDouble: {
      Control(3, 8, out);
      uint64_t bits;
      std::memcpy(&bits, &v.dbl, 8);
      for (int s = 56; s >= 0; s -= 8) out->push_back(static_cast<char>((bits >> s) & 0xff));
      break;
    }
    case Value::Kind::kUint16:
      Unsigned(5, v.num, out);
      break;
    case Value::Kind::kUint32:
      Unsigned(6, v.num, out);
      break;
    case Value::Kind::kUint64:
      Unsigned(9, v.num, out);
      break;
    case Value::Kind::kBool:
      Control(14, v.boolean ? 1 : 0, out);
      break;
    case Value::Kind::kMap:
      Control(7, v.keys.size(), out);
      for (std::size_t i = 0; i < v.keys.size(); ++i) {
        Encode(Value::String(v.keys[i]), out);
        Encode(v.items[i], out);
      }
      break;
    case Value::Kind::kArray:
      Control(11, v.items.size(), out);
      for (const auto& e : v.items) Encode(e, out);
      break;
  }
}

Status Writer::Insert(std::string_view cidr, Value v) {
  std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("mmdb: no prefix length in {}", cidr));
  std::string addr(cidr.substr(0, slash));
  int len = std::stoi(std::string(cidr.substr(slash + 1)));
  std::array<unsigned char, 16> b{};
  int offset = 0;
  unsigned char v4[4];
  if (inet_pton(AF_INET, addr.c_str(), v4) == 1) {
    std::memcpy(b.data() + 12, v4, 4);
    offset = 96;
    if (len < 0 || len > 32) return Fail(Errorf("mmdb: bad prefix {}", cidr));
  } else if (inet_pton(AF_INET6, addr.c_str(), b.data()) == 1) {
    if (len < 0 || len > 128) return Fail(Errorf("mmdb: bad prefix {}", cidr));
  } else {
    return Fail(Errorf("mmdb: bad address {}", cidr));
  }
  std::vector<bool> bits;
  for (int i = 0; i < offset + len; ++i)
    bits.push_back((b[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1);
  networks_.emplace_back(std::move(bits), std::move(v));
  return {};
}

std::string Writer::Build() const {
  // Records: >= 0 a node, -1 empty, <= -2 the data entry -(r + 2).
  std::vector<std::array<int64_t, 2>> nodes(1, {-1, -1});
  for (std::size_t n = 0; n < networks_.size(); ++n) {
    const auto& bits = networks_[n].first;
    int64_t cur = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      int side = bits[i] ? 1 : 0;
      if (i + 1 == bits.size()) {
        nodes[static_cast<std::size_t>(cur)][static_cast<std::size_t>(side)] =
            -2 - static_cast<int64_t>(n);
        break;
      }
      int64_t next = nodes[static_cast<std::size_t>(cur)][static_cast<std::size_t>(side)];
      if (next < 0) {
        next = static_cast<int64_t>(nodes.size());
        nodes[static_cast<std::size_t>(cur)][static_cast<std::size_t>(side)] = next;
        nodes.push_back({-1, -1});
      }
      cur = next;
    }
  }
  std::string data;
  std::vector<uint32_t> offsets;
  for (const auto& [bits, v] : networks_) {
    offsets.push_back(static_cast<uint32_t>(data.size()));
    Encode(v, &data);
  }
  uint32_t node_count = static_cast<uint32_t>(nodes.size());
  std::string out;
  for (const auto& node : nodes) {
    for (int64_t r : node) {
      uint32_t rec;
      if (r >= 0)
        rec = static_cast<uint32_t>(r);
      else if (r == -1)
        rec = node_count;
      else
        rec = node_count + 16 + offsets[static_cast<std::size_t>(-r - 2)];
      Put32(rec, &out);
    }
  }
  out.append(16, '\0');
  out += data;
  out += "\xAB\xCD\xEFMaxMind.com";
  Value meta = Value::Map({
      {"binary_format_major_version", Value::Uint16(2)},
      {"binary_format_minor_version", Value::Uint16(0)},
      {"build_epoch", Value::Uint64(1700000000)},
      {"database_type", Value::String(type_)},
      {"description", Value::Map({{"en", Value::String("test fixture")}})},
      {"ip_version", Value::Uint16(6)},
      {"languages", Value::Array({Value::String("en")})},
      {"node_count", Value::Uint32(node_count)},
      {"record_size", Value::Uint16(32)},
  });
  Encode(meta, &out);
  return out;
}

Status Writer::WriteFile(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string bytes = Build();
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return Fail(Errorf("mmdb: cannot write {}", path));
  return {};
}

}  // namespace nv::testing::mmdb
