#pragma once
// Reads that go through much of the vault on behalf of one request (the ranking of a layer, which
// reads each memory of the layer up to its strength) run their steps on a few threads of their
// own. However many such reads run at once, they take no more of the processors than these
// threads get, and the threads that serve requests stay free for captures and every other
// request. A step is short (see IdListing::step); the caller goes back to its own thread between
// steps, where it can notice a shutdown or a client that went away.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tovrel-core/blocking.hpp"

namespace tovrel {

// The listing threads: half the logical processors, at least one (started on first use), so that
// however busy they are, the other half is left to the threads that serve requests.
boost::asio::thread_pool& listing_pool();

// Runs `work()` on the listing threads, in the order steps are asked for, and returns its result
// on the caller's executor (an exception it throws is thrown here); as async::run_on_pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_listing_step(F work) {
  return async::run_on_pool(listing_pool(), std::move(work));
}

}  // namespace tovrel
