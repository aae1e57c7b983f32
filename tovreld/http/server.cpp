#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <set>
#include <stop_token>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "http/pace.hpp"
#include "http/strand.hpp"
#include "http/http2_io.hpp"
#include "http/websocket_io.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "tovreld::http";

using Clock = std::chrono::steady_clock;

// One served connection. Its read and write deadlines share one timer that is not re-armed per
// operation: setting a deadline only stores a time, and the timer, when it wakes, closes the
// connection if the deadline has passed or sleeps again until the deadline now set. Arming and
// cancelling a timer around every read and write (what beast::tcp_stream does) costs a timer
// queue update and a cancelled handler run per operation.
struct Connection {
  Connection(tcp::socket s, std::chrono::milliseconds shortest_timeout)
      : socket(std::move(s)), timer(socket.get_executor()), shortest(shortest_timeout) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // When the operation under way must be done; max while nothing is awaited of the peer.
  Clock::time_point deadline = Clock::time_point::max();
  // No deadline set later ends sooner than this after it is set: the timer's idle period.
  const std::chrono::milliseconds shortest;
  bool watching = false;
  bool busy = false;      // a request is being read past its head, handled or answered
  bool draining = false;  // the server is shutting down: no further request
  bool closed = false;
  // Set while the connection speaks HTTP/2: a shutdown goes through its GOAWAY instead.
  std::function<void()> on_drain;

  void expires_after(std::chrono::milliseconds timeout) {
    deadline = Clock::now() + timeout;
    // Only a deadline before the timer's wake-up needs the timer moved (the watcher re-arms).
    if (watching && deadline < timer.expiry()) timer.expires_at(deadline);
  }
  void expires_at(Clock::time_point when) {
    deadline = when;
    if (watching && deadline < timer.expiry()) timer.expires_at(deadline);
  }
  void expires_never() { deadline = Clock::time_point::max(); }

  // Starts the deadline watcher; it runs on the connection's strand until close() or unwatch().
  static void watch(const std::shared_ptr<Connection>& self) {
    self->watching = true;
    self->timer.expires_at(self->deadline == Clock::time_point::max() ? Clock::now() + self->shortest : self->deadline);
    self->timer.async_wait([self](const beast::error_code&) { on_timer(self); });
  }
  static void on_timer(const std::shared_ptr<Connection>& self) {
    if (self->closed || !self->watching) return;
    if (self->deadline <= Clock::now()) {
      // The peer did not finish in time: the operation under way completes with an error.
      self->close();
      return;
    }
    watch(self);
  }
  // The socket leaves the deadlines of this connection (HTTP/2 and WebSocket keep their own).
  void unwatch() {
    watching = false;
    timer.cancel();
  }
  // Stops the watcher (which holds the connection) however the serving coroutine ends, an
  // exception included.
  struct WatchScope {
    explicit WatchScope(const std::shared_ptr<Connection>& c) : conn(*c) { watch(c); }
    ~WatchScope() { conn.unwatch(); }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;
    Connection& conn;
  };

