#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "quelm-inference/narrative.hpp"
#include "tovrel-core/log.hpp"

namespace quelm {
namespace {

using Kind = NarrativeModelChoice::Kind;

TEST(NarrativeModelChoice, ReadsSummarizationLlm) {
  struct Case {
    const char* config;
    Kind kind;
    std::string value;
  };
  const Case cases[] = {
      {R"({})", Kind::Absent, ""},
      {R"([])", Kind::Absent, ""},
      {R"({"summarization":"ollama:x"})", Kind::Absent, ""},
      {R"({"summarization":{}})", Kind::Absent, ""},
      {R"({"summarization":{"llm":null}})", Kind::Absent, ""},
      {R"({"summarization":{"llm":3}})", Kind::Absent, ""},
      {R"({"summarization":{"llm":"openai:gpt-4o"}})", Kind::Rejected, "openai:gpt-4o"},
      {R"({"summarization":{"llm":"Ollama:llama3"}})", Kind::Rejected, "Ollama:llama3"},
      {R"({"summarization":{"llm":""}})", Kind::Rejected, ""},
      {R"({"summarization":{"llm":"ollama:"}})", Kind::EmptyModel, ""},
      {R"({"summarization":{"llm":"ollama: \t "}})", Kind::EmptyModel, ""},
      {R"({"summarization":{"llm":"ollama:\u3000"}})", Kind::EmptyModel, ""},
      {R"({"summarization":{"llm":"ollama:llama3:8b"}})", Kind::LocalOllama, "llama3:8b"},
      {R"({"summarization":{"llm":"ollama: llama3 "}})", Kind::LocalOllama, " llama3 "},
  };
  for (const auto& c : cases) {
    const NarrativeModelChoice choice = choose_narrative_model(nlohmann::json::parse(c.config));
    EXPECT_EQ(choice.kind, c.kind) << c.config;
    EXPECT_EQ(choice.value, c.value) << c.config;
  }
}

class NarrativeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    tovrel::log::init("info", false);
    tovrel::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { tovrel::log::set_sink(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(NarrativeLog, EachOutcomeLogsItsLine) {
  struct Case {
    const char* config;
    bool client;
    std::vector<std::string> fragments;  // all in the one line; empty: no line at all
  };
  const Case cases[] = {
      {R"({})", false, {}},
      {R"({"summarization":{"llm":"openai:gpt"}})",
       false,
       {"WARN", "tovreld: summarization.llm rejected \u2014 only local `ollama:<model>` is supported; narratives will "
                "use the heuristic summarizer",
        "llm=openai:gpt"}},
      {R"({"summarization":{"llm":"ollama:  "}})",
       false,
       {"WARN", "tovreld: summarization.llm has an empty model name \u2014 narratives will use the heuristic "
                "summarizer"}},
      {R"({"summarization":{"llm":"ollama:llama3"}})",
       true,
       {"INFO", "tovreld: Local Ollama inference enabled for narrative consolidation", "model=llama3"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = lines().size();
    auto llm = narrative_llm_from_config(nlohmann::json::parse(c.config));
    EXPECT_EQ(llm != nullptr, c.client) << c.config;
    const auto all = lines();
    if (c.fragments.empty()) {
      EXPECT_EQ(all.size(), before) << c.config;
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << c.config;
    for (const auto& fragment : c.fragments) EXPECT_NE(all.back().find(fragment), std::string::npos) << all.back();
    if (llm) {
      EXPECT_EQ(llm->model_name(), "llama3");
    }
  }
}

TEST(NarrativeClient, HasTheLocalOllamaSettings) {
  const InferenceConfig config = narrative_inference_config(" llama3");
  EXPECT_EQ(config.base_url, "http://localhost:11434/v1");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.model, " llama3");
  auto client = new_inference_client(config);
  EXPECT_EQ(client->model_name(), " llama3");
  EXPECT_TRUE(is_local_ollama(client->base_url()));
}

}  // namespace
}  // namespace quelm
