#pragma once
// A realistic vault for benchmarks: varied English sentences, tags, sources, projects, creation
// times spread over a year, 384-value random unit embeddings, and the links a vault of that
// size carries (temporal links within a source, tag links). Written with plain SQL in one
// transaction (save_tovrel would compare each new memory with all earlier ones), in exactly
// the form the store writes: full-text rows, content hashes, embedding rows.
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
// Copies a vault directory (database, its WAL files and the salt) to `to`.
std::expected<void, std::string> copy_vault(const std::filesystem::path& from, const std::filesystem::path& to);

// Where benchmarks keep generated vaults: $TOVREL_BENCH_CACHE, else <temp>/tovrel-bench-cache.
std::filesystem::path default_cache_root();

}  // namespace tovrel::bench
