// Strict standard base64 (RFC 4648 alphabet with padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv::base64 {

// Standard alphabet, '=' padding.
std::string Encode(std::string_view data);

// Strict decode: padding required, the URL alphabet ('-', '_'), white space
// and line breaks refused, non-zero trailing bits refused. Errors read
// "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text);

}  // namespace nv::base64
