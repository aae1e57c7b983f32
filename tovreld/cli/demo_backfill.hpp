#pragma once
// `tovrel demo` (seeds the sample memories with strengths spread as after a month of decay)
// and `tovrel backfill-links` (associative links between memories from their embeddings).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_demo(cmd::Demo options);
boost::asio::awaitable<std::expected<void, Error>> run_backfill_links(cmd::BackfillLinks options);

// The fixed strength of a demo sample, 0.3 to 1.0: a 64-bit rolling hash (h * 31 + byte,
// wrapping) of the content scaled into the range.
double demo_strength(std::string_view content);

// A float in the fewest digits that read back to it, positional ("0.35", "1", "0.0000001").
std::string shortest_decimal(double value);

}  // namespace tovrel
