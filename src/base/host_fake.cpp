/*
 * Each call takes the mutex, checks the faults a test registered, and either answers with the
 * chosen output or error or passes through to the wrapped runner or writer. Run checks the nth-run
 * table before the program table. Program matching tries argv[0] first, then its base name. The
 * writer counts and records each path before checking for a fault.
 */
#include "base/host_fake.h"

#include <algorithm>

namespace nv {

namespace {
// Gives the text after the last slash, so "/usr/bin/ip" gives "ip"; a path with no slash comes
// back whole.
std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

FaultyRunner& FaultyRunner::FailProgram(std::string program, exec::Output out) {
  std::lock_guard lk(mu_);
  programs_[std::move(program)] = std::move(out);
  return *this;
}

FaultyRunner& FaultyRunner::FailNth(std::size_t n, exec::Output out) {
  std::lock_guard lk(mu_);
  // Keyed by the absolute run count: after 3 runs, FailNth(1) fires on run 4. An n of 0 keys a
  // count already reached, so it never fires.
  nth_[runs_ + n] = std::move(out);
  return *this;
}

FaultyRunner& FaultyRunner::Hide(std::string program) {
  std::lock_guard lk(mu_);
  hidden_.push_back(std::move(program));
  return *this;
}

FaultyRunner& FaultyRunner::FailStart(std::string program, Error err) {
  std::lock_guard lk(mu_);
  starts_.insert_or_assign(std::move(program), std::move(err));
  return *this;
}

FaultyRunner& FaultyRunner::Heal() {
  std::lock_guard lk(mu_);
  programs_.clear();
  nth_.clear();
  starts_.clear();
  hidden_.clear();
  runs_ = 0;
  return *this;
}

exec::Output FaultyRunner::Run(const Context& ctx, const exec::Spec& spec) {
  {
    std::lock_guard lk(mu_);
    ++runs_;
    // The count rises before any lookup so FailNth offsets line up, and an nth fault wins over a
    // program fault.
    if (auto it = nth_.find(runs_); it != nth_.end()) return it->second;
    if (!spec.argv.empty()) {
      if (auto it = programs_.find(spec.argv[0]); it != programs_.end()) return it->second;
      if (auto it = programs_.find(BaseName(spec.argv[0])); it != programs_.end())
        return it->second;
    }
  }
  // Called outside the lock so a slow inner run does not block other calls.
  return inner_.Run(ctx, spec);
}

std::optional<std::string> FaultyRunner::Find(std::string_view program) {
  {
    std::lock_guard lk(mu_);
    // Exact match only; Run and Start also match the base name.
    if (std::find(hidden_.begin(), hidden_.end(), program) != hidden_.end()) return std::nullopt;
  }
  return inner_.Find(program);
}

Result<exec::Child> FaultyRunner::Start(const exec::Spec& spec) {
  {
    std::lock_guard lk(mu_);
    if (!spec.argv.empty()) {
      // Starts do not add to runs_, so FailNth never fails a Start.
      if (auto it = starts_.find(spec.argv[0]); it != starts_.end()) return Fail(it->second);
      if (auto it = starts_.find(BaseName(spec.argv[0])); it != starts_.end()) {
        return Fail(it->second);
      }
    }
  }
  return inner_.Start(spec);
}

FaultyWriter& FaultyWriter::FailPath(std::string path, Error err) {
  std::lock_guard lk(mu_);
  paths_.insert_or_assign(std::move(path), std::move(err));
  return *this;
}

FaultyWriter& FaultyWriter::FailNth(std::size_t n, Error err) {
  std::lock_guard lk(mu_);
  // A later FailNth at the same count replaces the earlier error.
  nth_.insert_or_assign(writes_ + n, std::move(err));
  return *this;
}

FaultyWriter& FaultyWriter::Heal() {
  std::lock_guard lk(mu_);
  paths_.clear();
  nth_.clear();
  // written_ is kept, so Paths still lists writes from before Heal.
  writes_ = 0;
  return *this;
}

std::vector<std::string> FaultyWriter::Paths() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::optional<Error> FaultyWriter::Fault(const std::string& path) {
  std::lock_guard lk(mu_);
  ++writes_;
  written_.push_back(path);
  // The nth fault is checked before the path fault when both match one write.
  if (auto it = nth_.find(writes_); it != nth_.end()) return it->second;
  if (auto it = paths_.find(path); it != paths_.end()) return it->second;
  return std::nullopt;
}

Status FaultyWriter::WriteAtomic(const std::string& path, std::string_view bytes,
                                 const WriteOptions& opts) {
  if (auto err = Fault(path)) return Fail(std::move(*err));
  return inner_.WriteAtomic(path, bytes, opts);
}

Status FaultyWriter::WriteAtomicFrom(const std::string& path, const WriteOptions& opts,
                                     const FillFn& fill) {
  // Returns before inner_ runs, so fill is never called and the file stays untouched.
  if (auto err = Fault(path)) return Fail(std::move(*err));
  return inner_.WriteAtomicFrom(path, opts, fill);
}

}  // namespace nv
