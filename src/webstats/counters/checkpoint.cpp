/*
 * Writes ring sets to a framed binary file and reads them back. EncodeFile writes the magic, the
 * version and an empty length slot. It then writes a payload holding a ring count and, for each
 * ring, its kind, slot count and buckets. Last it fills in the length and appends a CRC-32 of the
 * payload. DecodeRings checks the frame and the checksum before DecodeRing and DecodeBucket read
 * the records, and every count they read is bounded. SaveRings drops the finest ring and tries
 * again until the encoding fits its limit, then writes the file atomically; LoadRings treats a
 * missing file as no checkpoint.
 */
#include "webstats/counters/checkpoint.h"

#include <zlib.h>

#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "webstats/counters/binary.h"

namespace nv::webstats {
namespace {

// The first four bytes of every checkpoint; DecodeRings refuses any file that starts with other
// bytes.
constexpr std::string_view kMagic = "NVSR";
// Upper bounds on counts read from a file, checked before the decoder allocates or loops by them:
// the slots of one ring, then the status codes and the panels of one bucket. The tests accept each
// bound and refuse one more.
constexpr uint32_t kMaxSlots = 1048576;
constexpr uint32_t kMaxStatus = 4096;
constexpr uint32_t kMaxPanels = 256;

Error Truncated() { return Error("webstats: truncated ring checkpoint", ErrorCode::kInvalid); }
Error Geometry() {
  return Error("webstats: implausible ring geometry in checkpoint", ErrorCode::kInvalid);
}

uint32_t Crc32(std::string_view b) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<z_size_t>(b.size())));
}

// Names carry a 16-bit length prefix, so a name longer than 65535 bytes is refused, not cut.
Status WriteString(ByteWriter& w, std::string_view s) {
  if (s.size() > 0xffff)
    return Fail(Errorf("webstats: name too long for checkpoint: {}", s.size()));
  w.U16(static_cast<uint16_t>(s.size()));
  w.Bytes(s);
  return {};
}

Status WriteBlob(ByteWriter& w, std::string_view b) {
  if (b.size() > 0xffffffffu) return Fail(Errorf("webstats: blob too large for checkpoint"));
  w.U32(static_cast<uint32_t>(b.size()));
  w.Bytes(b);
  return {};
}

// The bytes are requested first and the reader's ok flag is checked afterwards, so a name cut off
// by the end of input gives Truncated.
nv::Result<std::string_view> ReadString(ByteReader& r) {
  uint16_t n = r.U16();
  std::string_view s = r.Bytes(n);
  if (!r.ok()) return Fail(Truncated());
  return s;
}

// Unlike ReadString, the length is compared with the remaining bytes before reading, because a
// 32-bit length can ask for far more than the payload holds.
nv::Result<std::string_view> ReadBlob(ByteReader& r) {
  uint32_t n = r.U32();
  if (!r.ok() || n > r.remaining()) return Fail(Truncated());
  return r.Bytes(n);
}

// The field order here is the record format and must match DecodeBucket exactly: start, six
// counters, two response-time doubles, the visit-time array, the status map as a count plus
// code/count pairs, the visitor blob (empty when there is no counter), then the panels as id/blob
// pairs.
Status EncodeBucket(ByteWriter& w, const Bucket& b) {
  w.I64(b.Start.time_since_epoch().count());
  for (int64_t v : {b.Hits, b.Bytes, b.Valid, b.Failed, b.NotFound, b.Static}) w.I64(v);
  w.F64(b.RespTimeSumMs);
  w.F64(b.RespTimeMaxMs);
  for (int64_t v : b.VisitTime) w.I64(v);
  w.U32(static_cast<uint32_t>(b.Status.size()));
  for (const auto& [code, count] : b.Status) {
    w.U32(static_cast<uint32_t>(code));
    w.I64(count);
  }
  if (auto st = WriteBlob(w, b.Visitors ? b.Visitors->MarshalBinary() : std::string()); !st) {
    return st;
  }
  auto panels = b.Panels.List();
  w.U32(static_cast<uint32_t>(panels.size()));
  for (const auto& [id, t] : panels) {
    if (auto st = WriteString(w, id); !st) return st;
    if (auto st = WriteBlob(w, t->MarshalBinary()); !st) return st;
  }
  return {};
}

