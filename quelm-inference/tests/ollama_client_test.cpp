// The client against an Ollama-like stand-in on a free port, spoken to natively by the
// configuration's choice; and the narrative client, whose native dialect comes from its default
// address alone, against the stand-in on 127.0.0.1:11434.
#include <gtest/gtest.h>

#include "quelm-inference/inference.hpp"
#include "quelm-inference/narrative.hpp"
#include "support/stand_in.hpp"

namespace quelm {
namespace {

using standin::Reply;
using standin::Server;

// A macro rather than a function, because it declares `server` in the caller's scope and a failed
// ASSERT_TRUE has to return from the test itself. Port 0 lets the system pick a free port. Commas
// in a handler written in place must sit inside parentheses, since braces do not shield them from
// the preprocessor.
#define START_OLLAMA_STAND_IN(server, handler)          \
  auto server = Server::start("127.0.0.1", 0, handler); \
  ASSERT_TRUE(server) << "the stand-in could not listen"

// A native client of the stand-in: its address and `path` as the base.
std::shared_ptr<InferenceClient> local_client(const Server& server, std::string path = "/v1/",
                                              std::string key = "sk-never-sent") {
  InferenceConfig config;
  config.base_url = server.base_url() + path;
  // The system's free port does not match the addresses is_local_ollama looks for, so the flag has
  // to choose the dialect.
  config.native_ollama = true;
  config.api_key = std::move(key);
  config.model = "llama3";
  return std::make_shared<InferenceClient>(config, "nomic-embed-text");
}

// The handler captures by copy because it is called long after this function's parameters are
// gone.
standin::Handler json_reply(std::string body, int status = 200, std::string reason = "OK") {
  return [=](const standin::Request&) { return Reply::json(status, reason, body); };
}

CompletionRequest summary_request() {
  CompletionRequest request;
  request.prompt = "Summarise: \"a\"";
  request.max_tokens = 800;
  request.temperature = 0.3f;
  return request;
}

TEST(OllamaComplete, NativeRequestIsExact) {
  START_OLLAMA_STAND_IN(server, json_reply(R"({"message":{"content":"A summary."},"done":true})"));
  // The base has no "/v1" here, and a key is configured so that the missing Authorization header
  // below proves something.
  auto with_key_and_root_base = local_client(*server, "", "sk-never-sent");
  auto reply = with_key_and_root_base->complete(summary_request());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->text, "A summary.");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat");
  // Compared byte for byte, so the alphabetical order of the members is fixed too. The temperature
  // 0.3f appears as the double it widens to, and an unset think is sent as false.
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"content":"Summarise: \"a\"","role":"user"}],"model":"llama3",)"
            R"("options":{"num_predict":800,"temperature":0.30000001192092896},"stream":false,"think":false})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
}

// The narrative client of another Ollama server speaks natively to an address that alone would
// pick the OpenAI-compatible dialect.
TEST(OllamaComplete, NarrativeClientOfAnotherServerSpeaksNatively) {
  START_OLLAMA_STAND_IN(server, json_reply(R"({"message":{"content":"A summary."},"done":true})"));
  auto client = new_inference_client(narrative_inference_config("llama3:8b", server->base_url()));
  auto reply = client->complete(summary_request());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->text, "A summary.");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
}

// The daemon's narrative client with its default address: "localhost:11434" alone picks the
// native dialect. Only this case needs the fixed port.
TEST(OllamaComplete, NarrativeClientSpeaksNativelyToTheLocalServer) {
  auto server = standin::start_on_ollama_port(json_reply(R"({"message":{"content":"A summary."},"done":true})"));
  // A taken port skips the case instead of failing it, since no other port would show that the
  // address alone decides.
  if (!server) GTEST_SKIP() << "127.0.0.1:11434 is taken (a local Ollama server?)";
  auto client = new_inference_client(narrative_inference_config("llama3:8b"));
  auto reply = client->complete(summary_request());  // "localhost:11434" reaches the stand-in
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"content":"Summarise: \"a\"","role":"user"}],"model":"llama3:8b",)"
            R"("options":{"num_predict":800,"temperature":0.30000001192092896},"stream":false,"think":false})");
}

