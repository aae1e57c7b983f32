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

// Longest input line served; a longer one is answered with a parse error and skipped.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

enum class LineRead { Line, TooLong, End };
// One line of `in` without its line feed, at most `limit` bytes; an overlong line is read to
// its end and dropped (TooLong). End: nothing was left to read.
LineRead read_line(std::istream& in, std::string& line, std::size_t limit);

// Serves one message a line, in order, until `in` ends or fails; then writes the shutdown
// line on `err`. A line that is not UTF-8 or is too long is answered with a parse error.
void serve(std::istream& in, std::ostream& out, std::ostream& err, DaemonClient& client);

// The whole process after its entry: command line, start banner, daemon client, the loop on
// descriptors 0, 1 and 2. Returns the exit status.
int run_bridge(int argc, char** argv);

}  // namespace tovrel::mcp
