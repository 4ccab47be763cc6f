#include "base/base64.h"

namespace nv::base64 {
std::string Encode(std::string_view) { return ""; }
Result<std::string> Decode(std::string_view) { return Fail(Errorf("base64: not implemented")); }
}  // namespace nv::base64
