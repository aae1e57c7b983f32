#include "quelm-inference/narrative.hpp"

namespace quelm {

InferenceConfig narrative_inference_config(std::string model) {
  InferenceConfig config = InferenceConfig::defaults();
  config.base_url = kDefaultBaseUrl;
  config.api_key.clear();
  config.model = std::move(model);
  return config;
}

}  // namespace quelm
