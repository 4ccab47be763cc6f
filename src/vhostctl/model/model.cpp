/*
 * Checks vhost bundles and sites, and converts the model to and from JSON. The validator adds
 * issues with a field path such as "sites[1].id", then FinishValid marks the result invalid if any
 * issue is an error; warnings alone keep it valid. to_json writes each record's fields in
 * declaration order and leaves out the empty optional ones. ParseBundle reads through
 * json::ObjectReader, handing each site, stream, backend, time and snippet map to a reader
 * function, and stops at the first member that fails. FormatTime and ParseTime map an unset time
 * to the zero-time string and back, so a round trip keeps it unset.
 */
#include "vhostctl/model/model.h"

#include <fmt/format.h>

#include "base/text.h"

namespace nv::vhostctl::model {
namespace {

// The text that stands for an unset time in both directions.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void AddIssue(ValidationResult& r, std::string field, std::string_view message,
              std::string_view severity) {
  r.Issues.push_back({std::move(field), std::string(message), std::string(severity)});
}

// Must run after every issue is added: Valid starts true and becomes false if any issue has error
// severity.
void FinishValid(ValidationResult& r) {
  r.Valid = true;
  for (const auto& issue : r.Issues) {
    if (issue.Severity == kSeverityError) r.Valid = false;
  }
}

void SiteIssues(ValidationResult& r, const std::string& prefix, const Site& site) {
  // TrimSpace makes a whitespace-only id such as "  \t" count as missing.
  if (TrimSpace(site.ID).empty()) AddIssue(r, prefix + ".id", "id is required", kSeverityError);
  if (site.Kind.empty()) {
    AddIssue(r, prefix + ".kind", "kind defaulting to http", kSeverityWarning);
  }
  if (site.ServerNames.empty()) {
    AddIssue(r, prefix + ".server_names", "server_names are empty", kSeverityWarning);
  }
}

void StreamIssues(ValidationResult& r, const std::string& prefix, const Stream& stream) {
  if (TrimSpace(stream.ID).empty()) {
    AddIssue(r, prefix + ".id", "id is required", kSeverityError);
  }
  // The comparison is exact, so " tcp" and "TCP" are errors. An empty protocol passes.
  if (!stream.Protocol.empty() && stream.Protocol != "tcp" && stream.Protocol != "udp") {
    AddIssue(r, prefix + ".protocol", "protocol should be tcp or udp", kSeverityError);
  }
}

template <typename T>
void PutText(json::OrderedJson& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// Builds the array one element at a time, so record types go through their own to_json.
template <typename T>
void PutList(json::OrderedJson& j, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& e : v) arr.push_back(e);
  j[key] = std::move(arr);
}

// Stops at the first member that fails to read; the later members stay unread.
Status ReadBackend(const json::ObjectReader& r, Backend& b) {
  if (auto s = r.Get("host", &b.Host); !s) return s;
  if (auto s = r.Get("port", &b.Port); !s) return s;
  return r.Get("scheme", &b.Scheme);
}

Status ReadBackends(const json::ObjectReader& r, std::string_view name, std::vector<Backend>& out) {
  // An absent member clears the list and succeeds without reaching GetObjects.
  if (r.Find(name) == nullptr) {
    out.clear();
    return {};
  }
  return r.GetObjects(name, "Backend", [&](std::size_t, const json::ObjectReader& br) -> Status {
    Backend b;
    if (auto s = ReadBackend(br, b); !s) return s;
    out.push_back(std::move(b));
    return {};
  });
}

// Only a string is accepted. The zero-time string parses to an unset optional, and `out` changes
// only on success.
Status ReadTime(const json::ObjectReader& r, std::string_view name, std::optional<TimePoint>& out) {
  return r.GetWith(name, [&](const json::Json& v, const std::string& path) -> Status {
    if (!v.is_string()) return Fail(json::UnmarshalTypeError(json::KindName(v), path, "Time"));
    auto t = ParseTime(v.get<std::string>());
    if (!t) return Fail(t.error());
    out = *t;
    return {};
  });
}

Status ReadSnippets(const json::ObjectReader& r,
                    std::map<std::string, std::vector<std::string>>& out) {
  // Each group must be null or an array of strings. An error names the group as path.key.
  return r.GetWith("custom_snippets", [&](const json::Json& v, const std::string& path) -> Status {
    if (!v.is_object()) {
      return Fail(json::UnmarshalTypeError(json::KindName(v), path, "map[string][]string"));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::vector<std::string> lines;
      if (!it->is_null() && !it->is_array()) {
        return Fail(
            json::UnmarshalTypeError(json::KindName(*it), path + "." + it.key(), "[]string"));
      }
      if (it->is_array()) {
        for (const auto& line : *it) {
          if (!line.is_string()) {
            return Fail(
                json::UnmarshalTypeError(json::KindName(line), path + "." + it.key(), "string"));
          }
          lines.push_back(line.get<std::string>());
        }
      }
      // A null group still creates its key, holding an empty list.
      out[it.key()] = std::move(lines);
    }
    return {};
  });
}

Status ReadSite(const json::ObjectReader& r, Site& s) {
  // The braced list runs every Get, left to right, before the loop checks any. Fields after a bad
  // one may already be filled, and the error returned is the first in list order.
  for (auto st : {r.Get("id", &s.ID), r.Get("name", &s.Name), r.Get("kind", &s.Kind),
                  r.Get("enabled", &s.Enabled), r.Get("server_names", &s.ServerNames)}) {
    if (!st) return st;
  }
  if (auto st = ReadBackends(r, "upstreams", s.Upstreams); !st) return st;
  // The certificate's members go into s.Certificate with the same evaluate-all, first-error
  // pattern.
  if (auto st = r.GetObject("certificate", "CertificateRef",
                            [&](const json::ObjectReader& cr) -> Status {
                              for (auto x : {cr.Get("source", &s.Certificate.Source),
                                             cr.Get("name", &s.Certificate.Name),
                                             cr.Get("hostnames", &s.Certificate.Hostnames)}) {
                                if (!x) return x;
                              }
                              return {};
                            });
      !st) {
    return st;
  }
  if (auto st = r.GetObject("maintenance", "MaintenancePolicy",
                            [&](const json::ObjectReader& mr) -> Status {
                              for (auto x :
                                   {mr.Get("enabled", &s.Maintenance.Enabled),
                                    mr.Get("retry_after_seconds", &s.Maintenance.RetryAfterSeconds),
                                    mr.Get("page_path", &s.Maintenance.PagePath)}) {
                                if (!x) return x;
                              }
                              return {};
                            });
      !st) {
    return st;
  }
  // Snippets are read after the nested objects and before desired_hash, which is the last member
  // read.
  if (auto st = ReadSnippets(r, s.CustomSnippets); !st) return st;
  return r.Get("desired_hash", &s.DesiredHash);
}

Status ReadStream(const json::ObjectReader& r, Stream& s) {
  for (auto st : {r.Get("id", &s.ID), r.Get("enabled", &s.Enabled), r.Get("protocol", &s.Protocol),
                  r.Get("listen_address", &s.ListenAddress), r.Get("listen_port", &s.ListenPort)}) {
    if (!st) return st;
  }
  if (auto st = ReadBackends(r, "backends", s.Backends); !st) return st;
  return r.Get("desired_hash", &s.DesiredHash);
}

}  // namespace