TEST(OllamaComplete, DefaultsAndThinking) {
  START_OLLAMA_STAND_IN(server, json_reply(R"({"done":true})"));
  CompletionRequest request;
  request.prompt = "p";
  // Set but empty is not the same as unset: thinking_switch turns off only for a missing value or
  // one of its listed words, so the request says true.
  request.think = "";
  ASSERT_TRUE(local_client(*server)->complete(request).has_value());
  // The limit of 1024 tokens and the temperature 0.7f, widened to double, are what a request gets
  // that sets neither.
  EXPECT_EQ(server->requests().at(0).body,
            R"({"messages":[{"content":"p","role":"user"}],"model":"llama3",)"
            R"("options":{"num_predict":1024,"temperature":0.699999988079071},"stream":false,"think":true})");
}

TEST(OllamaComplete, NativeReplyIsReadAsItsRewrite) {
  struct Case {
    const char* reply;
    CompletionResponse expected;
  };
  // Expected are the text, the finish reason and the token total. Only a boolean true in done
  // gives "stop". The total adds both counts, 12 + 30 = 42; a missing, negative or fractional-form
  // count such as 7.0 adds 0, and a sum past the largest 64-bit value stays at that value. Valid
  // JSON that is no object still succeeds, with empty text.
  const Case cases[] = {
      {R"({"message":{"role":"assistant","content":"ok"},"done":true,"eval_count":12,"prompt_eval_count":30})",
       {"ok", "stop", 42}},
      {R"({"message":{"content":"ok"},"eval_count":12,"prompt_eval_count":30})", {"ok", "length", 42}},
      {R"({"message":{"content":"ok"},"done":false,"eval_count":7})", {"ok", "length", 7}},
      {R"({"message":{"content":"ok"},"done":"true","eval_count":7.0,"prompt_eval_count":-3})", {"ok", "length", 0}},
      {R"({"message":{"role":"assistant"},"done":true})", {"", "stop", 0}},
      {R"({"message":{"content":"x"},"done":true,"eval_count":18446744073709551615,"prompt_eval_count":5})",
       {"x", "stop", 18446744073709551615ull}},
      {R"([{"message":{"content":"x"}}])", {"", "length", 0}},
      {R"(3)", {"", "length", 0}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case gets a server of its own with its own reply.
    START_OLLAMA_STAND_IN(server, json_reply(c.reply));
    CompletionRequest request;
    request.prompt = "p";
    auto result = local_client(*server)->complete(request);
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.reply;
  }
}

// Each block is a scope of its own, because the macro declares the same name every time.
TEST(OllamaComplete, Failures) {
  {
    START_OLLAMA_STAND_IN(server, json_reply("", 500, "Internal Server Error"));
    CompletionRequest request;
    request.prompt = "p";
    auto result = local_client(*server)->complete(request);
    ASSERT_FALSE(result.has_value());
    // An empty body leaves the message ending in a colon and a space. display() adds the "Provider
    // error: " prefix that text() in the next block lacks.
    EXPECT_EQ(result.error().display(), "Provider error: Ollama /api/chat failed (HTTP 500 Internal Server Error): ");
  }
  {
    START_OLLAMA_STAND_IN(server, json_reply(R"({"error":"model 'x' not found"})", 404, "Not Found"));
    CompletionRequest request;
    request.prompt = "p";
    auto result = local_client(*server)->complete(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), R"(Ollama /api/chat failed (HTTP 404 Not Found): {"error":"model 'x' not found"})");
  }
  {
    // Truncated JSON under status 200 is an error, unlike the well-formed replies of the wrong
    // shape above. Only the start of its message is compared.
    START_OLLAMA_STAND_IN(server, json_reply("{\"message\":"));
    CompletionRequest request;
    request.prompt = "p";
    auto result = local_client(*server)->complete(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("error decoding response body")) << result.error().text();
  }
}

// ---- chat_stream ---------------------------------------------------------------------

