#pragma once
// Text helpers of the client: charset decoding (UTF-8 itself is tovrel-core's).
#include <string>
#include <string_view>

namespace quelm::detail {

// A reply body as text in the charset named by its content type: UTF-8 (lossy) when none or
// an unknown one is named; the Latin-1 family is read as windows-1252.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace quelm::detail
