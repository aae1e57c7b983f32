#pragma once
// A private copy of the generated benchmark vault (the default recipe), opened as the daemon
// holds it, for the benchmarks that drive route handlers; removed again at the end. Any step
// that fails ends the program with its message on standard error: a benchmark cannot go on.
#include <filesystem>
#include <string_view>

#include "state/app_state.hpp"

namespace tovrel::bench {

struct VaultCopyOptions {
  bool warm_index = false;  // load the embedding index before the clock starts
  bool with_model = false;  // a model of the published shapes (random weights), its embedder loaded
};

struct VaultCopy {
  // The copy lives at <temp>/tovrel-<name>-bench-<random>.
  VaultCopy(std::string_view name, VaultCopyOptions options);
  ~VaultCopy();
  VaultCopy(const VaultCopy&) = delete;
  VaultCopy& operator=(const VaultCopy&) = delete;

  std::filesystem::path dir;
  AppState state;  // the store, vault_dir and a QEM filter; with_model adds the warmed embedder
};

}  // namespace tovrel::bench
