#pragma once
// The language-model client: one concrete client (`InferenceClient`) behind the interface
// `InferenceProvider`. It speaks the native chat API of a local Ollama server and the
// OpenAI-compatible API (/chat/completions, /models, /embeddings) of any other server; the
// dialect of a chat request is chosen from the configured base URL.
//
// Every operation is blocking: it sends exactly one request (plus any redirects within its
// origin; one elsewhere fails the call, see tovrel-core/redirects.hpp) and has no
// time-out of its own. Run calls on a worker pool, and bound them from outside when needed;
// the `std::stop_token` of each call abandons the request when a stop is requested (the
// call then fails with "request cancelled"). A client holds no mutable state besides its
// pool of idle connections, so one client may serve any number of threads at once.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelm {

inline constexpr std::string_view kDefaultBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kDefaultAnthropicModel = "claude-sonnet-4-20250514";
inline constexpr std::string_view kDefaultEmbeddingModel = "nomic-embed-text";
inline constexpr std::string_view kEmbeddingModelVariable = "QUELM_EMBEDDING_MODEL";

// Reading bounds: replies read whole (completions, model lists, embeddings) may not exceed
// kMaxReplyBytes; one line of a native streamed reply may not exceed kMaxStreamLineBytes;
// the body of an error reply is read up to kMaxErrorBodyBytes and quoted in the error text as
// tovrel-core's bounded_outside_text cuts it.
inline constexpr std::size_t kMaxReplyBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxStreamLineBytes = 1024u * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 64u * 1024;

// Settings from which a client is built. Only base_url, api_key, model and native_ollama are
// read; the Anthropic members are carried with their defaults and never used.
struct InferenceConfig {
  std::string base_url{kDefaultBaseUrl};
  std::string api_key;
  std::string model;
  // Chat in Ollama's native dialect whatever the base says; otherwise only a base that names
  // a local Ollama server (is_local_ollama) gets it.
  bool native_ollama = false;
  std::string anthropic_base_url{kDefaultAnthropicBaseUrl};
  std::string anthropic_api_key;
  std::string anthropic_model{kDefaultAnthropicModel};
  std::uint8_t reserved = 0;  // carried with the settings, read by nothing

  static InferenceConfig defaults() { return {}; }
};

class InferenceError {
 public:
  enum class Kind { Provider, Timeout };

