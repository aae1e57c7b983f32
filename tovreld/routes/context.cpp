#include "routes/context.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "routes/memory_json.hpp"
#include "routes/retrieval.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"
#include "tovrel-format/tombstones.hpp"
#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "http/query.hpp"
#include "routes/store_errors.hpp"
#include "state/pending_embedding.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tovreld::routes::context";

// An id that holds a line break or NUL would end the "id:" field early and let the rest of
// the id forge fields of its own.
bool safe_id_field(std::string_view id) { return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string sse_event(std::string_view name, const std::string* id, const nlohmann::json& data) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  if (id != nullptr && safe_id_field(*id)) {
    out += "id: ";
    out += *id;
    out += '\n';
  }
  out += "data: ";
  out += json::dump_compact(data);
  out += "\n\n";
  return out;
}

// Drains the queue into the response body; a keep-alive comment after each idle spell.
asio::awaitable<void> pump_events(std::shared_ptr<EventQueue> queue, http::BodyWriter& writer,
                                  std::chrono::milliseconds keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string event;
  for (;;) {
    const EventQueue::Pop popped = queue->try_pop(event);
    if (popped == EventQueue::Pop::Item) {
      const bool written = co_await writer.write(event);
      if (!written) break;
      continue;
    }
    if (popped == EventQueue::Pop::Finished) break;
    timer.expires_after(keep_alive);
    bool readable = false;
    try {
      auto which = co_await (queue->wait_readable() || timer.async_wait(asio::use_awaitable));
      readable = which.index() == 0;
    } catch (const std::exception&) {
      break;
    }
    if (!readable) {
      const bool written = co_await writer.write(":\n\n");
      if (!written) break;
    }
  }
  queue->close_consumer();
}

// Owned by the response's body function: when the response goes away unsent, the producer is
// told so instead of waiting on a full queue for ever.
class ConsumerCloser {
 public:
  explicit ConsumerCloser(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  ConsumerCloser(const ConsumerCloser&) = delete;
  ConsumerCloser& operator=(const ConsumerCloser&) = delete;
  ~ConsumerCloser() { queue_->close_consumer(); }

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace

// ---- POST /context/assemble ----------------------------------------------------------

namespace {

// Scores of the four dimensions.
constexpr double kRetrievedBonus = 0.3;
constexpr double kFileScore = 2.0;
constexpr double kErrorScore = 2.5;
constexpr double kVectorWeight = 1.5;
constexpr std::uint64_t kFileTagLimit = 20;
constexpr std::uint64_t kErrorTagLimit = 10;
constexpr std::uint64_t kVectorLimit = 20;
// Files of a request that are looked up (one tag search each).
constexpr std::size_t kMaxContextFiles = 64;

constexpr VectorWarnings kVectorWarnings{kTarget, "Embedding generation in context/assemble failed: ",
                                         "Vector search in context/assemble failed: "};

std::expected<std::map<std::string, std::string>, json::ParseError> read_text_map(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected(json::error_at(v, "invalid type: " + std::string(json::type_name_of(v)) + ", expected a map"));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, member] : v.members) {
    auto text = json::read_string(member);
    if (!text) return std::unexpected(text.error());
    out[name] = std::move(*text);
  }
  return out;
}

}  // namespace

std::expected<AssembleRequest, json::ParseError> read_assemble_request(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "AssembleRequest",
                                         {"query", "token_budget", "max_tovrels", "max_recent_turns", "priorities",
                                          "current_files", "current_error", "use_vector"});
  if (!fields) return std::unexpected(fields.error());
  AssembleRequest r;
  auto query = json::read_required(value, *fields, 0, "query", json::read_string);
  if (!query) return std::unexpected(query.error());
  r.query = std::move(*query);
  TOVREL_TRY(json::read_given(*fields, 1, r.token_budget, json::read_u64));
  TOVREL_TRY(json::read_given(*fields, 2, r.max_tovrels, json::read_u64));
  TOVREL_TRY(json::read_given(*fields, 3, r.max_recent_turns, json::read_u64));
  TOVREL_TRY(json::read_optional(*fields, 4, r.priorities, read_text_map));
  TOVREL_TRY(json::read_given(*fields, 5, r.current_files, json::read_string_list));
  TOVREL_TRY(json::read_optional(*fields, 6, r.current_error, json::read_string));
  TOVREL_TRY(json::read_given(*fields, 7, r.use_vector, json::read_bool));
  return r;
}

