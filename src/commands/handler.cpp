#include "commands/handler.h"

#include <fmt/format.h>

namespace nv::commands {

bool Handling::TakenOver(std::vector<std::string> extra_env) {
  // A refused payload has ended the command: its hook is never told of it.
  if (ended_) return true;
  ended_ = RunHookIfPresent(ctx_, p_,
                            {.type = cmd_.type,
                             .command_id = cmd_.id,
                             .payload = cmd_.payload,
                             .bundle_path = cmd_.bundle_path,
                             .extra_env = std::move(extra_env),
                             .report = report_},
                            runner_);
  return ended_.has_value();
}

CommandResult Handling::Outcome() {
  if (!ended_ || given_) {
    return Failure(fmt::format(
        "commands: {}: no outcome: neither a refused payload nor a hook ended the command",
        cmd_.type));
  }
  given_ = true;
  return std::move(*ended_);
}

void Report::RunUndo() {
  // Taken out before it runs: an undo that fails the report again does not
  // run itself twice.
  if (auto undo = std::exchange(undo_, nullptr)) undo();
}

void Report::Failed(std::string_view phase, std::string_view error) {
  RunUndo();
  detail_["phase"] = phase;
  detail_["error"] = error;
}

void Report::Failed(std::string_view error) {
  RunUndo();
  detail_["error"] = error;
}

CommandResult Report::Fail(std::string_view phase, std::string_view error) {
  Failed(phase, error);
  return Result(false);
}

CommandResult Report::Fail(std::string_view error) {
  Failed(error);
  return Result(false);
}

CommandResult Report::Done(std::string_view phase) {
  Phase(phase);
  return Result(true);
}

CommandResult Report::Result(bool success) {
  CommandResult r;
  r.success = success;
  r.detail = detail_;
  return r;
}

}  // namespace nv::commands
