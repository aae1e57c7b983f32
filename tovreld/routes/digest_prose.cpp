/*
 * Turns a digest's counts, themes and memory lists into prompt text, and exchanges that prompt for
 * prose from a chat-completions endpoint. The prompt is built first and handed to
 * request_digest_prose, which posts one request, parses the reply and returns either the prose or
 * a failure text. No state is kept between calls. request_digest_prose does not test
 * digest_llm_configured itself, so that check belongs to its caller.
 */
#include "routes/digest_prose.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quelm-inference/inference.hpp"
#include "quelm-inference/json_post.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kSystemText =
    "You write weekly digests for a personal, local-first AI memory vault. Warm, specific, honest. Never invent "
    "memories or statistics.";

// Each section before it ends in a newline, so the leading one here leaves a blank line ahead of
// the instructions.
constexpr std::string_view kPromptClosing =
    "\nWrite a warm, concise personal digest (3-5 short paragraphs) for the user: what their AI learned about them "
    "this week, what it kept using, and what might be worth revisiting. Do not invent memories or numbers; stick to "
    "the material above.";

constexpr std::uint64_t kProseMaxTokens = 600;
constexpr double kProseTemperature = 0.7;

// Null stands for "not there" at each step, so read_prose can chain look-ups and test once at the
// end; front() on an empty list would be undefined.
const json::Value* first_item(const json::Value* v) {
  return v != nullptr && v->is_array() && !v->items.empty() ? &v->items.front() : nullptr;
}

// Strips every trailing slash, so a base ending in "/v1//" gives "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

// The content at /choices/0/message/content, trimmed; empty when there is none.
std::string read_prose(const json::Value& answer) {
  const json::Value* choice = first_item(json::member(&answer, "choices"));
  const json::Value* content = json::member(json::member(choice, "message"), "content");
  if (content == nullptr || !content->is_string()) return {};
  return unicode_trim(content->text);
}

}  // namespace

// The API key is not required: an endpoint may work without one.
bool digest_llm_configured(const LooseDigestSettings& settings) {
  return settings.llm_present && !settings.base_url.empty() && !settings.model.empty();
}

std::string append_prompt_section(std::string_view title, const std::vector<DigestItem>& items) {
  std::string out = "\n";
  out += title;
  out += ":\n";
  for (const DigestItem& item : items) {
    out += "- ";
    out += truncate_with_ellipsis(item.content, kPromptItemChars);
    out += '\n';
  }
  return out;
}

// The Themes heading is left out when there are no themes, while the three memory sections keep
// their titles even when empty.
std::string build_digest_prompt(std::uint32_t days, const DigestCounts& stats, const std::vector<DigestTheme>& themes,
                                const std::vector<DigestItem>& new_memories,
                                const std::vector<DigestItem>& reinforced, const std::vector<DigestItem>& fading) {
  std::string prompt = fmt::format(
      "Weekly memory digest (last {} days).\n\nStats: {} live memories, {} new, {} reinforced by use, {} fading, {} "
      "quarantined ({} new).\n",
      days, stats.live_total, stats.new_count, stats.reinforced, stats.fading, stats.quarantined,
      stats.quarantined_new);
  if (!themes.empty()) {
    prompt += "\nThemes:\n";
    for (const DigestTheme& theme : themes) prompt += fmt::format("- {} ({} memories)\n", theme.label, theme.count);
  }
  prompt += append_prompt_section("New memories", new_memories);
  prompt += append_prompt_section("Reinforced (used this week)", reinforced);
  prompt += append_prompt_section("Fading (not used recently)", fading);
  prompt += kPromptClosing;
  return prompt;
}

// nlohmann::json keeps object members sorted by name, so reordering them here changes nothing; the
// order of the messages array does count.
std::string digest_prose_request_body(std::string_view model, std::string_view prompt) {
  const nlohmann::json body = {
      {"max_tokens", kProseMaxTokens},
      {"messages", nlohmann::json::array({nlohmann::json{{"content", kSystemText}, {"role", "system"}},
                                          nlohmann::json{{"content", prompt}, {"role", "user"}}})},
      {"model", model},
      {"temperature", kProseTemperature}};
  return json::dump_compact(body);
}

std::expected<std::string, std::string> request_digest_prose(const LooseDigestSettings& settings,
                                                             const std::string& prompt,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop) {
  // A view into settings, empty without a key; it stays valid because settings outlives this
  // blocking call.
  const std::string_view key = settings.api_key ? std::string_view(*settings.api_key) : std::string_view();
  // Transport, parse and endpoint texts may repeat the key, so a new failure path that includes
  // outside text must return through here.
  auto fail = [key](std::string text) { return std::unexpected(quelm::redact_secret(std::move(text), key)); };
  // A key no request could carry: said as what it is, and nothing is sent.
  if (settings.api_key_refusal) return std::unexpected("LLM request failed: " + *settings.api_key_refusal);

  quelm::JsonPost post;
  post.url = chat_completions_url(settings.base_url);
  post.body = digest_prose_request_body(settings.model, prompt);
  post.bearer = settings.api_key;
  post.timeout = timeout;
  post.max_reply_bytes = kDigestProseMaxReplyBytes;

  auto reply = quelm::post_json(post, stop);
  if (!reply) {
    // Each case returns, so below this block reply holds a value. A new Kind needs its own case,
    // or control would reach reply->body with only an error there.
    switch (reply.error().kind) {
      case quelm::JsonPostFailure::Kind::Send:
      case quelm::JsonPostFailure::Kind::Cancelled: return fail("LLM request failed: " + reply.error().text);
      case quelm::JsonPostFailure::Kind::Read:
        return fail("LLM response was not valid JSON: " + reply.error().text);
      case quelm::JsonPostFailure::Kind::TooLarge:
        return fail("LLM response was not valid JSON: response too large");
    }
  }

  // Parsed before the status is looked at: a 502 with an HTML page is reported as invalid JSON,
  // without its status.
  auto answer = json::parse_strict(reply->body, json::ParseOptions{.max_depth = 128, .allow_duplicate_members = true});
  if (!answer) return fail("LLM response was not valid JSON: " + answer.error().describe());

  if (reply->status >= 200 && reply->status <= 299) {
    std::string prose = read_prose(*answer);
    // Covers a missing or non-string content as well as one that is only whitespace, which
    // read_prose trims to nothing.
    if (prose.empty()) return fail("LLM response had no message content");
    return prose;
  }
  // Any status outside 200 to 299 ends here; a body without a string at error.message reads
  // "unknown error".
  const json::Value* message = json::member(json::member(&*answer, "error"), "message");
  // The key goes before the cut: a cut through it would leave a part that no redaction finds.
  const std::string text = message != nullptr && message->is_string()
                               ? bounded_outside_text(quelm::redact_secret(message->text, key))
                               : "unknown error";
  return fail(fmt::format("LLM endpoint returned {}: {}", quelm::status_text(reply->status), text));
}

}  // namespace tovrel
