#include "routes/export_import.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "routes/import_records.hpp"
#include "routes/memory_json.hpp"
#include "routes/request_waits.hpp"
#include "routes/store_errors.hpp"
#include "routes/tag_filter.hpp"
#include "state/listing_threads.hpp"
#include "tovrel-core/async.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/adapter.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_batch.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tovreld::routes::export_import";

// ---- export ---------------------------------------------------------------------------------

void append_member(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  json::append_quoted(out, name);
  out += ':';
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

// The sixteen members in ascending byte order of their names; source in its stored form, times
// with "+00:00", links as the store attaches them (heaviest first).
void append_export_memory(std::string& out, const Tovrel& m) {
  out += '{';
  append_member(out, "content");
  json::append_quoted(out, m.content);
  append_member(out, "context");
  out += json::dump_compact(m.context);
  append_member(out, "created_at");
  json::append_quoted(out, format_store_time(m.created_at));
  append_member(out, "grounded");
  out += m.grounded ? "true" : "false";
  append_member(out, "id");
  json::append_quoted(out, m.id);
  append_member(out, "imagined");
  out += m.imagined ? "true" : "false";
  append_member(out, "last_retrieved");
  append_optional_text(out, m.last_retrieved ? std::optional(format_store_time(*m.last_retrieved)) : std::nullopt);
  append_member(out, "layer");
  json::append_quoted(out, layer_text(m.layer));
  append_member(out, "links");
  out += '[';
  for (std::size_t i = 0; i < m.links.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "link_type");
    json::append_quoted(out, link_type_text(m.links[i].link_type));
    append_member(out, "target_id");
    json::append_quoted(out, m.links[i].target_id);
    append_member(out, "weight");
    json::append_double(out, m.links[i].weight);
    out += '}';
  }
  out += ']';
  append_member(out, "privacy_level");
  json::append_quoted(out, privacy_level_text(m.privacy_level));
  append_member(out, "project");
  append_optional_text(out, m.project);
  append_member(out, "retrievals");
  out += std::to_string(m.retrievals);
  append_member(out, "source");
  json::append_quoted(out, source_kind_text(m.source));
  append_member(out, "strength");
  json::append_double(out, m.strength);
  append_member(out, "tags");
  out += '[';
  for (std::size_t i = 0; i < m.tags.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, m.tags[i]);
  }
  out += ']';
  append_member(out, "valence");
  json::append_double(out, m.valence);
  out += '}';
}

// What the document's stream needs: the read the memories were selected in, their ids with the
// rowids their rows have in that read, and the document's head.
struct ExportRun {
  std::optional<SnapshotRead> snapshot;
  std::vector<std::string> ids;
  std::vector<std::int64_t> rowids;
  std::string head;
};

// Hands `out` to the connection a slice at a time: a client that reads slowly holds up the
// daemon's shutdown for one slice, not for all of a memory of several megabytes. False when the
// document cannot go on (the client has gone, or the daemon is shutting down: then it is cut off).
asio::awaitable<bool> write_out(http::BodyWriter& writer, std::string_view out, std::size_t slice,
                                const std::stop_token& stopping) {
  slice = std::max<std::size_t>(slice, 1);
  for (std::size_t at = 0; at < out.size(); at += slice) {
    if (stopping.stop_requested()) {
      log::warn(kTarget, "export: the daemon is shutting down; the document is cut off");
      writer.abort();
      co_return false;
    }
    const bool written = co_await writer.write(out.substr(at, slice));
    if (!written) {
      // The connection closed, or the stream was reset: gone, or slower than the minimum rate.
      log::info(kTarget, "export: the client stopped taking the document; it is cut off");
      co_return false;
    }
  }
  co_return true;
}

