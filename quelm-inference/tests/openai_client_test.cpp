// The client against an OpenAI-compatible stand-in on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "quelm-inference/inference.hpp"
#include "support/stand_in.hpp"
#include "support/wait.hpp"
#include "tovrel-core/text.hpp"

namespace quelm {
namespace {

using standin::Reply;
using standin::Server;

// The default key of client_for. Tests look for it in the Authorization header and check that it
// is absent from error texts.
constexpr const char* kKey = "sk-test-0123456789";

// Builds a client with separate chat and embedding models: the model argument is the chat
// fallback, while embed uses the fixed name passed beside the config. Tests often call through the
// returned temporary, which lives until the call has finished.
std::shared_ptr<InferenceClient> client_for(const std::string& base, std::string key = kKey,
                                            std::string model = "gpt-test") {
  InferenceConfig config;
  config.base_url = base;
  config.api_key = std::move(key);
  config.model = std::move(model);
  return std::make_shared<InferenceClient>(config, "nomic-embed-text");
}

std::unique_ptr<Server> serve(standin::Handler handler, const std::string& host = "127.0.0.1") {
  // Port 0 lets the system pick a free port, so a test must take the address from base_url() or
  // port().
  auto server = Server::start(host, 0, std::move(handler));
  // This failure does not stop the test, so a caller may still receive null.
  EXPECT_NE(server, nullptr) << "cannot listen on " << host;
  return server;
}

std::unique_ptr<Server> serve_json(std::string body, int status = 200, std::string reason = "OK") {
  // The handler captures by value because it runs after this function has returned and its
  // parameters are gone.
  return serve([=](const standin::Request&) { return Reply::json(status, reason, body); });
}

constexpr const char* kOkReply =
    R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";

// ---- complete ----------------------------------------------------------------------

TEST(OpenAiComplete, SendsTheExactRequest) {
  struct Case {
    const char* name;
    CompletionRequest request;
    std::string body;
  };
  // Starts from a default CompletionRequest and lets the case change single fields, so the first
  // case also pins the default values of the struct.
  auto request = [](auto&& fill) {
    CompletionRequest r;
    r.prompt = "Say \"hi\"\n";
    fill(r);
    return r;
  };
  // Bodies are compared as text, so key order counts: it is alphabetical. The temperature is a
  // float widened to double, which is why 0.7 appears as 0.699999988079071 and 0.3 as
  // 0.30000001192092896.
  const Case cases[] = {
      {"defaults", request([](CompletionRequest&) {}),
       R"({"max_tokens":1024,"messages":[{"content":"Say \"hi\"\n","role":"user"}],"model":"gpt-test","temperature":0.699999988079071,"think":false})"},
      {"explicit", request([](CompletionRequest& r) {
         // Zero is a value of its own here and must not fall back to the default 1024.
         r.max_tokens = 0;
         r.temperature = 0.3f;
         // A model in the request wins over the configured "gpt-test".
         r.model = "other";
         r.think = "high";
       }),
       R"({"max_tokens":0,"messages":[{"content":"Say \"hi\"\n","role":"user"}],"model":"other","temperature":0.30000001192092896,"think":true})"},
      {"not finite", request([](CompletionRequest& r) {
         // JSON has no form for NaN, so null is sent.
         r.temperature = std::numeric_limits<float>::quiet_NaN();
         // An empty model that was set explicitly is sent empty; only an unset one falls back to
         // the configured name.
         r.model = "";
         // The think text becomes a boolean: "Off" gives false in spite of its capital, while
         // "high" in the case before gives true.
         r.think = "Off";
       }),
       R"({"max_tokens":1024,"messages":[{"content":"Say \"hi\"\n","role":"user"}],"model":"","temperature":null,"think":false})"},
  };
  for (const auto& c : cases) {
    // A new server per case keeps its request log to the single call that the checks below read.
    auto server = serve_json(kOkReply);
    auto result = client_for(server->base_url() + "/v1")->complete(c.request);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.target, "/v1/chat/completions") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey) << c.name;
    // Counted as well as compared, because a lookup by name alone would not reveal a second header
    // of the same name.
    EXPECT_EQ(r.header_count("Authorization"), 1u) << c.name;
    // With an Expect: 100-continue header a client may hold the body back until the server gives
    // an interim answer, so none may be sent.
    EXPECT_EQ(r.header_count("Expect"), 0u) << c.name;
  }
}

