/*
 * Decides whether a memory may be taken in, held or sent, by measuring its fields against fixed
 * limits. A check returns nothing when the memory passes, and otherwise a message about the first
 * limit broken. Incoming memories and pulled copies go through the smaller checks of id, content,
 * project and held fields; a stored memory is also weighed by an upper bound on its serialized
 * envelope, which the caller works out beforehand and hands to stored_memory_rejection. That last
 * path returns an Unsendable, which names the kind of limit along with the message.
 */
#include "tovrel-format/memory_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-core/utf8.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kIdShownBytes = 24;

// An envelope's member names and punctuation, its values aside.
constexpr std::string_view kEnvelopeMembers =
    R"({"content":,"content_type":,"context":,"created_at":,"embedding":,"embedding_model":,"grounded":,)"
    R"("id":,"imagined":,"last_retrieved":,"layer":,"links":[],"modified_at":,"occurred_at":,"privacy_level":,)"
    R"("project":,"retrievals":,"scope":,"source":,"strength":,"tags":,"valence":})";
// A link object's member names and punctuation, its values aside.
constexpr std::string_view kLinkMembers = R"({"link_type":,"target_id":,"weight":})";
// The widest forms of what changes after a save without another: a time with nine fraction digits
// in quotes, a 32-bit count, the longest layer, source and link type in quotes.
constexpr std::size_t kWidestTime = 37;
// Room for a sign and ten digits: -2147483648 takes 11 characters.
constexpr std::size_t kWidestCount = 11;
// The quotes count too: "episodic" is 8 letters and 2 quotes.
constexpr std::size_t kWidestLayer = 10;
constexpr std::size_t kWidestSource = 15;
constexpr std::size_t kWidestLinkType = 13;
constexpr std::size_t kNull = 4;

std::size_t time_size(const std::optional<UtcTime>& t) {
  return t ? json::quoted_size(format_store_time(*t)) : kNull;
}

// The lengths of the JSON words true and false.
std::size_t flag_size(bool flag) { return flag ? 4 : 5; }

// n items of `bytes` together, with the commas between them.
std::size_t with_commas(std::size_t n, std::size_t bytes) { return n == 0 ? 0 : bytes + n - 1; }

// Spelled out as ASCII ranges, so the locale has no say and the bytes of a non-ASCII character do
// not pass.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// The test for empty is needed because all_of holds for an empty range. A refused id is quoted
// only by its beginning, so that an overlong one does not swell the message.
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

// The order of the checks decides which message a memory with several faults gets: id, blank
// content, content size, project. An absent id skips its check, while an id that is present but
// empty is refused.
std::optional<std::string> incoming_memory_rejection(std::optional<std::string_view> id, std::string_view content,
                                                     std::optional<std::string_view> project, BlankContent blank) {
  if (id) {
    if (auto rejected = memory_id_rejection(*id)) return rejected;
  }
  if (blank == BlankContent::Refused && utf8::trim_white_space(content).empty()) return std::string("empty content");
  if (auto oversized = content_size_rejection(content)) return oversized;
  return project_size_rejection(project);
}

// The limits are inclusive and the lengths are counted in bytes, so a tag of exactly kMaxTagBytes
// passes.
std::optional<std::string> held_fields_rejection(std::span<const std::string> tags, std::string_view scope,
                                                 std::string_view content_type) {
  if (tags.size() > kMaxTags) return fmt::format("more than {} tags", kMaxTags);
  for (const std::string& tag : tags) {
    if (tag.size() > kMaxTagBytes) return fmt::format("a tag exceeds {} bytes", kMaxTagBytes);
  }
  if (scope.size() > kMaxScopeBytes) return fmt::format("scope exceeds {} bytes", kMaxScopeBytes);
  if (content_type.size() > kMaxContentTypeBytes) {
    return fmt::format("content type exceeds {} bytes", kMaxContentTypeBytes);
  }
  return std::nullopt;
}

// Blank content is allowed here, unlike under BlankContent::Refused; the other incoming limits
// apply in full, followed by those on the held fields.
std::optional<std::string> pulled_copy_rejection(const Tovrel& memory) {
  if (auto rejected = incoming_memory_rejection(memory.id, memory.content, memory.project, BlankContent::Allowed)) {
    return rejected;
  }
  return held_fields_rejection(memory);
}

