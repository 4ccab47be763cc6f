#include "apply/identity.h"

#include <gtest/gtest.h>

namespace nv::apply {
namespace {

TEST(NodeIdentity, NameAddressOrFallback) {
  struct Case {
    std::string host;
    bool resolves;
    std::string want;
    int lookups;
  };
  // The outbound target is loopback, whose local address never counts, so
  // the answer falls back to the host name.
  const std::vector<Case> cases = {
      {"  Web1.Example.NET \n", true, "web1.example.net", 1},
      {"web1.example.net", false, "web1.example.net", 1},
      {"printer.local", true, "printer.local", 0},
      {"localhost", true, "localhost", 0},
      {"", true, "localhost", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    int lookups = 0;
    IdentitySources src{
        .hostname = [&] { return Result<std::string>(c.host); },
        .resolver = [&](const Context&,
                        const std::string& host) -> Result<std::vector<std::string>> {
          ++lookups;
          EXPECT_EQ(host, c.want);
          if (!c.resolves) return Fail(Error("no such host"));
          return std::vector<std::string>{"192.0.2.1"};
        },
        .target = "127.0.0.1:53",
    };
    EXPECT_EQ(nodeIdentity(Context::Background(), src), c.want);
    EXPECT_EQ(lookups, c.lookups);
  }
}

}  // namespace
}  // namespace nv::apply
