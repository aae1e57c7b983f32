#pragma once
// The HTTP exchanges with the sync relay: one blocking request with its time limits, the
// bearer credential, a JSON body, and a cap on the reply body. The relay is untrusted, so a
// reply never makes the daemon hold more than the cap. The transfers are the programs' one
// outgoing HTTP client's (tovrel-outgoing), shared by every relay request of the process so that
// its connections to the relay are kept; what is the relay's own here is the check of the key,
// the caps and the texts of its failures. Blocking calls run on a small pool of their own when a
// coroutine needs them (`run_off_workers`), never on the daemon's workers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel::outgoing {
struct Fault;
}

namespace tovrel::sync {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;  // every reply but a pull page (wire.hpp)

// How long an exchange may take. A total time-out answers quickly whatever the relay does (a
// probe); progress bounds let an exchange of any size finish over a slow link while one that
// stalls, or whose connection does not come up, still ends.
struct TransferLimits {
  std::chrono::milliseconds timeout{0};          // total time of the exchange; zero means none
  std::chrono::milliseconds connect_timeout{0};  // each connection; zero: libcurl's own
  // Fewer than `stall_rate` bytes a second, both ways together, for this long ends the exchange
  // as timed out; zero: never.
  std::chrono::seconds stall_timeout{0};
  std::size_t stall_rate = 1;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> bearer;     // sent as "Authorization: Bearer <bearer>"
  std::optional<std::string> json_body;  // sent with the content type application/json
  TransferLimits limits;
  // When set, the exchange also ends by then, whatever `limits` say; one that starts later
  // fails without sending anything.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The most of a reply body that is read; a reply whose status is not 2xx is read up to
  // kMaxReplyBytes at most, whatever this says.
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // When set, called on the exchange's thread about once a second while it is under way (head
  // or no head), with the body bytes received so far.
  std::function<void(std::size_t received)> tick;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // Set when the body could not be read whole (larger than the cap, or the transfer broke or
  // timed out after the head arrived); `body` is then empty.
  std::optional<std::string> body_error;
  // The transfer broke or timed out after the head arrived: the reply never completed. (A body
  // refused for its size did: the relay answered, only with more than is read.)
  bool incomplete = false;
  // The body was refused for its size (larger than the call's cap): `body_error` says so.
  bool too_large = false;
  // The bytes of the body that arrived, whether or not it arrived whole.
  std::size_t received = 0;
  // The reply came through a proxy that forwards plain http requests, and may be its own.
  bool through_proxy = false;
  // The reply's Date header as sent, when it had one: the relay's clock.
  std::optional<std::string> date{};
  // The body's length as the head announced it, when it did.
  std::optional<std::uint64_t> length{};
  // `incomplete`: the part of the body that arrived.
  std::string partial{};
};

struct HttpFailure {
  enum class Kind {
    Client,     // no HTTP client could be set up
    Transport,  // the request could not be sent, or no reply head arrived in time
  };
  Kind kind = Kind::Transport;
  std::string text;
  bool timed_out = false;  // the exchange ran out of its time while under way
  bool sent = false;       // the request had gone out: its connection came up
};

// The failure of a transfer that got no reply, as the relay's callers tell it.
HttpFailure failure_of(const outgoing::Fault& fault);

// Redirects are followed under the programs' one rule (tovrel-core/redirects.hpp): only within
// the relay's origin (or from http to https of its host), at most 10 times and within the
// call's time, with the credential; a 303 is fetched with GET. Any other redirect is a
// Transport failure that names where it pointed, and nothing is sent there: a relay must not
// be able to aim the daemon's requests at another service, the daemon's own API on loopback
// included. The call is taken whole, so that a body moved in goes out without a copy.
std::expected<HttpReply, HttpFailure> perform_http(HttpCall call);

// The pool on which blocking relay work runs for coroutines. The sync task has at most two
// exchanges under way (a push while a long pull page arrives); the third thread serves the
// status routes' probes meanwhile.
inline constexpr int kRelayThreads = 3;
boost::asio::thread_pool& relay_pool();

// Stops the relay exchanges under way (a transfer bounded only by its progress can last long),
// waits for the pool's work to end and drops what has not started. A pool thread still touches
// the awaiting coroutine's io_context after it hands the result over (it releases the work it
// held there), so this runs after that io_context's threads are joined and BEFORE it is
// destroyed; the pool takes no more work afterwards, and every exchange started afterwards is
// cancelled at once. Called once, at the end of the process.
void close_relay_pool();

// Runs `work()` on the relay pool and resumes the caller with its result.
template <class F>
auto run_off_workers(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Result>, "run_off_workers needs a result");
  co_return co_await boost::asio::co_spawn(
      relay_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace tovrel::sync
