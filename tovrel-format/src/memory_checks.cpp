#include "tovrel-format/memory_checks.hpp"

#include <algorithm>

#include "tovrel-core/utf8.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kIdShownBytes = 24;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> memory_id_rejection(std::string_view id) {
  if (!id.empty() && id.size() <= kMaxMemoryIdBytes && std::all_of(id.begin(), id.end(), is_id_char)) {
    return std::nullopt;
  }
  return "invalid id: " + std::string(utf8::prefix(id, kIdShownBytes));
}

std::optional<std::string> content_size_rejection(std::string_view content) {
  if (content.size() > kMaxContentBytes) return std::string("content exceeds 1 MiB");
  return std::nullopt;
}

std::optional<std::string> project_size_rejection(std::optional<std::string_view> project) {
  if (project && project->size() > kMaxProjectBytes) return std::string("project exceeds 512 chars");
  return std::nullopt;
}

std::optional<std::string> incoming_memory_rejection(std::optional<std::string_view> id, std::string_view content,
                                                     std::optional<std::string_view> project, BlankContent blank) {
  if (id) {
    if (auto rejected = memory_id_rejection(*id)) return rejected;
  }
  if (blank == BlankContent::Refused && utf8::trim_white_space(content).empty()) return std::string("empty content");
  if (auto oversized = content_size_rejection(content)) return oversized;
  return project_size_rejection(project);
}

}  // namespace tovrel
