#include "nvctl/flags.h"

#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace nv::nvctl {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{false, target, nullptr, std::move(def), std::move(help)};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{true, nullptr, target, def ? "true" : "false", std::move(help)};
}

bool FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  if (!f.is_bool) {
    *f.str = value;
    return true;
  }
  static const std::map<std::string, bool> kBools = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
  auto it = kBools.find(value);
  if (it == kBools.end()) {
    error_ = fmt::format("invalid boolean value {} for --{}: parse error", Quote(value), name);
    return false;
  }
  *f.boolean = it->second;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    auto it = flags_.find(body);
    if (it == flags_.end()) {
      if (body == "h" || body == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: --" + body;
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (!value) {
      if (f.is_bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        error_ = "flag needs an argument: --" + body;
        return Outcome::kError;
      }
    }
    if (!set(body, f, *value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOK;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  --" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.help;
    if (!f.is_bool && !f.def.empty()) out += fmt::format(" (default {})", Quote(f.def));
    out += "\n";
  }
  return out;
}

namespace {

void WriteJSONError(std::ostream& out, std::string_view msg) {
  json::OrderedJson o = json::OrderedJson::object();
  o["error"] = std::string(msg);
  if (auto text = json::Encode(o, 2)) out << *text << "\n";
}

}  // namespace

int ReportError(std::ostream& out, std::ostream& err, bool json, int code, std::string_view msg) {
  err << "nvctl: " << msg << "\n";
  if (json) WriteJSONError(out, msg);
  return code;
}

int UsageError(const FlagSet& fs, std::ostream& out, std::ostream& err, bool json,
               std::string_view msg) {
  err << msg << "\n" << fs.Usage();
  if (json) WriteJSONError(out, msg);
  return 2;
}

int ParseCommandFlags(FlagSet& fs, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err, const bool* json) {
  const FlagSet::Outcome outcome = fs.Parse(args);
  const bool as_json = json != nullptr && *json;  // as far as the flags were read
  switch (outcome) {
    case FlagSet::Outcome::kOK:
      if (fs.rest().empty()) return -1;
      return UsageError(fs, out, err, as_json, "unexpected argument " + Quote(fs.rest()[0]));
    case FlagSet::Outcome::kHelp:
      out << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      break;
  }
  return UsageError(fs, out, err, as_json, fs.error());
}

}  // namespace nv::nvctl
