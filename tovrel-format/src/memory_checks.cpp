#include "tovrel-format/memory_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrel-core/json.hpp"
#include "tovrel-core/utf8.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kIdShownBytes = 24;

// An envelope's member names and punctuation, its four times, its flags, its layer, privacy level
// and source, its retrieval count and its two scores at their widest (a time in 37 bytes with its
// quotes, a count in 11, a score in 24), and null in place of an embedding: about 560 bytes.
constexpr std::size_t kEnvelopeFixedBytes = 1024;
// One link object and its comma, its target id aside (its quotes counted): the longest link type
// and a weight in 24.
constexpr std::size_t kEnvelopeLinkBytes = 80;
// One embedding value and its comma.
constexpr std::size_t kEnvelopeValueBytes = 25;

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

std::size_t envelope_size_bound(const Tovrel& stored, std::string_view context_text, std::string_view tags_text,
                                const EnvelopeExtras& extras) {
  std::size_t size = kEnvelopeFixedBytes + json::quoted_size(stored.content) + json::quoted_size(stored.content_type) +
                     context_text.size() + json::quoted_size(stored.id) + json::quoted_size(stored.scope) +
                     tags_text.size();
  if (stored.project) size += json::quoted_size(*stored.project);
  size += extras.links * kEnvelopeLinkBytes + extras.link_target_bytes;
  if (extras.embedding_model_quoted > 0) {
    size += extras.embedding_values * kEnvelopeValueBytes + extras.embedding_model_quoted;
  }
  return size;
}

std::optional<Unsendable> stored_memory_rejection(const Tovrel& stored, bool project_from_context,
                                                  std::string_view context_text, std::string_view tags_text,
                                                  const EnvelopeExtras& extras) {
  if (auto refused = content_size_rejection(stored.content)) {
    return Unsendable{Unsendable::Limit::Content, std::move(*refused)};
  }
  if (auto refused = project_size_rejection(stored.project)) {
    if (project_from_context) *refused += " (taken from the context)";
    return Unsendable{Unsendable::Limit::Project, std::move(*refused)};
  }
  const std::size_t bound = envelope_size_bound(stored, context_text, tags_text, extras);
  if (bound <= kMaxEnvelopeBytes) return std::nullopt;
  return Unsendable{Unsendable::Limit::Envelope,
                    fmt::format("memory too large to sync: as stored (numbers written out in full, text escaped) it "
                                "takes up to {} bytes, more than the {} bytes (12 MiB) that every device of the vault "
                                "can receive",
                                bound, kMaxEnvelopeBytes)};
}

}  // namespace tovrel
