#pragma once
// The daemon's narrative language model: a local Ollama server (the vault configuration's
// "summarization"."llm" names the model as "ollama:<model>").
#include <optional>
#include <string>

#include "quelm-inference/inference.hpp"

namespace quelm {

// The configuration of the narrative client: the default configuration with the local
// Ollama base URL, an empty API key and the model. A non-empty `ollama_url` names another
// Ollama server, spoken to in the native dialect whatever its address.
InferenceConfig narrative_inference_config(std::string model, std::optional<std::string> ollama_url = std::nullopt);

}  // namespace quelm
