/*
 * Finds the relay API key by trying the option, the environment variable and a hidden prompt in
 * that order. Every candidate passes through key_from, which gives an error, nothing for a blank,
 * or the key.
 */
#include "setup/relay_key.hpp"

#include <cstdlib>

#include "setup/terminal.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// The key as the rule of every key reads it from `given`; a blank one is no key.
std::expected<std::optional<std::string>, Error> key_from(std::string_view given, std::string_view source) {
  auto key = read_optional_credential(given, source);
  if (!key) return std::unexpected(Error(key.error()));
  return std::move(*key);
}

// The name is copied into a std::string because getenv needs a terminated string, which a
// string_view does not promise.
const char* environment_key() { return std::getenv(std::string(kRelayApiKeyEnv).c_str()); }

}  // namespace

bool relay_api_key_available() {
  const char* raw = environment_key();
  // Only blankness is tested, so relay_api_key can still refuse a value that counted as available
  // here.
  return (raw != nullptr && !unicode_trim(raw).empty()) || stdin_is_terminal();
}

std::expected<std::optional<std::string>, Error> relay_api_key(const std::optional<std::string>& option,
                                                               std::string_view prompt) {
  if (option) {
    log::warn("tovreld::cli",
              "--api-key is visible to every local user in the process list while this command runs; set " +
                  std::string(kRelayApiKeyEnv) + " instead, or leave both out to be asked");
    auto key = key_from(*option, "--api-key");
    // A malformed key stops the search with its error; only a blank one moves on to the next
    // source.
    if (!key || *key) return key;
  }
  if (const char* raw = environment_key()) {
    auto key = key_from(raw, kRelayApiKeyEnv);
    if (!key || *key) return key;
  }
  if (!stdin_is_terminal()) return std::nullopt;
  auto answer = prompt_secret_answer(prompt);
  if (!answer) return std::unexpected(answer.error());
  return key_from(*answer, "the relay API key typed at the prompt");
}

}  // namespace tovrel
