/*
 * Runs one HttpRequest as a blocking transfer of the outgoing client and folds that client's many
 * faults into the few outcomes callers switch on.
 */
#include "http.hpp"

#include <utility>

#include "quelm-inference/json_post.hpp"

namespace quelm {

HttpOutcome HttpTransport::perform(HttpRequest request, HttpReceiver& receiver, std::stop_token stop) const {
  using Kind = tovrel::outgoing::Fault::Kind;
  // A request cancelled before it starts never reaches the client.
  if (stop.stop_requested()) return {HttpOutcome::Kind::Cancelled, {}};

  tovrel::outgoing::Request http;
  http.method = request.post ? "POST" : "GET";
  http.url = std::move(request.url);
  http.headers.emplace_back("Content-Type: application/json");
  // Without the flag the header value is dropped, even when the caller filled it in.
  if (request.send_authorization) http.authorization = std::move(request.authorization);
  if (request.post) http.body = std::move(request.body);
  http.timeout = request.timeout;

  const auto fault = client_.perform(http, receiver, std::move(stop));
  if (!fault) return {HttpOutcome::Kind::Complete, {}};
  switch (fault->kind) {
    case Kind::Cancelled: return {HttpOutcome::Kind::Cancelled, {}};
    case Kind::Stopped: return {HttpOutcome::Kind::Stopped, {}};
    case Kind::Transport:
      // A broken transfer counts as a read failure only once the head was delivered; before that
      // the receiver has seen nothing.
      return {fault->after_head ? HttpOutcome::Kind::ReadFailed : HttpOutcome::Kind::SendFailed, fault->reason()};
    case Kind::Unavailable:  // libcurl cannot be loaded: its reason
    case Kind::Unsendable:   // the key cannot stand in a header: the one refusal
    case Kind::Refused:
    case Kind::OutOfTime: break;
  }
  // The faults that left the switch by break share this outcome and pass their own text on.
  return {HttpOutcome::Kind::SendFailed, fault->text};
}

}  // namespace quelm
