/*
 * Gives a benchmark its own throwaway vault: the constructor takes the cached generated vault,
 * copies it into a fresh temporary directory, opens the copy and builds an AppState around it.
 * What a benchmark writes goes to the copy, so the cached vault keeps its data for later runs. The
 * destructor undoes this in reverse, state first and directory second.
 */
#include "support/bench_vault.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/qem.hpp"

namespace tovrel::bench {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

VaultCopy::VaultCopy(std::string_view name, VaultCopyOptions options) {
  const auto source = ensure_generated_vault(VaultRecipe{}, default_cache_root());
  if (!source) fail("vault generation failed: " + source.error());
  dir = std::filesystem::temp_directory_path() /
        ("tovrel-" + std::string(name) + "-bench-" + new_uuid_v4_simple().substr(0, 12));
  if (auto copied = copy_vault(*source, dir); !copied) fail("vault copy failed: " + copied.error());
  auto opened = open_with_passphrase(dir, std::nullopt);
  if (!opened) fail("vault open failed: " + opened.error().to_string());
  if (options.warm_index) (void)warm_embedding_index(*opened);
  state.store = std::make_shared<SharedStore>(*opened);
  state.vault_dir = dir;
  state.qem = std::make_shared<QemFilter>();
  if (options.with_model) {
    // The model lies inside the copy, so the destructor removes it with the rest. The script has
    // to finish before the Embedder is made on the same directory.
    const auto model_dir = dir / ".tovrel" / "models" / std::string(kEmbeddingModelId);
    std::filesystem::create_directories(model_dir);
    const std::string command = "/usr/bin/python3 '" TOVREL_SOURCE_DIR
                                "/tovrel-embed/tests/fixtures/make_tiny_bert.py' '" +
                                model_dir.string() +
                                "' --seed 1 --layers 6 --hidden 384 --heads 12 --intermediate 1536 --vocab 30522";
    if (std::system(command.c_str()) != 0) fail("model generation failed");
    state.embedder = std::make_shared<Embedder>(dir);
    (void)state.embedder->embed("warm the model");  // the load is not part of what is measured
  }
}

VaultCopy::~VaultCopy() {
  // Assigning an empty state drops this object's hold on the store and embedder before their files
  // go. The error_code overload keeps remove_all from throwing out of a destructor.
  state = AppState{};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace tovrel::bench
