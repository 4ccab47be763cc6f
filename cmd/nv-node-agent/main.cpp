#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "version" || a == "-version" || a == "--version") {
      std::printf("nv-node-agent %s\n", nv::version::Resolve(nv::version::kBuiltin).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "nv-node-agent: the daemon is not built yet\n");
  return 1;
}
