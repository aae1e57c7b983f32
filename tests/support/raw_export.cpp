/*
 * Sends one export request over its own loopback socket and keeps the raw reply, head and framing
 * included, in received_. The reading methods append to that string, and status, header, whole and
 * document parse it afresh on each call, so their answers follow what has arrived so far. Nothing
 * is read until a test asks, and document() needs the reply's head to be there first.
 */
#include "support/raw_export.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "support/daemon.hpp"

namespace tovrel::test {

// Each turn needs the size line, the data and the CRLF after it; a chunk short of that is left
// out. "5\r\nhello\r\n0\r\n\r\n" gives size 5 with line_end 1, so 10 bytes are dropped and the
// zero size then ends the loop.
std::string dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0 || body.size() < line_end + 2 + size + 2) break;
    out.append(body.substr(line_end + 2, size));
    body.remove_prefix(line_end + 2 + size + 2);
  }
  return out;
}

RawExport::RawExport(std::uint16_t port, const std::string& body) {
  fd_ = connect_loopback(port, 4096);
  sent_ = fd_ >= 0 && send_all(fd_,
                               "POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

RawExport::~RawExport() { leave(); }

// Setting fd_ to -1 lets the destructor call this again without effect and makes later reads
// report Closed; what was received stays readable.
void RawExport::leave() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ReadEnd RawExport::read(std::size_t rate, std::chrono::milliseconds duration, const std::function<bool()>& done) {
  if (fd_ < 0) return ReadEnd::Closed;
  // The text argument is ignored because read_paced appends to received_ itself, so `done` sees
  // new bytes through this object's methods.
  return read_paced(fd_, received_, rate, duration, [&](const std::string&) { return done(); });
}

ReadEnd RawExport::read_to_end(std::size_t rate, std::chrono::milliseconds timeout) {
  return read(rate, timeout, [this] { return whole(); });
}

void RawExport::take_arrived() {
  char buf[64 * 1024];
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Nothing waiting, a closed peer and an error all end the loop alike.
    if (n <= 0) return;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

int RawExport::status() const { return raw_status(received_); }

std::string RawExport::header(std::string_view name) const {
  const auto end = head_end();
  if (end == std::string::npos) return {};
  std::string head = received_.substr(0, end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading CRLF ties the name to the start of a line, so "type" does not match inside
  // "Content-Type".
  std::string wanted = "\r\n" + std::string(name) + ":";
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find(wanted);
  if (at == std::string::npos) return {};
  const auto value = head.find_first_not_of(' ', at + wanted.size());
  // Starts past the CRLF that was matched before the name, or the search would find that one
  // again.
  const auto line_end = head.find("\r\n", at + 2);
  return head.substr(value, line_end == std::string::npos ? std::string::npos : line_end - value);
}

bool RawExport::whole() const {
  const auto end = head_end();
  if (end == std::string::npos) return false;
  // The connection may stay open after the reply, so the end is judged from the bytes: the last
  // chunk for a 200, a body that parses as JSON for other statuses.
  if (status() == 200) return received_.ends_with("\r\n0\r\n\r\n");
  return nlohmann::json::accept(received_.substr(end + 4));
}

nlohmann::json RawExport::document() const {
  return nlohmann::json::parse(dechunk(std::string_view(received_).substr(head_end() + 4)), nullptr, false);
}

}  // namespace tovrel::test