  void close() {
    if (closed) return;
    closed = true;
    unwatch();
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The most one write to the socket is given at once (what asio::async_write gives by default).
constexpr std::size_t kWriteStep = 64 * 1024;

// One write of a reply that keeps `pace`: each piece the socket takes moves the pace on, and
// once the pace is due the connection is closed and the write fails. The pace runs only while
// there is something to write; the time between writes (a stream waiting for its next event) is
// the daemon's, not the client's. It lives in the writing coroutine's frame and is awaited there:
//   PacedWrite paced(conn, pace);
//   auto [ec, n] = co_await asio::async_write(conn.socket, buffers, paced.condition(), kTuple);
//   if (!paced.finish(ec, n)) ...
// A coroutine of its own would cost a frame for every reply.
class PacedWrite {
 public:
  PacedWrite(Connection& conn, Pace& pace) : conn_(conn), pace_(pace) {
    pace_.resume(Clock::now());
    conn_.expires_at(pace_.due());
  }
  PacedWrite(const PacedWrite&) = delete;
  PacedWrite& operator=(const PacedWrite&) = delete;

  // The write's completion condition: called with what the write has taken so far.
  auto condition() {
    return [this](const beast::error_code& ec, std::size_t written) -> std::size_t {
      if (ec) return 0;
      if (written == counted_) return kWriteStep;  // the call before the first piece
      pace_.moved(written - counted_, Clock::now());
      counted_ = written;
      conn_.expires_at(pace_.due());
      return kWriteStep;
    };
  }
  // The write ended with `written` bytes taken; true when it took them all.
  bool finish(const beast::error_code& ec, std::size_t written) {
    const auto now = Clock::now();
    pace_.moved(written - counted_, now);
    pace_.pause(now);
    conn_.expires_never();
    return !ec;
  }

 private:
  Connection& conn_;
  Pace& pace_;
  std::size_t counted_ = 0;
};

// A paced write of a message Beast serializes (or only its head).
template <class Serializer>
asio::awaitable<bool> paced_write_message(Connection& conn, Serializer& sr, Pace& pace, bool head_only = false) {
  pace.resume(Clock::now());
  if (head_only) sr.split(true);
  beast::error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    conn.expires_at(pace.due());
    auto [wec, n] = co_await bhttp::async_write_some(conn.socket, sr, kTuple);
    ec = wec;
    pace.moved(n, Clock::now());
  }
  pace.pause(Clock::now());
  conn.expires_never();
  co_return !ec;
}

// Writes a streamed body's chunks under the pace of its reply: a reader that stops reading, or
// takes the stream slower than the minimum rate, is dropped instead of holding the stream's
// producer (and what it buffers).
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(Connection& conn, Pace& pace) : conn_(conn), pace_(pace) {}
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    // A named value, not a temporary: it must outlive every suspension of the write.
    const auto buffers = bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size()));
    PacedWrite paced(conn_, pace_);
    auto [ec, n] = co_await asio::async_write(conn_.socket, buffers, paced.condition(), kTuple);
    if (!paced.finish(ec, n)) failed_ = true;
    co_return !failed_;
  }
  void abort() override { failed_ = true; }
  // The client has gone or the producer gave up: the body must not be ended.
  bool failed() const { return failed_; }

 private:
  Connection& conn_;
  Pace& pace_;
  bool failed_ = false;
};

