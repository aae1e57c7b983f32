/*
 * Writes what a vault needs for its next sync, and works out the id under which the relay knows
 * it. apply_sync_preset changes config.json first, then device.json, and removes the sync state
 * last; it returns at the first failure, so a failed step leaves the later files alone.
 * resolve_sync_vault_id tries the pinned id, the caller's passphrase and the env file in turn, and
 * leaves the parsing of the env text to env_passphrase_value.
 */
#include "setup/sync_preset.hpp"

#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "sync/keys.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kNoVaultId =
    "cannot derive this vault's sync id: config.json pins no vault_id and no passphrase is available "
    "(~/.tovrel/env has no TOVREL_PASSPHRASE line).\n"
    "Fix one of: add \"sync\": { \"vault_id\": \"...\" } to config.json, or set TOVREL_PASSPHRASE in ~/.tovrel/env.";

constexpr std::string_view kPassphrasePrefix = "TOVREL_PASSPHRASE=";

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. A text made only of quotes ends empty.
std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<void, Error> apply_sync_preset(const std::filesystem::path& vault_dir, const SyncPreset& preset) {
  if (auto written = write_sync_preset(vault_dir, preset); !written) return std::unexpected(Error(written.error()));

  // The label: the name given now, else the one the sync section already held.
  std::optional<std::string> label = preset.name;
  if (!label) {
    const std::optional<nlohmann::json> config = read_loose_config(vault_dir);
    if (const nlohmann::json* name = loose_member(config, "sync", "name"); name != nullptr && name->is_string()) {
      label = name->get<std::string>();
    }
  }
  if (label) {
    const bool name_given = preset.name.has_value();
    auto updated = sync::update_device_file(vault_dir, [&](nlohmann::json& device) {
      if (!name_given) {
        auto own = device.find("label");
        // A real label of the device's own wins over the section's name: "laptop" stays, while
        // "unknown" gives way. A name given now skips this test and replaces either.
        if (own != device.end() && own->is_string() && !own->get<std::string>().empty() &&
            own->get<std::string>() != "unknown") {
          return false;
        }
      }
      sync::ensure_device_identity(device);
      device["label"] = *label;
      return true;
    });
    if (!updated) return std::unexpected(Error(updated.error()));
  }

  if (auto removed = sync::remove_sync_state(vault_dir); !removed) return std::unexpected(Error(removed.error()));
  return {};
}

std::optional<std::string> env_passphrase_value(std::string_view env_text) {
  std::size_t start = 0;
  // The bound includes size() so that a closing line feed ends cleanly: for "A=1\n" start becomes
  // 4, the size, the last line is empty and the failed search for a line feed ends the loop.
  while (start <= env_text.size()) {
    const std::size_t end = env_text.find('\n', start);
    std::string_view line = env_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The prefix must stand at the very start of the line; one behind a space or the word export
    // is passed over.
    if (line.starts_with(kPassphrasePrefix)) {
      const std::string trimmed = unicode_trim(line.substr(kPassphrasePrefix.size()));
      // The order matters for nested quotes: "'abc'" gives abc, but '"abc"' keeps its double
      // quotes, because they are not at the ends during the first pass.
      const std::string_view value = strip_all(strip_all(trimmed, '"'), '\'');
      // The first matching line decides, so an empty value here hides a filled one further down.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<std::string, Error> resolve_sync_vault_id(const std::filesystem::path& vault_dir,
                                                        const std::optional<std::string>& passphrase) {
  const std::optional<nlohmann::json> config = read_loose_config(vault_dir);
  if (const nlohmann::json* pinned = loose_member(config, "sync", "vault_id"); pinned != nullptr && pinned->is_string() && !pinned->get<std::string>().empty()) {
    return pinned->get<std::string>();
  }
  if (passphrase) return sync::derive_vault_id_v2(*passphrase);
  const std::filesystem::path env_file = per_user_env_file(home_dir());
  auto text = fs::read_file_ec(env_file, fs::Links::Refuse);
  // A file refused as untrusted is reported with its own reason; other read failures get the
  // advice on how to supply an id.
  if (!text && fs::is_untrusted_file(text.error())) {
    return std::unexpected(Error(env_file.string() + ": " + text.error().message()));
  }
  if (!text) return std::unexpected(Error(std::string(kNoVaultId)));
  std::optional<std::string> value = env_passphrase_value(*text);
  if (!value) return std::unexpected(Error(std::string(kNoVaultId)));
  std::string id = sync::derive_vault_id_v2(*value);
  value->assign(value->size(), '\0');
  return id;
}

std::string sync_next_steps(bool created_vault) {
  std::string out = "\n  Next steps:\n";
  if (created_vault) {
    out +=
        "    1. Start the daemon:\n"
        "       tovrel daemon        # the passphrase auto-loads from ~/.tovrel/env\n";
  } else {
    out +=
        "    1. Restart the daemon so it picks up the sync preset\n"
        "       (same passphrase setup as it already runs with).\n";
  }
  out += "    2. The device appears in Account & Sync \u2192 Devices after its first sync.\n";
  return out;
}

}  // namespace tovrel
