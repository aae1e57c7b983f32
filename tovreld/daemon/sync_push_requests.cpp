/*
 * Seals envelopes and packs the blobs into bounded request bodies, then turns each answer into the
 * versions to stamp or into a smaller bound for the next body. A blob's bytes go into body_ while
 * its id and version go into sent_, so both must fill and empty together. Adding sends a body only
 * when another blob does not fit, so a caller has to flush at the end. Once stopped_ is set,
 * nothing more is sent.
 */
#include "daemon/sync_push_requests.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
#include "sync/relay_http.hpp"
#include "sync/sealing.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::kTarget;

void PushBound::refused(std::size_t sent_bytes, std::size_t blobs) {
  // A single blob cannot be split over smaller requests, so its failure says nothing useful about
  // the bound.
  if (blobs < 2) return;
  // Half of what failed becomes the new ceiling, unless the floor is higher or the ceiling already
  // lower: a refused 6 MiB request caps it at 3 MiB.
  ceiling_ = std::min(ceiling_, std::max(sent_bytes / 2, kMinPushRequestBytes));
  bytes_ = std::min(bytes_, ceiling_);
}

void PushBound::timed_out(std::size_t sent_bytes, std::size_t blobs) {
  if (blobs < 2) return;
  // The ceiling stays as it was, so later pushes can grow back after a slow link.
  bytes_ = std::min(bytes_, std::max(sent_bytes / 2, kMinPushRequestBytes));
}

void PushBound::push_ended(bool failed) {
  // Doubling stops at the ceiling: from 2 MiB under a ceiling of 3 MiB, the next bound is 3 MiB.
  if (!failed && filled_) bytes_ = std::min(bytes_ * 2, ceiling_);
  filled_ = false;
}

namespace detail {

Sealed seal_all(const SyncClient& client, const std::vector<ToSeal>& envelopes, bool deleted) {
  Sealed out;
  out.blobs.reserve(envelopes.size());
  for (const ToSeal& envelope : envelopes) {
    auto blob = envelope.as ? seal_blob_as(client, envelope.id, envelope.plaintext, deleted, envelope.as->clock,
                                           envelope.as->device)
                            : seal_blob(client, envelope.id, envelope.plaintext, deleted);
    if (blob) {
      out.blobs.push_back(std::move(*blob));
    } else {
      // One failure does not stop the rest, so blobs can be shorter than the envelopes: match them
      // by id, not by index.
      out.failures.emplace_back(envelope.id, blob.error());
    }
  }
  return out;
}

asio::awaitable<AcceptedVersions> PushRequests::add(std::vector<SyncBlob>& blobs) {
  AcceptedVersions accepted;
  for (std::size_t next = 0; next < blobs.size() && !stopped_;) {
    const std::size_t written = co_await run_off_workers([&] {
      std::size_t n = 0;
      while (next + n < blobs.size() && body_.add(blobs[next + n])) ++n;
      return n;
    });
    for (std::size_t i = next; i < next + written; ++i) {
      sent_.emplace_back(std::move(blobs[i].memory_id), SentVersion{blobs[i].vector_clock, std::move(blobs[i].device_id)});
      blobs[i] = SyncBlob{};
    }
    next += written;
    // The last body stays unsent: of five blobs where three fit, three go out and two wait for the
    // flush.
    if (next == blobs.size()) break;
    AcceptedVersions answered = co_await send(true);
    accepted.merge(answered);
  }
  co_return accepted;
}

asio::awaitable<AcceptedVersions> PushRequests::send_alone(SyncBlob& blob) {
  std::vector<SyncBlob> one;
  one.push_back(std::move(blob));
  (void)co_await add(one);  // into the empty body: nothing goes yet
  co_return co_await flush();
}

asio::awaitable<AcceptedVersions> PushRequests::flush() {
  if (stopped_ || body_.empty()) co_return AcceptedVersions{};
  co_return co_await send(false);
}

asio::awaitable<AcceptedVersions> PushRequests::send(bool full) {
  AcceptedVersions accepted;
  // Both numbers are read before take() empties the body.
  const std::size_t count = body_.blobs();
  const std::size_t bytes = body_.bytes();
  std::vector<std::pair<std::string, SentVersion>> sent = std::move(sent_);
  sent_.clear();
  std::string body = body_.take();
  // The clock on disk covers every clock that leaves with this request, or nothing leaves.
  auto saved = co_await persist_clock(context_);
  if (!saved) {
    fail("push failed: the device clock could not be saved to device.json (" + saved.error() +
         "); nothing is sent until it is");
    stopped_ = true;
    co_return accepted;
  }
  PushFailure failure;
  const SyncClient& client = *context_.client;
  auto reply = co_await run_off_workers([&] { return push_body(client, std::move(body), &failure); });
  if (!reply) {
    on_failure(std::move(reply).error(), failure, count, bytes, sent);
    co_return accepted;
  }
  answered_ = true;
  bound_.went_through(full);
  if (taken_) taken_(bytes);
  log::info(kTarget, fmt::format("sync: pushed {}/{} {} ({} rejected)", reply->accepted, count, what_,
                                 reply->rejected.size()));
  if (!reply->revoked_devices.empty() && revoked_.empty()) revoked_ = std::move(reply->revoked_devices);
  // The relay's count takes no part: a blob counts as accepted unless its id is rejected.
  const std::set<std::string> rejected(reply->rejected.begin(), reply->rejected.end());
  // Ids missing from the result, rejected or failed, stay unsynced.
  for (auto& [id, version] : sent) {
    if (!rejected.contains(id)) accepted[std::move(id)] = std::move(version);
  }
  co_return accepted;
}

void PushRequests::on_failure(std::string text, const PushFailure& failure, std::size_t count, std::size_t bytes,
                              const std::vector<std::pair<std::string, SentVersion>>& sent) {
  if (!failure.too_large && !failure.timed_out) {
    fail(std::move(text));
    stopped_ = true;
    return;
  }
  // A blob alone in its request is certainly the one at fault; with several, no memory can be
  // named.
  if (count == 1) {
    // This blob alone: it is what cannot go (now, or over this link).
    const std::string& id = sent.front().first;
    fail(lone_failure_ ? lone_failure_(id, bytes, failure.too_large, text)
                       : fmt::format("{} (memory {}, a request of {} bytes of its own; the others go on)", text, id,
                                     bytes));
  } else {
    fail(std::move(text));
  }
  if (failure.too_large) {
    bound_.refused(bytes, count);
    if (count == 1) ++failed_;
  } else {
    bound_.timed_out(bytes, count);
    ++failed_;
  }
  // Two timeouts stop the push, while a size refusal of several blobs followed by one timeout
  // counts as one.
  if (failed_ >= kMaxFailedPushRequests) stopped_ = true;
  // The body keeps its own copy of the limit, so without this the remaining blobs would still be
  // packed to the old bound.
  body_.set_max_bytes(bound_.bytes());
}

}  // namespace detail

}  // namespace tovrel::sync
