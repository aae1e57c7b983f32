/*
 * Connects C++ streams to raw descriptors and keeps the system's reason for a failed read or
 * write. FdInBuf and FdOutBuf store that text, and the two free functions find it again through
 * the stream's rdbuf, whatever buffer type is installed there.
 */
#include "fd_streams.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace tovrel::mcp {

namespace {

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

std::string stream_fault_text(const std::ios& stream, std::string_view fallback) {
  if (const auto* source = dynamic_cast<const StreamFault*>(stream.rdbuf())) {
    if (auto text = source->fault()) return *text;
  }
  return std::string(fallback);
}

bool stream_has_fault(const std::ios& stream) {
  const auto* source = dynamic_cast<const StreamFault*>(stream.rdbuf());
  return source != nullptr && source->fault().has_value();
}

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    if (errno == EINTR) continue;
    // Failure and end of input both return eof; only the stored fault tells them apart.
    if (errno != EBADF) fault_ = os_error_text(errno);
    return traits_type::eof();
  }
}

std::streamsize FdOutBuf::xsputn(const char* data, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for a stale value.
    fault_ = os_error_text(n < 0 ? errno : EIO);
    break;
  }
  // A short count is what makes the ostream set its bad bit.
  return done;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

}  // namespace tovrel::mcp
