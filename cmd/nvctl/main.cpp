#include <iostream>
#include <string>
#include <vector>

#include "base/host.h"
#include "nvctl/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one place the tool names the real host.
  nv::nvctl::Env env{&std::cout, &std::cerr, &std::cin, nv::RealHost()};
  const int rc = nv::nvctl::Main(args, env);
  std::cout.flush();
  return rc;
}
