#pragma once
// The relay API key that `team-handoff` and `join` store in the vault's config.json (and that
// team-handoff sends while it waits for an owner). A command-line option stays in the process
// list, readable by every local user, for the whole run: the environment and a hidden prompt are
// the private ways to give it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel-core/error.hpp"

namespace tovrel {

// The environment form of the relay key (the key lands in config.json as sync.api_key).
inline constexpr std::string_view kRelayApiKeyEnv = "TOVREL_SYNC_API_KEY";

// True when a key that --api-key does not give can still be had: the variable is set (not
// blank), or standard input is a terminal to ask on.
bool relay_api_key_available();

// The key, first found: `option` (with a WARN that other users can see it), kRelayApiKeyEnv,
// then, only when standard input is a terminal, an answer typed with echo off (`prompt`). Each is
// read by the rule of every key (tovrel-core/credentials.hpp): the white space around it goes,
// and a blank one counts as not given. Nothing when none of them gives one. Errors: a key that a
// header cannot carry (naming where it came from: "--api-key", kRelayApiKeyEnv, the prompt), a
// prompt that cannot be written or read.
std::expected<std::optional<std::string>, Error> relay_api_key(const std::optional<std::string>& option,
                                                               std::string_view prompt);

}  // namespace tovrel
