#pragma once
// Reading memory rows: the shared column list, the row reader with its per-column fallbacks,
// the quarantine filter of listings, and the full-text query.
//
// Everything here runs on a connection whose lock the caller already holds.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The twenty memory columns, in the order the row reader takes them by position.
inline constexpr std::string_view kTovrelColumns =
    "id, layer, source, privacy_level, content, context, strength, valence, retrievals, imagined, grounded, "
    "created_at, last_retrieved, project, tags, scope, content_type, occurred_at, modified_at, agent_id";

// Which memories a listing or full-text query returns; quarantined means imagined = 1 and
// grounded = 0.
enum class QuarantineFilter : std::uint8_t { Any = 0, Exclude = 1, Only = 2 };

// The clause appended to a WHERE ("" for Any). `alias` names the memory table's alias in the
// statement; without one the columns are not prefixed.
std::string quarantine_clause(QuarantineFilter filter, std::optional<std::string_view> alias = std::nullopt);

// What a row reader does when created_at does not parse: the stored row reader reports it on
// standard error; the fetch-by-peek and the substring scan stay silent.
enum class CreatedAtRepair : std::uint8_t { Warn, Silent };

// One row of a statement that selects the memory columns (in order) as a record without links.
// A required column of the wrong storage class, or an integer outside 32 bits, fails the row.
StoreResult<Tovrel> row_to_tovrel(const sql::Statement& row, CreatedAtRepair repair = CreatedAtRepair::Warn);

// Steps a bound statement to its end; the records in row order, or the first error (nothing
// collected is returned then).
StoreResult<std::vector<Tovrel>> query_tovrel_rows(sql::Statement& statement,
                                                   CreatedAtRepair repair = CreatedAtRepair::Warn);

// Limits and offsets are sizes; SQLite binds signed 64-bit integers, so larger values are
// held at the largest one.
inline std::int64_t clamp_to_sql_int(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

// The text of a LIKE pattern that matches `text` literally under "ESCAPE '\'": backslash,
// percent sign and underscore are escaped with a backslash.
std::string escape_like(std::string_view text);
// "%" + escape_like(text) + "%": a pattern that finds `text` anywhere.
std::string like_contains(std::string_view text);

}  // namespace tovrel
