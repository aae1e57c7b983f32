#pragma once
// `tovrel digest`: the daemon's weekly digest laid out for the terminal.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<void, Error>> run_digest(cmd::Digest options);

// The printed digest of a reply body read as JSON (null when it did not parse); every value is
// read leniently. `prose_asked` is the --prose flag. Every text of the reply is shown escaped
// (`shown`): each memory stays one line, and the prose keeps its own line breaks, each of its
// lines indented and escaped on its own.
std::string digest_text(const nlohmann::json& digest, bool prose_asked);

}  // namespace tovrel
