#include "nvctl/flags.h"

#include <ostream>

#include <fmt/format.h>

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
    error_ = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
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
      error_ = "flag provided but not defined: -" + body;
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (!value) {
      if (f.is_bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        error_ = "flag needs an argument: -" + body;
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
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.help;
    if (!f.is_bool && !f.def.empty()) out += fmt::format(" (default {})", Quote(f.def));
    out += "\n";
  }
  return out;
}

int ParseCommandFlags(FlagSet& fs, const std::vector<std::string>& args, std::ostream& err) {
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kOK:
      return -1;
    case FlagSet::Outcome::kHelp:
      err << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      err << fs.error() << "\n" << fs.Usage();
      return 2;
  }
  return 2;
}

}  // namespace nv::nvctl
