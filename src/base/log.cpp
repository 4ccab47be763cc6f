/*
 * Turns a message into one log line on a sink. EscapeLogText rewrites line breaks, other control
 * characters and invalid UTF-8 as visible escapes. Logger::FormatLine puts the prefix and the UTC
 * stamp in front and appends the single newline. Print formats outside the lock and then calls the
 * sink under sink_mu_, so lines from different threads reach it whole. FdSink, the default sink,
 * writes to a descriptor until the whole line is out.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>


#include "base/text.h"
#include "base/time.h"

namespace nv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  // The high nibble comes first, so byte 0x1b becomes "\x1b".
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

void AppendRuneEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xf];
}

}  // namespace

std::string EscapeLogText(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  std::size_t i = 0;
  while (i < msg.size()) {
    auto b = static_cast<unsigned char>(msg[i]);
    // ASCII is handled byte by byte; only bytes of 0x80 and up reach DecodeRune.
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            AppendByteEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 1;
    // len receives the number of bytes read; the branch below treats U+FFFD with a len of 1 as a
    // byte that begins no valid sequence.
    char32_t r = DecodeRune(msg, i, &len);
    if (r == 0xFFFD && len == 1) {
      // An invalid byte: shown, not passed on, so the line stays valid UTF-8.
      AppendByteEscape(out, b);
    } else if ((r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      // C1 controls and the Unicode line separators end or rewrite lines in
      // some terminals and viewers.
      AppendRuneEscape(out, r);
    } else {
      // A valid sequence is copied as its original bytes rather than re-encoded.
      out.append(msg.substr(i, len));
    }
    i += len;
  }
  return out;
}

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        // An interrupted write is retried, and a partial write moves p and left forward, so the
        // loop resumes where the kernel stopped.
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

Logger::Logger() : Logger(std::string(kDefaultPrefix), FdSink(STDERR_FILENO), nullptr) {}

Logger::Logger(std::string prefix, Sink sink, const Clock* clock)
    : prefix_(std::move(prefix)), sink_(std::move(sink)), clock_(clock ? clock : &WallClock()) {}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t,
                               std::string_view msg) const {
  const std::string stamp = FormatLogTime(t);

  // Only one trailing newline is dropped: "two\n\n" keeps its second newline, which is then
  // written as "\n".
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line;
  // This size is only a first guess, since escapes make the line longer; the 2 covers the space
  // and the newline.
  line.reserve(prefix_.size() + stamp.size() + msg.size() + 2);
  line += prefix_;
  line += stamp;
  line += ' ';
  line += EscapeLogText(msg);
  line += '\n';
  return line;
}

void Logger::Print(std::string_view msg) {
  // The time is read and the line formatted before the lock is taken, so two lines can reach the
  // sink in a different order from their stamps.
  std::string line = FormatLine(clock_->Now(), msg);
  std::lock_guard lk(sink_mu_);
  // An empty Sink simply drops the line.
  if (sink_) sink_(line);
}

}  // namespace nv
