// InferenceClient: chat completion, streamed chat, model list and remote embeddings.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "http.hpp"
#include "quelm-inference/inference.hpp"
#include "quelm-inference/json_post.hpp"
#include "quelm-inference/ollama_sse.hpp"
#include "text.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace quelm {
namespace {

using tovrel::json::Value;

constexpr std::uint64_t kDefaultMaxTokens = 1024;
constexpr float kDefaultTemperature = 0.7f;

bool is_success(long status) { return status >= 200 && status <= 299; }

// A temperature as a JSON number: the 32-bit value widened (0.7f is 0.699999988079071);
// the writer turns a value that is not finite into null.
nlohmann::json temperature_json(float t) { return nlohmann::json(static_cast<double>(t)); }

// Reads a token count. A missing value, a fraction, a string, an overflowing number or a number
// below zero all give nullopt, which the callers turn into 0.
std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::Integer || v->overflow) return std::nullopt;
  // The sign and the magnitude are kept apart, so "-0" arrives as negative with magnitude 0 and
  // counts as 0, while "-5" is refused.
  if (v->negative && v->magnitude != 0) return std::nullopt;
  return v->negative ? 0 : v->magnitude;
}

using tovrel::json::member;

// The result points into the items of `v`, so it lives no longer than the parsed reply. Null
// covers an absent value, one that is not an array, and an empty array.
const Value* first_item(const Value* v) {
  return v != nullptr && v->is_array() && !v->items.empty() ? &v->items.front() : nullptr;
}

std::expected<Value, InferenceError> decode_json(std::string_view body) {
  tovrel::json::ParseOptions options;
  // A server that repeats a member in its reply should not make the whole call fail, so duplicates
  // are let through here; other syntax errors still become a Provider error.
  options.allow_duplicate_members = true;
  auto parsed = tovrel::json::parse_strict(body, options);
  if (!parsed) return std::unexpected(InferenceError::provider("error decoding response body: " + parsed.error().describe()));
  return std::move(*parsed);
}

// Drops a character cut off at the end of a truncated body.
void drop_partial_character(std::string& bytes) {
  // Steps back over at most three continuation bytes (10xxxxxx) to find the lead byte. For a body
  // ending in E4 B8, `back` stops at 1 on E4, and the resize removes both bytes. When the last
  // byte is ASCII, nothing is removed.
  std::size_t back = 0;
  while (back < 3 && back < bytes.size() && (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back < bytes.size() && static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) >= 0xC0) {
    bytes.resize(bytes.size() - 1 - back);
  }
}

// Collects a reply: a success body up to kMaxReplyBytes (more is an error), an error body
// up to kMaxErrorBodyBytes (more is cut), or nothing when the error body is not wanted.
class CollectingReceiver final : public HttpReceiver {
 public:
  // With false, an error reply is stopped at its head. The outcome is then Stopped with an empty
  // body, and the caller has only the status to report.
  explicit CollectingReceiver(bool read_error_body = true) : read_error_body_(read_error_body) {}

