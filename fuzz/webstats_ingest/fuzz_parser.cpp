// Access-log lines as nginx (or a client controlling the logged fields)
// could write them, through the parser and every derivation of a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webstats/ingest/enrich.h"
#include "webstats/ingest/mask.h"
#include "webstats/ingest/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode and anonymisation.
  bool automatic = data[0] & 1;
  bool anonymize = data[0] & 2;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  nv::webstats::Parser p = nv::webstats::NewParser(automatic ? "auto" : "json", anonymize);
  auto r = p.ParseLine(line);
  if (!r) {
    if (r.error().message().empty()) std::abort();
  } else {
    if (r->URI.empty() || r->Method.empty() || r->Host.empty()) std::abort();
    if (r->Bytes < 0 || r->RequestTime < 0) std::abort();
    // Masking the keys keeps the record whole, and what it hid stays hidden
    // when the masked keys are read again.
    nv::webstats::Record m = *r;
    nv::webstats::MaskRequestKeys(&m);
    if (m.Path + (m.URI.find('?') == std::string::npos ? "" : "?" + m.Query) != m.URI) std::abort();
    for (const std::string* k : {&m.URI, &m.Referer, &m.Host})
      if (nv::webstats::MaskURL(*k) != *k) std::abort();
    if (nv::webstats::MaskUserName(m.RemoteUser) != m.RemoteUser) std::abort();
    nv::webstats::Observation o = nv::webstats::BuildObservation(m, nullptr);
    if (o.hour > 23) std::abort();
    // Agent keys are only ever a known family with a version's shape.
    for (const std::string* k : {&o.browser, &o.os})
      if (!k->empty() && !nv::webstats::IsAgentKey(*k)) std::abort();
  }
  std::string masked = nv::webstats::MaskURL(line);
  if (nv::webstats::MaskURL(masked) != masked) std::abort();
  // The derivations also on raw text.
  (void)nv::webstats::ReferringSite(line);
  (void)nv::webstats::UTMCampaign(line);
  (void)nv::webstats::IsStatic(line);
  (void)nv::webstats::AnonymizeIP(line);
  (void)nv::webstats::ParseLogTime(line);
  (void)nv::webstats::LenientNum(line);
  auto b = nv::webstats::ParseBrowser(line);
  (void)nv::webstats::BrowserKey(b.first, b.second);
  return 0;
}