TEST(OpenAiComplete, ReadsTheReply) {
  struct Case {
    const char* reply;
    CompletionResponse expected;
  };
  // The expected values are text, finish reason and total tokens. A null or missing finish reason
  // reads as "stop". The token count must be a non-negative integer: -1 and 2.0 both give 0, while
  // the largest 64-bit value is kept whole. Valid JSON of another shape, such as an array or 42,
  // gives the defaults and no error.
  const Case cases[] = {
      {kOkReply, {"hi", "stop", 9}},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", {"x", "stop", 0}},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}],"usage":{"total_tokens":-1}})",
       {"x", "length", 0}},
      {R"({"choices":[],"usage":{"total_tokens":5}})", {"", "stop", 5}},
      {R"({"choices":[{"message":{"content":null}}],"usage":{"total_tokens":2.0}})", {"", "stop", 0}},
      {R"({"usage":{"total_tokens":18446744073709551615}})", {"", "stop", 18446744073709551615ull}},
      {R"([1,2,3])", {"", "stop", 0}},
      {R"(42)", {"", "stop", 0}},
  };
  for (const auto& c : cases) {
    auto server = serve_json(c.reply);
    CompletionRequest request;
    request.prompt = "p";
    auto result = client_for(server->base_url())->complete(request);
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.reply;
  }
}

TEST(OpenAiComplete, FailuresCarryStatusPhraseAndBody) {
  struct Case {
    Reply reply;
    std::string message;
  };
  Reply latin1 = Reply::json(502, "Bad Gateway", "caf\xE9 \x80");
  // Replaces the header list of the reply so that the charset decides the decoding. Byte E9
  // becomes "é" and byte 80 becomes the euro sign, so the ISO-8859-1 label is read as
  // windows-1252, as browsers do.
  latin1.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  // Status 599 has no standard phrase, so the message shows a placeholder and not the server's
  // "Whatever".
  Reply odd = Reply::json(599, "Whatever", "");
  const Case cases[] = {
      {Reply::json(500, "Internal Server Error", "oops"),
       "Provider error: chat/completions failed (HTTP 500 Internal Server Error): oops"},
      // The phrase is the standard one, not what the server wrote.
      {Reply::json(404, "Nope", R"({"error":"no such model"})"),
       R"(Provider error: chat/completions failed (HTTP 404 Not Found): {"error":"no such model"})"},
      {latin1, "Provider error: chat/completions failed (HTTP 502 Bad Gateway): caf\xC3\xA9 \xE2\x82\xAC"},
      {odd, "Provider error: chat/completions failed (HTTP 599 <unknown status code>): "},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's case, which is valid because the server is destroyed at the
    // end of the same iteration.
    auto server = serve([&](const standin::Request&) { return c.reply; });
    CompletionRequest request;
    request.prompt = "p";
    auto result = client_for(server->base_url())->complete(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), InferenceError::Kind::Provider);
    EXPECT_EQ(result.error().display(), c.message);
  }
}

TEST(OpenAiComplete, SuccessBodyThatIsNotJsonIsADecodingError) {
  auto server = serve_json("<html>busy</html>");
  CompletionRequest request;
  request.prompt = "p";
  auto result = client_for(server->base_url())->complete(request);
  ASSERT_FALSE(result.has_value());
  // text() is the message without the "Provider error: " prefix that display() puts before it.
  // Only the start is compared, since the rest carries detail about the failure.
  EXPECT_TRUE(result.error().text().starts_with("error decoding response body")) << result.error().text();
}

TEST(OpenAiComplete, UnreachableServerGivesTheTransportText) {
  std::uint16_t port;
  {
    auto server = serve_json(kOkReply);
    // The number is kept while the server is still alive; once the block ends, the port is known
    // but closed.
    port = server->port();
  }  // closed: nothing listens there now
  CompletionRequest request;
  request.prompt = "p";
  auto result = client_for("http://127.0.0.1:" + std::to_string(port))->complete(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), InferenceError::Kind::Provider);
  EXPECT_FALSE(result.error().text().empty());
  // The transport text varies, so the test asks only that there is one and that it does not
  // contain the key.
  EXPECT_EQ(result.error().text().find(kKey), std::string::npos);
}

