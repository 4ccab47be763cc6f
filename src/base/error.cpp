#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace nv {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorCode CodeForErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::kExists;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermission;
    case ETIMEDOUT:
      return ErrorCode::kTimeout;
    case EINVAL:
      return ErrorCode::kInvalid;
    case EFBIG:
    case E2BIG:
      return ErrorCode::kTooLarge;
    case EAGAIN:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kUnknown;
  }
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg), CodeForErrno(errnum), errnum);
}

}  // namespace nv
