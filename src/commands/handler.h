// What every built-in command handler does around its own work: it lets a
// hook of its command type take the command over, reads its payload, and
// builds the detail record that ends in the phase it reached and, when it
// failed, the error. A handler holds one Handling for the first two and one
// Report for the record, so that every handler says these things alike.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "commands/hooks.h"
#include "paths/paths.h"

namespace nv::commands {

// The command a handler was given.
struct Command {
  std::string_view type{};     // the command type, also the name of the hook that may take it over
  std::string_view id{};       // NV_COMMAND_ID
  std::string_view payload{};  // the raw JSON text, as received
  // NV_BUNDLE_PATH for a hook; empty: the current bundle.
  std::string_view bundle_path{};
};

// The start of a handler: a payload it cannot read, or a hook that takes the
// command over, ends the command before the handler's own work. Usage:
//
//   commands::Handling h(ctx, p, {"service_action", command_id, payload}, runner);
//   auto v = h.Payload(ParseServiceActionPayload);
//   if (!v || h.TakenOver({"NV_SERVICE=" + v->Service})) return h.Outcome();
//
// Once either has ended the command, neither reads nor runs anything more.
class Handling {
 public:
  // report says how a hook's result is tagged (HookReport).
  // runner runs the hook.
  Handling(const Context& ctx, const paths::Paths& p, Command cmd, exec::Runner& runner,
           HookReport report = HookReport::kAsIs)
      : ctx_(ctx), p_(p), cmd_(cmd), report_(report), runner_(runner) {}
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

  // The payload as parse (a function of the raw text giving a Result) reads
  // it; nullopt when parse refuses it, and Outcome is then a failure whose
  // detail holds only parse's error.
  template <typename Parse>
  auto Payload(Parse&& parse)
      -> std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
    if (ended_) return std::nullopt;
    auto v = std::forward<Parse>(parse)(cmd_.payload);
    if (!v) {
      ended_ = Failure(v.error().message());
      return std::nullopt;
    }
    return std::move(*v);
  }

  // True when a hook named after the command type is installed: it ran, told
  // the command and extra_env ("K=V", validated values only), and its result
  // is Outcome. True without running anything once the command has ended.
  bool TakenOver(std::vector<std::string> extra_env = {});

  // How the command ended before the handler's own work. Asked when nothing
  // ended it, or a second time, it is a failure that says so.
  CommandResult Outcome();

 private:
  Context ctx_;
  paths::Paths p_;
  Command cmd_;
  HookReport report_;
  exec::Runner& runner_;
  std::optional<CommandResult> ended_;
  bool given_ = false;  // Outcome has handed ended_ out
};

// The detail record of one handler's run as it grows. Keys are set as on a
// JSON object; Phase records how far the handler got, Fail ends it with the
// error of that phase. An undo given to OnFailure runs at the first failure
// after it was given and never again, so that each way out puts back what
// the handler changed so far, once. A Report moves but is not copied: no two
// hold the same undo.
class Report {
 public:
  Report() : detail_(nlohmann::json::object()) {}
  explicit Report(nlohmann::json detail) : detail_(std::move(detail)) {}
  Report(Report&& o) noexcept
      : detail_(std::move(o.detail_)), undo_(std::exchange(o.undo_, nullptr)) {}
  Report& operator=(Report&& o) noexcept {
    detail_ = std::move(o.detail_);
    undo_ = std::exchange(o.undo_, nullptr);
    return *this;
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  // {"engine": "builtin"}: the start of a handler of the agent's own engine
  // (apply, validate, reload, certificates), whose hook results say
  // "engine": "hook".
  static Report Builtin() { return Report(nlohmann::json{{"engine", "builtin"}}); }

  nlohmann::json& operator[](std::string_view key) { return detail_[std::string(key)]; }
  nlohmann::json& detail() { return detail_; }
  const nlohmann::json& detail() const { return detail_; }

  // Replaces the undo; an empty function runs nothing.
  void OnFailure(std::function<void()> undo) { undo_ = std::move(undo); }

  // "phase": phase.
  void Phase(std::string_view phase) { detail_["phase"] = phase; }
  // The undo if one is pending, then "phase": phase and "error": error; for
  // a handler that returns its result later.
  void Failed(std::string_view phase, std::string_view error);
  // The undo if one is pending, then "error": error, with the phase as it
  // stands.
  void Failed(std::string_view error);

  // Failed, and the failed result with the detail so far.
  CommandResult Fail(std::string_view phase, std::string_view error);
  CommandResult Fail(std::string_view phase, const Error& e) { return Fail(phase, e.message()); }
  CommandResult Fail(std::string_view error);
  CommandResult Fail(const Error& e) { return Fail(e.message()); }
  // "phase": phase and a successful result.
  CommandResult Done(std::string_view phase);
  // The result as it stands: success as given, the detail so far.
  CommandResult Result(bool success);

 private:
  nlohmann::json detail_;
  std::function<void()> undo_;

  void RunUndo();
};

}  // namespace nv::commands