TEST(OpenAiComplete, TrailingSlashAndEmptyKeyAreSentAsConfigured) {
  auto server = serve_json(kOkReply);
  CompletionRequest request;
  request.prompt = "p";
  ASSERT_TRUE(client_for(server->base_url() + "/v1/", "")->complete(request).has_value());
  const auto r = server->requests().at(0);
  // The path is appended to the base URL as it stands, so "/v1/" plus "/chat/completions" gives a
  // double slash. list_models differs and strips trailing slashes.
  EXPECT_EQ(r.target, "/v1//chat/completions");
  // The header is sent even for an empty key. This check must stop the test when it is missing,
  // because the next line dereferences the optional.
  ASSERT_TRUE(r.header("Authorization").has_value());
  EXPECT_EQ(*r.header("Authorization"), "Bearer ");
}

TEST(OpenAiComplete, OversizedReplyIsAnErrorNotAnAllocation) {
  // The content alone fills the limit of 8388608 bytes, and the JSON around it adds 40, so the
  // body is just over.
  std::string huge = R"({"choices":[{"message":{"content":")" + std::string(kMaxReplyBytes, 'a') + R"("}}]})";
  auto server = serve([&](const standin::Request&) {
    Reply r = Reply::json(200, "OK", "");
    // Reply::json supplies the status and headers; its own body is removed so that the pieces
    // below form the whole body: eight of 1 MiB and a last one of 40 bytes.
    r.pieces.clear();
    for (std::size_t i = 0; i < huge.size(); i += 1 << 20) r.pieces.push_back(huge.substr(i, 1 << 20));
    return r;
  });
  CompletionRequest request;
  request.prompt = "p";
  auto result = client_for(server->base_url())->complete(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Provider error: reply body exceeds 8388608 bytes");
}

TEST(OpenAiComplete, LongErrorBodyIsCutInTheMessage) {
  // The message is logged and shown: it keeps the bound of outside text and says how long the
  // body was, or that more was sent than was read.
  struct Case {
    std::string body;
    std::string kept;
  };
  const std::size_t bound = tovrel::kOutsideTextBytes;
  const std::string kept(bound, 'e');
  // The key is 18 bytes long and starts 10 bytes before the bound, so a cut at the bound would
  // leave its first 10 bytes in the message.
  const std::string echo = std::string(bound - 10, 'e') + std::string(kKey) + std::string(4000, 'e');
  // A body of exactly the bound gets no note. Above kMaxErrorBodyBytes the full length is not
  // known, hence "over". In the echo case "[redacted]" is 10 bytes long and ends right at the
  // bound, and the length given is the one after redaction: bound - 10 + 10 + 4000.
  const Case cases[] = {
      {std::string(bound, 'e'), kept},
      {std::string(5000, 'e'), kept + "\u2026 (5000 bytes)"},
      {std::string(kMaxErrorBodyBytes + 500, 'e'),
       kept + "\u2026 (over " + std::to_string(kMaxErrorBodyBytes) + " bytes)"},
      // The key the server echoes across the cut: redacted whole before the cut, not cut in two.
      {echo, std::string(bound - 10, 'e') + "[redacted]\u2026 (" + std::to_string(bound + 4000) + " bytes)"},
  };
  for (const Case& c : cases) {
    auto server = serve_json(c.body, 500, "Internal Server Error");
    CompletionRequest request;
    request.prompt = "p";
    auto result = client_for(server->base_url())->complete(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "chat/completions failed (HTTP 500 Internal Server Error): " + c.kept)
        << c.body.size();
  }
}

// ---- API key hygiene -----------------------------------------------------------------

TEST(ApiKey, KeyWithLineBreaksOrControlsIsRefusedBeforeAnyRequest) {
  auto server = serve_json(kOkReply);
  // The first key would otherwise end its header line and begin another one. The key with the NUL
  // needs the explicit length 5, because a string built from the bare literal would end at the
  // NUL.
  const std::vector<std::string> keys = {"sk-a\r\nX-Injected: 1", "sk-a\n", "sk-\ta", std::string("sk-\0a", 5), "sk-\x7f"};
  for (const auto& key : keys) {
    auto client = client_for(server->base_url(), key);
    CompletionRequest request;
    request.prompt = "p";
    auto completed = client->complete(request);
    auto embedded = client->embed("t");
    auto listed = client->list_models();
    ChatStreamRequest stream_request;
    auto streamed = client->chat_stream(stream_request, [](const ChatStreamItem&) { return true; });
    // Gathers the errors of the four calls, with null for a call that succeeded, so that one loop
    // can check them all. The pointers lead into the results above, which live until the end of
    // the iteration.
    for (const InferenceError* e : {completed ? nullptr : &completed.error(), embedded ? nullptr : &embedded.error(),
                                    listed ? nullptr : &listed.error(), streamed ? nullptr : &streamed.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->display(),
                "Provider error: a credential or header value holds a character that an HTTP header cannot carry");
    }
  }
  // Counted after five keys with four calls each: the refusal comes before anything is sent.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(ApiKey, NeverAppearsInAnErrorTextEvenWhenTheServerEchoesIt) {
  auto server = serve_json(std::string(R"({"error":"invalid key )") + kKey + R"("})", 401, "Unauthorized");
  auto client = client_for(server->base_url());
  CompletionRequest request;
  request.prompt = "p";
  auto completed = client->complete(request);
  auto embedded = client->embed("t");
  ASSERT_FALSE(completed.has_value());
  ASSERT_FALSE(embedded.has_value());
  // The body around the key is kept; only the key itself is replaced.
  EXPECT_EQ(completed.error().text(),
            R"(chat/completions failed (HTTP 401 Unauthorized): {"error":"invalid key [redacted]"})");
  EXPECT_EQ(embedded.error().text().find(kKey), std::string::npos);
}

// ---- redirects -----------------------------------------------------------------------

TEST(Redirects, FollowedOnlyWithinTheOrigin) {
  // Another port of the same machine (where the daemon's own API would be) and another
  // loopback host (127.0.0.2): neither may receive the prompt or the key.
  auto other_port = serve([](const standin::Request&) { return Reply::json(200, "OK", kOkReply); });
  auto other_host = serve([](const standin::Request&) { return Reply::json(200, "OK", kOkReply); }, "127.0.0.2");
  // Needed before the table: a null pointer there means the answering server itself, so a server
  // that failed to start would turn a refusal case into a same-origin one.
  ASSERT_NE(other_port, nullptr);
  ASSERT_NE(other_host, nullptr);
  struct Case {
    int status;
    const char* reason;
    const Server* target;  // nullptr: the answering server itself
    const char* method;    // as the final request is sent; nullptr: the redirect is refused
    bool body_kept;
  };
  // Within the origin, 307, 308 and also 302 repeat the POST with its body, while 303 changes to
  // GET without a body. Towards another port or host the redirect is refused whatever its status.
  const Case cases[] = {
      {307, "Temporary Redirect", nullptr, "POST", true},
      {308, "Permanent Redirect", nullptr, "POST", true},
      {302, "Found", nullptr, "POST", true},
      {303, "See Other", nullptr, "GET", false},
      {307, "Temporary Redirect", other_port.get(), nullptr, false},
      {301, "Moved Permanently", other_port.get(), nullptr, false},
      {303, "See Other", other_host.get(), nullptr, false},
  };
  for (const auto& c : cases) {
    // The handler captures this pointer by reference and asks it for its own URL. That works
    // because the first request is sent only after the assignment below.
    std::unique_ptr<Server> origin;
    origin = serve([&](const standin::Request& r) {
      // The first request goes to /chat/completions and gets the redirect; only a followed
      // redirect reaches this path and the real answer.
      if (r.target == "/final/chat/completions") return Reply::json(200, "OK", kOkReply);
      Reply redirect = Reply::json(c.status, c.reason, "");
      redirect.headers.emplace_back("Location", (c.target ? c.target : origin.get())->base_url() +
                                                    "/final/chat/completions");
      return redirect;
    });
    CompletionRequest request;
    request.prompt = "p";
    auto result = client_for(origin->base_url())->complete(request);
    if (c.method == nullptr) {
      ASSERT_FALSE(result.has_value()) << c.status;
      // The message names the origin of the target but not the path behind it.
      EXPECT_EQ(result.error().display(),
                "Provider error: refused a redirect to another origin (" + c.target->base_url() + ")");
      EXPECT_EQ(origin->request_count(), 1u);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.status << ": " << result.error().display();
    EXPECT_EQ(result->text, "hi");
    const auto requests = origin->requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    // Entry 0 is the original request and entry 1 the one sent after the redirect.
    EXPECT_EQ(requests[1].method, c.method) << c.status;
    EXPECT_EQ(requests[1].body, c.body_kept ? requests[0].body : "") << c.status;
    // The key goes along because the redirect stays within the same origin.
    EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kKey) << c.status;
  }
  // Checked after all cases, so not one of the refused redirects sent even a single request to its
  // target.
  EXPECT_EQ(other_port->request_count(), 0u);
  EXPECT_EQ(other_host->request_count(), 0u);
}

TEST(Redirects, LoopEndsWithAnError) {
  std::unique_ptr<Server> server;
  server = serve([&](const standin::Request&) {
    Reply redirect = Reply::json(302, "Found", "");
    // A relative location resolves against the answering server, so the origin rule lets it pass
    // and only the redirect count can end the loop.
    redirect.headers.emplace_back("Location", "/again");
    return redirect;
  });
  auto result = client_for(server->base_url())->list_models();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "more than 10 redirects");
  // The first request plus ten followed redirects make 11; the redirect in the eleventh answer is
  // not followed.
  EXPECT_EQ(server->request_count(), 11u);
}

// ---- list_models ---------------------------------------------------------------------

TEST(ListModels, NamesFromEitherShapeSortedAndUnique) {
  struct Case {
    const char* reply;
    // Names are ordered by byte value, which puts capitals first: "Alpha", "beta", "zeta". A name
    // that occurs twice is listed once.
    std::vector<std::string> names;
  };
  // Entries of "data" count only through a string "id". If they yield a name, "models" is ignored;
  // if not, "models" is read, where an entry may be a plain string or an object with a string "id"
  // or else "name". Thus {"id":5,"name":"n2"} gives "n2", while 7 and null are skipped. When
  // neither list yields a name, the configured model is the only entry.
  const Case cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", {"a", "b"}},
      {R"({"data":[{"name":"x"},{"id":3}],"models":["m2","m1"]})", {"m1", "m2"}},
      {R"({"data":[{"id":"d"}],"models":["m"]})", {"d"}},
      {R"({"models":["t",{"id":"i"},{"name":"n"},{"id":5,"name":"n2"},7,null]})", {"i", "n", "n2", "t"}},
      {R"({"data":[{"id":"zeta"},{"id":"Alpha"},{"id":"beta"}]})", {"Alpha", "beta", "zeta"}},
      {R"({})", {"gpt-test"}},
      {R"({"data":[]})", {"gpt-test"}},
      {R"({"models":[]})", {"gpt-test"}},
      {R"(["a","b"])", {"gpt-test"}},
  };
  for (const auto& c : cases) {
    auto server = serve_json(c.reply);
    auto result = client_for(server->base_url() + "/v1")->list_models();
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error().display();
    EXPECT_EQ(*result, c.names) << c.reply;
  }
}

