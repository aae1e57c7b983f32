/*
 * Builds the text of the per-user configuration as one JSON object and puts it on disk in a single
 * atomic replace. The text depends on the arguments alone, the time included; the writer supplies
 * the clock and the path.
 */
#include "setup/global_config.hpp"

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "setup/json_file.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

std::string global_config_text(const std::filesystem::path& vault_path, bool has_passphrase, UtcTime now) {
  nlohmann::json schedule = {
      {"auto_consolidation", true},
      {"auto_decay", true},
      {"consolidation_interval_hours", 24},
      {"decay_interval_hours", 1},
      {"keep_all", false},
  };
  // Syncing starts switched off, with null rather than empty text for the server and the key.
  nlohmann::json sync = {
      {"api_key", nullptr},
      {"enabled", false},
      {"interval_secs", 60},
      {"server_url", nullptr},
  };
  // The path goes through utf8_lossy because JSON text must be UTF-8, while a POSIX path may hold
  // other bytes.
  nlohmann::json root = {
      {"created_at", format_store_time(now)},
      {"default_url", "http://localhost:8787"},
      {"has_passphrase", has_passphrase},
      {"schedule", std::move(schedule)},
      {"sync", std::move(sync)},
      {"vault_path", json::utf8_lossy(vault_path.string())},
  };
  return json_file_text(root);
}

std::expected<void, Error> write_global_config(const std::filesystem::path& vault_path, bool has_passphrase) {
  const std::filesystem::path path = global_config_path();
  // Like every file of ~/.tovrel: owner-only, and a link in its place is refused, never followed.
  auto written = fs::write_file_atomic_ec(path, global_config_text(vault_path, has_passphrase, clock_now()), 0600,
                                          fs::Links::Refuse);
  if (!written) return std::unexpected(Error("cannot write " + path.string() + ": " + written.error().message()));
  return {};
}

}  // namespace tovrel
