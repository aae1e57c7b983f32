#pragma once
// `tovrel init`: the first-time set-up of this machine as a console dialogue. Where the vault
// lives, an optional passphrase (asked with echo off on a terminal), the vault created or
// opened, the global configuration written, the passphrase stored in the per-user env file,
// and the daemon registered to start at log-on.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/error.hpp"

namespace tovrel {

// Success also when the passphrase confirmation does not match (nothing is created then), when
// the env file cannot be written and when the service is declined or cannot be registered:
// each is reported by its own line. Errors: reading standard input, creating the vault
// directory or ~/.tovrel, opening the vault (the store's error), writing the global
// configuration.
boost::asio::awaitable<std::expected<void, Error>> run_init_wizard();

}  // namespace tovrel