std::size_t envelope_link_size(const TovrelLink& link) {
  return kLinkMembers.size() + json::quoted_size(link_type_text(link.link_type)) + json::quoted_size(link.target_id) +
         json::double_size(link.weight);
}

// Sizes a link from its target's length alone, taking the widest link type and number. The 2 is
// for the quotes around the target, which holds for a text that needs no escaping, such as an id
// made of the characters is_id_char accepts.
std::size_t envelope_link_bound(std::size_t target_bytes) {
  return kLinkMembers.size() + kWidestLinkType + target_bytes + 2 + kEnvelopeWidestNumber;
}

// Adds up the envelope's size without building it, and must not come out below the real size,
// since envelope_rejection relies on it. The context and tags texts are counted byte for byte, so
// they have to be passed in the form the envelope carries. A member added to the envelope needs
// its name in kEnvelopeMembers and its value in one of the sums here.
std::size_t envelope_size_bound(const Tovrel& stored, std::string_view context_text, std::string_view tags_text,
                                const EnvelopeExtras& extras) {
  // What only a save sets, as it is.
  std::size_t size = kEnvelopeMembers.size() + json::quoted_size(stored.content) +
                     json::quoted_size(stored.content_type) + context_text.size() + time_size(stored.created_at) +
                     flag_size(stored.grounded) + json::quoted_size(stored.id) + flag_size(stored.imagined) +
                     time_size(stored.occurred_at) + json::quoted_size(privacy_level_text(stored.privacy_level)) +
                     (stored.project ? json::quoted_size(*stored.project) : kNull) + json::quoted_size(stored.scope) +
                     tags_text.size() + json::double_size(stored.valence);
  // What changes without one: a fetch counts a retrieval, a link or a duplicate capture moves the
  // modification time, decay the strength, the weekly promotion the layer and the source.
  size += kWidestTime + kWidestLayer + kWidestTime + kWidestCount + kWidestSource + kEnvelopeWidestNumber;
  // link_bytes is the sum over all links: 3 links of 300 bytes together add 302, for the two
  // commas. The brackets are already in kEnvelopeMembers.
  size += with_commas(extras.links, extras.link_bytes);
  // With a model, the array brackets are counted here: 3 values of 30 bytes together and a quoted
  // model name of 10 add 2 + 32 + 10 = 44. Without one, embedding and model are both null, 8 bytes
  // together.
  if (extras.embedding_model_quoted > 0) {
    size += 2 + with_commas(extras.embedding_values, extras.embedding_value_bytes) + extras.embedding_model_quoted;
  } else {
    size += 2 * kNull;
  }
  return size;
}

// A bound equal to the limit still passes. As the figure is an upper bound, a refused memory may
// serialize to less, hence "up to" in the message.
std::optional<Unsendable> envelope_rejection(std::size_t bound) {
  if (bound <= kMaxEnvelopeBytes) return std::nullopt;
  return Unsendable{Unsendable::Limit::Envelope,
                    fmt::format("memory too large to sync: as stored (numbers written out in full, text escaped) it "
                                "takes up to {} bytes, more than the {} bytes (12 MiB) that every device of the vault "
                                "can receive",
                                bound, kMaxEnvelopeBytes)};
}

std::optional<Unsendable> stored_memory_rejection(const Tovrel& stored, bool project_from_context,
                                                  std::size_t envelope_bound) {
  if (auto refused = content_size_rejection(stored.content)) {
    return Unsendable{Unsendable::Limit::Content, std::move(*refused)};
  }
  if (auto refused = project_size_rejection(stored.project)) {
    // Tells the user where the overlong project came from, when it was not given as a project.
    if (project_from_context) *refused += " (taken from the context)";
    return Unsendable{Unsendable::Limit::Project, std::move(*refused)};
  }
  if (auto refused = held_fields_rejection(stored)) return Unsendable{Unsendable::Limit::Fields, std::move(*refused)};
  return envelope_rejection(envelope_bound);
}

}  // namespace tovrel
