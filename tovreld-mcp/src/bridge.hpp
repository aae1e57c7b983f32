#pragma once
// The bridge's working life: the JSON-RPC line loop on standard input and output.
#include <iosfwd>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon_client.hpp"
#include "jsonrpc.hpp"

namespace tovrel::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
extern const std::string_view kServerInstructions;

// The result of every initialize.
nlohmann::json initialize_result();

// Answers one input line (valid UTF-8, trimmed, not empty). Lines meant for people go to
// `err`. No reply for notifications/initialized.
std::optional<JsonRpcResponse> handle_message(std::string_view text, DaemonClient& client, std::ostream& err);

// Writes the reply as one line and flushes; a failed write is reported on `err` and dropped.
void write_response(std::ostream& out, std::ostream& err, const JsonRpcResponse& response);

// Serves one message a line, in order, until `in` ends or fails; then writes the shutdown
// line on `err`.
void serve(std::istream& in, std::ostream& out, std::ostream& err, DaemonClient& client);

// The whole process after its entry: command line, start banner, daemon client, the loop on
// descriptors 0, 1 and 2. Returns the exit status.
int run_bridge(int argc, char** argv);

}  // namespace tovrel::mcp
