/*
 * Checks the text rules of the inference client: how a base address is recognised and shortened,
 * which words switch thinking off, how statuses and errors are worded, and which embedding model a
 * new client reports. Tests that loop over inputs print the input on failure, so the failing row
 * can be told. The last test changes the process environment and clears its variable at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "quelm-inference/inference.hpp"

namespace quelm {
namespace {

TEST(ChatEndpoint, LocalOllamaIsASubstringTestOnTheBase) {
  struct Case {
    const char* base;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:11434", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://example.com/?via=localhost:11434", true},
      {"http://LOCALHOST:11434/v1", false},  // case-sensitive
      {"http://10.0.0.5:11434/v1", false},   // the port alone does not count
      {"http://localhost:8080/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_ollama(c.base), c.local) << c.base;
}

TEST(ChatEndpoint, OllamaBaseDropsEveryV1AndTrailingSlashes) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"http://localhost:11434", "http://localhost:11434"},
      {"http://localhost:11434/v1/", "http://localhost:11434"},
      {"http://localhost:11434/v1", "http://localhost:11434"},
      // "/v1" goes wherever it stands, even where that changes the port.
      {"http://localhost:11434/v10", "http://localhost:114340"},
      {"http://localhost:11434/v1/api/v1//", "http://localhost:11434/api"},
      // One pass: removing "/v1" from "/v/v11" leaves a new "/v1".
      {"http://localhost:11434/v/v11", "http://localhost:11434/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_base(c.base), c.expected) << c.base;
}

TEST(ThinkingSwitch, OnlyTheOffWordsTurnItOff) {
  EXPECT_FALSE(thinking_switch(std::nullopt));
  for (const char* off : {"0", "no", "off", "Off", "FALSE", "false", "Disabled", "NO"})
    EXPECT_FALSE(thinking_switch(std::string(off))) << off;
  // An empty string is still a set value and counts as on, unlike nullopt above. Nothing is
  // trimmed, so " off" and "off " stay on. The last entry starts with n but goes on with a
  // two-byte letter, so it does not match "no".
  for (const char* on : {"", " off", "off ", "1", "yes", "true", "high", "n\xC3\xB6"})
    EXPECT_TRUE(thinking_switch(std::string(on))) << on;
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(InferenceErrorDisplay, EachVariantHasItsForm) {
  EXPECT_EQ(InferenceError::provider("boom").display(), "Provider error: boom");
  EXPECT_EQ(InferenceError::timeout().display(), "Timeout");
}

TEST(NewInferenceClient, EmbeddingModelComesFromTheEnvironment) {
  InferenceConfig config;
  config.model = "llama3";
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "nomic-embed-text"},
      {"", ""},
      {"mxbai-embed-large", "mxbai-embed-large"},
      {" spaced ", " spaced "},
      {"bad\xFF", "nomic-embed-text"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    // setenv needs a real string, so the unset row takes its own branch. It also keeps a value
    // inherited from the shell out of the first check.
    if (c.value == nullptr) {
      ::unsetenv("QUELM_EMBEDDING_MODEL");
    } else {
      ::setenv("QUELM_EMBEDDING_MODEL", c.value, 1);
    }
    // A new client is made for each row, after the variable has its value; one client shared by
    // the rows could hold on to an earlier value.
    auto client = new_inference_client(config);
    EXPECT_EQ(client->embedding_model(), c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(client->model_name(), "llama3");
  }
  ::unsetenv("QUELM_EMBEDDING_MODEL");
}

}  // namespace
}  // namespace quelm
