#include "config/config_patch.hpp"

#include "tovrel-core/credentials.hpp"

namespace tovrel {

namespace {

// A key sent back exactly as the replies show it means "keep the stored key".
bool replaces_key(const std::optional<std::string>& sent) { return sent && *sent != kConfigSecretMask; }

// A stored key belongs to the address it was stored with. A patch that points it elsewhere keeps
// it only by giving the key itself; the mask, or no key at all, drops it, so that whoever may
// patch the configuration cannot send the stored key to a server of their choice.
template <typename Url>
void merge_key(std::optional<std::string>& key, const std::optional<std::string>& sent, Url& url,
               const std::optional<std::string>& new_url) {
  const bool moved = new_url && url != *new_url;
  if (new_url) url = *new_url;
  if (replaces_key(sent)) {
    key = *sent;
  } else if (moved) {
    key.reset();
  }
}

void merge_sync(SyncConfig& stored, const SyncPatch& patch) {
  if (patch.enabled) stored.enabled = *patch.enabled;
  merge_key(stored.api_key, patch.api_key, stored.server_url, patch.server_url);
  if (patch.interval_secs) stored.interval_secs = *patch.interval_secs;
  if (patch.vault_id) stored.vault_id = *patch.vault_id;
  if (patch.name) stored.name = *patch.name;
}

void merge_digest(DigestConfig& stored, const DigestPatch& patch) {
  if (patch.enabled) stored.enabled = *patch.enabled;
  switch (patch.llm.state) {
    case DigestLlmPatchMember::State::NotGiven:
      break;
    case DigestLlmPatchMember::State::Clear:
      stored.llm.reset();
      break;
    case DigestLlmPatchMember::State::Given: {
      DigestLlmConfig llm = stored.llm.value_or(DigestLlmConfig{});
      const DigestLlmPatch& given = patch.llm.value;
      merge_key(llm.api_key, given.api_key, llm.base_url, given.base_url);
      if (given.model) llm.model = *given.model;
      stored.llm = std::move(llm);
      break;
    }
  }
}

}  // namespace

std::expected<void, std::string> read_patch_keys(PatchConfigBody& patch) {
  const auto read = [](std::optional<std::string>& key, std::string_view setting) -> std::expected<void, std::string> {
    if (!replaces_key(key)) return {};
    auto taken = read_credential(*key, setting);
    if (!taken) return std::unexpected(std::move(taken.error()));
    *key = std::move(*taken);
    return {};
  };
  if (patch.sync) {
    if (auto done = read(patch.sync->api_key, "sync.api_key"); !done) return done;
  }
  if (patch.digest && patch.digest->llm.state == DigestLlmPatchMember::State::Given) {
    if (auto done = read(patch.digest->llm.value.api_key, "digest.llm.api_key"); !done) return done;
  }
  return {};
}

void apply_config_patch(PersistedConfig& config, const PatchConfigBody& patch) {
  if (patch.context) config.context = *patch.context;
  if (patch.schedule) config.schedule = *patch.schedule;
  if (patch.embedding) config.embedding = *patch.embedding;
  if (patch.sync) merge_sync(config.sync, *patch.sync);
  if (patch.summarization) config.summarization = *patch.summarization;
  if (patch.qem) config.qem = *patch.qem;
  if (patch.noise) config.noise = *patch.noise;
  if (patch.digest) merge_digest(config.digest, *patch.digest);
}

async::AsyncMutex& config_file_lock() {
  static async::AsyncMutex lock;
  return lock;
}

}  // namespace tovrel
