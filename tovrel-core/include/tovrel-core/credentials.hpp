#pragma once
// A key or token that a person gives (a setting, an environment variable, an option, a file, an
// answer typed at a prompt) and that goes out as "Authorization: Bearer <key>". Every place one
// comes in reads it by the one rule here: the white space around it is dropped, since a pasted
// line or a file saved by an editor ends with a line break; what is left must be something a
// header can carry (visible ASCII and blanks). A key that is not is refused where it comes in,
// naming where it came from, rather than stored and then failing every request it is sent with.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

// Whether `value` can stand as the value of an Authorization header: visible ASCII and blanks,
// as every authentication scheme writes a credential. A CR, LF or NUL would end the header line
// early and start another of the value's choosing.
bool is_sendable_credential(std::string_view value);

// What the refusal says after the name of the key's source.
inline constexpr std::string_view kUnsendableCredentialText =
    "holds a character that an HTTP header cannot carry (a line break or another control character, or a character "
    "beyond ASCII)";

// The key without the white space around it, or the refusal: `source` (the setting, variable,
// option or file it came from), a blank and kUnsendableCredentialText. The refusal never quotes
// the key. An empty or blank key reads as the empty text: whether that means "no key" is the
// caller's rule.
std::expected<std::string, std::string> read_credential(std::string_view given, std::string_view source);

// The same where a blank key means that none was given: nothing then.
std::expected<std::optional<std::string>, std::string> read_optional_credential(std::string_view given,
                                                                                std::string_view source);

}  // namespace tovrel
