#include <gtest/gtest.h>

#include <string>

#include "quelm-inference/narrative.hpp"

namespace quelm {
namespace {

TEST(NarrativeClient, HasTheLocalOllamaSettings) {
  const InferenceConfig config = narrative_inference_config(" llama3");
  EXPECT_EQ(config.base_url, "http://localhost:11434/v1");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.model, " llama3");
  auto client = new_inference_client(config);
  EXPECT_EQ(client->model_name(), " llama3");
  EXPECT_TRUE(is_local_ollama(client->base_url()));
  // An empty address is no address: the local default stays.
  EXPECT_EQ(narrative_inference_config("m", "").base_url, "http://localhost:11434/v1");
}

}  // namespace
}  // namespace quelm
