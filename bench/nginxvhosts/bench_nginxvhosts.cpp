// Parsing an `nginx -T` dump of a node with many sites: the dump parser must
// grow linearly with the number of server blocks.
#include <benchmark/benchmark.h>

#include <string>

#include "nginxvhosts/nginxvhosts.h"

namespace {

// One file per site, each with a plain and a TLS server block, as a node's
// generated tree lays them out.
std::string Dump(int blocks) {
  std::string out =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "nginx: configuration file /etc/nginx/nginx.conf test is successful\n"
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http {\n    include /var/lib/norvale/active/generated/openresty/sites/*.conf;\n}\n";
  for (int i = 0; i < blocks; i += 2) {
    std::string site = "site" + std::to_string(i / 2);
    out += "# configuration file /var/lib/norvale/active/generated/openresty/sites/" + site +
           ".conf:\n";
    out += "server {\n    listen 80;\n    listen [::]:80;\n    server_name " + site +
           ".example.com www." + site +
           ".example.com;\n    location /.well-known/acme-challenge/ {\n"
           "        root /var/lib/norvale/acme-webroot;\n    }\n    location / {\n"
           "        return 301 https://$host$request_uri;\n    }\n}\n";
    out += "server {\n    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n    server_name " +
           site + ".example.com www." + site +
           ".example.com;\n    ssl_certificate /etc/norvale/certs/" + site +
           "/fullchain.pem;\n    ssl_certificate_key /etc/norvale/certs/" + site +
           "/privkey.pem;\n    access_log /var/log/nginx/" + site +
           ".access.log norvale_json;\n    client_max_body_size 16m;\n"
           "    location / {\n        access_by_lua_block { norvale.access() }\n"
           "        proxy_set_header Host $host;\n        proxy_set_header X-Real-IP "
           "$remote_addr;\n        proxy_pass http://norvale_up_" +
           site +
           ";\n    }\n    location = /robots.txt {\n        return 200 \"User-agent: *\";\n"
           "    }\n}\n";
  }
  return out;
}

void BM_ParseNginxTDump(benchmark::State& state) {
  const std::string dump = Dump(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto v = nv::nginxvhosts::ParseNginxTDump(dump);
    found = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["blocks"] = static_cast<double>(found);
  state.counters["dump_MB"] = static_cast<double>(dump.size()) / 1e6;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseNginxTDump)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
