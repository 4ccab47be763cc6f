#include "commands/handler.h"

namespace nv::commands {

bool Handling::TakenOver(std::vector<std::string> extra_env) {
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

void Report::Failed(std::string_view phase, std::string_view error) {
  if (undo_) undo_();
  detail_["phase"] = phase;
  detail_["error"] = error;
}

void Report::Failed(std::string_view error) {
  if (undo_) undo_();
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