std::string two_decimals(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", value);
}

namespace {

// Content: the full-text hits of the query, each scored by its strength and rank, and a bonus
// for a memory that was ever retrieved.
asio::awaitable<StoreResult<void>> add_content_hits(TovrelStore& store, const std::string& query, std::uint64_t max,
                                                    HitMap& map) {
  auto found = co_await store.with_connection_async(
      [&](sql::Connection& c) { return search_tovrels(c, query, max, QuarantineFilter::Any); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  for (std::size_t i = 0; i < found->size(); ++i) {
    Tovrel& memory = (*found)[i];
    double score = (memory.last_retrieved ? kRetrievedBonus : 0.0) + memory.strength;
    score += 0.5 / static_cast<double>(i + 1);
    add_or_insert(map, std::move(memory), score);
  }
  co_return StoreResult<void>{};
}

// The memories carrying `tag`, each adding `score`.
asio::awaitable<StoreResult<void>> add_tagged_hits(TovrelStore& store, std::string tag, std::uint64_t limit,
                                                   double score, HitMap& map) {
  const std::vector<std::string> tags{std::move(tag)};
  auto tagged = co_await store.with_connection_async(
      [&](sql::Connection& c) { return list_filtered(c, tags, limit, QuarantineFilter::Any); });
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  for (Tovrel& memory : *tagged) add_or_insert(map, std::move(memory), score);
  co_return StoreResult<void>{};
}

// File-aware: one tag search per listed file, duplicates included. Each file costs a search
// under the store lock, so only the first files of a long list are looked up.
asio::awaitable<StoreResult<void>> add_file_hits(TovrelStore& store, const std::vector<std::string>& files,
                                                 std::uint64_t max, HitMap& map) {
  const std::size_t looked_up = std::min(files.size(), kMaxContextFiles);
  for (const std::string& file : std::span(files).first(looked_up)) {
    auto added = co_await add_tagged_hits(store, "file:" + file, std::min(max, kFileTagLimit), kFileScore, map);
    if (!added) co_return added;
  }
  co_return StoreResult<void>{};
}

// Error-aware: the memories tagged for the current error.
asio::awaitable<StoreResult<void>> add_error_hits(TovrelStore& store, const std::optional<std::string>& error,
                                                  std::uint64_t max, HitMap& map) {
  if (!error) co_return StoreResult<void>{};
  co_return co_await add_tagged_hits(store, "error:" + *error, std::min(max, kErrorTagLimit), kErrorScore, map);
}

// One "export" ledger row per memory the context delivers.
asio::awaitable<void> record_context_deliveries(TovrelStore& store, const http::Headers& headers,
                                                const std::vector<ScoredHit>& kept) {
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const ScoredHit& hit : kept) ids.push_back(hit.memory.id);
  co_await record_deliveries(store, headers, AccessOp::Export, ids);
}

// The dimensions a request used: content always, the others when it gave files, an error, or
// the vector search ran.
struct Dimensions {
  bool file_aware = false;
  bool error_aware = false;
  bool vector = false;

  // "content, file-aware, error-aware, vector", each that applies.
  std::string names() const {
    std::string out = "content";
    if (file_aware) out += ", file-aware";
    if (error_aware) out += ", error-aware";
    if (vector) out += ", vector";
    return out;
  }
  nlohmann::json to_json() const {
    nlohmann::json dims = nlohmann::json::object();
    dims["content"] = true;
    dims["error_aware"] = error_aware;
    dims["file_aware"] = file_aware;
    dims["vector"] = vector;
    return dims;
  }
};

// The system message in pieces: its opening lines, then per kept memory the label that its
// content follows on its line. Lines are joined by a blank line. Its size is known from the
// pieces, so the token counter can be written under the store lock and the text itself (every
// kept memory's whole content) put together once the lock is released.
struct SystemText {
  std::vector<std::string> opening;
  std::vector<std::string> labels;  // one per kept memory, in order

  std::size_t size(const std::vector<ScoredHit>& kept) const {
    std::size_t bytes = 0;
    for (const std::string& line : opening) bytes += line.size();
    for (std::size_t k = 0; k < labels.size(); ++k) bytes += labels[k].size() + kept[k].memory.content.size();
    const std::size_t lines = opening.size() + labels.size();
    return lines == 0 ? 0 : bytes + 2 * (lines - 1);
  }

  std::string join(const std::vector<ScoredHit>& kept) const {
    std::string out;
    out.reserve(size(kept));
    for (const std::string& line : opening) {
      if (!out.empty()) out += "\n\n";
      out += line;
    }
    for (std::size_t k = 0; k < labels.size(); ++k) {
      if (!out.empty()) out += "\n\n";
      out += labels[k];
      out += kept[k].memory.content;
    }
    return out;
  }
};

SystemText system_text_pieces(const std::vector<ScoredHit>& kept, const Dimensions& dimensions) {
  SystemText text;
  text.opening = {"You are an AI assistant with access to an encrypted memory vault.",
                  fmt::format("{} relevant memories loaded.", kept.size()),
                  "Use these memories to inform your responses. Mark memory-sourced info with [mem].",
                  "Retrieval dimensions: " + dimensions.names()};
  text.labels.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const ScoredHit& hit = kept[k];
    text.labels.push_back(fmt::format("[Memory {} | {} | strength={} | rel={}] ", k + 1, layer_text(hit.memory.layer),
                                      two_decimals(hit.memory.strength), two_decimals(hit.score)));
  }
  return text;
}

// Adds the context's estimated tokens to the "context_tokens" counter. A failure is ignored,
// and the write commits unsynced, like the ledger rows.
asio::awaitable<void> count_context_tokens(TovrelStore& store, std::uint64_t tokens) {
  (void)co_await store.with_connection_async([&](sql::Connection& c) {
    auto unsynced = UnsyncedCommits::begin(c);
    return add_to_app_metric(c, "context_tokens", static_cast<std::int64_t>(tokens));
  });
}

nlohmann::json message(std::string content, std::string_view role) {
  nlohmann::json m = nlohmann::json::object();
  m["content"] = std::move(content);
  m["role"] = role;
  m["token_count"] = nullptr;
  return m;
}

// What the reply reports besides the two messages.
struct ContextFigures {
  Dimensions dimensions;
  std::uint64_t took_ms = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t retrieved = 0;
};

nlohmann::json context_reply(const AppState& state, const AssembleRequest& request, std::string system_text,
                             const ContextFigures& figures) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["budget"] = request.token_budget;
  metadata["dimensions"] = figures.dimensions.to_json();
  metadata["retrieval_took_ms"] = figures.took_ms;
  metadata["total_tokens"] = figures.total_tokens;
  metadata["tovrels_retrieved"] = figures.retrieved;
  nlohmann::json reply = nlohmann::json::object();
  reply["messages"] = nlohmann::json::array({message(std::move(system_text), "system"), message(request.query, "user")});
  reply["metadata"] = std::move(metadata);
  reply["vault_id"] = state.sync_keys ? nlohmann::json(state.sync_keys->vault_id) : nlohmann::json(nullptr);
  return reply;
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, ApiError>> assemble_context(AppState state, http::Headers headers,
                                                                          AssembleRequest request) {
  const auto started = std::chrono::steady_clock::now();
  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;
  const std::uint64_t max = std::min(request.max_tovrels, kAssembleMaxTovrels);

  // The query's embedding needs nothing from the searches below: it runs on the embedding pool
  // meanwhile and is collected for the vector dimension.
  std::optional<PendingEmbedding> embedding;
  if (request.use_vector && state.embedder) embedding.emplace(state.embedder, request.query);

  HitMap map;
  auto read = co_await add_content_hits(store, request.query, max, map);
  if (read) read = co_await add_file_hits(store, request.current_files, max, map);
  if (read) read = co_await add_error_hits(store, request.current_error, max, map);
  if (!read) co_return std::unexpected(api_error_from_db(std::move(read.error())));
  ContextFigures figures;
  figures.dimensions.file_aware = !request.current_files.empty();
  figures.dimensions.error_aware = request.current_error.has_value();
  if (embedding) {
    figures.dimensions.vector =
        co_await add_nearest_hits(store, *embedding, std::min(max, kVectorLimit), kVectorWeight, map, kVectorWarnings);
  }

  std::vector<ScoredHit> kept = take_ranked(map, max);
  co_await record_context_deliveries(store, headers, kept);
  const SystemText text = system_text_pieces(kept, figures.dimensions);
  figures.total_tokens = text.size(kept) / 4 + request.query.size() / 4;
  co_await count_context_tokens(store, figures.total_tokens);
  figures.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  figures.retrieved = kept.size();
  guard.unlock();

  co_return context_reply(state, request, text.join(kept), figures);
}

asio::awaitable<http::Response> assemble_context_route(AppState state, const http::Request& request) {
  auto read = read_json_body<AssembleRequest>(request, read_assemble_request);
  if (!read) co_return to_response(read.error());
  http::Headers headers = request.headers;
  auto result = co_await assemble_context(std::move(state), std::move(headers), std::move(*read));
  if (!result) co_return to_response(result.error());
  co_return json_reply(*result);
}

// ---- GET /context/stream -----------------------------------------------------------------

std::string sse_memory_event(const Tovrel& memory, std::size_t index, std::string_view session_id) {
  nlohmann::json data = nlohmann::json::object();
  data["content"] = memory.content;
  data["created_at"] = format_store_time(memory.created_at);
  data["id"] = memory.id;
  data["index"] = static_cast<std::uint64_t>(index);
  data["layer"] = layer_text(memory.layer);
  data["session_id"] = session_id;
  data["strength"] = memory.strength;
  data["tags"] = memory.tags;
  data["valence"] = memory.valence;
  return sse_event("memory", &memory.id, data);
}

std::string sse_done_event(std::size_t count, std::string_view session_id) {
  nlohmann::json data = nlohmann::json::object();
  data["count"] = static_cast<std::uint64_t>(count);
  data["session_id"] = session_id;
  return sse_event("done", nullptr, data);
}

std::string sse_error_event(std::string_view error, std::string_view session_id) {
  nlohmann::json data = nlohmann::json::object();
  data["error"] = error;
  data["session_id"] = session_id;
  return sse_event("error", nullptr, data);
}

asio::awaitable<void> stream_context_task(std::string session_id, std::string client,
                                          std::shared_ptr<SharedStore> store, std::shared_ptr<EventQueue> queue,
                                          std::uint64_t limit) {
  auto fail = [&](const StoreError& error) -> asio::awaitable<void> {
    (void)co_await queue->push(sse_error_event("Failed to read vault: " + error.to_string(), session_id));
    queue->finish();
  };
  // The ids are listed once, then the memories are read a page at a time under the store lock,
  // and their events are built and queued with the lock released: a slow client, or a memory
  // whose event takes a while to write, never holds up the store. A page stops at a few rows or
  // after kStreamPageBytes of content, so what a stream holds besides its queue is a page of
  // rows and the one event waiting for room.
  std::vector<std::string> ids;
  {
    SharedStore::Guard guard = co_await store->lock();
    auto listed = co_await guard->with_connection_async([&](sql::Connection& c) { return list_recent_ids(c, limit); });
    guard.unlock();
    if (!listed) {
      co_await fail(listed.error());
      co_return;
    }
    ids = std::move(*listed);
  }
  std::size_t sent = 0;  // events queued
  std::size_t next = 0;  // the next id to read
  // Each memory queued leaves its row in the access ledger, written with the next hold of the
  // store (or the last one).
  std::vector<AccessEvent> delivered;
  auto record_delivered = [&](TovrelStore& vault) -> asio::awaitable<void> {
    if (delivered.empty()) co_return;
    (void)co_await vault.with_connection_async([&](sql::Connection& c) { return record_access_events(c, delivered); });
    delivered.clear();
  };
  bool gone = false;
  while (!gone && next < ids.size()) {
    std::vector<Tovrel> page;
    StoreResult<void> read;
    {
      SharedStore::Guard guard = co_await store->lock();
      co_await record_delivered(*guard);
      read = co_await guard->with_connection_async([&](sql::Connection& c) -> StoreResult<void> {
        std::size_t bytes = 0;
        while (next < ids.size() && page.size() < kStreamPageRows && bytes < kStreamPageBytes) {
          auto row = tovrels_by_ids(c, std::span<const std::string>(ids).subspan(next, 1));
          if (!row) return std::unexpected(std::move(row.error()));
          ++next;
          if (row->empty()) continue;  // deleted since it was listed
          bytes += row->front().content.size();
          page.push_back(std::move(row->front()));
        }
        return {};
      });
    }
    if (!read) {
      co_await fail(read.error());
      co_return;
    }
    for (Tovrel& memory : page) {
      const bool pushed = co_await queue->push(sse_memory_event(memory, sent, session_id));
      if (!pushed) {  // the client is gone
        gone = true;
        break;
      }
      ++sent;
      delivered.push_back(AccessEvent{std::move(memory.id), client, AccessOp::Export, std::nullopt});
      memory = Tovrel{};
    }
  }
  if (!delivered.empty()) {
    SharedStore::Guard guard = co_await store->lock();
    co_await record_delivered(*guard);
  }
  if (!gone) (void)co_await queue->push(sse_done_event(sent, session_id));
  queue->finish();
}

std::shared_ptr<void> StreamSlots::take() {
  std::size_t used = used_.load();
  do {
    if (used >= max_) return nullptr;
  } while (!used_.compare_exchange_weak(used, used + 1));
  auto self = shared_from_this();
  StreamSlots* const held = self.get();  // not null: an empty handle would read as "no slot"
  return std::shared_ptr<void>(held, [self = std::move(self)](void*) { self->used_.fetch_sub(1); });
}

asio::awaitable<http::Response> stream_context(AppState state, const http::Request& request,
                                               StreamSettings settings, std::shared_ptr<StreamSlots> slots) {
  auto query = Query::parse(request.query, {"session_id", "token_budget", "limit"});
  if (!query) co_return to_response(query.error());
  auto budget = query->get_u64("token_budget");  // read so that a malformed value is refused
  if (!budget) co_return to_response(budget.error());
  auto limit = query->get_u64("limit");
  if (!limit) co_return to_response(limit.error());
  std::string session_id = query->get("session_id").value_or("default");
  const std::uint64_t capped = std::min<std::uint64_t>(limit->value_or(100), kStreamMaxLimit);
  std::string client = request_client_name(request.headers);

  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  if (request.method == "HEAD") {
    // The head of the stream only: nothing is read from the vault and no delivery is recorded.
    response.stream = [](http::BodyWriter&) -> asio::awaitable<void> { co_return; };
    co_return response;
  }

  std::shared_ptr<void> slot = slots->take();
  if (!slot) {
    co_return to_response(new_api_error_static("unavailable", "Too many context streams are open; try again shortly.", 503));
  }
  auto queue = std::make_shared<EventQueue>(settings.capacity, settings.capacity_bytes,
                                            [](const std::string& event) { return event.size(); });
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 stream_context_task(std::move(session_id), std::move(client), state.store, queue, capped),
                 [](const std::exception_ptr& failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     log::warn(kTarget, std::string("context stream task failed: ") + e.what());
                   } catch (...) {
                   }
                 });

  auto closer = std::make_shared<ConsumerCloser>(queue);
  const auto keep_alive = settings.keep_alive;
  response.stream = [queue, closer, keep_alive, slot](http::BodyWriter& writer) {
    return pump_events(queue, writer, keep_alive);
  };
  co_return response;
}

std::vector<http::Route> context_routes(const AppState& state, StreamSettings settings) {
  std::vector<http::Route> routes;
  routes.push_back(
      {"POST", "/context/assemble", [state](http::Request& r) { return assemble_context_route(state, r); }});
  auto slots = std::make_shared<StreamSlots>(settings.max_streams);
  routes.push_back({"GET", "/context/stream",
                    [state, settings, slots](http::Request& r) { return stream_context(state, r, settings, slots); }});
  return routes;
}

}  // namespace tovrel