TEST(ListModels, RequestShape) {
  auto server = serve_json(R"({"data":[]})");
  // Covers two differences from complete: all trailing slashes of the base URL are removed, and an
  // empty key leaves out the Authorization header.
  ASSERT_TRUE(client_for(server->base_url() + "/v1//", "", "")->list_models().has_value());
  ASSERT_TRUE(client_for(server->base_url() + "/v1", kKey)->list_models().has_value());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kKey);
}

TEST(ListModels, EmptyFallbackModelIsStillOneName) {
  auto server = serve_json("{}");
  auto result = client_for(server->base_url(), kKey, "")->list_models();
  ASSERT_TRUE(result.has_value());
  // The fallback is returned even when it is empty, so the caller gets one empty name and not an
  // empty list.
  EXPECT_EQ(*result, std::vector<std::string>{""});
}

TEST(ListModels, Failures) {
  {
    auto server = serve_json("this body is not quoted", 404, "Not Found");
    auto result = client_for(server->base_url())->list_models();
    ASSERT_FALSE(result.has_value());
    // Only the status is reported here; complete and embed also quote the body.
    EXPECT_EQ(result.error().display(), "Provider error: model list request failed: HTTP 404 Not Found");
  }
  {
    auto server = serve_json("not json");
    auto result = client_for(server->base_url())->list_models();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("error decoding response body")) << result.error().text();
  }
}

