#include "nginxpolicy/policy.h"

#include <limits>
#include <type_traits>

#include "base/json.h"
#include "nginxpolicy/fields.h"

namespace nv::nginxpolicy {
namespace {

using fields::Omit;
using json::ObjectReader;
using json::OrderedJson;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
constexpr bool kOptRecord = false;
template <typename T>
constexpr bool kOptRecord<std::optional<T>> = fields::Record<T>;
template <typename T>
constexpr bool kOptContainer = false;
template <typename T>
constexpr bool kOptContainer<std::optional<std::vector<T>>> = true;
template <typename T>
constexpr bool kOptContainer<std::optional<std::map<std::string, T>>> = true;
template <typename T>
constexpr bool kRecordVector = false;
template <typename T>
constexpr bool kRecordVector<std::vector<T>> = fields::Record<T>;
template <typename T>
constexpr bool kRecordMap = false;
template <typename T>
constexpr bool kRecordMap<std::map<std::string, T>> = fields::Record<T>;

// The record names that decoding errors mention.
template <typename T>
constexpr std::string_view kName = "";
#define NV_NAME(T) \
  template <>      \
  constexpr std::string_view kName<T> = #T
NV_NAME(SingleCond);
NV_NAME(MultiCond);
NV_NAME(Matcher);
NV_NAME(Response);
NV_NAME(FilterRule);
NV_NAME(RateLimitRule);
NV_NAME(RedirectRule);
NV_NAME(URIRewriteRule);
NV_NAME(SchemeLockRule);
NV_NAME(BrowserVerifyRule);
NV_NAME(StaticFileRule);
NV_NAME(Filter);
NV_NAME(RateLimits);
NV_NAME(Redirects);
NV_NAME(URIRewrites);
NV_NAME(SchemeLock);
NV_NAME(BrowserVerify);
NV_NAME(StaticFiles);
NV_NAME(AntiDDoSRule);
NV_NAME(AntiDDoS);
NV_NAME(ProxyNode);
NV_NAME(ProxyUpstream);
NV_NAME(ProxyRule);
NV_NAME(Proxy);
NV_NAME(SummaryCollectRule);
NV_NAME(Summary);
NV_NAME(SiteTLS);
NV_NAME(SiteLocation);
NV_NAME(SiteMaintenancePage);
NV_NAME(SiteRedirect);
NV_NAME(SiteModSecurityCustomRule);
NV_NAME(Site);
NV_NAME(Sites);
NV_NAME(StreamItem);
NV_NAME(Streams);
NV_NAME(BlocklistItem);
NV_NAME(Blocklists);
NV_NAME(WAFScopeState);
NV_NAME(ModSecurityException);
NV_NAME(WAF);
NV_NAME(OpenRestyDefaultPage);
NV_NAME(OpenRestyDefaults);
#undef NV_NAME

template <typename R>
Status DecodeRecord(const ObjectReader& r, R& out);

// Reads each member of one record from one object.
class Decoder {
 public:
  explicit Decoder(const ObjectReader& r) : r_(r) {}
  Status status() const { return status_; }

  template <typename T>
  void operator()(const char* name, T& field, Omit) {
    if (!status_) return;
    status_ = Field(name, field);
  }

 private:
  template <typename T>
  Status Field(const char* name, T& field) {
    if constexpr (fields::Record<T>) {
      return r_.GetObject(name, kName<T>,
                          [&](const ObjectReader& sub) { return DecodeRecord(sub, field); });
    } else if constexpr (kOptRecord<T>) {
      using V = typename T::value_type;
      if (r_.Find(name) == nullptr) {
        field.reset();
        return {};
      }
      V v{};
      auto st = r_.GetObject(name, kName<V>,
                             [&](const ObjectReader& sub) { return DecodeRecord(sub, v); });
      if (!st) return st;
      field = std::move(v);
      return {};
    } else if constexpr (kOptContainer<T>) {
      if (r_.Find(name) == nullptr) {
        field.reset();
        return {};
      }
      typename T::value_type v;
      auto st = Field(name, v);
      if (!st) return st;
      field = std::move(v);
      return {};
    } else if constexpr (kRecordVector<T>) {
      using V = typename T::value_type;
      field.clear();
      return r_.GetObjects(name, kName<V>, [&](std::size_t, const ObjectReader& sub) {
        V v{};
        auto st = DecodeRecord(sub, v);
        if (st) field.push_back(std::move(v));
        return st;
      });
    } else if constexpr (kRecordMap<T>) {
      using V = typename T::mapped_type;
      field.clear();
      return r_.GetObjectMap(name, kName<V>, [&](const std::string& key, const ObjectReader& sub) {
        V v{};
        auto st = DecodeRecord(sub, v);
        if (st) field[key] = std::move(v);
        return st;
      });
    } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
      return r_.GetWith(name, [&](const json::Json& v, const std::string& path) -> Status {
        if (!v.is_array()) {
          return Fail(json::UnmarshalTypeError(json::KindName(v), path, "[]int64"));
        }
        field.clear();
        for (const auto& e : v) {
          if (e.is_null()) {
            field.push_back(0);
          } else if (e.is_number_integer() && !e.is_number_unsigned()) {
            field.push_back(e.get<int64_t>());
          } else if (e.is_number_unsigned() &&
                     e.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            field.push_back(static_cast<int64_t>(e.get<uint64_t>()));
          } else {
            std::string what = e.is_number() ? "number " + e.dump() : json::KindName(e);
            return Fail(json::UnmarshalTypeError(what, path, "int64"));
          }
        }
        return {};
      });
    } else {
      return r_.Get(name, &field);
    }
  }

  const ObjectReader& r_;
  Status status_;
};

template <typename R>
Status DecodeRecord(const ObjectReader& r, R& out) {
  Decoder d(r);
  fields::VisitFields(out, d);
  return d.status();
}

template <typename R>
OrderedJson EncodeRecord(const R& r);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
OrderedJson EncodeValue(const T& v) {
  if constexpr (fields::Record<T>) {
    return EncodeRecord(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = EncodeValue(e);
    return o;
  } else {
    return OrderedJson(v);
  }
}

class Encoder {
 public:
  OrderedJson out = OrderedJson::object();

  template <typename T>
  void operator()(const char* name, const T& field, Omit omit) {
    if (omit == Omit::kEmpty && IsEmpty(field)) return;
    out[name] = EncodeValue(field);
  }
};

template <typename R>
OrderedJson EncodeRecord(const R& r) {
  Encoder e;
  fields::VisitFields(r, e);
  return std::move(e.out);
}

}  // namespace

Result<Policy> Parse(std::string_view bundle) {
  if (bundle.empty()) return Policy{};
  auto doc = json::Parse(bundle);
  if (!doc) return Fail(Wrap(doc.error(), "nginxpolicy: parse bundle"));
  return ParseDocument(*doc);
}

Result<Policy> ParseDocument(const json::Json& doc) {
  Policy p;
  ObjectReader r(doc, "Policy");
  if (auto st = r.Check(); !st) return Fail(Wrap(st.error(), "nginxpolicy: parse bundle"));
  if (auto st = DecodeRecord(r, p); !st) return Fail(Wrap(st.error(), "nginxpolicy: parse bundle"));
  return p;
}

Result<std::string> EncodePolicyJSON(const Policy& policy) {
  auto text = json::Encode(EncodeRecord(policy), 2);
  if (!text) return Fail(text.error());
  *text += "\n";
  return text;
}

}  // namespace nv::nginxpolicy