  bool on_head(const HttpHead& head) override {
    head_ = head;
    return is_success(head.status) || read_error_body_;
  }
  bool on_data(std::string_view bytes) override {
    // The bound depends on the status, so on_head must have stored the head before the first data
    // arrives.
    const std::size_t limit = is_success(head_.status) ? kMaxReplyBytes : kMaxErrorBodyBytes;
    if (body_.size() + bytes.size() > limit) {
      // Fills the body exactly to the bound. With 65530 bytes of an error body held and 20 more
      // arriving, 6 are kept and `over_limit_` is set. The subtraction cannot wrap, because the
      // body never grows past the limit of its status.
      body_.append(bytes.substr(0, limit - body_.size()));
      over_limit_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }

  const HttpHead& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool over_limit() const { return over_limit_; }

  // The error body as text without `key`, cut to the bound of outside text (errors are logged and
  // shown). The key goes first: a cut through it would leave a part that no redaction finds.
  std::string error_body_text(bool readable, std::string_view key) {
    // The read broke off, so the partial body is left out of the message, which then ends after
    // the status.
    if (!readable) return {};
    // This shortens `body_` itself, which is why the method is not const. It matters only after a
    // cut by on_data, which counts bytes and may split a character.
    if (over_limit_) drop_partial_character(body_);
    return tovrel::bounded_outside_text(redact_secret(detail::body_text(body_, head_.content_type), key), over_limit_);
  }

 private:
  bool read_error_body_;
  HttpHead head_;
  std::string body_;
  bool over_limit_ = false;
};

InferenceError cancelled() { return InferenceError::provider("request cancelled"); }

InferenceError too_large() {
  return InferenceError::provider("reply body exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
}

// Sends a request whose reply is read whole. `failure_prefix` names the operation in the
// status message: "<prefix> (HTTP <status>): <body>".
std::expected<Value, InferenceError> exchange(const HttpTransport& transport, HttpRequest request,
                                              std::string_view failure_prefix, std::string_view key,
                                              std::stop_token stop) {
  CollectingReceiver receiver;
  const HttpOutcome outcome = transport.perform(std::move(request), receiver, stop);
  // The status decides what a broken or stopped read means. On a success status the body was
  // needed, so the call fails with the read error or the size error. On an error status the switch
  // is left and the status is reported, since it says more than the interrupted read.
  switch (outcome.kind) {
    case HttpOutcome::Kind::Cancelled: return std::unexpected(cancelled());
    case HttpOutcome::Kind::SendFailed:
      return std::unexpected(InferenceError::provider(redact_secret(outcome.error, key)));
    case HttpOutcome::Kind::ReadFailed:
      if (is_success(receiver.head().status))
        return std::unexpected(InferenceError::provider(redact_secret(outcome.error, key)));
      break;
    case HttpOutcome::Kind::Stopped:
      // The receiver accepts every head here and refuses data only beyond its bound, so Stopped on
      // a success status can only mean that the reply was too large.
      if (is_success(receiver.head().status)) return std::unexpected(too_large());
      break;
    case HttpOutcome::Kind::Complete: break;
  }
  if (!is_success(receiver.head().status)) {
    const bool readable = outcome.kind != HttpOutcome::Kind::ReadFailed;
    std::string text = std::string(failure_prefix) + " (HTTP " + status_text(receiver.head().status) +
                       "): " + receiver.error_body_text(readable, key);
    // The body was redacted before it was cut; this pass covers the joined message. The key is
    // empty on the Ollama path, where it changes nothing.
    return std::unexpected(InferenceError::provider(redact_secret(std::move(text), key)));
  }
  return decode_json(receiver.body());
}

struct ChatTarget {
  bool ollama = false;
  std::string url;
};

// The one place where the dialect is chosen; complete() and chat_stream() both shape their body by
// the `ollama` flag. The default base loses its "/v1" before "/api/chat" is added, while any other
// server's base keeps its path and gets "/chat/completions" appended.
ChatTarget chat_target(const std::string& base_url, bool native_ollama) {
  if (native_ollama || is_local_ollama(base_url)) return {true, ollama_base(base_url) + "/api/chat"};
  return {false, base_url + "/chat/completions"};
}

nlohmann::json user_message(const std::string& prompt) {
  return nlohmann::json::array({nlohmann::json{{"content", prompt}, {"role", "user"}}});
}

// Never fails: each part that is missing or of the wrong type gets a default. A reply of {} gives
// empty text, "stop" and 0 tokens. Only the first choice is read.
CompletionResponse read_completion(const Value& reply) {
  CompletionResponse out;
  const Value* choice = first_item(member(&reply, "choices"));
  if (const Value* content = member(member(choice, "message"), "content"); content != nullptr && content->is_string())
    out.text = content->text;
  const Value* finish = member(choice, "finish_reason");
  out.finish_reason = finish != nullptr && finish->is_string() ? finish->text : "stop";
  out.total_tokens = non_negative_integer(member(member(&reply, "usage"), "total_tokens")).value_or(0);
  return out;
}

// The native reply, read as its OpenAI-compatible rewrite would be.
CompletionResponse read_ollama_completion(const Value& reply) {
  CompletionResponse out;
  if (const Value* content = member(member(&reply, "message"), "content"); content != nullptr && content->is_string())
    out.text = content->text;
  const Value* done = member(&reply, "done");
  // Only a literal true counts as finished. A false, missing or non-boolean "done" is reported as
  // "length", as if the token limit had ended the text.
  out.finish_reason = done != nullptr && done->kind == Value::Kind::Bool && done->boolean ? "stop" : "length";
  // The native reply has no total, so it is summed from two counts, each 0 when absent: 12
  // generated and 30 prompt tokens give 42.
  const std::uint64_t eval = non_negative_integer(member(&reply, "eval_count")).value_or(0);
  const std::uint64_t prompt_eval = non_negative_integer(member(&reply, "prompt_eval_count")).value_or(0);
  // Saturate rather than wrap: a server reporting absurd counts must not give a small total.
  out.total_tokens = eval > std::numeric_limits<std::uint64_t>::max() - prompt_eval
                         ? std::numeric_limits<std::uint64_t>::max()
                         : eval + prompt_eval;
  return out;
}

// A creativity of 1 or more overrides an explicit temperature: temperature 0.2 with creativity 2
// sends 0.6, with creativity 0 it sends 0.2. The default case takes 3 to 255.
float stream_temperature(const ChatStreamRequest& request) {
  float t = request.temperature.value_or(kDefaultTemperature);
  if (request.creativity) {
    switch (*request.creativity) {
      case 0: break;
      case 1: t = 0.3f; break;
      case 2: t = 0.6f; break;
      default: t = 0.9f; break;
    }
  }
  return t;
}

// Streams the reply body to the sink: converted from native lines on the Ollama path,
// unchanged otherwise. An error reply on the Ollama path is collected for the message.
class StreamReceiver final : public HttpReceiver {
 public:
  StreamReceiver(bool ollama, const ChatStreamSink& sink) : ollama_(ollama), sink_(sink) {}

  bool on_head(const HttpHead& head) override {
    head_ = head;
    // On the OpenAI-compatible path every status is streamed, so an error reply's body reaches the
    // sink as ordinary chunks. Only the Ollama path holds an error body back for the returned
    // message.
    streaming_ = !ollama_ || is_success(head.status);
    if (!streaming_) error_body_.on_head(head);
    return true;
  }
  bool on_data(std::string_view bytes) override {
    if (!streaming_) return error_body_.on_data(bytes);
    // Passed on as received, so one chunk may hold several events or a part of one; the sink must
    // not rely on event borders. The sink's answer directly decides whether reading goes on.
    if (!ollama_) return sink_(ChatStreamItem(bytes));
    // One chunk may complete no line, one or several. The events go to the sink before the error
    // is looked at, so lines completed ahead of an overlong one are still delivered.
    SseFeed feed = converter_.feed(bytes);
    for (const auto& event : feed.events)
      if (!sink_(ChatStreamItem(std::string_view(event)))) return false;
    if (feed.error) {
      // The sink's answer is ignored, since reading ends here either way. The false below leads to
      // a Stopped outcome, which chat_stream() returns as success because the sink already has the
      // error.
      sink_(ChatStreamItem(std::unexpect, *feed.error));
      return false;
    }
    return true;
  }

  bool streaming() const { return streaming_; }
  const HttpHead& head() const { return head_; }
  CollectingReceiver& error_body() { return error_body_; }

 private:
  bool ollama_;
  // Borrowed, not copied: the sink must outlive the receiver. That holds in chat_stream(), where
  // the receiver is a local and perform() blocks until the exchange is over.
  const ChatStreamSink& sink_;
  HttpHead head_;
  bool streaming_ = false;
  OllamaSseConverter converter_;
  CollectingReceiver error_body_;
};

}  // namespace

InferenceClient::InferenceClient(const InferenceConfig& config, std::string embedding_model)
    : base_url_(config.base_url),
      native_ollama_(config.native_ollama),
      api_key_(config.api_key),
      model_(config.model),
      embedding_model_(std::move(embedding_model)),
      transport_(std::make_unique<HttpTransport>()) {}

// Defined here rather than in the header because HttpTransport is only declared there, and
// unique_ptr needs the complete type to destroy it.
InferenceClient::~InferenceClient() = default;

std::shared_ptr<InferenceClient> new_inference_client(const InferenceConfig& config) {
  std::string embedding_model(kDefaultEmbeddingModel);
  // The variable is read once, when the client is built; a later change does not reach an existing
  // client. A value that is not valid UTF-8 is passed over silently and the default model stays.
  if (const char* value = std::getenv(std::string(kEmbeddingModelVariable).c_str());
      value != nullptr && tovrel::json::is_valid_utf8(value)) {
    embedding_model = value;
  }
  return std::make_shared<InferenceClient>(config, std::move(embedding_model));
}

std::expected<CompletionResponse, InferenceError> InferenceClient::complete(CompletionRequest request,
                                                                            std::stop_token stop) const {
  const std::string model = request.model.value_or(model_);
  const bool think = thinking_switch(request.think);
  const float temperature = request.temperature.value_or(kDefaultTemperature);
  const std::uint64_t limit = request.max_tokens.value_or(kDefaultMaxTokens);
  const ChatTarget target = chat_target(base_url_, native_ollama_);

  nlohmann::json body;
  body["messages"] = user_message(request.prompt);
  body["model"] = model;
  body["think"] = think;
  HttpRequest http;
  http.post = true;
  http.url = target.url;
  // The same two settings go under different names: Ollama takes them inside "options", with the
  // token limit as "num_predict", the other dialect at the top level. The API key is sent only in
  // the other dialect.
  if (target.ollama) {
    body["options"] = nlohmann::json{{"num_predict", limit}, {"temperature", temperature_json(temperature)}};
    // Turned off explicitly, because exchange() parses the whole reply as a single JSON document
    // and a line-per-chunk reply would not decode.
    body["stream"] = false;
  } else {
    body["max_tokens"] = limit;
    body["temperature"] = temperature_json(temperature);
    http.authorization = "Bearer " + api_key_;
    http.send_authorization = true;
  }
  http.body = tovrel::json::dump_compact(body);

  auto reply = exchange(*transport_, std::move(http),
                        target.ollama ? "Ollama /api/chat failed" : "chat/completions failed",
                        target.ollama ? std::string_view{} : std::string_view(api_key_), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return target.ollama ? read_ollama_completion(*reply) : read_completion(*reply);
}

std::expected<void, InferenceError> InferenceClient::chat_stream(ChatStreamRequest request, const ChatStreamSink& sink,
                                                                 std::stop_token stop) const {
  const std::string model = request.model.value_or(model_);
  const bool think = thinking_switch(request.think);
  const float temperature = stream_temperature(request);
  const std::uint64_t limit = request.max_tokens.value_or(kDefaultMaxTokens);
  const ChatTarget target = chat_target(base_url_, native_ollama_);

  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : request.messages) messages.push_back(nlohmann::json{{"content", m.content}, {"role", m.role}});
  nlohmann::json body;
  if (request.format) body["format"] = *request.format;
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["stream"] = true;
  body["think"] = think;
  if (request.tools && !request.tools->empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : *request.tools) tools.push_back(nlohmann::json{{"function", tool.function}, {"type", tool.type}});
    body["tools"] = std::move(tools);
  }
  HttpRequest http;
  http.post = true;
  http.url = target.url;
  if (target.ollama) {
    body["options"] = nlohmann::json{{"num_predict", limit}, {"temperature", temperature_json(temperature)}};
  } else {
    body["max_tokens"] = limit;
    body["temperature"] = temperature_json(temperature);
    if (request.web_search) body["web_search"] = true;
    http.authorization = "Bearer " + api_key_;
    http.send_authorization = true;
  }
  http.body = tovrel::json::dump_compact(body);
  const std::string_view key = target.ollama ? std::string_view{} : std::string_view(api_key_);