// ---- embed ---------------------------------------------------------------------------

TEST(Embed, SendsInputAndEmbeddingModel) {
  auto server = serve_json(R"({"data":[{"embedding":[0.5,-1,2]}]})");
  InferenceConfig config;
  config.base_url = server->base_url() + "/v1/";
  config.api_key = "";
  // The second round shows that an empty embedding model is sent empty. Both clients use the same
  // server, so its log holds the two requests in this order.
  for (const char* model : {"nomic-embed-text", ""}) {
    InferenceClient client(config, model);
    auto result = client.embed("h\u00e9llo \"q\"");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, (std::vector<double>{0.5, -1.0, 2.0}));
  }
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // As in complete, the trailing slash of the base URL is kept and doubles.
  EXPECT_EQ(requests[0].target, "/v1//embeddings");
  EXPECT_EQ(requests[0].body, "{\"input\":\"h\u00e9llo \\\"q\\\"\",\"model\":\"nomic-embed-text\"}");
  EXPECT_EQ(requests[1].body, "{\"input\":\"h\u00e9llo \\\"q\\\"\",\"model\":\"\"}");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(Embed, ReadsTheVectorOrNothing) {
  struct Case {
    const char* reply;
    std::vector<double> vector;
  };
  // An element that is not a number becomes 0.0, so the later ones keep their positions: six
  // elements in, six out. If the first entry of "data" has no "embedding" array, the result is an
  // empty vector and still a success.
  const Case cases[] = {
      {R"({"data":[{"embedding":[1,"x",2.5,null,-3,18446744073709551615]}]})",
       {1.0, 0.0, 2.5, 0.0, -3.0, 18446744073709551615.0}},
      {R"({})", {}},
      {R"({"data":[]})", {}},
      {R"({"data":[{"embedding":[]}]})", {}},
      {R"({"data":[{"embedding":"1,2"}]})", {}},
      {R"({"data":[[1,2]]})", {}},
      {R"([{"embedding":[1]}])", {}},
  };
  for (const auto& c : cases) {
    auto server = serve_json(c.reply);
    auto result = client_for(server->base_url())->embed("t");
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error().display();
    EXPECT_EQ(*result, c.vector) << c.reply;
  }
  // A number beyond the range of a double does not decode.
  auto server = serve_json(R"({"data":[{"embedding":[1e400]}]})");
  auto result = client_for(server->base_url())->embed("t");
  // Unlike "x" or null above, which read as 0.0, this number makes the whole reply fail.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("error decoding response body")) << result.error().text();
}

