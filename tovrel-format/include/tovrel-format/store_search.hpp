#pragma once
// Search and listings: lists of whole memories (with their outgoing links unless said
// otherwise). Each store overload holds the connection lock for its whole run and writes
// nothing.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_read.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The terms of a text query: maximal runs of letters and digits (Unicode Alphabetic, Nd, Nl,
// No) after every double quote has been removed.
std::vector<std::string> search_terms(std::string_view query);

// The terms that reach the full-text expressions: the first of each distinct term, at most
// kMaxMatchTerms of them. A query of thousands of words would otherwise build an expression
// whose evaluation grows with the square of its length, under the store lock.
inline constexpr std::size_t kMaxMatchTerms = 64;
std::vector<std::string> match_terms(std::string_view query);

// Full-text search: all terms (AND), else any term (OR) when that fails or finds nothing,
// else, when the OR query fails, memories whose content holds the query text literally
// (strongest first). The filter applies to every step.
StoreResult<std::vector<Tovrel>> search_tovrels(sql::Connection& conn, std::string_view query, std::uint64_t limit,
                                                QuarantineFilter filter);
inline StoreResult<std::vector<Tovrel>> search_tovrels(const TovrelStore& store, std::string_view query,
                                                       std::uint64_t limit, QuarantineFilter filter) {
  return store.with_connection([&](sql::Connection& c) { return search_tovrels(c, query, limit, filter); });
}

// Every stored embedding ranked by cosine similarity to `query` (highest first, equal scores in
// the table's row order), the first `limit` read with peek_tovrel; a memory that cannot be read
// is left out. The records carry no links.
StoreResult<std::vector<std::pair<Tovrel, double>>> vector_search(sql::Connection& conn,
                                                                  const std::vector<double>& query,
                                                                  std::uint64_t limit);
inline StoreResult<std::vector<std::pair<Tovrel, double>>> vector_search(const TovrelStore& store,
                                                                         const std::vector<double>& query,
                                                                         std::uint64_t limit) {
  return store.with_connection([&](sql::Connection& c) { return vector_search(c, query, limit); });
}

// Newest first by created_at (equal times by id, the greatest first).
StoreResult<std::vector<Tovrel>> list_recent(sql::Connection& conn, std::uint64_t limit, std::uint64_t offset,
                                             QuarantineFilter filter);
inline StoreResult<std::vector<Tovrel>> list_recent(const TovrelStore& store, std::uint64_t limit,
                                                    std::uint64_t offset, QuarantineFilter filter) {
  return store.with_connection([&](sql::Connection& c) { return list_recent(c, limit, offset, filter); });
}

// Newest first, the memories carrying every tag (a whole element of the tag list, ASCII letters
// in any case); an empty list sets no tag condition.
StoreResult<std::vector<Tovrel>> list_filtered(sql::Connection& conn, const std::vector<std::string>& tags,
                                               std::uint64_t limit, QuarantineFilter filter);
inline StoreResult<std::vector<Tovrel>> list_filtered(const TovrelStore& store, const std::vector<std::string>& tags,
                                                      std::uint64_t limit, QuarantineFilter filter) {
  return store.with_connection([&](sql::Connection& c) { return list_filtered(c, tags, limit, filter); });
}

// The memories of one layer, strongest first, then newest first, then by id (the greatest first).
StoreResult<std::vector<Tovrel>> list_by_layer(sql::Connection& conn, Layer layer, std::uint64_t limit,
                                               QuarantineFilter filter);
inline StoreResult<std::vector<Tovrel>> list_by_layer(const TovrelStore& store, Layer layer, std::uint64_t limit,
                                                      QuarantineFilter filter) {
  return store.with_connection([&](sql::Connection& c) { return list_by_layer(c, layer, limit, filter); });
}

// The ids alone of what list_recent (offset 0) and list_filtered list with the quarantine filter
// Any, or list_by_layer with any filter, in the same order, for callers that then read the memories a page at a
// time (tovrels_page_by_rowids) instead of holding them all. The listing is gathered a bounded
// number of entries at a time (step), so that a caller can let go of the connection in between
// rather than hold it for a whole scan.
//
// The listings by time and by tag read an index only, never a memory's row: they cost what the
// index holds, not what the memories weigh, and stop at their limit. The listing of a layer reads
// the rank of each memory of the layer (strength, creation time, id) from its row and orders them
// itself: an index holding the strength would have every decay pass, which rewrites the strength
// of nearly every memory, move one entry per memory, so the strength is kept in the rows alone.
// It costs a read of the layer's rows up to their strength, whatever its limit.
//
// Equal creation times, and in a layer equal strengths and creation times, come by id, the
// greatest first, as the listings of whole memories give them. The vault may change between
// steps: no id is listed twice, and a memory saved, changed or deleted meanwhile may be listed or
// not (its place is taken from its entry as it was when the step read it).
class IdListing {
 public:
  static IdListing recent(std::uint64_t limit);
  static IdListing filtered(std::vector<std::string> tags, std::uint64_t limit);
  static IdListing by_layer(Layer layer, std::uint64_t limit, QuarantineFilter filter = QuarantineFilter::Any);