// Bytes of request bodies held at once, shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// A share of the budget that grows with what arrives, given back when the request is done.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(BodyBudget& budget) : budget_(&budget) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~BudgetShare() { release(); }

  // False when the budget has no room for `bytes` more.
  bool grow(std::size_t bytes) {
    if (budget_ == nullptr || !budget_->try_take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  void release() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
  }
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// A request body that takes its share of the budget as its bytes arrive, never for the length
// its head declares: a client that declares 10 MiB and sends nothing holds nothing, and the
// text is not reserved at the declared size either.
struct BudgetedBody {
  struct value_type {
    std::string text;
    BudgetShare share;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (!body_.share.grow(n)) {
        ec = make_error_code(beast::errc::not_enough_memory);
        return 0;
      }
      const std::size_t at = body_.text.size();
      body_.text.resize(at + n);
      asio::buffer_copy(asio::buffer(body_.text.data() + at, n), buffers);
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<BudgetedBody>;
using RequestMessage = bhttp::request<BudgetedBody>;

// The link of an HTTP/1.1 request to its connection while the handler runs. Once the handler
// asks whether its client is still there, the connection is watched: the client's resetting it
// (or the daemon's closing it) stops the token. Bytes the client sends meanwhile (a request of its
// own sent ahead) are kept for the next request, up to the head limit; past it the watch ends,
// since a client that sends that much has not gone.
//
// The end of the client's stream is not its leaving: HTTP/1.1 lets a client shut only its sending
// side after its request (`nc -N`, a script whose input has ended) and wait for the answer, and a
// client that closed its connection looks the same until something is written to it. So from
// then on the watch writes an interim answer, "100 Continue", which every HTTP/1.1 client reads
// past, at once and again every second: a client that only shut its sending side takes them and
// waits on, while the system of one that has closed its connection answers with a reset, which
// ends the watch. (An HTTP/1.0 client may not get one: it is found gone only when its answer
// cannot be written.)
class Http1Link final : public RequestLink {
 public:
  Http1Link(const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer, BudgetShare& share,
            bool interim_allowed)
      : conn_(conn), buffer_(buffer), share_(share), interim_allowed_(interim_allowed) {}
  Http1Link(const Http1Link&) = delete;
  Http1Link& operator=(const Http1Link&) = delete;
  // Past finish() only when the serving coroutine is torn down: the wait is left to its end.
  ~Http1Link() {
    if (watch_) {
      watch_->watching = false;
      watch_->asking.cancel();
    }
  }

  std::stop_token client_gone() override {
    if (!watch_) {
      watch_ = std::make_shared<Watch>(conn_, buffer_, interim_allowed_);
      asio::dispatch(conn_->socket.get_executor(), [watch = watch_] { watch->arm(); });
    }
    return watch_->gone.get_token();
  }
  void release_body() override { share_ = BudgetShare(); }

  // The handler has answered: the connection is the front end's again. True when the client has
  // gone meanwhile (its answer is not to be sent). On the connection's strand.
  bool finish() {
    if (!watch_) return false;
    const bool gone = watch_->gone.stop_requested();
    watch_->stop();
    watch_.reset();
    return gone;
  }

 private:
  // Runs on the connection's strand only; the shared state outlives a wait still queued.
  struct Watch : std::enable_shared_from_this<Watch> {
    static constexpr std::size_t kKeptAhead = 64 * 1024;
    static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    static constexpr std::chrono::seconds kAskEvery{1};
    Watch(std::shared_ptr<Connection> c, beast::flat_buffer& b, bool interim)
        : conn(std::move(c)), buffer(&b), interim_allowed(interim), asking(conn->socket.get_executor()) {}
    std::shared_ptr<Connection> conn;
    beast::flat_buffer* buffer;  // used only while `watching`
    const bool interim_allowed;
    asio::steady_timer asking;  // the next interim answer, once the client's stream has ended
    std::stop_source gone;
    bool watching = true;

    void arm() {
      if (!watching) return;
      if (conn->closed) {
        leave();
        return;
      }
      conn->socket.async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](const beast::error_code& ec) { self->readable(ec); });
    }
    void readable(const beast::error_code& ec) {
      if (!watching) return;
      // Cancelled while watching: the daemon closed the connection.
      if (ec) {
        leave();
        return;
      }
      for (;;) {
        const auto space = buffer->prepare(4096);
        const ssize_t n = ::recv(conn->socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
          buffer->commit(static_cast<std::size_t>(n));
          if (buffer->size() >= kKeptAhead) {
            watching = false;
            return;
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          arm();
          return;
        }
        if (n == 0 && !reset()) {
          // The end of the client's stream; the next read of the connection, once the answer
          // has gone out, sees it again.
          arm_error();
          if (interim_allowed) ask();
          return;
        }
        leave();  // reset, or an error of the connection: the client is gone
        return;
      }
    }
    // Past the end of the client's stream the socket stays readable for good: only an error (a
    // reset) is waited for.
    void arm_error() {
      conn->socket.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const beast::error_code& ec) {
        if (!self->watching) return;
        if (ec || self->reset()) {
          self->leave();
        } else {
          self->arm_error();
        }
      });
    }
    // Writes the interim answer when nothing else waits to go out before it (a client that has
    // not taken an earlier answer is not asked), then asks again after a while. A failed write
    // means the client has gone; one cut short leaves a connection that cannot carry the answer
    // whole, so it is closed.
    void ask() {
      if (!watching) return;
      const int fd = conn->socket.native_handle();
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) {
        const ssize_t n = ::send(fd, kInterim.data(), kInterim.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        const bool whole = n == static_cast<ssize_t>(kInterim.size());
        const bool held = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!whole && !held) {
          if (n >= 0) conn->close();
          leave();
          return;
        }
      }
      asking.expires_after(kAskEvery);
      asking.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        if (!ec) self->ask();
      });
    }
    // The connection was reset or failed: the kernel reports an error or the end of both sides.
    bool reset() const {
      pollfd p{conn->socket.native_handle(), 0, 0};
      if (::poll(&p, 1, 0) < 0) return false;
      return (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    void leave() {
      watching = false;
      asking.cancel();
      gone.request_stop();
    }
    void stop() {
      if (!watching) return;
      watching = false;
      asking.cancel();
      beast::error_code ignored;
      conn->socket.cancel(ignored);
    }
  };

  std::shared_ptr<Connection> conn_;
  beast::flat_buffer& buffer_;
  BudgetShare& share_;
  const bool interim_allowed_;
  std::shared_ptr<Watch> watch_;
};

