// reader.json as found on disk: whatever decodes must encode and decode to
// the same cursors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webstats/ingest/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cp = nv::webstats::DecodeCheckpoint(text);
  if (!cp) return 0;
  std::string again = nv::webstats::EncodeCheckpoint(*cp);
  auto back = nv::webstats::DecodeCheckpoint(again);
  if (!back || back->Files.size() != cp->Files.size()) std::abort();
  for (const auto& [path, c] : cp->Files) {
    const auto* d = back->Cursor(path);
    if (d == nullptr || d->Offset != c.Offset || d->Inode != c.Inode || d->Carry != c.Carry ||
        d->Head != c.Head || d->HeadLen != c.HeadLen)
      std::abort();
  }
  return 0;
}