  // Reads at most `rows` more entries (index entries, or a layer's rows, of which a step also
  // stops once their contents reach a few MiB; at least one); true once the listing is complete.
  StoreResult<bool> step(sql::Connection& conn, std::size_t rows);
  bool complete() const { return complete_; }
  // The ids in listing order, once complete.
  std::vector<std::string> take_ids();
  // The rowid of each listed id's row as it was read, in the same order: within one read
  // transaction it names that memory's row, so its memories can be read by rowid rather than
  // looked up by id.
  std::vector<std::int64_t> take_rowids();

 private:
  enum class Way : std::uint8_t { Recent, Filtered, ByLayer };
  // Where the listing by time puts the last entry read: the next step goes on after it.
  struct Key {
    std::string created_at;
    std::string id;
  };
  // A memory of the layer and its place in the layer's order.
  struct Ranked {
    double strength = 0.0;
    std::string created_at;
    std::string id;
    std::int64_t rowid = 0;
  };

  IdListing(Way way, std::uint64_t limit) : way_(way), limit_(limit), complete_(limit == 0) {}

  StoreResult<void> step_by_time(sql::Connection& conn, std::size_t rows);
  StoreResult<void> step_by_layer(sql::Connection& conn, std::size_t rows);
  // Keeps the `limit_` first of `ranked_` once it holds that many and as many again.
  void trim_ranked();
  // The listing of a layer, complete: `ranked_` in order into the ids and rowids.
  void finish_ranked();

  Way way_;
  std::uint64_t limit_;
  bool complete_;
  std::vector<std::string> tags_;
  Layer layer_ = Layer::Episodic;
  QuarantineFilter filter_ = QuarantineFilter::Any;  // a layer's
  std::optional<Key> after_;
  std::optional<std::int64_t> after_rowid_;  // a layer's: the last row read
  std::vector<Ranked> ranked_;              // a layer's: the memories that may still be listed
  std::vector<std::string> ids_;
  std::vector<std::int64_t> rowids_;  // beside ids_
  std::unordered_set<std::string> listed_;  // ids_, or a layer's: the ids in ranked_
};

// IdListing::recent in one step.
StoreResult<std::vector<std::string>> list_recent_ids(sql::Connection& conn, std::uint64_t limit);

// The memories with these ids, with their outgoing links (heaviest first), in the order of
// `ids`; an id that names no memory is left out. Reads only.
StoreResult<std::vector<Tovrel>> tovrels_by_ids(sql::Connection& conn, std::span<const std::string> ids);

// A page of memories read by rowid: at most a number of rows and, past that, no further row once
// the stored texts of those read (content, context and tags) reach a number of bytes, so that a
// page of large memories stays small while a page of small ones still holds many.
struct MemoryPage {
  std::vector<Tovrel> memories;  // in the order asked for, with their outgoing links (heaviest first)
  std::size_t taken = 0;         // how many of the rowids the page went through
  std::size_t missing = 0;       // of those, rowids that name no memory (left out of `memories`)
  std::size_t bytes = 0;         // the stored texts of `memories`
};
// Reads the memories of `rowids` from the first, one row at a time, until `max_rows` memories are
// read, their stored texts reach `max_bytes`, or the rowids run out. A page of any rowids takes at
// least one, and holds at most one memory past `max_bytes`. Reads only. A rowid names a row only
// within the read that listed it (IdListing::take_rowids): a memory saved again gets a new one.
StoreResult<MemoryPage> tovrels_page_by_rowids(sql::Connection& conn, std::span<const std::int64_t> rowids,
                                               std::size_t max_rows, std::size_t max_bytes);

// Never pushed, or modified after the last push (texts compared); oldest modification first.
StoreResult<std::vector<Tovrel>> list_unsynced(sql::Connection& conn, std::uint64_t limit);
inline StoreResult<std::vector<Tovrel>> list_unsynced(const TovrelStore& store, std::uint64_t limit) {
  return store.with_connection([&](sql::Connection& c) { return list_unsynced(c, limit); });
}

StoreResult<std::int64_t> count_tovrels(sql::Connection& conn);
inline StoreResult<std::int64_t> count_tovrels(const TovrelStore& store) {
  return store.with_connection([](sql::Connection& c) { return count_tovrels(c); });
}

}  // namespace tovrel