bool out_of_budget(const beast::error_code& ec) { return ec == beast::errc::not_enough_memory; }

// What the front end answers by itself when a request cannot reach the router.
struct Refusal {
  unsigned status;
  std::string_view code;
  std::string_view message;
};

constexpr Refusal kMalformed{400, "bad_request", "Malformed HTTP request."};
constexpr Refusal kTargetTooLong{414, "bad_request", "Request target too long."};
constexpr Refusal kHeadTooLarge{431, "bad_request", "Request header fields too large."};
constexpr Refusal kBodyTooLarge{413, "content_too_large", kTooLargeMessage};
constexpr Refusal kTooManyConnections{503, "unavailable", "Too many open connections; try again shortly."};
constexpr Refusal kTooManyBodies{503, "unavailable", "Too many request bodies in transfer; try again shortly."};

bool is_parser_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The answer to a request head that could not be read, or nothing when the client went away or
// ran out of time (the connection just closes).
std::optional<Refusal> head_refusal(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit) {
    // Nothing of the head ended a line: the request line alone overran the limit.
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.find('\n') == std::string_view::npos ? kTargetTooLong : kHeadTooLarge;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (is_parser_error(ec)) return kMalformed;
  return std::nullopt;
}

// Headers whose handling Beast's message model owns (it edits the Connection tokens and the
// framing); a response that sets one is written through Beast.
bool has_framing_header(const Headers& headers) {
  for (const auto& entry : headers.entries()) {
    const std::string_view name = entry.first;
    if (iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
      return true;
    }
  }
  return false;
}

