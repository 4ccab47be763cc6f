// Masking of audit records and of the event fields taken from them, before
// they are kept on disk or shipped. Records carry request headers and bodies
// verbatim, in the native layout as header lines and form text, in the JSON
// layouts as members (bodies as JSON strings, so a JSON body's quotes appear
// escaped); the shared masker works on the bytes as they stand, so
// everything that is not a secret stays exactly as the log wrote it.
#include "logmask/logmask.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {

bool MaskInto(std::string_view raw, std::string* out) {
  return logmask::MaskSecretsInto(raw, out);
}

std::string MaskRecord(std::string_view raw) { return logmask::MaskSecrets(raw); }

void MaskEvent(Event* e) {
  auto mask = [](std::string& s) {
    std::string out;
    if (logmask::MaskSecretsInto(s, &out)) s = std::move(out);
  };
  mask(e->URI);
  for (auto& h : e->RuleHits) {
    mask(h.Message);
    mask(h.Data);
  }
  for (auto& m : e->Messages) mask(m);
}

}  // namespace nv::modsecurityaudit
