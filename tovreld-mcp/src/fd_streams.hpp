#pragma once
// Stream buffers over the process's standard file descriptors that remember why they failed,
// so that the bridge can name a read or write failure in its own words.
#include <array>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>

namespace tovrel::mcp {

// Implemented by stream buffers that can say what their last failure was.
class StreamFault {
 public:
  virtual ~StreamFault() = default;
  virtual std::optional<std::string> fault() const = 0;
  virtual void clear_fault() = 0;
};

// The fault text of a stream's buffer, or `fallback` when the buffer cannot say.
std::string stream_fault_text(const std::ios& stream, std::string_view fallback);
// True when the stream's buffer reports a fault.
bool stream_has_fault(const std::ios& stream);

// Reading: interrupted reads are repeated; a descriptor that is not open reads as end of input.
class FdInBuf final : public std::streambuf, public StreamFault {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}
  std::optional<std::string> fault() const override { return fault_; }
  void clear_fault() override { fault_.reset(); }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 65536> buffer_{};
  std::optional<std::string> fault_;
};

// Writing without a buffer of its own: every write reaches the descriptor at once, so a
// failure shows on the write that met it.
class FdOutBuf final : public std::streambuf, public StreamFault {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}
  std::optional<std::string> fault() const override { return fault_; }
  void clear_fault() override { fault_.reset(); }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  int fd_;
  std::optional<std::string> fault_;
};

}  // namespace tovrel::mcp
