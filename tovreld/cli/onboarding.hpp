#pragma once
// `tovrel onboarding` (the guided first run: a vault, a first memory, a running daemon) and
// `tovrel join` (this machine as one more member of a team vault).
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_onboarding(cmd::Onboarding options);
boost::asio::awaitable<std::expected<void, Error>> run_join(cmd::Join options);

}  // namespace tovrel
