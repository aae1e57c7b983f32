#pragma once
// The store's side of the weekly digest: counts and lists of memories around a window start,
// and the stored vectors of a few memories.
//
// The counting and listing helpers put an SQL condition into their statement. That condition
// is an SqlFragment, which only a constant written in the program can make (its constructor
// runs at compile time), so text from a request can never change a statement's shape; values
// such as the window start are always bound as parameters.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

class SqlFragment {
 public:
  consteval SqlFragment(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// "SELECT COUNT(*) FROM tovrels WHERE 1=1 <clause>", the window start bound as ?1 when given.
StoreResult<std::uint64_t> count_tovrels_where(sql::Connection& conn, SqlFragment clause,
                                               const std::string* window_start = nullptr);

// "SELECT <memory columns> FROM tovrels WHERE 1=1 <clause> ORDER BY <order> LIMIT ?1" with
// ?1 = limit and ?2 = the window start; every row through the store's row reader.
StoreResult<std::vector<Tovrel>> list_tovrels_where(sql::Connection& conn, SqlFragment clause, SqlFragment order,
                                                    std::int64_t limit, const std::string& window_start);

inline constexpr std::int64_t kDigestListLimit = 50;

struct DigestCounts {
  std::uint64_t live_total = 0;
  std::uint64_t new_count = 0;
  std::uint64_t reinforced = 0;
  std::uint64_t fading = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t quarantined_new = 0;
  bool operator==(const DigestCounts&) const = default;
};

// What the digest reads of one window, all on one hold of the connection. A memory is
// quarantined when imagined = 1 and grounded = 0, live otherwise. Of the live memories: new
// ones were created at or after the window start; reinforced ones were created before it and
// retrieved at or after it; fading ones were created before it and not retrieved since.
struct DigestWindow {
  DigestCounts counts;
  std::vector<Tovrel> new_memories;  // at most 50, strongest first
  std::vector<Tovrel> reinforced;    // at most 50, strongest first
  std::vector<Tovrel> fading;        // at most 50, weakest first
};

// The three lists, then the six counts; the first failing statement ends the read.
StoreResult<DigestWindow> read_digest_window(sql::Connection& conn, const std::string& window_start);

// The stored vector of each memory that has one, by id (memories without a row are left
// out). Any failure drops everything read so far.
StoreResult<std::unordered_map<std::string, std::vector<double>>> read_embeddings_of(
    sql::Connection& conn, std::span<const std::string> ids);

}  // namespace tovrel
