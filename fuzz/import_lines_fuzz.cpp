// The import body reader on arbitrary bytes: JSON Lines (or one JSON string that holds them)
// read into records, each line read or refused on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "routes/import_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string text = tovrel::import_lines_text(body);
  std::size_t last = 0;
  for (const auto& line : tovrel::read_import_lines(text)) {
    if (line.number <= last) std::abort();  // lines are listed once each, in order
    last = line.number;
  }
  return 0;
}