  static InferenceError provider(std::string text) { return {Kind::Provider, std::move(text)}; }
  static InferenceError timeout() { return {Kind::Timeout, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Provider error: <text>" or "Timeout".
  std::string display() const;

  bool operator==(const InferenceError&) const = default;

 private:
  InferenceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// A tool offered to the model in a streamed chat; `function` goes out unchanged.
struct ChatTool {
  std::string type;
  nlohmann::json function;
};

struct CompletionRequest {
  std::optional<std::uint64_t> max_tokens;  // absent: 1024
  std::string prompt;                       // sent as the single user message
  std::optional<std::string> model;         // absent: the client's model
  std::optional<std::string> system;        // carried, not read by complete()
  std::optional<std::string> think;         // absent: thinking off
  std::optional<float> temperature;         // absent: 0.7
  std::optional<nlohmann::json> format;     // carried, not read by complete()
  std::optional<std::uint8_t> creativity;   // carried, not read by complete()
};

struct ChatStreamRequest {
  std::optional<std::uint64_t> max_tokens;    // absent: 1024
  std::vector<ChatMessage> messages;          // sent in list order
  std::optional<std::vector<ChatTool>> tools; // absent or empty: no "tools" member
  std::optional<std::string> model;           // absent: the client's model
  std::optional<std::string> system;          // carried, not read by chat_stream()
  std::optional<std::string> think;           // absent: thinking off
  std::optional<float> temperature;           // absent: 0.7
  std::optional<nlohmann::json> format;       // absent: no "format" member
  std::optional<std::uint8_t> creativity;     // 1: 0.3, 2: 0.6, 3 and up: 0.9, 0: temperature stands
  std::uint8_t reserved = 0;                  // carried, not read by chat_stream()
  bool web_search = false;                    // OpenAI-compatible path only
};

struct CompletionResponse {
  std::string text;
  std::string finish_reason;
  std::uint64_t total_tokens = 0;

  bool operator==(const CompletionResponse&) const = default;
};

// One item of a streamed chat: a chunk of text in the OpenAI server-sent-event form, or a
// failure to read the rest of the reply (always the Provider variant; the stream ends after
// it). The chunk view is valid only during the call.
using ChatStreamItem = std::expected<std::string_view, InferenceError>;
// Receives the items in order; returning false stops reading and abandons the reply.
using ChatStreamSink = std::function<bool(const ChatStreamItem& item)>;

class InferenceProvider {
 public:
  virtual ~InferenceProvider() = default;

  virtual std::expected<CompletionResponse, InferenceError> complete(CompletionRequest request,
                                                                     std::stop_token stop = {}) const = 0;
  // A remote embedding; an empty vector means the server gave none.
  virtual std::expected<std::vector<double>, InferenceError> embed(std::string_view text,
                                                                   std::stop_token stop = {}) const = 0;
  // Sorted, without duplicates, never empty (falls back to the client's model).
  virtual std::expected<std::vector<std::string>, InferenceError> list_models(std::stop_token stop = {}) const = 0;
  virtual std::string model_name() const = 0;
  // Returns once the reply has ended, the sink stopped it, or it failed. A failure before
  // the reply body is read (sending; on the Ollama path a status outside 200-299) is the
  // result; a failure while reading the body is handed to the sink as its last item.
  virtual std::expected<void, InferenceError> chat_stream(ChatStreamRequest request, const ChatStreamSink& sink,
                                                          std::stop_token stop = {}) const = 0;
};

class HttpTransport;  // idle-connection pool over libcurl; private to the library

class InferenceClient final : public InferenceProvider {
 public:
  // Prefer new_inference_client(); this one takes the embedding model explicitly.
  InferenceClient(const InferenceConfig& config, std::string embedding_model);
  ~InferenceClient() override;
  InferenceClient(const InferenceClient&) = delete;
  InferenceClient& operator=(const InferenceClient&) = delete;

  std::expected<CompletionResponse, InferenceError> complete(CompletionRequest request,
                                                             std::stop_token stop = {}) const override;
  std::expected<std::vector<double>, InferenceError> embed(std::string_view text,
                                                           std::stop_token stop = {}) const override;
  std::expected<std::vector<std::string>, InferenceError> list_models(std::stop_token stop = {}) const override;
  std::string model_name() const override { return model_; }
  std::expected<void, InferenceError> chat_stream(ChatStreamRequest request, const ChatStreamSink& sink,
                                                  std::stop_token stop = {}) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& embedding_model() const { return embedding_model_; }

 private:
  std::string base_url_;
  bool native_ollama_ = false;
  std::string api_key_;
  std::string model_;
  std::string embedding_model_;
  std::unique_ptr<HttpTransport> transport_;
};

// Builds a client from the configuration; the embedding model comes from
// QUELM_EMBEDDING_MODEL when it is set and valid UTF-8 (an empty value names an empty
// model), else "nomic-embed-text". A failure to set up the HTTP library ends the process.
std::shared_ptr<InferenceClient> new_inference_client(const InferenceConfig& config);

// ---- wire rules, exposed for callers and tests --------------------------------------

// True when the base names a local Ollama server ("localhost:11434" or "127.0.0.1:11434"
// anywhere in it, case-sensitive).
bool is_local_ollama(std::string_view base_url);
// The base with every "/v1" removed (one left-to-right pass) and trailing "/" dropped.
std::string ollama_base(std::string_view base_url);
// Absent: false; otherwise false only for "0", "no", "off", "false", "disabled" (any case).
bool thinking_switch(const std::optional<std::string>& think);
// "404 Not Found"; "<code> <unknown status code>" when the code has no standard phrase.
std::string status_text(long code);

}  // namespace quelm
