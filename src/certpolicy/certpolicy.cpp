/*
 * Reads the certificates section of a bundle document into Certificates and checks single entries
 * with Cert::Valid. Parse decodes the JSON and requires the top level to pass the reader's check.
 * When "certificates" is present, it collects each item's name, cert_pem and key_pem in document
 * order. Any failure is wrapped with "certpolicy: parse bundle". Parse does not call Valid, so
 * entries with empty or unsafe names are returned as read.
 */
#include "certpolicy/certpolicy.h"

#include "base/json.h"
#include "base/text.h"

namespace nv::certpolicy {

bool Cert::Valid() const {
  return IsSafeName(name) && !cert_pem.empty() && !key_pem.empty();
}

Result<std::optional<Certificates>> Parse(std::string_view bundle) {
  // Empty input is treated as having no section, before any JSON decoding, so it is not a decode
  // error.
  if (bundle.empty()) return std::nullopt;
  auto fail = [](const Error& e) { return Fail(Wrap(e, "certpolicy: parse bundle")); };
  auto doc = json::Parse(bundle);
  if (!doc) return fail(doc.error());
  json::ObjectReader top(*doc, "document");
  if (auto st = top.Check(); !st) return fail(st.error());
  if (!top.Has("certificates")) return std::nullopt;
  Certificates out;
  // A failing field read returns its status from the callback. Only st is checked afterwards, so
  // partially filled items in out are discarded on error.
  auto st = top.GetObject("certificates", "Certificates", [&](const json::ObjectReader& r) {
    return r.GetObjects("items", "Cert",
                        [&](std::size_t, const json::ObjectReader& item) -> Status {
                          Cert c;
                          if (auto s = item.Get("name", &c.name); !s) return s;
                          if (auto s = item.Get("cert_pem", &c.cert_pem); !s) return s;
                          if (auto s = item.Get("key_pem", &c.key_pem); !s) return s;
                          out.items.push_back(std::move(c));
                          return {};
                        });
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace nv::certpolicy
