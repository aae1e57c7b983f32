#pragma once
// HTTP status codes as people read them: "404 Not Found".
#include <string>
#include <string_view>

namespace tovrel::http_status {

// The reason phrase of a status code as the HTTP registry names it ("Payload Too Large",
// "Too Many Requests"), or "<unknown status code>" for a code without one.
std::string_view reason_phrase(long code);

// The code, a blank and the reason phrase: "413 Payload Too Large", "599 <unknown status code>".
std::string status_text(long code);

}  // namespace tovrel::http_status
