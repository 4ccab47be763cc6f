// The ModSecurity audit log as normalised web-application-firewall events:
// the record parser (libmodsecurity 3 JSON, the two-part JSON layout and the
// native serial log), the events' JSON form and the masking of raw records.
// Parsing keeps no state and touches no file; the collector (collector.h)
// feeds it with what the log gained and keeps the read position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace nv::modsecurityaudit {

inline constexpr std::string_view kParserVersion = "modsecurityaudit/1";
inline constexpr std::int64_t kDefaultMaxEventBytes = 524288;

struct RuleHit {
  std::string RuleID;
  std::string Message;
  int Severity = 0;
  std::vector<std::string> Tags;
  std::string Data;
  std::string File;
  int Line = 0;
  bool Disruptive = false;
};

struct Event {
  std::string EventID;
  std::string TransactionID;
  TimePoint OccurredAt{};
  std::string ParserVersion;
  std::string Format;  // "json_v3", "json_v2" or "native"
  std::string SiteName;
  std::string Host;
  std::string ClientIP;
  int ClientPort = 0;
  std::string ServerIP;
  int ServerPort = 0;
  std::string Method;
  std::string URI;
  std::string HTTPVersion;
  int Status = 0;
  std::int64_t ResponseSize = 0;
  std::string Action;
  std::string EngineMode;
  int HighestSeverity = 0;
  std::string Producer;
  std::string ServerSoftware;
  std::vector<RuleHit> RuleHits;
  std::vector<std::string> Messages;
  std::vector<std::string> Tags;
  // The masked record, cut to the byte limit. The hash and the length are
  // those of the record exactly as the log holds it, so ids and duplicates
  // follow the log and not the masking.
  std::string RawBase64;
  std::string RawSHA256;
  std::int64_t RawBytes = 0;
  bool RawTruncated = false;
};

// One host name that belongs to a managed site.
struct SiteAlias {
  std::string Host;
  std::string SiteName;
};

// One site of the current bundle.
struct SiteMapping {
  bool Enable = false;
  std::string Name;
  std::vector<std::string> ServerNames;
};

struct ParseResult {
  std::vector<Event> Events;
  // The unfinished record at the end of the data, to be put before the next
  // read's bytes. Never longer than twice the byte limit.
  std::string Carry;
  int ParseErrors = 0;
};

// What the reader of one log keeps between reads besides the carry: the
// log's layout once a record showed it, and a record too large to hold whole
// (an open record past the byte limit), followed piece by piece: its
// first bytes, the parts that give its fields, a running hash and length.
class StreamState {
 public:
  StreamState();
  ~StreamState();
  StreamState(StreamState&&) noexcept;
  StreamState& operator=(StreamState&&) noexcept;

  // "json" or "native" once known, in mode "auto": bytes read from the middle
  // of a record are then read in the log's own layout, never switched by
  // what a record's body holds.
  std::string Layout;

  bool InLargeRecord() const;
  // Where the record under way began, as an offset into the data of the
  // ParseStream call that began it; -1 when it began in an earlier call.
  std::int64_t LargeRecordStart() const;
  // Bytes held for the record under way.
  std::size_t HeldBytes() const;
  // Forgets the record under way; the layout stays.
  void DropLargeRecord();

  struct Large;
  std::unique_ptr<Large> large;
};

// Parses the previous carry followed by newly read bytes. format is "auto",
// "json" or "native" (anything else reads as "auto"); max_event_bytes of 0 or
// less means kDefaultMaxEventBytes. Records without a time of their own get
// the clock's time. Never fails as a whole: garbage and records that cannot
// be read are counted and skipped.
ParseResult ParseRecords(std::string_view data, std::string_view format,
                         std::int64_t max_event_bytes, const std::vector<SiteAlias>& aliases,
                         std::string_view node_hint, const Clock& clock);

// ParseRecords for a reader that keeps state between reads: an open record
// that outgrows the byte limit is followed piece by piece instead of
// being dropped, and becomes one event (its raw copy cut, the length and
// hash of the whole record) once its end arrives; what is held for it stays
// bounded by the byte limit, and so is the carry.
ParseResult ParseStream(std::string_view data, std::string_view format,
                        std::int64_t max_event_bytes, const std::vector<SiteAlias>& aliases,
                        std::string_view node_hint, StreamState* state, const Clock& clock);

// One alias per server name (neither empty nor "_") of each enabled, named
// site, then the site's own name.
std::vector<SiteAlias> BuildSiteAliases(const std::vector<SiteMapping>& mappings);

// The event's compact JSON form (the spool files' content).
Result<std::string> EncodeEvent(const Event& e);
Result<Event> DecodeEvent(std::string_view text);

// ---- pieces with rules of their own, exposed for tests ----

// Syslog severity words and numbers as ModSecurity writes them; 0 otherwise.
int severityToInt(std::string_view text);
// The time layouts ModSecurity and its connectors write; TimePoint{} when
// none fits.
TimePoint parseFlexibleTime(std::string_view text);
// The site whose alias matches host (port and brackets dropped); "" if none.
std::string resolveSite(std::string_view host, const std::vector<SiteAlias>& aliases);
// The record with credentials hidden: values of authorization, cookie and
// token headers (as header lines or JSON members), secret JSON members, and
// secret form fields (password=..., token=...) in query strings and bodies.
std::string MaskRecord(std::string_view raw);
// The same into *out, only when something was hidden (false: raw is clean
// and *out untouched), which spares a copy of every clean record.
bool MaskInto(std::string_view raw, std::string* out);
// The event's fields that quote the request (uri, rule messages and data)
// with the credentials in them hidden, as in the raw record.
void MaskEvent(Event* e);

}  // namespace nv::modsecurityaudit
