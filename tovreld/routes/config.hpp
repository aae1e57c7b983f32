#pragma once
// GET /config and PATCH /config: the vault's config.json read through its typed form, and a
// patch merged into it and written back. Replies show API keys only as the mask.
//
// Neither route touches the vault database or the store lock. PATCH holds the process-wide
// config file lock around its load, merge and write.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

inline constexpr std::string_view kConfigEncryptionText = "SQLCipher AES-256 (SHA-256 key derivation)";

// The reply of both routes: where the vault lives, two fixed texts, then the eight sections.
struct ConfigView {
  std::string vault_path;
  std::string encryption{kConfigEncryptionText};
  std::string version;
  PersistedConfig config;
};

ConfigView make_config_view(const std::filesystem::path& vault_dir, PersistedConfig config);

// Replaces the sync api_key and the digest.llm api_key by the mask wherever one is present,
// the empty text included; absent keys stay absent.
void mask_config_secrets(ConfigView& view);

// A view as 200 with the members in declared order, compact; an error as its status and body.
http::Response write_config_view(const std::expected<ConfigView, ApiError>& result);

boost::asio::awaitable<http::Response> get_config(AppState state);
boost::asio::awaitable<http::Response> patch_config(AppState state, const http::Request& request);

// GET /config and PATCH /config.
std::vector<http::Route> config_routes(const AppState& state);

}  // namespace tovrel
