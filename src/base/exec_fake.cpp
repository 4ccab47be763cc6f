#include "base/exec_fake.h"

#include <fmt/format.h>

namespace nv::exec {

Output FakeRunner::Exited(int code, std::string out) {
  Output o;
  o.out = std::move(out);
  o.exit_code = code;
  if (code != 0) o.error = Error(fmt::format("exit status {}", code));
  return o;
}

FakeRunner::Handler FakeRunner::Wrote(std::string out, std::string err, int code) {
  return [out = std::move(out), err = std::move(err), code](const Context&, const Spec& spec) {
    auto kept = [&spec](std::string s, bool& cut) {
      cut = s.size() > spec.max_output;
      if (cut) s.resize(spec.max_output);
      return s;
    };
    Output o = Exited(code);
    if (spec.capture == Capture::kCombined) o.out = kept(out + err, o.out_truncated);
    if (spec.capture == Capture::kSeparate) {
      o.out = kept(out, o.out_truncated);
      o.err_out = kept(err, o.err_out_truncated);
    }
    return o;
  };
}

FakeRunner& FakeRunner::Install(std::string program, std::string path) {
  std::lock_guard lk(mu_);
  if (path.empty()) path = program;
  installed_[std::move(program)] = std::move(path);
  return *this;
}

FakeRunner& FakeRunner::Answer(std::string line, Output out) {
  return Answer(std::move(line), [out = std::move(out)](const Context&, const Spec&) { return out; });
}

FakeRunner& FakeRunner::Answer(std::string line, std::string out, int exit_code) {
  return Answer(std::move(line), Exited(exit_code, std::move(out)));
}

FakeRunner& FakeRunner::Answer(std::string line, Handler handler) {
  std::lock_guard lk(mu_);
  answers_[std::move(line)] = std::move(handler);
  return *this;
}

FakeRunner& FakeRunner::Otherwise(Output out) {
  return Otherwise([out = std::move(out)](const Context&, const Spec&) { return out; });
}

FakeRunner& FakeRunner::Otherwise(Handler handler) {
  std::lock_guard lk(mu_);
  otherwise_ = std::move(handler);
  return *this;
}

FakeRunner& FakeRunner::UseHost(std::initializer_list<std::string_view> programs) {
  for (std::string_view p : programs) {
    if (auto path = FindProgram(p)) Install(std::string(p), *path);
  }
  return Otherwise([](const Context& ctx, const Spec& spec) { return exec::Run(ctx, spec); });
}

FakeRunner& FakeRunner::FailStart(Error err) {
  std::lock_guard lk(mu_);
  start_error_ = std::move(err);
  return *this;
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.line);
  return out;
}

std::vector<Spec> FakeRunner::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

Output FakeRunner::Run(const Context& ctx, const Spec& spec) {
  std::string line;
  for (const auto& a : spec.argv) line += (line.empty() ? "" : " ") + a;
  Handler handler;
  {
    std::lock_guard lk(mu_);
    calls_.push_back({spec, line, ctx.Remaining()});
    std::size_t best = 0;
    for (const auto& [key, h] : answers_) {
      const bool match =
          line == key || (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ');
      if (match && (!handler || key.size() > best)) {
        handler = h;
        best = key.size();
      }
    }
    if (!handler) handler = otherwise_;
  }
  // Outside the lock: a handler may block, or ask this runner again.
  return handler ? handler(ctx, spec) : Exited(0);
}

std::optional<std::string> FakeRunner::Find(std::string_view program) {
  std::lock_guard lk(mu_);
  if (auto it = installed_.find(program); it != installed_.end()) return it->second;
  for (const auto& [name, path] : installed_) {
    if (path == program) return path;
  }
  return std::nullopt;
}

Result<Child> FakeRunner::Start(const Spec& spec) {
  std::lock_guard lk(mu_);
  starts_.push_back(spec);
  if (start_error_) return Fail(*start_error_);
  return Child();
}

}  // namespace nv::exec
