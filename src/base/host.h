// The operating system as the rest of the code reaches it: the programs it
// runs, the time it reads and waits on, the files it writes as truth. The
// agent's wiring and nvctl's main build one and pass it down; nothing below
// them reaches for the real host on its own, so a test hands every piece the
// same fakes (base/host_fake.h) and can fail any call of them.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/files.h"

namespace nv {

// Writes a file whole (WriteFileAtomic's promise: the old bytes or the new,
// never a mix, never through a link).
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Status WriteAtomic(const std::string& path, std::string_view bytes,
                             const WriteOptions& opts) = 0;
  // With every option but the mode at its default.
  Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    WriteOptions opts;
    opts.mode = mode;
    return WriteAtomic(path, bytes, opts);
  }
  // The same promise for content produced while writing (WriteFileAtomicFrom):
  // an error from fill, or from the write around it, leaves path as it was.
  virtual Status WriteAtomicFrom(const std::string& path, const WriteOptions& opts,
                                 const FillFn& fill) = 0;
};

// The writer onto the real file system; lives for the whole process.
FileWriter& DiskWriter();

struct Host {
  exec::Runner& runner;
  const Clock& clock;
  FileWriter& files;
};

// The real host (exec::DefaultRunner, WallClock, DiskWriter); for the wiring
// alone.
const Host& RealHost();

}  // namespace nv
