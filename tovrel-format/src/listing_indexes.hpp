#pragma once
// The indexes the id listings and the unsynced listing walk, shared by the schema and the listings.
//
// Every index of `tovrels` is written by each capture, and those that hold a memory's layer,
// source or strength by the weekly run and the decay pass too, so each index here replaces one
// that nothing needs any longer, and the vault keeps as many indexes of its memories as before
// they were added. An earlier version that opens the vault builds again the indexes it had
// (reading every memory once, at that open) and keeps them up to date; the next open by this
// version drops them again.
//
// A memory's tags and creation time are stored after its content, so the table gives them only
// to a read of the whole row, every overflow page of a large content included: a listing that
// looked there would read and decrypt the whole vault to pick a few memories. This index holds
// everything the listings by time and by tag read (the rowid comes with every index entry), so
// they never touch a memory's row. The id ends its order, so that memories of equal creation
// time always come in the same order. It begins as the index on `created_at` alone did, and
// serves every query that one served.
#define TOVREL_INDEX_BY_TIME "idx_tovrels_created_id_tags"
#define TOVREL_CREATE_LISTING_INDEXES \
  "CREATE INDEX IF NOT EXISTS " TOVREL_INDEX_BY_TIME " ON tovrels(created_at, id, tags);"

// The listing of a layer goes through the layer's index of the schema and reads each memory's
// strength from its row. An index that held the strength would move an entry at every write of
// a strength: the decay pass rewrites the strength of nearly every memory, and one such index
// made it 1.4 to 1.6 times as costly (bench/README.md). Vaults that an earlier version gave such
// an index lose it at their open.
#define TOVREL_INDEX_BY_LAYER "idx_tovrels_layer"
#define TOVREL_DROP_REPLACED_LISTING_INDEXES \
  "DROP INDEX IF EXISTS idx_tovrels_created_at; DROP INDEX IF EXISTS idx_tovrels_layer_rank;"

// What changed on this device and waits for a push: the memories whose `local_change` is set.
// Every write of this device that changes a memory sets it to the next number of the vault's own
// sequence (push_marks.hpp), a copy pulled from another device is written with it unset, and a
// push unsets it when the relay took the very change it numbered. Nothing another device's clock
// says can hide a change: an earlier mark compared the memory's `modified_at` with the `synced_at`
// stamp of its last exchange, and a copy stamped by a device whose clock ran ahead hid every edit
// made here after it until this device's clock passed that stamp.
//
// `local_change` and `modified_at` come after the content in the table, so without this index
// every sync cycle, and every count of what waits, read and decrypted the whole vault. It holds
// only the memories that wait (on a quiet vault, none) and all that their listing (oldest
// `modified_at` first) and count read. SQLite uses a partial index only for a query whose WHERE
// holds its condition, so the queries spell it as TOVREL_UNSYNCED_CONDITION, and name the index.
#define TOVREL_INDEX_UNSYNCED "idx_tovrels_changed_here"
#define TOVREL_UNSYNCED_CONDITION "(local_change IS NOT NULL)"
#define TOVREL_CREATE_UNSYNCED_INDEX                                                                         \
  "CREATE INDEX IF NOT EXISTS " TOVREL_INDEX_UNSYNCED " ON tovrels(modified_at, id, created_at) WHERE " \
      TOVREL_UNSYNCED_CONDITION ";"
// The indexes it replaces: the one of the earlier mark by `modified_at` and `synced_at`, and the
// one on `modified_at` alone before it (nothing else looks memories up by their modification
// time). An earlier version that opens the vault builds its own again, and this one drops it at
// its next open.
#define TOVREL_DROP_REPLACED_UNSYNCED_INDEX \
  "DROP INDEX IF EXISTS idx_tovrels_modified_at; DROP INDEX IF EXISTS idx_tovrels_unsynced;"
