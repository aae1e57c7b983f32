#pragma once
// The indexes the id listings and the unsynced listing walk, shared by the schema and the listings.
//
// A memory's tags, strength and creation time are stored after its content, so the table gives
// them only to a read of the whole row, every overflow page of a large content included: a
// listing that looked there would read and decrypt the whole vault to pick a few memories. These
// indexes hold everything a listing reads (the rowid comes with every index entry), so a listing
// never touches a memory's row. The id ends each order, so that memories of equal creation time,
// or equal strength and creation time, always come in the same order.
#define TOVREL_INDEX_BY_TIME "idx_tovrels_created_id_tags"
#define TOVREL_INDEX_BY_LAYER "idx_tovrels_layer_rank"

#define TOVREL_CREATE_LISTING_INDEXES                                                          \
  "CREATE INDEX IF NOT EXISTS " TOVREL_INDEX_BY_TIME " ON tovrels(created_at, id, tags);"      \
  "CREATE INDEX IF NOT EXISTS " TOVREL_INDEX_BY_LAYER " ON tovrels(layer, strength, created_at, id);"

// What changed here since its last push: the memories whose `synced_at` is NULL or older than
// their `modified_at`, in `modified_at` order. Both columns come after the content in the table,
// so without this index every sync cycle, and every count of what waits, read and decrypted the
// whole vault. The index holds only the memories that wait (on a quiet vault, none) and all that
// their listing and count read. SQLite uses a partial index only for a query whose WHERE holds
// its condition, so the queries spell it as TOVREL_UNSYNCED_CONDITION, and name the index.
#define TOVREL_INDEX_UNSYNCED "idx_tovrels_unsynced"
#define TOVREL_UNSYNCED_CONDITION "(synced_at IS NULL OR modified_at > synced_at)"
#define TOVREL_CREATE_UNSYNCED_INDEX                                                                 \
  "CREATE INDEX IF NOT EXISTS " TOVREL_INDEX_UNSYNCED " ON tovrels(modified_at, id, synced_at) WHERE " \
      TOVREL_UNSYNCED_CONDITION ";"
