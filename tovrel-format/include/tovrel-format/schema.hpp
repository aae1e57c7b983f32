#pragma once
// The vault's tables and their migrations up to schema version 10 (kept in user_version).
#include <filesystem>
#include <string>
#include <string_view>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

inline constexpr int kSchemaVersion = 10;

// Takes over an open, keyed connection: WAL journal, foreign keys, every missing table and
// index, the migration steps that the stored version calls for, the hash backfill, the
// coherence_state seed and the version stamp; then wraps the connection into the store
// handle. The first failing statement ends it with a database error (the committed steps
// stay; the failed one is undone when the connection closes).
StoreResult<TovrelStore> init_schema(sql::Connection conn, std::filesystem::path vault_dir);
// Everything init_schema does to the database, on a connection the caller keeps.
StoreResult<void> migrate_schema(sql::Connection& conn);

// Whether `table` (a table of the vault's own schema, never outside input) has a column of exactly
// this name (case-sensitive).
StoreResult<bool> has_column(sql::Connection& conn, std::string_view name, std::string_view table = "tovrels");
// What "PRAGMA foreign_keys" answers (0 = off).
StoreResult<int> foreign_keys_enabled(sql::Connection& conn);
StoreResult<int> count_coherence_rows(sql::Connection& conn);

// The two table rebuilds (each one transaction that ends with the version stamp); the
// caller switches foreign-key enforcement off around them.
StoreResult<void> rebuild_tovrels_v3(sql::Connection& conn);
StoreResult<void> rebuild_tovrels_v7(sql::Connection& conn);

struct CharacterStrengths {
  double curiosity = 0.9;
  double creativity = 0.85;
  double wisdom = 0.8;
  double kindness = 0.85;
  double courage = 0.75;
  double integrity = 0.9;
  double beauty = 0.8;
  double hope = 0.85;
  double perseverance = 0.8;
};

// Compact JSON, members in declaration order, shortest round-trip numbers, non-finite as null.
std::string serialize_character_strengths(const CharacterStrengths& strengths);

}  // namespace tovrel
