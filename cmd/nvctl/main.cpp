#include <cstdio>
#include <string_view>

#include "version/version.h"

namespace {

constexpr const char* kUsage =
    "usage: nvctl <command> [flags]\n"
    "\n"
    "commands:\n"
    "  endpoint enroll --token TOKEN [--endpoint URL] [--hostname H] [--machine-id M] [--server-ca FILE]\n"
    "  endpoint status\n"
    "  status [--json]\n"
    "  validate [--json]\n"
    "  diff [--json] [--live-dir DIR]\n"
    "  vhosts [--json]\n"
    "  drift [--json] [--live-dir DIR]\n"
    "  version\n"
    "  help\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "version" || cmd == "--version" || cmd == "-version") {
    std::printf("nvctl %s\n", nv::version::Resolve(nv::version::kBuiltin).c_str());
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "nvctl: unknown command %s\n", argv[1]);
  std::fputs(kUsage, stderr);
  return 2;
}
