/*
 * Builds the narrative client's configuration: a non-empty address selects the native dialect,
 * anything else the default base URL, and the API key is cleared either way.
 */
#include "quelm-inference/narrative.hpp"

namespace quelm {

InferenceConfig narrative_inference_config(std::string model, std::optional<std::string> ollama_url) {
  InferenceConfig config = InferenceConfig::defaults();
  if (ollama_url && !ollama_url->empty()) {
    config.base_url = std::move(*ollama_url);
    config.native_ollama = true;
  } else {
    config.base_url = kDefaultBaseUrl;
  }
  config.api_key.clear();
  config.model = std::move(model);
  return config;
}

}  // namespace quelm