TEST(Embed, FailureStatusCarriesTheBody) {
  auto server = serve_json("model not loaded", 503, "Service Unavailable");
  auto result = client_for(server->base_url())->embed("t");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Provider error: embeddings failed (HTTP 503 Service Unavailable): model not loaded");
}

// ---- chat_stream ---------------------------------------------------------------------

struct Collected {
  // The pieces joined together. The tests compare this, since the network may divide a body
  // differently from the way the server sent it.
  std::string text;
  std::vector<std::string> chunks;
  std::vector<InferenceError> errors;
  // The callback holds a pointer to this object, which must therefore stay in place and outlive
  // the call. It returns true each time, so the stream is read to its end.
  ChatStreamSink sink() {
    return [this](const ChatStreamItem& item) {
      if (item) {
        chunks.emplace_back(*item);
        text += *item;
      } else {
        // An error arrives as an item like the text does, so a stream can deliver text first and
        // then fail.
        errors.push_back(item.error());
      }
      return true;
    };
  }
};

TEST(OpenAiStream, SendsTheExactRequest) {
  struct Case {
    const char* name;
    ChatStreamRequest request;
    std::string body;
  };
  auto make = [](auto&& fill) {
    ChatStreamRequest r;
    r.messages = {{"system", "be brief"}, {"user", "hi"}};
    fill(r);
    return r;
  };
  const std::string messages = R"("messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}])";
  // Unset options such as format, tools and web_search are left out of the body, while stream is
  // sent as true in each case. As with complete, the keys are in alphabetical order.
  const Case cases[] = {
      {"defaults", make([](ChatStreamRequest&) {}),
       R"({"max_tokens":1024,)" + messages +
           R"(,"model":"gpt-test","stream":true,"temperature":0.699999988079071,"think":false})"},
      {"everything", make([](ChatStreamRequest& r) {
         r.max_tokens = 64;
         r.model = "m";
         r.think = "yes";
         r.temperature = 0.2f;
         // Zero does not count as a setting: the temperature of 0.2 from the line above is what
         // gets sent.
         r.creativity = 0;  // leaves the temperature
         r.format = nlohmann::json{{"type", "object"}, {"required", {"a"}}};
         r.tools = std::vector<ChatTool>{{"function", nlohmann::json{{"name", "f"}, {"parameters", {{"x", 1.5}}}}}};
         r.web_search = true;
       }),
       R"({"format":{"required":["a"],"type":"object"},"max_tokens":64,)" + messages +
           R"(,"model":"m","stream":true,"temperature":0.20000000298023224,"think":true,)"
           R"("tools":[{"function":{"name":"f","parameters":{"x":1.5}},"type":"function"}],"web_search":true})"},
      {"creativity 7, empty tools", make([](ChatStreamRequest& r) {
         // A creativity above zero replaces the temperature, so the 0.1 below is ignored: 7 sends
         // 0.9, and in the later cases 2 sends 0.6 and 1 sends 0.3.
         r.creativity = 7;
         r.temperature = 0.1f;
         // An empty tool list is treated like an unset one, and the body has no "tools" key.
         r.tools = std::vector<ChatTool>{};
       }),
       R"({"max_tokens":1024,)" + messages +
           R"(,"model":"gpt-test","stream":true,"temperature":0.8999999761581421,"think":false})"},
      {"creativity 2", make([](ChatStreamRequest& r) { r.creativity = 2; }),
       R"({"max_tokens":1024,)" + messages +
           R"(,"model":"gpt-test","stream":true,"temperature":0.6000000238418579,"think":false})"},
      {"creativity 1", make([](ChatStreamRequest& r) { r.creativity = 1; }),
       R"({"max_tokens":1024,)" + messages +
           R"(,"model":"gpt-test","stream":true,"temperature":0.30000001192092896,"think":false})"},
  };
  for (const auto& c : cases) {
    auto server = serve([](const standin::Request&) {
      return Reply::chunked(200, "OK", "text/event-stream", {"data: [DONE]\n\n"});
    });
    Collected got;
    auto result = client_for(server->base_url() + "/v1")->chat_stream(c.request, got.sink());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    const auto r = server->requests().at(0);
    EXPECT_EQ(r.target, "/v1/chat/completions") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey) << c.name;
    EXPECT_EQ(got.text, "data: [DONE]\n\n") << c.name;
  }
}

