#include "setup/relay_key.hpp"

#include <cstdlib>

#include "setup/terminal.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

std::optional<std::string> key_from_environment() {
  const char* raw = std::getenv(std::string(kRelayApiKeyEnv).c_str());
  if (raw == nullptr || !json::is_valid_utf8(raw)) return std::nullopt;
  std::string key = unicode_trim(raw);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

bool relay_api_key_available() { return key_from_environment().has_value() || stdin_is_terminal(); }

std::expected<std::optional<std::string>, Error> relay_api_key(const std::optional<std::string>& option,
                                                               std::string_view prompt) {
  if (option) {
    log::warn("tovreld::cli",
              "--api-key is visible to every local user in the process list while this command runs; set " +
                  std::string(kRelayApiKeyEnv) + " instead, or leave both out to be asked");
    return option;
  }
  if (auto key = key_from_environment()) return key;
  if (!stdin_is_terminal()) return std::nullopt;
  auto answer = prompt_secret_answer(prompt);
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::nullopt;
  return std::move(*answer);
}

}  // namespace tovrel