// Writes the document: its head, then the memories a page at a time, each page read from the
// export's own read of the vault and written out before the next is read. The store lock is
// never taken, so a slow client or a page of large memories holds up no one; what the export
// holds is its ids, a page and what waits for the connection. When the daemon shuts down, or a
// page cannot be read, the document is cut off: the client never gets one that looks whole.
asio::awaitable<void> stream_export(std::shared_ptr<ExportRun> run, ExportSettings settings, std::stop_token stopping,
                                    http::BodyWriter& writer) {
  // The read ends with the stream, however it ends.
  std::optional<SnapshotRead> snapshot = std::move(run->snapshot);
  const std::vector<std::string>& ids = run->ids;
  std::string out = std::move(run->head);
  bool first = true;
  std::size_t next = 0;
  while (next < ids.size()) {
    if (stopping.stop_requested()) {
      log::warn(kTarget, "export: the daemon is shutting down; the document is cut off");
      writer.abort();
      co_return;
    }
    // By rowid: the rows come in the listing's order straight from the table, without a look-up
    // of each id in its index.
    const std::span<const std::int64_t> rowids = std::span<const std::int64_t>(run->rowids).subspan(next);
    auto page = tovrels_page_by_rowids(snapshot->connection(), rowids, settings.page_rows, settings.page_bytes);
    if (!page) {
      log::warn(kTarget, "export: reading memories failed; the document is cut off",
                {{"error", page.error().to_string()}});
      writer.abort();
      co_return;
    }
    // The rows were listed in this same read: none can have gone from it or changed its id.
    bool listed = page->missing == 0;
    for (std::size_t i = 0; listed && i < page->memories.size(); ++i) listed = page->memories[i].id == ids[next + i];
    if (!listed) {
      log::warn(kTarget, "export: a selected memory could not be read again; the document is cut off");
      writer.abort();
      co_return;
    }
    next += page->taken;
    for (Tovrel& m : page->memories) {
      if (!first) out += ',';
      first = false;
      append_export_memory(out, m);
      m = Tovrel{};
      if (out.size() >= settings.flush_bytes) {
        const bool flushed = co_await write_out(writer, out, settings.write_slice, stopping);
        if (!flushed) co_return;
        out.clear();
      }
    }
  }
  snapshot.reset();
  out += "]}";
  (void)co_await write_out(writer, out, settings.write_slice, stopping);
}

constexpr std::string_view kShuttingDown =
    "The daemon is shutting down: nothing was exported. Export again once it runs.";

// The export's turn to read: a read of its own, begun once one of the reads the daemon keeps is
// free (and the vault's log within its bound). The wait ends when the export is given up, and
// when the turn has not come by the export's deadline (503 with Retry-After, as when
// `max_waiting` exports already wait).
asio::awaitable<std::expected<SnapshotRead, http::Response>> take_turn(const AppState& state,
                                                                       const asio::any_io_executor& executor,
                                                                       const GiveUp& give_up,
                                                                       Clock::time_point deadline,
                                                                       ExportWaiters* waiters) {
  if (waiters != nullptr && !waiters->enter()) {
    co_return std::unexpected(busy("Too many exports are waiting for their turn to read the vault; try again shortly."));
  }
  struct Leave {
    ExportWaiters* waiters;
    ~Leave() {
      if (waiters != nullptr) waiters->leave();
    }
  } leave{waiters};
  const BoundedWait waiting(executor, give_up, deadline);
  auto snapshot = co_await state.store->snapshot(waiting.token());
  if (give_up.requested()) co_return std::unexpected(give_up.answer(kShuttingDown));
  if (waiting.stopped()) {
    co_return std::unexpected(busy("Every read of the vault stayed busy with other exports; try again shortly."));
  }
  if (snapshot) co_return std::move(*snapshot);
  co_return std::unexpected(to_response(new_api_error("internal_error", snapshot.error().to_string(), 500)));
}

// The export's turn to write its `rows` ledger rows (SnapshotRead::log_turn): none when they would
// take the log past its bound (the export then reads again). They are counted once the turn is
// taken, by what the ledgers written before measurably added. The wait ends as the wait for a read
// does: given up, or 503 with Retry-After at the export's deadline, behind other exports' ledgers.
asio::awaitable<std::expected<std::optional<async::AsyncMutex::Guard>, http::Response>> ledger_turn(
    SnapshotRead& snapshot, std::size_t rows, const LedgerLogCost& cost, const asio::any_io_executor& executor,
    const GiveUp& give_up, Clock::time_point deadline) {
  const BoundedWait waiting(executor, give_up, deadline);
  // The ledger as this read sees it; what was written since is the cost's own to know.
  const std::int64_t last_id = last_access_event_id(snapshot.connection()).value_or(0);
  auto turn = co_await snapshot.log_turn(waiting.token(), [&cost, rows, last_id] { return cost.price(rows, last_id); });
  if (give_up.requested()) co_return std::unexpected(give_up.answer(kShuttingDown));
  if (waiting.stopped()) {
    co_return std::unexpected(busy("The ledgers of other exports kept this one waiting; try again shortly."));
  }
  co_return std::move(turn);
}