TEST(OpenAiStream, BodyPassesThroughUnchangedWhateverTheStatus) {
  // The cuts fall inside the blank line that ends an event and inside "[DONE]", so a client that
  // parsed or regrouped events would show up in the comparison.
  const std::vector<std::string> pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "\ndata: [DO",
                                           "NE]\n\n"};
  std::string joined;
  for (const auto& p : pieces) joined += p;
  auto server = serve([&](const standin::Request&) {
    Reply r = Reply::chunked(200, "OK", "text/event-stream", pieces);
    // The pause makes it likely that the pieces arrive in separate reads.
    r.gap = std::chrono::milliseconds(20);
    return r;
  });
  Collected got;
  ASSERT_TRUE(client_for(server->base_url())->chat_stream(ChatStreamRequest{}, got.sink()).has_value());
  EXPECT_EQ(got.text, joined);
  EXPECT_TRUE(got.errors.empty());

  auto unauthorized = serve_json(R"({"error":{"message":"bad key"}})", 401, "Unauthorized");
  Collected error_body;
  // A failure status does not make the call fail, unlike in complete: the body goes to the sink as
  // ordinary text, and the caller has to recognise it there.
  ASSERT_TRUE(client_for(unauthorized->base_url())->chat_stream(ChatStreamRequest{}, error_body.sink()).has_value());
  EXPECT_EQ(error_body.text, R"({"error":{"message":"bad key"}})");
}

