#pragma once
// `tovrel handoff`: asks this machine's daemon for a one-time key-hand-off token and prints the
// web-app link that redeems it.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_handoff(cmd::Handoff options);

}  // namespace tovrel
