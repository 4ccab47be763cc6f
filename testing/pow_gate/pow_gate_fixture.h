// A protected site behind the proof-of-work gate in a real nginx: the
// rendered tree, an origin that names itself, and a small HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/lua_engine/nginx_master.h"
#include "testing/temp_root.h"

namespace nv::testing::powgate {

inline constexpr int kPort = 18080;
inline constexpr int kOriginPort = 18093;
// The same protection on a TLS site "tls.test" (self-signed node pair).
inline constexpr int kTlsPort = 18443;

struct Reply {
  long code = 0;
  std::string headers;  // raw, as received
  std::string body;
  // Values of one header (name compared without case), in order.
  std::vector<std::string> All(std::string_view name) const;
  std::string Get(std::string_view name) const;
};

// One request to 127.0.0.1:kPort with the given Host and extra headers.
Reply Request(const std::string& method, const std::string& host, const std::string& target,
              const std::vector<std::string>& headers = {}, bool tls = false);
// A GET to 127.0.0.1:kPort whose request line carries target as given: a
// path, or a whole URL (the absolute form).
Reply RequestTarget(const std::string& target, const std::string& host);
// The same over plain HTTP to another port of 127.0.0.1.
Reply RequestOnPort(int port, const std::string& method, const std::string& host,
                    const std::string& target, const std::vector<std::string>& headers = {});
// The same from a chosen local address (one of 127.0.0.0/8, or one the test
// gave its namespace's loopback) to an address and port.
Reply RequestFrom(const std::string& source, const std::string& to, int port,
                  const std::string& method, const std::string& host, const std::string& target,
                  const std::vector<std::string>& headers = {});

class GateFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Renders the bundle (the site "prot.test", also named "localhost" and "*.wild.test",
  // protected, proxied to the origin, the first block of its port; the unprotected site
  // "open.test" on the same port; and with tls also "tls.test") with these anti_ddos members.
  void Render(const std::string& anti_ddos_json, bool tls = false);
  // Renders a whole bundle document into the tree; the render's error, or
  // empty when the tree was written.
  std::string RenderBundle(const std::string& bundle);
  nginx::MasterOptions Opts() const;
  const std::string& prefix() const { return dir_.path(); }
  std::string Sub(std::string_view rel) const { return dir_.Sub(rel); }

 private:
  TempDir dir_;
};

}  // namespace nv::testing::powgate
