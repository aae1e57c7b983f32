#include "daemon/sync_pages.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::kMaxRememberedDateBytes;
using detail::kTarget;
using detail::PagePushes;
using detail::Steady;

namespace {

// Tells, at most once a period, that this device's clock and the relay's disagree: the pull's
// overlap is reckoned by this device's clock, and the dates of what it seals by the same clock.
void check_relay_clock(LoopState& state, const std::optional<std::string>& relay_date, UtcTime asked_at,
                       UtcTime received_at) {
  if (!relay_date) return;
  const auto lead = clock_lead(*relay_date, asked_at, received_at);
  if (!lead) return;
  if (state.clock_told_at && *state.clock_told_at <= received_at &&
      received_at - *state.clock_told_at < kClockWarningPeriod) {
    return;
  }
  state.clock_told_at = received_at;
  const std::chrono::seconds off = *lead < std::chrono::seconds::zero() ? -*lead : *lead;
  const std::string difference =
      fmt::format("sync: this device's clock is {} {} the relay's (by the Date of its replies)", spoken_span(off),
                  *lead < std::chrono::seconds::zero() ? "behind" : "ahead of");
  if (off <= kPullOverlap) {
    log::warn(kTarget,
              fmt::format("{}; sync allows {} between the clocks of the vault's devices, uploads included, so a memory "
                          "whose upload takes more than {} may be missed by a device until its daemon restarts "
                          "\u2014 set the clock right",
                          difference, spoken_span(kPullOverlap), spoken_span(kPullOverlap - off)));
  } else {
    log::warn(kTarget, fmt::format("{}, more than the {} sync allows between the clocks of the vault's devices: "
                                   "memories sealed here may be missed by the other devices, and theirs by this one, "
                                   "until the daemons restart \u2014 set the clock right",
                                   difference, spoken_span(kPullOverlap)));
  }
}

// Records why a page could not be had as "last_pull_error", or removes it once one arrived;
// `told_under_way`: the page was told as under way, which it no longer is.
asio::awaitable<void> tell_pull_error(const SyncContext& context, LoopState& state, std::optional<std::string> error,
                                      bool told_under_way = false) {
  const bool changed = error != state.last_pull_error;
  state.last_pull_error = std::move(error);
  if (!changed && !told_under_way) co_return;
  co_await run_off_workers([&] {
    if (told_under_way) persist_pull_under_way(context.vault_dir, std::nullopt);
    return !changed || persist_last_pull_error(context.vault_dir, state.last_pull_error);
  });
}

// Tells the status routes of a page under way for a while. Called on the transfer's thread, while
// the task waits for the page: it touches nothing of the task's but its own members and the
// "pull_under_way" member of sync_state.json (written as the task writes it, read-modify-write).
class PageUnderWay {
 public:
  PageUnderWay(const std::filesystem::path& vault_dir, std::size_t blobs, Steady::time_point began,
               Steady::duration every, Steady::duration cut_after)
      : vault_dir_(vault_dir), blobs_(blobs), began_(began), every_(every), cut_after_(cut_after),
        next_(began + every) {}

  void operator()(std::size_t received) {
    const Steady::time_point now = Steady::now();
    if (now < next_) return;
    next_ = now + every_;
    told_ = true;
    persist_pull_under_way(
        vault_dir_, fmt::format("a page of {} blobs under way for {}, {} bytes of it arrived (a page is cut after {})",
                                blobs_, spoken_span(std::chrono::floor<std::chrono::seconds>(now - began_)), received,
                                spoken_span(std::chrono::ceil<std::chrono::seconds>(cut_after_))));
  }
  // Read once the transfer has returned.
  bool told() const { return told_; }

