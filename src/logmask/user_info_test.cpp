// The user-information pass and the helper that drops a URL's user part.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "logmask/form_rows.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using namespace rows;

TEST(WithoutUserInfo, Table) {
  struct {
    std::string in, want;
  } const cases[] = {
      {"http://statususer:pw@127.0.0.1/norvale_status", "http://127.0.0.1/norvale_status"},
      {"http://tok@[::1]:8080/s?x=a@b", "http://[::1]:8080/s?x=a@b"},
      {"http://127.0.0.1/s", "http://127.0.0.1/s"},
      {"u:p@host/path", "host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nv::logmask
