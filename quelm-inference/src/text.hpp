#pragma once
// Text helpers of the client: lossy UTF-8 decoding, Unicode trimming, charset decoding.
#include <string>
#include <string_view>

namespace quelm::detail {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart (so a character cut
// in two gives one replacement for its lead part and one per stray continuation byte).
std::string utf8_lossy(std::string_view bytes);
// Trims characters with the Unicode White_Space property from both ends (input is UTF-8).
std::string_view trim_unicode_white_space(std::string_view text);
// A reply body as text in the charset named by its content type: UTF-8 (lossy) when none or
// an unknown one is named; the Latin-1 family is read as windows-1252.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace quelm::detail
