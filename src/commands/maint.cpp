/*
 * Helpers the maintenance handlers share. They check payloads, run a command's hook when one
 * exists, trim and cut output, split text into lines and fields, and find a program among
 * candidate names.
 */
#include "commands/maint.h"

#include "base/text.h"

namespace nv::commands {

// Only these exact bytes count; " null" with a space is a payload.
bool IsEmptyPayload(std::string_view payload) { return payload.empty() || payload == "null"; }

Result<json::Json> ParsePayloadObject(std::string_view payload) {
  auto doc = json::Parse(payload);
  if (!doc) return Fail(doc.error());
  // JSON null passes, so callers must handle a null document as well as an object.
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Errorf("json: want an object, got {}", json::KindName(*doc)));
  }
  return doc;
}

std::optional<CommandResult> RunHookIfPresent(const Context& ctx, const paths::Paths& p,
                                              std::string_view type, std::string_view command_id,
                                              std::string_view payload,
                                              std::vector<std::string> extra_env) {
  // Returning nullopt without an executable hook lets the caller do its own handling.
  if (!HasExecutableHook(p, type)) return std::nullopt;
  const std::string bundle = p.CurrentBundle();
  // The hook is both named and typed by the command type.
  return ExecuteHook(ctx, p,
                     {.name = type,
                      .command_id = command_id,
                      .command_type = type,
                      .payload = payload,
                      .bundle_path = bundle,
                      .extra_env = std::move(extra_env)});
}

std::string TrimAndCut(std::string_view out, std::size_t limit) {
  return TruncateOutput(std::string(TrimSpace(out)), limit);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // pos <= size keeps the piece after a final newline, so "" gives one empty line.
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Candidates are tried in order, and the first that LookPath resolves wins, in the form LookPath
// returns it.
std::optional<std::string> FindProgram(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (auto found = exec::LookPath(c)) return *found;
  }
  return std::nullopt;
}

}  // namespace nv::commands
