#pragma once
// The prose form of the weekly digest: a few paragraphs written by the chat-completions
// endpoint the user configured in the digest.llm section, with the user's own key or none.
// One OpenAI-compatible request per digest, made with no store lock held.
//
// The key goes only into the Authorization header of the configured origin: a key holding a
// control character is refused before anything is sent, a redirect that would leave that
// origin fails the request (nothing is sent there), and the key is never quoted in a failure
// text, even when the endpoint echoes it back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loose.hpp"
#include "routes/digest_themes.hpp"
#include "tovrel-format/digest.hpp"

namespace tovrel {

inline constexpr std::chrono::milliseconds kDigestProseTimeout{45'000};
inline constexpr std::size_t kDigestProseMaxReplyBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kPromptItemChars = 120;

// One memory in a list of the digest.
struct DigestItem {
  std::string id;
  std::string content;  // whole
  std::string layer;
  std::vector<std::string> tags;
  double strength = 0.0;
  bool operator==(const DigestItem&) const = default;
};

// True when the prose settings exist and both base_url and model are non-empty.
bool digest_llm_configured(const LooseDigestSettings& settings);

// "\n<title>:\n" and "- <content cut to 120 characters>\n" per item.
std::string append_prompt_section(std::string_view title, const std::vector<DigestItem>& items);

std::string build_digest_prompt(std::uint32_t days, const DigestCounts& stats, const std::vector<DigestTheme>& themes,
                                const std::vector<DigestItem>& new_memories,
                                const std::vector<DigestItem>& reinforced, const std::vector<DigestItem>& fading);

// The request body: max_tokens 600, the system and user messages, the model, temperature 0.7.
std::string digest_prose_request_body(std::string_view model, std::string_view prompt);

// One chat-completions request (blocking): the trimmed prose, or the failure's text
// ("LLM request failed: ...", "LLM response was not valid JSON: ...", "LLM response had no
// message content", "LLM endpoint returned <status>: <message>").
std::expected<std::string, std::string> request_digest_prose(const LooseDigestSettings& settings,
                                                             const std::string& prompt,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop = {});

}  // namespace tovrel