// Encodes the payload; nullopt once it grows past max_bytes, so a ring set
// that cannot fit never costs more than the limit in memory.
nv::Result<std::optional<std::string>> EncodeFile(const RingSet& set,
                                                  const std::vector<RingKind>& kinds,
                                                  std::size_t max_bytes) {
  // The ring count is stored in a single byte.
  if (kinds.size() > 255) return Fail(Errorf("webstats: too many rings for checkpoint"));
  ByteWriter w;
  w.Bytes(kMagic);
  // Frame header: version 1 follows the magic, and offsets 5 to 8 are held for the payload length,
  // which is filled in once the payload is complete.
  w.U8(1);
  w.U32(0);  // payload length, filled in below
  w.U8(static_cast<uint8_t>(kinds.size()));
  for (const auto& kind : kinds) {
    // Every requested kind must exist in the set; a missing ring fails the encoding and is not
    // silently left out.
    const Ring* ring = set.FindRing(kind);
    if (ring == nullptr) return Fail(Errorf("webstats: no {} ring to save", kind));
    if (auto st = WriteString(w, kind); !st) return Fail(st.error());
    auto buckets = ring->All();
    w.U32(static_cast<uint32_t>(ring->slot_count()));
    w.U32(static_cast<uint32_t>(buckets.size()));
    for (const Bucket* b : buckets) {
      if (auto st = EncodeBucket(w, *b); !st) return Fail(st.error());
      // Checked after each bucket, so encoding stops as soon as the buffer passes max_bytes and
      // does not grow further.
      if (w.size() > max_bytes) return std::optional<std::string>();
    }
  }
  std::string& out = w.buffer();
  // The payload starts at offset 9 (4 magic, 1 version, 4 length), so n counts every byte written
  // after the header.
  std::size_t n = out.size() - 9;
  if (n > 0xffffffffu) return std::optional<std::string>();
  // The length goes into its slot most significant byte first; for n = 258 the four bytes become
  // 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  // The CRC covers the payload only, not the header; its four extra bytes are why the limit is
  // checked again below.
  w.U32(Crc32(std::string_view(out).substr(9, n)));
  if (w.size() > max_bytes) return std::optional<std::string>();
  return std::optional<std::string>(w.Take());
}

// Reads the fields in EncodeBucket's order. The reader's ok flag is checked only after groups of
// reads, so a truncated record fails at the next check and no partial bucket escapes.
nv::Result<std::unique_ptr<Bucket>> DecodeBucket(ByteReader& r) {
  auto b = std::make_unique<Bucket>();
  b->Start = TimePoint(TimePoint::duration(r.I64()));
  b->Hits = r.I64();
  b->Bytes = r.I64();
  b->Valid = r.I64();
  b->Failed = r.I64();
  b->NotFound = r.I64();
  b->Static = r.I64();
  b->RespTimeSumMs = r.F64();
  b->RespTimeMaxMs = r.F64();
  for (int64_t& v : b->VisitTime) v = r.I64();
  uint32_t statuses = r.U32();
  if (!r.ok()) return Fail(Truncated());
  // Non-finite sums would make every later total and JSON encoding fail.
  if (!std::isfinite(b->RespTimeSumMs) || !std::isfinite(b->RespTimeMaxMs)) {
    return Fail(Error("webstats: non-finite response time in checkpoint", ErrorCode::kInvalid));
  }
  // Bounding the count before the loop keeps a corrupt file from driving millions of iterations.
  if (statuses > kMaxStatus) {
    return Fail(Error("webstats: implausible status map in checkpoint", ErrorCode::kInvalid));
  }
  for (uint32_t i = 0; i < statuses; ++i) {
    int32_t code = r.I32();
    int64_t count = r.I64();
    if (!r.ok()) return Fail(Truncated());
    // A code that appears twice in the file overwrites its earlier count.
    b->Status[code] = count;
  }
  auto visitors = ReadBlob(r);
  if (!visitors) return Fail(visitors.error());
  // An empty blob is what EncodeBucket writes for a bucket without a visitor counter, so Visitors
  // stays unset.
  if (!visitors->empty()) {
    HLL h;
    if (auto st = h.UnmarshalBinary(*visitors); !st) return Fail(st.error());
    b->Visitors = std::move(h);
  }
  uint32_t panels = r.U32();
  if (!r.ok()) return Fail(Truncated());
  if (panels > kMaxPanels) {
    return Fail(Error("webstats: implausible panel count in checkpoint", ErrorCode::kInvalid));
  }
  for (uint32_t i = 0; i < panels; ++i) {
    auto id = ReadString(r);
    if (!id) return Fail(id.error());
    auto blob = ReadBlob(r);
    if (!blob) return Fail(blob.error());
    TopK t;
    if (auto st = t.UnmarshalBinary(*blob); !st) return Fail(st.error());
    b->Panels.Put(*id, std::move(t));
  }
  return b;
}

