// Command-line flags as operators of this fleet's tools write them: one or
// two leading dashes, a value after "=" or as the next argument (a boolean
// takes a value only after "="), "--" ends the flags, and the first argument
// that is not a flag ends them too.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::nvctl {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  enum class Outcome { kOK, kHelp, kError };
  // On kError, error() holds the message ("flag provided but not defined:
  // --x"); on kHelp a help flag was given. Either way Usage() is what to print.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of NAME:" and one entry per flag, sorted by name, each spelt with
  // two dashes as the tool's usage text spells them.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string help;
  };
  bool set(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// What a command says when it fails: "nvctl: " and msg on err and, when
// json, a JSON object {"error": msg} on out as well, so a program reading
// the JSON form learns why there is none. Returns code.
int ReportError(std::ostream& out, std::ostream& err, bool json, int code, std::string_view msg);

// A usage error of a command: msg and the flag summary on err, and under
// json the JSON object as ReportError writes it. Returns 2.
int UsageError(const FlagSet& fs, std::ostream& out, std::ostream& err, bool json,
               std::string_view msg);

// Parses a command's flags; no command takes arguments after them. -1 to
// go on; otherwise the exit status: 0 after a help request (the flag
// summary on out), 2 after a flag error or an argument after the flags (a
// UsageError; json, when given, is the command's --json flag as far as
// parsed).
int ParseCommandFlags(FlagSet& fs, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err, const bool* json = nullptr);

}  // namespace nv::nvctl
