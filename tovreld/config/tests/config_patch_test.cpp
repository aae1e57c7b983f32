#include "config/config_patch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using tovrel::DigestLlmConfig;
using tovrel::PersistedConfig;

const std::string kMask = std::string(tovrel::kConfigSecretMask);

// A stored configuration with both keys and a digest model, every section away from its default.
PersistedConfig stored() {
  PersistedConfig c;
  c.context = {1000, 0.9, 2, 3};
  c.schedule = {5, 6, false, false, true};
  c.embedding = {"local", 384, true};
  c.sync = {true, "http://127.0.0.1:8788", "relay-key", 30, "vault-1", "laptop"};
  c.summarization.llm = "ollama:llama3";
  c.qem.warm_strength_min = 0.7;
  c.noise.ignored_sources = {"chat"};
  c.digest = {false, DigestLlmConfig{"http://127.0.0.1:11434", "digest-key", "qwen"}};
  return c;
}

TEST(ConfigPatch, MergeRules) {
  struct Case {
    std::string body;
    std::function<void(PersistedConfig&)> expect;  // applied to stored()
  };
  const Case cases[] = {
      {"{}", [](PersistedConfig&) {}},
      // A given section is complete: its missing members take the defaults, not the stored values.
      {R"({"context": {"default_budget": 4096}})", [](PersistedConfig& c) { c.context = {4096, 0.6, 12, 10}; }},
      {R"({"schedule": {}, "qem": {}})",
       [](PersistedConfig& c) {
         c.schedule = {};
         c.qem = {};
       }},
      {R"({"embedding": {"enabled": false}})", [](PersistedConfig& c) { c.embedding = {}; }},
      {R"({"summarization": {}})", [](PersistedConfig& c) { c.summarization.llm.reset(); }},
      {R"({"summarization": {"llm": null}})", [](PersistedConfig& c) { c.summarization.llm.reset(); }},
      {R"({"noise": {}})", [](PersistedConfig& c) { c.noise.ignored_sources = {"ai-session", "ai-tool"}; }},
      {R"({"noise": {"ignored_sources": []}})", [](PersistedConfig& c) { c.noise.ignored_sources = {}; }},
      // sync changes member by member; null is absent, so nothing can be set back to null.
      {R"({"sync": {"name": "desk", "server_url": null, "vault_id": null}})",
       [](PersistedConfig& c) { c.sync.name = "desk"; }},
      {R"({"sync": {"enabled": false, "interval_secs": 5}})",
       [](PersistedConfig& c) {
         c.sync.enabled = false;
         c.sync.interval_secs = 5;
       }},
      // The mask sent back keeps the stored key; anything else, the empty text included, replaces it.
      {R"({"sync": {"api_key": ")" + kMask + R"("}})", [](PersistedConfig&) {}},
      {R"({"sync": {"api_key": ")" + kMask + R"(x"}})", [](PersistedConfig& c) { c.sync.api_key = kMask + "x"; }},
      {R"({"sync": {"api_key": ""}})", [](PersistedConfig& c) { c.sync.api_key = ""; }},
      {R"({"sync": {"api_key": "new-key"}})", [](PersistedConfig& c) { c.sync.api_key = "new-key"; }},
      // A key follows a new address only when the patch gives the key itself; the same address
      // is no change.
      {R"({"sync": {"server_url": "http://127.0.0.1:9", "api_key": ")" + kMask + R"("}})",
       [](PersistedConfig& c) {
         c.sync.server_url = "http://127.0.0.1:9";
         c.sync.api_key.reset();
       }},
      {R"({"sync": {"server_url": "http://127.0.0.1:9"}})",
       [](PersistedConfig& c) {
         c.sync.server_url = "http://127.0.0.1:9";
         c.sync.api_key.reset();
       }},
      {R"({"sync": {"server_url": "http://127.0.0.1:9", "api_key": "relay-key"}})",
       [](PersistedConfig& c) { c.sync.server_url = "http://127.0.0.1:9"; }},
      {R"({"sync": {"server_url": "http://127.0.0.1:8788", "api_key": ")" + kMask + R"("}})", [](PersistedConfig&) {}},
      {R"({"sync": {"server_url": "http://127.0.0.1:8788", "enabled": false}})",
       [](PersistedConfig& c) { c.sync.enabled = false; }},
      {R"({"digest": {"llm": {"base_url": "http://127.0.0.1:1", "api_key": ")" + kMask + R"("}}})",
       [](PersistedConfig& c) {
         c.digest.llm->base_url = "http://127.0.0.1:1";
         c.digest.llm->api_key.reset();
       }},
      {R"({"digest": {"llm": {"base_url": "http://127.0.0.1:1/"}}})",
       [](PersistedConfig& c) {
         c.digest.llm->base_url = "http://127.0.0.1:1/";
         c.digest.llm->api_key.reset();
       }},
      {R"({"digest": {"llm": {"base_url": "http://127.0.0.1:11434", "model": "m"}}})",
       [](PersistedConfig& c) { c.digest.llm->model = "m"; }},
      // digest: the flag alone; llm absent or null-valued digest keeps the model; llm null clears it.
      {R"({"digest": {"enabled": true}})", [](PersistedConfig& c) { c.digest.enabled = true; }},
      {R"({"digest": {}})", [](PersistedConfig&) {}},
      {R"({"digest": null})", [](PersistedConfig&) {}},
      {R"({"digest": {"llm": null}})", [](PersistedConfig& c) { c.digest.llm.reset(); }},
      {R"({"digest": {"llm": {"model": "m", "api_key": ")" + kMask + R"("}}})",
       [](PersistedConfig& c) { c.digest.llm->model = "m"; }},
      {R"({"digest": {"llm": {"base_url": "http://127.0.0.1:1", "api_key": "k2"}}})",
       [](PersistedConfig& c) {
         c.digest.llm->base_url = "http://127.0.0.1:1";
         c.digest.llm->api_key = "k2";
       }},
      // Two sections at once, and members the body does not declare are ignored.
      {R"({"qem": {"warm_strength_min": 1}, "links": {"auto_infer": false}, "sync": {"name": "n", "x": 1}})",
       [](PersistedConfig& c) {
         c.qem.warm_strength_min = 1.0;
         c.sync.name = "n";
       }},
  };
  for (const auto& tc : cases) {
    auto body = tovrel::read_patch_config_body(tc.body);
    ASSERT_TRUE(body) << tc.body;
    PersistedConfig merged = stored();
    tovrel::apply_config_patch(merged, *body);
    PersistedConfig expected = stored();
    tc.expect(expected);
    EXPECT_EQ(merged, expected) << tc.body;
  }
}

TEST(ConfigPatch, DigestModelStartsEmptyWhenNoneIsStored) {
  auto body = tovrel::read_patch_config_body(R"({"digest": {"llm": {"model": "m", "api_key": ")" + kMask + R"("}}})");
  ASSERT_TRUE(body);
  PersistedConfig merged;
  tovrel::apply_config_patch(merged, *body);
  ASSERT_TRUE(merged.digest.llm);
  // The mask on a new model is not a key to keep: there is none, so none is stored.
  EXPECT_EQ(*merged.digest.llm, (DigestLlmConfig{"", std::nullopt, "m"}));
}

}  // namespace