struct Collected {
  std::vector<std::string> events;
  std::vector<InferenceError> errors;
  ChatStreamSink sink() {
    // The sink holds a pointer to this object, which therefore must stay in place until the stream
    // has ended. Returning true asks for the next item; errors are recorded the same way, so that
    // a test can count them.
    return [this](const ChatStreamItem& item) {
      if (item) {
        events.emplace_back(*item);
      } else {
        errors.push_back(item.error());
      }
      return true;
    };
  }
};

// Inserts the content as it stands, so callers must pass text that needs no JSON escaping.
std::string delta(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

TEST(OllamaStream, NdjsonSplitAtAwkwardPlacesWithCrlfBecomesEvents) {
  // Pieces cut inside a key, inside a string, between CR and LF, and right after a line feed.
  const std::vector<std::string> pieces = {
      "{\"model\":\"llama3\",\"mess",
      "age\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\r",
      "\n{\"message\":{\"content\":\"lo \\u00e9\"},\"done\":false}\r\n\r\n",
      "not json\r\n{\"message\":{\"content\":\"!\"},\"do",
      "ne\":false}\r\n{\"done\":true,\"message\":{\"content\":\"tail\"},\"eval_count\":4}\r\n",
  };
  // The handler refers to `pieces`, which is declared before the server and so outlives it. The
  // gap makes it likely that the pieces arrive as separate reads.
  START_OLLAMA_STAND_IN(server, [&](const standin::Request&) {
    Reply r = Reply::chunked(200, "OK", "application/x-ndjson", pieces);
    r.gap = std::chrono::milliseconds(15);
    return r;
  });
  ChatStreamRequest request;
  request.messages = {{"user", "hi"}};
  request.temperature = 0.2f;
  request.creativity = 0;
  Collected got;
  auto result = local_client(*server, "")->chat_stream(request, got.sink());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.events, (std::vector<std::string>{delta("Hel"), delta("lo \xC3\xA9"), delta("!"), "data: [DONE]\n\n"}));
}

TEST(OllamaStream, SendsTheNativeRequest) {
  START_OLLAMA_STAND_IN(server, [](const standin::Request&) {
    return Reply::chunked(200, "OK", "application/x-ndjson", {"{\"done\":true}\n"});
  });
  ChatStreamRequest request;
  request.messages = {{"user", "hi"}};
  request.model = "qwen";
  request.think = "on";
  request.max_tokens = 5;
  // Creativity 2 appears as temperature 0.6 in the first body; once it is reset, the second shows
  // the default 0.7.
  request.creativity = 2;
  request.web_search = true;  // not part of the native dialect
  request.format = "json";
  request.tools = std::vector<ChatTool>{{"function", nlohmann::json{{"name", "lookup"}}}};
  Collected got;
  ASSERT_TRUE(local_client(*server)->chat_stream(request, got.sink()).has_value());
  // An empty tool list must leave the member out of the body, not send an empty array.
  request.tools = std::vector<ChatTool>{};
  request.format.reset();
  request.creativity.reset();
  ASSERT_TRUE(local_client(*server)->chat_stream(request, got.sink()).has_value());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[0].body,
            R"({"format":"json","messages":[{"content":"hi","role":"user"}],"model":"qwen",)"
            R"("options":{"num_predict":5,"temperature":0.6000000238418579},"stream":true,"think":true,)"
            R"("tools":[{"function":{"name":"lookup"},"type":"function"}]})");
  EXPECT_EQ(requests[1].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"qwen",)"
            R"("options":{"num_predict":5,"temperature":0.699999988079071},"stream":true,"think":true})");
  // Both streams wrote to the same collector, so one end event from each is expected.
  EXPECT_EQ(got.events, (std::vector<std::string>{"data: [DONE]\n\n", "data: [DONE]\n\n"}));
}

// The converter handles a line only when its line feed arrives. The final {"done":true} has none,
// so it stays in the buffer and is not flushed at the end: consumers see neither an end event nor
// an error.
TEST(OllamaStream, ReplyWithoutDoneLineEndsWithoutDoneEvent) {
  START_OLLAMA_STAND_IN(server, [](const standin::Request&) {
    return Reply::chunked(200, "OK", "application/x-ndjson",
                          {"{\"message\":{\"content\":\"a\"}}\n", "{\"done\":true}"});  // last line has no LF
  });
  Collected got;
  ASSERT_TRUE(local_client(*server)->chat_stream(ChatStreamRequest{}, got.sink()).has_value());
  EXPECT_EQ(got.events, std::vector<std::string>{delta("a")});
  EXPECT_TRUE(got.errors.empty());
}