nv::Result<Ring> DecodeRing(ByteReader& r, std::optional<TimePoint> not_after) {
  auto kind = ReadString(r);
  if (!kind) return Fail(kind.error());
  uint32_t slots = r.U32();
  uint32_t buckets = r.U32();
  if (!r.ok()) return Fail(Truncated());
  // A ring needs at least one slot, at most kMaxSlots, and room for every stored bucket; for
  // example, 3 slots with 4 buckets is refused.
  if (slots == 0 || slots > kMaxSlots || slots < buckets) return Fail(Geometry());
  // Only the four kinds have a place to go; refusing others bounds what a
  // hostile file can make us allocate.
  bool known = false;
  for (const auto& k : RingKinds()) known = known || k == *kind;
  if (!known) {
    return Fail(Error("webstats: unknown ring kind " + Quote(*kind) + " in checkpoint",
                      ErrorCode::kInvalid));
  }
  Ring ring(*kind, slots);
  for (uint32_t i = 0; i < buckets; ++i) {
    auto b = DecodeBucket(r);
    if (!b) return Fail(b.error());
    // A skipped bucket has already been fully decoded, so the reader stays at the start of the
    // next record.
    if (not_after && (*b)->Start > *not_after) continue;
    ring.Place(std::move(*b));
  }
  return ring;
}

}  // namespace

// With no size limit, EncodeFile gives nullopt only when the payload length cannot fit the 32-bit
// field.
nv::Result<std::string> EncodeRings(const RingSet& set, const std::vector<RingKind>& kinds) {
  auto out = EncodeFile(set, kinds, std::numeric_limits<std::size_t>::max());
  if (!out) return Fail(out.error());
  if (!*out) return Fail(Errorf("webstats: ring checkpoint too large"));
  return std::move(**out);
}

nv::Result<RingSet> DecodeRings(std::string_view file, const Clock& clock,
                                std::optional<TimePoint> not_after) {
  // 13 bytes is the smallest frame: 4 magic, 1 version, 4 length, an empty payload and a 4-byte
  // CRC.
  if (file.size() < 13) return Fail(Truncated());
  if (file.substr(0, 4) != kMagic) {
    return Fail(Error("webstats: not a ring checkpoint", ErrorCode::kInvalid));
  }
  uint8_t version = static_cast<uint8_t>(file[4]);
  if (version != 1) {
    return Fail(Errorf(ErrorCode::kUnsupported, "webstats: ring checkpoint version {} unsupported",
                       version));
  }
  ByteReader frame(file.substr(5));
  // The length is held in 64 bits, so 13 + n cannot wrap around for a length near the 32-bit
  // maximum.
  uint64_t n = frame.U32();
  if (file.size() < 13 + n) return Fail(Truncated());
  std::string_view payload = file.substr(9, n);
  // Bytes after the CRC are never read, so trailing data does not invalidate a file.
  ByteReader crc(file.substr(9 + n, 4));
  if (crc.U32() != Crc32(payload)) {
    return Fail(Error("webstats: ring checkpoint checksum mismatch", ErrorCode::kInvalid));
  }
  ByteReader r(payload);
  // The count byte belongs to the payload, so a frame with an empty payload fails here as
  // truncated.
  uint8_t count = r.U8();
  if (!r.ok()) return Fail(Truncated());
  RingSet set(clock);
  for (uint8_t i = 0; i < count; ++i) {
    auto ring = DecodeRing(r, not_after);
    if (!ring) return Fail(ring.error());
    set.SetRing(std::move(*ring));
  }
  return set;
}

Status SaveRings(FileWriter& files, const std::string& path, const RingSet* set, int64_t limit) {
  if (set == nullptr) return {};
  if (limit <= 0) limit = kDefaultCheckpointLimit;
  // Each attempt drops the finest remaining ring; the first encoding that fits the limit is the
  // one written.
  const std::vector<std::vector<RingKind>> attempts = {
      {"minute", "hour", "day"}, {"hour", "day"}, {"day"}};
  std::optional<std::string> bytes;
  for (const auto& kinds : attempts) {
    auto enc = EncodeFile(*set, kinds, static_cast<std::size_t>(limit));
    if (!enc) return Fail(enc.error());
    if (*enc) {
      bytes = std::move(*enc);
      break;
    }
  }
  // Nothing is written when even the day ring alone is too large, so a file already at path
  // survives.
  if (!bytes) {
    return Fail(Errorf(ErrorCode::kTooLarge, "webstats: ring checkpoint exceeds {} bytes", limit));
  }
  auto slash = path.rfind('/');
  // Directories are created only once an encoding fits, and only when the path has a parent other
  // than the root.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(path.substr(0, slash), 0755); !st) return st;
  }
  return files.WriteAtomic(path, *bytes, 0640);
}

nv::Result<std::optional<RingSet>> LoadRings(const std::string& path, const Clock& clock,
                                             std::optional<TimePoint> not_after) {
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file counts as no checkpoint; any other read failure, such as the path naming
    // a directory, is returned.
    if (data.error().Is(ErrorCode::kNotFound)) return std::optional<RingSet>();
    return Fail(data.error());
  }
  auto set = DecodeRings(*data, clock, not_after);
  if (!set) return Fail(set.error());
  return std::optional<RingSet>(std::move(*set));
}

}  // namespace nv::webstats
