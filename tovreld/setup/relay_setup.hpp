#pragma once
// What the commands that talk to the relay during setup share (pair, link, team-handoff and the
// device commands): their request time-out, the deadline of the two waiting commands, the
// relay's error code and the reply bodies read as JSON.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/relay_http.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/terminal_text.hpp"  // shown: relay texts as they may stand in output

namespace tovrel {

// The total time-out of every setup request, and the longer one of redeeming a pairing code.
inline constexpr std::chrono::milliseconds kSetupRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kPairRequestTimeout{30'000};

// How long link and team-handoff wait for the browser or the team owner; no request of pair,
// link or team-handoff outlives it either.
inline constexpr std::chrono::seconds kSetupDeadline{620};
// Whole seconds that shorten that wait (tests); a value that is not a whole number of seconds,
// or is longer than the default, leaves the default.
inline constexpr const char* kSetupDeadlineVariable = "TOVREL_SETUP_DEADLINE_SECS";
std::chrono::seconds setup_deadline();

// The relay's own code of a refused request: the body's top-level "code" text (cut as
// bounded_outside_text cuts), else "unknown_error" (also for a body that is not JSON or could
// not be read).
std::string relay_error_code(const sync::HttpReply& reply);

// The reply body as JSON, or the decoding error ("error decoding response body: ...", never
// quoting the body).
std::expected<nlohmann::json, std::string> reply_json(const sync::HttpReply& reply);

// The text of a member when it is a JSON string.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name);

// "cannot reach <server> (<reason>).", and the option that names another relay on a second line
// when `option` is given ("Custom relays need <option> <url>.").
Error cannot_reach(std::string_view server, std::string_view reason, std::string_view option = "--server-url");

}  // namespace tovrel
