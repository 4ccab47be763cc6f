// A main nginx configuration whose pid file and temporary directories all lie
// in dir, so that `nginx -t -e <log> -p dir -c dir/nginx.conf` touches
// nothing of the host's nginx. http_body goes inside the http block.
#pragma once

#include <fmt/format.h>

#include <string>

namespace nv::maint {

inline std::string PrivateNginxConf(const std::string& dir, const std::string& http_body) {
  return fmt::format(
      "pid {0}/nginx.pid;\nevents {{}}\nhttp {{\n"
      "  client_body_temp_path {0}/b;\n  proxy_temp_path {0}/p;\n"
      "  fastcgi_temp_path {0}/f;\n  uwsgi_temp_path {0}/u;\n  scgi_temp_path {0}/s;\n"
      "  access_log off;\n{1}}}\n",
      dir, http_body);
}

}  // namespace nv::maint