// The head of a response with a body of `length` bytes, byte for byte as Beast's serializer
// writes it for a message built from the same parts: the status line with Beast's reason
// phrase, the headers in order, a Connection header only where keep-alive differs from the
// version's default, then Content-Length.
void write_head(std::string& out, unsigned status, unsigned version, const Headers& headers, bool keep_alive,
                std::size_t length) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : headers.entries()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
  out += "\r\n\r\n";
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h, ServerLimits l)
      : executor(std::move(ex)),
        acceptor(executor),
        handler(std::move(h)),
        limits(l),
        budget(l.body_budget) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Handler handler;
  const ServerLimits limits;
  BodyBudget budget;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<Connection>> draining_set;
  bool draining = false;

  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
  }

  std::chrono::milliseconds shortest_timeout() const { return std::min(limits.head_timeout, limits.write_timeout); }

  // The pace of a reply that starts now.
  Pace reply_pace() const {
    Pace pace(limits.min_rate, limits.write_timeout);
    pace.restart(Clock::now());
    return pace;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto strand = new_strand(executor);
      tcp::socket socket(strand);
      auto [ec] = co_await acceptor.async_accept(socket, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Transient accept failures (too many open files, a reset before accept) must not end
        // the server: pause briefly and go on.
        asio::steady_timer t(executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket), shortest_timeout());
      bool admitted = false;
      {
        std::lock_guard lock(mutex);
        if (connections.size() < limits.max_connections) {
          connections.insert(conn);
          admitted = true;
        }
      }
      if (admitted) {
        asio::co_spawn(strand, run_connection(shared_from_this(), conn), asio::detached);
      } else {
        asio::co_spawn(strand, refuse_connection(shared_from_this(), conn), asio::detached);
      }
    }
  }

  // After refusing an oversized body, keep reading (and dropping) what the client still sends
  // for a bounded time, so it can finish sending and read our answer instead of a reset.
  static asio::awaitable<void> linger(Connection& conn) {
    beast::error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    conn.expires_after(std::chrono::seconds(5));
    while (total < 256u * 1024 * 1024) {
      auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
    conn.expires_never();
  }

  // Writes the front end's own answer (JSON error body, connection closed) at the pace of any
  // reply, then lingers so the client reads it instead of a reset.
  static asio::awaitable<void> refuse(const Impl& self, Connection& conn, const Refusal& refusal, unsigned version) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(refusal.status), version};
    Headers headers;
    headers.set("content-type", "application/json");
    add_security_headers(headers);
    if (refusal.status == 503) headers.set("retry-after", "1");
    for (const auto& [name, value] : headers.entries()) out.insert(name, value);
    out.body() = json::dump_compact(nested_error_body(refusal.code, std::string(refusal.message)));
    out.keep_alive(false);
    out.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{out};
    Pace pace = self.reply_pace();
    const bool written = co_await paced_write_message(conn, sr, pace);
    if (written) co_await linger(conn);
  }

  static asio::awaitable<void> refuse_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    const Connection::WatchScope watching(conn);
    co_await refuse(*self, *conn, kTooManyConnections, 11);
    conn->close();
  }

  // The body moves into the request: only the head of `msg` is used afterwards.
  static Request make_request(RequestMessage& msg, const tcp::endpoint& remote) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    if (q == std::string::npos) {
      req.path = req.target;
    } else {
      req.path = req.target.substr(0, q);
      req.query = req.target.substr(q + 1);
    }
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body().text);
    req.remote = remote;
    return req;
  }

  enum class Protocol { Http1, Http2, Gone };

  // Prior-knowledge HTTP/2 opens with a fixed preface; the first byte that differs from it
  // makes the connection HTTP/1. What was read stays in `buffer` for either parser.
  static asio::awaitable<Protocol> detect_http2(const Impl& self, Connection& conn, beast::flat_buffer& buffer) {
    conn.expires_after(self.limits.head_timeout);
    Protocol protocol = Protocol::Http1;
    for (;;) {
      const auto data = buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
      if (n == kHttp2Preface.size()) {
        protocol = Protocol::Http2;
        break;
      }
      auto [ec, got] = co_await conn.socket.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        // Nothing readable came: the HTTP/1 reader answers a partial head as it would anyway.
        protocol = buffer.size() == 0 ? Protocol::Gone : Protocol::Http1;
        break;
      }
      buffer.commit(got);
    }
    conn.expires_never();
    co_return protocol;
  }

  Http2Limits http2_limits() {
    Http2Limits l;
    l.handler_executor = executor;
    l.head_timeout = limits.head_timeout;
    l.write_timeout = limits.write_timeout;
    l.idle_timeout = limits.head_timeout;
    l.min_rate = limits.min_rate;
    l.rate_grace = limits.rate_grace;
    l.take_body_budget = [self = shared_from_this()](std::size_t bytes) { return self->budget.try_take(bytes); };
    l.give_body_budget = [self = shared_from_this()](std::size_t bytes) { self->budget.give(bytes); };
    // A quarter of the budget: one connection's uploads cannot take it all from the others.
    l.connection_body_share = limits.body_budget / 4;
    return l;
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    const Connection::WatchScope watching(conn);
    beast::flat_buffer buffer;
    tcp::endpoint remote;
    {
      beast::error_code ec;
      remote = conn->socket.remote_endpoint(ec);
    }
    const Protocol protocol = co_await detect_http2(*self, *conn, buffer);
    switch (protocol) {
      case Protocol::Http2:
        co_await serve_prior_knowledge_http2(*self, *conn, buffer);
        break;
      case Protocol::Gone:
        break;
      case Protocol::Http1: {
        const bool still_ours = co_await serve_http1(*self, conn, buffer, remote);
        if (!still_ours) co_return;
        break;
      }
    }
    conn->close();
    self->forget(conn);
  }

  // The connection opened with the HTTP/2 preface: the HTTP/2 session takes the socket (with
  // what was read of it) and keeps its own deadlines; a shutdown reaches it as a GOAWAY.
  static asio::awaitable<void> serve_prior_knowledge_http2(Impl& self, Connection& conn, beast::flat_buffer& buffer) {
    conn.busy = true;
    conn.unwatch();
    Http2Control control;
    conn.on_drain = [&control] {
      if (control.shutdown) control.shutdown();
    };
    const auto seen = buffer.data();
    std::string received(static_cast<const char*>(seen.data()), seen.size());
    buffer.consume(buffer.size());
    co_await serve_http2(conn.socket, std::move(received), self.handler, self.http2_limits(), control);
    conn.on_drain = nullptr;
  }

  // HTTP/1.x requests one after the other on a kept-alive connection, until the client or the
  // server ends it. False when a WebSocket session took the socket: the connection is then no
  // longer this server's to close.
  static asio::awaitable<bool> serve_http1(Impl& self, const std::shared_ptr<Connection>& conn,
                                           beast::flat_buffer& buffer, const tcp::endpoint& remote) {
    std::string reply_head;  // the response head, reused from request to request
    for (;;) {
      conn->busy = false;
      if (conn->draining || conn->closed) co_return true;
      RequestParser parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(kBodyLimit);
      const bool request_read = co_await read_request(self, *conn, buffer, parser);
      if (!request_read) co_return true;
      auto msg = parser.release();
      bool keep_alive = msg.keep_alive();
      const bool is_head = msg.method() == bhttp::verb::head;
      Request req = make_request(msg, remote);
      req.upgradable = msg.version() >= 11;
      const unsigned version = msg.version();
      Http1Link link(conn, buffer, msg.body().share, version >= 11);
      req.link = &link;
      Response res = co_await self.handler(req);
      // The handler has taken what it needs of the body: a client slow to take the reply, a
      // stream that runs for a long while and a WebSocket hold none of it, nor of the budget.
      std::string().swap(req.body);
      msg.body().share = BudgetShare();
      req.link = nullptr;
      // Nobody is left to answer.
      if (link.finish()) {
        // Said once, where it can be found: a client that left (not one the daemon cut off).
        if (!conn->closed) {
          log::info(kLogTarget, "the client went before its answer (its connection was reset); the request is given up",
                    {{"method", req.method}, {"path", req.path}});
        }
        co_return true;
      }
      if (res.websocket) {
        co_await hand_to_websocket(self, conn, std::move(msg), std::move(res));
        co_return false;
      }
      if (conn->draining) keep_alive = false;
      const bool written = co_await write_response(self, *conn, res, version, keep_alive, is_head, reply_head);
      if (!written) co_return true;
    }
  }

  // The interim 100 (Continue) answer, at the pace of any reply. A coroutine of its own: its
  // serializer would otherwise sit in the frame of every request's read.
  static asio::awaitable<bool> write_continue(const Impl& self, Connection& conn, unsigned version) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
    bhttp::response_serializer<bhttp::empty_body> sr{cont};
    Pace pace = self.reply_pace();
    co_return co_await paced_write_message(conn, sr, pace);
  }

  // Reads one request into `parser`: the head under the head deadline, the interim 100
  // (Continue) answer when the client waits for it, and the body at the minimum rate (it has no
  // deadline of its own: an upload that keeps the rate is not cut for its length), taking its
  // share of the body budget as it arrives. False when the connection must end here, after the
  // refusal the client is owed, if any.
  static asio::awaitable<bool> read_request(Impl& self, Connection& conn, beast::flat_buffer& buffer,
                                            RequestParser& parser) {
    conn.expires_after(self.limits.head_timeout);
    auto [hec, hn] = co_await bhttp::async_read_header(conn.socket, buffer, parser, kTuple);
    (void)hn;
    conn.expires_never();
    if (hec == bhttp::error::body_limit) {
      // A declared length beyond the limit is refused before the handler runs, and before the
      // client has sent it: no route can answer at length while the client is still sending.
      conn.busy = true;
      co_await refuse(self, conn, kBodyTooLarge, parser.get().version());
      co_return false;
    }
    if (hec) {
      if (auto refusal = head_refusal(hec, buffer)) {
        conn.busy = true;
        co_await refuse(self, conn, *refusal, 11);
      }
      co_return false;
    }
    conn.busy = true;
    auto& head = parser.get();
    head.body().share = BudgetShare(self.budget);
    if (auto expect = head[bhttp::field::expect]; iequals(expect, "100-continue")) {
      const bool continued = co_await write_continue(self, conn, head.version());
      if (!continued) co_return false;
    }
    Pace pace(self.limits.min_rate, self.limits.rate_grace);
    pace.restart(Clock::now());
    std::size_t received = 0;
    while (!parser.is_done()) {
      // Past the pace's deadline the watcher closes the socket and the read fails.
      conn.expires_at(pace.due());
      auto [bec, bn] = co_await bhttp::async_read_some(conn.socket, buffer, parser, kTuple);
      (void)bn;
      conn.expires_never();
      if (bec == bhttp::error::body_limit) {
        co_await refuse(self, conn, kBodyTooLarge, head.version());
        co_return false;
      }
      if (out_of_budget(bec)) {
        co_await refuse(self, conn, kTooManyBodies, head.version());
        co_return false;
      }
      if (bec) {
        if (is_parser_error(bec) && bec != bhttp::error::partial_message) {
          co_await refuse(self, conn, kMalformed, head.version());
        }
        co_return false;
      }
      pace.moved(head.body().text.size() - received, Clock::now());
      received = head.body().text.size();
    }
    co_return true;
  }

  // The connection now belongs to the WebSocket session: it leaves the served set (a shutdown
  // does not wait for it) and the connection here keeps only a closed socket.
  static asio::awaitable<void> hand_to_websocket(Impl& self, const std::shared_ptr<Connection>& conn,
                                                 RequestMessage msg, Response res) {
    tcp::socket socket = std::move(conn->socket);
    conn->unwatch();
    conn->closed = true;
    self.forget(conn);
    bhttp::request<bhttp::string_body> head(std::move(msg.base()));
    co_await run_websocket_h1(beast::tcp_stream(std::move(socket)), std::move(head), std::move(res.headers),
                              std::move(res.websocket), self.limits.write_timeout, self.limits.min_rate);
  }

  // Writes the answer to one request at the minimum rate (the reply's pace). False when the
  // connection ends after it: a write failed or fell behind, the stream gave up, or the
  // connection is not kept alive.
  static asio::awaitable<bool> write_response(const Impl& self, Connection& conn, Response& res, unsigned version,
                                              bool keep_alive, bool is_head, std::string& reply_head) {
    Pace pace = self.reply_pace();
    if (!res.stream && !has_framing_header(res.headers)) {
      // The common answer: the head is written by hand and goes out with the body in one write.
      write_head(reply_head, res.status, version, res.headers, keep_alive, res.body.size());
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(reply_head),
                                                      asio::buffer(res.body.data(), is_head ? 0 : res.body.size())};
      PacedWrite paced(conn, pace);
      auto [ec, n] = co_await asio::async_write(conn.socket, buffers, paced.condition(), kTuple);
      co_return paced.finish(ec, n) && keep_alive;
    }
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& [name, value] : res.headers.entries()) out.insert(name, value);
    out.keep_alive(keep_alive);
    bool written = false;
    if (res.stream) {
      written = co_await write_streamed(conn, out, res, is_head, pace);
    } else {
      written = co_await write_framed(conn, out, res, is_head, pace);
    }
    co_return written && keep_alive;
  }

  // A streamed body goes out in chunks, all of them at the reply's pace. A HEAD request gets the
  // head of the stream and nothing of its body.
  static asio::awaitable<bool> write_streamed(Connection& conn, bhttp::response<bhttp::string_body>& out,
                                              Response& res, bool is_head, Pace& pace) {
    out.chunked(true);
    bhttp::response_serializer<bhttp::string_body> sr{out};
    const bool head_written = co_await paced_write_message(conn, sr, pace, true);
    if (!head_written) co_return false;
    if (is_head) co_return true;
    ChunkWriter writer(conn, pace);
    try {
      co_await res.stream(writer);
    } catch (const std::exception& e) {
      // Cut off, and said so: never a body that ends as if whole, nor a connection left open.
      log::error(kLogTarget, "a streamed reply failed; it is cut off", {{"error", e.what()}});
      writer.abort();
    }
    if (writer.failed()) co_return false;
    const auto last = bhttp::make_chunk_last();
    PacedWrite paced(conn, pace);
    auto [ec, n] = co_await asio::async_write(conn.socket, last, paced.condition(), kTuple);
    co_return paced.finish(ec, n);
  }

  // A whole body whose response sets its own framing headers, written through Beast.
  static asio::awaitable<bool> write_framed(Connection& conn, bhttp::response<bhttp::string_body>& out, Response& res,
                                            bool is_head, Pace& pace) {
    const auto length = res.body.size();
    if (!res.headers.contains("content-length")) out.content_length(length);
    if (!is_head) out.body() = std::move(res.body);
    bhttp::response_serializer<bhttp::string_body> sr{out};
    co_return co_await paced_write_message(conn, sr, pace, is_head);
  }

};

