#pragma once
// The daemon's orderly end: the first SIGINT or SIGTERM after serving began starts the drain;
// a second one (or one before serving) gets the default action and ends the process at once.
//
// The end has a deadline. Requests under way get most of it: connections still open when only
// kCloseReserve is left are cut. The rest is for what the process does after its last connection
// (the vault's reads end, its log is copied back into tovrels.db, the connections and threads
// close), whose length no one controls (a slow disk takes seconds to flush a log of a hundred
// megabytes). At the deadline the process ends whatever still runs: what the log holds is the
// vault's either way, committed and read again when the vault is next opened.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace tovrel {

// From the shutdown signal to the end of the process, at the latest.
inline constexpr std::chrono::seconds kDrainDeadline{10};
// What is kept of it for the end of the process once the connections are gone.
inline constexpr std::chrono::seconds kCloseReserve{2};

// The exit status of a process ended at its drain deadline: not 0, so that a supervisor can tell
// it from a clean stop, and none of the statuses main ends with itself (1 an error, 2 a command line
// that does not parse), so that it can tell it from a failure too.
inline constexpr int kDrainDeadlineExitStatus = 3;

// Ends the process at `deadline` if it still runs then: with kDrainDeadlineExitStatus, saying so in
// the log, while main is not done; with main's own status once it is. Only the first call arms it.
void end_process_by(std::chrono::steady_clock::time_point deadline);
// main has done all it does and ends with `status`: what is left are the static objects'
// destructors, which the deadline ends without a log line (the log itself may be going).
void process_end_reached(int status);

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
  // completes at once (the server then drains as after a signal). False only when the wait was
  // cancelled (the server ended for another reason).
  boost::asio::awaitable<bool> wait();

 private:
  std::shared_ptr<boost::asio::signal_set> signals_;
  std::optional<std::string> install_error_;
};

}  // namespace tovrel
