// What the masker's tables of forms share: each row plants a value in one
// form, masks it through the exit that form leaves by, and says whether
// the value leaves today. A row marked leaks_today fails the day its form
// is masked (flip it then); any other row fails the day its form starts to
// leak. For the masker's tests only.
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask::rows {

// The value the rows plant: of a secret's mix, so no rule lets it pass as
// a word.
inline constexpr const char* kFormPlanted = "Zq7hQx4Lw9pV2mR";

// Lines of key material, each a form that reaches an exit without the
// marker above it.
inline constexpr const char* kOpenSSHLine =
    "UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA/TkB/yOaGglfIPk5VlDPk4C47bIkprJIoekk";  // 70
inline constexpr const char* kMIMELine =
    "6P0K4uGpSSozBfGIy2EJAPnjR/rohtxlB3lex0XEw/yy6yxz4Uk0yGfuBXunJJm/oSHoNrKsFXJu";  // 76
inline constexpr const char* kShortLastLine = "59awr2qxPDjpLK4NFQV7FZmH+UzHQR1xfxRXmyqhAPu7";

// Lines shipped together, as the log exit masks them, one text again.
inline std::string JoinedLines(const std::vector<std::string>& in) {
  std::string out;
  for (const auto& l : Lines(in)) out += l + "\n";
  return out;
}

// A document as the control plane's client masks it before sending.
inline std::string OutgoingText(const std::string& body) {
  auto doc = json::ParseOrdered(body);
  if (!doc) return "unparsable: " + body;
  Outgoing(*doc);
  auto out = json::Encode(*doc);
  return out ? *out : "unencodable";
}

// Any eight bytes of the planted value are a leak, also inside base64 of
// what was masked (a reader decodes what looks encoded): a half-masked
// secret still narrows a guess.
inline bool LeaksAny(const std::string& out, const std::string& planted) {
  auto has = [&](const std::string& hay) {
    if (planted.size() <= 8) return hay.find(planted) != std::string::npos;
    for (std::size_t i = 0; i + 8 <= planted.size(); ++i)
      if (hay.find(planted.substr(i, 8)) != std::string::npos) return true;
    return false;
  };
  if (has(out)) return true;
  std::string word;
  for (char c : out + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
      word += c;
      continue;
    }
    if (word.size() >= 12) {
      if (auto d = base64::Decode(word); d && has(*d)) return true;
    }
    word.clear();
  }
  return false;
}

struct FormRow {
  const char* name;
  std::string planted;
  std::function<std::string()> masked;
  bool leaks_today = false;
};

inline void ExpectRows(const std::vector<FormRow>& rows) {
  for (const auto& r : rows) {
    const std::string out = r.masked();
    EXPECT_EQ(LeaksAny(out, r.planted), r.leaks_today)
        << r.name << (r.leaks_today ? " no longer leaks: flip leaks_today" : " leaks") << "\n"
        << out;
  }
}

}  // namespace nv::logmask::rows
