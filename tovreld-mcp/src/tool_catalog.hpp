#pragma once
// The six tools as the assistant sees them: names, descriptions and argument schemas.
#include <nlohmann/json.hpp>

namespace tovrel::mcp {

// The result of tools/list: {"tools": [...]}, built afresh on every call.
nlohmann::json tool_catalog();

}  // namespace tovrel::mcp
