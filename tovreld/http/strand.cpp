/*
 * Builds a strand over the most concrete executor type it can recover from the type-erased one.
 */
#include "http/strand.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tovrel::http {

namespace asio = boost::asio;

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using Untracked = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Untracked>(), asio::execution::outstanding_work.tracked));
  // target matches the exact type only, so the work-tracking variant needs its own test below.
  if (const auto* e = executor.target<Untracked>()) return asio::make_strand(*e);
  if (const auto* e = executor.target<Tracked>()) return asio::make_strand(*e);
  return asio::make_strand(executor);
}

}  // namespace tovrel::http
