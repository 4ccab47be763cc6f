// One error type for the whole code base: a full message as the system prints
// it, plus a code for the few places where callers must tell causes apart.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace nv {

enum class ErrorCode {
  kUnknown = 0,
  kNotFound,
  kExists,
  kPermission,
  kInvalid,
  kTimeout,    // a deadline passed ("context deadline exceeded" or a program's limit)
  kCancelled,  // the caller's context ended
  kUnavailable,
  kTooLarge,
  kUnsupported,
  // Refinements of kInvalid (Is(kInvalid) holds for them too), for callers
  // that act on why input was refused:
  kTruncated,  // the input ended inside a value: more bytes may complete it
  kEmpty,      // nothing to read at all (a blank line): skipped, not a failure
  // Switched off or not set up yet (an endpoint disabled, a node not
  // enrolled): the caller waits for an operator rather than retrying.
  kDisabled,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown, int sys_errno = 0)
      : message_(std::move(message)), code_(code), sys_errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The errno of the operating-system call at the root of the chain, 0 otherwise.
  int sys_errno() const { return sys_errno_; }
  bool Is(ErrorCode c) const {
    return code_ == c ||
           (c == ErrorCode::kInvalid && (code_ == ErrorCode::kTruncated || code_ == ErrorCode::kEmpty));
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  int sys_errno_ = 0;
};

// A Result is the only sign that an operation failed, so dropping one is a
// compile-time warning (an error in CI): handle it, or cast it to void with a
// comment saying why the failure does not matter there.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the expected type's own members hand back converts back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Errorf builds an error from a format: Errorf("bundle: empty version").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), code);
}

// Wrap prefixes context and keeps the cause's code and errno:
// Wrap(err, "bundle: restore {}", v) reads "bundle: restore v1: <cause>".
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), cause.code(),
               cause.sys_errno());
}

// Lower-case reason for an errno as Go prints it ("no such file or directory").
std::string ErrnoText(int errnum);

// "<op> <path>: <reason>", keeping errno and mapping it to a code.
Error SysError(std::string_view op, std::string_view path, int errnum);

// The code that best describes an errno (ENOENT -> kNotFound, ...).
ErrorCode CodeForErrno(int errnum);

}  // namespace nv

template <>
struct fmt::formatter<nv::Error> : fmt::formatter<std::string_view> {
  auto format(const nv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
