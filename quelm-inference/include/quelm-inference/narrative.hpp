#pragma once
// The daemon's narrative language model, from the vault configuration's
// "summarization"."llm" setting: only "ollama:<model>" (a local Ollama server) is accepted.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quelm-inference/inference.hpp"

namespace quelm {

struct NarrativeModelChoice {
  enum class Kind {
    Absent,       // no setting, or not a text: nothing is logged
    Rejected,     // a text without the "ollama:" prefix; `value` is the text
    EmptyModel,   // "ollama:" followed by nothing but white space
    LocalOllama,  // `value` is the model name, unchanged (leading blanks kept)
  };
  Kind kind = Kind::Absent;
  std::string value;
};

// Reads "summarization"."llm" of the vault configuration (any JSON; missing parts count as absent).
NarrativeModelChoice choose_narrative_model(const nlohmann::json& vault_config);

// The configuration of the narrative client: the default configuration with the local
// Ollama base URL, an empty API key and the model.
InferenceConfig narrative_inference_config(std::string model);

// Decides, writes the start-up log line for the outcome under `log_target`, and builds the
// client for a local Ollama model; nullptr when there is none.
//   WARN "summarization.llm rejected — ..." llm=<text>
//   WARN "summarization.llm has an empty model name — ..."
//   INFO "Local Ollama inference enabled for narrative consolidation" model=<name>
std::shared_ptr<InferenceProvider> narrative_llm_from_config(const nlohmann::json& vault_config,
                                                             std::string_view log_target = "tovreld");

}  // namespace quelm
