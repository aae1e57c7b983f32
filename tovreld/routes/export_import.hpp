#pragma once
// Taking memories out and bringing them back: POST /export writes a selection of the vault as
// one JSON document, streamed as it is read; POST /import stores the memories of an ImportBody
// or of JSON Lines (an export document posted back unchanged reads as an ImportBody).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "routes/ledger_log_cost.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// ---- POST /export ----

struct ExportQuery {
  std::optional<std::string> layer;              // that layer, strongest first
  std::optional<std::vector<std::string>> tags;  // else memories carrying every tag, newest first
  std::uint64_t limit = 10000;                   // at most this many; null is refused
  std::optional<std::string> format;             // echoed; "json" when absent
};
std::expected<ExportQuery, json::ParseError> read_export_query(const json::Value& value);

struct ExportSettings {
  // Index entries (or a layer's rows) the selection reads at a step, on the listing threads; the
  // export looks for its shutdown and its client between steps.
  std::size_t select_rows = 1024;
  // Ledger rows written per hold of the store lock (a commit of each; 500 rows take about 30 ms,
  // where the 6 000 rows of a whole vault in one commit held the store lock for 0.2 to 0.6 s).
  std::size_t ledger_rows = 500;
  // The document is read a page of memories at a time: at most page_rows memories, and no
  // further one once their stored texts (content, context, tags) reach page_bytes.
  std::size_t page_rows = 256;
  std::size_t page_bytes = 256 * 1024;
  // Bytes of the document gathered before they are handed to the connection, in writes of at
  // most write_slice bytes (the daemon's shutdown is looked at between them: a memory of a
  // megabyte goes out in several). Smaller writes cost the export more than they win: slices of
  // 64 KiB took 10 to 15 % more of the daemon's time for an export than slices of 256 KiB.
  std::size_t flush_bytes = 256 * 1024;
  std::size_t write_slice = 256 * 1024;
  // How long an export may wait before its head, all its waits together (for a read, for its turn
  // to write its ledger, for the store, and again after the log started over), counted from its
  // arrival: the daemon's request deadline, TOVRELD_HTTP_TIMEOUT_SECS. Then it answers 503.
  std::chrono::milliseconds head_deadline{std::chrono::seconds(30)};
  // Exports waiting for their turn at once; a further one is answered 503 at once.
  std::size_t max_waiting = 64;
  // Called on the listing thread after each step of a selection (for tests, to hold a selection
  // under way).
  std::function<void()> after_select_step;
};

// The exports of one route table that wait for their turn to read.
class ExportWaiters {
 public:
  explicit ExportWaiters(std::size_t max) : max_(max) {}
  // False when `max` exports already wait.
  bool enter() {
    std::size_t now = count_.load(std::memory_order_relaxed);
    do {
      if (now >= max_) return false;
    } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
  }
  void leave() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> count_{0};
};

// The export reads the vault as it stood when the export began, on a connection of its own
// (SharedStore::snapshot): its ids are selected, their "export" ledger rows written (through the
// store, a page per hold of the store lock, one export's ledger at a time and only while the
// vault's log is within its bound, counted by what the ledgers before it added (`ledger_cost`,
// shared by the exports of one route table; without one, a row counts as the most it can add):
// otherwise the export begins its read again once the log has started over), and the document streams a page at a time from that same read, so a memory
// deleted or changed meanwhile is exported as it was. A page that cannot
// be read, or the daemon's shutdown, cuts the document off (the connection closes without ending
// the body) rather than answering a document that claims more memories than it holds.
//
// The query is read and the request body let go before anything waits. Until its head is
// answered, the export gives up when the daemon shuts down (503) or its client goes (nothing is
// answered), whether it waits for its turn, selects or writes its ledger rows; rows already
// written are taken back then, so the ledger records only exports whose client was still there
// once all their rows were in. Its turns (to read, to write its ledger, to read again once the log
// has started over, and the store for the ledger's first page) must all come within `head_deadline`
// of its arrival, one deadline for all of them (else 503 with Retry-After), and at most
// `max_waiting` exports wait for a read (503 at once beyond).
boost::asio::awaitable<http::Response> export_memories(AppState state, http::Request& request,
                                                       ExportSettings settings = {},
                                                       std::shared_ptr<ExportWaiters> waiters = nullptr,
                                                       std::shared_ptr<LedgerLogCost> ledger_cost = nullptr);

// ---- POST /import ----

// Saves the memories in order, in groups: each group holds the store lock for a few tens of
// milliseconds and commits once, and the log is flushed once before the reply. A memory the store
// fails to keep is reported as failed, with its reason, never as skipped: the reply is then not
// "ok", and an import that kept none is answered with the storage error's status.
boost::asio::awaitable<http::Response> import_memories(AppState state, const http::Request& request);

// POST /export and POST /import.
std::vector<http::Route> export_import_routes(const AppState& state, ExportSettings settings = {});

}  // namespace tovrel