Result<ValidationResult> NopValidator::ValidateBundle(const Context&, const Bundle* bundle) {
  ValidationResult r;
  // FinishValid is skipped here: Valid stays at its default false, with one error issue.
  if (bundle == nullptr) {
    AddIssue(r, "bundle", "bundle is required", kSeverityError);
    return r;  // not valid
  }
  // An empty bundle is only a warning, so it stays valid.
  if (bundle->Sites.empty() && bundle->Streams.empty()) {
    AddIssue(r, "bundle", "bundle has no sites or streams", kSeverityWarning);
  }
  for (std::size_t i = 0; i < bundle->Sites.size(); ++i) {
    // The index goes into the field path, e.g. the second site's id becomes "sites[1].id".
    SiteIssues(r, fmt::format("sites[{}]", i), bundle->Sites[i]);
  }
  for (std::size_t i = 0; i < bundle->Streams.size(); ++i) {
    StreamIssues(r, fmt::format("streams[{}]", i), bundle->Streams[i]);
  }
  FinishValid(r);
  return r;
}

Result<ValidationResult> NopValidator::ValidateSite(const Context&, const Site* site) {
  ValidationResult r;
  if (site == nullptr) {
    AddIssue(r, "site", "site is required", kSeverityError);
    return r;
  }
  SiteIssues(r, "site", *site);
  FinishValid(r);
  return r;
}

// Writes the zero-time string for an unset time, otherwise RFC 3339 with fractional digits as
// needed.
std::string FormatTime(const std::optional<TimePoint>& t) {
  if (!t) return std::string(kZeroTime);
  return FormatRFC3339Nano(*t);
}

