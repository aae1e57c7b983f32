#pragma once
// `tovrel team-handoff`: receives a team vault's two sync keys without either crossing the
// network in readable form. A fresh P-256 key pair lives only in memory; its public key goes to
// the team's hand-off mailbox at the relay, an owner seals the keys to it in the web app, and
// the seal is opened here (ECDH, SHA-256, AES-256-GCM) and checked against the vault id the user
// named before anything is stored.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config_loose.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// Opens an owner's seal of the team keys for hand-off request `request_id`: the owner's SEC1
// point, the nonce and the ciphertext with its tag, all already decoded. The plaintext must
// carry `vault_id` after the two keys. Errors carry the messages the user reads.
std::expected<TeamSyncKeys, Error> open_team_seal(const P256KeyPair& key, std::string_view request_id,
                                                  std::span<const std::uint8_t> owner_public,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> sealed, std::string_view vault_id);

// The relay key comes from `api_key_option`, else TOVREL_SYNC_API_KEY, else a hidden prompt on a
// terminal (relay_api_key); a vault directory that already exists must pass check_vault_files
// before anything is sent.
boost::asio::awaitable<std::expected<void, Error>> receive_team_handoff(std::string team_id, std::string vault_id,
                                                                        std::optional<std::string> api_key_option,
                                                                        std::string server,
                                                                        std::optional<std::filesystem::path> vault,
                                                                        std::optional<std::string> name, bool force);

}  // namespace tovrel