 private:
  const std::filesystem::path& vault_dir_;
  std::size_t blobs_;
  Steady::time_point began_;
  Steady::duration every_;
  Steady::duration cut_after_;
  Steady::time_point next_;
  bool told_ = false;
};

// Runs a page's transfer on the relay pool, as run_off_workers does; while it is under way, the
// pushes go at their times. The transfer refers to its caller's frame, so it is awaited to its end
// whatever a push does; a push that throws is thrown on once the transfer has ended.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> transfer_beside_pushes(F work, PagePushes* pushes) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::invoke_result_t<F&>;
  if (pushes == nullptr || !pushes->push) co_return co_await run_off_workers(std::move(work));
  struct Ended {
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  // Rung once the transfer has ended (its result is in `ended` first): a ring that a wait given
  // up at the same moment loses is made up for by looking at `ended` before each wait.
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Ended>();
  auto bell = std::make_shared<Bell>(executor, 1);
  asio::co_spawn(
      relay_pool(), [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
      [ended, bell](std::exception_ptr error, Result result) {
        {
          const std::lock_guard lock(ended->mutex);
          if (error) {
            ended->error = std::move(error);
          } else {
            ended->result.emplace(std::move(result));
          }
        }
        bell->try_send(boost::system::error_code{});
      });
  const auto over = [&] {
    const std::lock_guard lock(ended->mutex);
    return ended->result.has_value() || ended->error != nullptr;
  };
  std::exception_ptr push_error;
  asio::steady_timer timer(executor);
  for (;;) {
    const bool done = over();
    if (done) break;
    if (!push_error && Steady::now() >= pushes->next) {
      pushes->next = Steady::now() + pushes->every;
      try {
        co_await pushes->push();
      } catch (...) {
        push_error = std::current_exception();
      }
      continue;
    }
    if (push_error) {
      timer.expires_after(std::chrono::hours(24));
    } else {
      timer.expires_at(pushes->next);
    }
    co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  if (push_error) std::rethrow_exception(push_error);
  if (ended->error) std::rethrow_exception(ended->error);
  co_return std::move(*ended->result);
}

// The longest a page of one blob is given.
constexpr std::chrono::hours kMaxLonePageTime{24};

// How long the next page of one blob is given after a page that held it was cut at its time,
// having had `own_time`: the time the rate seen needs for the whole of the cut page's announced
// length (at least that blob), and half as long again; without a length, or when nothing of the
// body arrived, twice `own_time`. At least the page time, at most kMaxLonePageTime.
std::chrono::milliseconds lone_page_time_after(const PullFailure& failure, Steady::duration own_time,
                                               Steady::duration page_time) {
  Steady::duration needed = own_time * 2;
  if (failure.length && failure.received > 0 && *failure.length > failure.received) {
    const double share = static_cast<double>(*failure.length) / static_cast<double>(failure.received);
    const double seconds = std::chrono::duration<double>(own_time).count() * share * 1.5;
    needed = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::min(seconds, std::chrono::duration<double>(kMaxLonePageTime).count())));
  }
  needed = std::clamp<Steady::duration>(needed, page_time, kMaxLonePageTime);
  return std::chrono::ceil<std::chrono::milliseconds>(needed);
}

// The time a page after `since` is given for a blob known to take long (LoopState::long_blobs):
// the earliest such blob dated after `since`, which the page may hold.
std::optional<std::chrono::milliseconds> long_blob_after(const LoopState& state,
                                                         const std::optional<std::string>& since) {
  const auto it = since ? state.long_blobs.upper_bound(*since) : state.long_blobs.begin();
  if (it == state.long_blobs.end()) return std::nullopt;
  return it->second;
}

// Remembers the blob of a page of one blob that took `took` to arrive, when that was half the
// page time or more.
void remember_long_blob(LoopState& state, const PullResponse& page, Steady::duration took,
                        Steady::duration page_time) {
  if (page.blobs.size() != 1 || took * 2 < page_time) return;
  const std::string& date = page.blobs.front().created_at;
  if (date.size() > kMaxRememberedDateBytes || !parse_rfc3339(date)) return;
  state.long_blobs[date] = std::chrono::ceil<std::chrono::milliseconds>(took * 3 / 2);
  if (state.long_blobs.size() > kLongBlobsKept) state.long_blobs.erase(std::prev(state.long_blobs.end()));
}

// One try at a page: how many blobs it asks for, when it began, and when it is cut.
struct PageTry {
  std::size_t asked = 0;
  bool fewer = false;  // fewer than the run's limit, for a reason of the run's own
  Steady::time_point began;
  Steady::time_point cut_at;
};

// The time a page is sized to take: a quarter of the page time.
Steady::duration page_target(const SyncContext& context) {
  const Steady::duration page_time = context.page_time;
  return page_time / 4;
}

// The next try at the page after `since`, cut at `deadline` (a page of one blob, or one that may
// hold a blob known to take long, later). Nothing: too little of the cycle's pull time is left.
std::optional<PageTry> plan_try(const SyncContext& context, const LoopState& state,
                                const std::optional<std::string>& since, const RunPages& pages,
                                std::optional<std::size_t> at_most, Steady::time_point deadline) {
  const Steady::duration target = page_target(context);
  PageTry page_try;
  page_try.asked = pages.limit.blobs;
  if (at_most && *at_most < page_try.asked) {
    page_try.asked = *at_most;
    page_try.fewer = true;
  }
  page_try.began = Steady::now();
  // A page of one blob given a time of its own does not depend on what is left of the cycle's.
  const bool own_time_given = page_try.asked == 1 && pages.lone_page_time.has_value();
  if (!own_time_given && deadline - page_try.began < target) return std::nullopt;
  page_try.cut_at = deadline;
  if (page_try.asked == 1) {
    page_try.cut_at = std::max(deadline, page_try.began + pages.lone_page_time.value_or(context.page_time));
  }
  if (const auto long_blob = long_blob_after(state, since)) {
    page_try.cut_at = std::max(page_try.cut_at, page_try.began + *long_blob + target);
  }
  return page_try;
}

// What a page that arrived teaches its run.
void learn_from_page(const SyncContext& context, LoopState& state, RunPages& pages, const PageTry& page_try,
                     const PullResponse& page, Steady::time_point ended) {
  const Steady::duration took = ended - page_try.began;
  // A page asked smaller than the limit says nothing of how many more would fit or come in time,
  // only that it came slowly, when it did.
  if (!page_try.fewer || took > page_target(context) * 2) {
    pages.limit = page_limit_after_page(pages.limit, page_try.asked, kPullPageLimit, page.blobs.size(), page.bytes,
                                        kMaxPullPageBytes, took, page_target(context));
  }
  pages.late_heads = 0;
  if (page_try.asked == 1) {
    remember_long_blob(state, page, took, context.page_time);
    pages.lone_page_time.reset();
  }
}

// A page whose head did not come in time: the request went out and no answer began, so the relay
// may build the whole page first. The second in a row at the same `since` halves the limit, which
// then grows back only short of that page's size (page_limit_after_late_heads).
void count_late_head(RunPages& pages, const std::optional<std::string>& since, std::size_t asked, std::string& text) {
  if (pages.late_heads > 0 && pages.late_heads_since == since) {
    ++pages.late_heads;
  } else {
    pages.late_heads = 1;
    pages.late_heads_since = since;
  }
  if (pages.late_heads >= 2 && asked > 1) {
    pages.limit = page_limit_after_late_heads(pages.limit, asked);
    pages.late_heads = 0;
    text += fmt::format("; the second in a row: the next asks for {}", pages.limit.blobs);
  }
}

// How near its cut time a page that was cut counts as cut for its time.
constexpr std::chrono::milliseconds kPastTimeSlack{500};

// A page that could not be had, as its run learns from it.
struct FailedTry {
  std::string text;    // why, as "last_pull_error" and the log tell it
  bool again = false;  // asked for again at once (with fewer blobs)
};

// What a page that could not be had teaches its run: its page limit, the time of a page of one
// blob, the heads that came late.
FailedTry learn_from_failure(const SyncContext& context, RunPages& pages, const std::optional<std::string>& since,
                             const PageTry& page_try, PullFailure& failure, Steady::time_point ended) {
  const Steady::duration page_time = context.page_time;
  const std::size_t asked = page_try.asked;
  const Steady::duration own_time = page_try.cut_at - page_try.began;
  FailedTry failed{std::move(failure.text)};
  std::string& text = failed.text;
  // The transfer reckons its time from its own start, a little after `began`, on a clock that
  // may round: cut within a moment of `cut_at`, it was cut for its time.
  const bool past_time = failure.kind == PullFailure::Kind::Cut && ended + kPastTimeSlack >= page_try.cut_at;
  if (past_time) {
    text = fmt::format("pull failed: a page of {} blobs did not arrive within {} ({} bytes of it arrived)", asked,
                       spoken_span(std::chrono::ceil<std::chrono::seconds>(own_time)), failure.received);
  }
  const bool late_head = failure.kind == PullFailure::Kind::Transport && failure.no_head_in_time;
  if (!late_head) pages.late_heads = 0;
  const auto tell_lone_time = [&] {
    text += fmt::format("; the next try of this blob may take {}",
                        spoken_span(std::chrono::ceil<std::chrono::seconds>(*pages.lone_page_time)));
  };
  if (failure.kind == PullFailure::Kind::TooLarge && asked > 1) {
    pages.limit = page_limit_after_refusal(pages.limit, asked);
    log::debug(kTarget, fmt::format("sync: a pull page of {} blobs is larger than {} MiB; asking for {}", asked,
                                    kMaxPullPageBytes >> 20, pages.limit.blobs));
    failed.again = true;
  } else if (failure.kind == PullFailure::Kind::Cut && asked > 1 && past_time && own_time * 2 >= page_time &&
             failure.whole_blobs == 0) {
    // Not even its first blob arrived whole: a page of fewer blobs is no smaller. That blob
    // alone, at once, given the time it needs.
    pages.limit = page_limit_of_one(pages.limit);
    pages.lone_page_time = lone_page_time_after(failure, own_time, page_time);
    text += "; its first blob alone does not arrive within that time";
    tell_lone_time();
    log::warn(kTarget, "sync: " + text.substr(std::string_view("pull failed: ").size()) + "; asking for it alone");
    failed.again = true;
  } else if (failure.kind == PullFailure::Kind::Cut && asked > 1) {
    // Cut at the cycle's time after less than half a page time of its own, a page says little
    // of how many blobs fit in one: the next cycle asks for as many again.
    if (!past_time || own_time * 2 >= page_time) pages.limit = page_limit_after_cut(pages.limit, asked);
    failed.again = !past_time;
    if (failed.again) {
      log::warn(kTarget, fmt::format("sync: a pull page of {} blobs ran out of time ({}); asking for {}", asked, text,
                                     pages.limit.blobs));
    } else if (pages.limit.blobs < asked) {
      text += fmt::format("; the next asks for {}", pages.limit.blobs);
    }
  } else if (failure.kind == PullFailure::Kind::Cut && past_time &&
             own_time >= pages.lone_page_time.value_or(context.page_time)) {
    // A blob larger than the link carries in that time: the next try gets what it needs.
    pages.lone_page_time = lone_page_time_after(failure, own_time, page_time);
    tell_lone_time();
  } else if (late_head) {
    count_late_head(pages, since, asked, text);
  }
  return failed;
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<std::optional<PullResponse>, std::string>> fetch_page(
    const SyncContext& context, LoopState& state, const std::optional<std::string>& since, RunPages& pages,
    std::optional<std::size_t> at_most, UtcTime& asked_at, std::size_t& spent, Steady::time_point deadline,
    PagePushes* pushes) {
  const SyncClient& client = *context.client;
  for (;;) {
    const std::optional<PageTry> page_try = plan_try(context, state, since, pages, at_most, deadline);
    if (!page_try) co_return std::optional<PullResponse>{};
    const std::size_t asked = page_try->asked;
    const Steady::time_point cut_at = page_try->cut_at;
    asked_at = clock_now();
    std::optional<std::string> relay_date;
    PageUnderWay under_way(context.vault_dir, asked, page_try->began,
                           std::min<Steady::duration>(kPullNoticeAfter, page_target(context)),
                           cut_at - page_try->began);
    auto page = co_await transfer_beside_pushes(
        [&] {
          return pull_blobs(client, asked, since, &relay_date, cut_at,
                            [&under_way](std::size_t received) { under_way(received); });
        },
        pushes);
    const Steady::time_point ended = Steady::now();
    check_relay_clock(state, relay_date, asked_at, clock_now());
    if (page) {
      learn_from_page(context, state, pages, *page_try, *page, ended);
      co_await tell_pull_error(context, state, std::nullopt, under_way.told());
      co_return std::optional<PullResponse>(std::move(*page));
    }
    spent += page.error().received;
    FailedTry failed = learn_from_failure(context, pages, since, *page_try, page.error(), ended);
    // A refusal for size is how the pull learns what fits: told only when nothing smaller is left.
    if (!(failed.again && page.error().kind == PullFailure::Kind::TooLarge)) {
      co_await tell_pull_error(context, state, failed.text, under_way.told());
    } else if (under_way.told()) {
      co_await tell_pull_error(context, state, state.last_pull_error, true);
    }
    if (!failed.again) co_return std::unexpected(std::move(failed.text));
  }
}

void forget_long_blobs(LoopState& state, const std::optional<std::string>& since) {
  if (since) state.long_blobs.erase(state.long_blobs.begin(), state.long_blobs.upper_bound(*since));
}

}  // namespace detail

}  // namespace tovrel::sync
