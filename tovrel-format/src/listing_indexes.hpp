#pragma once
// The indexes the id listings walk, shared by the schema and the listings.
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
