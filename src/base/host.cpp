/*
 * Binds FileWriter to the real disk and builds one process-wide Host from the default runner, the
 * wall clock and that writer.
 */
#include "base/host.h"

namespace nv {

namespace {
class Disk : public FileWriter {
 public:
  Status WriteAtomic(const std::string& path, std::string_view bytes,
                     const WriteOptions& opts) override {
    return WriteFileAtomic(path, bytes, opts);
  }
  Status WriteAtomicFrom(const std::string& path, const WriteOptions& opts,
                         const FillFn& fill) override {
    return WriteFileAtomicFrom(path, opts, fill);
  }
};
}  // namespace

FileWriter& DiskWriter() {
  // Built on first call and kept for the process, so the Host's reference to it stays valid.
  static Disk d;
  return d;
}

const Host& RealHost() {
  static const Host h{exec::DefaultRunner(), WallClock(), DiskWriter()};
  return h;
}

}  // namespace nv
