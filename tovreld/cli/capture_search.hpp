#pragma once
// `tovrel capture` and `tovrel search`: one memory stored, or a listing printed, straight
// against the vault (no daemon needed).
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_capture(cmd::Capture options);
boost::asio::awaitable<std::expected<void, Error>> run_search(cmd::Search options);

}  // namespace tovrel
