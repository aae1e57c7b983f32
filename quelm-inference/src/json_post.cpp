/*
 * Posts a JSON body and collects the whole reply in memory. post_json fills an HttpRequest, lets
 * the one shared transport push the reply into a WholeBodyReceiver, and maps the outcome to a
 * reply or a typed failure. HTTP error statuses are not failures here: the caller gets the status
 * with the body.
 */
#include "quelm-inference/json_post.hpp"

#include <algorithm>
#include <utility>

#include "http.hpp"

namespace quelm {
namespace {

class WholeBodyReceiver final : public HttpReceiver {
 public:
  explicit WholeBodyReceiver(std::size_t limit) : limit_(limit) {}

  bool on_head(const HttpHead& head) override {
    head_ = head;
    return true;
  }
  bool on_data(std::string_view bytes) override {
    // Checked before appending, so the body never outgrows the limit. With a limit of 10 and 6
    // bytes held, 4 more are taken, while 5 more end the transfer.
    if (body_.size() + bytes.size() > limit_) {
      over_limit_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }

  const HttpHead& head() const { return head_; }
  std::string take_body() { return std::move(body_); }
  bool over_limit() const { return over_limit_; }

 private:
  std::size_t limit_;
  HttpHead head_;
  std::string body_;
  bool over_limit_ = false;
};

const HttpTransport& shared_transport() {
  // Built on the first call and kept for the process, so that later posts can reuse its idle
  // connections.
  static const HttpTransport transport;
  return transport;
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  // An empty string is found at every position, so the loop below would insert marks without end.
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMark);
    // Continues behind the mark; a secret such as "red" also occurs inside it and would otherwise
    // be replaced forever.
    pos += kMark.size();
  }
  return text;
}

std::expected<JsonPostReply, JsonPostFailure> post_json(const JsonPost& request, std::stop_token stop) {
  using Kind = JsonPostFailure::Kind;
  const std::string_view secret = request.bearer ? std::string_view(*request.bearer) : std::string_view();

  HttpRequest http;
  http.post = true;
  http.url = request.url;
  http.body = request.body;
  if (request.bearer) {
    http.authorization = "Bearer " + *request.bearer;
    http.send_authorization = true;
  }
  http.timeout = request.timeout;

  WholeBodyReceiver receiver(request.max_reply_bytes);
  const HttpOutcome outcome = shared_transport().perform(std::move(http), receiver, stop);
  switch (outcome.kind) {
    case HttpOutcome::Kind::Complete: break;
    case HttpOutcome::Kind::Cancelled: return std::unexpected(JsonPostFailure{Kind::Cancelled, "request cancelled"});
    case HttpOutcome::Kind::SendFailed:
      return std::unexpected(JsonPostFailure{Kind::Send, redact_secret(outcome.error, secret)});
    case HttpOutcome::Kind::ReadFailed:
      return std::unexpected(JsonPostFailure{Kind::Read, redact_secret(outcome.error, secret)});
    // The receiver refuses data only over its limit, so a stop means the reply was too large.
    case HttpOutcome::Kind::Stopped:
      return std::unexpected(JsonPostFailure{
          Kind::TooLarge, "reply body exceeds " + std::to_string(request.max_reply_bytes) + " bytes"});
  }
  return JsonPostReply{receiver.head().status, receiver.head().content_type, receiver.take_body()};
}

}  // namespace quelm
