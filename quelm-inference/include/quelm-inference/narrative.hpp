#pragma once
// The daemon's narrative language model: a local Ollama server (the vault configuration's
// "summarization"."llm" names the model as "ollama:<model>").
#include <string>

#include "quelm-inference/inference.hpp"

namespace quelm {

// The configuration of the narrative client: the default configuration with the local
// Ollama base URL, an empty API key and the model.
InferenceConfig narrative_inference_config(std::string model);

}  // namespace quelm
