// The vhost control model: the node's web configuration seen as sites and
// stream proxies, each with an id, its names, its backends and its
// certificate, and the rules by which such a model is checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::vhostctl::model {

// "http" or "stream"; an empty kind counts as "http".
using Kind = std::string;
inline constexpr std::string_view kKindHTTP = "http";
inline constexpr std::string_view kKindStream = "stream";

struct Backend {
  std::string Host;
  int64_t Port = 0;
  std::string Scheme;
};

struct CertificateRef {
  std::string Source;
  std::string Name;
  std::vector<std::string> Hostnames;
};

struct MaintenancePolicy {
  bool Enabled = false;
  int64_t RetryAfterSeconds = 0;
  std::string PagePath;
};

struct Site {
  std::string ID;
  std::string Name;
  model::Kind Kind;
  bool Enabled = false;
  std::vector<std::string> ServerNames;
  std::vector<Backend> Upstreams;
  CertificateRef Certificate;
  MaintenancePolicy Maintenance;
  // Keyed by group name; iterated in key order, so a rendering is the same
  // every time.
  std::map<std::string, std::vector<std::string>> CustomSnippets;
  std::string DesiredHash;
};

struct Stream {
  std::string ID;
  bool Enabled = false;
  std::string Protocol;  // "tcp" or "udp"
  std::string ListenAddress;
  int64_t ListenPort = 0;
  std::vector<Backend> Backends;
  std::string DesiredHash;
};

struct Bundle {
  std::string NodeID;
  std::string Version;
  std::optional<TimePoint> DesiredAt;  // unset: the zero time
  std::vector<Site> Sites;
  std::vector<Stream> Streams;
  // Holds the certificate file paths of sites ("cert:<id>:crt", "cert:<id>:key").
  std::map<std::string, std::string> Metadata;
};

// "error" or "warning".
using ValidationSeverity = std::string;
inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kSeverityWarning = "warning";

struct ValidationIssue {
  std::string Field;
  std::string Message;
  ValidationSeverity Severity;
};

struct ValidationResult {
  bool Valid = false;
  std::vector<ValidationIssue> Issues;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // A null bundle or site is a finding, not a failure.
  virtual Result<ValidationResult> ValidateBundle(const Context& ctx, const Bundle* bundle) = 0;
  virtual Result<ValidationResult> ValidateSite(const Context& ctx, const Site* site) = 0;
};

// Despite its name it validates: ids, kinds, server names and stream
// protocols. It never fails.
class NopValidator : public Validator {
 public:
  Result<ValidationResult> ValidateBundle(const Context& ctx, const Bundle* bundle) override;
  Result<ValidationResult> ValidateSite(const Context& ctx, const Site* site) override;
};

// ---- JSON forms ----
// Keys in field order; lists, maps, texts and numbers left out when empty or
// zero where the model says so; times always written ("0001-01-01T00:00:00Z"
// for the zero time).

// RFC 3339 with as many fractional digits as needed, or the zero time.
std::string FormatTime(const std::optional<TimePoint>& t);
// The inverse of FormatTime: the zero time reads as unset.
Result<std::optional<TimePoint>> ParseTime(std::string_view text);

void to_json(json::OrderedJson& j, const Backend& v);
void to_json(json::OrderedJson& j, const CertificateRef& v);
void to_json(json::OrderedJson& j, const MaintenancePolicy& v);
void to_json(json::OrderedJson& j, const Site& v);
void to_json(json::OrderedJson& j, const Stream& v);
void to_json(json::OrderedJson& j, const Bundle& v);
void to_json(json::OrderedJson& j, const ValidationIssue& v);
void to_json(json::OrderedJson& j, const ValidationResult& v);

// Reads a bundle document with the decoder rules of nv::json: an absent
// member and a null one both leave the field empty; unknown members are
// ignored; a wrong type is an error naming the member.
Result<Bundle> ParseBundle(std::string_view text);

}  // namespace nv::vhostctl::model
