/*
 * Shared helpers for talking to the relay during setup: the overall deadline, and the reading of
 * replies into JSON, text members and error codes.
 */
#include "setup/relay_setup.hpp"

#include <charconv>
#include <cstdlib>

#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

std::chrono::seconds setup_deadline() {
  const char* raw = std::getenv(kSetupDeadlineVariable);
  if (raw == nullptr) return kSetupDeadline;
  const std::string_view text(raw);
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // The whole text must be digits within the limit: "90" gives 90 seconds, while "90s", "-5", an
  // empty value and "621" all leave the default of 620.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      secs > static_cast<std::uint64_t>(kSetupDeadline.count())) {
    return kSetupDeadline;
  }
  return std::chrono::seconds(secs);
}

std::expected<nlohmann::json, std::string> reply_json(const sync::HttpReply& reply) {
  // A body that failed to arrive whole is reported as such and not parsed.
  if (reply.body_error) return std::unexpected("error decoding response body: " + *reply.body_error);
  auto value = json::parse_strict(reply.body, json::ParseOptions{.allow_duplicate_members = true});
  if (!value) return std::unexpected("error decoding response body: " + value.error().describe());
  return json::to_nlohmann(*value);
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name) {
  // A reply may be valid JSON yet an array or a number, in which case it has no members to look
  // up.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string relay_error_code(const sync::HttpReply& reply) {
  auto body = reply_json(reply);
  if (body) {
    // The code comes from outside, so its length is bounded before it reaches a message.
    if (auto code = text_member(*body, "code")) return bounded_outside_text(*code);
  }
  return "unknown_error";
}

Error cannot_reach(std::string_view server, std::string_view reason, std::string_view option) {
  std::string message = "cannot reach " + shown(server) + " (" + shown(reason) + ").";
  if (!option.empty()) message += "\nCustom relays need " + std::string(option) + " <url>.";
  return Error(std::move(message));
}

}  // namespace tovrel