// The store for the first page of the ledger rows, by the export's deadline like its turns: until
// a row is written an export can still answer 503 and leave nothing behind. The pages after it
// are not held to the deadline: each waits only for the requests ahead of it at the store, and
// stopping there would take back the rows already written, which costs the log as much again.
asio::awaitable<std::expected<SharedStore::Guard, http::Response>> first_ledger_hold(
    SharedStore& store, const asio::any_io_executor& executor, const GiveUp& give_up, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const BoundedWait waiting(executor, give_up, deadline);
  auto stopped = std::make_shared<async::Notify>();
  std::stop_callback on_stop(waiting.token(), [stopped] { stopped->notify_one(); });
  auto held = co_await (store.lock() || stopped->notified());
  if (give_up.requested()) co_return std::unexpected(give_up.answer(kShuttingDown));
  if (held.index() != 0 || waiting.stopped()) {
    co_return std::unexpected(busy("Other requests kept the vault busy; try again shortly."));
  }
  co_return std::move(std::get<0>(held));
}

// Takes back the ledger rows of an export given up, under the caller's hold of the store lock (a
// failure is logged: the rows stay).
asio::awaitable<void> take_back(TovrelStore& store, const std::vector<AccessEventIds>& written) {
  if (written.empty()) co_return;
  auto erased =
      co_await store.with_connection_async([&](sql::Connection& c) { return erase_access_events(c, written); });
  if (!erased) {
    log::warn(kTarget, "export: the ledger rows of an export given up could not be taken back",
              {{"error", erased.error().to_string()}});
  }
}

// A layer, else every given tag, else all memories. An empty tag list selects nothing by tags:
// it is no tag selection at all.
IdListing export_selection(const ExportQuery& query, std::optional<Layer> layer) {
  if (layer) return IdListing::by_layer(*layer, query.limit);
  if (query.tags && !query.tags->empty()) return IdListing::filtered(*query.tags, query.limit);
  return IdListing::recent(query.limit);
}

}  // namespace

std::expected<ExportQuery, json::ParseError> read_export_query(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "ExportQuery", {"layer", "tags", "limit", "format"});
  if (!fields) return std::unexpected(fields.error());
  ExportQuery query;
  TOVREL_TRY(json::read_optional(*fields, 0, query.layer, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 1, query.tags, read_tag_filter));
  // Absent takes the default; null is not a number.
  TOVREL_TRY(json::read_given(*fields, 2, query.limit, json::read_u64));
  TOVREL_TRY(json::read_optional(*fields, 3, query.format, json::read_string));
  return query;
}

