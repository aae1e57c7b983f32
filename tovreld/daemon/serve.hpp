#pragma once
// The daemon: open the vault, build the shared state, serve HTTP until the shutdown signal.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "state/app_state.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// Runs the daemon; success after the drain that follows the shutdown signal, or the error that
// ended start-up (vault directory, vault open, missing API key on a non-loopback address,
// listening) or serving.
boost::asio::awaitable<std::expected<void, Error>> serve(std::filesystem::path vault_dir,
                                                         boost::asio::ip::tcp::endpoint bind,
                                                         std::optional<std::string> passphrase,
                                                         std::optional<std::filesystem::path> ui_dir);

// ---- start-up pieces, exposed for tests ----

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.0.0.1 is not loopback).
bool is_loopback_bind(const boost::asio::ip::tcp::endpoint& bind);

// TOVRELD_API_KEY, read by the rule of every key (tovrel-core/credentials.hpp): trimmed; nothing
// when unset or blank; the error when a header cannot carry it (no client could send it).
std::expected<std::optional<std::string>, std::string> read_api_key();

// The refusal text for a non-loopback address without an API key.
std::string api_key_refusal(const boost::asio::ip::tcp::endpoint& bind);

// The key hand-off credential: the API key when set; else the .handoff-token read by the rule of
// every key (trimmed); else a new UUID written to .handoff-token (mode 0600). A .handoff-token
// that is a link or fails the private-file rule, or holds what a header cannot carry, is replaced
// by a new one, with a WARN naming it.
std::string read_or_create_handoff_credential(const std::filesystem::path& vault_dir,
                                              const std::optional<std::string>& api_key);

// The hosted web app's origin, the entries of `cors_env` (TOVREL_CORS_ORIGINS: split at ",",
// trimmed, empty ones skipped), then http://127.0.0.1:PORT, http://localhost:PORT and
// http://[::1]:PORT.
std::vector<std::string> build_allowed_origins(const std::optional<std::string>& cors_env, unsigned short port);

// The third part of the ready line.
std::string ready_sync_text(bool sync_enabled, bool team_keys, bool passphrase_given);

}  // namespace tovrel