  // From here errors take two routes: those before the body are returned, those while streaming go
  // to the sink. A caller has to watch both.
  StreamReceiver receiver(target.ollama, sink);
  const HttpOutcome outcome = transport_->perform(std::move(http), receiver, stop);
  switch (outcome.kind) {
    // A cancellation is returned even if chunks were already delivered; the sink gets no closing
    // item for it.
    case HttpOutcome::Kind::Cancelled: return std::unexpected(cancelled());
    case HttpOutcome::Kind::SendFailed:
      return std::unexpected(InferenceError::provider(redact_secret(outcome.error, key)));
    case HttpOutcome::Kind::ReadFailed:
      if (receiver.streaming()) {
        // The sink has already seen part of the reply, so the failure becomes its last item and
        // the call itself returns success. Returning the error as well would report it twice.
        sink(ChatStreamItem(std::unexpect, InferenceError::provider(redact_secret(outcome.error, key))));
        return {};
      }
      break;
    case HttpOutcome::Kind::Stopped:
      // Either the sink asked to stop or a native line outgrew its bound. Both have been dealt
      // with at the sink, so neither is an error here.
      if (receiver.streaming()) return {};
      break;
    case HttpOutcome::Kind::Complete:
      if (receiver.streaming()) return {};
      break;
  }
  // Only the Ollama path gets here: a status outside 200-299.
  const bool readable = outcome.kind != HttpOutcome::Kind::ReadFailed;
  return std::unexpected(InferenceError::provider("Ollama /api/chat failed (HTTP " + status_text(receiver.head().status) +
                                                  "): " + receiver.error_body().error_body_text(readable, key)));
}