Result<std::optional<TimePoint>> ParseTime(std::string_view text) {
  // Only the exact zero-time text gives an unset time; any other text must parse as RFC 3339.
  if (text == kZeroTime) return std::optional<TimePoint>();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  return std::optional<TimePoint>(*t);
}

void to_json(json::OrderedJson& j, const Backend& v) {
  j = json::OrderedJson::object();
  j["host"] = v.Host;
  // Port is always written, even 0, unlike the zero-omitted numbers elsewhere.
  j["port"] = v.Port;
  PutText(j, "scheme", v.Scheme);
}

void to_json(json::OrderedJson& j, const CertificateRef& v) {
  j = json::OrderedJson::object();
  PutText(j, "source", v.Source);
  PutText(j, "name", v.Name);
  PutList(j, "hostnames", v.Hostnames);
}

void to_json(json::OrderedJson& j, const MaintenancePolicy& v) {
  j = json::OrderedJson::object();
  j["enabled"] = v.Enabled;
  // Omitted when 0, so 0 cannot be told apart from "not set" in the output.
  if (v.RetryAfterSeconds != 0) j["retry_after_seconds"] = v.RetryAfterSeconds;
  PutText(j, "page_path", v.PagePath);
}

void to_json(json::OrderedJson& j, const Site& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  PutText(j, "name", v.Name);
  PutText(j, "kind", v.Kind);
  // enabled is always written. certificate and maintenance are always objects, so an empty site
  // still yields "certificate":{}.
  j["enabled"] = v.Enabled;
  PutList(j, "server_names", v.ServerNames);
  PutList(j, "upstreams", v.Upstreams);
  j["certificate"] = v.Certificate;
  j["maintenance"] = v.Maintenance;
  if (!v.CustomSnippets.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    // The std::map gives snippet groups in sorted key order, whatever order they were added.
    for (const auto& [key, lines] : v.CustomSnippets) m[key] = lines;
    j["custom_snippets"] = std::move(m);
  }
  PutText(j, "desired_hash", v.DesiredHash);
}

void to_json(json::OrderedJson& j, const Stream& v) {
  j = json::OrderedJson::object();
  j["id"] = v.ID;
  j["enabled"] = v.Enabled;
  PutText(j, "protocol", v.Protocol);
  PutText(j, "listen_address", v.ListenAddress);
  if (v.ListenPort != 0) j["listen_port"] = v.ListenPort;
  PutList(j, "backends", v.Backends);
  PutText(j, "desired_hash", v.DesiredHash);
}

void to_json(json::OrderedJson& j, const Bundle& v) {
  j = json::OrderedJson::object();
  PutText(j, "node_id", v.NodeID);
  PutText(j, "version", v.Version);
  // desired_at is always present, as the zero time when unset.
  j["desired_at"] = FormatTime(v.DesiredAt);
  PutList(j, "sites", v.Sites);
  PutList(j, "streams", v.Streams);
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
}

void to_json(json::OrderedJson& j, const ValidationIssue& v) {
  j = json::OrderedJson::object();
  j["field"] = v.Field;
  j["message"] = v.Message;
  j["severity"] = v.Severity;
}

void to_json(json::OrderedJson& j, const ValidationResult& v) {
  j = json::OrderedJson::object();
  j["valid"] = v.Valid;
  PutList(j, "issues", v.Issues);
}

// The document must parse as JSON and pass Check before any member is read; a failure at either
// step is returned as is.
Result<Bundle> ParseBundle(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  json::ObjectReader r(*doc, "Bundle");
  if (auto s = r.Check(); !s) return Fail(s.error());
  Bundle b;
  for (auto st : {r.Get("node_id", &b.NodeID), r.Get("version", &b.Version),
                  ReadTime(r, "desired_at", b.DesiredAt), r.Get("metadata", &b.Metadata)}) {
    if (!st) return Fail(st.error());
  }
  if (auto st = r.GetObjects("sites", "Site",
                             [&](std::size_t, const json::ObjectReader& sr) -> Status {
                               Site s;
                               if (auto x = ReadSite(sr, s); !x) return x;
                               b.Sites.push_back(std::move(s));
                               return {};
                             });
      !st) {
    return Fail(st.error());
  }
  if (auto st = r.GetObjects("streams", "Stream",
                             [&](std::size_t, const json::ObjectReader& sr) -> Status {
                               Stream s;
                               if (auto x = ReadStream(sr, s); !x) return x;
                               b.Streams.push_back(std::move(s));
                               return {};
                             });
      !st) {
    return Fail(st.error());
  }
  return b;
}

}  // namespace nv::vhostctl::model