asio::awaitable<http::Response> export_memories(AppState state, http::Request& request, ExportSettings settings,
                                                std::shared_ptr<ExportWaiters> waiters,
                                                std::shared_ptr<LedgerLogCost> ledger_cost) {
  if (!ledger_cost) ledger_cost = std::make_shared<LedgerLogCost>(settings.ledger_rows);
  // Every wait of the export counts against this one deadline, from the request's arrival here.
  const Clock::time_point deadline = Clock::now() + settings.head_deadline;
  auto query = read_json_body<ExportQuery>(request, read_export_query);
  // The query is all the export needs of the body: whatever it waits for from here on, it holds
  // neither the body's text nor its share of the budget of request bodies.
  request.release_body();
  if (!query) co_return to_response(query.error());
  if (auto refused = tag_filter_error(query->tags)) co_return to_response(*refused);
  const std::string client = request_client_name(request.headers);
  std::optional<Layer> layer;
  if (query->layer) {
    layer = parse_layer(*query->layer);
    if (!layer) co_return to_response(new_api_error("bad_request", "invalid layer: " + *query->layer, 400));
  }

  // Until its head is answered the export gives up when the daemon shuts down (503: nothing was
  // exported) or its client goes (nothing is answered, nobody is left to read it).
  const GiveUp give_up(state.shutdown.get_token(), request.client_gone());
  if (give_up.requested()) co_return give_up.answer(kShuttingDown);

  // The export is the vault as it stood when its read began: the ids are selected and the
  // memories later read in that one read, on a connection of its own, so that what other clients
  // delete or change meanwhile neither cuts the document off nor shows in it. The store lock is
  // taken only for the ledger rows.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<ExportRun>();
  for (;;) {
    auto turn_to_read = co_await take_turn(state, executor, give_up, deadline, waiters.get());
    if (!turn_to_read) co_return turn_to_read.error();
    // The selection runs on the listing threads (a layer's ranking reads every memory of the layer
    // up to its strength: many exports by layer at once would otherwise take every thread that
    // serves requests), a bounded number of rows or index entries a step, and looks before each
    // step for the daemon's shutdown and its client's leaving. A short selection goes there and
    // back once. What a step uses is its own: a step under way when the export is given up ends on
    // its own.
    struct Selection {
      SnapshotRead read;
      IdListing listing;
    };
    auto selection = std::make_shared<Selection>(Selection{std::move(*turn_to_read), export_selection(*query, layer)});
    const std::size_t rows = std::max<std::size_t>(settings.select_rows, 1);
    auto step = [selection, rows, hook = settings.after_select_step]() -> StoreResult<bool> {
      if (selection->listing.complete()) return true;
      StoreResult<bool> stepped = selection->listing.step(selection->read.connection(), rows);
      if (hook) hook();
      return stepped;
    };
    auto selected = co_await run_listing(step, give_up.token());
    if (!selected) co_return to_response(new_api_error("internal_error", selected.error().to_string(), 500));
    if (!*selected) co_return give_up.answer(kShuttingDown);
    SnapshotRead* snapshot = &selection->read;
    run->rowids = selection->listing.take_rowids();
    run->ids = selection->listing.take_ids();
    const std::vector<std::string>& ids = run->ids;
    if (!ids.empty()) {
      // The ledger records the export, a page of rows per hold of the store lock, all with one
      // time. One export writes its ledger at a time, and only while the whole ledger fits within
      // the log's bound: otherwise the read ends before anything is written and the export begins
      // again once the log has started over (its next read waits for that). So the ledgers keep
      // the log within its bound, and the room of one ledger above it is left for what the bound
      // cannot stop: what other requests write until the reads under way end, and the rows an
      // export given up takes back. A failure of the ledger neither stops nor changes the export.
      // An export given up meanwhile takes back the rows it wrote: the ledger keeps only exports
      // whose client was still there when all their rows were in.
      auto turn = co_await ledger_turn(*snapshot, ids.size(), *ledger_cost, executor, give_up, deadline);
      if (!turn) co_return turn.error();
      if (!*turn) {
        snapshot->end();
        continue;
      }
      const UtcTime recorded_at = clock_now();
      const std::size_t page = std::max<std::size_t>(settings.ledger_rows, 1);
      std::vector<AccessEventIds> written;
      for (std::size_t start = 0; start < ids.size(); start += page) {
        const std::span<const std::string> rows(ids.data() + start, std::min(page, ids.size() - start));
        SharedStore::Guard guard;
        if (start == 0) {
          auto first = co_await first_ledger_hold(*state.store, executor, give_up, deadline);
          if (!first) co_return first.error();
          guard = std::move(*first);
        } else {
          guard = co_await state.store->lock();
        }
        // Given up before this page, or while it waited for the store.
        if (give_up.requested()) {
          co_await take_back(*guard, written);
          co_return give_up.answer(kShuttingDown);
        }
        // Under the store lock, with this export's read open, the log grows by this commit alone.
        const std::optional<std::uint64_t> log_before = snapshot->log_bytes();
        auto recorded =
            co_await guard->with_connection_async([&](sql::Connection& c) -> StoreResult<AccessEventIds> {
              TOVREL_TRY(record_access_events(c, rows, client, AccessOp::Export, recorded_at));
              // One statement numbered the rows one after the other, the last just now.
              const std::int64_t last = c.last_insert_rowid();
              return AccessEventIds{last - static_cast<std::int64_t>(rows.size()) + 1, last};
            });
        if (!recorded) break;
        written.push_back(*recorded);
        // The first commit is not measured: a log copied back whole starts over at the next
        // commit (a read that began on it does not keep it), and what the commit added is then
        // unknown. From then on this export's read keeps the log.
        const std::optional<std::uint64_t> log_after = snapshot->log_bytes();
        if (start > 0 && log_before && log_after && *log_after >= *log_before) {
          ledger_cost->observe(rows, recorded->last, *log_after - *log_before);
        }
      }
    }
    run->snapshot.emplace(std::move(*snapshot));
    break;
  }
  const std::vector<std::string>& ids = run->ids;
  const std::string exported_at = format_store_time(clock_now());

  std::string head = "{\"count\":" + std::to_string(ids.size()) + ",\"exported_at\":";
  json::append_quoted(head, exported_at);
  head += ",\"format\":";
  json::append_quoted(head, query->format.value_or("json"));
  head += ",\"memories\":[";

  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  run->head = std::move(head);
  response.stream = [run, settings, stopping = state.shutdown.get_token()](http::BodyWriter& writer) {
    return stream_export(run, settings, stopping, writer);
  };
  co_return response;
}

