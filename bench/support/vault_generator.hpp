#pragma once
// A realistic vault for benchmarks: varied English sentences, tags, sources, projects, creation
// times spread over a year, 384-value random unit embeddings, and the links a vault of that
// size carries (temporal links within a source, tag links). Written with plain SQL in one
// transaction (save_tovrel would compare each new memory with all earlier ones), in exactly
// the form the store writes: full-text rows, content hashes, embedding rows.
//
// With `earlier_layout` the same memories go into a vault of the layout an earlier version left
// (the one before this device's own push mark: 37ab671), built by SQL alone and never opened by
// the build that runs: what a user's vault is when this version opens it for the first time. The
// same recipe then gives every build the same file, whatever its own schema. With `column_marks`
// too, the layout of the version after it (d9a9000), which marked what waits for a push in a
// column of the memories.
//
// Generating 100 000 memories takes a while, so ensure_generated_vault() keeps the vault in
// a cache directory and reuses it while its parameters are unchanged. Benchmarks that change
// the vault should work on a copy (copy_vault) when they need a pristine one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tovrel::bench {

struct VaultRecipe {
  std::size_t memories = 100000;
  std::size_t dimensions = 384;
  std::uint64_t seed = 20261213;
  // Machine-keyed when absent (the cheaper open).
  std::optional<std::string> passphrase;
  // Share of memories without an embedding (captured while the model was not loaded).
  double without_embedding = 0.0;
  // 0: one generated sentence a memory; else sentences joined until the content has at least
  // this many bytes (a document-sized memory).
  std::size_t content_bytes = 0;
  // Written in the earlier layout (see above); needs the machine key (no passphrase).
  bool earlier_layout = false;
  // With `earlier_layout`: d9a9000's layout, each memory that was never pushed marked in
  // `tovrels.local_change` (numbered oldest first) and found through idx_tovrels_changed_here.
  bool column_marks = false;
  // Share of the memories, spread evenly over the vault, whose last change the relay took
  // (synced_at = modified_at); the others were never pushed (synced_at NULL).
  double pushed = 0.0;
};

// One memory's text, tags and source, reproducible from the generator's random state.
struct GeneratedText {
  std::string content;
  std::vector<std::string> tags;
  std::string source;   // database text
  std::string project;  // may be empty
};

class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}
  GeneratedText next();
  // A short query of one to three words that occur in generated memories.
  std::string query();
  // A random unit vector.
  std::vector<double> unit_vector(std::size_t dimensions);
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Creates (or reuses) the vault described by `recipe` under `cache_root` and returns its
// directory. The error text says what failed.
std::expected<std::filesystem::path, std::string> ensure_generated_vault(const VaultRecipe& recipe,
                                                                        const std::filesystem::path& cache_root);
// Writes a fresh vault into `dir` (which must not hold one yet).
std::expected<void, std::string> generate_vault(const VaultRecipe& recipe, const std::filesystem::path& dir);
// Copies a vault directory (database, its WAL files and the salt) to `to`, each file synced to the
// disk, so that a timed operation on the copy does not pay for writing the copy out.
std::expected<void, std::string> copy_vault(const std::filesystem::path& from, const std::filesystem::path& to);

// Where benchmarks keep generated vaults: $TOVREL_BENCH_CACHE, else <temp>/tovrel-bench-cache.
std::filesystem::path default_cache_root();

}  // namespace tovrel::bench
