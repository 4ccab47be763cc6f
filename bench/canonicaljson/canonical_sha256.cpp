// The canonical form of one JSON file and its SHA-256, as one process from
// start to exit: what bench_canonicaljson times against `jq -cS . | sha256sum`.
//
//   canonical_sha256 FILE     prints the hex digest and a newline
#include <cstdio>

#include "base/crypto.h"
#include "base/files.h"
#include "canonicaljson/canonicaljson.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: canonical_sha256 FILE\n");
    return 2;
  }
  auto text = nv::ReadFile(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  auto canon = nv::canonicaljson::CanonicalizeRaw(*text);
  if (!canon) {
    std::fprintf(stderr, "%s\n", canon.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", nv::crypto::Sha256Hex(*canon).c_str());
  return 0;
}
