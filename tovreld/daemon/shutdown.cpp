#include "daemon/shutdown.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {
void restore_default_actions() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

struct EndWatch {
  std::mutex mutex;
  bool armed = false;
  bool main_done = false;
  int main_status = 0;  // once main_done
};

// Never destroyed: its thread may run while the static objects are.
EndWatch& end_watch() {
  static EndWatch* const watch = new EndWatch;
  return *watch;
}
}  // namespace

void end_process_by(std::chrono::steady_clock::time_point deadline) {
  EndWatch& watch = end_watch();
  {
    std::lock_guard lock(watch.mutex);
    if (watch.armed) return;
    watch.armed = true;
  }
  const auto end_at_deadline = [&watch, deadline] {
    std::this_thread::sleep_until(deadline);
    std::lock_guard lock(watch.mutex);
    // Held to the end: main cannot go on to the static destructors (the log's among them) while
    // the line is written.
    if (watch.main_done) std::_Exit(watch.main_status);
    log::warn("tovreld",
              "The daemon did not end within its drain deadline and ends now (exit status " +
                  std::to_string(kDrainDeadlineExitStatus) +
                  "); what the vault's log holds that was not copied back into tovrels.db yet is read from "
                  "tovrels.db-wal when the vault is next opened");
    std::fflush(stderr);
    std::_Exit(kDrainDeadlineExitStatus);
  };
  try {
    std::thread(end_at_deadline).detach();
  } catch (const std::system_error& e) {
    log::warn("tovreld", "The drain deadline cannot be kept: no thread to watch it", {{"error", e.what()}});
  }
}

void process_end_reached(int status) {
  EndWatch& watch = end_watch();
  std::lock_guard lock(watch.mutex);
  watch.main_done = true;
  watch.main_status = status;
}

ShutdownSignal::ShutdownSignal(boost::asio::any_io_executor executor)
    : signals_(std::make_shared<boost::asio::signal_set>(executor)) {
  boost::system::error_code ec;
  signals_->add(SIGINT, ec);
  if (!ec) signals_->add(SIGTERM, ec);
  if (ec) install_error_ = ec.message();
}

ShutdownSignal::~ShutdownSignal() {
  boost::system::error_code ignored;
  signals_->clear(ignored);
}

boost::asio::awaitable<bool> ShutdownSignal::wait() {
  if (install_error_) {
    std::fprintf(stderr, "failed to install Ctrl+C handler: %s\n", install_error_->c_str());
    std::fflush(stderr);
    co_return true;
  }
  auto signals = signals_;
  auto [ec, number] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)number;
  // From now on a further signal ends the process at once.
  boost::system::error_code ignored;
  signals->clear(ignored);
  restore_default_actions();
  if (ec) co_return false;  // cancelled: the server is going away for another reason
  log::info("tovreld", "Shutdown signal received, draining connections...");
  co_return true;
}

}  // namespace tovrel
