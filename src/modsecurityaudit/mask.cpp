// Masking of audit records and of the event fields taken from them, before
// they are kept on disk or shipped. Records carry request headers and bodies
// verbatim, in the native layout as header lines and form text, in the JSON
// layouts as members (bodies as JSON strings, so a JSON body's quotes appear
// escaped); the shared masker works on the bytes as they stand, so
// everything that is not a secret stays exactly as the log wrote it.
#include "logmask/logmask.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {

bool MaskInto(std::string_view raw, std::string* out) { return logmask::MaskSecretsInto(raw, out); }

std::string MaskRecord(std::string_view raw) { return logmask::MaskSecrets(raw); }

void MaskEvent(Event* e) {
  auto mask = [](std::string& s) {
    std::string out;
    if (logmask::MaskSecretsInto(s, &out)) s = std::move(out);
  };
  // Every text the record gave: the spool keeps what it holds until the
  // control plane has it, and a client chooses what the request carries.
  for (std::string* s : {&e->Host, &e->Method, &e->URI, &e->HTTPVersion, &e->EngineMode,
                         &e->Producer, &e->ServerSoftware}) {
    mask(*s);
  }
  for (auto& h : e->RuleHits) {
    for (std::string* s : {&h.RuleID, &h.Message, &h.Data, &h.File}) mask(*s);
    for (auto& t : h.Tags) mask(t);
  }
  for (auto& m : e->Messages) mask(m);
  for (auto& t : e->Tags) mask(t);
}

}  // namespace nv::modsecurityaudit