// An error status is returned by chat_stream itself and the sink is never called. Failures after a
// good head, as in the two tests below, arrive as an item while the call still succeeds.
TEST(OllamaStream, ErrorStatusIsTheResultWithItsBody) {
  START_OLLAMA_STAND_IN(server, json_reply(R"({"error":"model not found"})", 404, "Not Found"));
  Collected got;
  auto result = local_client(*server)->chat_stream(ChatStreamRequest{}, got.sink());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            R"(Provider error: Ollama /api/chat failed (HTTP 404 Not Found): {"error":"model not found"})");
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.errors.empty());
}

TEST(OllamaStream, BrokenReplyEndsWithOneProviderItem) {
  START_OLLAMA_STAND_IN(server, [](const standin::Request&) {
    // The whole first line must be delivered before the error, and the fragment after it must not
    // become an event.
    Reply r = Reply::chunked(200, "OK", "application/x-ndjson", {"{\"message\":{\"content\":\"a\"}}\n{\"mess"});
    r.cut = true;
    return r;
  });
  Collected got;
  ASSERT_TRUE(local_client(*server)->chat_stream(ChatStreamRequest{}, got.sink()).has_value());
  EXPECT_EQ(got.events, std::vector<std::string>{delta("a")});
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].kind(), InferenceError::Kind::Provider);
  // The wording depends on how the transfer broke, so only its presence is checked.
  EXPECT_FALSE(got.errors[0].text().empty());
}

TEST(OllamaStream, OverlongLineStopsTheStreamWithAnError) {
  START_OLLAMA_STAND_IN(server, [](const standin::Request&) {
    std::vector<std::string> pieces = {"{\"message\":{\"content\":\"a\"}}\n"};
    // Twenty pieces of 102400 bytes make 2048000 without a line feed. Ten of them, 1024000 bytes,
    // still fit under the limit of 1048576; the eleventh passes it.
    for (int i = 0; i < 20; ++i) pieces.push_back(std::string(100 * 1024, 'x'));
    return Reply::chunked(200, "OK", "application/x-ndjson", pieces);
  });
  Collected got;
  ASSERT_TRUE(local_client(*server)->chat_stream(ChatStreamRequest{}, got.sink()).has_value());
  EXPECT_EQ(got.events, std::vector<std::string>{delta("a")});
  // Exactly one error: the data still to come after the limit must not report it again.
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].text(), "stream line exceeds 1048576 bytes");
}

// ---- model list and embeddings use the OpenAI-compatible paths on a native base ---------

TEST(OllamaBase, ModelsAndEmbeddingsKeepTheV1Paths) {
  START_OLLAMA_STAND_IN(server, [](const standin::Request& r) {
    // The list is given as "models" with "name" members, and the client is expected to read the
    // names from that shape.
    if (r.target.ends_with("/models")) return Reply::json(200, "OK", R"({"models":[{"name":"llama3:latest"}]})");
    return Reply::json(200, "OK", R"({"data":[{"embedding":[0.25]}]})");
  });
  auto client = local_client(*server, "/v1", "");
  auto models = client->list_models();
  auto vector = client->embed("x");
  ASSERT_TRUE(models.has_value()) << models.error().display();
  ASSERT_TRUE(vector.has_value()) << vector.error().display();
  EXPECT_EQ(*models, std::vector<std::string>{"llama3:latest"});
  // 0.25 is exact in binary, so comparing doubles for equality is sound.
  EXPECT_EQ(*vector, std::vector<double>{0.25});
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[1].target, "/v1/embeddings");
  // With an empty key the two calls differ: the model list leaves the header out, while embeddings
  // send "Bearer " with nothing behind it.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ");
}

}  // namespace
}  // namespace quelm
