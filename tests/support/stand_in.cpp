/*
 * Runs a small HTTP/1.1 server on loopback whose replies come from a test's handler. One thread
 * accepts connections and gives each a thread of its own, which parses a request, records it,
 * calls the handler and writes the reply in the framing chosen, then goes on to the next request
 * on that connection. The request log and the list of threads are guarded by mutex_, but handlers
 * run outside it and possibly at the same time, so state they share needs its own lock. Waits for
 * data poll stopping_, which lets the destructor join every thread.
 */
#include "support/stand_in.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/socket_io.hpp"
#include "support/wait.hpp"

namespace standin {
namespace {

// Changes ASCII letters only, so header names compare the same whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Waits for readable data; false when stopping or the peer is gone.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed. A hang-up also counts as readable,
    // and the recv that follows then reports it.
    const int rc = ::poll(&p, 1, 50);
    if (rc > 0) return true;
    if (rc < 0) return false;
  }
  return false;
}

// Chunk sizes are written in hexadecimal: a piece of 255 bytes is announced as "ff".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// Gives the first match when a name is repeated; header_count tells whether there were more.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  const std::string wanted = lower(name);
  std::size_t count = 0;
  for (const auto& h : headers)
    if (lower(h.first) == wanted) ++count;
  return count;
}

Reply Reply::json(int status, std::string reason, std::string body) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers.emplace_back("Content-Type", "application/json");
  r.pieces.push_back(std::move(body));
  return r;
}

Reply Reply::chunked(int status, std::string reason, std::string content_type, std::vector<std::string> pieces) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces = std::move(pieces);
  r.framing = Framing::Chunked;
  return r;
}

std::unique_ptr<Server> Server::start(const std::string& host, std::uint16_t port, Handler handler) {
  const tovrel::test::Listening listening = tovrel::test::listen_loopback(port, host);
  if (listening.fd < 0) return nullptr;
  std::unique_ptr<Server> server(new Server());
  server->host_ = host;
  server->port_ = listening.port;
  server->listen_fd_ = listening.fd;
  server->handler_ = std::move(handler);
  // Started last, because the loop reads listen_fd_ and handler_ at once. The thread holds a plain
  // pointer, valid because the destructor joins it.
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

// The order matters: once the acceptor is joined, no connection can be added to the list. The
// threads are then joined without the lock, since one of them may need mutex_ to record its
// request. A handler still running holds up the destructor until it returns.
Server::~Server() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Server::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Returns a copy, so the caller can go through it while connections add more.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void Server::accept_loop() {
  while (wait_readable(listen_fd_, stopping_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off the kernel's gathering of small writes, so pieces sent apart are not held back to
    // be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // A finished thread stays in the list until the destructor joins it.
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void Server::serve_connection(int fd) {
  // Outlives a single request: bytes that arrive beyond one request's body are the start of the
  // next.
  std::string buffer;
  char chunk[16384];
  auto read_more = [&]() -> bool {
    if (!wait_readable(fd, stopping_)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  while (true) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) {
        ::close(fd);
        return;
      }
    Request request;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3
    // and 6, so two characters from 4 give "/a".
    const std::size_t sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The head was cut before its final CRLF, so the last header line has no line end and runs
      // to the end of the string.
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      // line_end has already moved on, so a line without a colon is skipped and the loop still
      // advances.
      if (colon == std::string::npos) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      request.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // Without a Content-Length the body is taken as empty, and whatever follows the head is read
    // as another request.
    const std::size_t length = request.header("content-length") ? std::stoul(*request.header("content-length")) : 0;
    while (buffer.size() < length)
      if (!read_more()) {
        ::close(fd);
        return;
      }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the handler runs, so a test that has seen the reply finds its request in
      // the log. The lock ends with this block, so the handler may call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    Reply reply = handler_(request);
    std::size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    switch (reply.framing) {
      case Reply::Framing::Length:
        // A cut reply announces 100 bytes more than it sends: pieces of 20 bytes in all declare
        // 120, and the close below leaves the client short.
        out += "Content-Length: " + std::to_string(total + (reply.cut ? 100 : 0)) + "\r\n";
        break;
      case Reply::Framing::Chunked: out += "Transfer-Encoding: chunked\r\n"; break;
      case Reply::Framing::UntilClose: out += "Connection: close\r\n"; break;
    }
    out += "\r\n";
    bool ok = tovrel::test::send_all(fd, out);
    for (std::size_t i = 0; ok && i < reply.pieces.size(); ++i) {
      // The pause falls between pieces, not before the first.
      if (i > 0 && reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
      const std::string& piece = reply.pieces[i];
      if (reply.framing == Reply::Framing::Chunked) {
        if (piece.empty()) continue;  // an empty chunk would end the body
        ok = tovrel::test::send_all(fd, hex(piece.size()) + "\r\n" + piece + "\r\n");
      } else {
        ok = tovrel::test::send_all(fd, piece);
      }
    }
    // Runs while the reply is still open to the client: the pieces are out, but the last chunk or
    // the close is yet to come.
    if (ok && reply.before_end) reply.before_end();
    // For UntilClose the close is what ends the body; for a cut reply it comes too early, and a
    // chunked one then lacks its last chunk.
    if (!ok || reply.cut || reply.framing == Reply::Framing::UntilClose) {
      ::close(fd);
      return;
    }
    if (reply.framing == Reply::Framing::Chunked && !tovrel::test::send_all(fd, "0\r\n\r\n")) {
      ::close(fd);
      return;
    }
  }
}

// Retries while the fixed port cannot be bound, for example when another server still holds it,
// and returns null if no attempt succeeds in time.
std::unique_ptr<Server> start_on_ollama_port(Handler handler) {
  std::unique_ptr<Server> server;
  tovrel::test::eventually(
      [&] {
        // The handler is copied into each attempt, so a failed one leaves it intact for the next.
        server = Server::start("127.0.0.1", 11434, handler);
        return server != nullptr;
      },
      std::chrono::seconds(5));
  return server;
}

}  // namespace standin

namespace {
// Requests to the stand-ins must go straight to loopback, never through a proxy from the
// environment.
const bool proxies_cleared = [] {
  // Runs during static initialisation, in programs that link this code. Both spellings are cleared
  // because clients differ in which one they read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return true;
}();
}  // namespace
