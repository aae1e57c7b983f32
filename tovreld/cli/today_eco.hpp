#pragma once
// `tovrel today` (the memories captured on the current UTC day as a timeline) and `tovrel eco`
// (the vault's token counters and their CO2 estimate), read straight from the vault.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_today(cmd::Today options);
boost::asio::awaitable<std::expected<void, Error>> run_eco(cmd::Eco options);

}  // namespace tovrel
