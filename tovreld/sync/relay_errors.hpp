#pragma once
// One human-readable text for any refused relay request, quota refusals included.
#include <cstdint>
#include <string>
#include <string_view>

#include "sync/relay_http.hpp"

namespace tovrel::sync {

// Where the plan is changed, with the personal plan's price: the text inside the parentheses
// of the quota hint.
std::string plan_pointer();

// The text of a reply whose status is not 2xx: "HTTP " + "413 Payload Too Large" + ": " + what
// the body says (its "error" text, its "error"."code", a quota text with the upgrade hint, or
// the trimmed body), or "HTTP " + the status text alone when the body says nothing. What the
// relay wrote is cut as bounded_outside_text cuts it: the text is logged and kept in
// sync_state.json.
std::string describe_relay_error(long status, std::string_view body);
// A reply whose body could not be read counts as one with an empty body.
std::string describe_relay_error(const HttpReply& reply);

// 1073741824 -> "1 GiB", 1610612736 -> "1536 MiB", 1048577 -> "1048577 bytes", -5 -> "-5 bytes".
std::string format_quota_bytes(std::int64_t n);

}  // namespace tovrel::sync
