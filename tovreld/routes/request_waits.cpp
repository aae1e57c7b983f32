/*
 * Joins the signals that end a request's waits into stop sources, and builds the replies for
 * requests that end that way. GiveUp merges shutdown and the client's leaving; BoundedWait relays
 * that and adds a deadline timer.
 */
#include "routes/request_waits.hpp"

#include <utility>

#include "http/api_error.hpp"

namespace tovrel {

// source_ must be declared before the callbacks, which copy it. A token already stopped runs its
// relay during construction.
GiveUp::GiveUp(std::stop_token shutdown, std::stop_token client)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      on_shutdown_(shutdown_, Relay{source_}),
      on_client_(client_, Relay{source_}) {}

http::Response GiveUp::answer(std::string_view shutting_down) const {
  // Shutdown is asked first, so it decides the answer when the client has left as well.
  if (shutdown_.stop_requested()) return to_response(new_api_error_static("unavailable", shutting_down, 503));
  return http::Response::empty(http::kClientGoneStatus);
}

BoundedWait::BoundedWait(const boost::asio::any_io_executor& executor, const GiveUp& give_up,
                         Clock::time_point deadline)
    : relay_(give_up.token(), GiveUp::Relay{source_}), timer_(executor, deadline), deadline_(deadline) {
  // A deadline already past stops the wait at once, without needing the executor to run the
  // timer's handler.
  if (Clock::now() >= deadline_) source_.request_stop();
  // The handler owns a copy of the source, so it may run after this object is gone. A cancelled
  // timer reports an error and stops nothing.
  timer_.async_wait([source = source_](const boost::system::error_code& ec) mutable {
    if (!ec) source.request_stop();
  });
}

http::Response busy(std::string_view message) {
  http::Response refused = to_response(new_api_error_static("unavailable", message, 503));
  refused.headers.set("retry-after", "1");
  return refused;
}

}  // namespace tovrel
