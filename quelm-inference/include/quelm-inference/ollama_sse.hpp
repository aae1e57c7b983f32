#pragma once
// Turns the line-per-chunk reply of a native Ollama streamed chat into the OpenAI
// server-sent-event form, one chunk of the reply body at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm-inference/inference.hpp"

namespace quelm {

struct SseFeed {
  std::vector<std::string> events;     // in order
  std::optional<InferenceError> error;  // set when a line outgrew the bound; comes after the events
};

class OllamaSseConverter {
 public:
  // The events made by the lines that this chunk completes, in order. Each chunk is decoded
  // as UTF-8 on its own (invalid or split sequences become U+FFFD); the part after the last
  // line feed waits for later chunks. A line longer than kMaxStreamLineBytes is an error,
  // after which the converter should not be fed again.
  //   {"done":true,...}          -> "data: [DONE]\n\n"
  //   {"message":{"content":t}}  -> "data: {"choices":[{"delta":{"content":t}}]}\n\n"
  //   blank, not JSON, other     -> nothing
  SseFeed feed(std::string_view chunk);

  // Bytes of a line not yet ended; dropped when the reply ends.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace quelm
