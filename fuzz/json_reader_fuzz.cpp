// The strict JSON reader on arbitrary bytes: it accepts or refuses, never reads out of bounds;
// what it accepts converts and writes back out, and the written text reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrel-core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tovrel::json::parse_strict(text);
  if (!parsed) return 0;
  const std::string dumped = tovrel::json::to_nlohmann(*parsed).dump();
  tovrel::json::ParseOptions lenient;
  lenient.allow_duplicate_members = true;
  if (!tovrel::json::parse_strict(dumped, lenient)) std::abort();  // our own output must read back
  return 0;
}
