#include "sync/relay_http.hpp"

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <utility>

#include "tovrel-core/credentials.hpp"
#include "tovrel-core/version.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel::sync {
namespace {

std::string cap_text(std::size_t cap) {
  if (cap % (std::size_t{1} << 20) == 0) return std::to_string(cap >> 20) + " MiB";
  return std::to_string(cap) + " bytes";
}

// Stopped when the process ends (close_relay_pool): a transfer bounded only by its progress may
// run for a long time over a slow link, and the process must not wait for it.
std::stop_source& relay_stop() {
  static std::stop_source* const stop = new std::stop_source();
  return *stop;
}

// Every relay request of the process goes through this one client, whose idle transfers keep
// their connections to the relay open for the next request. It is never destroyed: a request
// may still run on the relay pool while the process ends.
const outgoing::Client& relay_transfers() {
  static const outgoing::Client* const client = new outgoing::Client();
  return *client;
}

outgoing::Request request_of(HttpCall&& call) {
  outgoing::Request request;
  request.method = std::move(call.method);
  request.url = std::move(call.url);
  if (call.bearer) request.authorization = "Bearer " + *call.bearer;
  if (call.json_body) {
    request.headers.emplace_back("Content-Type: application/json");
    request.body = std::move(call.json_body);
  }
  request.timeout = call.limits.timeout;
  request.connect_timeout = call.limits.connect_timeout;
  request.stall_timeout = call.limits.stall_timeout;
  request.stall_rate = call.limits.stall_rate;
  request.deadline = call.deadline;
  request.user_agent = "tovreld/" + std::string(kVersion);
  return request;
}

}  // namespace

HttpFailure failure_of(const outgoing::Fault& fault) {
  using Kind = outgoing::Fault::Kind;
  switch (fault.kind) {
    case Kind::Unavailable:  // libcurl cannot be loaded, or a transfer not set up: the reason
      return {HttpFailure::Kind::Client, fault.text};
    case Kind::Transport:
      return {HttpFailure::Kind::Transport, fault.reason(), fault.timed_out, fault.sent};
    case Kind::Unsendable:
      // The one credential of a relay request is the relay API key, which every command that
      // takes one refuses at entry; what is left is a key written into config.json by hand.
      return {HttpFailure::Kind::Transport, "sync.api_key in config.json " + std::string(kUnsendableCredentialText)};
    default:
      // A refused redirect names where it pointed; a request out of time says whether that was
      // before it was sent or while it followed a redirect.
      return {HttpFailure::Kind::Transport, fault.text};
  }
}

std::expected<HttpReply, HttpFailure> perform_http(HttpCall call) {
  // A refusal needs no more than a few words: whatever a success may hold, its body is read up
  // to kMaxReplyBytes.
  const outgoing::BodyCap cap{call.max_reply_bytes, std::min(call.max_reply_bytes, kMaxReplyBytes)};
  const std::function<void(std::size_t)> tick = std::move(call.tick);
  auto fetched = relay_transfers().fetch(request_of(std::move(call)), cap, relay_stop().get_token(), tick);
  if (!fetched) return std::unexpected(failure_of(fetched.error()));
  HttpReply reply;
  reply.status = fetched->status;
  reply.through_proxy = fetched->through_proxy;
  reply.date = std::move(fetched->date);
  reply.received = fetched->received;
  reply.length = fetched->content_length;
  if (fetched->too_large) {
    reply.body_error = "reply body larger than " + cap_text(*fetched->too_large);
    reply.too_large = true;
  } else if (fetched->cut_off) {
    reply.body_error = "reading the reply body failed: " + fetched->cut_off->reason();
    reply.incomplete = true;
    reply.partial = std::move(fetched->partial);
  } else {
    reply.body = std::move(fetched->body);
  }
  return reply;
}

namespace {

// A pool that can be emptied before the process ends (see close_relay_pool): what is still
// queued holds work on the caller's io_context, so it must go while that io_context lives.
class RelayPool final : public boost::asio::thread_pool {
 public:
  using boost::asio::thread_pool::thread_pool;

  void close() {
    stop();
    join();
    shutdown();  // destroys the work that never started
  }
};

// Set once the pool exists: a process that never spoke to the relay has nothing to close and
// starts no threads at its end to do so.
std::atomic<RelayPool*> g_relay_pool{nullptr};

RelayPool& the_relay_pool() {
  static RelayPool pool(kRelayThreads);
  g_relay_pool.store(&pool, std::memory_order_release);
  return pool;
}

}  // namespace

boost::asio::thread_pool& relay_pool() { return the_relay_pool(); }

void close_relay_pool() {
  relay_stop().request_stop();
  if (RelayPool* pool = g_relay_pool.load(std::memory_order_acquire)) pool->close();
}

}  // namespace tovrel::sync
