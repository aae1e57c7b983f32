#pragma once
// One POST of a JSON body through the library's HTTP layer, for callers that speak a protocol
// of their own with a language-model server (the weekly digest's chat-completions request).
// It shares the client's rules: blocking, http and https only, redirects followed up to ten
// hops and only within the URL's origin (a redirect elsewhere fails the request, and nothing
// is sent there), and no credential ever quoted in an error text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quelm-inference/inference.hpp"

namespace quelm {

// The text with every occurrence of `secret` replaced by "[redacted]"; an empty secret
// changes nothing.
std::string redact_secret(std::string text, std::string_view secret);

struct JsonPost {
  std::string url;
  std::string body;
  // Sent as "Authorization: Bearer <bearer>" when present.
  std::optional<std::string> bearer;
  // The whole exchange, from connecting to the reply's last byte, redirects included; zero
  // sets no limit.
  std::chrono::milliseconds timeout{0};
  // A reply body longer than this is not read to its end (the TooLarge failure).
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

struct JsonPostReply {
  long status = 0;
  std::string content_type;
  std::string body;  // whole, as received; any status
};

struct JsonPostFailure {
  enum class Kind {
    Send,       // no reply head arrived (connection, TLS, time-out, a refused redirect, an unusable key)
    Read,       // the head arrived, reading the body failed (a time-out while reading too)
    TooLarge,   // the body went beyond max_reply_bytes
    Cancelled,  // the stop token fired
  };
  Kind kind = Kind::Send;
  std::string text;  // the HTTP layer's description; never holds the bearer
};

std::expected<JsonPostReply, JsonPostFailure> post_json(const JsonPost& request, std::stop_token stop = {});

}  // namespace quelm
