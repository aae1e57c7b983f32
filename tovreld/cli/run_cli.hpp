#pragma once
// Runs one subcommand of the command line to its end.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// Success, or the error main prints after "Error: " (exit status 1). Only the subcommand's own
// options are given; the top-level options configure daemon mode without a subcommand.
boost::asio::awaitable<std::expected<void, Error>> run_cli(CliCommand command);

}  // namespace tovrel
