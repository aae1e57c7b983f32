#include "quelm-inference/narrative.hpp"

#include "text.hpp"
#include "tovrel-core/log.hpp"

namespace quelm {

NarrativeModelChoice choose_narrative_model(const nlohmann::json& vault_config) {
  NarrativeModelChoice choice;
  if (!vault_config.is_object()) return choice;
  const auto summarization = vault_config.find("summarization");
  if (summarization == vault_config.end() || !summarization->is_object()) return choice;
  const auto llm = summarization->find("llm");
  if (llm == summarization->end() || !llm->is_string()) return choice;
  const std::string& text = llm->get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "ollama:";
  if (!text.starts_with(kPrefix)) {
    choice.kind = NarrativeModelChoice::Kind::Rejected;
    choice.value = text;
    return choice;
  }
  std::string model = text.substr(kPrefix.size());
  if (detail::trim_unicode_white_space(model).empty()) {
    choice.kind = NarrativeModelChoice::Kind::EmptyModel;
    return choice;
  }
  choice.kind = NarrativeModelChoice::Kind::LocalOllama;
  choice.value = std::move(model);
  return choice;
}

InferenceConfig narrative_inference_config(std::string model) {
  InferenceConfig config = InferenceConfig::defaults();
  config.base_url = "http://localhost:11434/v1";
  config.api_key.clear();
  config.model = std::move(model);
  return config;
}

std::shared_ptr<InferenceProvider> narrative_llm_from_config(const nlohmann::json& vault_config,
                                                             std::string_view log_target) {
  NarrativeModelChoice choice = choose_narrative_model(vault_config);
  switch (choice.kind) {
    case NarrativeModelChoice::Kind::Absent: return nullptr;
    case NarrativeModelChoice::Kind::Rejected:
      tovrel::log::warn(log_target,
                        "summarization.llm rejected \u2014 only local `ollama:<model>` is supported; narratives will "
                        "use the heuristic summarizer",
                        {{"llm", choice.value}});
      return nullptr;
    case NarrativeModelChoice::Kind::EmptyModel:
      tovrel::log::warn(log_target,
                        "summarization.llm has an empty model name \u2014 narratives will use the heuristic summarizer");
      return nullptr;
    case NarrativeModelChoice::Kind::LocalOllama: break;
  }
  tovrel::log::info(log_target, "Local Ollama inference enabled for narrative consolidation",
                    {{"model", choice.value}});
  return new_inference_client(narrative_inference_config(std::move(choice.value)));
}

}  // namespace quelm
