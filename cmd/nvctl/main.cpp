#include <iostream>
#include <string>
#include <vector>

#include "nvctl/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  nv::nvctl::Env env{&std::cout, &std::cerr, &std::cin};
  const int rc = nv::nvctl::Main(args, env);
  std::cout.flush();
  return rc;
}