// ---- import ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxReasons = 50;
// The failures an import's log line names, and the most of each it shows.
constexpr std::size_t kLoggedFailures = 3;
constexpr std::size_t kLoggedFailureChars = 200;
// How long an import holds the store lock for one group of memories while other requests wait
// for it, and at most (the group's full-text rows and commit come on top, about as long again). A
// capture beside several importers waits for the group under way and at most one more
// (SharedStore::lock_for_bulk). Each group's commit writes again the index pages that the ids and
// hashes of its memories spread over, so an import nobody waits behind keeps larger groups.
constexpr std::chrono::milliseconds kImportHold{40};
constexpr std::chrono::milliseconds kImportHoldAlone{250};

// The first check the memory fails. An empty id is no id: the memory gets one of its own.
std::optional<std::string> rejection(const ImportMemory& m) {
  std::optional<std::string_view> id;
  if (m.id && !m.id->empty()) id = *m.id;
  return incoming_memory_rejection(id, m.content, m.project, BlankContent::Refused);
}

Tovrel build_memory(ImportMemory m) {
  nlohmann::json context = m.context ? std::move(*m.context) : nlohmann::json::object();
  Tovrel t = m.imagined ? Tovrel::make_imagined(std::move(m.content), std::move(context))
                        : Tovrel::make(std::move(m.content),
                                       parse_source_kind(m.source.value_or("")).value_or(SourceKind::Interaction),
                                       std::move(context));
  // An empty id is no id: stored under "" it could not be fetched by id, and the next memory
  // imported with an empty id would overwrite it.
  if (m.id && !m.id->empty()) t.id = std::move(*m.id);
  t.layer = parse_layer(m.layer.value_or("")).value_or(Layer::Episodic);
  t.privacy_level = parse_privacy_level(m.privacy_level.value_or("")).value_or(PrivacyLevel::StrictLocal);
  if (m.valence) t.valence = std::clamp(*m.valence, -1.0, 1.0);
  if (m.strength) t.strength = std::clamp(*m.strength, 0.0, 2.0);
  if (m.tags) t.tags = std::move(*m.tags);
  if (m.project) t.project = std::move(*m.project);
  t.imagined = m.imagined;
  t.grounded = m.grounded;
  return t;
}

void add_reason(std::vector<std::string>& reasons, std::string reason) {
  if (reasons.size() < kMaxReasons) reasons.push_back(std::move(reason));
}

// The memories that passed the checks, in order, each with the number the client knows it by:
// its place in the body's list, or its line.
struct ImportBatch {
  std::vector<Tovrel> memories;
  std::vector<std::size_t> numbers;
  std::string_view unit;  // "memory" or "line"
};

// What an import answers. `skipped` counts the memories refused on purpose (a failed check, an
// unreadable line, noise); a memory the store could not keep is `failed`, never skipped: it is
// not in the vault though nothing was wrong with it, and the client has to know.
struct ImportTally {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::vector<std::string> rejected;
  std::vector<std::string> failures;
  std::optional<StoreError> first_failure;

  void reject(std::string reason) {
    add_reason(rejected, std::move(reason));
    ++skipped;
  }
  void fail(std::string_view unit, std::size_t number, const StoreError& error) {
    add_reason(failures, fmt::format("{} {}: not stored: {}", unit, number, error.to_string()));
    if (!first_failure) first_failure = error;
    ++failed;
  }

