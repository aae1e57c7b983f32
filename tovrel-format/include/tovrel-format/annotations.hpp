#pragma once
// Annotations: notes a user attaches to a memory without changing the memory. They go with
// their memory (the table's foreign key cascades). Every operation runs on a connection whose
// lock the caller holds; each write is one transaction.
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

struct Annotation {
  std::string id;  // "ann_" + 20 lowercase hexadecimal digits
  std::string memory_id;
  std::string content;
  std::string created_at;  // store time text
  bool operator==(const Annotation&) const = default;
};

// "ann_" and the first 20 hexadecimal digits of a random version-4 UUID (24 characters).
std::string new_annotation_id();

// Stores the note when its memory exists. NotFound (carrying the memory id) when no memory
// has the id or the test for it fails; a failing insert is a database error. In one
// transaction, so the memory cannot go between the test and the insert.
StoreResult<void> add_annotation(sql::Connection& conn, const Annotation& annotation);

// The notes of one memory, newest created_at first; of equal times the later insert first.
// An id that names no memory has none.
StoreResult<std::vector<Annotation>> list_annotations(sql::Connection& conn, std::string_view memory_id);

// Removes the note; true when there was one.
StoreResult<bool> delete_annotation(sql::Connection& conn, std::string_view id);

}  // namespace tovrel
