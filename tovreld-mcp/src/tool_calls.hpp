#pragma once
// tools/call: one daemon request per tool call, its reply rendered as a text for the assistant.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon_client.hpp"

namespace tovrel::mcp {

// {"content":[{"text":text,"type":"text"}]} plus "isError": true when `is_error`.
nlohmann::json tool_result(std::string text, bool is_error = false);

// Runs one tool. Completes with the tools/call result, or with a failure text (unknown
// tool, missing argument, daemon unreachable, unreadable reply) that the caller reports.
std::expected<nlohmann::json, std::string> call_tool(DaemonClient& client, std::string_view name,
                                                     const nlohmann::json& arguments);

// Percent-encodes a text as one URL path segment: ASCII letters, digits and "-._~" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string encode_path_segment(std::string_view text);

}  // namespace tovrel::mcp
