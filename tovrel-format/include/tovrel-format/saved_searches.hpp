#pragma once
// Saved searches: search definitions a client keeps in the vault under an id the vault gives.
// The vault only keeps them; nothing runs them. Every operation runs on a connection whose
// lock the caller holds; each write is one statement in its own transaction.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

struct SavedSearch {
  std::string id;  // "ss_" + 20 lowercase hexadecimal digits
  std::string query;
  std::optional<std::string> layer;  // stored as sent, not checked against the layers
  std::optional<std::string> tags;   // one text, not a list
  bool notify = false;
  std::string created_at;  // store time text
  std::optional<std::string> last_checked_at;
  bool operator==(const SavedSearch&) const = default;
};

// "ss_" and the first 20 hexadecimal digits of a random version-4 UUID (23 characters).
std::string new_saved_search_id();

// Inserts the record (last_checked_at is not written: a new search was never checked).
StoreResult<void> insert_saved_search(sql::Connection& conn, const SavedSearch& search);

// Every saved search, newest created_at first; of equal times the later insert first.
// The first row that does not read fails the whole list.
StoreResult<std::vector<SavedSearch>> list_saved_searches(sql::Connection& conn);

// The saved search with this id. No such row: a database error "Query returned no rows".
StoreResult<SavedSearch> get_saved_search(sql::Connection& conn, std::string_view id);

// What an update writes: query and the two filters only when given, notify always.
struct SavedSearchChanges {
  std::optional<std::string> query;
  std::optional<std::string> layer;
  std::optional<std::string> tags;
  bool notify = false;
};
// One UPDATE of the row with this id; an id without a row changes nothing and is no error.
StoreResult<void> update_saved_search(sql::Connection& conn, std::string_view id, const SavedSearchChanges& changes);

// Removes the row; true when there was one.
StoreResult<bool> delete_saved_search(sql::Connection& conn, std::string_view id);

}  // namespace tovrel