TEST(OpenAiStream, ReadFailureIsTheLastItem) {
  auto server = serve([](const standin::Request&) {
    Reply r = Reply::chunked(200, "OK", "text/event-stream", {"data: one\n\n"});
    // The connection breaks off before the chunked body is complete, so the client can still
    // deliver the first piece before its next read fails.
    r.cut = true;
    return r;
  });
  Collected got;
  // The call counts as successful because the answer had begun; the later read failure reaches
  // only the sink.
  ASSERT_TRUE(client_for(server->base_url())->chat_stream(ChatStreamRequest{}, got.sink()).has_value());
  EXPECT_EQ(got.text, "data: one\n\n");
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].kind(), InferenceError::Kind::Provider);
}

TEST(OpenAiStream, SinkCanStopTheStream) {
  auto server = serve([](const standin::Request&) {
    Reply r = Reply::chunked(200, "OK", "text/event-stream", {"one", "two", "three"});
    // Without the pause several pieces could arrive in one read, and the first item might hold
    // more than "one".
    r.gap = std::chrono::milliseconds(20);
    return r;
  });
  std::vector<std::string> seen;
  auto result = client_for(server->base_url())->chat_stream(ChatStreamRequest{}, [&](const ChatStreamItem& item) {
    seen.emplace_back(item.value());
    // Returning false ends the stream after this item. The call still succeeds, as stopping is the
    // caller's choice and not an error.
    return false;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST(OpenAiStream, SendFailureIsTheResult) {
  std::uint16_t port;
  {
    auto server = serve_json("{}");
    // Taken while the server is alive; after the block nothing listens on this port.
    port = server->port();
  }
  bool called = false;
  auto result = client_for("http://127.0.0.1:" + std::to_string(port))
                    ->chat_stream(ChatStreamRequest{}, [&](const ChatStreamItem&) { return called = true; });
  ASSERT_FALSE(result.has_value());
  // When no answer has begun, the failure is the return value alone and the sink is not called.
  EXPECT_FALSE(called);
}

// ---- cancellation and concurrency ----------------------------------------------------

TEST(Cancellation, StopTokenAbandonsAWaitingCall) {
  std::promise<void> release;
  // A shared future can be copied into the reply's callback, which a plain std::future, being
  // move-only, would not allow.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};  // the head and the start of the body are out; the rest waits
  auto server = serve([&](const standin::Request&) {
    Reply r = Reply::chunked(200, "OK", "application/json", {"{\"choices\":"});
    r.before_end = [released, &holding] {
      // Set before the wait, so the stopping thread knows that the server has reached the point
      // where it holds back the rest of the body.
      holding = true;
      released.wait();
    };
    return r;
  });
  std::stop_source stop;
  // complete blocks this thread until it ends, so the stop has to come from another one.
  std::thread stopper([&] {
    // The call is under way and waiting for the rest of the answer when it is stopped.
    (void)tovrel::test::eventually([&] { return holding.load(); });
    // Requested even if the wait above gave up, or complete could block for good; the check of
    // holding below then reports the wrong timing.
    stop.request_stop();
  });
  CompletionRequest request;
  request.prompt = "p";
  auto result = client_for(server->base_url())->complete(request, stop.get_token());
  stopper.join();
  // Comes only after complete has returned, so the answer cannot have ended by itself. It must
  // come before the server is destroyed, because its callback is still blocked on the future.
  release.set_value();
  EXPECT_TRUE(holding.load()) << "the call was stopped before the answer began";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Provider error: request cancelled");
}

TEST(Concurrency, OneClientServesManyThreads) {
  auto server = serve([](const standin::Request& r) {
    // Puts the request body into the answer as a JSON string; dump() adds the quotes and escapes
    // it needs there.
    return Reply::json(200, "OK", R"({"choices":[{"message":{"content":)" + nlohmann::json(r.body).dump() + "}}]}");
  });
  // All threads share this one client, so any state it keeps between calls is used by eight
  // threads at once.
  auto client = client_for(server->base_url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        CompletionRequest request;
        request.prompt = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto result = client->complete(request);
        // Prompts are unique, from "t0-0" to "t7-4", and the reply echoes the request, so an
        // answer handed to the wrong thread is not counted. Failed calls are not counted either.
        if (result && result->text.find("\"" + request.prompt + "\"") != std::string::npos) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with five calls each make 40; the count is read only after all of them have been
  // joined.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace quelm
