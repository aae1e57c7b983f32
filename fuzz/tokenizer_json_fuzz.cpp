// The tokenizer.json loader on arbitrary text; a tokenizer it accepts encodes a few texts and the
// input itself without failing on memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrel-embed/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokenizer = tovrel::tokenizer::Tokenizer::from_json(text);
  if (!tokenizer) return 0;
  for (std::string_view sample : {std::string_view("Hello, world!"), std::string_view("caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 12.5%"),
                                  std::string_view("\xff\xfe broken"), text.substr(0, 256)}) {
    (void)tokenizer->encode(sample);
  }
  return 0;
}
