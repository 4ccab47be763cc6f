// The work counter of the masker's cost check. The masker is built for the
// check with every basic block of its code calling
// __sanitizer_cov_trace_pc (-fsanitize-coverage=trace-pc), and with its
// calls to the C library's byte functions wrapped (-Wl,--wrap): a block
// counts one step, a byte function one step a byte it reads or writes. The
// steps are the work a pass does, whatever the machine's load, so the check
// compares them and never a time.
#include "work_counter.h"

#include <cstring>
#include <map>
#include <string>

#include "logmask/internal.h"

namespace nv::logmask::cost {
namespace {

thread_local bool t_counting = false;
thread_local std::uint64_t t_steps = 0;
thread_local internal::PassWork* t_innermost = nullptr;
thread_local std::map<std::string, std::uint64_t>* t_passes = nullptr;

void Add(std::uint64_t n) {
  if (t_counting) t_steps += n;
}

}  // namespace

Work Count(const std::function<void()>& run) {
  std::map<std::string, std::uint64_t> passes;
  t_passes = &passes;
  t_steps = 0;
  t_counting = true;
  run();
  t_counting = false;
  t_passes = nullptr;
  Work w;
  w.total = t_steps;
  w.passes = std::move(passes);
  return w;
}

std::uint64_t StepsSoFar() { return t_steps; }

}  // namespace nv::logmask::cost

namespace nv::logmask::internal {

PassWork::PassWork(const char* pass) : pass_(pass), start_(cost::StepsSoFar()), outer_(cost::t_innermost) {
  cost::t_innermost = this;
}

PassWork::~PassWork() {
  const std::uint64_t all = cost::StepsSoFar() - start_;
  if (cost::t_passes != nullptr) (*cost::t_passes)[pass_] += all - inner_;
  if (outer_ != nullptr) outer_->inner_ += all;
  cost::t_innermost = outer_;
}

}  // namespace nv::logmask::internal

// The hooks the instrumented code calls. Not instrumented themselves: this
// file is compiled as any other.
extern "C" {
void __sanitizer_cov_trace_pc() { nv::logmask::cost::Add(1); }

void* __real_memchr(const void* s, int c, std::size_t n);
void* __real_memrchr(const void* s, int c, std::size_t n);
int __real_memcmp(const void* a, const void* b, std::size_t n);
void* __real_memcpy(void* d, const void* s, std::size_t n);
void* __real_memmove(void* d, const void* s, std::size_t n);
void* __real_memset(void* d, int c, std::size_t n);
std::size_t __real_strlen(const char* s);

void* __wrap_memchr(const void* s, int c, std::size_t n) {
  void* hit = __real_memchr(s, c, n);
  nv::logmask::cost::Add(hit == nullptr ? n : static_cast<const char*>(hit) - static_cast<const char*>(s) + 1);
  return hit;
}
void* __wrap_memrchr(const void* s, int c, std::size_t n) {
  void* hit = __real_memrchr(s, c, n);
  nv::logmask::cost::Add(hit == nullptr ? n : static_cast<const char*>(s) + n - static_cast<const char*>(hit));
  return hit;
}
int __wrap_memcmp(const void* a, const void* b, std::size_t n) {
  nv::logmask::cost::Add(n);
  return __real_memcmp(a, b, n);
}
void* __wrap_memcpy(void* d, const void* s, std::size_t n) {
  nv::logmask::cost::Add(n);
  return __real_memcpy(d, s, n);
}
void* __wrap_memmove(void* d, const void* s, std::size_t n) {
  nv::logmask::cost::Add(n);
  return __real_memmove(d, s, n);
}
void* __wrap_memset(void* d, int c, std::size_t n) {
  nv::logmask::cost::Add(n);
  return __real_memset(d, c, n);
}
std::size_t __wrap_strlen(const char* s) {
  const std::size_t n = __real_strlen(s);
  nv::logmask::cost::Add(n);
  return n;
}
}
