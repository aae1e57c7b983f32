#pragma once
// The checks a memory that comes from outside this vault must pass before it is stored: a memory
// a client imports, or another device's copy that a pull brings in. Memories written here get
// their ids from the vault itself; these come with ids and sizes that nothing here has vetted.
// The content limit holds wherever a memory's content enters, captures and edits included: a
// memory that one device keeps is one that every other device can receive.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrel-format/tovrel.hpp"

namespace tovrel {

inline constexpr std::size_t kMaxMemoryIdBytes = 64;
inline constexpr std::size_t kMaxContentBytes = 1'000'000;
inline constexpr std::size_t kMaxProjectBytes = 512;

// "content exceeds 1 MiB" when the content is longer than 1,000,000 bytes of UTF-8; nothing for
// content any device takes.
std::optional<std::string> content_size_rejection(std::string_view content);

// "project exceeds 512 chars" when the project is longer than 512 bytes of UTF-8; nothing for no
// project or one any device takes. Like the content limit, it holds for captures and edits too.
std::optional<std::string> project_size_rejection(std::optional<std::string_view> project);

// "invalid id: " + the id cut to its first 24 bytes (at a character boundary) when the id is
// empty, longer than 64 bytes, or holds a character other than the ASCII letters, digits, "-"
// and "_"; nothing for an id the vault can store, use in a path or show as it is.
std::optional<std::string> memory_id_rejection(std::string_view id);

// ---- what a memory holds beside its content and project ------------------------------------
//
// A capture cuts its tags to kCaptureTags of kCaptureTagChars characters (normalize_tags); an edit
// sets them as sent, and a mark as noise adds one. Whichever way a memory came, the bounds below
// hold for it: a save here refuses a memory past one (stored_memory_rejection) and a pull refuses
// another device's copy past one (pulled_copy_rejection), so that a memory one device keeps is one
// that every other device takes.
inline constexpr std::size_t kCaptureTags = 8;
inline constexpr std::size_t kCaptureTagChars = 32;
inline constexpr std::size_t kMaxTags = 64;
// A captured tag at its widest: 32 characters of 4 bytes.
inline constexpr std::size_t kMaxTagBytes = 4 * kCaptureTagChars;
inline constexpr std::size_t kMaxScopeBytes = 512;
inline constexpr std::size_t kMaxContentTypeBytes = 512;
// The values of an embedding another device sent that a copy keeps (the local model makes 384);
// a longer one is left out and the memory kept without it.
inline constexpr std::size_t kMaxEmbeddingValues = 4096;

// The first of "more than 64 tags", "a tag exceeds 128 bytes", "scope exceeds 512 bytes" and
// "content type exceeds 512 bytes" that the fields break; nothing for fields any device takes.
// Limits count bytes of UTF-8.
std::optional<std::string> held_fields_rejection(std::span<const std::string> tags, std::string_view scope,
                                                 std::string_view content_type);
inline std::optional<std::string> held_fields_rejection(const Tovrel& memory) {
  return held_fields_rejection(memory.tags, memory.scope, memory.content_type);
}

// Another device's copy may be blank (an edit can empty a memory there); an import may not.
enum class BlankContent { Refused, Allowed };

// Why the memory may not be stored, or nothing: the first check it fails, in this order. The id
// when there is one (an absent id: the vault gives the memory one of its own), as
// memory_id_rejection; "empty content" when the content is Unicode white space only and that is
// refused; then content_size_rejection; "project exceeds 512 chars" above 512 bytes. Limits
// count bytes of UTF-8, not characters.
std::optional<std::string> incoming_memory_rejection(std::optional<std::string_view> id, std::string_view content,
                                                     std::optional<std::string_view> project, BlankContent blank);

// Why another device's copy may not be kept here, or nothing: incoming_memory_rejection of its id,
// content (blank allowed) and project, then held_fields_rejection. Nothing else of it is checked:
// it is written as it came.
std::optional<std::string> pulled_copy_rejection(const Tovrel& memory);

// ---- the memory as the store writes it ----------------------------------------------------
//
// What a client sends is not what the vault keeps: numbers come back written out in full (1e15 as
// 1000000000000000.0), control characters escaped, a project taken from the context. Every
// device reads at most kMaxEnvelopeBytes of one memory's envelope, so the store measures the
// memory as it will write it, before it writes anything.

// The largest envelope (the plaintext of one sync blob) that a device seals and every device reads.
inline constexpr std::size_t kMaxEnvelopeBytes = std::size_t{12} << 20;

// What a memory's envelope carries beside its own row: its outgoing links and its embedding.
// Their bytes are either measured from the links and values themselves, or taken at the most
// they could be (envelope_link_bound, kEnvelopeWidestNumber a value), which needs only counts.
struct EnvelopeExtras {
  std::size_t links = 0;
  std::size_t link_bytes = 0;  // the link objects together, the commas between them aside
  std::size_t embedding_values = 0;
  std::size_t embedding_value_bytes = 0;   // the values together, the commas between them aside
  std::size_t embedding_model_quoted = 0;  // the model id as a JSON string, quotes included; 0: no embedding
};

// The most bytes one number of an envelope takes (-2.2250738585072014e-308).
inline constexpr std::size_t kEnvelopeWidestNumber = 24;

// The bytes of one link object in an envelope, exactly as the push writes it.
std::size_t envelope_link_size(const TovrelLink& link);
// The most one link object to a target id of `target_bytes` as written (escapes included, quotes
// aside) can take: the longest link type, the widest weight.
std::size_t envelope_link_bound(std::size_t target_bytes);
// What one more link of `link_size` bytes adds to an envelope at most: the link and its comma.
inline std::size_t envelope_growth_of_link(std::size_t link_size) { return link_size + 1; }

// The size that the memory's envelope does not exceed at any later push. `stored` is the memory
// as the store writes it, `context_text` and `tags_text` its stored JSON texts. What a save or a
// link write sets counts as it is; what changes later without one (retrieval count, last
// retrieval, modification time, strength, source and layer) counts at its widest. Exact
// `extras` make the bound exact but for those.
std::size_t envelope_size_bound(const Tovrel& stored, std::string_view context_text, std::string_view tags_text,
                                const EnvelopeExtras& extras);

// A memory that the vault must not keep, because its other devices could not receive it.
struct Unsendable {
  enum class Limit { Content, Project, Fields, Envelope };
  Limit limit = Limit::Envelope;
  std::string reason;
  bool operator==(const Unsendable&) const = default;
};

// The refusal of a memory whose envelope could take up to `bound` bytes, when that is more than
// kMaxEnvelopeBytes: "memory too large to sync: ..." with the bound.
std::optional<Unsendable> envelope_rejection(std::size_t bound);

// The first limit that the memory, as the store would write it, breaks: content_size_rejection;
// project_size_rejection of the stored project (" (taken from the context)" added when the store
// took it from there); held_fields_rejection (Limit::Fields); then envelope_rejection of its
// `envelope_bound` (envelope_size_bound).
std::optional<Unsendable> stored_memory_rejection(const Tovrel& stored, bool project_from_context,
                                                  std::size_t envelope_bound);

}  // namespace tovrel
