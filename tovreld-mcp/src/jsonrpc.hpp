#pragma once
// JSON-RPC 2.0 messages of the bridge: reading one request line, writing one reply line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::mcp {

struct JsonRpcRequest {
  std::string jsonrpc;                   // any text; never compared with "2.0"
  std::optional<nlohmann::json> id;      // null counts as absent
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as absent
};

// Reads one request from a line already trimmed of white space. The error is the reader's
// description of the fault, ending with " at line L column C".
std::expected<JsonRpcRequest, std::string> parse_request(std::string_view text);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct JsonRpcResponse {
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<nlohmann::json> id, nlohmann::json result);
  static JsonRpcResponse failure(std::optional<nlohmann::json> id, std::int32_t code, std::string message);
};

// Written in place of a reply that cannot be serialised.
inline constexpr std::string_view kSerializeFallbackLine =
    "{\"error\":{\"code\":-32603,\"message\":\"Internal error \xE2\x80\x94 failed to serialize response\"},"
    "\"id\":null,\"jsonrpc\":\"2.0\"}";

// The reply as one compact line (no line feed): jsonrpc, id, result, error, absent ones left out.
std::string serialize_response(const JsonRpcResponse& response);

}  // namespace tovrel::mcp