  // One line for the whole import, however many memories the store could not keep: a full disk
  // fails every memory of a batch alike, and a line each would fill the log (and the disk) with
  // thousands of copies of one reason. The reply names each failed memory; the line gives the
  // count and the first few reasons, each cut to a bounded length.
  void log_failures() const {
    if (failed == 0) return;
    std::string first;
    for (std::size_t i = 0; i < failures.size() && i < kLoggedFailures; ++i) {
      if (i > 0) first += " | ";
      first += unicode_length(failures[i]) <= kLoggedFailureChars
                   ? failures[i]
                   : unicode_truncate(failures[i], kLoggedFailureChars) + "\u2026";
    }
    log::warn(kTarget, "import: memories not stored", {{"failed", std::to_string(failed)}, {"first", first}});
  }
};

// The memories in groups, in turns with other requests (see below); one outcome per memory
// tried, fewer than the memories when the daemon began shutting down.
asio::awaitable<std::vector<StoreResult<SaveOutcome>>> save_in_groups(const AppState& state,
                                                                      std::span<const Tovrel> memories) {
  // The store lock is taken for a group of memories at a time, in turns with other imports. A
  // group ends once it has held the lock for kImportHold while another request (not an import)
  // waits for it, or for kImportHoldAlone whatever waits: a capture or any other request waits
  // for a short group or two, never for a whole batch, and imports that nobody else waits for
  // keep groups large enough to commit cheaply. The groups commit without waiting for the disk;
  // the caller flushes the log once, after the last group and before it answers, so no wait for
  // the disk is made while the lock is held. The import ends early when the daemon shuts down.
  const std::stop_token stopping = state.shutdown.get_token();
  SaveOptions options;
  options.apply_capture_checks = true;
  std::vector<StoreResult<SaveOutcome>> outcomes;
  outcomes.reserve(memories.size());
  while (outcomes.size() < memories.size() && !stopping.stop_requested()) {
    const std::span<const Tovrel> rest = memories.subspan(outcomes.size());
    SharedStore::Guard guard = co_await state.store->lock_for_bulk();
    const Clock::time_point taken = Clock::now();
    const SharedStore& store = *state.store;
    const std::function<bool()> enough = [taken, &store] {
      const Clock::duration held = Clock::now() - taken;
      return held >= kImportHoldAlone || (held >= kImportHold && store.others_waiting());
    };
    auto saved = co_await guard->with_connection_async([&](sql::Connection& c) {
      // Should the setting fail to change, the group commits synced, as it did before.
      auto unsynced = UnsyncedCommits::begin(c);
      return save_tovrel_group(c, rest, options, enough);
    });
    guard.unlock();
    std::move(saved.begin(), saved.end(), std::back_inserter(outcomes));
  }
  co_return outcomes;
}

// Counts each outcome; the memories stored are handed to the novelty cache.
void count_outcomes(const AppState& state, ImportBatch& batch, const std::vector<StoreResult<SaveOutcome>>& outcomes,
                    ImportTally& tally) {
  std::vector<RecallCandidate> observed;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const StoreResult<SaveOutcome>& outcome = outcomes[i];
    if (!outcome) {
      tally.fail(batch.unit, batch.numbers[i], outcome.error());
    } else if (outcome->stored()) {
      ++tally.imported;
      if (state.qem) observed.push_back(to_recall_candidate(std::move(batch.memories[i])));
    } else if (outcome->as<SaveOutcome::Duplicate>() != nullptr) {
      ++tally.imported;
    } else if (const auto* refused = outcome->as<SaveOutcome::Unsendable>()) {
      // Within every limit as sent, over one as it would be stored.
      log::warn(kTarget, "import: rejecting memory", {{"reason", refused->reason}});
      tally.reject(refused->reason);
    } else {
      ++tally.skipped;  // noise (or a near-duplicate, which needs an embedding the import never has)
    }
  }
  if (state.qem) state.qem->qem_observe_all(observed);
}

