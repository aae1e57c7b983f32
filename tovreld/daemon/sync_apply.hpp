#pragma once
// The blobs of a pulled page, applied: those taken before passed over, the rest checked as outside
// input (authenticator, clock, envelope, the checks of an import), opened and applied a part at a
// time, a group in one transaction, each settled by the rule of sync/versions.hpp. Also the seen
// set's entries, the page's warnings in one line, and the changes made here that lost.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "daemon/pull_window.hpp"
#include "sync/wire.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

namespace detail {

// What the apply of a page tells its run.
struct AppliedPage {
  PageDates dates;        // where the run goes on (has_more as the relay said)
  std::size_t taken = 0;  // blobs of the page that were not taken before (forged copies included)
};

// Applies the blobs of `page`, received at `received_at`, and raises the device clock to the
// clocks it counted; each part's ciphertexts are let go once it is applied.
boost::asio::awaitable<AppliedPage> apply_page(const SyncContext& context, LoopState& state, PullResponse& page,
                                               UtcTime received_at);

}  // namespace detail

}  // namespace tovrel::sync