Server::Server(asio::any_io_executor executor, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(handler), limits)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  beast::error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(128, ec);
  if (ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

asio::awaitable<std::expected<void, std::string>> Server::serve(asio::awaitable<void> shutdown) {
  auto impl = impl_;
  co_await (impl->accept_loop() || std::move(shutdown));
  {
    beast::error_code ec;
    impl->acceptor.close(ec);
  }
  // Drain: mark every connection; the idle ones (waiting for a request head) close now, the
  // busy ones close after their response.
  std::vector<std::shared_ptr<Connection>> snapshot;
  {
    std::lock_guard lock(impl->mutex);
    impl->draining = true;
    snapshot.assign(impl->connections.begin(), impl->connections.end());
  }
  for (auto& c : snapshot) {
    asio::post(c->socket.get_executor(), [c] {
      c->draining = true;
      if (c->on_drain) {
        c->on_drain();
      } else if (!c->busy) {
        c->close();
      }
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + impl->limits.drain_timeout;
  while (true) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Past the drain deadline: whatever still runs (a slow upload, a stream nobody reads)
        // is cut so the process can end.
        snapshot.assign(impl->connections.begin(), impl->connections.end());
        impl->connections.clear();
        for (auto& c : snapshot) asio::post(c->socket.get_executor(), [c] { c->close(); });
        break;
      }
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tovrel::http
