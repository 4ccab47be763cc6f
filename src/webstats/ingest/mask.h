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
// for a blank are read as a reader reads them; a hidden value runs to the
// end of the part it was written in (the next unencoded "&" in a query or
// fragment, the segment's end in a path), so an escaped separator inside a
// secret keeps none of it. Everything else stays as written, so keys that
// differ only in a hidden value become one key, and a masked key masks to
// itself. False, with *out untouched, when there is nothing to hide.
bool MaskURLInto(std::string_view url, std::string* out);
std::string MaskURL(std::string_view url);

// Fields that become panel keys whole are kept only in their field's
// allowed shape and without a credential's shape (a vendor token, a JSON
// Web Token, a key line; for a user name also a long random word), else
// hidden whole: a Basic user name (letters, digits, ".", "_", "-", "@", at
// most 64 bytes), a MIME type key (judged on the Content-Type it was made
// from), a TLS key.
std::string MaskUserName(std::string_view name);
void MaskMIMEKey(std::string* key, std::string_view content_type);
void MaskTLSKey(std::string* key);

// The URI (and with it Path and Query), the Referer and the Host of *r; its
// user name, client address and cache status as whole words (above).
void MaskRequestKeys(Record* r);

// The keys of a bucket's counters that were made from request data, masked
// as MaskRequestKeys masks new records; keys that become equal are folded
// into one. For counters restored from a checkpoint written before their
// keys were masked. Returns how many keys changed.
int64_t MaskPanelKeys(PanelCounters& panels);

}  // namespace nv::webstats
