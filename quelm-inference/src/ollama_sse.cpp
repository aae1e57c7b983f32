/*
 * Converts Ollama's stream of JSON lines into OpenAI-style server-sent events. Each feed call
 * appends its chunk to the buffer, turns every complete line into at most one event, and keeps the
 * unfinished rest for the next call. Lines that are blank, not a JSON object or without a message
 * yield nothing, unless they report the end.
 */
#include "quelm-inference/ollama_sse.hpp"

#include <algorithm>

#include "text.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/utf8.hpp"

namespace quelm {
namespace {

constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// The event for one trimmed line, or nothing.
std::optional<std::string> event_for_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  tovrel::json::ParseOptions options;
  options.allow_duplicate_members = true;
  auto parsed = tovrel::json::parse_strict(line, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Tested before the message, so text on a line whose done is true is dropped. A done of another
  // type, such as the string "true", does not end the stream.
  if (const auto* done = parsed->find("done"); done != nullptr && done->kind == tovrel::json::Value::Kind::Bool &&
                                               done->boolean) {
    return std::string(kDoneEvent);
  }
  const auto* message = parsed->find("message");
  if (message == nullptr) return std::nullopt;
  std::string content;
  if (message->is_object()) {
    if (const auto* c = message->find("content"); c != nullptr && c->is_string()) content = c->text;
  }
  std::string event = "data: {\"choices\":[{\"delta\":{\"content\":";
  tovrel::json::append_quoted(event, content);
  event += "}}]}\n\n";
  return event;
}

}  // namespace

SseFeed OllamaSseConverter::feed(std::string_view chunk) {
  // The buffer held no line feed before this chunk, so the search starts at the new text.
  std::size_t search_from = buffer_.size();
  buffer_ += tovrel::json::utf8_lossy(chunk);
  SseFeed out;
  auto too_long = [] {
    return InferenceError::provider("stream line exceeds " + std::to_string(kMaxStreamLineBytes) + " bytes");
  };
  std::size_t start = 0;
  while (true) {
    // With "ab" buffered and "c\nd\n" arriving, the search starts at 2 and finds 3, then starts at
    // 4 and finds 5.
    const std::size_t lf = buffer_.find('\n', std::max(start, search_from));
    if (lf == std::string::npos) break;
    const std::string_view raw(buffer_.data() + start, lf + 1 - start);
    // The line feed counts towards the limit. Events of earlier lines stay in the result next to
    // the error.
    if (raw.size() > kMaxStreamLineBytes) {
      buffer_.clear();
      out.error = too_long();
      return out;
    }
    if (auto event = event_for_line(tovrel::utf8::trim_white_space(raw))) out.events.push_back(std::move(*event));
    start = lf + 1;
  }
  // Erased once after the loop, because the views and offsets above refer to the unchanged buffer.
  buffer_.erase(0, start);
  // Bounds the memory a line without a line feed can take.
  if (buffer_.size() > kMaxStreamLineBytes) {
    buffer_.clear();
    out.error = too_long();
  }
  return out;
}

}  // namespace quelm
