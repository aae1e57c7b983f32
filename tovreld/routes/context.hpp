#pragma once
// The context routes: POST /context/assemble (scored, merged memories as two ready chat
// messages) and GET /context/stream (the newest memories as server-sent events).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "tovrel-core/async.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// ---- POST /context/assemble ----

struct AssembleRequest {
  std::string query;
  std::uint64_t token_budget = 8192;
  std::uint64_t max_tovrels = 12;
  std::uint64_t max_recent_turns = 5;  // read, not used
  std::optional<std::map<std::string, std::string>> priorities;  // read, not used
  std::vector<std::string> current_files;
  std::optional<std::string> current_error;
  bool use_vector = true;
};
std::expected<AssembleRequest, json::ParseError> read_assemble_request(const json::Value& value);

inline constexpr std::uint64_t kAssembleMaxTovrels = 200;

// The reply object (keys alphabetical at every level). Holds the store lock through its searches,
// ledger rows and token counter; the reply is put together after the lock is released.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> assemble_context(AppState state,
                                                                                 http::Headers headers,
                                                                                 AssembleRequest request);
boost::asio::awaitable<http::Response> assemble_context_route(AppState state, const http::Request& request);

// The "{:.2}" form of the system text's figures.
std::string two_decimals(double value);

// ---- GET /context/stream ----

struct StreamSettings {
  // Events queued ahead of the client, in number and in bytes (one event is always taken,
  // however large).
  std::size_t capacity = 64;
  std::size_t capacity_bytes = 1024 * 1024;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};  // idle time before ":\n\n"
  // Streams served at once; one more is answered 503 (each holds a queue and a page of rows
  // for as long as its client takes to read).
  std::size_t max_streams = 32;
};

inline constexpr std::uint64_t kStreamMaxLimit = 200;
// Memories read from the vault in one hold of the store lock for one stream: at most this many,
// and no further row once the page holds this much content (its first row is always read).
inline constexpr std::size_t kStreamPageRows = 16;
inline constexpr std::size_t kStreamPageBytes = 256 * 1024;

// The open streams of a route group, up to a maximum.
class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  explicit StreamSlots(std::size_t max) : max_(max) {}
  // A slot held until the returned handle goes, or nothing when every slot is taken.
  std::shared_ptr<void> take();
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

// The ready event texts between the task that lists the memories and the response body.
using EventQueue = async::BoundedQueue<std::string>;

// The wire texts of the three events.
std::string sse_memory_event(const Tovrel& memory, std::size_t index, std::string_view session_id);
std::string sse_done_event(std::size_t count, std::string_view session_id);
std::string sse_error_event(std::string_view error, std::string_view session_id);

// Lists the newest memories under the store lock, then reads them a page at a time under it
// (writing the "export" ledger rows of the events queued since the last page), and builds and
// queues their events with the lock released, waiting for room as the client reads. Then the
// "done" event (or one "error" event). Besides the queue, the task holds one page of rows and
// the event waiting for room.
boost::asio::awaitable<void> stream_context_task(std::string session_id, std::string client,
                                                 std::shared_ptr<SharedStore> store, std::shared_ptr<EventQueue> queue,
                                                 std::uint64_t limit);

boost::asio::awaitable<http::Response> stream_context(AppState state, const http::Request& request,
                                                      StreamSettings settings, std::shared_ptr<StreamSlots> slots);

// POST /context/assemble and GET /context/stream.
std::vector<http::Route> context_routes(const AppState& state, StreamSettings settings = {});

}  // namespace tovrel