std::expected<std::vector<std::string>, InferenceError> InferenceClient::list_models(std::stop_token stop) const {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest http;
  http.url = base + "/models";
  // Without a key the header is left out entirely, so servers that need no login get a plain
  // request.
  if (!api_key_.empty()) {
    http.authorization = "Bearer " + api_key_;
    http.send_authorization = true;
  }

  // The message for an error status names only the status, so the error body is never read. Such a
  // reply ends as Stopped and falls through the switch to the status check.
  CollectingReceiver receiver(/*read_error_body=*/false);
  const HttpOutcome outcome = transport_->perform(std::move(http), receiver, stop);
  switch (outcome.kind) {
    case HttpOutcome::Kind::Cancelled: return std::unexpected(cancelled());
    case HttpOutcome::Kind::SendFailed:
    case HttpOutcome::Kind::ReadFailed:
      return std::unexpected(InferenceError::provider(redact_secret(outcome.error, api_key_)));
    case HttpOutcome::Kind::Stopped:
      if (is_success(receiver.head().status)) return std::unexpected(too_large());
      break;
    case HttpOutcome::Kind::Complete: break;
  }
  if (!is_success(receiver.head().status))
    return std::unexpected(
        InferenceError::provider("model list request failed: HTTP " + status_text(receiver.head().status)));
  auto reply = decode_json(receiver.body());
  if (!reply) return std::unexpected(std::move(reply.error()));

  std::vector<std::string> names;
  if (const Value* data = member(&*reply, "data"); data != nullptr && data->is_array()) {
    for (const Value& item : data->items)
      if (const Value* id = member(&item, "id"); id != nullptr && id->is_string()) names.push_back(id->text);
  }
  // "models" is consulted only when "data" gave no usable name. Its items may be plain strings or
  // objects, where a string "id" wins over "name"; an item with none of these is skipped.
  if (names.empty()) {
    if (const Value* models = member(&*reply, "models"); models != nullptr && models->is_array()) {
      for (const Value& item : models->items) {
        if (item.is_string()) {
          names.push_back(item.text);
        } else if (const Value* id = member(&item, "id"); id != nullptr && id->is_string()) {
          names.push_back(id->text);
        } else if (const Value* name = member(&item, "name"); name != nullptr && name->is_string()) {
          names.push_back(name->text);
        }
      }
    }
  }
  // Sorting must come first, since std::unique removes only neighbouring duplicates: b, a, b
  // becomes a, b, b and then a, b.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) names.push_back(model_);
  return names;
}

std::expected<std::vector<double>, InferenceError> InferenceClient::embed(std::string_view text,
                                                                          std::stop_token stop) const {
  HttpRequest http;
  http.post = true;
  // Embeddings use the OpenAI-compatible route whatever the chat dialect is; `native_ollama_` is
  // not consulted here.
  http.url = base_url_ + "/embeddings";
  http.authorization = "Bearer " + api_key_;
  http.send_authorization = true;
  http.body = tovrel::json::dump_compact(nlohmann::json{{"input", std::string(text)}, {"model", embedding_model_}});

  auto reply = exchange(*transport_, std::move(http), "embeddings failed", api_key_, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<double> vector;
  const Value* embedding = member(first_item(member(&*reply, "data")), "embedding");
  // A reply without an embedding array is a success with an empty vector, so callers must check
  // for emptiness as well as for an error.
  if (embedding == nullptr || !embedding->is_array()) return vector;
  vector.reserve(embedding->items.size());
  // An item that is not a number becomes 0.0 instead of being skipped, which keeps the length and
  // the positions: [0.5, null, 1] gives 0.5, 0.0, 1.0.
  for (const Value& item : embedding->items) vector.push_back(item.is_number() ? item.number : 0.0);
  return vector;
}

}  // namespace quelm
