#pragma once
// The checks a memory that comes from outside this vault must pass before it is stored: a memory
// a client imports, or another device's copy that a pull brings in. Memories written here get
// their ids from the vault itself; these come with ids and sizes that nothing here has vetted.
// The content limit holds wherever a memory's content enters, captures and edits included: a
// memory that one device keeps is one that every other device can receive.
#include <cstddef>
#include <optional>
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

// Another device's copy may be blank (an edit can empty a memory there); an import may not.
enum class BlankContent { Refused, Allowed };

// Why the memory may not be stored, or nothing: the first check it fails, in this order. The id
// when there is one (an absent id: the vault gives the memory one of its own), as
// memory_id_rejection; "empty content" when the content is Unicode white space only and that is
// refused; then content_size_rejection; "project exceeds 512 chars" above 512 bytes. Limits
// count bytes of UTF-8, not characters.
std::optional<std::string> incoming_memory_rejection(std::optional<std::string_view> id, std::string_view content,
                                                     std::optional<std::string_view> project, BlankContent blank);

// ---- the memory as the store writes it ----------------------------------------------------
//
// What a client sends is not what the vault keeps: numbers come back written out in full (1e15 as
// 1000000000000000.0), control characters escaped, a project taken from the context. Every
// device reads at most kMaxEnvelopeBytes of one memory's envelope, so the store measures the
// memory as it will write it, before it writes anything.

// The largest envelope (the plaintext of one sync blob) that a device seals and every device reads.
inline constexpr std::size_t kMaxEnvelopeBytes = std::size_t{12} << 20;

// What a memory's envelope carries beside its own row: its outgoing links and its embedding, as
// many as it may have when it is next pushed.
struct EnvelopeExtras {
  std::size_t links = 0;
  std::size_t link_target_bytes = 0;     // the links' target ids together (ids need no escaping)
  std::size_t embedding_values = 0;
  std::size_t embedding_model_quoted = 0;  // the model id as a JSON string, quotes included; 0: no embedding
};

// The size that the memory's envelope does not exceed at any later push. `stored` is the memory
// as the store writes it, `context_text` and `tags_text` its stored JSON texts; what changes after
// the write without a new save (retrieval count, last retrieval, times, scores) counts at its
// widest.
std::size_t envelope_size_bound(const Tovrel& stored, std::string_view context_text, std::string_view tags_text,
                                const EnvelopeExtras& extras);

// A memory that the vault must not keep, because its other devices could not receive it.
struct Unsendable {
  enum class Limit { Content, Project, Envelope };
  Limit limit = Limit::Envelope;
  std::string reason;
  bool operator==(const Unsendable&) const = default;
};

// The first limit that the memory, as the store would write it, breaks: content_size_rejection;
// project_size_rejection of the stored project (" (taken from the context)" added when the store
// took it from there); then envelope_size_bound above kMaxEnvelopeBytes.
std::optional<Unsendable> stored_memory_rejection(const Tovrel& stored, bool project_from_context,
                                                  std::string_view context_text, std::string_view tags_text,
                                                  const EnvelopeExtras& extras);

}  // namespace tovrel
