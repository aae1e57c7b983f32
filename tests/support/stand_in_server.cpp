/*
 * Serves canned HTTP/1.1 replies on loopback so a test can see what a client sent. One thread
 * accepts connections and starts a worker for each; a worker takes requests off its connection one
 * after another, records each, picks a reply by route or falls back to the general one, and sends
 * it. The setters, the workers and the request list share one mutex, so a new reply applies to
 * requests looked up after it was set. Shutdown relies on a flag, a pipe that wakes pollers, and a
 * shutdown of the open sockets.
 */
#include "support/stand_in_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "support/socket_io.hpp"

namespace tovrel::test {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7F can give.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  // Blank text ends here, since substr from npos would throw.
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    // The status line still gets a phrase for a code not listed: 202 goes out as "HTTP/1.1 202
    // Status".
    default: return "Status";
  }
}

}  // namespace

StandInServer::StandInServer() {
  const Listening listening = listen_loopback();
  if (listening.fd < 0) throw std::runtime_error("cannot listen on loopback");
  listen_fd_ = listening.fd;
  port_ = listening.port;
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because accept_loop uses the listening descriptor and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StandInServer::~StandInServer() {
  // Set before the byte is written, so a thread woken by the pipe already finds the flag up.
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and one write wakes the acceptor and every
  // worker waiting out a delay.
  const char byte = 'x';
  (void)!::write(wake_pipe_[1], &byte, 1);
  // Joined before the workers: from here on nothing adds to workers_ or open_fds_, so the join
  // loop below can walk workers_ without the lock.
  acceptor_.join();
  {
    // The lock must be released before the joins, because each worker takes it in Closer on its
    // way out. The shutdown makes a blocked recv return, which ends that worker.
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string StandInServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInServer::set_reply(CannedReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void StandInServer::set_reply(int status, std::string body) {
  CannedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  set_reply(std::move(reply));
}

void StandInServer::set_route(const std::string& method, const std::string& target, int status, std::string body) {
  CannedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  set_route(method, target, std::move(reply));
}

void StandInServer::set_route(const std::string& method, const std::string& target, CannedReply reply) {
  std::lock_guard lock(mutex_);
  // The target is matched as it stands in the request line, query string included; setting the
  // same pair again replaces its reply.
  routes_[method + " " + target] = std::move(reply);
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StandInServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void StandInServer::accept_loop() {
  int connections = 0;
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a connection arriving together with the stop is not
    // accepted.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so the descriptor is listed before Closer can try to remove
    // it.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    const int connection = ++connections;
    workers_.emplace_back([this, fd, connection] { serve_connection(fd, connection); });
  }
}

void StandInServer::serve_connection(int fd, int connection) {
  // Runs on every way out of the function. Removing and closing under one lock keeps the
  // destructor from shutting down a descriptor number that was already closed and perhaps reused.
  struct Closer {
    StandInServer* self;
    int fd;
    ~Closer() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->open_fds_, fd);
      ::close(fd);
    }
  } closer{this, fd};
  std::string buffer;
  char chunk[16384];
  const auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (!stopping_) {
    std::size_t head_end;
    // The buffer is searched before reading, since an earlier recv may have brought in the next
    // request too.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    RecordedRequest request;
    request.connection = connection;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // For "POST /memories HTTP/1.1" the spaces are at 4 and 14, so the target is the 9 characters
    // from 5.
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The head was cut before its blank line, so the last header has no line end: it takes the
      // rest and ends the loop.
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    std::size_t body_length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      body_length = std::stoul(it->second);
    }
    while (buffer.size() < body_length) {
      if (!fill()) return;
    }
    request.body = buffer.substr(0, body_length);
    buffer.erase(0, body_length);

    CannedReply reply;
    {
      // Recorded before the delay, so a test can see the request while its reply is pending. The
      // reply is a copy: changing it during the delay does not affect this answer, and the lock is
      // not held while waiting or sending.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      const auto route = routes_.find(request.method + " " + request.target);
      reply = route != routes_.end() ? route->second : reply_;
    }
    if (reply.delay.count() > 0) {
      // The wake pipe turns readable when the server stops: no delay outlives the server.
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      // Zero means the full delay passed; anything else drops the connection without a reply.
      if (::poll(&wake, 1, static_cast<int>(reply.delay.count())) != 0) return;
    }
    if (reply.fault == CannedReply::Fault::CloseBeforeReply) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    std::string head_out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    head_out += "Content-Type: " + reply.content_type + "\r\n";
    if (!reply.location.empty()) head_out += "Location: " + reply.location + "\r\n";
    // With BreakBody, a 2-byte "{}" is announced as 102 bytes, so the client is still expecting
    // 100 when the connection ends.
    const std::size_t announced = reply.body.size() + (reply.fault == CannedReply::Fault::BreakBody ? 100 : 0);
    head_out += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    if (!send_all(fd, head_out + reply.body)) return;
    if (reply.fault == CannedReply::Fault::BreakBody) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace tovrel::test
