#pragma once
// Taking memories out and bringing them back: POST /export writes a selection of the vault as
// one JSON document, streamed as it is read; POST /import stores the memories of an ImportBody
// or of JSON Lines (an export document posted back unchanged reads as an ImportBody).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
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
  // Rows read per hold of the store lock, when selecting, when writing the ledger and when
  // reading the memories: other requests get the store between pages.
  std::size_t page = 500;
  // Bytes gathered before they are handed to the connection.
  std::size_t flush_bytes = 256 * 1024;
};

// The ids are selected, then their "export" ledger rows written, then the document streams,
// each a page at a time under the store lock. A memory deleted before its page is read, or a
// read that fails, cuts the document off (the connection closes without ending the body)
// rather than answering a document that claims more memories than it holds.
boost::asio::awaitable<http::Response> export_memories(AppState state, const http::Request& request,
                                                       ExportSettings settings = {});

// ---- POST /import ----

// Holds the store lock for the whole batch; memories are saved in order, one commit per group.
boost::asio::awaitable<http::Response> import_memories(AppState state, const http::Request& request);

// POST /export and POST /import.
std::vector<http::Route> export_import_routes(const AppState& state, ExportSettings settings = {});

}  // namespace tovrel
