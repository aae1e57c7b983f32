/*
 * Keeps one shared thread pool for listing steps.
 */
#include "state/listing_threads.hpp"

#include <algorithm>
#include <thread>

namespace tovrel {

// A count of 0 (unknown) or 1 halves to 0, so max gives 1.
boost::asio::thread_pool& listing_pool() {
  static boost::asio::thread_pool pool(std::max(1U, std::thread::hardware_concurrency() / 2));
  return pool;
}

}  // namespace tovrel