// {"imported", "ok", "rejected", "skipped"} while every memory that reached the store was kept.
// Once one was not, "ok" is false and "failed" and "failures" (the first reasons, each naming
// its memory) come with them: 200 when some memory was imported, else the storage error's own
// answer (500 with its "error") carrying the same members.
http::Response import_reply(ImportTally tally) {
  const bool none_kept = tally.failed > 0 && tally.imported == 0;
  ApiError answer{200, nlohmann::json::object()};
  if (none_kept) answer = api_error_from_db(*tally.first_failure);
  nlohmann::json& reply = answer.body;
  reply["imported"] = tally.imported;
  reply["ok"] = tally.failed == 0;
  reply["rejected"] = std::move(tally.rejected);
  reply["skipped"] = tally.skipped;
  if (tally.failed > 0) {
    reply["failed"] = tally.failed;
    reply["failures"] = std::move(tally.failures);
  }
  return to_response(answer);
}

}  // namespace

asio::awaitable<http::Response> import_memories(AppState state, const http::Request& request) {
  auto body = read_body(request);
  if (!body) co_return to_response(body.error());

  ImportTally tally;
  ImportBatch batch;

  // Every memory is checked first, in order; only those that pass reach the store.
  const auto take = [&](ImportMemory record, std::size_t number) {
    if (auto reason = rejection(record)) {
      log::warn(kTarget, "import: rejecting memory", {{"reason", *reason}});
      tally.reject(std::move(*reason));
      return;
    }
    batch.memories.push_back(build_memory(std::move(record)));
    batch.numbers.push_back(number);
  };

  std::optional<std::vector<ImportMemory>> records;
  if (auto value = json::parse_strict(*body, json::ParseOptions{.max_depth = kImportMaxDepth - 1})) {
    if (auto read = read_import_body(*value)) records = std::move(*read);
  }
  if (records) {
    batch.unit = "memory";
    for (std::size_t i = 0; i < records->size(); ++i) take(std::move((*records)[i]), i + 1);
  } else {
    // Not an ImportBody: JSON Lines. A line that holds something but no readable record is a
    // memory the client meant to import and did not get: it is counted and named, never
    // quoted.
    batch.unit = "line";
    for (ImportLine& line : read_import_lines(import_lines_text(*body))) {
      if (line.record) {
        take(std::move(*line.record), line.number);
        continue;
      }
      const std::string number = std::to_string(line.number);
      log::warn(kTarget, "import: skipping unreadable line", {{"line", number}, {"error", line.record.error().message}});
      tally.reject("unreadable line " + number + ": " + line.record.error().message);
    }
  }
  records.reset();

  if (!batch.memories.empty()) {
    const std::vector<StoreResult<SaveOutcome>> outcomes = co_await save_in_groups(state, batch.memories);
    // Nothing is reported imported before it is on the disk.
    auto flushed = co_await state.store->durable();
    if (!flushed) {
      const std::string failure =
          "An import was committed but could not be flushed to the disk: " + flushed.error().to_string();
      if (storage_failures().failed(kTarget, "import", failure)) log::error(kTarget, failure);
      co_return to_response(api_error_from_db(std::move(flushed.error())));
    }
    storage_failures().succeeded("import");
    // The groups, committed one after another beside the log's checkpoints, leave the log long;
    // the exports and other snapshot reads that follow would begin with that much less room.
    co_await state.store->shorten_idle_log();
    count_outcomes(state, batch, outcomes, tally);
    tally.log_failures();
    if (outcomes.size() < batch.memories.size()) {
      const std::size_t left = batch.memories.size() - outcomes.size();
      log::warn(kTarget, "import: the daemon is shutting down; the rest of the batch is not imported",
                {{"imported", std::to_string(tally.imported)}, {"left", std::to_string(left)}});
      co_return to_response(new_api_error(
          "unavailable",
          fmt::format("The daemon is shutting down: {} memories were imported, {} were not. Import the same "
                      "data again once it runs: memories already imported count as duplicates.",
                      tally.imported, left + static_cast<std::size_t>(tally.failed)),
          503));
    }
  }
  co_return import_reply(std::move(tally));
}

std::vector<http::Route> export_import_routes(const AppState& state, ExportSettings settings) {
  std::vector<http::Route> routes;
  auto waiters = std::make_shared<ExportWaiters>(settings.max_waiting);
  auto ledger_cost = std::make_shared<LedgerLogCost>(settings.ledger_rows);
  routes.push_back({"POST", "/export", [state, settings, waiters, ledger_cost](http::Request& r) {
                      return export_memories(state, r, settings, waiters, ledger_cost);
                    }});
  routes.push_back({"POST", "/import", [state](http::Request& r) { return import_memories(state, r); }});
  return routes;
}

}  // namespace tovrel
