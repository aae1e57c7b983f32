// The strict JSON reader on arbitrary bytes: it accepts or refuses, never reads out of bounds;
// the scan that builds nothing refuses exactly what it refuses (a member given twice aside), in
// the same words, whatever bound its strings have; what it accepts converts and writes back out,
// and the written text reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel-core/json.hpp"

namespace {

class Silent final : public tovrel::json::ScanObserver {
 public:
  std::optional<std::string> on_value(tovrel::json::Value::Kind, std::size_t, const std::string*) override {
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovrel::json::ParseOptions lenient;
  lenient.allow_duplicate_members = true;
  tovrel::json::ParseOptions short_strings = lenient;  // and so with strings cut short
  short_strings.max_string_bytes = 8;
  for (const auto& options : {lenient, short_strings}) {
    Silent silent;
    const auto scanned = tovrel::json::scan_strict(text, options, silent);
    const auto read = tovrel::json::parse_strict(text, options);
    if (scanned.has_value() != read.has_value()) std::abort();
    if (!read && scanned.error().describe() != read.error().describe()) std::abort();
  }

  auto parsed = tovrel::json::parse_strict(text);
  if (!parsed) return 0;
  const std::string dumped = tovrel::json::to_nlohmann(*parsed).dump();
  if (!tovrel::json::parse_strict(dumped, lenient)) std::abort();  // our own output must read back
  return 0;
}
