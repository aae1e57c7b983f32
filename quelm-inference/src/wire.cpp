// Rules shared by every operation: endpoint choice, thinking switch, status texts.
#include <string>
#include <string_view>

#include "quelm-inference/inference.hpp"
#include "tovrel-core/http_status.hpp"

namespace quelm {

std::string InferenceError::display() const {
  switch (kind_) {
    case Kind::Provider: return "Provider error: " + text_;
    case Kind::Timeout: return "Timeout";
  }
  return text_;
}

bool is_local_ollama(std::string_view base_url) {
  return base_url.find("localhost:11434") != std::string_view::npos ||
         base_url.find("127.0.0.1:11434") != std::string_view::npos;
}

std::string ollama_base(std::string_view base_url) {
  std::string out;
  out.reserve(base_url.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = base_url.find("/v1", pos);
    if (hit == std::string_view::npos) break;
    out.append(base_url.substr(pos, hit - pos));
    pos = hit + 3;
  }
  out.append(base_url.substr(pos));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool thinking_switch(const std::optional<std::string>& think) {
  if (!think) return false;
  // Full Unicode lowercasing maps no non-ASCII character onto the letters of these words,
  // so comparing after ASCII lowercasing gives the same answers.
  std::string lowered = *think;
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false" || lowered == "disabled");
}

std::string status_text(long code) { return tovrel::http_status::status_text(code); }

}  // namespace quelm
