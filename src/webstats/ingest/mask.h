// Request data becomes panel keys, which the channel sends to the control
// plane and the ring checkpoint keeps on disk: the credentials in it are
// hidden before a record is counted, so the rings never hold one.
#pragma once

#include <string>
#include <string_view>

#include "webstats/counters/record.h"
#include "webstats/counters/rings.h"

namespace nv::webstats {

// A request target, a Referer or a Host with every credential that a reader
// of it would find replaced by "[REDACTED]": the user information of its
// authority (also a bare "user:password@host"), the values of query,
// fragment and path (";name=value") parameters whose name says credential
// (logmask's rule on names, plus the session, signature and key names that
// URLs use), and any value or path segment in which logmask finds a
// credential. Percent-encoding (of the delimiters too, once or more) and "+"
// for a blank are read as a reader reads them; everything else stays as
// written, so keys that differ only in a hidden value become one key.
// False, with *out untouched, when there is nothing to hide.
bool MaskURLInto(std::string_view url, std::string* out);
std::string MaskURL(std::string_view url);

// The URI (and with it Path and Query), the Referer and the Host of *r.
void MaskRequestKeys(Record* r);

// The keys of a bucket's counters that were made from request data, masked
// as MaskRequestKeys masks new records; keys that become equal are folded
// into one. For counters restored from a checkpoint written before their
// keys were masked. Returns how many keys changed.
int64_t MaskPanelKeys(PanelCounters& panels);

}  // namespace nv::webstats
