// The ring checkpoint "rings.bin": the minute, hour and day rings with every
// bucket and counter, framed by a magic, a version, a length and a CRC-32, so
// the statistics survive a restart. The live ring is never saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/host.h"
#include "base/time.h"
#include "webstats/counters/rings.h"

namespace nv::webstats {

inline constexpr int64_t kDefaultCheckpointLimit = 33554432;  // 32 MiB

// Writes the checkpoint; when the three rings exceed the limit the minute
// ring is left out, then the hour ring. A null set writes nothing; a limit
// <= 0 means 32 MiB. Written through files: a failed write leaves the file
// as it was.
Status SaveRings(FileWriter& files, const std::string& path, const RingSet* set, int64_t limit);

// Reads a checkpoint into a set on clock; a missing file gives nullopt and
// no error. Buckets that start after not_after (when given) are skipped while
// decoding, so a bucket dated in the future cannot push the saved ones out of
// their ring.
nv::Result<std::optional<RingSet>> LoadRings(const std::string& path, const Clock& clock,
                                             std::optional<TimePoint> not_after = std::nullopt);

// The whole file for the given kinds, in that order.
nv::Result<std::string> EncodeRings(const RingSet& set, const std::vector<RingKind>& kinds);
// Decodes a whole file into a set on clock; nothing is kept unless every
// record is valid.
nv::Result<RingSet> DecodeRings(std::string_view file, const Clock& clock,
                                std::optional<TimePoint> not_after = std::nullopt);

}  // namespace nv::webstats
