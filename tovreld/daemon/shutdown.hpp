#pragma once
// The daemon's orderly end: the first SIGINT or SIGTERM after serving began starts the drain;
// a second one (or one before serving) gets the default action and ends the process at once.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace tovrel {

class ShutdownSignal {
 public:
  // Installs the handlers at once, so a signal that arrives before wait() runs is not lost
  // and is not handled by the default action.
  explicit ShutdownSignal(boost::asio::any_io_executor executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes once, after the first signal: logs "Shutdown signal received, draining
  // connections..." and restores the default action. When the handlers could not be
  // installed, writes "failed to install Ctrl+C handler: <cause>" to standard error and
  // completes at once (the server then drains as after a signal).
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<boost::asio::signal_set> signals_;
  std::optional<std::string> install_error_;
};

}  // namespace tovrel
