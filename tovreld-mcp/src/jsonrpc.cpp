#include "jsonrpc.hpp"

#include <array>
#include <exception>
#include <vector>

#include "tovrel-core/json.hpp"

namespace tovrel::mcp {

namespace {

// Containers inside id and params may lie at most this deep, the request object being
// level 1. Members the request does not define are not held to it; the reader's own bound
// below only keeps a hostile line from exhausting the stack.
constexpr std::size_t kMaxRequestLevel = 127;
constexpr std::size_t kReaderDepth = 1024;

constexpr std::array<std::string_view, 4> kMembers = {"jsonrpc", "id", "method", "params"};
enum MemberIndex : std::size_t { kJsonrpc = 0, kId = 1, kMethod = 2, kParams = 3 };

std::string at(std::string message, std::size_t line, std::size_t column) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One member of the request object as written, duplicates included, in written order.
struct WrittenMember {
  std::string key;
  std::size_t key_line = 0, key_column = 0;
  std::string_view value_kind;  // as type_name_of names it
  std::size_t value_line = 0, value_column = 0;
  bool too_deep = false;  // a container inside the value lies below kMaxRequestLevel
  std::size_t deep_line = 0, deep_column = 0;
};

struct WrittenObject {
  std::vector<WrittenMember> members;
  std::size_t end_line = 0, end_column = 0;  // just after the closing brace
};

std::string_view kind_of_token(std::string_view text, std::size_t pos) {
  switch (text[pos]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: break;
  }
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == 'e' || c == 'E') return "floating point";
    if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
  }
  return "integer";
}

std::string unescape_key(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto parsed = json::parse_strict(token);
  return parsed ? parsed->text : std::string();
}

// Walks the top level of a text that the strict reader has already accepted as one object.
// The tree it built keeps one value per name, so the order of members, their repeats and
// the depth of each member's value are taken from the text itself, without recursion.
WrittenObject scan_written_object(std::string_view t) {
  WrittenObject out;
  std::size_t line = 1, line_start = 0, depth = 0;
  bool expect_key = false, expect_value = false;
  const auto column = [&](std::size_t p) { return p - line_start + 1; };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    if (depth == 1 && expect_value) {
      out.members.back().value_kind = kind_of_token(t, i);
      out.members.back().value_line = line;
      out.members.back().value_column = column(i);
      expect_value = false;
    }
    if (c == '"') {
      const std::size_t start = i++;
      while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      ++i;
      if (depth == 1 && expect_key) {
        WrittenMember member;
        member.key = unescape_key(t.substr(start, i - start));
        member.key_line = line;
        member.key_column = column(start);
        out.members.push_back(std::move(member));
        expect_key = false;
        expect_value = true;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1) {
        expect_key = true;
      } else if (depth == kMaxRequestLevel + 1 && !out.members.empty() && !out.members.back().too_deep) {
        out.members.back().too_deep = true;
        out.members.back().deep_line = line;
        out.members.back().deep_column = column(i);
      }
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      ++i;
      if (--depth == 0) {
        out.end_line = line;
        out.end_column = column(i);
        break;
      }
      continue;
    }
    if (c == ',' && depth == 1) expect_key = true;
    ++i;
  }
  return out;
}

std::optional<nlohmann::json> present(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return json::to_nlohmann(*value);
}

}  // namespace

std::expected<JsonRpcRequest, std::string> parse_request(std::string_view text) {
  // A member repeated inside id or params keeps its last value, as in any other JSON
  // object the bridge reads; only the request's own four members may not repeat.
  auto parsed = json::parse_strict(text, json::ParseOptions{kReaderDepth, true});
  if (!parsed) return std::unexpected(parsed.error().describe());
  const json::Value& root = *parsed;
  if (!root.is_object()) {
    return std::unexpected(at("invalid type: " + std::string(json::type_name_of(root)) +
                                  ", expected struct JsonRpcRequest",
                              root.line, root.column));
  }

  const WrittenObject written = scan_written_object(text);
  std::array<bool, kMembers.size()> seen{};
  for (const WrittenMember& member : written.members) {
    std::size_t index = kMembers.size();
    for (std::size_t k = 0; k < kMembers.size(); ++k) {
      if (member.key == kMembers[k]) index = k;
    }
    if (index == kMembers.size()) continue;  // not ours: skipped whatever it holds
    if (seen[index]) {
      return std::unexpected(at("duplicate field `" + member.key + "`", member.key_line, member.key_column));
    }
    seen[index] = true;
    if ((index == kJsonrpc || index == kMethod) && member.value_kind != "string") {
      return std::unexpected(at("invalid type: " + std::string(member.value_kind) + ", expected a string",
                                member.value_line, member.value_column));
    }
    if ((index == kId || index == kParams) && member.too_deep) {
      return std::unexpected(at("recursion limit exceeded", member.deep_line, member.deep_column));
    }
  }
  for (const std::size_t required : {kJsonrpc, kMethod}) {
    if (!seen[required]) {
      return std::unexpected(at("missing field `" + std::string(kMembers[required]) + "`", written.end_line,
                                written.end_column));
    }
  }

  JsonRpcRequest request;
  request.jsonrpc = root.find("jsonrpc")->text;
  request.method = root.find("method")->text;
  request.id = present(root.find("id"));
  request.params = present(root.find("params"));
  return request;
}

JsonRpcResponse JsonRpcResponse::success(std::optional<nlohmann::json> id, nlohmann::json result) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.result = std::move(result);
  return response;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<nlohmann::json> id, std::int32_t code, std::string message) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.error = JsonRpcError{code, std::move(message)};
  return response;
}

std::string serialize_response(const JsonRpcResponse& response) {
  try {
    std::string line = "{\"jsonrpc\":\"2.0\"";
    if (response.id) {
      line += ",\"id\":";
      line += json::dump_compact(*response.id);
    }
    if (response.result) {
      line += ",\"result\":";
      line += json::dump_compact(*response.result);
    }
    if (response.error) {
      line += ",\"error\":{\"code\":";
      line += std::to_string(response.error->code);
      line += ",\"message\":";
      line += json::quote(response.error->message);
      line += '}';
    }
    line += '}';
    return line;
  } catch (const std::exception&) {
    return std::string(kSerializeFallbackLine);
  }
}

}  // namespace tovrel::mcp
