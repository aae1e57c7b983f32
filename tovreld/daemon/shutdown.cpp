#include "daemon/shutdown.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {
void restore_default_actions() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}
}  // namespace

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

boost::asio::awaitable<void> ShutdownSignal::wait() {
  if (install_error_) {
    std::fprintf(stderr, "failed to install Ctrl+C handler: %s\n", install_error_->c_str());
    std::fflush(stderr);
    co_return;
  }
  auto signals = signals_;
  auto [ec, number] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)number;
  // From now on a further signal ends the process at once.
  boost::system::error_code ignored;
  signals->clear(ignored);
  restore_default_actions();
  if (ec) co_return;  // cancelled: the server is going away for another reason
  log::info("tovreld", "Shutdown signal received, draining connections...");
}

}  // namespace tovrel
