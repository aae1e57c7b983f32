#pragma once
// What ends a request's waits before its answer, shared by the routes whose waits other clients
// can make long (an export's turn to read, a search's listing of a layer): the daemon's shutdown,
// its client's leaving, and the request's deadline.
#include <chrono>
#include <stop_token>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/message.hpp"

namespace tovrel {

// The daemon's shutdown or the client's leaving, whichever comes first, as one token for every
// wait and step of the request.
class GiveUp {
 public:
  GiveUp(std::stop_token shutdown, std::stop_token client);
  GiveUp(const GiveUp&) = delete;
  GiveUp& operator=(const GiveUp&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool requested() const { return source_.stop_requested(); }
  // The answer of a request given up: 503 "unavailable" with `shutting_down` as its message when
  // the daemon shuts down; when the client has gone, a status for the log only (the front end
  // sends nothing).
  http::Response answer(std::string_view shutting_down) const;

  // Stops another source when this one stops (a copy of a source stops the same state).
  struct Relay {
    mutable std::stop_source to;
    void operator()() const noexcept { to.request_stop(); }
  };

 private:
  std::stop_source source_;
  std::stop_token shutdown_;
  std::stop_token client_;
  std::stop_callback<Relay> on_shutdown_;
  std::stop_callback<Relay> on_client_;
};

// One wait of a request: its token stops when the request is given up or when its deadline
// passes, whichever comes first. Every wait of one request has the same deadline, so however many
// turns it waits for, it answers by then.
class BoundedWait {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedWait(const boost::asio::any_io_executor& executor, const GiveUp& give_up, Clock::time_point deadline);
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;
  ~BoundedWait() { timer_.cancel(); }

  std::stop_token token() const { return source_.get_token(); }
  // Stopped by either, or ended with the deadline past: what it waited for came too late, even
  // if it came before the timer said so. Ask the request whether it was given up first.
  bool stopped() const { return source_.stop_requested() || Clock::now() >= deadline_; }

 private:
  std::stop_source source_;
  std::stop_callback<GiveUp::Relay> relay_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_;
};

// 503 "unavailable" with `message` and Retry-After: 1, the answer of a request whose turn did not
// come by its deadline.
http::Response busy(std::string_view message);

}  // namespace tovrel
