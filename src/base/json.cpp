#include "base/json.h"

namespace nv::json {

Result<Json> Parse(std::string_view) { return Fail(Errorf("json: not implemented")); }
Result<OrderedJson> ParseOrdered(std::string_view) { return Fail(Errorf("json: not implemented")); }
Result<std::string> Encode(const Json&, int) { return Fail(Errorf("json: not implemented")); }
Result<std::string> Encode(const OrderedJson&, int) { return Fail(Errorf("json: not implemented")); }
std::string FormatFloat(double) { return ""; }
Result<std::size_t> ScanValue(std::string_view, std::size_t) {
  return Fail(Errorf("json: not implemented"));
}
Status Valid(std::string_view) { return Fail(Errorf("json: not implemented")); }
Result<std::optional<std::string_view>> RawMember(std::string_view, std::string_view) {
  return Fail(Errorf("json: not implemented"));
}
Result<std::optional<std::string_view>> ValueStream::Next() {
  return Fail(Errorf("json: not implemented"));
}

}  // namespace nv::json
