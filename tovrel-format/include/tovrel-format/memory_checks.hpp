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

}  // namespace tovrel
